# Robust covariance matrices: the exported interface and the computation
# shared by all of it.
#
# For a least-squares fit of the mean mu_i = plogis(x_i' beta) with prior
# weights w_i, the score direction of row i is d_i = x_i mu_i (1 - mu_i).
# The kernels return
#   HC0:     J = (1/n) sum_i w_i d_i d_i',  V = (1/n) sum_i w_i^2 r_i^2 d_i d_i'
#   cluster: J = (1/G) sum_i w_i d_i d_i',  V = (1/G) sum_g u_g u_g',
#            u_g = sum_{i in g} w_i r_i d_i
# with r_i = y_i - mu_i, and the covariance is J^-1 V J^-1 / n (or / G).
# The leverage-based types reach the same kernels with adjusted weights
# (HC2-HC5, R/leverage.R) or residuals (CR2/CR3, R/cr2-cr3.R).
# Rows of weight zero are removed before the kernel is called: they add
# nothing to either sum, and without them n and G are the numbers of rows
# and clusters that contribute, which HC1 and the G / (G - 1) adjustment
# need, and the arithmetic is that of the same data without those rows.

#' Heteroskedasticity-robust covariance of a logistic-mean fit
#'
#' `vcov_hc()` returns the HC0-HC5 sandwich covariance matrix of the
#' coefficients of a model whose mean is the logistic function of a linear
#' predictor, fitted by (weighted) least squares or by maximum likelihood
#' (logistic regression).
#'
#' Supported fits are
#' * [logit_ls()] and [logit_ml()] fits, in memory or to rows read from a
#'   source (whose clusters are columns of the source, e.g. `cluster = ~ id`);
#' * [glm()] fits with `family = binomial(link = "logit")` or
#'   `quasibinomial(link = "logit")` (logistic regression: the results of
#'   the same model fitted by [logit_ml()]; a fit whose coefficients run to
#'   infinity, as under separation, is refused with an error of class
#'   `quorvantis_separation`), and with `family = gaussian(link = "logit")` or
#'   `family = quasi(link = "logit", variance = "constant")` (least squares);
#' * [nls()] fits whose formula is `y ~ plogis(eta)` with `eta` linear in the
#'   parameters, written with `+`, `-`, and products or quotients of a
#'   parameter with parameter-free expressions, e.g.
#'   `y ~ plogis(a + b * x + c * log(z))` (not with the `"plinear"` algorithm,
#'   and not with vector-valued parameters).
#'
#' Anything else (another link, `lm`, ...) is refused with an error of
#' class `quorvantis_unsupported_model`.
#'
#' @section Both models:
#' What follows is written for least squares. For logistic regression by
#' maximum likelihood the same formulas hold with the kernel weights
#' \eqn{w_i / (\mu_i (1 - \mu_i))} in place of \eqn{w_i}: then
#' \eqn{J = \frac1n \sum_i w_i \mu_i (1 - \mu_i) x_i x_i^\top}{J = (1/n)
#' sum_i w_i mu_i (1 - mu_i) x_i x_i'} is Fisher's information,
#' \eqn{V = \frac1n \sum_i w_i^2 (y_i - \mu_i)^2 x_i x_i^\top}{V = (1/n)
#' sum_i w_i^2 (y_i - mu_i)^2 x_i x_i'} the meat of the scores
#' \eqn{w_i (y_i - \mu_i) x_i}, and the leverages are the hat values of the
#' working-weighted design, glm's [hatvalues()]. A row whose fitted mean is 0
#' or 1 in double precision has weight 0 (it adds nothing, as under least
#' squares). The same native kernels compute both, in the same order of
#' operations.
#'
#' With `X` the design matrix (columns of the non-aliased coefficients),
#' `mu` the fit's final fitted means (`fitted(x)`), `w` the prior weights and
#' score directions \eqn{d_i = x_i \mu_i (1 - \mu_i)}, the HC0 estimate is
#' \deqn{J^{-1} V J^{-1} / n,\quad J = \frac1n \sum_i w_i d_i d_i^\top,\quad
#'   V = \frac1n \sum_i w_i^2 (y_i - \mu_i)^2 d_i d_i^\top,}
#' where the sums and `n` run over the rows with non-zero weight: rows of
#' weight zero do not change the result. `type = "HC1"` multiplies it by
#' \eqn{n / (n - k)}, `k` being the number of non-aliased coefficients.
#'
#' @section Leverage-adjusted types (HC2-HC5):
#' The leverages are those of the linearised model, the diagonal of the hat
#' matrix of the weighted regression on the score directions,
#' \deqn{h_i = w_i d_i^\top \Big(\sum_j w_j d_j d_j^\top\Big)^{-1} d_i}
#' (for a glm fit, [hatvalues()] at the final fitted values). Types HC2 to
#' HC5 divide each row's term of the meat by a power of \eqn{1 - h_i}:
#' \deqn{V = \frac1n \sum_i \frac{w_i^2 (y_i - \mu_i)^2}{(1 - h_i)^{\delta_i}}
#'   d_i d_i^\top}
#' with
#' * HC2: \eqn{\delta_i = 1};
#' * HC3: \eqn{\delta_i = 2};
#' * HC4: \eqn{\delta_i = \min(4, n h_i / k)};
#' * HC5: \eqn{\delta_i = \min(n h_i / k, \max(4, 0.7\, n \max_j h_j / k)) / 2}
#'   (Cribari-Neto et al.'s \eqn{\alpha_i / 2}: the meat's term is divided by
#'   \eqn{\sqrt{(1 - h_i)^{\alpha_i}}}),
#'
#' as in [sandwich::vcovHC()] (which takes `k` as the rounded sum of the
#' leverages, equal to the number of non-aliased coefficients). `n`
#' counts the rows of non-zero weight, and `J` is the HC0 one.
#'
#' A row whose leverage is 1 (to within \eqn{\sqrt{\epsilon} \approx 1.5
#' \times 10^{-8}}) makes these types undefined: such a row alone
#' determines a combination of the coefficients (for instance a dummy
#' variable that is non-zero on that row only). The call then stops with an
#' error of class `quorvantis_leverage` that names the rows (as rows of the
#' model), rather than returning infinite or `NaN` entries.
#'
#' The leverages are computed from the Cholesky factor of `J` and the
#' adjusted meat by the same native kernel as HC0 (with prior weights
#' \eqn{w_i (1 - h_i)^{-\delta_i / 2}}): in time \eqn{O(n k^2)}, without any
#' \eqn{n \times n}{n x n} matrix. Like every result of the package, they
#' are identical to the last bit whichever instruction-set path the kernels
#' take; HC4 and HC5 raise \eqn{1 - h_i} to non-integer powers with the
#' platform's `pow()`.
#'
#' @section Agreement with sandwich:
#' [sandwich::vcovHC()] builds the bread and the leverages of a glm fit from
#' the working weights that [glm()] stored one iteration before convergence;
#' these functions use the final fitted values. The two agree to about
#' \eqn{10^{-7}} relative only when the fit has converged tightly, e.g. with
#' `control = glm.control(epsilon = 1e-12)`: at glm's default
#' `epsilon = 1e-8` standard errors differ by \eqn{10^{-5}} to
#' \eqn{2 \times 10^{-3}} relative on real data sets (`mtcars`,
#' `MASS::Pima.tr`, `warpbreaks`). Fitting with the tighter tolerance is the
#' remedy; it costs a few more iterations.
#'
#' With prior weights of zero, [sandwich::vcovHC()]'s HC2-HC5 are wrong for
#' glm fits: [hatvalues()] leaves those rows out, so the leverages no longer
#' line up with the rows. Here such rows change nothing.
#'
#' @param x A fitted model: a [logit_ls()], [glm()] or [nls()] fit as
#'   described in Details.
#' @param type `"HC0"` (default), `"HC1"`, `"HC2"`, `"HC3"`, `"HC4"` or
#'   `"HC5"`.
#' @return The \eqn{k \times k}{k x k} covariance matrix, with the names of the
#'   non-aliased coefficients as row and column names.
#' @seealso [vcov_cl()] for cluster-robust covariances, [vcov_logit()] for a
#'   design matrix and fitted means, [robust_table()] for standard errors side
#'   by side, [sandwich_parts()] for the matrices `J` and `V`.
#' @examples
#' set.seed(1)
#' d <- data.frame(x = rnorm(200), z = runif(200))
#' d$y <- rbinom(200, 1, plogis(-0.5 + d$x + d$z))
#' # a tight tolerance: see "Agreement with sandwich"
#' fit <- glm(y ~ x + z, family = gaussian(link = "logit"), data = d,
#'            start = c(0, 0, 0), control = glm.control(epsilon = 1e-12))
#' vcov_hc(fit)
#' sqrt(diag(vcov_hc(fit, type = "HC1")))
#' sqrt(diag(vcov_hc(fit, type = "HC3")))
#'
#' # the same mean function fitted by nls
#' fit_nls <- nls(y ~ plogis(a + b * x + c * z), data = d,
#'                start = list(a = 0, b = 0, c = 0))
#' vcov_hc(fit_nls, type = "HC3")
#' @export
vcov_hc <- function(x, type = c("HC0", "HC1", "HC2", "HC3", "HC4", "HC5")) {
  d <- model_data(x)
  choice <- list(type = resolve_type(if (missing(type)) NULL else type, FALSE, default = "HC0"))
  robust_vcov(d, choice)
}

#' Cluster-robust covariance of a logistic-mean least-squares fit
#'
#' `vcov_cl()` returns the one-way or multi-way cluster-robust sandwich
#' covariance matrix of the coefficients of a fit supported by [vcov_hc()],
#' of the types of [clubSandwich::vcovCR()]: CR0 (no small-sample
#' adjustment), CR1 (times \eqn{G / (G - 1)}, the default), CR1S (also times
#' \eqn{(n - 1) / (n - k)}, as Stata), the bias-reduced CR2 (Bell-McCaffrey)
#' and the jackknife-like CR3.
#'
#' For one clustering variable with clusters \eqn{g = 1, \dots, G} the
#' estimate is
#' \deqn{J^{-1} V J^{-1} / G,\quad J = \frac1G \sum_i w_i d_i d_i^\top,\quad
#'   V = \frac1G \sum_g u_g u_g^\top,\quad u_g = \sum_{i \in g} w_i (y_i - \mu_i) d_i,}
#' with the notation of [vcov_hc()]. `G` counts the clusters that hold at
#' least one row of non-zero weight; unused factor levels and clusters made
#' only of zero-weight rows do not count, and rows of weight zero do not
#' change the result (their cluster may even be `NA`).
#'
#' CR1 multiplies it by \eqn{G / (G - 1)}; CR1S by that and
#' \eqn{(n - 1) / (n - k)}, `n` being the number of rows of non-zero weight
#' and `k` the number of non-aliased coefficients. `cadjust` overrides the
#' type's own choice of the \eqn{G / (G - 1)} factor: CR1 with
#' `cadjust = FALSE` is CR0, CR0 with `cadjust = TRUE` is CR1, and CR2 and
#' CR3, which take no such factor (see below), take it with `cadjust = TRUE`.
#'
#' \strong{The names of sandwich.} The types may also be named as
#' [sandwich::vcovCL()] names them, the spellings of earlier versions of this
#' function: `"HC0"` is CR1 (sandwich's HC0 with its default `cadjust = TRUE`;
#' CR0 with `cadjust = FALSE`), `"HC1"` is CR1S, `"HC2"` is CR2 and `"HC3"`
#' is CR3. (Without clusters, in [vcov_hc()], the HC names have their own
#' meaning; the CR names need clusters.)
#'
#' A covariance from a single cluster is not defined (its meat has rank at
#' most one): every type stops with an error of class
#' `quorvantis_single_cluster` when all rows of non-zero weight are in one
#' cluster of a clustering variable.
#'
#' With several clustering variables the estimate is formed by
#' inclusion-exclusion: the one-way estimates of every variable, minus those
#' of every pair of variables (clusters being their intersections), plus
#' those of every triple, and so on, each term with its own \eqn{G / (G - 1)}
#' adjustment (when it applies) and, for CR2 and CR3, its own cluster
#' adjustment; the CR1S factor applies to the sum. This is what
#' [sandwich::vcovCL()] computes with its default `multi0 = FALSE`. The
#' result is not guaranteed to be positive semi-definite.
#'
#' Cluster variables may be of any atomic type, classed or not (numbers,
#' strings, logicals, factors, `Date`, `POSIXct`, `difftime`, ...): rows are
#' in the same cluster when their values are equal.
#'
#' @section CR2 and CR3:
#' With \eqn{A_g} the matrix of the rows \eqn{\sqrt{w_i}\, d_i^\top} of
#' cluster `g`, \eqn{e_g} the vector of its \eqn{\sqrt{w_i} (y_i - \mu_i)}
#' and \eqn{B = (\sum_i w_i d_i d_i^\top)^{-1}}, each score sum \eqn{u_g} is
#' replaced by
#' \deqn{u_g^* = A_g^\top (I - A_g B A_g^\top)^{-1/2} e_g \quad\textrm{(CR2)},\qquad
#'   u_g^* = A_g^\top (I - A_g B A_g^\top)^{-1} e_g \quad\textrm{(CR3)},}
#' the Bell-McCaffrey adjustment of the weighted regression on the score
#' directions (the inverse square root is the symmetric one). The matrix
#' \eqn{A_g B A_g^\top} is never formed: with
#' \eqn{M_g = A_g^\top A_g} and the eigen-decomposition
#' \eqn{Q \Lambda Q^\top} of \eqn{B^{1/2} M_g B^{1/2}},
#' \eqn{u_g^* = (I + M_g B^{1/2} Q f(\Lambda) Q^\top B^{1/2}) u_g} with
#' \eqn{f(\lambda) = ((1 - \lambda)^{-1/2} - 1) / \lambda} (CR2) or
#' \eqn{1 / (1 - \lambda)} (CR3), which takes time
#' \eqn{O(n k^2 + G k^3)} and memory \eqn{O(n + G k + k^2)} besides the
#' inputs. A cluster of one row takes the HC2 or HC3 factor of that row, so
#' that with every row in a cluster of its own the result is [vcov_hc()]'s
#' HC2 or HC3 (times \eqn{G / (G - 1)} if `cadjust = TRUE`).
#'
#' A cluster for which \eqn{I - A_g B A_g^\top} is singular (an eigenvalue
#' \eqn{\lambda} of 1, to within \eqn{1.5 \times 10^{-8}}), for instance a
#' cluster that alone determines a coefficient such as a cluster fixed
#' effect, makes the adjustment undefined: the call
#' stops with an error of class `quorvantis_leverage` naming the clusters.
#'
#' \strong{The G / (G - 1) factor.} The CR2 and CR3 adjustments are themselves
#' the small-sample correction, so by default they are not multiplied by
#' \eqn{G / (G - 1)}, as in [clubSandwich::vcovCR()] and in
#' [sandwich::vcovCL()] with its default `cadjust = TRUE` (whose HC2 and HC3
#' carry a factor \eqn{(G - 1) / G} that its adjustment cancels).
#' `cadjust = TRUE` multiplies them by \eqn{G / (G - 1)} all the same.
#'
#' \strong{Other implementations.} [clubSandwich::vcovCR()] with
#' `type = "CR2"` or `"CR3"` computes the same estimates for least-squares
#' glm fits when the prior weights are constant within each cluster (it
#' uses the working model of inverse-variance weights); its CR3 is the same
#' as here whatever the weights. For logistic regression by maximum
#' likelihood the working weights \eqn{w_i \mu_i (1 - \mu_i)} vary within
#' every cluster, and its CR2 differs as with varying prior weights (see
#' "Weights that vary within clusters"). With prior weights that vary within a cluster its CR2 takes
#' the symmetric square root in the metric of the inverse weights instead;
#' both versions make the meat unbiased under the working model. See
#' "Weights that vary within clusters" below for how far apart they are. It
#' also uses a pseudo-inverse where a cluster's adjustment is undefined. [sandwich::vcovCL()] with
#' `type = "HC2"` or `"HC3"` applies the adjustment to the working
#' residuals \eqn{\varepsilon_g}{e_g} in a non-symmetric form,
#' \eqn{X_g^\top (I - H_{gg})^{-1/2} \varepsilon_g}{X_g' (I - H_gg)^(-1/2) e_g}
#' with \eqn{H_{gg} = X_g (X^\top W X)^{-1} X_g^\top W_g}{H_gg = X_g (X' W X)^-1 X_g' W_g}
#' and the working weights \eqn{W}; the two agree when the working weights
#' are constant within each cluster (a linear model without weights), but
#' for a logistic mean they vary with \eqn{\mu_i}: on `MASS::bacteria` (50
#' clusters) the estimates differ by 1.6% (HC2) and 3.2% (HC3), on
#' `MASS::birthwt` by `age` (24 clusters) by 5% and 11%, on `MASS::Pima.tr`
#' by `npreg` (15 clusters) by 15% and 34% (largest element, relative;
#' standard errors by up to 1%, 9% and 16%).
#'
#' As for [vcov_hc()], results agree with those packages to about
#' \eqn{10^{-7}} relative only on tightly converged fits
#' (`control = glm.control(epsilon = 1e-12)`); see "Agreement with sandwich"
#' in [vcov_hc()].
#'
#' @section Weights that vary within clusters:
#' Measured on real data sets whose prior weights vary within clusters, on
#' glm fits converged until their stored working weights are final, the
#' largest relative difference between the package's CR2 standard errors
#' and clubSandwich's (0.7.0) is
#'
#' | data (weights; clusters)                                  | G   | SE     |
#' |-----------------------------------------------------------|-----|--------|
#' | `MASS::OME` (`Trials`; `ID`)                              | 77  | 0.05%  |
#' | `esoph` (cases + controls; `agegp` x `alcgp`)             | 24  | 0.67%  |
#' | `clubSandwich::AchievementAwardsRCT`, cells (students; school) | 39 | 0.79% |
#' | `clubSandwich::dropoutPrevention` (`1 / varLOR`; `studyID`) | 148 | 1.7%   |
#' | `esoph` (cases + controls; `agegp`)                       | 6   | 2.4%   |
#' | `MASS::Insurance` (`Holders`; `District` x `Group`)       | 16  | 9.8%   |
#'
#' On binomial glm fits (converged to `epsilon = 1e-14`), whose working
#' weights \eqn{\mu_i (1 - \mu_i)} vary within clusters, the largest
#' relative difference of the CR2 standard errors is
#'
#' | data (model; clusters)                                       | G   | SE     |
#' |--------------------------------------------------------------|-----|--------|
#' | `survival::retinopathy` (`status ~ trt + age + risk`; `id`)  | 197 | 0.003% |
#' | `MASS::bacteria` (`y ~ trt + week`; `ID`)                    | 50  | 0.065% |
#' | `infert` (`case ~ age + parity + spontaneous + induced`; `stratum`) | 83 | 0.088% |
#' | `MASS::birthwt` (`low ~ age + lwt + smoke + ht`; `age`)      | 24  | 0.25%  |
#' | `MASS::Pima.tr` (`type ~ glu + bmi + ped`; `npreg`)          | 15  | 0.80%  |
#'
#' (CR0 agrees to \eqn{5 \times 10^{-13}}{5e-13} on all of them;
#' `tools/weighted-cr2.R` in the package's sources makes these
#' measurements). The difference grows with the spread of the weights within
#' clusters (about 19-fold on `MASS::Insurance`).
#'
#' The package's CR2 does not change when all weights are multiplied by a
#' constant (to \eqn{10^{-12}}{1e-12} relative). clubSandwich's does when the
#' weights are large: its inverse square root sets the eigenvalues below
#' \eqn{10^{-12}}{1e-12} to zero, and those eigenvalues scale as
#' \eqn{1 / w^2}. On `clubSandwich::MortalityRates` (state by year, the
#' population as weights, deaths per person as the outcome,
#' `~ legal + beertaxa + factor(year)`, 51 states) its CR2 standard errors
#' fall below its CR0 ones, to 0.26 times for suicides and 0.67 times for
#' motor-vehicle deaths (the package's CR2 is never below 1.02 times its CR0
#' there), and with the weights multiplied by 100 they are all zero.
#'
#' @inheritParams vcov_hc
#' @param cluster The clusters, as one of
#'   * a vector or a factor with one element per row of the model, or per
#'     row of the data before the model's `na.action` dropped rows (those
#'     rows are then dropped from it too);
#'   * a one-sided formula such as `~ id` or `~ firm + year`, whose variables
#'     are looked up in the model's data (with the model's `subset` and
#'     `na.action` applied);
#'   * a data frame, a list or a matrix of several such variables.
#'
#'   Each variable of a formula, data frame, list or matrix is one
#'   clustering dimension.
#' @param type `"CR1"` (default), `"CR0"`, `"CR1S"`, `"CR2"` or `"CR3"`, or
#'   one of sandwich's names `"HC0"` (CR1), `"HC1"` (CR1S), `"HC2"` (CR2) and
#'   `"HC3"` (CR3).
#' @param cadjust `TRUE` to multiply by \eqn{G / (G - 1)}, `FALSE` not to, or
#'   `NULL` (default) for the type's own choice: `TRUE` for CR1 and CR1S,
#'   `FALSE` for CR0, CR2 and CR3.
#' @return The \eqn{k \times k}{k x k} covariance matrix, with the names of the
#'   non-aliased coefficients as row and column names.
#' @seealso [vcov_hc()], [vcov_logit()], [robust_table()].
#' @examples
#' set.seed(2)
#' d <- data.frame(id = rep(1:40, each = 5), x = rnorm(200))
#' d$y <- rbinom(200, 1, plogis(0.3 + d$x + rnorm(40)[d$id]))
#' fit <- glm(y ~ x, family = gaussian(link = "logit"), data = d,
#'            start = c(0, 0), control = glm.control(epsilon = 1e-12))
#' vcov_cl(fit, cluster = ~ id)
#' vcov_cl(fit, cluster = d$id, type = "CR1S")
#' vcov_cl(fit, cluster = ~ id, type = "CR2")
#'
#' if (requireNamespace("MASS", quietly = TRUE)) {
#'   b <- MASS::bacteria
#'   start <- coef(glm(I(y == "y") ~ trt + week, family = binomial, data = b))
#'   fit_b <- glm(I(y == "y") ~ trt + week, family = gaussian(link = "logit"),
#'                data = b, start = start, control = glm.control(epsilon = 1e-12))
#'   sqrt(diag(vcov_cl(fit_b, cluster = ~ ID)))
#'   sqrt(diag(vcov_cl(fit_b, cluster = ~ ID, type = "CR2")))
#' }
#' @export
vcov_cl <- function(x, cluster, type = c("CR1", "CR0", "CR1S", "CR2", "CR3", "HC0", "HC1", "HC2", "HC3"),
                    cadjust = NULL) {
  if (missing(cluster) || is.null(cluster)) {
    abort("cluster_missing", "vcov_cl() needs a cluster; for the heteroskedasticity-robust ",
          "covariance use vcov_hc().")
  }
  d <- model_data(x)
  choice <- covariance_choice(x, d, if (missing(type)) NULL else type, cluster, TRUE, cadjust,
                              defaults = c(clustered = "CR1", plain = "HC0"))
  robust_vcov(d, choice)
}

#' Robust covariance from a design matrix and fitted means
#'
#' `vcov_logit()` computes the estimates of [vcov_hc()] (when `cluster` is
#' `NULL`) and [vcov_cl()] (otherwise) from their ingredients: the design
#' matrix, the fitted means \eqn{\mu_i = \mathrm{plogis}(x_i^\top \beta)} at the
#' estimate, the outcomes and the prior weights, for a least-squares fit
#' (`model = "ls"`) or a logistic regression by maximum likelihood
#' (`model = "ml"`).
#'
#' @param model `"ls"` (default) for least squares, `"ml"` for maximum
#'   likelihood: the model whose scores the sandwich is made of (see "Both
#'   models" in [vcov_hc()]).
#' @param X Numeric design matrix, one row per observation and one column per
#'   coefficient (e.g. `model.matrix(fit)` without aliased columns).
#' @param fitted Fitted means, in \eqn{[0, 1]}, one per row of `X`.
#' @param y Outcomes (numeric or logical), one per row of `X`.
#' @param weights `NULL` (all weights 1) or non-negative prior weights, one per
#'   row of `X`. Rows of weight zero do not change the result; their other
#'   inputs are not used.
#' @param cluster `NULL` for the heteroskedasticity-robust estimates, or the
#'   clusters as a vector or factor with one element per row of `X`, or a
#'   data frame, list or matrix of several such variables for multi-way
#'   clustering.
#' @param type One of the types of [vcov_hc()] (`"HC0"`, the default, to
#'   `"HC5"`) without a cluster, or of [vcov_cl()] (`"CR0"`, `"CR1"`,
#'   `"CR1S"`, `"CR2"`, `"CR3"`, or sandwich's names `"HC0"`, the default,
#'   to `"HC3"`) with one.
#' @inheritParams vcov_cl
#' @return The covariance matrix, with the column names of `X` (if any) as
#'   row and column names.
#' @seealso [vcov_hc()], [vcov_cl()].
#' @examples
#' set.seed(3)
#' X <- cbind("(Intercept)" = 1, x = rnorm(100))
#' mu <- plogis(drop(X %*% c(0.2, 1)))
#' y <- rbinom(100, 1, mu)
#' beta <- coef(nls(y ~ plogis(a + b * x), data = data.frame(y, x = X[, 2]),
#'                  start = list(a = 0, b = 0)))
#' mu_hat <- plogis(drop(X %*% beta))
#' vcov_logit(X, mu_hat, y)
#' vcov_logit(X, mu_hat, y, type = "HC3")
#' vcov_logit(X, mu_hat, y, cluster = rep(1:20, each = 5))
#' vcov_logit(X, mu_hat, y, cluster = rep(1:20, each = 5), type = "CR2")
#' vcov_logit(X, mu_hat, y, cluster = rep(1:20, each = 5), type = "CR1S")
#' @export
vcov_logit <- function(X, fitted, y, weights = NULL, cluster = NULL,
                       type = c("HC0", "HC1", "HC2", "HC3", "HC4", "HC5", "CR0", "CR1", "CR1S", "CR2", "CR3"),
                       cadjust = NULL, model = c("ls", "ml")) {
  model <- model_records[[paste0("logit_", match.arg(model))]]
  d <- matrix_data(X, fitted, y, weights)
  d$prior <- d$weights
  d$weights <- model$kernel_weights(d$weights, d$fitted)
  choice <- covariance_choice(NULL, d, if (missing(type)) NULL else type, cluster, TRUE, cadjust,
                              defaults = c(clustered = "HC0", plain = "HC0"))
  robust_vcov(d, choice)
}

#' The matrices J and V of a sandwich estimate
#'
#' `sandwich_parts()` returns the two matrices the package's native kernels
#' compute for a fit supported by [vcov_hc()]: the bread `J` and the meat `V`
#' (see [vcov_hc()] and [vcov_cl()] for their definitions), over the rows of
#' non-zero weight, together with the numbers of rows and clusters.
#'
#' The covariance matrix is \eqn{J^{-1} V J^{-1} / n} (HC0) or
#' \eqn{J^{-1} V J^{-1} / G} (one-way clusters, before any adjustment).
#'
#' @inheritParams vcov_hc
#' @param cluster `NULL` for the HC0 matrices, or one clustering variable in
#'   any form [vcov_cl()] accepts (a vector, a factor or a one-sided formula
#'   with one variable).
#' @return A list with components `J` and `V` (\eqn{k \times k}{k x k} matrices
#'   named by coefficient), `n` (the number of rows of non-zero weight) and
#'   `G` (the number of clusters, `NULL` without `cluster`).
#' @examples
#' if (requireNamespace("MASS", quietly = TRUE)) {
#'   b <- MASS::bacteria
#'   start <- coef(glm(I(y == "y") ~ week, family = binomial, data = b))
#'   fit <- glm(I(y == "y") ~ week, family = gaussian(link = "logit"),
#'              data = b, start = start, control = glm.control(epsilon = 1e-12))
#'   print(sandwich_parts(fit))                 # HC0: J and V over the n rows
#'   print(sandwich_parts(fit, cluster = ~ ID)) # by child: over the G clusters
#' }
#' @export
sandwich_parts <- function(x, cluster = NULL) {
  d <- model_data(x)
  cols <- if (!is.null(cluster)) given_clusters(x, d, cluster)
  if (length(cols) > 1L) {
    abort("bad_input", "sandwich_parts() takes one clustering variable; got ", length(cols), ".")
  }
  if (!is.null(d$source)) {
    if (several_blocks(d$source$nobs)) return(source_sandwich_parts(d$source, names(cols)))
    rows <- one_block_data(d$source, names(cols))
    d <- rows$d
    cols <- rows$clusters
  }
  prep <- prepare_rows(d, cols)
  if (is.null(prep$cols)) {
    parts <- kernel_parts(prep)
    G <- NULL
  } else {
    term <- cluster_terms(prep$cols, prep$keep)[[1L]]
    parts <- kernel_parts(prep, term)
    G <- term$G
  }
  nm <- list(d$coef_names, d$coef_names)
  warn_if_saturated(prep, d$fit)
  list(J = structure(parts$J, dimnames = nm), V = structure(parts$V, dimnames = nm),
       n = nrow(prep$X), G = G)
}

# ---------------------------------------------------------------------------
# The computation

# The covariance of `choice` (covariance_choice(): the resolved type and the
# cluster variables, NULL for none) on `d`, as returned by model_data() or
# matrix_data().
#
# `tests`, for the small-sample tests (one clustering variable or none), is
# called with the bread's root and returns an accumulator of their sums:
# the pass over the clusters hands it each cluster's eigen-decomposition
# ($cluster(e)) and then the rows alone in their cluster ($rows(prep, rows,
# h); rows NULL for all, h their leverages when at hand). The covariance's
# arithmetic is the same with it.
robust_vcov <- function(d, choice, tests = NULL) {
  if (!is.null(d$source)) return(source_vcov(d$source, choice))
  record <- choice$type$record
  prep <- prepare_rows(d, choice$cluster)
  n <- nrow(prep$X)
  k <- ncol(prep$X)
  check_factor_rows(record, n, k)
  coef_names <- d$coef_names
  if (!is.null(record$row_weight) || !is.null(tests)) prep <- without_names(prep)
  S <- if (is.null(prep$cols)) {
    hc_sandwich(prep, record, coef_names, tests)
  } else {
    cr_sandwich(prep, record, choice$type$cadjust, coef_names, tests)
  }
  S <- (S + t(S)) / 2
  dimnames(S) <- if (is.null(coef_names)) NULL else list(coef_names, coef_names)
  warn_if_saturated(prep, d$fit)
  S
}

# Without clusters: J^-1 V J^-1 / n from the HC0 kernel, V adjusted by the
# leverages for HC2-HC5, times the type's factor.
hc_sandwich <- function(prep, record, coef_names, tests) {
  n <- nrow(prep$X)
  parts <- kernel_parts(prep)
  acc <- if (!is.null(tests)) tests(bread_root(parts$J, n, coef_names, prep))
  if (!is.null(record$row_weight)) parts <- hc_leverage_parts(prep, parts, record, coef_names)
  S <- sandwich_term(parts, n, coef_names, prep)
  if (!is.null(record$factor)) S <- S * record$factor(n, ncol(prep$X))
  if (!is.null(acc)) acc$rows(prep, NULL, parts$h)
  S
}

# With clusters: the inclusion-exclusion sum over the terms of the cluster
# variables of J^-1 V J^-1 / G from the cluster kernel (its residuals
# adjusted for CR2 and CR3, which need B = (n J)^-1 of the HC0 kernel's J,
# once for all terms), each term times G / (G - 1) with `cadjust`, the sum
# times the type's factor.
cr_sandwich <- function(prep, record, cadjust, coef_names, tests) {
  n <- nrow(prep$X)
  terms <- cluster_terms(prep$cols, prep$keep)
  check_several_clusters(terms)
  adjusted <- !is.null(record$eigen_weight)
  root <- if (adjusted || !is.null(tests)) bread_root(kernel_parts(prep)$J, n, coef_names, prep)
  acc <- if (!is.null(tests)) tests(root)
  S <- 0
  for (term in terms) {
    term_prep <- prep
    if (adjusted) {
      term_prep$y <- cluster_adjusted_outcome(prep, term, root, record, acc)
    } else if (!is.null(acc)) {
      visit_cluster_eigen(prep, term, root, acc)
    }
    parts <- kernel_parts(term_prep, term)
    adj <- if (cadjust) term$G / (term$G - 1) else 1
    S <- S + term$sign * adj * sandwich_term(parts, term$G, coef_names, prep)
  }
  if (!is.null(record$factor)) S <- S * record$factor(n, ncol(prep$X))
  S
}

# The factors n / (n - k) of HC1 and (n - 1) / (n - k) of CR1S need more
# rows than coefficients.
check_factor_rows <- function(record, n, k) {
  if (!is.null(record$factor) && n <= k) {
    abort("too_few_rows", record$name, " needs more rows of non-zero weight (", n,
          ") than coefficients (", k, ").")
  }
}

# A cluster-robust covariance needs two clusters or more in every
# clustering variable: from one cluster its meat has rank one at most, and
# G / (G - 1) is undefined.
check_several_clusters <- function(terms) {
  single <- vapply(terms, function(term) term$G == 1L, logical(1))
  if (any(single)) {
    vars <- vapply(terms[single], function(term) paste(term$vars, collapse = " x "),
                   character(1))
    abort("single_cluster",
          "All rows of non-zero weight are in one cluster of ", name_list(vars),
          ": a cluster-robust covariance needs at least two clusters. Use more clusters, or ",
          "a heteroskedasticity-robust type without them (cluster = NULL).")
  }
}

# The ingredients of vcov_logit(), checked.
matrix_data <- function(X, fitted, y, weights) {
  if (!is.matrix(X) || !(is.numeric(X) || is.logical(X))) {
    abort("no_design", "X must be a numeric matrix (e.g. model.matrix(fit)).")
  }
  n <- nrow(X)
  check_vec <- function(v, name, allow_logical = FALSE) {
    if (!(is.numeric(v) || (allow_logical && is.logical(v)))) {
      abort("bad_input", name, " must be a numeric vector.")
    }
    if (length(v) != n) {
      abort("bad_input", name, " must have one element per row of X (", n, "); got ",
            length(v), ".")
    }
    as.vector(v)
  }
  fitted <- check_vec(fitted, "fitted")
  y <- as.numeric(check_vec(y, "y", allow_logical = TRUE))
  if (!is.null(weights)) {
    weights <- as.numeric(check_vec(weights, "weights"))
    if (!all(is.finite(weights)) || any(weights < 0)) {
      abort("bad_input", "weights must be finite and non-negative.")
    }
  }
  keep <- if (is.null(weights)) rep(TRUE, n) else weights != 0
  if (any(fitted[keep] < 0 | fitted[keep] > 1, na.rm = TRUE)) {
    abort("bad_input", "fitted must hold fitted means in [0, 1] (not the linear predictor).")
  }
  attr(X, "assign") <- NULL
  attr(X, "contrasts") <- NULL
  list(X = X, fitted = fitted, y = y, weights = weights, coef_names = colnames(X),
       aliased = character(0), fit = NULL, na_action = NULL, frame = NULL)
}

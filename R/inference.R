# Small-sample inference with the robust covariances: t-tests and
# confidence intervals for coefficients and linear contrasts
# (robust_coef_test()), Wald tests of linear constraints (robust_wald_test()).
#
# In the scale of the linearised model (notation of R/leverage.R), with
# Ln = L / sqrt(n) the root of the bread B = Ln Ln' = (sum_i w_i d_i d_i')^-1,
# each cluster's L' M_g L / n = Q Lambda Q' (the decomposition CR2 and CR3
# already make) and the adjustment f of the type (f(x) = 1 for HC0/HC1,
# x^(-1/2) for CR2, x^-1 for CR3), a contrast c has
#   c' V c = sum_g (z_g' e_g)^2,  z_g = A_g' W_g D_g B c.
# Under the working model e ~ N(0, W^-1), its Satterthwaite degrees of
# freedom are (tr P)^2 / |P|_F^2 for the G x G matrix
#   P = diag(a) - S S',  a_g = ct' T^a_g ct,  s_g = T^s_g ct  (row g of S),
# with ct = Ln' c, T^a_g = Q diag(lambda f(1 - lambda)^2) Q' and
# T^s_g = Q diag(lambda f(1 - lambda)) Q', so that
#   tr P = sum_g ct' (T^a_g - T^s_g T^s_g) ct,
#   |P|_F^2 = sum_g (a_g^2 - 2 a_g |s_g|^2) + |sum_g s_g s_g'|_F^2.
# Nothing of size G x G, n_g x n_g or n is formed: one pass over the
# clusters' decompositions accumulates these sums for every contrast at
# once, in O(p^2) per cluster and contrast. The HTZ test of q constraints C
# (Pustejovsky and Tipton's Hotelling T^2 approximation) needs the q x q
# blocks of the same P: with Ct = Ln' C', Omega = sum_g Ct' (T^a_g - T^s_g
# T^s_g) Ct and O = Omega^(-1/2), A_g = O Ct' T^a_g Ct O, S_g = T^s_g Ct O and
# Gamma = sum_g vec(S_g) vec(S_g)',
#   total = sum_g (|A_g|^2 + tr(A_g)^2) - 2 sum_g (tr(A_g S_g'S_g) + tr(A_g) |S_g|^2)
#           + |Gamma|^2 + sum_{a,b,s,t} Gamma[(a,s),(b,t)] Gamma[(a,t),(b,s)]
# and nu = q (q + 1) / total. O is only known once every cluster has been
# seen, so the pass accumulates vec(Ct'T^a Ct), vec(Ct'T^s T^s Ct) and
# vec(T^s Ct) in outer products (q^2 x q^2 and pq x pq) and applies O at the
# end: O(p^2 q^2 + q^4) per cluster. Both kinds of sums are held for up to
# 256 clusters and added a batch at a time (BLAS), which spares most of R's
# per-cluster overhead.
#
# A cluster of one row (and every row without a cluster: Imbens and
# Kolesar's HC2 degrees of freedom are CR2's with each row its own cluster)
# has the rank-one decomposition lambda = h_i, the row's leverage; its terms
# are per-row scalars (summed with rowsum() in row order) and the matrices
# sum_i w_i g_i v_i^2 d_i d_i' (g_i = f(1 - h_i)^2, v_i = sqrt(w_i) d_i' B c),
# which the HC0 kernel computes with prior weights w_i g_i v_i^2, chunk by
# chunk of rows.
#
# Reproducibility: as in R/leverage.R, work over rows is elementwise vector
# arithmetic on chunks whose size depends on p only, rowsum() and the
# native kernels; the per-cluster and final algebra is on p x p, p x q and
# pq x pq matrices (BLAS, LAPACK, colSums()), in an order of clusters that
# depends on the layout only. The results are therefore identical on every
# instruction-set path and build; across machines they are as reproducible
# as R's LAPACK, BLAS and distribution functions (pt(), pf()) are.

#' Small-sample t-tests and confidence intervals with robust standard errors
#'
#' `robust_coef_test()` tests each coefficient of a fit supported by
#' [vcov_hc()], or each row of a matrix of linear contrasts, with the
#' package's robust standard errors and small-sample degrees of freedom: by
#' default the cluster-robust CR2 estimate with the Bell-McCaffrey
#' (Satterthwaite) degrees of freedom, the combination recommended for few
#' clusters (Bell and McCaffrey 2002; Pustejovsky and Tipton 2018; Imbens
#' and Kolesar 2016), as [clubSandwich::coef_test()] and
#' [clubSandwich::linear_contrast()] compute it, but at any scale.
#'
#' `test = "satterthwaite"` takes the degrees of freedom \eqn{\nu} of the
#' Satterthwaite approximation to the distribution of the variance
#' estimate of each contrast \eqn{c'\hat\beta} under the working model of
#' independent errors with variances \eqn{1 / w_i} (the inverse prior
#' weights): \eqn{\nu = (\mathrm{tr} P)^2 / \|P\|_F^2}{nu = tr(P)^2 / |P|^2}
#' with \eqn{P_{gh} = z_g^\top [(I - H) W^{-1} (I - H)^\top]_{gh} z_h}{P_gh
#' = z_g' [(I - H) W^-1 (I - H)']_gh z_h}, \eqn{z_g} the weights of cluster
#' `g`'s residuals in \eqn{c^\top \hat V c}{c' V c} and `H` the hat matrix of
#' the linearised model (see [vcov_cl()]). Without a `cluster` it is the
#' same computation with every row its own cluster: with type HC2, Imbens
#' and Kolesar's recommendation. `"naive-t"` uses \eqn{G - 1} degrees of
#' freedom (`G` the number of clusters; \eqn{n - 1} without a cluster, every
#' row being its own cluster), `"z"` the normal distribution.
#'
#' @section Computation:
#' None of the \eqn{G \times G}{G x G}, \eqn{n_g \times n_g}{n_g x n_g} or
#' \eqn{n \times n}{n x n} matrices of the definition is formed. Each
#' cluster's contribution to the traces and norms above follows from the
#' \eqn{p \times p}{p x p} eigen-decomposition that the CR2 estimate itself
#' makes (\eqn{\Lambda_g} the eigenvalues of the cluster's block of the hat
#' matrix), and the sums over pairs of clusters reduce to a
#' \eqn{p \times p}{p x p} matrix per contrast. The degrees of freedom of all
#' `k` contrasts are computed in the same pass over the clusters as the
#' covariance, at an extra cost of \eqn{O(G p^2 k)} (\eqn{O(G p^3)} for all
#' coefficients) and \eqn{O(k p^2)} memory. Types HC0 and HC1, whose
#' covariance needs no decomposition, make that pass for the degrees of
#' freedom alone (as long as CR2's). Several tests on one fit can share one
#' pass: make it once with [vcov_small_sample()] and give it as `vcov`.
#' Rows alone in their cluster (and all
#' rows without a cluster) contribute per-row terms, computed in
#' \eqn{O(n p^2)} per contrast through the package's native kernel.
#'
#' The standard errors are those of [vcov_cl()] (or [vcov_hc()] without a
#' cluster), identical to the last bit. Every result (standard errors,
#' degrees of freedom, statistics, p-values, limits) is identical on every
#' instruction-set path and every build of the package on a machine: the
#' work over rows is done by the native kernels and by R code in a fixed
#' order of operations. Across machines only the kernels' sums over rows are
#' guaranteed to be identical; the covariance, the clusters'
#' eigen-decompositions and the degrees of freedom go through R's LAPACK and
#' BLAS, and the p-values and limits through its distribution functions,
#' and are as reproducible as those are.
#'
#' @section Types and tests:
#' The Satterthwaite degrees of freedom are defined for every cluster type
#' whose adjusted residuals are a fixed linear map of the residuals:
#' * `"CR2"`/`"HC2"` (the default with a cluster) and, without a cluster,
#'   `"HC2"` (the default);
#' * `"CR3"`/`"HC3"`;
#' * `"HC0"` (clubSandwich's CR0 with `cadjust = FALSE`, CR1 with the
#'   default `cadjust`) and `"HC1"` (clubSandwich's CR1S with the default
#'   `cadjust`).
#'
#' A constant factor of the covariance (\eqn{G / (G - 1)} of `cadjust`, the
#' \eqn{(n - 1) / (n - k)} of HC1) changes the standard errors and the
#' statistics but not the degrees of freedom, which are therefore those of
#' the unscaled estimate: CR1 and CR1S share CR0's, and CR2 with
#' `cadjust = TRUE` has CR2's. Types HC4 and HC5 (without a cluster) have no
#' such form and are refused with an error of class `quorvantis_test_type`
#' for `"satterthwaite"`, as are several clustering variables (the
#' degrees of freedom of a multi-way estimate are not defined here).
#' `"naive-t"` and `"z"` work with every type; with several clustering
#' variables `"naive-t"` uses the smallest number of clusters minus one.
#'
#' @section Agreement with clubSandwich:
#' The tests compare standard errors, degrees of freedom, statistics,
#' p-values and confidence limits with [clubSandwich::coef_test()]
#' (`"Satterthwaite"`, `"naive-t"`, `"z"`), [clubSandwich::linear_contrast()]
#' and [clubSandwich::Wald_test()] (`"HTZ"`, `"Naive-F"`, `"chi-sq"`) for
#' CR0, CR1, CR1S, CR2 and CR3, on glm fits of `MASS::bacteria` (by `ID`),
#' `MASS::birthwt` (by `age`), `MASS::Pima.tr` (by `npreg`), `infert` (by
#' `stratum`) and a simulated panel with unbalanced clusters, some of one
#' row, each without weights, with prior weights constant within clusters
#' and with some of those weights zero; and HC0, HC2 and HC3 without a
#' cluster with clubSandwich's CR0, CR2 and CR3 with every row its own
#' cluster. The tests require \eqn{10^{-8}} relative (\eqn{10^{-7}} for
#' p-values); the largest differences measured were
#' \eqn{1.4 \times 10^{-13}}{1.4e-13} in standard errors,
#' \eqn{4 \times 10^{-14}}{4e-14} in degrees of freedom of coefficients
#' and contrasts, \eqn{5 \times 10^{-12}}{5e-12} in HTZ degrees of freedom
#' and statistics and \eqn{4 \times 10^{-12}}{4e-12} in p-values.
#'
#' That needs fits converged until glm's stored working weights are its
#' final ones: clubSandwich takes its bread from those weights, which lag
#' one iteration behind the fitted values, and glm's iterations converge
#' only linearly for these models. On the data sets above, clubSandwich's
#' own CR2 results at glm's default `epsilon = 1e-8` differ from those at
#' the fixed point by up to \eqn{4.3 \times 10^{-4}}{4.3e-4} in standard
#' errors, \eqn{1.5 \times 10^{-4}}{1.5e-4} in degrees of freedom,
#' \eqn{6.7 \times 10^{-3}}{6.7e-3} in p-values and
#' \eqn{5.2 \times 10^{-3}}{5.2e-3} in HTZ p-values (relative); at
#' `epsilon = 1e-14` still by \eqn{3.7 \times 10^{-7}}{3.7e-7},
#' \eqn{9.4 \times 10^{-8}}{9.4e-8}, \eqn{4.9 \times 10^{-6}}{4.9e-6} and
#' \eqn{3.8 \times 10^{-6}}{3.8e-6}. Refitting with `start = coef(fit)`
#' until the coefficients stop changing (about ten refits) removes the
#' difference. This package uses the final fitted values throughout.
#'
#' With prior weights that vary within clusters, the package's CR2 is the
#' symmetric Bell-McCaffrey adjustment of the weighted regression, while
#' clubSandwich's takes the square root in the metric of the inverse
#' weights (see [vcov_cl()]); CR0, CR1 and CR3 are the same in both, and
#' clubSandwich applied to the unweighted linearised regression, its rows
#' scaled by \eqn{\sqrt{w_i}}, reproduces the package's CR2 tests (both
#' checked by the tests). Measured with prior weights drawn uniformly from
#' 0.5 to 3 for each row (largest relative difference over the
#' coefficients; HTZ test of the first two slopes):
#'
#' | data (clusters)                 | SE    | df     | p     | HTZ F  | HTZ df | HTZ p  |
#' |---------------------------------|-------|--------|-------|--------|--------|--------|
#' | `MASS::bacteria` by `ID` (50)   | 0.11% | 1.0e-5 | 0.44% | 0.10%  | 4.2e-6 | 0.20%  |
#' | `MASS::birthwt` by `age` (24)   | 0.30% | 2.1e-4 | 0.98% | 2.1e-5 | 3.9e-5 | 2.0e-5 |
#' | `MASS::Pima.tr` by `npreg` (15) | 1.5%  | 1.7e-4 | 3.7%  | 1.5%   | 1.8e-4 | 3.4%   |
#' | `infert` by `stratum` (83)      | 0.23% | 9.7e-5 | 3.4%  | 0.26%  | 2.9e-5 | 2.4%   |
#' | simulated panel (36)            | 0.24% | 2.5e-4 | 0.72% | 0.15%  | 6.1e-5 | 0.74%  |
#'
#' Where clubSandwich pseudo-inverts a cluster's adjustment that is undefined
#' (a cluster that alone determines a coefficient), the package stops with
#' an error of class `quorvantis_leverage`, as [vcov_cl()] does.
#'
#' @param x A fitted model supported by [vcov_hc()]: a least-squares fit of
#'   a logistic mean by [logit_ls()], [glm()] or [nls()].
#' @param cluster `NULL` (default), or the clusters in any form [vcov_cl()]
#'   accepts. For a [logit_ls()] fit, when not given, the clusters stored
#'   with the fit (`NULL` for none).
#' @param type `NULL` (default) for CR2 with a cluster and HC2 without, or a
#'   type of [vcov_cl()] (with a cluster) or [vcov_hc()] (without).
#' @param test `"satterthwaite"` (default), `"naive-t"` or `"z"`.
#' @param contrasts `NULL` (default) to test each coefficient, or a numeric
#'   matrix of linear contrasts, one row per contrast and one column per
#'   non-aliased coefficient (in the order of `coef(x)` without its `NA`s,
#'   or matched by column name when the columns are named), or one such
#'   contrast as a vector. Rows are named as the matrix names them
#'   (`"Contrast 1"`, ... when it does not).
#' @param level The confidence level of the intervals.
#' @param cadjust With a cluster, as in [vcov_cl()]: `NULL` (default) for
#'   \eqn{G / (G - 1)} with types HC0 and HC1 and none with CR2 and CR3.
#'   Ignored without a cluster.
#' @param vcov `NULL` (default), or a covariance made by
#'   [vcov_small_sample()] from `x`, which then fixes the type, the clusters
#'   and `cadjust` (not to be given as well): several tests on one fit then
#'   share its one pass over the data.
#' @return A data frame of class `quorvantis_coef_test` with one row per
#'   non-aliased coefficient or per contrast and the columns `estimate`,
#'   `se`, `df`, `statistic` (`estimate / se`), `p_value` (two-sided),
#'   `conf_low` and `conf_high`, and the attributes `test`, `type` (`"CR2"`,
#'   `"CR3"`, `"HC0"`, ...), `cadjust`, `clusters` (the number of clusters;
#'   the number of rows without a cluster) and `level`.
#' @references
#' Bell, R. M. and McCaffrey, D. F. (2002). Bias reduction in standard errors
#' for linear regression with multi-stage samples. *Survey Methodology* 28,
#' 169-181.
#'
#' Imbens, G. W. and Kolesar, M. (2016). Robust standard errors in small
#' samples: some practical advice. *Review of Economics and Statistics* 98,
#' 701-712.
#'
#' Pustejovsky, J. E. and Tipton, E. (2018). Small-sample methods for
#' cluster-robust variance estimation and hypothesis testing in fixed effects
#' models. *Journal of Business & Economic Statistics* 36, 672-683.
#' @seealso [robust_wald_test()] for several constraints at once,
#'   [vcov_small_sample()] for several tests sharing one pass,
#'   [vcov_cl()], [robust_table()].
#' @examples
#' if (requireNamespace("MASS", quietly = TRUE)) {
#'   b <- MASS::bacteria
#'   start <- coef(glm(I(y == "y") ~ trt + week, family = binomial, data = b))
#'   fit <- glm(I(y == "y") ~ trt + week, family = gaussian(link = "logit"),
#'              data = b, start = start, control = glm.control(epsilon = 1e-12))
#'   robust_coef_test(fit, cluster = ~ ID)          # CR2, Satterthwaite df
#'   robust_coef_test(fit, cluster = ~ ID, test = "naive-t")
#'   robust_coef_test(fit)                          # HC2, every row its own cluster
#'   # drug against drug+
#'   robust_coef_test(fit, cluster = ~ ID,
#'                    contrasts = rbind("drug - drug+" = c(0, 1, -1, 0)))
#' }
#' @export
robust_coef_test <- function(x, cluster = NULL, type = NULL,
                             test = c("satterthwaite", "naive-t", "z"),
                             contrasts = NULL, level = 0.95, cadjust = NULL, vcov = NULL) {
  test <- check_test(test, c("satterthwaite", "naive-t", "z"))
  if (!is.numeric(level) || length(level) != 1L || is.na(level) || level <= 0 || level >= 1) {
    abort("bad_input", "level must be a number between 0 and 1.")
  }
  setup <- test_setup(x, cluster, !missing(cluster), type, cadjust, vcov, test, test == "satterthwaite")
  d <- setup$d
  C <- contrast_matrix(contrasts, d)
  beta <- stats::coef(x)[d$coef_names]
  parts <- inference_parts(setup, if (test == "satterthwaite") C)
  V <- parts$vcov
  if (is.null(contrasts)) {
    estimate <- unname(beta)
    se <- unname(sqrt(diag(V)))
  } else {
    estimate <- drop(C %*% beta)
    se <- sqrt(pmax(rowSums((C %*% V) * C), 0))
  }
  df <- switch(test, satterthwaite = parts$df, "naive-t" = rep(min(parts$G) - 1, nrow(C)),
               z = rep(Inf, nrow(C)))
  statistic <- estimate / se
  crit <- if (test == "z") stats::qnorm(1 - (1 - level) / 2) else stats::qt(1 - (1 - level) / 2, df)
  p_value <- if (test == "z") 2 * stats::pnorm(-abs(statistic)) else 2 * stats::pt(-abs(statistic), df)
  out <- data.frame(estimate = unname(estimate), se = unname(se), df = unname(df),
                    statistic = unname(statistic), p_value = unname(p_value),
                    conf_low = unname(estimate - crit * se), conf_high = unname(estimate + crit * se),
                    row.names = rownames(C))
  structure(out, class = c("quorvantis_coef_test", "data.frame"), test = test,
            type = setup$label, cadjust = setup$cadjust, clusters = parts$G, level = level)
}

#' Wald tests of linear constraints with robust covariances (HTZ)
#'
#' `robust_wald_test()` tests the null hypothesis \eqn{C\beta = 0} for a
#' \eqn{q \times p}{q x p} matrix of constraints `C` on the coefficients of
#' a fit supported by [vcov_hc()], with the package's robust covariance
#' \eqn{\hat V}{V}: by default CR2 with the HTZ test of Pustejovsky and
#' Tipton (2018), the small-sample Hotelling \eqn{T^2} approximation that
#' [clubSandwich::Wald_test()] computes with `test = "HTZ"`, at any scale.
#'
#' With \eqn{Q = (C\hat\beta)^\top (C \hat V C^\top)^{-1} C\hat\beta}{Q =
#' (C b)' (C V C')^-1 C b}:
#' * `"HTZ"`: \eqn{F = \delta Q / q} on \eqn{q} and \eqn{\nu - q + 1} degrees
#'   of freedom, \eqn{\delta = (\nu - q + 1) / \nu}, where \eqn{\nu} matches
#'   the first two moments of \eqn{C \hat V C^\top}{C V C'} (as a scaled
#'   Wishart) under the working model of [robust_coef_test()]; with
#'   \eqn{q = 1} it is the Satterthwaite test. When \eqn{\nu - q + 1 \le 0}
#'   the p-value is `NA` (as clubSandwich's).
#' * `"naive-F"`: \eqn{F = Q / q} on \eqn{q} and \eqn{G - 1} degrees of
#'   freedom (\eqn{n - 1} without a cluster; the smallest `G` with several
#'   clustering variables).
#' * `"chi-squared"`: \eqn{Q} against \eqn{\chi^2_q}, reported as clubSandwich
#'   reports it, \eqn{F = Q / q} on \eqn{q} and `Inf` degrees of freedom.
#'
#' The types, `cadjust` and the clusters combine with the tests as in
#' [robust_coef_test()]: `"HTZ"` with CR2 (the default with a cluster), CR3,
#' HC0 (CR0, or CR1 with the default `cadjust`) and HC1 (CR1S), or without a
#' cluster HC0-HC3 (every row its own cluster), all checked against
#' clubSandwich; a constant factor of the covariance changes `Q` but not
#' \eqn{\nu}. HC4, HC5 and several clustering variables are refused for
#' `"HTZ"`; `"naive-F"` and `"chi-squared"` take any type.
#'
#' The computation makes no \eqn{G \times G}{G x G} or per-cluster
#' \eqn{n_g \times n_g}{n_g x n_g} matrix: after the pass over the clusters
#' that the covariance needs, it costs \eqn{O(G (p^2 q^2 + q^4))} time and
#' \eqn{O(p^2 q^2 + q^4)} memory, and \eqn{O(n p^2 q^2)} for rows alone in
#' their cluster (or without a cluster). As for [robust_coef_test()] (see
#' its section "Agreement with clubSandwich"), it agrees with clubSandwich
#' to \eqn{5 \times 10^{-12}}{5e-12} relative or better in \eqn{\nu}, the
#' statistic and the p-value on fits converged until glm's stored weights
#' are final, and results are identical on every instruction-set path and
#' build. Eigenvalues of the working-model covariance of \eqn{C\hat\beta}
#' below \eqn{10^{-12}} times the largest are dropped from its inverse square
#' root (clubSandwich drops those below \eqn{10^{-12}}, unscaled).
#'
#' @inheritParams robust_coef_test
#' @param constraints The constraints: a numeric \eqn{q \times p}{q x p}
#'   matrix of full row rank with one column per non-aliased coefficient (in
#'   the order of `coef(x)` without its `NA`s, or matched by column name when
#'   the columns are named), or the names or positions (among the
#'   non-aliased coefficients) of the coefficients to test as zero
#'   together.
#' @param test `"HTZ"` (default), `"naive-F"` or `"chi-squared"`.
#' @return A one-row data frame of class `quorvantis_wald_test` with the
#'   columns `statistic`, `df1`, `df2`, `p_value` and `test`, and the
#'   attributes `type`, `cadjust`, `clusters`, `constraints` (the matrix `C`)
#'   and `delta`.
#' @references
#' Pustejovsky, J. E. and Tipton, E. (2018). Small-sample methods for
#' cluster-robust variance estimation and hypothesis testing in fixed effects
#' models. *Journal of Business & Economic Statistics* 36, 672-683.
#' @seealso [robust_coef_test()], [vcov_small_sample()], [vcov_cl()].
#' @examples
#' if (requireNamespace("MASS", quietly = TRUE)) {
#'   b <- MASS::bacteria
#'   start <- coef(glm(I(y == "y") ~ trt + week, family = binomial, data = b))
#'   fit <- glm(I(y == "y") ~ trt + week, family = gaussian(link = "logit"),
#'              data = b, start = start, control = glm.control(epsilon = 1e-12))
#'   # no treatment effect: both treatment coefficients zero
#'   robust_wald_test(fit, c("trtdrug", "trtdrug+"), cluster = ~ ID)
#'   robust_wald_test(fit, c("trtdrug", "trtdrug+"), cluster = ~ ID, test = "naive-F")
#'   robust_wald_test(fit, 2:3)  # HC2, every row its own cluster
#' }
#' @export
robust_wald_test <- function(x, constraints, cluster = NULL, type = NULL,
                             test = c("HTZ", "naive-F", "chi-squared"), cadjust = NULL, vcov = NULL) {
  test <- check_test(test, c("HTZ", "naive-F", "chi-squared"))
  if (missing(constraints)) {
    abort("bad_constraints", "robust_wald_test() needs constraints: a matrix, or the names or ",
          "positions of the coefficients to test as zero.")
  }
  setup <- test_setup(x, cluster, !missing(cluster), type, cadjust, vcov, test, test == "HTZ")
  d <- setup$d
  C <- constraint_matrix(constraints, d)
  q <- nrow(C)
  beta <- stats::coef(x)[d$coef_names]
  parts <- inference_parts(setup, if (test == "HTZ") C, joint = TRUE)
  Cb <- drop(C %*% beta)
  CVC <- C %*% parts$vcov %*% t(C)
  inverse <- tryCatch(chol2inv(chol(CVC)), error = function(e) NULL)
  if (is.null(inverse)) {
    abort("bad_constraints", "The robust covariance of the ", q, " constraint(s) is not positive ",
          "definite (", setup$label, if (is.null(attr(parts$G, "rows"))) sprintf(", %s clusters", format(min(parts$G))),
          "), so Q cannot be formed: fewer independent clusters than constraints, or a multi-way ",
          "estimate that is not positive definite.")
  }
  Q <- sum(Cb * drop(inverse %*% Cb))
  delta <- 1
  res <- switch(test,
    HTZ = {
      nu <- parts$nu
      delta <- max((nu - q + 1) / nu, 0)
      df2 <- nu - q + 1
      list(statistic = delta * Q / q, df2 = df2)
    },
    "naive-F" = list(statistic = Q / q, df2 = min(parts$G) - 1),
    "chi-squared" = list(statistic = Q / q, df2 = Inf))
  p_value <- if (test == "chi-squared") {
    stats::pchisq(Q, q, lower.tail = FALSE)
  } else if (res$df2 > 0) {
    stats::pf(res$statistic, q, res$df2, lower.tail = FALSE)
  } else NA_real_
  out <- data.frame(statistic = res$statistic, df1 = q, df2 = res$df2, p_value = p_value,
                    test = test, stringsAsFactors = FALSE)
  structure(out, class = c("quorvantis_wald_test", "data.frame"), type = setup$label,
            cadjust = setup$cadjust, clusters = parts$G, constraints = C, delta = delta)
}

#' @export
print.quorvantis_coef_test <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  test <- attr(x, "test")
  if (!is.null(test)) {
    df_text <- switch(test, satterthwaite = "Satterthwaite degrees of freedom",
                      "naive-t" = "G - 1 degrees of freedom", z = "normal distribution")
    cat(sprintf("Coefficient tests: %s standard errors, %s%s\n", attr(x, "type"), df_text,
                clusters_text(attr(x, "clusters"))))
  }
  shown <- lapply(names(x), function(v) {
    col <- x[[v]]
    if (!is.numeric(col)) format(col)
    else if (v == "p_value") format.pval(col, digits = digits)
    else if (v == "df") format(round(col, 2))
    else format(col, digits = digits)
  })
  shown <- matrix(unlist(shown), nrow = nrow(x), dimnames = list(rownames(x), names(x)))
  print(shown, quote = FALSE, right = TRUE)
  invisible(x)
}

#' @export
print.quorvantis_wald_test <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  C <- attr(x, "constraints")
  if (!is.null(C)) {
    cat(sprintf("Wald test of %d constraint(s) (%s): %s covariance%s\n", nrow(C),
                paste(rownames(C), collapse = ", "), attr(x, "type"),
                clusters_text(attr(x, "clusters"))))
  }
  shown <- data.frame(test = x$test, statistic = format(x$statistic, digits = digits),
                      df1 = format(x$df1), df2 = format(round(x$df2, 2)),
                      p_value = format.pval(x$p_value, digits = digits))
  print(shown, right = TRUE, row.names = FALSE)
  invisible(x)
}

clusters_text <- function(G) {
  if (is.null(G)) return("")
  if (!is.null(attr(G, "rows"))) return(sprintf(" (%s rows, each its own cluster)", format(G)))
  if (length(G) > 1L) return(sprintf(" (%s clusters)", paste(G, collapse = " x ")))
  sprintf(" (%s clusters)", format(G))
}

# ---------------------------------------------------------------------------
# Arguments

# One of `choices`, matched without regard to case; the whole vector (the
# default) means its first.
check_test <- function(test, choices) {
  if (identical(test, choices)) return(choices[1L])
  if (!is.character(test) || length(test) != 1L || is.na(test)) {
    abort("bad_input", "test must be one of ", name_list(choices), ".")
  }
  hit <- choices[tolower(choices) == tolower(test)]
  if (!length(hit)) abort("bad_input", "test must be one of ", name_list(choices), "; got '", test, "'.")
  hit
}

# The set-up of a test or of vcov_small_sample() (test NULL): from a kept
# covariance `vcov` when one is given, which fixes the clusters, the type
# and cadjust; otherwise from those, a logit_ls fit's stored clusters
# standing in for a cluster not given.
test_setup <- function(x, cluster, cluster_given, type, cadjust, vcov, test, needs_df) {
  if (!is.null(vcov)) {
    return(kept_setup(x, vcov, c(cluster = cluster_given, type = !is.null(type), cadjust = !is.null(cadjust))))
  }
  if (!cluster_given && inherits(x, "logit_ls")) cluster <- x$cluster
  inference_setup(x, cluster, type, cadjust, test, needs_df)
}

# The fit's data, the type (HC names; CR2/CR3 mapped to HC2/HC3), cadjust,
# the cluster variables lined up with the model's rows, and the checks of
# the combination of test, type and clusters.
inference_setup <- function(x, cluster, type, cadjust, test, needs_df) {
  d <- model_data(x)
  type <- if (is.null(type)) "HC2" else check_type(type, all_types)
  type <- check_type_for_cluster(type, cluster)
  cadjust <- check_cadjust(cadjust, type)
  cols <- if (is.null(cluster)) NULL else cluster_columns(cluster, nrow(d$X), d$fit, d$na_action)
  label <- if (!is.null(cols) && type %in% c("HC2", "HC3")) sub("HC", "CR", type) else type
  if (needs_df) {
    # test is NULL for vcov_small_sample(), which keeps what every test needs
    what <- if (is.null(test)) "The small-sample degrees of freedom are" else paste0("test = \"", test, "\" is")
    others <- if (is.null(test)) {
      "the tests \"naive-t\", \"z\", \"naive-F\" or \"chi-squared\" (without vcov)"
    } else if (test == "HTZ") "test = \"naive-F\" or \"chi-squared\"" else "test = \"naive-t\" or \"z\""
    if (!type %in% c("HC0", "HC1", "HC2", "HC3")) {
      abort("test_type", what, " not defined for type ", type, ": the ",
            "degrees of freedom need a covariance whose adjusted residuals are a fixed linear map ",
            "of the residuals (HC0-HC3, CR2, CR3). Use type = \"HC2\" (Imbens and Kolesar's ",
            "recommendation), or ", others, " with ", type, ".")
    }
    if (length(cols) > 1L) {
      abort("test_type", what, " defined for one clustering variable; got ",
            length(cols), " (", name_list(names(cols)), "). Use ", others,
            " (smallest G - 1 for the naive tests) with a multi-way covariance.")
    }
  }
  list(d = d, type = type, cadjust = if (is.null(cols)) FALSE else cadjust, cluster = cols,
       label = label, needs_df = needs_df)
}

# The contrasts as a k x p matrix with row names: the identity for NULL.
contrast_matrix <- function(contrasts, d) {
  names <- d$coef_names
  p <- length(names)
  if (is.null(contrasts)) return(matrix(diag(1, p), p, p, dimnames = list(names, names)))
  if (is.numeric(contrasts) && is.null(dim(contrasts))) {
    contrasts <- matrix(contrasts, nrow = 1L, dimnames = list("Contrast", names(contrasts)))
  }
  C <- coefficient_columns(contrasts, d, "contrasts")
  if (is.null(rownames(C))) rownames(C) <- paste("Contrast", seq_len(nrow(C)))
  zero <- rowSums(C != 0) == 0
  if (any(zero)) {
    abort("bad_constraints", "contrasts has rows that are all zero (", name_list(rownames(C)[zero]),
          "): such a contrast has no standard error.")
  }
  C
}

# The constraints as a q x p matrix of full row rank with row names.
constraint_matrix <- function(constraints, d) {
  names <- d$coef_names
  p <- length(names)
  if (is.character(constraints) && is.null(dim(constraints))) {
    unknown <- setdiff(constraints, names)
    if (length(unknown)) report_unknown_coefficients(unknown, d, "constraints")
    pos <- match(constraints, names)
  } else if (is.numeric(constraints) && is.null(dim(constraints))) {
    if (anyNA(constraints) || any(constraints != round(constraints)) ||
        any(constraints < 1) || any(constraints > p)) {
      abort("bad_constraints", "Positions in constraints must be whole numbers from 1 to ", p,
            " (the non-aliased coefficients: ", name_list(names, max = 10L), "); got ",
            paste(constraints, collapse = ", "), ".")
    }
    pos <- as.integer(constraints)
  } else {
    pos <- NULL
  }
  if (!is.null(pos)) {
    if (!length(pos)) abort("bad_constraints", "constraints names no coefficient.")
    if (anyDuplicated(pos)) {
      abort("bad_constraints", "constraints names coefficient(s) ",
            name_list(unique(names[pos[duplicated(pos)]])), " more than once.")
    }
    C <- diag(1, p)[pos, , drop = FALSE]
    dimnames(C) <- list(names[pos], names)
    return(C)
  }
  C <- coefficient_columns(constraints, d, "constraints")
  if (is.null(rownames(C))) rownames(C) <- paste("Constraint", seq_len(nrow(C)))
  rank <- qr(C)$rank
  if (rank < nrow(C)) {
    abort("bad_constraints", "constraints has rank ", rank, " but ", nrow(C), " rows: some ",
          "constraints are linear combinations of the others (or zero). Drop them, so that ",
          "every row is a constraint of its own.")
  }
  C
}

# A numeric matrix with one column per non-aliased coefficient, its columns
# put in the order of the coefficients when they are named.
coefficient_columns <- function(M, d, what) {
  names <- d$coef_names
  p <- length(names)
  if (!is.matrix(M) || !(is.numeric(M) || is.logical(M)) || nrow(M) == 0L) {
    abort("bad_constraints", what, " must be a numeric matrix with one column per coefficient",
          if (what == "constraints") ", or the names or positions of coefficients" else "", ".")
  }
  storage.mode(M) <- "double"
  if (!is.null(colnames(M))) {
    unknown <- setdiff(colnames(M), names)
    if (length(unknown)) report_unknown_coefficients(unknown, d, paste("the columns of", what))
  }
  if (ncol(M) != p) {
    abort("bad_constraints", what, " must have one column per non-aliased coefficient: ", p,
          " (", name_list(names, max = 10L), ")",
          if (length(d$aliased)) sprintf("; %s aliased (NA in coef()) and not counted", name_list(d$aliased)),
          "; got ", ncol(M), " column(s).")
  }
  if (!is.null(colnames(M))) {
    if (anyDuplicated(colnames(M))) {
      abort("bad_constraints", "The columns of ", what, " name coefficient(s) ",
            name_list(unique(colnames(M)[duplicated(colnames(M))])), " more than once.")
    }
    M <- M[, names, drop = FALSE]
  }
  if (!all(is.finite(M))) abort("bad_constraints", what, " must be finite.")
  colnames(M) <- names
  M
}

report_unknown_coefficients <- function(unknown, d, where) {
  aliased <- intersect(unknown, d$aliased)
  abort("unknown_coefficient",
        "Unknown coefficient(s) in ", where, ": ", name_list(unknown),
        if (length(aliased)) sprintf(" (%s aliased, NA in coef())", name_list(aliased)),
        ". The coefficients are ", name_list(d$coef_names, max = 12L), ".")
}

# ---------------------------------------------------------------------------
# The computation

# The covariance (the bits of vcov_cl() / vcov_hc()), the number of
# clusters `G` (one per clustering variable; the number of rows of non-zero
# weight, with attribute "rows", without a cluster) and, when `C` is given,
# the Satterthwaite degrees of freedom `df` of each of its rows or (joint)
# the HTZ `nu` of all of them.
inference_parts <- function(setup, C = NULL, joint = FALSE) {
  if (!is.null(setup$kept)) return(kept_parts(setup, C, joint))
  acc <- NULL
  start_tests <- if (!is.null(C)) {
    function(root) acc <<- new_df_accumulator(C, root, setup$type, joint)
  }
  out <- covariance_pass(setup, start_tests)
  if (!is.null(acc)) {
    if (joint) out$nu <- acc$nu() else out$df <- acc$df()
  }
  out
}

# The covariance of the set-up and its number(s) of clusters; `tests`, when
# given, is robust_vcov()'s hook for the tests' sums over the clusters.
covariance_pass <- function(setup, tests = NULL) {
  d <- setup$d
  cols <- setup$cluster
  G <- cluster_counts(d, cols)
  if (!is.null(cols) && any(G < 2L)) report_single_cluster(G, cols)
  V <- robust_vcov(d, cluster = cols, type = setup$type, cadjust = setup$cadjust, tests = tests)
  list(vcov = V, G = G)
}

# ---------------------------------------------------------------------------
# The covariance kept for the tests (vcov_small_sample())

# Records, during the covariance's pass, what the tests' accumulators read:
# the bread's root, the decomposition of each cluster of several rows in
# the order the pass visits them (in a list whose length doubles as it
# fills), and the rows alone in their cluster. kept() returns the record.
new_pass_record <- function(root) {
  clusters <- vector("list", 64L)
  used <- 0L
  single <- list()
  list(
    cluster = function(e) {
      used <<- used + 1L
      if (used > length(clusters)) length(clusters) <<- 2L * length(clusters)
      clusters[[used]] <<- list(values = e$values, vectors = e$vectors)
    },
    rows = function(prep, rows, h) single[[length(single) + 1L]] <<- list(prep = prep, rows = rows, h = h),
    kept = function() list(root = root, clusters = clusters[seq_len(used)], single = single))
}

# The parts of inference_parts() from a kept covariance: the recorded pass
# replayed into the accumulator, in the order it was made, so that every
# result is the bits of the tests' own pass.
kept_parts <- function(setup, C, joint) {
  kept <- setup$kept
  out <- list(vcov = kept$vcov, G = kept$G)
  if (is.null(C)) return(out)
  acc <- new_df_accumulator(C, kept$pass$root, setup$type, joint)
  for (e in kept$pass$clusters) acc$cluster(e)
  for (s in kept$pass$single) acc$rows(s$prep, s$rows, s$h)
  if (joint) out$nu <- acc$nu() else out$df <- acc$df()
  out
}

# The set-up of a test from a covariance kept by vcov_small_sample(), which
# must come from the fit x; `given` says which of cluster, type and cadjust
# the call gave as well (they belong to the kept covariance).
kept_setup <- function(x, vcov, given) {
  if (!inherits(vcov, "quorvantis_vcov") || is.null(attr(vcov, "kept"))) {
    abort("bad_input", "vcov must be a covariance kept for the tests by vcov_small_sample(); got ",
          if (is.matrix(vcov)) "a plain matrix" else paste("an object of class", name_list(class(vcov))),
          ". Give the type and clusters instead, or make vcov with vcov_small_sample().")
  }
  if (any(given)) {
    abort("bad_input", "vcov already fixes ", name_list(names(given)[given]), "; give either vcov or ",
          name_list(names(given)[given]), ", not both.")
  }
  kept <- attr(vcov, "kept")
  beta <- stats::coef(x)
  same <- identical(names(beta), kept$all_names) &&
    identical(unname(beta[kept$coef_names]), kept$coefficients)
  if (!same) {
    abort("bad_input", "vcov was made by vcov_small_sample() from another fit (its coefficients ",
          "differ from this fit's).")
  }
  kept$vcov <- as.matrix(vcov)
  list(d = list(coef_names = kept$coef_names, aliased = kept$aliased), type = kept$type,
       cadjust = kept$cadjust, label = kept$label, kept = kept)
}

#' A robust covariance kept for several small-sample tests
#'
#' `vcov_small_sample()` computes the covariance that [robust_coef_test()]
#' and [robust_wald_test()] use (CR2 with a cluster, HC2 without, by
#' default) and keeps with it what their degrees of freedom need, so that
#' any number of tests on the fit, given `vcov =`, cost one pass over the
#' data between them, as `clubSandwich::vcovCR()` and its tests do.
#'
#' The matrix is [vcov_cl()]'s (or [vcov_hc()]'s) to the last bit, and the
#' tests given it return the bits they return when they make the pass
#' themselves. What is kept is the root of the bread, each cluster's
#' \eqn{p \times p}{p x p} eigen-decomposition (\eqn{O(G p^2)} memory, `G`
#' the number of clusters of more than one row) and, for rows alone in
#' their cluster (every row without a cluster), the fit's design and
#' per-row data, which the tests read again (\eqn{O(n p^2)} per test), and
#' their leverages. The matrix is also a covariance for any function that
#' takes one, such as `lmtest::coeftest(fit, vcov = V)`.
#'
#' @inheritParams robust_coef_test
#' @param type `NULL` (default) for CR2 with a cluster and HC2 without, or
#'   one of the types whose degrees of freedom are defined (see
#'   [robust_coef_test()]): `"CR2"`, `"CR3"`, `"HC0"`, `"HC1"` (and
#'   `"HC2"`, `"HC3"`).
#' @return The covariance matrix, of class `quorvantis_vcov`, with the
#'   attribute `kept` that the tests read; `as.matrix()` gives the plain
#'   matrix.
#' @seealso [robust_coef_test()], [robust_wald_test()], [vcov_cl()].
#' @examples
#' if (requireNamespace("MASS", quietly = TRUE)) {
#'   b <- MASS::bacteria
#'   b$infected <- b$y == "y"
#'   fit <- logit_ls(infected ~ trt + week, data = b, cluster = ~ ID)
#'   V <- vcov_small_sample(fit)            # CR2 by child, kept
#'   robust_coef_test(fit, vcov = V)
#'   robust_wald_test(fit, c("trtdrug", "trtdrug+"), vcov = V)
#' }
#' @export
vcov_small_sample <- function(x, cluster = NULL, type = NULL, cadjust = NULL) {
  setup <- test_setup(x, cluster, !missing(cluster), type, cadjust, NULL, NULL, TRUE)
  d <- setup$d
  record <- NULL
  pass <- covariance_pass(setup, function(root) record <<- new_pass_record(root))
  beta <- stats::coef(x)
  kept <- list(type = setup$type, label = setup$label, cadjust = setup$cadjust, G = pass$G,
               coef_names = d$coef_names, aliased = d$aliased, all_names = names(beta),
               coefficients = unname(beta[d$coef_names]), pass = record$kept())
  structure(pass$vcov, class = "quorvantis_vcov", kept = kept)
}

#' @export
print.quorvantis_vcov <- function(x, ...) {
  kept <- attr(x, "kept")
  cat(sprintf("%s covariance%s, kept for robust_coef_test() and robust_wald_test()\n", kept$label,
              clusters_text(kept$G)))
  print(as.matrix(x), ...)
  invisible(x)
}

# The covariance alone: a plain matrix, without what the tests keep.
#' @export
as.matrix.quorvantis_vcov <- function(x, ...) {
  m <- unclass(x)
  attr(m, "kept") <- NULL
  m
}

# The number of clusters of each clustering variable over the rows of
# non-zero weight; without a cluster, the number of those rows (attribute
# "rows").
cluster_counts <- function(d, cols) {
  w <- d$weights
  keep <- if (length(w)) contributing_rows(w, min(w))
  if (is.null(cols)) {
    return(structure(if (is.null(keep)) nrow(d$X) else sum(keep), rows = TRUE))
  }
  terms <- cluster_terms(cols, keep)
  vapply(terms[seq_along(cols)], function(term) term$G, integer(1))
}

report_single_cluster <- function(G, cols) {
  one <- names(cols)[G < 2L]
  abort("single_cluster", "These tests need at least two clusters; all rows of non-zero weight ",
        "are in one cluster of ", name_list(one), ".")
}

# The eigen-decomposition of every cluster of several rows, handed to the
# tests' accumulator (types HC0 and HC1, whose covariance makes none), and
# then the rows alone in their cluster, as cluster_adjusted_outcome() hands
# them.
visit_cluster_eigen <- function(prep, term, root, tests) {
  layout <- cluster_sum_layout(ncol(prep$X))
  size <- tabulate(term$index + 1L, term$G)
  visit_cluster_sums(prep, term$index, size, layout, function(g, sums) {
    tests$cluster(cluster_eigen(sums, layout, root$L, root$n))
  })
  single <- which(size[term$index + 1L] == 1L)
  if (length(single)) tests$rows(prep, single, NULL)
}

# For eigenvalues lambda of a cluster's block of the hat matrix and the
# type's f: the diagonals of T^a (a), T^s (s) and T^a - T^s T^s (omega):
# lambda f(1 - lambda)^2, lambda f(1 - lambda), lambda (1 - lambda) f(1 - lambda)^2.
eigen_test_weights <- function(lambda, type) {
  switch(type,
    HC0 = , HC1 = list(a = lambda, s = lambda, omega = lambda * (1 - lambda)),
    HC2 = {
      r <- 1 - lambda
      list(a = lambda / r, s = lambda / sqrt(r), omega = lambda)
    },
    HC3 = {
      r <- 1 - lambda
      list(a = lambda / (r * r), s = lambda / r, omega = lambda / r)
    })
}

# f(1 - h)^2 for rows of leverage h alone in their cluster.
single_test_weight <- function(h, type) {
  switch(type, HC0 = , HC1 = rep(1, length(h)), HC2 = 1 / (1 - h), HC3 = 1 / ((1 - h) * (1 - h)))
}

# Accumulates the sums of the degrees of freedom of the rows of C over the
# clusters (cluster(e), with a cluster's decomposition) and the rows alone
# in their cluster (rows(prep, rows); all rows for NULL), and returns them
# with df() (each row of C alone) or nu() (joint, HTZ).
new_df_accumulator <- function(C, root, type, joint) {
  p <- ncol(C)
  Ln <- root$L / sqrt(root$n)
  Ct <- crossprod(Ln, t(C))         # p x m: the contrasts in the root's scale
  Bc <- Ln %*% Ct                   # p x m: B C', the per-row coefficients of v
  m <- ncol(Ct)
  if (!joint) {
    omega <- numeric(m)       # tr P
    quad <- numeric(m)        # sum_g a_g^2 - 2 a_g |s_g|^2
    SS <- matrix(0, p * p, m) # vec(sum_g s_g s_g'), one column per contrast
    K <- matrix(0, p * p, m)  # vec(sum_i w_i g_i v_i^2 d_i d_i') of rows alone
    # the s_g of up to `batch` clusters, added to SS a batch at a time
    batch <- 256L
    held <- array(0, c(p, m, batch))
    used <- 0L
    flush <- function() {
      if (!used) return(invisible())
      for (j in seq_len(m)) {
        SS[, j] <<- SS[, j] + as.vector(tcrossprod(matrix(held[, j, seq_len(used)], p)))
      }
      used <<- 0L
    }
    list(
      cluster = function(e) {
        w <- eigen_test_weights(e$values, type)
        Y <- crossprod(e$vectors, Ct)
        sums <- crossprod(cbind(w$a, w$s * w$s, w$omega), Y * Y)  # a_g, |s_g|^2, omega_g
        a <- sums[1L, ]
        omega <<- omega + sums[3L, ]
        quad <<- quad + a * (a - 2 * sums[2L, ])
        if (used == batch) flush()
        used <<- used + 1L
        held[, , used] <<- e$vectors %*% (w$s * Y)
      },
      rows = function(prep, rows, h) {
        single_row_passes(prep, rows, h, root, Bc, type, p, function(ch) {
          v2 <- ch$v * ch$v
          totals <- ordered_totals(cbind((ch$g * (1 - ch$h)) * v2,
                                         ((ch$g * ch$g) * (1 - 2 * ch$h)) * (v2 * v2)))
          omega <<- omega + totals[seq_len(m)]
          quad <<- quad + totals[m + seq_len(m)]
          for (j in seq_len(m)) {
            K[, j] <<- K[, j] + as.vector(weighted_cross(ch, ch$X, ch$wg * v2[, j]))
          }
        })
      },
      df = function() {
        flush()
        for (j in seq_len(m)) {
          SS[, j] <- SS[, j] + as.vector(crossprod(Ln, matrix(K[, j], p, p) %*% Ln))
        }
        omega * omega / (quad + colSums(SS * SS))
      })
  } else {
    q <- m
    Om <- matrix(0, q, q)                  # sum_g Ct' (T^a - T^s T^s) Ct
    PAA <- matrix(0, q * q, q * q)         # sum_g vec(A_g) vec(A_g)'
    PAB <- matrix(0, q * q, q * q)         # sum_g vec(A_g) vec(B_g)', B_g = S_g' S_g
    Gam <- matrix(0, p * q, p * q)         # sum_g vec(S_g) vec(S_g)'
    single <- NULL                         # how to revisit the rows alone
    # the vec(A_g), vec(B_g), vec(S_g) and vec(Omega_g) of up to `batch`
    # clusters, added to the sums a batch at a time
    batch <- 256L
    held <- matrix(0, 3L * q * q + p * q, batch)
    ra <- seq_len(q * q)
    rb <- q * q + ra
    rs <- 2L * q * q + seq_len(p * q)
    ro <- 2L * q * q + p * q + ra
    used <- 0L
    flush <- function() {
      if (!used) return(invisible())
      H <- held[, seq_len(used), drop = FALSE]
      Om <<- Om + matrix(H[ro, , drop = FALSE] %*% rep(1, used), q, q)
      PAA <<- PAA + tcrossprod(H[ra, , drop = FALSE])
      PAB <<- PAB + tcrossprod(H[ra, , drop = FALSE], H[rb, , drop = FALSE])
      Gam <<- Gam + tcrossprod(H[rs, , drop = FALSE])
      used <<- 0L
    }
    list(
      cluster = function(e) {
        w <- eigen_test_weights(e$values, type)
        Y <- crossprod(e$vectors, Ct)
        Ys <- w$s * Y
        if (used == batch) flush()
        used <<- used + 1L
        held[, used] <<- c(crossprod(Y, w$a * Y), crossprod(Ys), e$vectors %*% Ys,
                           crossprod(Y, w$omega * Y))
      },
      rows = function(prep, rows, h) {
        # Omega's share now; the rest needs Omega^(-1/2), in nu()
        ia <- rep(seq_len(q), q)
        ib <- rep(seq_len(q), each = q)
        single_row_passes(prep, rows, h, root, Bc, type, p * q, function(ch) {
          Om <<- Om + matrix(ordered_totals(((ch$g * (1 - ch$h)) * ch$v[, ia, drop = FALSE]) *
                                              ch$v[, ib, drop = FALSE]), q, q)
        })
        single <<- list(prep = prep, rows = rows, h = h)
      },
      nu = function() {
        flush()
        O <- inverse_root(Om)
        OO <- O %x% O
        vI <- as.vector(diag(q))
        PAA <- OO %*% PAA %*% OO
        PAB <- OO %*% PAB %*% OO
        total <- (sum(diag(PAA)) + sum(vI * (PAA %*% vI))) -
          2 * (sum(diag(PAB)) + sum(vI * (PAB %*% vI)))
        OI <- O %x% diag(p)
        Gam <- OI %*% Gam %*% OI
        if (!is.null(single)) {
          Lq <- diag(q) %x% Ln
          Bo <- Bc %*% O  # per-row coefficients of r = O v
          Kq <- matrix(0, p * q, p * q)
          scalar <- 0
          single_row_passes(single$prep, single$rows, single$h, root, Bo, type, p * q, function(ch) {
            r2 <- ch$v[, 1L] * ch$v[, 1L]
            for (s in seq_len(q)[-1L]) r2 <- r2 + ch$v[, s] * ch$v[, s]
            scalar <<- scalar + ordered_totals(((ch$g * ch$g) * (1 - 2 * ch$h)) * (r2 * r2))
            Z <- do.call(cbind, lapply(seq_len(q), function(s) ch$X * ch$v[, s]))
            Kq <<- Kq + weighted_cross(ch, Z, ch$wg)
          })
          total <- total + 2 * scalar
          Gam <- Gam + crossprod(Lq, Kq %*% Lq)
        }
        G4 <- array(Gam, c(p, q, p, q))
        total <- total + sum(Gam * Gam) + sum(G4 * aperm(G4, c(1L, 4L, 3L, 2L)))
        q * (q + 1) / total
      })
  }
}

# Omega^(-1/2) by its eigen-decomposition, without the eigenvalues at or
# below 1e-12 times the largest.
inverse_root <- function(Omega) {
  e <- eigen(Omega, symmetric = TRUE)
  keep <- e$values > 1e-12 * max(e$values[1L], 0)
  if (!any(keep)) abort("bad_constraints", "The constraints have no variance under the working model.")
  V <- e$vectors[, keep, drop = FALSE]
  V %*% (t(V) / sqrt(e$values[keep]))
}

# Passes over the rows of prep alone in their cluster (`rows`; all rows when
# NULL), with their leverages `h` when at hand, chunk by chunk, handing
# visit() a list with the chunk's block of X (without row names), fitted
# values, leverages h, g = f(1 - h)^2, w g (g without weights) and the
# values v = sqrt(w) s (x' Bc) of the chunk's rows, one column per column of
# Bc, each summed over x's columns in ascending order. `width` sizes the
# chunks.
single_row_passes <- function(prep, rows, h, root, Bc, type, width, visit) {
  total <- if (is.null(rows)) nrow(prep$X) else length(rows)
  p <- nrow(Bc)
  ch <- chunk_bounds(total, chunk_rows(max(width, p + ncol(Bc))))
  for (k in seq_along(ch$start)) {
    at <- ch$start[k]:ch$end[k]
    r <- if (is.null(rows)) at else rows[at]
    block <- row_block(prep$X, r)
    fitted <- prep$fitted[r]
    h_r <- if (is.null(h)) row_leverages(prep, root, r) else h[at]
    g <- single_test_weight(h_r, type)
    w <- if (is.null(prep$weights)) NULL else prep$weights[r]
    scale <- (1 - fitted) * fitted
    if (!is.null(w)) scale <- sqrt(w) * scale
    x <- lapply(seq_len(p), function(a) block[, a])
    v <- matrix(0, length(r), ncol(Bc))
    for (j in seq_len(ncol(Bc))) {
      vj <- x[[1L]] * Bc[1L, j]
      for (a in seq_len(p)[-1L]) vj <- vj + x[[a]] * Bc[a, j]
      v[, j] <- vj * scale
    }
    visit(list(X = block, fitted = fitted, h = h_r, g = g, wg = if (is.null(w)) g else w * g, v = v))
  }
}

# sum_i weights_i d_i d_i' over a chunk's rows for the design Z (d = z mu (1
# - mu)), from the HC0 kernel (its J times the number of rows; the outcome
# is set to the fitted values, so that its V, unused, is zero).
weighted_cross <- function(ch, Z, weights) {
  sandwich_hc0_logit_accumulate(Z, ch$fitted, ch$fitted, weights)$J * nrow(Z)
}

# The column sums of a matrix of per-row values, added in row order.
ordered_totals <- function(M) {
  M <- as.matrix(M)
  rowsum(M, rep.int(1L, nrow(M)), reorder = FALSE)[1L, ]
}

# Small-sample t-tests and confidence intervals for coefficients and linear
# contrasts with the robust covariances (robust_coef_test()); the set-up and
# the pass they share with the Wald test are in R/small-sample.R, the
# degrees of freedom in R/small-sample-df.R.

#' Small-sample t-tests and confidence intervals with robust standard errors
#'
#' `robust_coef_test()` tests each coefficient of a fit supported by
#' [vcov_hc()], or each row of a matrix of linear contrasts, with the
#' package's robust standard errors and small-sample degrees of freedom: by
#' default those of a [logit_ls()] fit's own type and clusters, otherwise
#' the cluster-robust CR2 estimate with the Bell-McCaffrey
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
#' The Satterthwaite degrees of freedom are defined for every type whose
#' adjusted residuals are a fixed linear map of the residuals: with a
#' cluster CR0, CR1, CR1S, CR2 (the default) and CR3 (or their sandwich
#' names HC0 for CR1, HC1 for CR1S, HC2 for CR2 and HC3 for CR3, as in
#' [vcov_cl()]); without a cluster HC0 to HC3 (HC2 the default), which are
#' CR0 to CR3 with every row its own cluster.
#'
#' A constant factor of the covariance (\eqn{G / (G - 1)} of CR1 or
#' `cadjust`, the \eqn{(n - 1) / (n - k)} of CR1S and the \eqn{n / (n - k)}
#' of HC1) changes the standard errors and the statistics but not the
#' degrees of freedom, which are therefore those of the unscaled estimate:
#' CR1 and CR1S share CR0's, and CR2 with `cadjust = TRUE` has CR2's. HC4 and
#' HC5 have no such form, nor do several clustering variables: asked for
#' with `"satterthwaite"`, they are refused with an error of class
#' `quorvantis_test_type`. When they are a [logit_ls()] fit's own choice and
#' the call names neither type nor test, the test takes HC2 in place of
#' HC4 or HC5, and `"naive-t"` with several clustering variables, and its
#' output says so (attribute `note`). `"naive-t"` and `"z"` work with every
#' type; with several clustering variables `"naive-t"` uses the smallest
#' number of clusters minus one.
#'
#' [summary.logit_ls()] takes the Satterthwaite degrees of freedom for CR2
#' with one clustering variable, and \eqn{G - 1} or \eqn{n - k} otherwise;
#' these tests take them for every type that has them.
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
#'   accepts. For a [logit_ls()] fit, when not given, the fit's own clusters
#'   (`NULL` for none).
#' @param type `NULL` (default) for a [logit_ls()] fit's own type (when
#'   `cluster` is not given either), or CR2 with a cluster and HC2 without;
#'   or a type of [vcov_cl()] (with a cluster) or [vcov_hc()] (without).
#' @param test `"satterthwaite"` (default), `"naive-t"` or `"z"`.
#' @param contrasts `NULL` (default) to test each coefficient, or a numeric
#'   matrix of linear contrasts, one row per contrast and one column per
#'   non-aliased coefficient (in the order of `coef(x)` without its `NA`s,
#'   or matched by column name when the columns are named), or one such
#'   contrast as a vector. Rows are named as the matrix names them
#'   (`"Contrast 1"`, ... when it does not).
#' @param level The confidence level of the intervals.
#' @param cadjust With a cluster, as in [vcov_cl()]: `NULL` (default) for
#'   the type's own choice of the \eqn{G / (G - 1)} factor. Ignored without
#'   a cluster.
#' @param vcov `NULL` (default), or a covariance made by
#'   [vcov_small_sample()] from `x`, which then fixes the type, the clusters
#'   and `cadjust` (not to be given as well): several tests on one fit then
#'   share its one pass over the data.
#' @return A data frame of class `quorvantis_coef_test` with one row per
#'   non-aliased coefficient or per contrast and the columns `estimate`,
#'   `se`, `df`, `statistic` (`estimate / se`), `p_value` (two-sided),
#'   `conf_low` and `conf_high`, and the attributes `test`, `type` (`"CR2"`,
#'   `"CR3"`, `"HC0"`, ...), `cadjust`, `clusters` (the number of clusters;
#'   the number of rows without a cluster), `level` and `note` (`NULL`, or
#'   why the type or the test differs from the fit's own; see "Types and
#'   tests").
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
#'
#'   # a logit_ls fit's own type and clusters
#'   fit_ls <- logit_ls(I(y == "y") ~ trt + week, data = b, cluster = ~ ID, type = "CR1")
#'   robust_coef_test(fit_ls)                       # CR1, Satterthwaite df
#'   # drug against drug+
#'   robust_coef_test(fit, cluster = ~ ID,
#'                    contrasts = rbind("drug - drug+" = c(0, 1, -1, 0)))
#' }
#' @export
robust_coef_test <- function(x, cluster = NULL, type = NULL,
                             test = c("satterthwaite", "naive-t", "z"),
                             contrasts = NULL, level = 0.95, cadjust = NULL, vcov = NULL) {
  test_given <- !missing(test)
  test <- check_test(test, c("satterthwaite", "naive-t", "z"))
  if (!is.numeric(level) || length(level) != 1L || is.na(level) || level <= 0 || level >= 1) {
    abort("bad_input", "level must be a number between 0 and 1.")
  }
  setup <- test_setup(x, cluster, !missing(cluster), type, cadjust, vcov, test,
                      test == "satterthwaite", test_given)
  if (setup$naive) test <- "naive-t"
  C <- contrast_matrix(contrasts, setup$d)
  beta <- stats::coef(x)[setup$d$coef_names]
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
            type = setup$choice$type$name, cadjust = setup$choice$type$cadjust, clusters = parts$G,
            level = level, note = setup$note)
}

#' @export
print.quorvantis_coef_test <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  test <- attr(x, "test")
  if (!is.null(test)) {
    df_text <- switch(test, satterthwaite = "Satterthwaite degrees of freedom",
                      "naive-t" = "G - 1 degrees of freedom", z = "normal distribution")
    cat(sprintf("Coefficient tests: %s standard errors, %s%s\n", attr(x, "type"), df_text,
                clusters_text(attr(x, "clusters"))))
    if (!is.null(attr(x, "note"))) cat("(", attr(x, "note"), ")\n", sep = "")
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


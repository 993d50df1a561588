# Wald tests of linear constraints with the robust covariances
# (robust_wald_test()): HTZ, naive F and chi-squared.

#' Wald tests of linear constraints with robust covariances (HTZ)
#'
#' `robust_wald_test()` tests the null hypothesis \eqn{C\beta = 0} for a
#' \eqn{q \times p}{q x p} matrix of constraints `C` on the coefficients of
#' a fit supported by [vcov_hc()], with the package's robust covariance
#' \eqn{\hat V}{V}: by default a [logit_ls()] fit's own type and clusters,
#' otherwise CR2 with a cluster and HC2 without, with the HTZ test of Pustejovsky and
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
#' [robust_coef_test()]: `"HTZ"` with CR0, CR1, CR1S, CR2 and CR3, or
#' without a cluster HC0-HC3 (every row its own cluster), all checked
#' against clubSandwich; a constant factor of the covariance changes `Q` but
#' not \eqn{\nu}. HC4, HC5 and several clustering variables are refused for
#' `"HTZ"` when asked for (a [logit_ls()] fit's own HC4 or HC5 is replaced
#' by HC2, and its several clustering variables take `"naive-F"`, when the
#' call names neither type nor test; the attribute `note` says so);
#' `"naive-F"` and `"chi-squared"` take any type.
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
#'   attributes `type`, `cadjust`, `clusters`, `constraints` (the matrix `C`),
#'   `delta` and `note` (as for [robust_coef_test()]).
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
  test_given <- !missing(test)
  test <- check_test(test, c("HTZ", "naive-F", "chi-squared"))
  if (missing(constraints)) {
    abort("bad_constraints", "robust_wald_test() needs constraints: a matrix, or the names or ",
          "positions of the coefficients to test as zero.")
  }
  setup <- test_setup(x, cluster, !missing(cluster), type, cadjust, vcov, test, test == "HTZ",
                      test_given)
  if (setup$naive) test <- "naive-F"
  C <- constraint_matrix(constraints, setup$d)
  q <- nrow(C)
  beta <- stats::coef(x)[setup$d$coef_names]
  parts <- inference_parts(setup, if (test == "HTZ") C, joint = TRUE)
  Q <- wald_statistic(drop(C %*% beta), C %*% parts$vcov %*% t(C), setup, parts)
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
  structure(out, class = c("quorvantis_wald_test", "data.frame"), type = setup$choice$type$name,
            cadjust = setup$choice$type$cadjust, clusters = parts$G, constraints = C, delta = delta,
            note = setup$note)
}

# Q = (C b)' (C V C')^-1 C b, or an error when C V C' is not positive definite.
wald_statistic <- function(Cb, CVC, setup, parts) {
  inverse <- tryCatch(chol2inv(chol(CVC)), error = function(e) NULL)
  if (is.null(inverse)) {
    abort("bad_constraints", "The robust covariance of the ", length(Cb), " constraint(s) is not ",
          "positive definite (", setup$choice$type$name,
          if (is.null(attr(parts$G, "rows"))) sprintf(", %s clusters", format(min(parts$G))),
          "), so Q cannot be formed: fewer independent clusters than constraints, or a multi-way ",
          "estimate that is not positive definite.")
  }
  sum(Cb * drop(inverse %*% Cb))
}

#' @export
print.quorvantis_wald_test <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  C <- attr(x, "constraints")
  if (!is.null(C)) {
    cat(sprintf("Wald test of %d constraint(s) (%s): %s covariance%s\n", nrow(C),
                paste(rownames(C), collapse = ", "), attr(x, "type"),
                clusters_text(attr(x, "clusters"))))
    if (!is.null(attr(x, "note"))) cat("(", attr(x, "note"), ")\n", sep = "")
  }
  shown <- data.frame(test = x$test, statistic = format(x$statistic, digits = digits),
                      df1 = format(x$df1), df2 = format(round(x$df2, 2)),
                      p_value = format.pval(x$p_value, digits = digits))
  print(shown, right = TRUE, row.names = FALSE)
  invisible(x)
}

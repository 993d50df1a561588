# Model-based and robust standard errors side by side (robust_table()).

#' Estimates with model-based and robust standard errors
#'
#' `robust_table()` puts the coefficients of a fit supported by [vcov_hc()]
#' next to their model-based standard errors (from `vcov(x)`; for a
#' [logit_ls()] fit \eqn{\hat\sigma^2 (\sum_i w_i d_i d_i^\top)^{-1}}, for a
#' [logit_ml()] fit the inverse of Fisher's information, times Pearson's
#' dispersion for a fractional outcome in memory, as for glm's
#' quasibinomial), their
#' heteroskedasticity-robust standard errors ([vcov_hc()]) and, with
#' clusters, their cluster-robust standard errors ([vcov_cl()]).
#'
#' The two robust columns are of the same adjustment: with clusters the
#' cluster-robust type and, beside it, the heteroskedasticity-robust type
#' that is the same with every row its own cluster (HC0 for CR0 and CR1,
#' HC1 for CR1S, HC2 for CR2, HC3 for CR3); without clusters the type
#' itself. For a [logit_ls()] fit the defaults are the fit's own type and
#' clusters.
#'
#' @inheritParams vcov_cl
#' @param cluster `NULL`, or the clusters in any form [vcov_cl()] accepts; for
#'   a [logit_ls()] fit, when not given, the fit's own.
#' @param type The type: `NULL` (default) for a [logit_ls()] fit's own, and
#'   otherwise HC0 without clusters and CR1 with them; or any type of
#'   [vcov_hc()] without clusters, of [vcov_cl()] with them.
#' @param cadjust Passed to [vcov_cl()] for the cluster column (`NULL`, the
#'   default, for the type's own choice of \eqn{G / (G - 1)}).
#' @return A data frame with one row per non-aliased coefficient (named by
#'   it) and the columns `estimate`, `se_model`, `se_hc` and, with clusters,
#'   `se_cluster`. With one clustering variable and type CR2 two more
#'   columns follow: `df_cluster`, the Satterthwaite (Bell-McCaffrey)
#'   degrees of freedom of each coefficient, and `p_cluster`, the two-sided
#'   p-value of `estimate / se_cluster` on them, as [robust_coef_test()]
#'   computes them (in the same pass over the clusters as `se_cluster`). Its
#'   attributes `type` and `hc_type` name the types of the robust columns.
#' @examples
#' if (requireNamespace("MASS", quietly = TRUE)) {
#'   b <- MASS::bacteria
#'   start <- coef(glm(I(y == "y") ~ trt + week, family = binomial, data = b))
#'   fit <- glm(I(y == "y") ~ trt + week, family = gaussian(link = "logit"),
#'              data = b, start = start, control = glm.control(epsilon = 1e-12))
#'   robust_table(fit, cluster = ~ ID)                 # HC0 and CR1
#'   robust_table(fit, cluster = ~ ID, type = "CR2")   # HC2 and CR2, with df and p
#'   # a logit_ls fit: its own type and clusters
#'   robust_table(logit_ls(I(y == "y") ~ trt + week, data = b, cluster = ~ ID))
#' }
#' @export
robust_table <- function(x, cluster = NULL, type = NULL, cadjust = NULL) {
  d <- model_data(x)
  choice <- covariance_choice(x, d, type, cluster, !missing(cluster), cadjust,
                              defaults = c(clustered = "CR1", plain = "HC0"))
  record <- choice$type$record
  hc <- list(type = if (record$clustered) resolve_type(record$hc, FALSE) else choice$type)
  out <- data.frame(
    estimate = unname(stats::coef(x)[d$coef_names]),
    se_model = unname(sqrt(diag(model_based_vcov(x))[d$coef_names])),
    se_hc = unname(sqrt(diag(robust_vcov(d, hc)))),
    row.names = d$coef_names
  )
  if (!is.null(choice$cluster)) {
    if (df_rule(choice) == "Satterthwaite") {
      parts <- inference_parts(list(d = d, choice = choice), contrast_matrix(NULL, d))
      out$se_cluster <- unname(sqrt(diag(parts$vcov)))
      out$df_cluster <- parts$df
      out$p_cluster <- 2 * stats::pt(-abs(out$estimate / out$se_cluster), parts$df)
    } else {
      out$se_cluster <- unname(sqrt(diag(robust_vcov(d, choice))))
    }
  }
  attr(out, "type") <- choice$type$name
  attr(out, "hc_type") <- hc$type$name
  out
}

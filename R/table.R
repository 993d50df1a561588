#' Estimates with model-based and robust standard errors
#'
#' `robust_table()` puts the coefficients of a fit supported by [vcov_hc()]
#' next to their model-based standard errors (from `vcov(x)`), their
#' heteroskedasticity-robust standard errors ([vcov_hc()]) and, when a
#' `cluster` is given, their cluster-robust standard errors ([vcov_cl()]).
#'
#' @inheritParams vcov_cl
#' @param cluster `NULL`, or the clusters in any form [vcov_cl()] accepts.
#' @param type The type of both robust columns: `"HC0"` (default), `"HC1"`,
#'   `"HC2"` or `"HC3"` (`"CR2"` and `"CR3"` are the same as the last two),
#'   and without a `cluster` also `"HC4"` or `"HC5"`.
#' @param cadjust Passed to [vcov_cl()] for the cluster column (by default
#'   \eqn{G / (G - 1)} for HC0 and HC1, none for HC2 and HC3).
#' @return A data frame with one row per non-aliased coefficient (named by
#'   it) and the columns `estimate`, `se_model`, `se_hc` and, with a
#'   `cluster`, `se_cluster`. With one clustering variable and type CR2
#'   (`"HC2"` or `"CR2"`) two more columns follow: `df_cluster`, the
#'   Satterthwaite (Bell-McCaffrey) degrees of freedom of each coefficient,
#'   and `p_cluster`, the two-sided p-value of `estimate / se_cluster` on
#'   them, as [robust_coef_test()] computes them (in the same pass over the
#'   clusters as `se_cluster`). Its attribute `type` records `type`.
#' @examples
#' if (requireNamespace("MASS", quietly = TRUE)) {
#'   b <- MASS::bacteria
#'   start <- coef(glm(I(y == "y") ~ trt + week, family = binomial, data = b))
#'   fit <- glm(I(y == "y") ~ trt + week, family = gaussian(link = "logit"),
#'              data = b, start = start, control = glm.control(epsilon = 1e-12))
#'   robust_table(fit, cluster = ~ ID)
#'   robust_table(fit, cluster = ~ ID, type = "HC2")  # HC2 and CR2, with df and p
#' }
#' @export
robust_table <- function(x, cluster = NULL,
                         type = c("HC0", "HC1", "HC2", "HC3", "HC4", "HC5", "CR2", "CR3"),
                         cadjust = NULL) {
  type <- check_type(type, all_types)
  type <- check_type_for_cluster(type, cluster)
  cadjust <- check_cadjust(cadjust, type)
  d <- model_data(x)
  keep_names <- d$coef_names
  hc <- robust_vcov(d, cluster = NULL, type = type, cadjust = FALSE)
  out <- data.frame(
    estimate = unname(stats::coef(x)[keep_names]),
    se_model = unname(sqrt(diag(model_based_vcov(x))[keep_names])),
    se_hc = unname(sqrt(diag(hc))),
    row.names = keep_names
  )
  if (!is.null(cluster)) {
    cols <- cluster_columns(cluster, nrow(d$X), d$fit, d$na_action)
    if (type == "HC2" && length(cols) == 1L) {
      setup <- list(d = d, type = type, cadjust = cadjust, cluster = cols)
      parts <- inference_parts(setup, contrast_matrix(NULL, d))
      out$se_cluster <- unname(sqrt(diag(parts$vcov)))
      out$df_cluster <- parts$df
      out$p_cluster <- 2 * stats::pt(-abs(out$estimate / out$se_cluster), parts$df)
    } else {
      cl <- robust_vcov(d, cluster = cols, type = type, cadjust = cadjust)
      out$se_cluster <- unname(sqrt(diag(cl)))
    }
  }
  attr(out, "type") <- type
  out
}

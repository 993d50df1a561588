# lmtest's coeftest() and coefci() for logit_ls fits: the fit's robust
# covariance with the degrees of freedom of its summary (lmtest's default
# methods would take df.residual(), n - k, whatever the covariance).

#' @rdname logit_ls-ecosystem
#' @param vcov. For `coeftest()` and `coefci()`: `NULL` for the fit's own
#'   covariance (and the summary's degrees of freedom), or a matrix or a
#'   function of the fit.
#' @param df For `coeftest()` and `coefci()`: the degrees of freedom, `NULL`
#'   for those of the covariance (see above); `Inf` or 0 for the normal.
#' @param parm,level For `coefci()`: the coefficients and the level.
#' @exportS3Method lmtest::coeftest
coeftest.quorvantis_fit <- function(x, vcov. = NULL, df = NULL, ...) {
  inf <- lmtest_inference(x, vcov., df)
  est <- x$coefficients[!is.na(x$coefficients)]
  se <- sqrt(diag(inf$vcov))[names(est)]
  stat <- unname(est / se)
  normal <- uses_normal(inf$df)
  p <- if (normal) 2 * stats::pnorm(abs(stat), lower.tail = FALSE)
       else 2 * stats::pt(abs(stat), df = inf$df, lower.tail = FALSE)
  out <- cbind(est, se, stat, p)
  colnames(out) <- if (normal) c("Estimate", "Std. Error", "z value", "Pr(>|z|)")
                   else c("Estimate", "Std. Error", "t value", "Pr(>|t|)")
  structure(out, class = "coeftest",
            method = if (normal) "z test of coefficients"
                     else sprintf("t test of coefficients (%s degrees of freedom)", inf$df_label),
            df = inf$df, nobs = x$nobs, logLik = if (inherits(x, "logit_ls")) logLik.logit_ls(x))
}

#' @rdname logit_ls-ecosystem
#' @exportS3Method lmtest::coefci
coefci.quorvantis_fit <- function(x, parm = NULL, level = 0.95, vcov. = NULL, df = NULL, ...) {
  inf <- lmtest_inference(x, vcov., df)
  if (uses_normal(inf$df)) inf$df <- rep(Inf, length(inf$df))
  est_names <- names(x$coefficients)[!is.na(x$coefficients)]
  if (is.null(parm)) parm <- est_names
  else if (is.numeric(parm)) parm <- est_names[parm]
  else parm <- est_names[est_names %in% parm]
  coefficient_intervals(x, inf, parm, level)
}

# The covariance and degrees of freedom of coeftest() and coefci(): the
# fit's own (as summary()), or for a given covariance n - k; `df` given
# overrides them.
lmtest_inference <- function(x, vcov., df) {
  inf <- if (is.null(vcov.)) coefficient_inference(x, fit_choice(x, NULL, NULL, FALSE))
         else designated_inference(x, vcov.)
  if (!is.null(df)) {
    inf$df <- rep_len(df, length(inf$df))
    inf$df_label <- "given"
  }
  inf
}

# Whether the tests are z tests: degrees of freedom that are all infinite,
# or not all positive.
uses_normal <- function(df) !(any(is.finite(df)) && all(df > 0))

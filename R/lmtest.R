# lmtest's coeftest(), coefci() and waldtest() for fits of the package: the
# fit's robust covariance with the degrees of freedom of its summary
# (lmtest's default methods would take df.residual(), n - k, whatever the
# covariance); a function given as vcov. is called as lmtest calls it, with
# the call's other arguments.

#' @rdname logit_ls-ecosystem
#' @param vcov. For `coeftest()` and `coefci()`: `NULL` for the fit's own
#'   covariance (and the summary's degrees of freedom; `...` may give its
#'   `type`, `cluster` and `cadjust`, as for [summary.logit_ls()]), a
#'   function of the fit, called as lmtest calls it, `vcov.(x, ...)` (e.g.
#'   `vcov. = sandwich::vcovCL, cluster = ~ id`), or a matrix; these two
#'   with \eqn{n - k} degrees of freedom, as lmtest gives them.
#' @param df For `coeftest()` and `coefci()`: the degrees of freedom, `NULL`
#'   for those of the covariance (see above); `Inf` or 0 for the normal.
#' @param parm,level For `coefci()`: the coefficients and the level.
#' @exportS3Method lmtest::coeftest
coeftest.quorvantis_fit <- function(x, vcov. = NULL, df = NULL, ...) {
  inf <- lmtest_inference(x, vcov., df, ...)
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
            df = inf$df, nobs = x$nobs, logLik = if (inherits(x, "quorvantis_memory_fit")) logLik.quorvantis_memory_fit(x))
}

#' @rdname logit_ls-ecosystem
#' @exportS3Method lmtest::coefci
coefci.quorvantis_fit <- function(x, parm = NULL, level = 0.95, vcov. = NULL, df = NULL, ...) {
  inf <- lmtest_inference(x, vcov., df, ...)
  if (uses_normal(inf$df)) inf$df <- rep(Inf, length(inf$df))
  est_names <- names(x$coefficients)[!is.na(x$coefficients)]
  if (is.null(parm)) parm <- est_names
  else if (is.numeric(parm)) parm <- est_names[parm]
  else parm <- est_names[est_names %in% parm]
  coefficient_intervals(x, inf, parm, level)
}

#' @rdname logit_ls-ecosystem
#' @param object For `waldtest()`: a fit, and in `...` the models or terms to
#'   compare it with, as for glm fits.
#' @param test For `waldtest()`: `"Chisq"` (the default for glm fits) or
#'   `"F"`.
#' @exportS3Method lmtest::waldtest
waldtest.quorvantis_fit <- function(object, ..., test = c("Chisq", "F")) {
  # as lmtest's method for glm fits, which its refits (through update())
  # count the calling frames from
  default <- utils::getS3method("waldtest", "default", envir = asNamespace("lmtest"))
  default(object, ..., test = match.arg(test))
}

# The covariance and degrees of freedom of coeftest() and coefci(): the
# fit's own (as summary(), with the choice `...` makes), or a function's
# vcov.(x, ...) or a given matrix with n - k; `df` given overrides them.
lmtest_inference <- function(x, vcov., df, ...) {
  dots <- list(...)
  inf <- if (is.null(vcov.)) {
    choice_inference(x, dots, "coeftest()")
  } else if (is.function(vcov.)) {
    list(vcov = as.matrix(vcov.(x, ...)), df = rep(as.double(x$df.residual), x$rank), df_label = "n - k")
  } else {
    if (length(dots)) refuse_arguments(dots, "coeftest() with vcov. a matrix or a type")
    designated_inference(x, vcov.)
  }
  if (!is.null(df)) {
    inf$df <- rep_len(df, length(inf$df))
    inf$df_label <- "given"
  }
  inf
}

# The fit's own inference with the choice that `args` (a list of type,
# cluster and cadjust, as summary() takes them) makes; anything else in
# `args` is refused, naming `what` took it.
choice_inference <- function(x, args, what) {
  refuse_arguments(args[setdiff(names(args), c("type", "cluster", "cadjust"))], what)
  coefficient_inference(x, fit_choice(x, args$type, args$cluster, "cluster" %in% names(args), args$cadjust))
}

refuse_arguments <- function(args, what) {
  if (!length(args)) return(invisible())
  nm <- names(args)
  nm[is.null(nm) | !nzchar(nm)] <- "(unnamed)"
  abort("bad_input", what, " does not use ", name_list(nm), ".")
}

# Whether the tests are z tests: degrees of freedom that are all infinite,
# or not all positive.
uses_normal <- function(df) !(any(is.finite(df)) && all(df > 0))

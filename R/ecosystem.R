# Methods for other packages' generics (registered when those packages are
# loaded; none of them is needed by Quorvantis itself): broom's tidy() and
# glance() through the generics package, and marginaleffects' get_vcov(),
# plus the registration of the class with marginaleffects.

#' logit_ls fits in broom, modelsummary, lmtest and marginaleffects
#'
#' [logit_ls()] fits work with the packages R users reach for after a fit,
#' always with the fit's robust covariance:
#'
#' * `lmtest::coeftest(fit)` and `lmtest::waldtest(fit, "x")` use
#'   [vcov.logit_ls()] (the stored type and clusters) and `t` tests on the
#'   residual degrees of freedom; `update()` refits without the old start
#'   values.
#' * `broom::tidy(fit)` gives the summary's table (`term`, `estimate`,
#'   `std.error`, `statistic`, `df`, `p.value`, and with `conf.int = TRUE`
#'   `conf.low`, `conf.high`); its `vcov` argument takes another robust
#'   covariance: a type (`"HC1"`, `"CR2"`, ...), a one-sided formula of
#'   clusters, `NULL` for the stored one, a matrix, or a function of the fit.
#'   `broom::glance(fit)` gives one row of fit statistics. Through them
#'   `modelsummary::modelsummary(fit)` shows the robust standard errors.
#' * `marginaleffects::avg_slopes(fit)`, `avg_predictions(fit)` and the other
#'   functions of marginaleffects use the robust covariance for their delta
#'   method standard errors; their `vcov` argument takes the same values as
#'   `tidy()`'s (e.g. `vcov = "HC1"` or `vcov = ~ id`). Loading Quorvantis
#'   adds `"logit_ls"` to the option `marginaleffects_model_classes`, the way
#'   marginaleffects is told of new model classes.
#'
#' @param x,model A [logit_ls()] fit.
#' @param conf.int `TRUE` to add confidence limits.
#' @param conf.level Their level.
#' @param vcov The robust covariance, as described above.
#' @param ... Not used.
#' @name logit_ls-ecosystem
#' @return `tidy()` and `glance()`: data frames. `get_vcov()`: the
#'   covariance matrix.
#' @examples
#' set.seed(1)
#' d <- data.frame(id = rep(1:30, each = 5), x = rnorm(150))
#' d$y <- rbinom(150, 1, plogis(0.5 * d$x + rnorm(30)[d$id]))
#' fit <- logit_ls(y ~ x, data = d, cluster = ~ id)
#' if (requireNamespace("generics", quietly = TRUE)) {  # broom::tidy() is generics::tidy()
#'   generics::tidy(fit, conf.int = TRUE)
#'   generics::tidy(fit, vcov = "CR1")
#'   generics::glance(fit)
#' }
#' if (requireNamespace("lmtest", quietly = TRUE)) lmtest::coeftest(fit)
NULL

# The choice of covariance that `vcov` names, as summary() takes them: NULL
# or TRUE the stored one, a type (with the stored clusters), a formula of
# clusters (with their default type); NULL for a matrix or a function.
designated_choice <- function(x, vcov) {
  if (is.null(vcov) || isTRUE(vcov)) return(inference_choice(x, NULL, NULL, FALSE))
  if (inherits(vcov, "formula")) return(inference_choice(x, NULL, vcov, TRUE))
  if (is.character(vcov) && length(vcov) == 1L) return(inference_choice(x, vcov, NULL, FALSE))
  NULL
}

# A covariance given as a matrix or a function of the fit.
given_vcov <- function(x, vcov) {
  V <- if (is.matrix(vcov)) vcov else if (is.function(vcov)) vcov(x)
  if (is.null(V)) {
    abort("bad_input", "vcov must be NULL, a type such as \"HC1\" or \"CR2\", a one-sided formula ",
          "of clusters, a matrix or a function of the fit.")
  }
  V
}

# The robust covariance (of the non-aliased coefficients) that `vcov`
# designates for a fit, with the degrees of freedom of its t tests: those
# of the choice it names, or for a matrix or a function of the fit those of
# the stored choice.
designated_inference <- function(x, vcov) {
  choice <- designated_choice(x, vcov)
  if (!is.null(choice)) return(coefficient_inference(x, choice))
  V <- given_vcov(x, vcov)
  inf <- coefficient_inference(x, inference_choice(x, NULL, NULL, FALSE))
  inf$vcov <- V
  inf
}

#' @rdname logit_ls-ecosystem
#' @exportS3Method generics::tidy
tidy.logit_ls <- function(x, conf.int = FALSE, conf.level = 0.95, vcov = NULL, ...) {
  inf <- designated_inference(x, vcov)
  V <- inf$vcov
  est <- x$coefficients[!is.na(x$coefficients)]
  se <- sqrt(diag(V))[names(est)]
  df <- inf$df
  out <- data.frame(term = names(est), estimate = unname(est), std.error = unname(se),
                    statistic = unname(est / se), df = df,
                    p.value = unname(2 * stats::pt(-abs(est / se), df)))
  if (conf.int) {
    q <- stats::qt(1 - (1 - conf.level) / 2, df)
    out$conf.low <- out$estimate - q * out$std.error
    out$conf.high <- out$estimate + q * out$std.error
  }
  out
}

#' @rdname logit_ls-ecosystem
#' @exportS3Method generics::glance
glance.logit_ls <- function(x, ...) {
  choice <- inference_choice(x, NULL, NULL, FALSE)
  out <- data.frame(nobs = x$nobs, df.residual = x$df.residual, deviance = x$rss,
                    sigma = sigma.logit_ls(x), converged = x$converged, iter = x$iter,
                    vcov.type = x$type,
                    clusters = if (is.null(choice$cluster)) NA_integer_
                               else min(fit_cluster_counts(x, choice$cluster)))
  out
}

#' @rdname logit_ls-ecosystem
#' @exportS3Method marginaleffects::get_vcov
get_vcov.logit_ls <- function(model, vcov = NULL, ...) {
  if (isFALSE(vcov)) return(NULL)
  choice <- designated_choice(model, vcov)
  if (is.null(choice)) given_vcov(model, vcov) else choice_vcov(model, choice)
}

# marginaleffects refuses classes it does not know unless they are named in
# this option.
register_with_marginaleffects <- function() {
  classes <- getOption("marginaleffects_model_classes")
  if (!"logit_ls" %in% classes) options(marginaleffects_model_classes = c(classes, "logit_ls"))
}

.onLoad <- function(libname, pkgname) {
  register_with_marginaleffects()
}

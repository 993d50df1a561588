# broom's generics (through the generics package): tidy(), glance() and
# augment() of a logit_ls fit, with its robust inference.

#' logit_ls fits in broom, modelsummary, lmtest, sandwich, clubSandwich and
#' marginaleffects
#'
#' [logit_ls()] fits work with the packages R users reach for after a fit,
#' with the fit's robust covariance and the degrees of freedom of
#' [summary.logit_ls()] (Satterthwaite for CR2 with one clustering variable,
#' \eqn{G - 1} with other clustered types, \eqn{n - k} without clusters):
#'
#' * `broom::tidy(fit)` gives the summary's table (`term`, `estimate`,
#'   `std.error`, `statistic`, `df`, `p.value`, and with `conf.int = TRUE`
#'   `conf.low`, `conf.high`); it takes `type`, `cluster` and `cadjust` as
#'   [summary.logit_ls()] does (`tidy(fit, type = "CR1")`), or in their place
#'   `vcov`, another robust covariance as the ecosystem spells it: a type
#'   (`"HC1"`, `"CR2"`, ...; HC types are heteroskedasticity-robust, CR types
#'   use the fit's clusters), a one-sided formula of clusters (CR1: what
#'   `sandwich::vcovCL(fit, cluster = ~ id)` gives, and so what
#'   `modelsummary(fit, vcov = ~ id)` and marginaleffects give for any
#'   model; `cluster = ~ id` keeps the package's default, CR2), `NULL` for
#'   the stored one, a covariance kept by [vcov_small_sample()], a matrix, or
#'   a function of the fit (the last two with \eqn{n - k} degrees of
#'   freedom). `broom::glance(fit)` gives one row of fit statistics and
#'   `broom::augment(fit)` the fitted values, residuals, leverages, Cook's
#'   distances (and with `se_fit = TRUE` robust standard errors, with
#'   `interval = "confidence"` intervals) of each row. Through them
#'   `modelsummary::modelsummary(fit)` shows the robust standard errors.
#' * `lmtest::coeftest(fit)` and `lmtest::coefci(fit)` use the fit's
#'   covariance and the summary's degrees of freedom, and take `type`,
#'   `cluster` and `cadjust` as `summary()` does; their `vcov.` takes a
#'   function, called as lmtest calls it for glm fits, with the call's other
#'   arguments (`coeftest(fit, vcov. = sandwich::vcovCL, cluster = ~ id)`,
#'   `coefci(fit, vcov. = sandwich::vcovHC, type = "HC0")`), or a matrix,
#'   both with \eqn{n - k} degrees of freedom as lmtest gives them; `df`
#'   overrides the degrees of freedom (`df = Inf` for the normal). An
#'   argument they do not use is an error, not ignored.
#'   `lmtest::waldtest(fit, "x")` refits without the old start values and,
#'   as for glm fits, tests with \eqn{\chi^2} by default and refits where it
#'   is called (as [update()] does for glm: with the data the caller has
#'   now, or, where the caller cannot see them, the fit's own copy).
#' * sandwich: the fit has `estfun()` and `bread()` methods on the scale
#'   sandwich gives a glm of the same model: the working scores
#'   \eqn{w_i (y_i - \mu_i) d_i} of each row divided by the dispersion
#'   \eqn{\phi = \sum_i (w_i (y_i - \mu_i) \mu_i (1 - \mu_i))^2 / \sum_i w_i
#'   (\mu_i (1 - \mu_i))^2}{phi = sum (w r mu (1 - mu))^2 / sum w (mu (1 - mu))^2},
#'   and \eqn{n \phi (\sum_i w_i d_i d_i^\top)^{-1}}, so that `vcovOPG()` is
#'   glm's; `hatvalues()` gives the leverages of the linearised model, so
#'   that `sandwich::vcovHC()`, `vcovCL()`, `vcovBS()`, `vcovPL()`,
#'   `vcovHAC()` and `NeweyWest()` work on it; `vcovHC()`'s HC0-HC5 and
#'   `vcovCL()`'s HC0 and HC1 (CR1, CR1S) are the package's estimates (to
#'   rounding: sandwich forms them with BLAS), and with them
#'   `modelsummary(fit, vcov = "HC1")` and `modelsummary(fit, vcov = ~ id)`.
#'   (sandwich counts the rows of weight zero in \eqn{n}, so its HC1, and its
#'   CR1S, differ from the package's by the ratio of the two \eqn{n / (n - k)}
#'   when there are some; its clustered HC2 and HC3 are its own non-symmetric
#'   forms, see [vcov_cl()], and `vcovCL()` warns that they apply to
#'   (generalized) linear models only: it knows those by their first class,
#'   `"lm"` or `"glm"`. Its answer is that of the linearised model, which
#'   the warning does not concern here; `vcov(fit, type = "CR2")` is the
#'   symmetric form.)
#' * clubSandwich: its `vcovCR()`, `coef_test()`, `linear_contrast()`,
#'   `conf_int()` and `Wald_test()` see the fit's linearised model (the
#'   design \eqn{\sqrt{w_i} d_i}, the residuals \eqn{\sqrt{w_i} (y_i -
#'   \mu_i)} and unit weights), so that they give the package's CR0-CR3 and
#'   its Satterthwaite and HTZ tests ([robust_coef_test()],
#'   [robust_wald_test()]), where clubSandwich would otherwise treat the fit
#'   as a linear model; a fit's own clusters are used when `cluster` is not
#'   given. Should a version of clubSandwich not reach those methods, its
#'   `vcovCR()` stops with an error instead of answering for a linear model.
#' * `marginaleffects::avg_slopes(fit)`, `avg_predictions(fit)` and the other
#'   functions of marginaleffects use the robust covariance for their delta
#'   method standard errors; their `vcov` argument takes the same values as
#'   `tidy()`'s (e.g. `vcov = "HC1"`, or `vcov = ~ id` for CR1). Their p-values and
#'   intervals use the normal distribution unless their own `df` argument is
#'   given (for instance the number of clusters minus one, or
#'   `df.residual(fit)`), which the printed results of marginaleffects do not
#'   show. Loading
#'   Quorvantis adds `"logit_ls"` to the option
#'   `marginaleffects_model_classes`, the way marginaleffects is told of new
#'   model classes.
#'
#' @param x,model A [logit_ls()] fit.
#' @param conf.int `TRUE` to add confidence limits.
#' @param conf.level Their level.
#' @param exponentiate `TRUE` for the estimates and limits as odds ratios,
#'   \eqn{\exp(\beta)}{exp(beta)} (for [logit_ml()] fits; the standard
#'   errors, statistics and p-values stay those of the coefficients, as in
#'   broom's `tidy()` of a glm).
#' @param vcov The robust covariance, as described above.
#' @param data,newdata For `augment()`: the data to add columns to (by
#'   default the model frame), or new data to predict for.
#' @param type.predict,type.residuals For `augment()`: the scale of the
#'   fitted values (`"link"` or `"response"`) and the type of residuals.
#' @param se_fit,interval For `augment()`: `TRUE` for robust standard errors
#'   of the fitted values (`.se.fit`); `"confidence"` for intervals
#'   (`.lower`, `.upper`).
#' @param ... For `tidy()`, `coeftest()` and `coefci()`: `type`, `cluster`
#'   and `cadjust`, as for [summary.logit_ls()] (and for `coeftest()` and
#'   `coefci()` with a function as `vcov.`, that function's arguments);
#'   otherwise not used.
#' @name logit_ls-ecosystem
#' @return `tidy()`, `glance()` and `augment()`: data frames. `get_vcov()`:
#'   the covariance matrix.
#' @examples
#' set.seed(1)
#' d <- data.frame(id = rep(1:30, each = 5), x = rnorm(150))
#' d$y <- rbinom(150, 1, plogis(0.5 * d$x + rnorm(30)[d$id]))
#' fit <- logit_ls(y ~ x, data = d, cluster = ~ id)
#' if (requireNamespace("generics", quietly = TRUE)) {  # broom::tidy() is generics::tidy()
#'   generics::tidy(fit, conf.int = TRUE)
#'   generics::tidy(fit, vcov = "CR1")
#'   generics::glance(fit)
#'   head(generics::augment(fit))
#' }
#' if (requireNamespace("lmtest", quietly = TRUE)) lmtest::coeftest(fit)
#' if (requireNamespace("sandwich", quietly = TRUE)) sandwich::vcovCL(fit, cluster = ~ id)
NULL

#' @rdname logit_ls-ecosystem
#' @exportS3Method generics::tidy
tidy.quorvantis_fit <- function(x, conf.int = FALSE, conf.level = 0.95, exponentiate = FALSE, vcov = NULL, ...) {
  dots <- list(...)
  given <- dots[intersect(names(dots), c("type", "cluster", "cadjust"))]
  if (length(given) && !is.null(vcov)) {
    abort("bad_input", "tidy(): give vcov, or ", name_list(names(given)), ", not both.")
  }
  inf <- if (length(given)) choice_inference(x, given, "tidy()") else designated_inference(x, vcov)
  est <- x$coefficients[!is.na(x$coefficients)]
  table <- coefficient_table(est, inf$vcov[names(est), names(est), drop = FALSE], inf$df)
  out <- data.frame(term = names(est), estimate = unname(est), std.error = unname(table[, 2L]),
                    statistic = unname(table[, 3L]), df = unname(inf$df),
                    p.value = unname(table[, 5L]))
  if (conf.int) {
    ci <- coefficient_intervals(x, inf, names(est), conf.level)
    out$conf.low <- unname(ci[, 1L])
    out$conf.high <- unname(ci[, 2L])
  }
  if (isTRUE(exponentiate)) out <- exponentiated(out)
  out
}

# Estimates and limits as odds ratios: exp() of both, as broom's tidy() of
# a glm gives them (the standard errors, statistics and p-values stay those
# of the coefficients).
exponentiated <- function(out) {
  out$estimate <- exp(out$estimate)
  for (v in intersect(c("conf.low", "conf.high"), names(out))) out[[v]] <- exp(out[[v]])
  out
}

#' @rdname logit_ls-ecosystem
#' @exportS3Method generics::glance
glance.quorvantis_memory_fit <- function(x, ...) {
  ll <- logLik.quorvantis_memory_fit(x)
  with_ml_statistics(x, data.frame(
    nobs = x$nobs, df.residual = x$df.residual, deviance = deviance.quorvantis_fit(x),
    sigma = sigma.quorvantis_fit(x), logLik = as.numeric(ll), AIC = stats::AIC(ll), BIC = stats::BIC(ll),
    converged = x$converged, iter = x$iter, vcov.type = x$type,
    clusters = if (is.null(x$cluster)) NA_integer_ else fewest_clusters(x)))
}

# glance()'s row `out` of a fit, for maximum likelihood with the null
# deviance and its degrees of freedom (and, from a source, the AIC) first
# and without least squares' sigma (ml_statistics()).
with_ml_statistics <- function(x, out) {
  stats <- ml_statistics(x)
  if (is.null(stats)) return(out)
  out$sigma <- NULL
  first <- data.frame(null.deviance = stats$null.deviance, df.null = stats$df.null)
  if (is.null(out$AIC)) first$AIC <- stats$aic
  cbind(first, out)
}

#' @rdname logit_ls-ecosystem
#' @exportS3Method generics::augment
augment.quorvantis_memory_fit <- function(x, data = NULL, newdata = NULL, type.predict = c("link", "response"),
                             type.residuals = c("deviance", "pearson", "response", "working"),
                             se_fit = FALSE, interval = c("none", "confidence"), conf.level = 0.95,
                             ...) {
  type.predict <- match.arg(type.predict)
  type.residuals <- match.arg(type.residuals)
  interval <- match.arg(interval)
  new <- !is.null(newdata)
  p <- predict.quorvantis_memory_fit(x, newdata = if (new) newdata, type = type.predict, se.fit = TRUE,
                        interval = interval, level = conf.level)
  out <- if (new) as.data.frame(newdata) else augment_data(x, data)
  fitted <- if (interval == "confidence") p$fit[, "fit"] else p$fit
  out$.fitted <- unname(fitted)
  if (se_fit) out$.se.fit <- unname(p$se.fit)
  if (interval == "confidence") {
    out$.lower <- unname(p$fit[, "lwr"])
    out$.upper <- unname(p$fit[, "upr"])
  }
  if (new) return(out)
  out$.resid <- unname(residuals.quorvantis_memory_fit(x, type = type.residuals))
  out$.hat <- unname(hatvalues.quorvantis_memory_fit(x))
  out$.cooksd <- unname(cooks.distance.quorvantis_memory_fit(x))
  out
}

# The rows augment() adds columns to: the model frame, or `data` lined up
# with the model's rows (those its na.action dropped are dropped, or kept
# with NA for na.exclude).
augment_data <- function(x, data) {
  if (is.null(data)) return(as.data.frame(x$model))
  data <- as.data.frame(data)
  n_model <- length(x$y)
  if (nrow(data) == n_model) return(data)
  dropped <- x$na.action
  if (length(dropped) && nrow(data) == n_model + length(dropped)) {
    return(if (inherits(dropped, "exclude")) data else data[-as.integer(dropped), , drop = FALSE])
  }
  abort("bad_input", "data has ", nrow(data), " rows but the model has ", n_model, ".")
}

# The choice of covariance that `vcov` names: NULL or TRUE the stored one,
# a type (HC types without clusters, CR types with the stored ones), a
# formula of clusters CR1, which is what sandwich::vcovCL() gives for it,
# and so modelsummary and marginaleffects for any model (summary()'s
# `cluster` argument keeps the package's default, CR2); NULL for anything
# else.
designated_choice <- function(x, vcov) {
  if (is.null(vcov) || isTRUE(vcov)) return(fit_choice(x, NULL, NULL, FALSE))
  if (inherits(vcov, "formula")) return(fit_choice(x, "CR1", vcov, TRUE))
  if (is.character(vcov) && length(vcov) == 1L) return(fit_choice(x, vcov, NULL, FALSE))
  NULL
}

# A covariance given as a matrix or a function of the fit.
given_vcov <- function(x, vcov) {
  V <- if (is.matrix(vcov)) vcov else if (is.function(vcov)) vcov(x)
  if (is.null(V)) {
    abort("bad_input", "vcov must be NULL, a type such as \"HC1\" or \"CR2\", a one-sided formula ",
          "of clusters, a matrix or a function of the fit.")
  }
  as.matrix(V)
}

# The robust covariance (of the non-aliased coefficients) that `vcov`
# designates for a fit, with the degrees of freedom of its t tests: those
# of the choice it names, of the covariance kept by vcov_small_sample(), or
# n - k for a matrix or a function of the fit.
designated_inference <- function(x, vcov) {
  choice <- designated_choice(x, vcov)
  if (!is.null(choice)) return(coefficient_inference(x, choice))
  if (inherits(vcov, "quorvantis_vcov")) return(kept_inference(x, vcov))
  V <- given_vcov(x, vcov)
  list(vcov = V, df = rep(as.double(x$df.residual), x$rank), df_label = "n - k")
}

# The inference of summary() from a covariance kept by vcov_small_sample():
# its Satterthwaite degrees of freedom for CR2 with one clustering
# variable, G - 1 or n - k otherwise.
kept_inference <- function(x, vcov) {
  kept <- attr(vcov, "kept")
  check_kept_fit(x, kept)
  rows <- !is.null(attr(kept$G, "rows"))
  rule <- df_rule_of(kept$type$record, if (rows) 0L else length(kept$G))
  if (rule == "Satterthwaite") {
    setup <- list(kept = c(kept, list(vcov = as.matrix(vcov))))
    d <- list(coef_names = kept$coef_names, aliased = kept$aliased)
    parts <- kept_parts(setup, contrast_matrix(NULL, d), FALSE)
    return(list(vcov = parts$vcov, df = unname(parts$df), df_label = "Satterthwaite", G = kept$G))
  }
  df <- if (rows) as.double(x$df.residual) else min(kept$G) - 1
  list(vcov = as.matrix(vcov), df = rep(df, length(kept$coef_names)), df_label = rule,
       G = if (!rows) kept$G)
}

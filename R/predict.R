# Predictions from a logit_ls fit, with delta-method robust standard errors
# and confidence intervals.

#' Predictions from a logit_ls fit, with robust standard errors
#'
#' Predictions on the scale of the linear predictor or of the mean, with
#' delta-method standard errors and confidence intervals from the fit's
#' robust covariance.
#'
#' The intervals are formed on the scale of the linear predictor,
#' \eqn{\hat\eta \pm t\, \mathrm{se}(\hat\eta)}{eta +- t se(eta)}, and for
#' `type = "response"` transformed by [plogis()], so that they stay within
#' \eqn{(0, 1)}; `se.fit` on that scale is the delta method's
#' \eqn{\mathrm{se}(\hat\eta)\, \hat\mu (1 - \hat\mu)}{se(eta) mu (1 - mu)}.
#' The quantile \eqn{t} is that of a t distribution on \eqn{G - 1} degrees
#' of freedom with clusters (the smallest \eqn{G} with several clustering
#' variables) and \eqn{n - k} without, as [summary.logit_ls()] takes them
#' for types other than CR2; a prediction's own Satterthwaite degrees of
#' freedom are those of [robust_coef_test()] with its design row as a
#' contrast.
#'
#' @param object A [logit_ls()] fit.
#' @param newdata A data frame in which to look up the variables of the
#'   model; the fit's own rows when missing.
#' @param type `"link"` (default) for the linear predictor, `"response"` for
#'   the fitted means.
#' @param se.fit `TRUE` to return standard errors too: delta-method ones
#'   from the robust covariance ([vcov.logit_ls()], with the stored type and
#'   clusters unless `vcov` is given).
#' @param interval `"none"` (default) or `"confidence"` for confidence
#'   intervals of the predictions (see Details).
#' @param level The confidence level of the intervals.
#' @param na.action What to do with rows of `newdata` with missing values;
#'   by default they give `NA`.
#' @param vcov The covariance for the standard errors and intervals, as
#'   [generics::tidy()] takes it ([logit_ls-ecosystem]): `NULL` (default)
#'   for the fit's own, a type (`"HC1"`, `"CR1"`, ...), a one-sided formula
#'   of clusters (CR1), a covariance kept by [vcov_small_sample()], a matrix
#'   of the non-aliased coefficients, or a function of the fit.
#' @param ... Not used.
#' @return A vector of predictions; with `se.fit = TRUE` a list with
#'   components `fit` and `se.fit` (and `df`, the degrees of freedom of the
#'   intervals); with `interval = "confidence"`, `fit` is a matrix with
#'   columns `fit`, `lwr` and `upr`.
#' @examples
#' set.seed(1)
#' d <- data.frame(x = rnorm(200))
#' d$y <- rbinom(200, 1, plogis(0.5 + d$x))
#' fit <- logit_ls(y ~ x, data = d)
#' predict(fit, newdata = data.frame(x = c(-1, 0, 1)), type = "response", se.fit = TRUE)
#' predict(fit, newdata = data.frame(x = c(-1, 0, 1)), type = "response",
#'         interval = "confidence")
#' @rdname predict.logit_ls
#' @aliases predict.logit_ls
#' @export
predict.quorvantis_memory_fit <- function(object, newdata, type = c("link", "response"), se.fit = FALSE,
                             interval = c("none", "confidence"), level = 0.95,
                             na.action = stats::na.pass, vcov = NULL, ...) {
  type <- match.arg(type)
  interval <- match.arg(interval)
  keep <- !is.na(object$coefficients)
  kept_columns <- function(X) if (all(keep)) X else X[, keep, drop = FALSE]
  if (missing(newdata) || is.null(newdata)) {
    X <- object$x
    eta <- object$linear.predictors
    na_action <- object$na.action
  } else {
    nd <- reused_design(object, newdata, na.action)
    X <- nd$X
    eta <- linear_predictor(kept_columns(X), object$coefficients[keep], nd$offset)
    names(eta) <- rownames(X)
    na_action <- nd$na_action
  }
  fit <- if (type == "response") stats::plogis(eta) else eta
  if (!se.fit && interval == "none") return(stats::napredict(na_action, fit))
  cov <- prediction_covariance(object, vcov)
  Xk <- kept_columns(X)
  se_eta <- sqrt(rowSums((Xk %*% cov$vcov) * Xk))
  names(se_eta) <- names(fit)
  if (interval == "confidence") {
    df <- cov$df
    q <- stats::qt(1 - (1 - level) / 2, df)
    limits <- cbind(fit = eta, lwr = eta - q * se_eta, upr = eta + q * se_eta)
    if (type == "response") limits <- stats::plogis(limits)
    fit <- limits
  }
  if (!se.fit) return(stats::napredict(na_action, fit))
  mu <- if (type == "response") stats::plogis(eta)
  se <- if (type == "response") se_eta * (mu * (1 - mu)) else se_eta
  list(fit = stats::napredict(na_action, fit), se.fit = stats::napredict(na_action, se),
       df = if (interval == "confidence") df)
}

# The design of newdata (its model frame through the fit's terms, factor
# levels and contrasts), its offset and na.action.
new_design <- function(object, newdata, na.action) {
  tt <- stats::delete.response(object$terms)
  mf <- stats::model.frame(tt, newdata, na.action = na.action, xlev = object$xlevels)
  X <- stats::model.matrix(tt, mf, contrasts.arg = object$contrasts)
  offset <- stats::model.offset(mf)
  if (!is.null(object$call$offset)) {
    extra <- eval(object$call$offset, newdata, environment(object$terms))
    offset <- if (is.null(offset)) extra else offset + extra
  }
  list(X = X, offset = offset, na_action = attr(mf, "na.action"))
}

# The design of newdata, reused within a call of marginaleffects: its
# functions call predict() on the same two data sets once per coefficient
# (their numerical derivatives in the coefficients), and a fit's design
# does not change with its coefficients. The last two designs are kept with
# the fit while that call runs (identical() to their data sets), and let go
# when it has returned: a finalizer on the frame of the outermost function
# of marginaleffects empties them once that frame is collected. Outside
# marginaleffects nothing is kept.
reused_design <- function(object, newdata, na.action) {
  frame <- marginaleffects_frame()
  cache <- object$cache
  if (is.null(frame) || !is.environment(cache)) return(new_design(object, newdata, na.action))
  for (entry in cache$designs) {
    if (identical(entry$newdata, newdata) && identical(entry$na.action, na.action)) return(entry$design)
  }
  design <- new_design(object, newdata, na.action)
  cache$designs <- utils::tail(c(cache$designs, list(list(newdata = newdata, na.action = na.action,
                                                          design = design))), 2L)
  reg.finalizer(frame, function(e) cache$designs <- NULL)
  design
}

# The environment of the outermost call of a function of marginaleffects on
# the stack, or NULL.
marginaleffects_frame <- function() {
  for (k in seq_len(sys.nframe())) {
    if (identical(environmentName(environment(sys.function(k))), "marginaleffects")) return(sys.frame(k))
  }
  NULL
}

# The covariance that `vcov` designates (as for tidy()), with the degrees
# of freedom of the intervals: G - 1 with clusters (the smallest G with
# several clustering variables), n - k without, or for a matrix or a
# function of the fit.
prediction_covariance <- function(object, vcov) {
  choice <- designated_choice(object, vcov)
  if (!is.null(choice)) {
    G <- if (!is.null(choice$cluster)) cluster_counts(model_data(object), choice$cluster)
    return(list(vcov = fit_vcov(object, choice), df = if (is.null(G)) as.double(object$df.residual) else min(G) - 1))
  }
  if (inherits(vcov, "quorvantis_vcov")) {
    kept <- attr(vcov, "kept")
    check_kept_fit(object, kept)
    rows <- !is.null(attr(kept$G, "rows"))
    return(list(vcov = as.matrix(vcov), df = if (rows) as.double(object$df.residual) else min(kept$G) - 1))
  }
  list(vcov = given_vcov(object, vcov), df = as.double(object$df.residual))
}

# The smallest number of clusters of a fit's own clustering variables, over
# its rows of non-zero weight.
fewest_clusters <- function(fit) min(cluster_counts(list(weights = fit$prior.weights), fit$cluster))

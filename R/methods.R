# Methods of logit_ls fits for R's own generics: what R asks of a model.
# Inference (vcov, summary, confint) is in R/inference-methods.R, prediction
# in R/predict.R, leverages, influence and the likelihood in
# R/diagnostics.R.

#' @export
print.logit_ls <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("\nCall:\n", paste(deparse(x$call), sep = "\n", collapse = "\n"), "\n\n", sep = "")
  cat("Least squares with a logistic mean\n\nCoefficients:\n")
  print.default(format(x$coefficients, digits = digits), print.gap = 2L, quote = FALSE)
  cat(sprintf("\n%d rows, residual sum of squares %s; %s after %d iterations\n", x$nobs,
              format(x$rss, digits = digits), fit_status(x), x$iter))
  cat("Robust covariance:", describe_choice(fit_choice(x, NULL, NULL, FALSE)), "\n")
  invisible(x)
}

# How a fit's iterations ended, for printing.
fit_status <- function(x) {
  if (isTRUE(x$separation$confirmed)) "NOT converged (quasi-separation)"
  else if (!is.null(x$separation)) "NOT converged (rows running to 0 or 1)"
  else if (x$converged) "converged" else "NOT converged"
}

#' @export
fitted.logit_ls <- function(object, ...) stats::napredict(object$na.action, object$fitted.values)

# Response residuals y - mu; Pearson and deviance ones sqrt(w) (y - mu) (the
# same for least squares, as for glm's gaussian family); working ones
# (y - mu) / (mu (1 - mu)).
#' @export
residuals.logit_ls <- function(object, type = c("response", "pearson", "deviance", "working"), ...) {
  type <- match.arg(type)
  mu <- object$fitted.values
  r <- switch(type, response = object$y - mu, pearson = , deviance = pearson_residuals(object),
              working = (object$y - mu) / (mu * (1 - mu)))
  stats::naresid(object$na.action, r)
}

#' @export
weights.logit_ls <- function(object, type = c("prior", "working"), ...) {
  type <- match.arg(type)
  w <- row_weights(object)
  if (type == "working") {
    s <- object$fitted.values * (1 - object$fitted.values)
    w <- w * (s * s)
  }
  stats::naresid(object$na.action, w)
}

#' @export
nobs.quorvantis_fit <- function(object, ...) object$nobs

#' @export
df.residual.quorvantis_fit <- function(object, ...) object$df.residual

#' @export
deviance.quorvantis_fit <- function(object, ...) object$rss

#' @export
sigma.quorvantis_fit <- function(object, ...) sqrt(object$rss / object$df.residual)

#' @export
family.logit_ls <- function(object, ...) stats::gaussian(link = "logit")

#' @export
model.matrix.logit_ls <- function(object, ...) object$x

#' @export
model.frame.logit_ls <- function(formula, ...) formula$model

#' @export
terms.logit_ls <- function(x, ...) x$terms

#' @export
formula.logit_ls <- function(x, ...) {
  form <- stats::formula(x$terms)
  environment(form) <- environment(x$formula)
  form
}

# A refit with a changed formula drops the old start values: the fit needs
# none, and they would not match the new design (lmtest::waldtest() refits
# with fewer terms). As glm's update(), the call is evaluated where update()
# was called, so that its data are those the caller has now; only when the
# caller cannot see the data's name (a refit made from inside another
# function, as lmtest's and sandwich's are, of a fit made elsewhere) is the
# fit's own copy of its data used under that name. An argument that refers
# to the caller's objects rather than the data's or the formula's (as
# sandwich::vcovBS() passes its bootstrap samples' rows) is put in the call
# as its value, since the model frame looks it up in the data and in the
# formula's environment only.
#' @export
update.logit_ls <- function(object, formula., ..., evaluate = TRUE) {
  call <- stats::getCall(object)
  extras <- match.call(expand.dots = FALSE)$...
  if (!missing(formula.)) {
    call$formula <- stats::update.formula(stats::formula(object), formula.)
    if (!"start" %in% names(extras)) call$start <- NULL
  }
  caller <- parent.frame()
  for (a in names(extras)) call[[a]] <- reachable_argument(extras[[a]], object, caller)
  if (!evaluate) return(call)
  env <- caller
  if (is.name(call$data) && !"data" %in% names(extras) && !exists(as.character(call$data), envir = caller)) {
    env <- new.env(parent = env)
    assign(as.character(call$data), object$data, envir = env)
  }
  eval(call, env)
}

# `expr` when it evaluates in the fit's data and its formula's environment,
# otherwise its value in `caller`.
reachable_argument <- function(expr, object, caller) {
  if (!(is.name(expr) || is.call(expr))) return(expr)
  data <- object$data
  env <- environment(object$formula)
  found <- tryCatch({
    eval(expr, if (is.environment(data)) data else as.list(data), env)
    TRUE
  }, error = function(e) FALSE)
  if (found) expr else eval(expr, caller)
}

# Methods of logit_ls fits for R's own generics: what R asks of a model.
# Inference (vcov, summary, confint) is in R/inference-methods.R, prediction
# in R/predict.R, leverages, influence and the likelihood in
# R/diagnostics.R.

#' @export
print.quorvantis_memory_fit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  model <- model_of(x)
  cat("\nCall:\n", paste(deparse(x$call), sep = "\n", collapse = "\n"), "\n\n", sep = "")
  cat(model$title, if (isTRUE(x$fractional)) " of a fractional outcome (quasi-likelihood)",
      "\n\nCoefficients:\n", sep = "")
  print.default(format(x$coefficients, digits = digits), print.gap = 2L, quote = FALSE)
  cat(sprintf("\n%d rows, %s %s; %s after %d iterations\n", x$nobs, tolower(model$objective_label),
              format(deviance.quorvantis_fit(x), digits = digits), fit_status(x), x$iter))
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
fitted.quorvantis_memory_fit <- function(object, ...) stats::napredict(object$na.action, object$fitted.values)

# Response residuals y - mu; Pearson ones sqrt(k) (y - mu) with the kernel
# weights k of the model (sqrt(w) (y - mu) for least squares, sqrt(w / (mu
# (1 - mu))) (y - mu) for maximum likelihood); deviance ones the signed
# square roots of the rows' terms of the objective (for least squares the
# Pearson ones, as for glm's gaussian family); working ones
# (y - mu) / (mu (1 - mu)).
#' @export
residuals.quorvantis_memory_fit <- function(object, type = c("deviance", "pearson", "working", "response"), ...) {
  type <- if (missing(type)) model_of(object)$residual_type else match.arg(type)
  mu <- object$fitted.values
  r <- switch(type, response = object$y - mu, pearson = pearson_residuals(object),
              deviance = deviance_residuals(object),
              working = (object$y - mu) / (mu * (1 - mu)))
  stats::naresid(object$na.action, r)
}

#' @export
weights.quorvantis_memory_fit <- function(object, type = c("prior", "working"), ...) {
  type <- match.arg(type)
  w <- row_weights(object)
  if (type == "working") w <- model_of(object)$working_weights(w, object$fitted.values)
  stats::naresid(object$na.action, w)
}

#' @export
nobs.quorvantis_fit <- function(object, ...) object$nobs

#' @export
df.residual.quorvantis_fit <- function(object, ...) object$df.residual

#' @export
deviance.quorvantis_fit <- function(object, ...) object[[model_of(object)$objective]]

#' @export
sigma.quorvantis_fit <- function(object, ...) sqrt(deviance.quorvantis_fit(object) / object$df.residual)

#' @export
family.quorvantis_memory_fit <- function(object, ...) model_of(object)$family(object)

#' @export
model.matrix.quorvantis_memory_fit <- function(object, ...) object$x

#' @export
model.frame.quorvantis_memory_fit <- function(formula, ...) formula$model

#' @export
terms.quorvantis_memory_fit <- function(x, ...) x$terms

#' @export
formula.quorvantis_memory_fit <- function(x, ...) {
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
update.quorvantis_memory_fit <- function(object, formula., ..., evaluate = TRUE) {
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

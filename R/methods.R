# Methods of logit_ls fits. Inference (vcov, summary, confint, predict's
# standard errors) uses the robust covariance of the type and clusters
# stored with the fit unless others are given.

# ---------------------------------------------------------------------------
# Which robust covariance

# The covariance a method uses: the stored clusters when `cluster` was not
# given (`cluster_given` FALSE), otherwise `cluster` (NULL for none); the
# stored type when neither is given, otherwise `type` or, when NULL, the
# default for the clustering (CR2 with clusters, HC3 without).
inference_choice <- function(object, type, cluster, cluster_given) {
  if (!cluster_given) {
    cluster <- object$cluster
    label <- object$cluster_label
  } else {
    label <- if (is.null(cluster)) NULL else cluster_label(cluster, cluster_columns(
      cluster, length(object$y), object, object$na.action))
  }
  type <- if (is.null(type) && !cluster_given) object$type
          else default_type(type, !is.null(cluster))
  list(type = type, cluster = cluster, label = label)
}

# The type and G / (G - 1) adjustment of vcov_cl() behind each clustered
# type: CR0 none, CR1 G / (G - 1), CR1S also (n - 1) / (n - k) (Stata's),
# CR2 and CR3 the Bell-McCaffrey and jackknife adjustments. The HC names
# mean what they mean for vcov_cl().
vcov_cl_arguments <- function(type) {
  switch(type,
         CR0 = list(type = "HC0", cadjust = FALSE), CR1 = list(type = "HC0", cadjust = TRUE),
         CR1S = list(type = "HC1", cadjust = TRUE), CR2 = list(type = "HC2", cadjust = FALSE),
         CR3 = list(type = "HC3", cadjust = FALSE))
}

# The robust covariance of the non-aliased coefficients for a choice.
choice_vcov <- function(object, choice, cadjust = NULL) {
  d <- model_data(object)
  if (is.null(choice$cluster)) return(robust_vcov(d, cluster = NULL, type = choice$type, cadjust = FALSE))
  args <- vcov_cl_arguments(choice$type)
  robust_vcov(d, cluster = choice$cluster, type = args$type,
              cadjust = if (is.null(cadjust)) args$cadjust else check_cadjust(cadjust, args$type))
}

# "CR2, clustered by ~ ID" and the like, for printing.
describe_choice <- function(choice) {
  what <- switch(choice$type,
                 CR0 = "CR0 (no adjustment)", CR1 = "CR1 (G / (G - 1))",
                 CR1S = "CR1S (G / (G - 1) x (n - 1) / (n - k))",
                 CR2 = "CR2 (Bell-McCaffrey)", CR3 = "CR3 (jackknife)", choice$type)
  if (is.null(choice$cluster)) return(paste0(what, ", heteroskedasticity-robust"))
  paste0(what, ", clustered by ", choice$label)
}

# Numbers of clusters of each clustering variable, over the rows of non-zero
# weight.
fit_cluster_counts <- function(object, cluster) {
  cluster_counts(model_data(object),
                 cluster_columns(cluster, length(object$y), object, object$na.action))
}

# The covariance of the non-aliased coefficients and the degrees of freedom
# of their t tests for a choice: CR2 with one clustering variable takes the
# Satterthwaite (Bell-McCaffrey) degrees of freedom of each coefficient, in
# the same pass over the clusters as the covariance (robust_coef_test());
# other clustered types G - 1 (the smallest G with several clustering
# variables), types without clusters n - k.
coefficient_inference <- function(object, choice, cadjust = NULL) {
  if (!is.null(choice$cluster) && choice$type == "CR2") {
    setup <- inference_setup(object, choice$cluster, "HC2", cadjust, "satterthwaite", FALSE)
    if (length(setup$cluster) == 1L) {
      parts <- inference_parts(setup, contrast_matrix(NULL, setup$d))
      return(list(vcov = parts$vcov, df = unname(parts$df), df_label = "Satterthwaite"))
    }
  }
  V <- choice_vcov(object, choice, cadjust)
  df <- if (is.null(choice$cluster)) object$df.residual
        else min(fit_cluster_counts(object, choice$cluster)) - 1
  list(vcov = V, df = rep(df, ncol(V)),
       df_label = if (is.null(choice$cluster)) "n - k" else "G - 1")
}

# The model-based covariance sigma^2 (sum_i w_i d_i d_i')^-1 of the
# non-aliased coefficients (what vcov() gives for glm and nls fits of the
# model; for logit_ls fits vcov() is robust).
model_based_vcov <- function(x) {
  if (!inherits(x, "logit_ls")) return(stats::vcov(x))
  parts <- sandwich_parts(x)
  V <- sigma.logit_ls(x)^2 * chol2inv(chol(parts$J)) / parts$n
  dimnames(V) <- dimnames(parts$J)
  V
}

pad_aliased <- function(V, coefficients) {
  nm <- names(coefficients)
  out <- matrix(NA_real_, length(nm), length(nm), dimnames = list(nm, nm))
  keep <- !is.na(coefficients)
  out[keep, keep] <- V
  out
}

# ---------------------------------------------------------------------------
# Inference

#' Robust inference on a logit_ls fit
#'
#' The covariance, summary and confidence intervals of a [logit_ls()] fit
#' are robust: by default they use the type and clusters stored with the
#' fit (CR2 by cluster when the fit has clusters, HC3 otherwise). Give
#' `type` and/or `cluster` to use others: `cluster = NULL` for none (a
#' heteroskedasticity-robust covariance), and a type without a cluster means
#' the stored clusters with that type.
#'
#' With clusters the types are those of [clubSandwich::vcovCR()]: `"CR0"`
#' (no small-sample adjustment), `"CR1"` (times \eqn{G / (G - 1)}), `"CR1S"`
#' (times \eqn{G (n - 1) / ((G - 1)(n - k))}, as Stata), `"CR2"`
#' (Bell-McCaffrey) and `"CR3"` (jackknife); `"HC0"` to `"HC3"` mean what
#' they mean for [vcov_cl()] (`"CR1"`, `"CR1S"`, `"CR2"`, `"CR3"`). Without
#' clusters, `"HC0"` to `"HC5"` as for [vcov_hc()].
#'
#' The summary's t statistics are referred to a t distribution with
#' \eqn{n - k} degrees of freedom without clusters and \eqn{G - 1} with
#' clusters (the smallest \eqn{G} with several clustering variables).
#'
#' @param object A [logit_ls()] fit.
#' @param type The type of robust covariance (see Details); `NULL` for the
#'   stored one (or the default of the clustering given).
#' @param cluster The clusters, in any form [vcov_cl()] accepts, or `NULL`
#'   for none; when not given, the stored clusters.
#' @param cadjust For clustered types, `TRUE` or `FALSE` to apply or not the
#'   \eqn{G / (G - 1)} factor, overriding the type's own choice.
#' @param complete `TRUE` (default) to include aliased coefficients as rows
#'   and columns of `NA`, as [vcov()] does for [glm()] fits.
#' @param ... Not used.
#' @return `vcov()`: the robust covariance matrix. `summary()`: an object of
#'   class `"summary.logit_ls"` whose `coefficients` component is the table
#'   of estimates, robust standard errors, t statistics, degrees of freedom
#'   and p-values. `confint()`: a matrix of lower and upper limits.
#' @seealso [logit_ls()], [predict.logit_ls()].
#' @examples
#' if (requireNamespace("MASS", quietly = TRUE)) {
#'   b <- MASS::bacteria
#'   fit <- logit_ls(I(y == "y") ~ trt + week, data = b, cluster = ~ ID)
#'   summary(fit)                      # CR2 by child
#'   sqrt(diag(vcov(fit, type = "CR1")))
#'   confint(fit, cluster = NULL)      # HC3
#' }
#' @export
vcov.logit_ls <- function(object, type = NULL, cluster, cadjust = NULL, complete = TRUE, ...) {
  choice <- inference_choice(object, type, if (missing(cluster)) NULL else cluster, !missing(cluster))
  V <- choice_vcov(object, choice, cadjust)
  if (isTRUE(complete) && anyNA(object$coefficients)) V <- pad_aliased(V, object$coefficients)
  V
}

#' @rdname vcov.logit_ls
#' @export
summary.logit_ls <- function(object, type = NULL, cluster, cadjust = NULL, ...) {
  choice <- inference_choice(object, type, if (missing(cluster)) NULL else cluster, !missing(cluster))
  inf <- coefficient_inference(object, choice, cadjust)
  V <- inf$vcov
  est <- object$coefficients[!is.na(object$coefficients)]
  se <- sqrt(diag(V))
  df <- inf$df
  stat <- est / se
  table <- cbind(Estimate = est, `Std. Error` = se, `t value` = stat, df = df,
                 `Pr(>|t|)` = 2 * stats::pt(-abs(stat), df))
  rownames(table) <- names(est)
  structure(list(call = object$call, coefficients = table, aliased = is.na(object$coefficients),
                 vcov = V, inference = describe_choice(choice), df_label = inf$df_label,
                 rss = object$rss,
                 sigma = sigma.logit_ls(object), df.residual = object$df.residual,
                 nobs = object$nobs, iter = object$iter, converged = object$converged,
                 relative_change = object$relative_change,
                 clusters = if (is.null(choice$cluster)) NULL else fit_cluster_counts(object, choice$cluster)),
            class = "summary.logit_ls")
}

#' @export
print.summary.logit_ls <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("\nCall:\n", paste(deparse(x$call), sep = "\n", collapse = "\n"), "\n\n", sep = "")
  cat("Least squares with a logistic mean; robust standard errors: ", x$inference,
      if (!is.null(x$clusters)) sprintf(" (%s clusters)", paste(x$clusters, collapse = " x ")),
      "\n\n", sep = "")
  if (any(x$aliased)) {
    cat(sprintf("Coefficients: (%d not defined because of singularities)\n", sum(x$aliased)))
  } else {
    cat("Coefficients:\n")
  }
  table <- x$coefficients
  df_same <- length(unique(table[, "df"])) == 1L
  stats::printCoefmat(table[, setdiff(colnames(table), if (df_same) "df"), drop = FALSE],
                      digits = digits, has.Pvalue = TRUE, P.values = TRUE, ...)
  if (df_same) {
    cat(sprintf("(t tests on %s degrees of freedom, %s)\n", format(table[1L, "df"], digits = 4),
                x$df_label))
  } else {
    cat(sprintf("(t tests on %s degrees of freedom)\n", x$df_label))
  }
  cat(sprintf("\nResidual sum of squares: %s on %d degrees of freedom (%d rows)\n",
              format(x$rss, digits = digits), x$df.residual, x$nobs))
  cat(sprintf("%s after %d iterations (relative change %.1e)\n",
              if (x$converged) "Converged" else "Not converged", x$iter, x$relative_change))
  invisible(x)
}

#' @rdname vcov.logit_ls
#' @param parm The coefficients (names or positions); all by default.
#' @param level The confidence level.
#' @export
confint.logit_ls <- function(object, parm, level = 0.95, type = NULL, cluster, cadjust = NULL, ...) {
  s <- if (missing(cluster)) summary.logit_ls(object, type = type, cadjust = cadjust)
       else summary.logit_ls(object, type = type, cluster = cluster, cadjust = cadjust)
  table <- s$coefficients
  all_names <- names(object$coefficients)
  if (missing(parm)) parm <- all_names
  else if (is.numeric(parm)) parm <- all_names[parm]
  a <- (1 - level) / 2
  pct <- paste(format(100 * c(a, 1 - a), trim = TRUE, scientific = FALSE, digits = 3), "%")
  ci <- matrix(NA_real_, length(parm), 2L, dimnames = list(parm, pct))
  ok <- parm %in% rownames(table)
  if (any(ok)) {
    tab <- table[parm[ok], , drop = FALSE]
    q <- stats::qt(1 - a, tab[, "df"])
    ci[ok, ] <- cbind(tab[, "Estimate"] - q * tab[, "Std. Error"], tab[, "Estimate"] + q * tab[, "Std. Error"])
  }
  ci
}

#' @export
print.logit_ls <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("\nCall:\n", paste(deparse(x$call), sep = "\n", collapse = "\n"), "\n\n", sep = "")
  cat("Least squares with a logistic mean\n\nCoefficients:\n")
  print.default(format(x$coefficients, digits = digits), print.gap = 2L, quote = FALSE)
  cat(sprintf("\n%d rows, residual sum of squares %s; %s after %d iterations\n", x$nobs,
              format(x$rss, digits = digits), if (x$converged) "converged" else "NOT converged", x$iter))
  choice <- list(type = x$type, cluster = x$cluster, label = x$cluster_label)
  cat("Robust covariance:", describe_choice(choice), "\n")
  invisible(x)
}

# ---------------------------------------------------------------------------
# Prediction

#' Predictions from a logit_ls fit, with robust standard errors
#'
#' @param object A [logit_ls()] fit.
#' @param newdata A data frame in which to look up the variables of the
#'   model; the fit's own rows when missing.
#' @param type `"link"` (default) for the linear predictor, `"response"` for
#'   the fitted means.
#' @param se.fit `TRUE` to return standard errors too: delta-method ones
#'   from the robust covariance ([vcov.logit_ls()], with the stored type and
#'   clusters unless `vcov` is given).
#' @param na.action What to do with rows of `newdata` with missing values;
#'   by default they give `NA`.
#' @param vcov The covariance of the non-aliased coefficients to use for the
#'   standard errors; by default `vcov(object, complete = FALSE)`.
#' @param ... Not used.
#' @return A vector of predictions, or with `se.fit = TRUE` a list with
#'   components `fit` and `se.fit`.
#' @examples
#' set.seed(1)
#' d <- data.frame(x = rnorm(200))
#' d$y <- rbinom(200, 1, plogis(0.5 + d$x))
#' fit <- logit_ls(y ~ x, data = d)
#' predict(fit, newdata = data.frame(x = c(-1, 0, 1)), type = "response", se.fit = TRUE)
#' @export
predict.logit_ls <- function(object, newdata, type = c("link", "response"), se.fit = FALSE,
                             na.action = stats::na.pass, vcov = NULL, ...) {
  type <- match.arg(type)
  keep <- !is.na(object$coefficients)
  if (missing(newdata) || is.null(newdata)) {
    X <- object$x
    eta <- object$linear.predictors
    na_action <- object$na.action
  } else {
    tt <- stats::delete.response(object$terms)
    mf <- stats::model.frame(tt, newdata, na.action = na.action, xlev = object$xlevels)
    X <- stats::model.matrix(tt, mf, contrasts.arg = object$contrasts)
    offset <- stats::model.offset(mf)
    if (!is.null(object$call$offset)) {
      extra <- eval(object$call$offset, newdata, environment(object$terms))
      offset <- if (is.null(offset)) extra else offset + extra
    }
    eta <- linear_predictor(X[, keep, drop = FALSE], object$coefficients[keep], offset)
    names(eta) <- rownames(X)
    na_action <- attr(mf, "na.action")
  }
  fit <- if (type == "response") stats::plogis(eta) else eta
  if (!se.fit) return(stats::napredict(na_action, fit))
  V <- if (is.null(vcov)) vcov.logit_ls(object, complete = FALSE) else vcov
  Xk <- X[, keep, drop = FALSE]
  se <- sqrt(rowSums((Xk %*% V) * Xk))
  if (type == "response") se <- se * (stats::plogis(eta) * (1 - stats::plogis(eta)))
  names(se) <- names(fit)
  list(fit = stats::napredict(na_action, fit), se.fit = stats::napredict(na_action, se))
}

# ---------------------------------------------------------------------------
# What R asks of a model

#' @export
fitted.logit_ls <- function(object, ...) stats::napredict(object$na.action, object$fitted.values)

#' @export
residuals.logit_ls <- function(object, type = c("response", "pearson", "working"), ...) {
  type <- match.arg(type)
  mu <- object$fitted.values
  r <- object$y - mu
  r <- switch(type, response = r,
              pearson = if (is.null(object$prior.weights)) r else sqrt(object$prior.weights) * r,
              working = r / (mu * (1 - mu)))
  stats::naresid(object$na.action, r)
}

#' @export
weights.logit_ls <- function(object, type = c("prior", "working"), ...) {
  type <- match.arg(type)
  w <- object$prior.weights
  if (is.null(w)) w <- rep(1, length(object$y))
  if (type == "working") {
    s <- object$fitted.values * (1 - object$fitted.values)
    w <- w * (s * s)
  }
  stats::naresid(object$na.action, w)
}

#' @export
nobs.logit_ls <- function(object, ...) object$nobs

#' @export
df.residual.logit_ls <- function(object, ...) object$df.residual

#' @export
deviance.logit_ls <- function(object, ...) object$rss

#' @export
sigma.logit_ls <- function(object, ...) sqrt(object$rss / object$df.residual)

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
# with fewer terms). The call is evaluated where update() was called, with
# the fit's data under the name the call gives it, so that a refit made
# from inside another function (lmtest's) finds it.
#' @export
update.logit_ls <- function(object, formula., ..., evaluate = TRUE) {
  call <- stats::getCall(object)
  extras <- match.call(expand.dots = FALSE)$...
  if (!missing(formula.)) {
    call$formula <- stats::update.formula(stats::formula(object), formula.)
    if (!"start" %in% names(extras)) call$start <- NULL
  }
  for (a in names(extras)) call[[a]] <- extras[[a]]
  if (!evaluate) return(call)
  env <- parent.frame()
  if (is.name(call$data) && !"data" %in% names(extras)) {
    env <- new.env(parent = env)
    assign(as.character(call$data), object$data, envir = env)
  }
  eval(call, env)
}

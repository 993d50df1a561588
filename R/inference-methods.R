# The robust inference of a logit_ls fit: vcov(), summary() and confint(),
# and the one rule for the degrees of freedom of its t tests, which tidy(),
# coeftest() and coefci() share.
#
# The degrees of freedom: with one clustering variable and CR2 (a clustered
# fit's default), each coefficient's Satterthwaite (Bell-McCaffrey) degrees
# of freedom, from the covariance's own pass over the clusters; with other
# clustered types G - 1 (the smallest G with several clustering variables);
# without clusters n - k. A covariance given as a matrix or a function (not
# a type or clusters) gets n - k, as lmtest's tests give it.

#' Robust inference on a logit_ls or logit_ml fit
#'
#' The covariance, summary and confidence intervals of a [logit_ls()] or
#' [logit_ml()] fit are robust: by default they use the type and clusters stored with the
#' fit (CR2 by cluster when the fit has clusters, HC3 otherwise). Give
#' `type` and/or `cluster` to use others: `cluster = NULL` for none, other
#' clusters in any form [vcov_cl()] accepts, and a CR type alone for the
#' fit's clusters with that type. These methods, and their arguments, are
#' the same for a fit to rows read from a source ([logit_ls_rows-methods]),
#' whose clusters are its columns (`cluster = ~ firm`, or
#' `~ firm + year` for two-way clustering).
#'
#' The names mean what they mean everywhere in the package. With clusters
#' the types are those of [clubSandwich::vcovCR()]: `"CR0"` (no small-sample
#' adjustment), `"CR1"` (times \eqn{G / (G - 1)}), `"CR1S"` (times
#' \eqn{G (n - 1) / ((G - 1)(n - k))}, as Stata), `"CR2"` (Bell-McCaffrey) and
#' `"CR3"` (jackknife). `"HC0"` to `"HC5"` are heteroskedasticity-robust, as
#' for [vcov_hc()], and ignore the fit's clusters (as
#' [sandwich::vcovHC()] does); only with clusters given in the same call do
#' `"HC0"` to `"HC3"` take [sandwich::vcovCL()]'s meaning (`"CR1"`,
#' `"CR1S"`, `"CR2"`, `"CR3"`), as for [vcov_cl()].
#'
#' The summary's t statistics, the intervals of `confint()` (and those of
#' [generics::tidy()], `lmtest::coeftest()` and `lmtest::coefci()`, which
#' follow the same rule) are referred to a t distribution with: for CR2 with
#' one clustering variable, each coefficient's Satterthwaite
#' (Bell-McCaffrey) degrees of freedom, as [robust_coef_test()] computes
#' them; for other clustered types \eqn{G - 1} (the smallest \eqn{G} with
#' several clustering variables); without clusters \eqn{n - k}. The printed
#' summary says which. ([robust_coef_test()] takes the Satterthwaite degrees
#' of freedom for every type that has them.)
#'
#' A fit keeps each covariance (and the degrees of freedom) once computed,
#' for the type and clusters it was computed for, so that `vcov()`,
#' `summary()`, `confint()`, `predict()`, `tidy()` and marginaleffects share
#' one pass over the data; [robust_coef_test()], [robust_wald_test()] and
#' [robust_table()] share that pass's record too (kept while it takes at
#' most 64 MB: each cluster's \eqn{p \times p}{p x p} decomposition).
#'
#' A fit whose coefficients run to infinity (quasi-separation, see
#' [logit_ls()]) refuses all of these with an error of class
#' `quorvantis_separation` that names the coefficients concerned.
#'
#' @param object A [logit_ls()] or [logit_ml()] fit.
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
#'   class `"summary.quorvantis_fit"` whose `coefficients` component is the
#'   table of estimates, robust standard errors, t statistics, degrees of
#'   freedom and p-values (and, for a [logit_ml()] fit, its `null.deviance`,
#'   `objective` (the residual deviance) and `aic`). `confint()`: a matrix of lower and upper limits.
#' @seealso [logit_ls()], [predict.logit_ls()].
#' @rdname vcov.logit_ls
#' @aliases vcov.logit_ls summary.logit_ls confint.logit_ls
#' @examples
#' if (requireNamespace("MASS", quietly = TRUE)) {
#'   b <- MASS::bacteria
#'   fit <- logit_ls(I(y == "y") ~ trt + week, data = b, cluster = ~ ID)
#'   summary(fit)                      # CR2 by child
#'   sqrt(diag(vcov(fit, type = "CR1")))
#'   confint(fit, cluster = NULL)      # HC3
#' }
#' @export
vcov.quorvantis_fit <- function(object, type = NULL, cluster, cadjust = NULL, complete = TRUE, ...) {
  choice <- fit_choice(object, type, if (missing(cluster)) NULL else cluster, !missing(cluster), cadjust)
  V <- fit_vcov(object, choice)
  if (isTRUE(complete) && anyNA(object$coefficients)) V <- pad_aliased(V, object$coefficients)
  V
}

#' @rdname vcov.logit_ls
#' @export
summary.quorvantis_fit <- function(object, type = NULL, cluster, cadjust = NULL, ...) {
  choice <- fit_choice(object, type, if (missing(cluster)) NULL else cluster, !missing(cluster), cadjust)
  inf <- coefficient_inference(object, choice)
  est <- object$coefficients[!is.na(object$coefficients)]
  table <- coefficient_table(est, inf$vcov, inf$df)
  stats <- ml_statistics(object)
  structure(list(call = object$call, coefficients = table, aliased = is.na(object$coefficients),
                 vcov = inf$vcov, inference = describe_choice(choice), df_label = inf$df_label,
                 title = model_of(object)$title, objective_label = model_of(object)$objective_label,
                 objective = deviance.quorvantis_fit(object), null.deviance = stats$null.deviance,
                 df.null = stats$df.null, aic = stats$aic,
                 sigma = sigma.quorvantis_fit(object), df.residual = object$df.residual,
                 nobs = object$nobs, iter = object$iter, converged = object$converged,
                 relative_change = object$relative_change, separation = object$separation,
                 clusters = inf$G),
            class = "summary.quorvantis_fit")
}

# The null deviance, its degrees of freedom, whether the outcome is
# fractional and the AIC of a maximum-likelihood fit (for a fit to a
# source, from one more pass, kept with the fit); NULL for least squares.
ml_statistics <- function(object) {
  if (inherits(object, "logit_ml_rows")) return(source_ml_statistics(object))
  if (inherits(object, "logit_ml")) return(object[c("null.deviance", "df.null", "fractional", "aic")])
  NULL
}

# Estimates, robust standard errors, t statistics, degrees of freedom and
# p-values.
coefficient_table <- function(est, V, df) {
  se <- sqrt(diag(V))
  stat <- est / se
  table <- cbind(Estimate = est, `Std. Error` = se, `t value` = stat, df = df,
                 `Pr(>|t|)` = 2 * stats::pt(-abs(stat), df))
  rownames(table) <- names(est)
  table
}

#' @export
print.summary.quorvantis_fit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("\nCall:\n", paste(deparse(x$call), sep = "\n", collapse = "\n"), "\n\n", sep = "")
  cat(x$title, "; robust standard errors: ", x$inference,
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
  cat("\n")
  if (!is.null(x$null.deviance)) {
    cat(sprintf("Null deviance: %s on %d degrees of freedom\n", format(x$null.deviance, digits = digits),
                x$df.null))
  }
  cat(sprintf("%s: %s on %d degrees of freedom (%d rows)\n", x$objective_label,
              format(x$objective, digits = digits), x$df.residual, x$nobs))
  if (!is.null(x$aic) && !is.na(x$aic)) cat(sprintf("AIC: %s\n", format(x$aic, digits = max(4L, digits + 1L))))
  status <- if (isTRUE(x$separation$confirmed)) "Not converged (quasi-separation)"
            else if (!is.null(x$separation)) "Not converged (rows running to 0 or 1)"
            else if (x$converged) "Converged" else "Not converged"
  cat(sprintf("%s after %d iterations (relative change %.1e)\n", status, x$iter, x$relative_change))
  invisible(x)
}

#' @rdname vcov.logit_ls
#' @param parm The coefficients (names or positions); all by default.
#' @param level The confidence level.
#' @export
confint.quorvantis_fit <- function(object, parm, level = 0.95, type = NULL, cluster, cadjust = NULL, ...) {
  choice <- fit_choice(object, type, if (missing(cluster)) NULL else cluster, !missing(cluster), cadjust)
  inf <- coefficient_inference(object, choice)
  coefficient_intervals(object, inf, parm, level)
}

# Confidence limits of the coefficients `parm` (all when missing; names or
# positions) from the covariance and degrees of freedom of `inf`, NA for
# aliased coefficients.
coefficient_intervals <- function(object, inf, parm, level) {
  est <- object$coefficients[!is.na(object$coefficients)]
  se <- sqrt(diag(inf$vcov))
  all_names <- names(object$coefficients)
  if (missing(parm)) parm <- all_names
  else if (is.numeric(parm)) parm <- all_names[parm]
  a <- (1 - level) / 2
  pct <- paste(format(100 * c(a, 1 - a), trim = TRUE, scientific = FALSE, digits = 3), "%")
  ci <- matrix(NA_real_, length(parm), 2L, dimnames = list(parm, pct))
  ok <- parm %in% names(est)
  if (any(ok)) {
    at <- match(parm[ok], names(est))
    q <- stats::qt(1 - a, inf$df[at])
    ci[ok, ] <- cbind(est[at] - q * se[at], est[at] + q * se[at])
  }
  ci
}

# ---------------------------------------------------------------------------
# The covariance of a choice, computed once

# The robust covariance of the non-aliased coefficients for a choice.
fit_vcov <- function(object, choice) {
  cached(object, choice, "vcov", function(have) {
    list(vcov = robust_vcov(model_data(object), choice))
  })$vcov
}

# The covariance of the non-aliased coefficients for a choice, the degrees
# of freedom of their t tests (see the top of the file), their label and
# the numbers of clusters G (NULL without clusters).
coefficient_inference <- function(object, choice) {
  cached(object, choice, c("vcov", "df", "df_label", "G"), function(have) {
    d <- model_data(object)
    if (df_rule(choice) == "Satterthwaite") {
      setup <- list(d = d, choice = choice)
      parts <- inference_parts(setup, contrast_matrix(NULL, d))
      return(list(vcov = parts$vcov, df = unname(parts$df), df_label = "Satterthwaite",
                  G = parts$G))
    }
    V <- if (!is.null(have$vcov)) have$vcov else robust_vcov(d, choice)
    G <- if (!is.null(choice$cluster)) cluster_counts(d, choice$cluster)
    df <- if (is.null(G)) as.double(object$df.residual) else min(G) - 1
    list(vcov = V, df = rep(df, ncol(V)), df_label = df_rule(choice), G = G)
  })
}

# "Satterthwaite", "G - 1" or "n - k": the rule for a choice's degrees of
# freedom.
df_rule <- function(choice) df_rule_of(choice$type$record, length(choice$cluster))

# The same for a type's record and the number of clustering variables.
df_rule_of <- function(record, n_vars) {
  if (n_vars == 0L) return("n - k")
  if (n_vars == 1L && record$name == "CR2") "Satterthwaite" else "G - 1"
}

# The model-based covariance phi (n J)^-1 of the non-aliased coefficients,
# phi the dispersion of the fit's model (sigma^2 for least squares, 1 for
# the binomial likelihood): what vcov() gives for glm and nls fits of the
# model (for the package's fits vcov() is robust).
model_based_vcov <- function(x) {
  if (!is_package_fit(x)) return(stats::vcov(x))
  parts <- sandwich_parts(x)
  V <- model_dispersion(x) * chol2inv(chol(parts$J)) / parts$n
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

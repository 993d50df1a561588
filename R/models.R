# The models the package fits, one record each, as a stats::family() object
# holds what differs between generalised linear models: least squares with
# a logistic mean (logit_ls()) and logistic regression by maximum
# likelihood (logit_ml()). Fits, estimators, tests and methods are written
# once and read what differs from their fit's record (model_of()).
#
# Both models have the mean mu = plogis(x' beta) and prior weights w. With
# s = mu (1 - mu) and r = y - mu:
#
#                   least squares             maximum likelihood
#   objective       S = sum w r^2             the binomial deviance
#   score           sum w r s x               sum w r x
#   information     sum w s^2 x x'            sum w s x x'
#   kernel weight   k = w                     k = w / s (0 where that is not finite)
#
# The native kernels compute J = (1/n) sum k s^2 x x' and V = (1/n) sum
# k^2 r^2 s^2 x x' (per cluster, the sums of k r s x): with the kernel
# weights of its model, J is the information and V the meat of the
# model's score. The leverages k s^2 |L' x|^2 / n of R/leverage.R are then
# the hat values of the working-weighted design (glm's hatvalues() for the
# binomial model), and HC0-HC5, CR0-CR3, the small-sample tests and the
# sandwich's parts are the same code for both models. For least squares
# the kernel weights are the prior weights themselves (NULL stays NULL:
# the kernel's unweighted sums), so nothing of its arithmetic changes.
#
# A row of the binomial model whose mean is 0 or 1 in double precision has
# s = 0 (its weight w / s is set to 0): it adds nothing to J or V, as for
# least squares, where its score vanishes. Its score w r x does not vanish
# when its outcome is the other one, but such a fit has run away (its
# linear predictor beyond about +-36 on a row it predicts wrongly), and
# the fit warns that it is saturated.

#' @importFrom stats binomial quasibinomial
NULL

# The record of a model by its name.
model_record <- function(name) model_records[[name]]

# The model of a fitting problem (least squares unless it names another).
problem_model <- function(problem) if (is.null(problem$model)) model_records$logit_ls else problem$model

# The record of a fit: its class, or a glm's family.
model_of <- function(x) {
  if (inherits(x, c("logit_ml", "logit_ml_rows"))) return(model_records$logit_ml)
  if (inherits(x, "glm") && is_logit_ml_family(x$family)) return(model_records$logit_ml)
  model_records$logit_ls
}

# For least squares: the fitted means, the residual sum of squares and the
# gradient's per-row factors w r s of rows with linear predictor eta.
ls_row_terms <- function(eta, y, w) {
  mu <- logistic(eta)
  r <- y - mu
  rss <- if (is.null(w)) sum(r * r) else sum(w * (r * r))
  v <- r * ((1 - mu) * mu)
  if (!is.null(w)) v <- w * v
  list(mu = mu, rss = rss, v = v)
}

# For maximum likelihood: the fitted means, the deviance (R's binomial
# deviance residuals, glm()'s own arithmetic) and the score's per-row
# factors w r. (The iteration calls the objective `rss` whatever it is.)
ml_row_terms <- function(eta, y, w) {
  mu <- logistic(eta)
  r <- y - mu
  list(mu = mu, rss = sum(binomial_deviance_terms(y, mu, w)), v = if (is.null(w)) r else w * r)
}

binomial_deviance_terms <- function(y, mu, w) binomial()$dev.resids(y, mu, if (is.null(w)) 1 else w)

# w / (mu (1 - mu)), 0 where that is not finite (s = 0, or so small that
# w / s overflows: such a row adds nothing to J or V).
ml_kernel_weights <- function(w, mu) {
  s <- (1 - mu) * mu
  k <- if (is.null(w)) 1 / s else w / s
  if (!all_finite(k)) k[!is.finite(k)] <- 0  # (all_finite() allocates nothing)
  k
}

# The binomial log-likelihood of a fit, as glm's binomial family gives it
# (through its aic()): the prior weights are the numbers of trials, and
# the outcomes the proportions of successes. For 0/1 outcomes without
# weights each row's term is y log(mu) + (1 - y) log(1 - mu), minus half
# its deviance term: the log-likelihood is then -D / 2 (to rounding), with
# no second pass over the rows.
ml_log_likelihood <- function(fit) {
  if (is.null(fit$prior.weights) && is_binary(fit$y)) return(-fit$deviance / 2)
  w <- if (is.null(fit$prior.weights)) rep(1, length(fit$y)) else fit$prior.weights
  keep <- w != 0
  y <- fit$y[keep]
  mu <- fit$fitted.values[keep]
  w <- w[keep]
  m <- round(w)
  sum(stats::dbinom(round(m * y), m, mu, log = TRUE))
}

# Whether the outcomes are counts of successes out of the prior weights
# (whole numbers of trials and successes, as glm's binomial likelihood
# needs), or fractional: proportions of a quasi-likelihood.
is_count_outcome <- function(y, w) {
  if (is.null(w)) return(is_binary(y))
  m <- w
  successes <- m * y
  isTRUE(all(abs(m - round(m)) < 1e-7)) && isTRUE(all(abs(successes - round(successes)) < 1e-7))
}

# Whether every value is 0 or 1.
is_binary <- function(y) isTRUE(all(y * (1 - y) == 0))

model_records <- list(
  logit_ls = list(
    name = "logit_ls", class = "logit_ls", source_class = "logit_ls_rows",
    title = "Least squares with a logistic mean",
    estimates = "least-squares estimates",
    objective = "rss", objective_label = "Residual sum of squares", trace_name = "RSS",
    outcome = function(y, w) list(y = outcome_values(y), weights = w),
    finish = function(est, X, offset, intercept, control) est,
    row_terms = ls_row_terms,
    objective_terms = function(y, mu, w) {
      r <- y - mu
      if (is.null(w)) r * r else w * (r * r)
    },
    kernel_weights = function(w, mu) w,
    residual_type = "response",
    # Gauss-Newton leaves the Hessian's curvature term out: Newton trials
    # (R/gauss-newton.R) and Levenberg-Marquardt damping apply
    newton = FALSE,
    family = function(fit) stats::gaussian(link = "logit"),
    # the scores and working weights of sandwich's estfun() and bread() for
    # glm(family = gaussian(link = "logit")): w r s and w s^2
    working_scores = function(y, mu, w) {
      v <- (y - mu) * ((1 - mu) * mu)
      if (is.null(w)) v else w * v
    },
    working_weights = function(w, mu) {
      s <- (1 - mu) * mu
      if (is.null(w)) s * s else w * (s * s)
    },
    # sandwich's dispersion for the gaussian family: the sum of the squared
    # working scores over that of the working weights
    sandwich_dispersion = function(fit) {
      v <- working_scores(fit)
      sum(v * v) / sum(model_records$logit_ls$working_weights(fit$prior.weights, fit$fitted.values))
    },
    # the scale the residuals are measured in: sigma^2 of the least-squares fit
    dispersion = function(fit) sigma.quorvantis_fit(fit)^2,
    has_likelihood = function(fit) TRUE
  ),
  logit_ml = list(
    name = "logit_ml", class = "logit_ml", source_class = "logit_ml_rows",
    title = "Logistic regression (maximum likelihood)",
    estimates = "maximum-likelihood estimates",
    objective = "deviance", objective_label = "Residual deviance", trace_name = "deviance",
    outcome = binomial_outcome,
    finish = finish_ml_fit,
    row_terms = ml_row_terms,
    objective_terms = binomial_deviance_terms,
    kernel_weights = ml_kernel_weights,
    residual_type = "deviance",
    # the kernel's J is the Hessian of the deviance / 2 (the canonical link):
    # every step is Newton's, halved where it would not lower the deviance
    newton = TRUE,
    family = function(fit) if (isTRUE(fit$fractional)) quasibinomial() else binomial(),
    working_scores = function(y, mu, w) if (is.null(w)) y - mu else w * (y - mu),
    working_weights = function(w, mu) {
      s <- (1 - mu) * mu
      if (is.null(w)) s else w * s
    },
    # sandwich's: 1 for the binomial family; for quasibinomial Pearson's
    # chi-square over the sum of the working weights
    sandwich_dispersion = function(fit) {
      if (!isTRUE(fit$fractional)) return(1)
      sum(pearson_residuals(fit)^2) / sum(model_records$logit_ml$working_weights(fit$prior.weights, fit$fitted.values))
    },
    # 1 for the binomial likelihood; for a fractional outcome (a
    # quasi-likelihood) Pearson's chi-square over the residual degrees of
    # freedom, as summary.glm() estimates it for quasibinomial()
    dispersion = function(fit) {
      if (!isTRUE(fit$fractional)) return(1)
      sum(pearson_residuals(fit)^2) / fit$df.residual
    },
    has_likelihood = function(fit) !isTRUE(fit$fractional)
  )
)

# Logistic regression by maximum likelihood: logit_ml() and logit_ml.fit(),
# the binomial model's outcome (glm()'s conventions) and what its fit
# carries besides the estimates (null deviance, AIC). The iterations,
# estimators and methods are those of every model (R/models.R).

#' Logistic regression by maximum likelihood, with robust inference
#'
#' `logit_ml()` fits the logistic regression
#' \eqn{P(y_i = 1) = \mathrm{plogis}(x_i^\top \beta)}{P(y_i = 1) = plogis(x_i' beta)}
#' by maximum likelihood, the model of `glm(family = binomial)`, and gives
#' it the package's robust inference: its methods ([summary()][vcov.logit_ls],
#' [vcov()][vcov.logit_ls], [confint()][vcov.logit_ls],
#' [predict()][predict.logit_ls], `tidy()`, ...) use the heteroskedasticity-
#' or cluster-robust covariance of the `type` and `cluster` stored with the
#' fit (CR2 with Satterthwaite degrees of freedom by cluster, HC3 without),
#' and every estimator of the package ([vcov_hc()], [vcov_cl()],
#' [robust_coef_test()], [robust_wald_test()], [robust_table()],
#' [sandwich_parts()]) takes the fit, and also the user's own
#' `glm(family = binomial(link = "logit"))` or `quasibinomial(link = "logit")`
#' fits, with the results of the same model fitted here.
#'
#' @section The outcome:
#' As for [glm()] with the binomial family, the outcome may be
#' * 0/1 numbers or logicals;
#' * a factor: its first level is failure, every other level success;
#' * binomial counts, `cbind(successes, failures)`: the proportions of
#'   successes are fitted, with the numbers of trials (times any `weights`)
#'   as prior weights;
#' * proportions in \eqn{[0, 1]} with `weights` the numbers of trials;
#' * a fractional outcome, any values in \eqn{[0, 1]} (shares, rates): the
#'   Bernoulli quasi-likelihood of Papke and Wooldridge (1996), whose
#'   estimates are `glm(family = quasibinomial)`'s. Such a fit has no
#'   likelihood: `logLik()`, `AIC()` and `BIC()` are `NA`, as for glm's quasi
#'   families, and its `family()` is `quasibinomial()`.
#'
#' Rows of weight zero take no part in the fit and are no observations
#' (`nobs()`, and the \eqn{n} of `BIC()`, count the others; glm's `BIC()`
#' counts them too), but keep their outcome (glm sets it to 0).
#'
#' A fit's outcome is fractional when some number of successes
#' (outcome times prior weight) or of trials (prior weight) is not a whole
#' number (to within \eqn{10^{-7}}).
#'
#' @section Algorithm and convergence:
#' The fit needs no start values. From all coefficients 0 (fitted means of
#' 1/2, or `plogis(offset)`; on large data, fits to every 64th and every
#' 8th row, as for [logit_ls()]), each iteration takes the Newton step
#' \eqn{\delta = A^{-1} g} of the deviance, with
#' \eqn{A = \sum_i w_i \mu_i (1 - \mu_i) x_i x_i^\top}{A = sum_i w_i mu_i (1 - mu_i) x_i x_i'}
#' (Fisher's information, which for the logit link is the Hessian; it is
#' the bread that the package's native kernel computes, times \eqn{n}, in
#' its fixed order of operations) and the score
#' \eqn{g = \sum_i w_i (y_i - \mu_i) x_i}{g = sum_i w_i (y_i - mu_i) x_i}.
#' A step that would not lower the deviance \eqn{D} is halved until it does.
#' The fit has converged when the relative change
#' \eqn{c = \sqrt{\delta^\top A \delta / D}}{c = sqrt(delta' A delta / D)}
#' is at most `tol` (default \eqn{10^{-10}}): \eqn{c^2} is the fall of the
#' deviance that the next step would make, relative to the deviance. This
#' is glm's fixed point (the score is zero), reached to far tighter
#' tolerance than glm's default `epsilon = 1e-8` on the relative change of
#' the deviance: the estimates agree with those of glm run to convergence
#' (`control = glm.control(epsilon = 1e-14)`) to about \eqn{10^{-10}} and
#' better. The rules for rank-deficient designs (aliased columns get `NA`),
#' extreme scales, rows of weight zero, reproducibility and progress are
#' those of [logit_ls()].
#'
#' @section Separation:
#' When a combination of the columns separates the outcomes, completely or
#' quasi-completely (as when a cell of a factor has outcomes all 0 or all
#' 1), the deviance falls without bound along it and the maximum-likelihood
#' estimates are infinite: glm warns only that "fitted probabilities
#' numerically 0 or 1 occurred" and reports huge standard errors and
#' confident tests. Here each Newton step moves the linear predictor of the
#' rows concerned by about 1 towards their outcomes, and the fit is
#' diagnosed as [logit_ls()]'s is ("Quasi-separation" there): a warning of
#' class `quorvantis_separation` that names the cells of the model frame's
#' factors (or the rows) and the coefficients that grow, the fit's
#' `separation` component with those rows and coefficients (and, as
#' `unidentified`, those that the other rows do not identify), and every
#' covariance, test and interval of the fit refused with an error of the
#' same class. A fit that is only nearly separated (fitted means close to 0
#' or 1 that settle) converges and is not flagged.
#'
#' @section Rows from files, databases and workers:
#' `data` may be rows that are not in memory, exactly as for [logit_ls()]
#' (see "Rows from files, databases and workers" there): Parquet files
#' ([parquet_rows()]), tables and queries of a DBI connection ([db_rows()],
#' dbplyr lazy tables), [shard_rows()] and `future` workers. The source is
#' read once into a snapshot; each evaluation of the iteration is one pass
#' over it in the fixed block order, with the deviance summed block by
#' block, so a source of no more than 65536 rows gives the bits of the same
#' rows in a data frame, and more rows the same bits from every source,
#' cut and number of workers; memory and the faults named are those of
#' [logit_ls()]'s sources. From a source the outcome is 0/1, logical or
#' proportions in \eqn{[0, 1]} (with `weights` the numbers of trials): a
#' factor outcome is compared with its level of interest in the formula
#' (`I(y == "yes") ~ ...`). The fit is of class `"logit_ml_rows"`
#' ([logit_ls_rows-methods]); its null deviance and AIC (shown by
#' `summary()` and `glance()`) come from one more pass over the snapshot
#' when first asked for (the null deviance is `NA` for a model with an
#' intercept and an offset, whose null model is a fit of its own).
#'
#' @param formula A model formula, as for [glm()]: the outcome on the left
#'   (see "The outcome"), the linear predictor on the right (with `offset()`
#'   terms if needed).
#' @param data A data frame (or anything [model.frame()] takes) holding the
#'   variables of the formula, the weights and the clusters; or rows from
#'   files, databases or shards (see "Rows from files, databases and
#'   workers").
#' @param weights Optional prior weights, as for [glm()]: finite and
#'   non-negative (with proportions, the numbers of trials); rows of weight
#'   zero take no part in the fit.
#' @param ... Not used: an error names any argument given here (`family`
#'   is taken when it is `binomial` or `quasibinomial` with the logit link,
#'   as a reminder of what is fitted).
#' @inheritParams logit_ls
#' @return An object of class `"logit_ml"`, a list with (among others)
#'   `coefficients` (`NA` for aliased columns), `fitted.values`,
#'   `linear.predictors`, `deviance`, `null.deviance`, `aic` (`NA` for a
#'   fractional outcome), `df.residual`, `df.null`, `rank`, `iter`,
#'   `converged`, `relative_change`, `fractional`, `type`, `cluster`, `x`,
#'   `y` (the proportions of successes), `prior.weights` (`NULL` without
#'   weights or counts), `model`, `terms`, `call`, `na.action` and
#'   `separation`, as for [logit_ls()].
#' @seealso [logit_ml.fit()] to fit from a design matrix; the methods
#'   [summary()][vcov.logit_ls], [predict()][predict.logit_ls],
#'   [hatvalues()][logit_ls-diagnostics]; [vcov_hc()] and [vcov_cl()], which
#'   also take `glm(family = binomial)` fits.
#' @references Papke, L. E. and Wooldridge, J. M. (1996). Econometric methods
#'   for fractional response variables with an application to 401(k) plan
#'   participation rates. \emph{Journal of Applied Econometrics}, 11, 619-632.
#' @examples
#' if (requireNamespace("MASS", quietly = TRUE)) {
#'   b <- MASS::bacteria
#'   # repeated measures of children: CR2 standard errors by child
#'   fit <- logit_ml(y ~ trt + week, data = b, cluster = ~ ID)
#'   summary(fit)
#'   exp(cbind(OR = coef(fit), confint(fit)))   # odds ratios, robust intervals
#'   vcov(fit, type = "CR1")
#'   # the same from the user's own glm
#'   g <- glm(y ~ trt + week, family = binomial, data = b)
#'   vcov_cl(g, cluster = ~ ID, type = "CR2")
#' }
#'
#' # binomial counts
#' d <- data.frame(dose = 0:5, dead = c(0, 2, 5, 9, 15, 19), n = 20)
#' coef(logit_ml(cbind(dead, n - dead) ~ dose, data = d))
#' @export
logit_ml <- function(formula, data, weights, subset, na.action, offset, contrasts = NULL,
                     cluster = NULL, type = NULL, start = NULL, control = list(), ...) {
  check_no_extras(list(...))
  fit_call(model_records$logit_ml, match.call(), parent.frame(), formula,
           if (missing(data)) environment(formula) else data,
           if (missing(na.action)) getOption("na.action") else na.action, contrasts, cluster, type, start,
           control)
}

#' Fit a logistic regression by maximum likelihood from a design matrix
#'
#' `logit_ml.fit()` is the fitter behind [logit_ml()], for a design matrix
#' and an outcome, as [glm.fit()] is for [glm()]: the same algorithm, checks
#' and warnings (see [logit_ml()]), without a formula or a model frame.
#'
#' Its robust covariance comes from [vcov_logit()] with `model = "ml"` on the
#' columns that are not aliased: `vcov_logit(x[, !fit$aliased],
#' fit$fitted.values, fit$y, fit$prior.weights, model = "ml", cluster = ,
#' type = )`.
#'
#' @param x The design matrix: numeric, one row per observation, one column
#'   per coefficient (an intercept is a column of ones).
#' @param y The outcome, one per row of `x`: 0/1 numbers, logicals, a factor
#'   (first level failure), proportions in \eqn{[0, 1]} (with `weights` the
#'   numbers of trials) or a two-column matrix of successes and failures.
#' @param weights `NULL` or the prior weights, finite and non-negative, one
#'   per row of `x`.
#' @param offset `NULL` or an offset on the scale of the linear predictor,
#'   one per row of `x`.
#' @inheritParams logit_ls
#' @return A list with `coefficients` (named by the columns of `x`, `NA` for
#'   aliased columns), `fitted.values`, `linear.predictors`, `deviance`,
#'   `null.deviance`, `aic`, `rank`, `df.residual`, `df.null`, `nobs` (the
#'   rows of non-zero weight), `iter`, `converged`, `relative_change`,
#'   `aliased`, `fractional`, `y` (proportions), `prior.weights`, `offset`
#'   and `separation`, as in [logit_ml()]. The null deviance is that of the
#'   model with an intercept only when `x` has a column of ones, as for
#'   [glm.fit()] with `intercept = TRUE`.
#' @seealso [logit_ml()], [vcov_logit()].
#' @examples
#' set.seed(1)
#' X <- cbind("(Intercept)" = 1, x1 = rnorm(500), x2 = rnorm(500))
#' y <- rbinom(500, 1, plogis(drop(X %*% c(-0.5, 1, 0.5))))
#' fit <- logit_ml.fit(X, y)
#' fit$coefficients
#' vcov_logit(X, fit$fitted.values, y, model = "ml", type = "HC3")
#' @export
logit_ml.fit <- function(x, y, weights = NULL, offset = NULL, start = NULL, control = list()) {
  control <- fit_control(control)
  model <- model_records$logit_ml
  n <- NROW(y)
  X <- design_values(x, n)
  outcome <- model$outcome(y, if (is.null(weights)) NULL else prior_weight_values(weights, n))
  est <- fit_design(X, outcome$y, outcome$weights, offset, start, control, model)
  est <- model$finish(est, X, est$offset, has_ones_column(X), control)
  report_fit_problems(est, "logit_ml.fit() fit", control$tol, model = model)
  est
}

# ---------------------------------------------------------------------------
# The outcome

# The outcome as glm()'s binomial family reads it: proportions of successes
# in [0, 1] and the prior weights (times the numbers of trials for
# cbind(successes, failures)).
binomial_outcome <- function(y, w) {
  if (is.null(y)) abort("bad_input", "The formula has no outcome (left-hand side).")
  if (is.matrix(y) && ncol(y) == 1L) y <- drop(y)
  if (is.factor(y)) return(list(y = as.double(y != levels(y)[1L]), weights = w))
  if (is.matrix(y) && ncol(y) == 2L && (is.numeric(y) || is.logical(y))) {
    if (any(!is.finite(y) | y < 0)) {
      bad <- which(rowSums(!is.finite(y) | y < 0) > 0)[1L]
      abort("bad_input", "Binomial counts cbind(successes, failures) must be finite and non-negative; ",
            "row ", bad, " of the model has ", y[bad, 1L], " and ", y[bad, 2L], ".")
    }
    trials <- as.double(y[, 1L] + y[, 2L])
    p <- ifelse(trials == 0, 0, y[, 1L] / trials)
    w <- if (is.null(w)) trials else prior_weight_values(w, length(trials)) * trials
    return(list(y = as.double(p), weights = w))
  }
  if (is.matrix(y) || is.character(y)) {
    abort("bad_input", "The outcome of a logistic regression is 0/1, logical, a factor (first level ",
          "failure), proportions in [0, 1] or counts cbind(successes, failures); it is ",
          if (is.matrix(y)) sprintf("a matrix of %d columns", ncol(y)) else "a character vector",
          ". For strings, compare with the level of interest, e.g. y == \"yes\".")
  }
  list(y = outcome_values(y), weights = w)
}

# Arguments given through `...` are refused, except a family that is the
# model fitted (binomial or quasibinomial, logit link).
check_no_extras <- function(extras) {
  fam <- extras$family
  if (!is.null(fam)) {
    if (is.function(fam)) fam <- fam()
    if (is.character(fam)) fam <- get(fam, mode = "function")()
    if (!is_logit_ml_family(fam)) {
      abort("bad_input", "logit_ml() fits binomial(link = \"logit\") (and quasibinomial for a fractional ",
            "outcome); family = ", family_label(fam), " is another model.")
    }
    extras$family <- NULL
  }
  if (length(extras)) {
    abort("bad_input", "logit_ml() does not take ", name_list(if (is.null(names(extras))) "unnamed arguments"
                                                              else names(extras)), ".")
  }
}

# Whether a column of X is all ones (only the columns whose first value is
# 1 are read whole).
has_ones_column <- function(X) {
  if (!nrow(X)) return(FALSE)
  for (j in which(X[1L, ] == 1)) if (all(X[, j] == 1)) return(TRUE)
  FALSE
}

# ---------------------------------------------------------------------------
# What a maximum-likelihood fit carries besides the estimates

# The null deviance (of the model with an intercept only when `intercept`,
# fitted with the offset, as glm() does; otherwise of the means
# plogis(offset)), its degrees of freedom, whether the outcome is
# fractional, and glm's AIC (NA for a fractional outcome).
finish_ml_fit <- function(est, X, offset, intercept, control) {
  w <- est$prior.weights
  keep <- if (is.null(w)) rep(TRUE, length(est$y)) else w != 0
  y <- est$y[keep]
  wk <- if (is.null(w)) NULL else w[keep]
  off <- if (is.null(offset)) NULL else offset[keep]
  binary <- is.null(wk) && is_binary(y)  # (0/1 outcomes without weights: the shortcuts below)
  est$null.deviance <- if (intercept && is.null(off) && binary) {
    binary_null_deviance(y)
  } else {
    null_mu <- if (!intercept) logistic(if (is.null(off)) numeric(length(y)) else off)
               else if (is.null(off)) rep(if (is.null(wk)) sum(y) / length(y) else sum(wk * y) / sum(wk), length(y))
               else intercept_only_means(y, wk, off, control)
    sum(binomial_deviance_terms(y, null_mu, wk))
  }
  est$df.null <- est$nobs - as.integer(intercept)
  est$fractional <- !binary && !is_count_outcome(y, wk)
  est$aic <- if (est$fractional) NA_real_
             else (if (binary) est$deviance else -2 * ml_log_likelihood(est)) + 2 * est$rank
  est
}

# The null deviance of 0/1 outcomes without weights, from their number of
# successes s out of n: -2 (s log(s / n) + (n - s) log(1 - s / n)), the sum
# of the rows' deviance terms at the mean s / n (to rounding).
binary_null_deviance <- function(y) {
  n <- length(y)
  s <- sum(y)
  p <- s / n
  -2 * ((if (s > 0) s * log(p) else 0) + (if (s < n) (n - s) * log(1 - p) else 0))
}

# The fitted means of the intercept-only model with an offset.
intercept_only_means <- function(y, w, offset, control) {
  X <- matrix(1, length(y), 1L, dimnames = list(NULL, "(Intercept)"))
  control$trace <- FALSE
  res <- fit_design(X, y, w, offset, NULL, control, model_records$logit_ml)
  res$fitted.values
}

# binomial() or quasibinomial() with the logit link. The inverse link is
# also checked numerically, so that a hand-made family that only calls
# itself "logit" is not taken for one.
is_logit_ml_family <- function(fam) {
  if (!is.list(fam) || !identical(fam$link, "logit") || !is.function(fam$linkinv)) return(FALSE)
  if (!isTRUE(fam$family %in% c("binomial", "quasibinomial"))) return(FALSE)
  probe <- c(-20, -2.5, -0.1, 0, 0.7, 4, 20)
  isTRUE(all.equal(fam$linkinv(probe), stats::plogis(probe), tolerance = 1e-12))
}

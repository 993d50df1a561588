# The fitter: least squares with a logistic mean, by Gauss-Newton steps
# whose matrix comes from the HC0 kernel.
#
# With s_i = mu_i (1 - mu_i), r_i = y_i - mu_i and d_i = s_i x_i, the
# Gauss-Newton matrix A = sum_i w_i d_i d_i' is n times the J of the HC0
# kernel (called with the current fitted means), and the half negative
# gradient of S(beta) = sum_i w_i r_i^2 is g = sum_i w_i r_i s_i x_i. The
# step delta solves (A + lambda diag(A)) delta = g, lambda = 0 (Gauss-Newton)
# unless a step failed to lower S (Levenberg-Marquardt damping).
#
# Convergence: the relative change c = sqrt(delta' A delta / S) of the
# undamped step, the length of the change in the linearised fitted means
# that the step would make relative to the residuals (Bates and Watts's
# relative offset). It is zero exactly at a stationary point, does not
# depend on the scale of the columns of X, and the coefficients' relative
# error is of its order. The fit stops when c <= tol at the coefficients of
# the last evaluation, so the coefficients, the fitted means and c belong
# together. Once steps are small and fast, A is kept from an earlier
# iteration (frozen_matrix_limit).
#
# Reproducibility: the kernel's J is the same to the last bit on every
# instruction-set path and build; g (crossprod) and the linear predictor
# (%*%) go through BLAS, S through sum(), the step through LAPACK on a
# p x p matrix and the fitted means as 1 / (1 + exp(-eta)) (plogis()'s own
# arithmetic), with the platform's exp().
# All of it is deterministic on one machine, so a fit gives the same bits on
# every path and build of the package there; across machines it is as
# reproducible as R's BLAS, LAPACK, sum() and exp() are.

#' Least-squares fit of a logistic-mean model, with robust inference
#'
#' `logit_ls()` fits the coefficients \eqn{\beta} of the model
#' \eqn{E(y_i) = \mathrm{plogis}(x_i^\top \beta)}{E(y_i) = plogis(x_i' beta)}
#' by (weighted) least squares, minimising
#' \deqn{S(\beta) = \sum_i w_i \{y_i - \mathrm{plogis}(x_i^\top \beta)\}^2,}{S(beta) = sum_i w_i (y_i - plogis(x_i' beta))^2,}
#' the model that `glm(family = gaussian(link = "logit"))` and
#' `nls(y ~ plogis(...))` fit. It needs no start values, and its methods
#' ([summary()][summary.logit_ls], [vcov()][vcov.logit_ls],
#' [confint()][confint.logit_ls], [predict()][predict.logit_ls], ...) use
#' the robust covariance of the `type` and `cluster` stored with the fit.
#'
#' The outcome may be binary (numeric, integer or logical) or fractional: any
#' values in \eqn{[0, 1]}. The formula is handled as [glm()] handles it:
#' factors, interactions, `offset()` terms, `contrasts`, `subset` and
#' `na.action` all work the same way. Rows of weight zero take no part in the
#' fit (they get fitted values all the same).
#'
#' @section Algorithm and convergence:
#' From the start, each iteration takes a Gauss-Newton step
#' \eqn{\delta = A^{-1} g} with
#' \eqn{A = \sum_i w_i d_i d_i^\top}{A = sum_i w_i d_i d_i'},
#' \eqn{d_i = x_i \mu_i (1 - \mu_i)} and
#' \eqn{g = \sum_i w_i (y_i - \mu_i) d_i}{g = sum_i w_i (y_i - mu_i) d_i}.
#' \eqn{A} is the bread that the package's native kernel computes (times
#' \eqn{n}), in its fixed order of operations. When a step does not lower
#' \eqn{S}, it is damped (Levenberg-Marquardt:
#' \eqn{(A + \lambda\, \mathrm{diag}(A)) \delta = g}{(A + lambda diag(A)) delta = g},
#' \eqn{\lambda} raised tenfold until \eqn{S} falls, and lowered again after
#' each success), so every accepted step lowers \eqn{S}. Where Gauss-Newton
#' steps contract the relative change (below) slowly, as on small data with
#' large residuals or fitted means near 0 and 1, the next step is Newton's,
#' with the full Hessian (its curvature term from two more calls of the same
#' kernel), when that is positive definite.
#'
#' The default start is all coefficients 0 (fitted means of 1/2, or
#' `plogis(offset)`). On large data (from 160000 rows, or 4000 per
#' coefficient) the full fit starts instead from the estimates of fits to
#' every 64th and then every 8th row, which cost a fraction of one pass over
#' all rows and leave a few iterations on all of them; a subsample that does
#' not identify every coefficient, or whose fit does not converge, is not
#' used.
#'
#' The fit has converged when the relative change
#' \deqn{c = \sqrt{\delta^\top A \delta / S(\beta)}}{c = sqrt(delta' A delta / S(beta))}
#' of the undamped step is at most `tol` (default \eqn{10^{-10}}): \eqn{c}
#' is the size of the change in the (linearised) fitted means that one more
#' step would make, relative to the residuals (the "relative offset" of
#' Bates and Watts, which [nls()] also uses). It is zero exactly where the
#' gradient is, does not depend on the scale of the columns of the design,
#' and the coefficients' relative error is of its order. Below about
#' \eqn{6 \times 10^{-8}} the change is beyond what double precision resolves
#' in \eqn{S}: steps there are taken without comparing \eqn{S}, and when
#' \eqn{c} stops falling (by at least half per step) the fit has converged as
#' far as the arithmetic allows. The coefficients returned are those of the
#' last evaluation, at which \eqn{c} was computed, so that they, the fitted
#' values and the covariance belong together.
#'
#' \eqn{A} is computed afresh at each iteration until steps are small and
#' fast: once \eqn{c} is at most \eqn{10^{-3}} and fell tenfold or more
#' over the last step, the \eqn{A} of the last computation is kept (it
#' differs from the current one by about \eqn{c} relative, so the steps
#' still contract fast, and the \eqn{c} it gives is within a factor
#' \eqn{1 \pm c}{1 +- c} of the current one's); a kept \eqn{A} whose step
#' does not contract \eqn{c} tenfold is replaced at once. On large data this
#' spares all but two or three of the passes that compute \eqn{A}.
#'
#' A fit that does not converge within `maxit` iterations warns, with the
#' number of iterations and the last relative change, and has
#' `converged = FALSE`. A fit whose fitted means reach 0 or 1 in floating
#' point (to within the machine epsilon: a linear predictor beyond about
#' \eqn{\pm 36}) warns that it is saturated: those rows carry no information
#' on the coefficients (their score vanishes), and the coefficients may be
#' infinite, as when the linear predictor separates the outcomes.
#'
#' @section Rank-deficient designs:
#' Columns of the design that are linear combinations of earlier columns on
#' the rows of non-zero weight are aliased: their coefficients are `NA`, as
#' in [glm()], and the fit uses the other columns. The check is a pivoted QR
#' decomposition (LINPACK's limited pivoting, as [glm()] uses) of the
#' weighted cross-product of the design scaled to unit diagonal, with
#' tolerance \eqn{10^{-13}}; on the design itself that is a relative
#' tolerance of about \eqn{3 \times 10^{-7}} (glm's is \eqn{10^{-11}}), so
#' columns that are collinear to within that are aliased here and not by
#' glm. Centre and scale such columns.
#'
#' @section Reproducibility:
#' The bread \eqn{A} comes from the native kernel, identical to the last bit
#' on every instruction-set path, compiler and set of flags. The rest of an
#' iteration is R arithmetic: the linear predictor and the gradient through
#' BLAS (`%*%`, `crossprod()`, always the BLAS routines whatever
#' `options("matprod")` says), \eqn{S} through `sum()`, the step through
#' LAPACK on a \eqn{p \times p}{p x p} matrix and the fitted means through
#' [plogis()] (the platform's `exp()`). All of it is deterministic on one
#' machine: a fit's coefficients, fitted values and covariances are identical
#' bit for bit on every instruction-set path and build of the package there.
#' Across machines they are as reproducible as R's BLAS, LAPACK, `sum()` and
#' `exp()` are: in practice they agree to about \eqn{10^{-15}} relative.
#'
#' @param formula A model formula, as for [glm()]: the outcome on the left,
#'   the linear predictor on the right (with `offset()` terms if needed).
#' @param data A data frame (or anything [model.frame()] takes) holding the
#'   variables of the formula, the weights and the clusters.
#' @param weights Optional prior weights: finite and non-negative; rows of
#'   weight zero take no part in the fit.
#' @param subset,na.action As for [glm()]: the rows to use, and what to do
#'   with rows with `NA`s (by default `getOption("na.action")`).
#' @param cluster `NULL` (default) for heteroskedasticity-robust inference, or
#'   the clusters, in any form [vcov_cl()] accepts (a vector, a factor, a
#'   one-sided formula such as `~ id` looked up in `data`, or a data frame of
#'   several clustering variables). Stored with the fit and used by its
#'   methods.
#' @param type The type of robust covariance the methods use by default:
#'   with a cluster `"CR2"` (default), `"CR0"`, `"CR1"`, `"CR1S"` or `"CR3"`
#'   (see [vcov.logit_ls()]); without one `"HC3"` (default) or any of
#'   `"HC0"` to `"HC5"`.
#' @param start Optional start values, one per column of the design matrix
#'   (those of aliased columns are not used). By default all zero.
#' @param control A list of settings: `tol` (default `1e-10`), the
#'   convergence tolerance on the relative change; `maxit` (default 100), the
#'   maximum number of iterations; `trace` (default `FALSE`), `TRUE` to report
#'   each iteration. See [logit_ls_control()].
#' @param offset Optional offset on the scale of the linear predictor, as for
#'   [glm()] (added to any `offset()` terms of the formula).
#' @param contrasts Optional list of contrasts for factors, as for [glm()].
#' @return An object of class `"logit_ls"`, a list with (among others)
#'   `coefficients` (`NA` for aliased columns), `fitted.values`,
#'   `linear.predictors`, `rss` (the residual sum of squares \eqn{S}),
#'   `df.residual`, `rank`, `iter`, `converged`, `relative_change`, `type`
#'   and `cluster` (the clusters lined up with the model's rows, or `NULL`),
#'   `x` (the design matrix), `y`, `prior.weights` (`NULL` without weights),
#'   `model` (the model frame), `terms`, `call` and `na.action`. Per-row
#'   vectors are named by the data's row names, except when those are the
#'   automatic `1..n` (unlike [glm()], which names them `"1"`, `"2"`, ...: a
#'   string per row); `x` has the row names [model.matrix()] gives it.
#' @seealso [logit_ls_control()]; the methods [summary.logit_ls()],
#'   [vcov.logit_ls()], [predict.logit_ls()], [confint.logit_ls()];
#'   [vcov_hc()] and [vcov_cl()], which accept the fit.
#' @examples
#' if (requireNamespace("MASS", quietly = TRUE)) {
#'   b <- MASS::bacteria
#'   b$infected <- b$y == "y"
#'   # no start values; CR2 standard errors by child
#'   fit <- logit_ls(infected ~ trt + week, data = b, cluster = ~ ID)
#'   fit
#'   summary(fit)
#'   vcov(fit, type = "CR1")         # another type, the same clusters
#'   vcov(fit, cluster = NULL)       # heteroskedasticity-robust HC3
#'   predict(fit, newdata = data.frame(trt = "drug", week = c(0, 11)),
#'           type = "response", se.fit = TRUE)
#' }
#'
#' # a fractional outcome
#' set.seed(1)
#' d <- data.frame(x = rnorm(300), g = gl(3, 100, labels = c("a", "b", "c")))
#' d$share <- plogis(0.5 * d$x + (d$g == "b") + rnorm(300, sd = 0.3))
#' summary(logit_ls(share ~ x + g, data = d))
#' @export
logit_ls <- function(formula, data, weights, subset, na.action, cluster = NULL, type = NULL,
                     start = NULL, control = list(), offset, contrasts = NULL) {
  call <- match.call()
  control <- as.list(control)
  unknown <- setdiff(names(control), names(formals(logit_ls_control)))
  if (length(unknown) || (length(control) && is.null(names(control)))) {
    abort("bad_input", "control takes tol, maxit and trace; got ",
          if (length(unknown)) name_list(unknown) else "unnamed values", ".")
  }
  control <- do.call(logit_ls_control, control)
  if (missing(data)) data <- environment(formula)
  mf <- match.call(expand.dots = FALSE)
  mf <- mf[c(1L, match(c("formula", "data", "subset", "weights", "offset"), names(mf), 0L))]
  mf$drop.unused.levels <- TRUE
  mf$na.action <- quote(stats::na.pass)
  mf[[1L]] <- quote(stats::model.frame)
  mf <- apply_na_action(eval(mf, parent.frame()),
                        if (missing(na.action)) getOption("na.action") else na.action)
  mt <- attr(mf, "terms")

  # (model.response() would name the outcome by row, a string per row)
  y <- outcome_values(if (attr(mt, "response") > 0L) mf[[attr(mt, "response")]])
  n_rows <- length(y)
  X <- if (stats::is.empty.model(mt)) {
    matrix(0, n_rows, 0L)
  } else {
    stats::model.matrix(mt, mf, contrasts)
  }
  w <- prior_weight_values(stats::model.weights(mf), n_rows)
  offset <- stats::model.offset(mf)
  if (!is.null(offset)) {
    offset <- as.vector(offset)
    if (length(offset) != n_rows) {
      abort("bad_input", "The offset has ", length(offset), " values but the model has ", n_rows,
            " rows.")
    }
  }
  keep <- if (is.null(w) || min(w) > 0) NULL else w != 0
  check_outcome_range(y, keep)
  start <- check_start(start, X)

  est <- fit_logit_ls(X, y, w, offset, keep, start, control)

  fit <- structure(list(
    coefficients = est$coefficients, fitted.values = est$fitted, linear.predictors = est$eta,
    rss = est$rss, rank = est$rank, df.residual = est$n - est$rank, nobs = est$n,
    iter = est$iter, converged = est$converged, relative_change = est$relative_change,
    aliased = est$aliased, x = X, y = y, prior.weights = w, offset = offset,
    model = mf, terms = mt, formula = formula, call = call, data = data, control = control,
    contrasts = attr(X, "contrasts"), xlevels = stats::.getXlevels(mt, mf),
    na.action = attr(mf, "na.action"), cluster = NULL, cluster_label = NULL, type = NULL
  ), class = "logit_ls")
  fit <- name_rows(fit, mf)
  fit <- set_inference(fit, cluster, type)
  report_fit_problems(fit, keep)
  fit
}

#' Settings of the logit_ls() iterations
#'
#' @param tol Convergence tolerance on the relative change of the fitted
#'   means that one more Gauss-Newton step would make (see "Algorithm and
#'   convergence" in [logit_ls()]): a positive number, by default
#'   \eqn{10^{-10}}.
#' @param maxit Maximum number of iterations (coefficients at which the
#'   relative change is computed), by default 100.
#' @param trace `TRUE` to report, for each iteration, the residual sum of
#'   squares, the relative change and the damping, as messages.
#' @return A list with components `tol`, `maxit` and `trace`.
#' @examples
#' logit_ls_control(tol = 1e-8)
#' @export
logit_ls_control <- function(tol = 1e-10, maxit = 100L, trace = FALSE) {
  if (!is.numeric(tol) || length(tol) != 1L || !is.finite(tol) || tol <= 0) {
    abort("bad_input", "control$tol must be a positive number.")
  }
  if (!is.numeric(maxit) || length(maxit) != 1L || !is.finite(maxit) || maxit < 1) {
    abort("bad_input", "control$maxit must be a positive whole number.")
  }
  if (!is.logical(trace) || length(trace) != 1L || is.na(trace)) {
    abort("bad_input", "control$trace must be TRUE or FALSE.")
  }
  list(tol = tol, maxit = as.integer(maxit), trace = trace)
}

# ---------------------------------------------------------------------------
# Checks of the model's data

# The model frame after its na.action, as model.frame() would apply it. The
# frame is made with na.pass first: na.omit() and na.exclude() copy every
# column even when nothing is missing, which on big data costs as much as
# the fit, so they are called only when something is.
apply_na_action <- function(mf, na_action) {
  if (is.null(na_action)) return(mf)
  fun <- if (is.character(na_action)) get(na_action, mode = "function") else na_action
  skip <- (identical(fun, stats::na.omit) || identical(fun, stats::na.exclude)) &&
    !any(vapply(mf, anyNA, logical(1)))
  if (skip) mf else fun(mf)
}

# The outcome as a double vector, after checking its type: numeric, integer
# or logical (not a factor, a character vector or a matrix).
outcome_values <- function(y) {
  if (is.null(y)) abort("bad_input", "The formula has no outcome (left-hand side).")
  if (is.matrix(y) && ncol(y) == 1L) y <- drop(y)
  if (!is.null(dim(y)) || is.factor(y) || !(is.numeric(y) || is.logical(y))) {
    what <- if (is.factor(y)) "a factor" else if (!is.null(dim(y))) "a matrix"
            else paste("of type", typeof(y))
    abort("bad_input", "The outcome must be numeric, integer or logical with values in [0, 1]; ",
          "it is ", what, ". For a factor or strings, compare with the level of interest, ",
          "e.g. y == \"yes\".")
  }
  y <- as.vector(y)
  if (is.double(y)) y else as.double(y)
}

# Prior weights as doubles, or NULL when there are none; they must be
# finite and non-negative.
prior_weight_values <- function(w, n) {
  if (is.null(w)) return(NULL)
  if (!is.numeric(w) || length(w) != n) {
    abort("bad_input", "The weights must be a numeric vector with one value per row of the model (",
          n, "); got ", if (is.numeric(w)) length(w) else class(w)[1L], ".")
  }
  w <- as.vector(w)
  if (!is.double(w)) w <- as.double(w)
  bad <- !is.finite(w) | w < 0
  if (any(bad)) {
    abort("bad_input", "The weights must be finite and non-negative; ", sum(bad),
          " are not (the first is row ", which(bad)[1L], " of the model: ", w[which(bad)[1L]], ").")
  }
  w
}

# Every outcome of a row of non-zero weight must lie in [0, 1].
check_outcome_range <- function(y, keep) {
  if (!anyNA(y) && min(y, 1) >= 0 && max(y, 0) <= 1) return(invisible())  # no vector of n
  bad <- !(y >= 0 & y <= 1)
  if (!is.null(keep)) bad <- bad & keep
  if (any(bad)) {
    first <- which(bad)[1L]
    abort("bad_input", "The outcome must lie in [0, 1] (a binary or fractional outcome); ",
          sum(bad), " value(s) do not (the first is row ", first, " of the model: ", y[first], ").")
  }
}

check_start <- function(start, X) {
  if (is.null(start)) return(NULL)
  if (!is.numeric(start) || length(start) != ncol(X) || !all(is.finite(start))) {
    abort("bad_input", "start must hold one finite number per column of the design matrix (",
          ncol(X), if (ncol(X)) paste0(": ", name_list(colnames(X))), ").")
  }
  as.double(start)
}

# ---------------------------------------------------------------------------
# The fit

# Fits on the rows of non-zero weight (`keep`, NULL for all) and the columns
# that are not aliased on them, and returns the coefficients (NA for aliased
# columns) with the linear predictor and fitted means of every row.
fit_logit_ls <- function(X, y, w, offset, keep, start, control) {
  rows <- if (is.null(keep)) NULL else which(keep)
  n <- if (is.null(rows)) length(y) else length(rows)
  if (n == 0L) abort("too_few_rows", "No row has a non-zero weight.")
  Xc <- if (is.null(rows)) X else X[rows, , drop = FALSE]
  if (ncol(X) && !(is.finite(min(Xc)) && is.finite(max(Xc)))) {
    abort("bad_input", "The design matrix must be finite on every row of non-zero weight.")
  }
  if (!is.null(offset) && !all(is.finite(if (is.null(rows)) offset else offset[rows]))) {
    abort("bad_input", "The offset must be finite on every row of non-zero weight.")
  }
  problem <- list(X = Xc, y = if (is.null(rows)) y else y[rows],
                  w = if (is.null(rows)) w else w[rows],
                  offset = if (is.null(rows) || is.null(offset)) offset else offset[rows])
  if (!is.null(problem$w) && all(problem$w == 1)) problem$w <- NULL  # the unweighted sums
  aliased <- aliased_columns(problem)
  if (any(aliased)) problem$X <- problem$X[, !aliased, drop = FALSE]

  old <- options(matprod = "blas")  # no scan for NaN per product: X is finite
  on.exit(options(old))
  res <- gauss_newton(problem, if (is.null(start)) warm_start(problem, control) else start[!aliased],
                      control)

  coefficients <- rep(NA_real_, ncol(X))
  names(coefficients) <- colnames(X)
  coefficients[!aliased] <- res$beta
  eta <- res$eta
  fitted <- res$mu
  if (!is.null(rows)) {  # rows of weight zero: their linear predictor and fitted means too
    eta <- linear_predictor(X[-rows, !aliased, drop = FALSE], res$beta,
                            if (is.null(offset)) NULL else offset[-rows])
    eta_all <- numeric(length(y))
    eta_all[rows] <- res$eta
    eta_all[-rows] <- eta
    eta <- eta_all
    fitted <- stats::plogis(eta)
    fitted[rows] <- res$mu
  }
  list(coefficients = coefficients, eta = eta, fitted = fitted, rss = res$rss,
       rank = sum(!aliased), n = n, iter = res$iter, converged = res$converged,
       relative_change = res$relative_change, aliased = aliased)
}

# Columns of the design that are aliased on the rows of the problem: a
# column of zeros, or one that a pivoted QR of the weighted cross-product
# (from the kernel, with fitted means 1/2: J = X'WX / (16 n)) scaled to unit
# diagonal finds dependent on earlier columns.
aliased_columns <- function(problem) {
  p <- ncol(problem$X)
  if (p == 0L) return(logical(0))
  n <- nrow(problem$X)
  C <- sandwich_hc0_logit_accumulate(problem$X, rep(0.5, n), problem$y, problem$w)$J
  scale <- sqrt(diag(C))
  aliased <- scale == 0
  idx <- which(!aliased)
  if (length(idx) > 1L) {
    Cs <- C[idx, idx] / outer(scale[idx], scale[idx])
    q <- qr(Cs, tol = 1e-13, LAPACK = FALSE)
    if (q$rank < length(idx)) aliased[idx[q$pivot[seq.int(q$rank + 1L, length(idx))]]] <- TRUE
  }
  aliased
}

# The default start: all coefficients 0 on small data. On large data, the
# estimates of fits to every 64th and then every 8th row (as far as those
# hold enough rows): Gauss-Newton's first steps, far from the minimum, are
# the slow ones, and on a subsample they cost a fraction of a pass over all
# rows; the fit of the last subsample is within sampling error of the full
# fit, a few fast steps away. When a subsample does not identify every
# coefficient, or its fit does not converge or saturates, the fit starts
# from 0 instead.
warm_start <- function(problem, control) {
  p <- ncol(problem$X)
  n <- nrow(problem$X)
  beta <- numeric(p)
  strides <- c(64L, 8L)
  for (k in strides[n %/% strides >= max(20000L, 500L * p)]) {
    rows <- seq.int(1L, n, by = k)
    sub <- list(X = problem$X[rows, , drop = FALSE], y = problem$y[rows],
                w = if (is.null(problem$w)) NULL else problem$w[rows],
                offset = if (is.null(problem$offset)) NULL else problem$offset[rows])
    if (any(aliased_columns(sub))) return(numeric(p))
    res <- gauss_newton(sub, beta, list(tol = 1e-4, maxit = 50L, trace = control$trace),
                        label = sprintf("every %dth row: ", k))
    if (!res$converged || length(saturated_rows(res$mu))) return(numeric(p))
    beta <- res$beta
  }
  beta
}

# X beta (+ offset) as a plain vector (its dim dropped in place, not by a
# copy).
linear_predictor <- function(X, beta, offset) {
  if (ncol(X)) {
    eta <- X %*% beta
    dim(eta) <- NULL
  } else {
    eta <- numeric(nrow(X))
  }
  if (is.null(offset)) eta else eta + offset
}

# For rows with linear predictor eta (and y, w): the fitted means, the
# weighted sum of squares of the residuals r_i and the per-row factors
# w_i r_i s_i of the gradient.
row_terms <- function(eta, y, w) {
  mu <- 1 / (1 + exp(-eta))  # plogis(eta) to the bit, without its checks per element
  r <- y - mu
  rss <- if (is.null(w)) sum(r * r) else sum(w * (r * r))
  v <- r * ((1 - mu) * mu)
  if (!is.null(w)) v <- w * v
  list(mu = mu, rss = rss, v = v)
}

# For the rows of X (and y, w, offset), at coefficients b: the linear
# predictor, fitted means, the residual sum of squares and the
# gradient sum_i w_i r_i s_i x_i.
evaluate_rows <- function(X, y, w, offset, b) {
  eta <- linear_predictor(X, b, offset)
  t <- row_terms(eta, y, w)
  list(eta = eta, mu = t$mu, rss = t$rss, g = drop(crossprod(X, t$v)))
}

# Rows per chunk of the per-row terms of an evaluation: all of them while a
# vector of them takes at most 32 MiB; beyond, 2^18 rows (vectors of 2 MiB).
# A vector over 32 MiB is always fresh memory from the system (glibc's
# malloc keeps none that large), whose page faults on large data cost more
# than the arithmetic on it; the chunks write into vectors allocated once
# per fit instead. The size depends on n alone, never on the machine.
evaluation_chunk_rows <- function(n) {
  if (n <= 4194304) n else 262144L
}

# The solution of (J + lambda diag(J)) delta = g, or NULL when that matrix
# is not numerically positive definite. The damping adds lambda times J's
# diagonal, with a floor (a column whose scores have all vanished would
# otherwise stay singular).
damped_step <- function(J, g, lambda) {
  if (lambda > 0) {
    d <- diag(J)
    diag(J) <- d + lambda * pmax(d, 1e-12 * max(d))
  }
  R <- tryCatch(chol(J), error = function(e) NULL)
  if (is.null(R) || !all(is.finite(R))) return(NULL)
  backsolve(R, backsolve(R, g, transpose = TRUE))
}

# The relative change sqrt(delta' A delta / S) of the step delta = A^-1 g
# (NULL when A is not positive definite); A = n J and g = n gradient, so
# delta' A delta = n delta' g.
relative_change <- function(step, g, rss, n) {
  if (rss == 0) 0 else if (is.null(step)) Inf else sqrt(max(0, sum(step * g)) * n / rss)
}

# The Gauss-Newton matrix A is computed afresh (a kernel call) at each
# iteration until steps are small and contract fast: once the relative
# change c of the last iteration was at most frozen_matrix_limit and had
# fallen by at least slow_contraction from the one before, the matrix of
# the last kernel call is kept. Over a step of relative change c the
# per-row factors s_i = mu_i (1 - mu_i) of A move by a relative amount of
# the order of c, so the kept matrix is that close to the current one: the
# steps it gives contract c at Gauss-Newton's rate plus about that much
# (a chord method), and the c it measures is within a factor 1 +- that of
# the current matrix's. A kept matrix whose step does not contract c by
# slow_contraction is replaced by the current one in the same iteration,
# and Newton steps (which need the current matrix) follow only slow
# contraction. On large data this spares all kernel calls but the first
# two or three: a fit converges in as many passes for the steps as before,
# with fewer for the matrix.
frozen_matrix_limit <- 1e-3

# (crit_before is Inf until an iteration has computed a matrix.)
matrix_is_reusable <- function(crit_before, rate_before) {
  crit_before <= frozen_matrix_limit && isTRUE(rate_before <= slow_contraction)
}

# Below this relative change a step changes S by less than its rounding
# error (c^2 = 16 eps): steps are then taken without comparing S.
resolution_limit <- 4 * sqrt(.Machine$double.eps)

# Near the minimum Gauss-Newton contracts the relative change by a constant
# factor, small on large data and close to 1 on small data with large
# residuals or means near 0 and 1 (the curvature term it leaves out). When a
# step contracted it by more than `slow_contraction` and not faster than the
# step before (by 2/3), the next step is Newton's, with the full Hessian,
# if that is positive definite: far from the minimum steps contract slowly
# but faster and faster, and Newton's two more kernel calls would be wasted.
slow_contraction <- 0.1

newton_is_due <- function(rate, rate_before) {
  is.finite(rate) && is.finite(rate_before) && rate > slow_contraction &&
    rate > rate_before * 2 / 3
}

# The curvature term of the Hessian, (sum_i c_i x_i x_i') / n with
# c_i = w_i r_i s_i (1 - 2 mu_i), so that the Hessian of S / 2 is A - that:
# two kernel calls with fitted means 1/2 (s = 1/4, exactly) and prior
# weights 16 max(c, 0) and 16 max(-c, 0), whose J are the two signed parts.
curvature_term <- function(problem, mu) {
  c <- (problem$y - mu) * ((1 - mu) * mu) * (1 - 2 * mu)
  if (!is.null(problem$w)) c <- problem$w * c
  half <- rep(0.5, length(mu))
  size <- abs(c)  # 8 (|c| + c) is exactly 16 max(c, 0), and 8 (|c| - c) 16 max(-c, 0)
  positive <- sandwich_hc0_logit_accumulate(problem$X, half, problem$y, 8 * (size + c))$J
  negative <- sandwich_hc0_logit_accumulate(problem$X, half, problem$y, 8 * (size - c))$J
  positive - negative
}

# Minimises S from `beta`; see the comment at the top of the file. Returns
# the state at the last evaluation, the number of iterations (coefficients
# at which the relative change was computed), whether it fell to
# control$tol and its last value.
#
# The per-row state (linear predictor, fitted means) of the current
# coefficients and of a trial step are cur_* and try_*; an accepted
# step swaps them. On large data the linear predictor and the gradient are
# products with all of X (BLAS, no copy of X), and the fitted means and
# the gradient's per-row factors (try_v) are computed chunk by
# chunk (evaluation_chunk_rows()) into vectors allocated once, so that an
# iteration allocates one vector of n, the linear predictor.
gauss_newton <- function(problem, beta, control, label = "") {
  X <- problem$X
  n <- nrow(X)
  p <- ncol(X)
  ch <- chunk_bounds(n, evaluation_chunk_rows(n))
  chunked <- length(ch$start) > 1L
  cur_eta <- cur_mu <- try_eta <- try_mu <- try_v <- NULL
  if (chunked) {
    cur_mu <- numeric(n); try_mu <- numeric(n); try_v <- numeric(n)
  }
  # The trial state at b (try_*), and b, S and the gradient / n there.
  evaluate_trial <- function(b) {
    if (!chunked) {
      e <- evaluate_rows(X, problem$y, problem$w, problem$offset, b)
      try_eta <<- e$eta; try_mu <<- e$mu
      return(list(beta = b, rss = e$rss, g = e$g / n))
    }
    try_eta <<- linear_predictor(X, b, problem$offset)
    rss <- 0
    for (k in seq_along(ch$start)) {
      rows <- ch$start[k]:ch$end[k]
      t <- row_terms(try_eta[rows], problem$y[rows], problem$w[rows])
      try_mu[rows] <<- t$mu
      try_v[rows] <<- t$v
      rss <- rss + t$rss
    }
    list(beta = b, rss = rss, g = drop(crossprod(X, try_v)) / n)
  }
  accept <- function(trial) {
    state <<- trial
    swap <- cur_eta; cur_eta <<- try_eta; try_eta <<- swap
    swap <- cur_mu; cur_mu <<- try_mu; try_mu <<- swap
  }
  state <- NULL
  accept(evaluate_trial(beta))
  finish <- function(iter, converged, crit) {
    list(beta = state$beta, eta = cur_eta, mu = cur_mu, rss = state$rss, iter = iter,
         converged = converged, relative_change = crit)
  }
  if (p == 0L) return(finish(0L, TRUE, 0))
  # a trial lowers S, or the relative change is below what S resolves
  acceptable <- function(t) is.finite(t$rss) && (t$rss <= state$rss || crit <= resolution_limit)
  lambda <- 0
  crit_before <- Inf
  rate_before <- NA_real_
  newton_before <- FALSE
  converged <- FALSE
  J <- step <- crit <- rate <- g <- NULL
  J_iter <- 0L  # the iteration whose fitted means J was computed at
  # The undamped step of this iteration, its relative change and the rate
  # of that change, from the matrix at the current coefficients (`current`)
  # or the one kept.
  undamped_step <- function(current) {
    if (current) {
      J <<- sandwich_hc0_logit_accumulate(X, cur_mu, problem$y, problem$w)$J
      J_iter <<- iter
    }
    step <<- damped_step(J, g, 0)
    crit <<- relative_change(step, g, state$rss, n)
    rate <<- if (is.finite(crit_before)) crit / crit_before else NA_real_
  }
  for (iter in seq_len(control$maxit)) {
    g <- state$g
    undamped_step(!matrix_is_reusable(crit_before, rate_before))
    if (J_iter < iter && !(crit <= control$tol) && !(rate <= slow_contraction)) {
      undamped_step(TRUE)  # the kept matrix no longer gives fast steps
    }
    if (control$trace) {
      message(sprintf("%siteration %d: RSS %.10g, relative change %.3e%s%s%s", label, iter,
                      state$rss, crit,
                      if (J_iter < iter) sprintf(" (matrix of iteration %d)", J_iter) else "",
                      if (newton_before) ", after a Newton step" else "",
                      if (lambda > 0) sprintf(", damping %.1e", lambda) else ""))
    }
    # converged; or at the precision of the arithmetic, where even a Newton
    # step no longer halves the relative change
    if (crit <= control$tol ||
        (crit <= resolution_limit && newton_before && crit > crit_before / 2)) {
      converged <- TRUE
      break
    }
    if (iter == control$maxit) break
    newton <- if (newton_is_due(rate, rate_before)) {
      damped_step(J - curvature_term(problem, cur_mu), g, 0)
    }
    trial <- if (!is.null(newton)) evaluate_trial(state$beta + newton)
    newton_before <- !is.null(trial) && acceptable(trial)
    if (!newton_before) {
      repeat {  # Gauss-Newton, damped until S falls
        delta <- if (lambda == 0 && !is.null(step)) step else damped_step(J, g, max(lambda, 1e-8))
        trial <- if (!is.null(delta)) evaluate_trial(state$beta + delta)
        if (!is.null(trial) && acceptable(trial)) break
        if (J_iter < iter) {  # a kept matrix's step failed: the current one's before damping
          undamped_step(TRUE)
          next
        }
        lambda <- if (lambda == 0) 1e-3 else 10 * lambda
        if (lambda > 1e12) break
      }
      if (lambda > 1e12) break  # no step lowers S: a minimum to the precision of S
    }
    accept(trial)
    lambda <- if (lambda < 1e-6) 0 else lambda / 10
    crit_before <- crit
    rate_before <- rate
  }
  finish(iter, converged, crit)
}

# ---------------------------------------------------------------------------
# What the fit carries besides the estimates

# Whether the model frame's rows are named by the data: not when its row
# names are the automatic 1..n, which model.frame() stores as the integers
# 1..n (not in the compact form .row_names_info() reports as automatic)
# whenever it keeps every row. Naming per-row vectors by them would cost a
# string per row.
has_own_row_names <- function(mf) {
  rn <- attr(mf, "row.names")
  n <- length(rn)
  if (!is.integer(rn) || n == 0L) return(n > 0L)
  !(rn[1L] == 1L && rn[n] == n && !is.unsorted(rn, strictly = TRUE))
}

# Per-row vectors named by the data's own row names.
name_rows <- function(fit, mf) {
  if (!has_own_row_names(mf)) return(fit)
  nm <- row.names(mf)
  names(fit$fitted.values) <- nm
  names(fit$linear.predictors) <- nm
  names(fit$y) <- nm
  fit
}

# The clusters (lined up with the model's rows and checked on its rows of
# non-zero weight) and the default type of the robust covariance.
set_inference <- function(fit, cluster, type) {
  if (!is.null(cluster)) {
    cols <- cluster_columns(cluster, length(fit$y), fit, fit$na.action)
    keep <- if (is.null(fit$prior.weights)) NULL else fit$prior.weights != 0
    cluster_terms(cols, keep)  # stops on NA clusters of rows of non-zero weight
    fit$cluster <- cols
    fit$cluster_label <- cluster_label(cluster, cols)
  }
  fit$type <- default_type(type, !is.null(cluster))
  fit
}

# "~ ID", or the names of the cluster variables.
cluster_label <- function(cluster, cols) {
  if (inherits(cluster, "formula")) return(paste(deparse(cluster, width.cutoff = 500L), collapse = ""))
  paste(names(cols), collapse = " + ")
}

# The type the methods use when none is given: "CR2" with clusters, "HC3"
# without. With clusters a given type is named as clubSandwich names it:
# vcov_cl()'s HC0 (with its G / (G - 1) factor) is CR1, HC1 is CR1S
# (Stata's), HC2 is CR2 and HC3 is CR3.
default_type <- function(type, clustered) {
  if (is.null(type)) return(if (clustered) "CR2" else "HC3")
  choices <- if (clustered) c("CR0", "CR1", "CR1S", "CR2", "CR3", "HC0", "HC1", "HC2", "HC3")
             else hc_types
  if (!is.character(type) || length(type) != 1L || is.na(type) || !type %in% choices) {
    abort("bad_input", "type must be one of ", name_list(choices, max = 12L),
          if (clustered) " with a cluster" else " without a cluster", ".")
  }
  if (!clustered) return(type)
  switch(type, HC0 = "CR1", HC1 = "CR1S", HC2 = "CR2", HC3 = "CR3", type)
}

report_fit_problems <- function(fit, keep) {
  if (!fit$converged) {
    warn("not_converged",
         sprintf(paste0("logit_ls() did not converge in %d iterations: the last relative change ",
                        "was %.2e (tol = %g). Its estimates and covariance are not reliable; ",
                        "see ?logit_ls_control."),
                 fit$iter, fit$relative_change, fit$control$tol))
  }
  sat <- saturated_rows(fit$fitted.values)
  if (!is.null(keep)) sat <- sat[keep[sat]]
  if (length(sat)) warn("saturated", saturation_message(sat, "logit_ls() fit"))
}

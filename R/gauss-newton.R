# The fitter's iteration: Gauss-Newton steps whose matrix comes from the
# HC0 kernel, and the whole rule for when it has converged. Written below
# for least squares; for maximum likelihood (R/models.R) the objective is
# the deviance, the kernel's weights make its matrix the Hessian of half
# the deviance (Fisher's information, for the canonical link), so every
# step is Newton's (rows$newton), halved instead of damped where it would
# not lower the deviance, and the relative change c is sqrt(delta' A delta
# / D): c^2 is the fall of the deviance the step would make, relative to D.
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
# together; or, below the resolution of S, when even a Newton step no longer
# halves c. Either way no row whose fitted mean is near 0 or 1 may still move
# by 0.1 or more in the linear predictor under the next step: those rows'
# scores are too small to show in c. The iterations go on until they settle,
# or stop when their moves do not shrink, which is quasi-separation
# (R/saturation.R). Once steps are small and fast, A is kept from an earlier
# iteration (frozen_matrix_limit).
#
# Reproducibility: the kernel's J is the same to the last bit on every
# instruction-set path and build; g (crossprod) and the linear predictor
# (%*%) go through BLAS, S through sum(), the step through LAPACK on a
# p x p matrix and the fitted means as 1 / (1 + exp(-eta)) (plogis()'s own
# arithmetic), with the platform's exp(). All of it is deterministic on one
# machine, so a fit gives the same bits on every path and build of the
# package there; across machines it is as reproducible as R's BLAS, LAPACK,
# sum() and exp() are.

#' Settings of the logit_ls() and logit_ml() iterations
#'
#' The `control` of [logit_ls()] and [logit_ml()] (and of their `.fit()`
#' functions) takes these settings.
#'
#' @param tol Convergence tolerance on the relative change that one more
#'   step would make (see "Algorithm and convergence" in [logit_ls()] and
#'   [logit_ml()]): a positive number, by default \eqn{10^{-10}}.
#' @param maxit Maximum number of iterations (coefficients at which the
#'   relative change is computed), by default 100.
#' @param trace `TRUE` to report, for each iteration, the residual sum of
#'   squares (the deviance for [logit_ml()]), the relative change and the
#'   damping, as messages.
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

# The settings of the iterations, checked: a list of tol, maxit and trace.
fit_control <- function(control) {
  control <- as.list(control)
  unknown <- setdiff(names(control), names(formals(logit_ls_control)))
  if (length(unknown) || (length(control) && is.null(names(control)))) {
    abort("bad_input", "control takes tol, maxit and trace; got ",
          if (length(unknown)) name_list(unknown) else "unnamed values", ".")
  }
  do.call(logit_ls_control, control)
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

# Minimises S from `beta`: the iteration of gauss_newton_iteration(),
# started at beta, its first matrix checked by `check_first(J)` (which
# stops, or returns normally) when given. Returns the state at the last
# evaluation: coefficients, S, the number of iterations (coefficients at
# which the relative change was computed), whether it converged and the
# last relative change, the last undamped step, the rows that run away
# under it (quasi-separation), and what the rows keep of the last
# evaluation (for rows in memory, their linear predictor and fitted means).
# `rows` does the work over the rows: memory_rows() on the problem's
# design, or source_rows() (R/source-fit.R) on a source's snapshot.
gauss_newton <- function(problem, beta, control, label = "", check_first = NULL, rows = memory_rows(problem)) {
  it <- gauss_newton_iteration(rows, control, label,
                               if (rows$n >= 2^20) progress_steps(control$maxit, paste0(label, "fit")) else no_progress)
  it$start(beta)
  if (rows$p == 0L) return(it$result(0L, TRUE, 0))
  J <- it$first_matrix()
  if (!is.null(check_first)) check_first(J)
  it$run()
}

# The work over the rows of an iteration, for rows in memory: the problem's
# design, outcome, weights and offset. The per-row state (linear predictor,
# fitted means) of the current coefficients and of a trial step are cur_*
# and try_*; accept() swaps them. On large data the linear predictor and the
# gradient are products with all of X (BLAS, no copy of X), and the fitted
# means and the gradient's per-row factors (try_v) are computed chunk by
# chunk (evaluation_chunk_rows()) into vectors allocated once, so that an
# evaluation allocates one vector of n, the linear predictor.
#   evaluate(b)   the trial state at b; returns b, S and the gradient / n;
#   accept()      the trial state becomes the current one;
#   matrix()      the Gauss-Newton matrix / n at the current state (a
#                 kernel call: matrix_free is FALSE, so the iteration keeps
#                 one while it may);
#   curvature()   the curvature term of the Hessian / n there;
#   runaway(step) the rows near 0 or 1 that `step` moves towards them
#                 (runaway_moves());
#   state()       the current linear predictor and fitted means.
memory_rows <- function(problem) {
  X <- problem$X
  model <- problem_model(problem)
  n <- nrow(X)
  size <- evaluation_chunk_rows(n)
  chunked <- n > size
  cur_eta <- cur_mu <- try_eta <- try_mu <- try_v <- NULL
  if (chunked) {
    cur_mu <- numeric(n); try_mu <- numeric(n); try_v <- numeric(n)
  }
  list(
    n = n, p = ncol(X), matrix_free = FALSE, newton = model$newton, objective = model$trace_name,
    evaluate = function(b) {
      if (!chunked) {
        e <- evaluate_rows(X, problem$y, problem$w, problem$offset, b, model)
        try_eta <<- e$eta; try_mu <<- e$mu
        return(list(beta = b, rss = e$rss, g = e$g / n))
      }
      try_eta <<- linear_predictor(X, b, problem$offset)
      rss <- 0
      visit_rows(n, size, function(at, rows) {
        t <- model$row_terms(try_eta[rows], problem$y[rows], problem$w[rows])
        try_mu[rows] <<- t$mu
        try_v[rows] <<- t$v
        rss <<- rss + t$rss
      })
      list(beta = b, rss = rss, g = drop(crossprod(X, try_v)) / n)
    },
    accept = function() {
      swap <- cur_eta; cur_eta <<- try_eta; try_eta <<- swap
      swap <- cur_mu; cur_mu <<- try_mu; try_mu <<- swap
    },
    matrix = function() {
      sandwich_hc0_logit_accumulate(X, cur_mu, problem$y, model$kernel_weights(problem$w, cur_mu))$J
    },
    curvature = function() curvature_term(problem, cur_mu),
    runaway = function(step) runaway_moves(X, problem$y, cur_mu, step),
    state = function() list(eta = cur_eta, mu = cur_mu))
}

# The state of one minimisation and its steps, over `rows` (memory_rows()
# or source_rows()), each iteration reported to `progress`.
gauss_newton_iteration <- function(rows, control, label, progress = no_progress) {
  n <- rows$n
  state <- NULL                 # beta, S and the gradient / n at the current coefficients
  lambda <- 0                   # the damping
  crit <- rate <- NA_real_      # this iteration's relative change, and its rate
  crit_before <- Inf            # the last iteration's (Inf until a matrix has been computed)
  rate_before <- NA_real_
  newton_before <- FALSE        # whether the last step was Newton's
  J <- step <- NULL             # the matrix in use and its undamped step
  last_step <- NULL             # the last undamped step there was (step may be NULL)
  J_iter <- 0L                  # the iteration whose fitted means J was computed at
  iter <- 1L
  runaway <- list(rows = integer(0), move = numeric(0))  # rows the step moves to 0 or 1
  first_move <- NA_real_        # the largest such move when first seen
  moving_since <- NA_integer_   # the iteration it was first seen at

  accept <- function(trial) {
    state <<- trial
    rows$accept()
  }
  current_matrix <- function() {
    J <<- rows$matrix()
    J_iter <<- iter
    J
  }
  # The undamped step of this iteration, its relative change and the rate
  # of that change, from the matrix at the current coefficients (`fresh`)
  # or the one in use.
  measure <- function(fresh) {
    if (fresh) current_matrix()
    step <<- damped_step(J, state$g, 0)
    if (!is.null(step)) last_step <<- step
    crit <<- relative_change(step, state$g, state$rss, n)
    rate <<- if (is.finite(crit_before)) crit / crit_before else NA_real_
  }
  # This iteration's matrix and step: the kept matrix while it may be
  # reused (never where the current one costs nothing more), replaced by
  # the current one when its step is not fast enough.
  measure_iteration <- function() {
    fresh <- J_iter < iter && (rows$matrix_free || !matrix_is_reusable(crit_before, rate_before))
    measure(fresh)
    if (J_iter < iter && !(crit <= control$tol) && !(rate <= slow_contraction)) measure(TRUE)
  }
  report <- function() {
    progress(1, sprintf("%siteration %d: relative change %.1e", label, iter, crit))
    if (!control$trace) return(invisible())
    message(sprintf("%siteration %d: %s %.10g, relative change %.3e%s%s%s", label, iter,
                    if (is.null(rows$objective)) "RSS" else rows$objective, state$rss, crit,
                    if (J_iter < iter) sprintf(" (matrix of iteration %d)", J_iter) else "",
                    if (newton_before && !isTRUE(rows$newton)) ", after a Newton step" else "",
                    if (lambda > 0) sprintf(", damping %.1e", lambda) else ""))
  }
  # converged; or at the precision of the arithmetic, where even a Newton
  # step no longer halves the relative change
  has_converged <- function() {
    crit <= control$tol || (crit <= resolution_limit && newton_before && crit > crit_before / 2)
  }
  # a trial lowers S, or the relative change is below what S resolves
  acceptable <- function(t) {
    !is.null(t) && is.finite(t$rss) && (t$rss <= state$rss || crit <= resolution_limit)
  }
  # A Newton step when it is due and lowers S, or NULL.
  newton_trial <- function() {
    if (!newton_is_due(rate, rate_before)) return(NULL)
    delta <- damped_step(J - rows$curvature(), state$g, 0)
    trial <- if (!is.null(delta)) rows$evaluate(state$beta + delta)
    if (acceptable(trial)) trial
  }
  # A Gauss-Newton step, damped until it lowers S (a kept matrix whose step
  # fails is replaced by the current one first); NULL when no damping
  # lowers S: a minimum to the precision of S. Where the matrix is the
  # Hessian (rows$newton), its step is halved instead.
  damped_trial <- function() {
    if (isTRUE(rows$newton) && !is.null(step)) return(halved_trial())
    repeat {
      delta <- if (lambda == 0 && !is.null(step)) step else damped_step(J, state$g, max(lambda, 1e-8))
      trial <- if (!is.null(delta)) rows$evaluate(state$beta + delta)
      if (acceptable(trial)) return(trial)
      if (J_iter < iter) {
        measure(TRUE)
        next
      }
      lambda <<- if (lambda == 0) 1e-3 else 10 * lambda
      if (lambda > 1e12) return(NULL)
    }
  }
  # A Newton step halved until it lowers the objective (a kept matrix whose
  # step fails is replaced by the current one first; halving by a power of
  # two is exact); NULL when 40 halvings do not: a minimum to the precision
  # of the objective. A current matrix that is not positive definite has no
  # step: Levenberg-Marquardt's damping then.
  halved_trial <- function() {
    k <- 0
    repeat {
      trial <- rows$evaluate(state$beta + step / 2^k)
      if (acceptable(trial)) return(trial)
      if (J_iter < iter) {
        measure(TRUE)
        if (is.null(step)) return(damped_trial())
        next
      }
      k <- k + 1
      if (k > max_halvings) return(NULL)
    }
  }
  # One iteration's step from the current coefficients; FALSE when none
  # lowers S. Where the matrix is the Hessian, every step is Newton's.
  take_step <- function() {
    trial <- if (!isTRUE(rows$newton)) newton_trial()
    newton_before <<- isTRUE(rows$newton) || !is.null(trial)
    if (is.null(trial)) trial <- damped_trial()
    if (is.null(trial)) return(FALSE)
    accept(trial)
    lambda <<- if (lambda < 1e-6) 0 else lambda / 10
    crit_before <<- crit
    rate_before <<- rate
    TRUE
  }
  # Whether the rows near 0 or 1 have settled: the step moves none of them
  # by runaway_step or more. Otherwise the first such move is kept, to tell
  # quasi-separation (moves that do not shrink) from a slow minimum. An
  # iteration can lack a step (with the running rows' scores gone its matrix
  # is not numerically positive definite): the last step there was stands
  # for it, so that where a run of iterations ends does not decide whether
  # rows run away.
  settled <- function() {
    runaway <<- rows$runaway(last_step)
    if (!length(runaway$rows)) return(TRUE)
    if (is.na(moving_since)) {
      moving_since <<- iter
      first_move <<- max(runaway$move)
    }
    FALSE
  }
  separated <- function() {
    !is.na(moving_since) && iter - moving_since >= separation_steps && max(runaway$move) >= first_move / 2
  }
  # `separation`: the fit stopped because the rows near 0 or 1 keep moving;
  # `running`: it ran out of iterations with such rows.
  result <- function(iter, converged, crit, separation = FALSE, running = FALSE) {
    out <- list(beta = state$beta, rss = state$rss, iter = iter, converged = converged,
                relative_change = crit, step = last_step,
                runaway = if (separation || running) runaway$rows else integer(0),
                runaway_used = if (separation || running) runaway$used, separated = separation)
    c(out, rows$state())
  }
  list(
    start = function(beta) accept(rows$evaluate(beta)),
    first_matrix = current_matrix,
    result = result,
    run = function() {
      converged <- separation <- FALSE
      for (i in seq_len(control$maxit)) {
        iter <<- i
        measure_iteration()
        report()
        if (has_converged()) {
          if (settled()) {
            converged <- TRUE
            break
          }
          if (separation <- separated()) break
        }
        if (i == control$maxit || !take_step()) break
      }
      # out of iterations with rows still running to 0 or 1 (as under complete
      # separation, where S falls to 0 and the relative change stays near 1)
      running <- !converged && !separation && !settled()
      result(iter, converged, crit, separation, running)
    })
}

# The halvings of a Newton step tried before it counts as failed.
max_halvings <- 40L

newton_is_due <- function(rate, rate_before) {
  is.finite(rate) && is.finite(rate_before) && rate > slow_contraction &&
    rate > rate_before * 2 / 3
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

# plogis(eta) to the bit, without its checks per element.
logistic <- function(eta) 1 / (1 + exp(-eta))

# For the rows of X (and y, w, offset), at coefficients b: the linear
# predictor, fitted means, the objective (`rss`) and the gradient
# sum_i v_i x_i, with the per-row terms of `model` (R/models.R).
evaluate_rows <- function(X, y, w, offset, b, model) {
  eta <- linear_predictor(X, b, offset)
  t <- model$row_terms(eta, y, w)
  list(eta = eta, mu = t$mu, rss = t$rss, g = drop(crossprod(X, t$v)))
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

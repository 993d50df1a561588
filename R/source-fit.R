# logit_ls() on rows read from a source (R/sources.R): each evaluation of
# the iteration is one pass over the source in the fixed block order of
# R/blocks.R, so the coefficients, the fitted means and every covariance
# are the same bits for the same rows in the same order, whatever source,
# chunk size, shards or workers deliver them.

fit_source <- function(rows, formula, model, cluster, type, start, control, call) {
  model <- scan_source(rows, model)
  k <- length(model$coef_names)
  run_shards <- shard_runner(cluster_block_bytes(model, k))
  if (model$n <= k) {
    abort("too_few_rows", "The source has ", model$n, " row(s) that take part, not more than the ",
          k, " coefficients.")
  }
  est <- if (several_blocks(model$n)) fit_blocks(rows, model, start, control, run_shards)
         else fit_one_block(rows, model, start, control, run_shards)
  structure(list(
    coefficients = stats::setNames(est$beta, model$coef_names), rss = est$rss, iter = est$iter,
    converged = est$converged, relative_change = est$crit, n = model$n, df.residual = model$n - k,
    J = est$J, V = est$V, clusters = est$clusters, G = length(model$clusters),
    rows = rows, source_model = model, formula = formula, call = call, control = control,
    cluster_label = if (!is.null(model$cluster)) model$cluster, cache = new.env(parent = emptyenv()),
    type = resolve_type(type, !is.null(model$cluster),
                        default = if (is.null(model$cluster)) "HC3" else "CR2")$name),
    class = "logit_ls_rows")
}

# The size of a block's per-cluster sums of `width` columns (none without
# clusters): a row for each of its clusters.
cluster_block_bytes <- function(model, width) {
  if (is.null(model$cluster)) 0 else 8 * width * min(length(model$clusters), block_size)
}

# A source of more than one block: Gauss-Newton passes in the block order.
fit_blocks <- function(rows, model, start, control, run_shards) {
  est <- iterate_source(rows, model, source_start(rows, model, start, control), control, run_shards)
  if (!est$converged) {
    warn("not_converged", sprintf(paste0("logit_ls() fit did not converge in %d iterations: the last ",
                                         "relative change was %.2e (tol = %g)."),
                                  est$iter, est$crit, control$tol))
  }
  est
}

# A source of one block is the same rows as a data frame in memory, and is
# fitted as they are there: its rows read in one pass, the in-memory
# fitter's coefficients (with its warnings), and the kernel's J and V at
# them, as the in-memory estimators form them. Its covariances and tests
# are those of the rows in memory too (one_block_data()).
fit_one_block <- function(rows, model, start, control, run_shards) {
  d <- source_rows(rows, model, run_shards)
  if (!is.null(start)) check_start_values(start, length(model$coef_names))
  fit <- fit_design(d$X, d$y, d$w, d$offset, start, control)
  beta <- unname(fit$coefficients)
  beta[fit$aliased] <- 0
  parts <- kernel_parts(prepare_rows(estimator_data(d, beta, model)$d, NULL))
  if (any(fit$aliased)) {  # named as for several blocks: a zero column, or aliased ones
    check_source_design(parts$J, model$coef_names)
    stop_aliased(model$coef_names[fit$aliased])
  }
  report_fit_problems(fit, "logit_ls() fit", control$tol)
  list(beta = beta, rss = fit$rss, J = parts$J, V = parts$V, clusters = NULL, iter = fit$iter,
       converged = fit$converged, crit = fit$relative_change)
}

# The start: `start` when given, else the fit to the source's first block of
# rows when that converges with every coefficient identified, else 0. The
# first block is the same rows however the source is read, so the start is
# too.
source_start <- function(rows, model, start, control) {
  k <- length(model$coef_names)
  if (!is.null(start)) return(check_start_values(start, k))
  first <- first_rows(rows, model, block_size)
  fit <- tryCatch(suppressWarnings(logit_ls.fit(first$X, first$y, first$w, first$offset,
                                                control = list(tol = 1e-8, maxit = 50L))),
                  error = function(e) NULL)
  if (is.null(fit) || !fit$converged || any(fit$aliased)) return(numeric(k))
  unname(fit$coefficients)
}

check_start_values <- function(start, k) {
  if (!is.numeric(start) || length(start) != k || !all(is.finite(start))) {
    abort("bad_input", "start must hold one finite number per coefficient (", k, ").")
  }
  as.double(start)
}

# Every row of the source, read in one pass that checks that no shard
# changed: for a source of one block.
source_rows <- function(rows, model, run_shards) {
  source_pass(rows, model, function(d) d, function(total, d) d, run_shards)
}

# The rows `d` of a source of one block as the estimators of in-memory fits
# take them, at coefficients beta: the fitted means formed as the in-memory
# fitter forms them (through BLAS, which on some machines rounds otherwise
# than block_means()), and the cluster codes.
estimator_data <- function(d, beta, model) {
  data <- matrix_data(d$X, logistic(linear_predictor(d$X, beta, d$offset)), d$y, d$w)
  data$coef_names <- model$coef_names
  list(d = data, cluster = if (!is.null(model$cluster)) stats::setNames(list(d$cluster), model$cluster))
}

# The first `m` rows that take part, reading no further than they lie.
first_rows <- function(rows, model, m) {
  got <- list()
  count <- 0
  tryCatch(for (shard in rows$shards) {
    read_shard(shard, function(chunk) {
      d <- chunk_design(model, chunk, shard)
      d <- design_rows(d, 1L, min(n_rows(d), m - count))
      got[[length(got) + 1L]] <<- d
      count <<- count + n_rows(d)
      if (count >= m) stop(structure(class = c("quorvantis_enough", "condition"), list(message = "", call = NULL)))
    })
  }, quorvantis_enough = function(e) NULL)
  bind_designs(got)
}

# What one block adds to an evaluation at beta: the augmented kernel's J and
# V (the design with the column z = r / s appended, whose J holds the
# Gauss-Newton matrix, the gradient and the sum of squares in one call), the
# weighted sum of squared residuals in row order, and with clusters each
# cluster's score sums.
evaluation_block <- function(d, beta, several, clustered) {
  mu <- block_means(d, beta)
  r <- d$y - mu
  s <- (1 - mu) * mu
  z <- r / s
  z[!is.finite(z)] <- 0  # rows with s = 0 (or subnormal) add nothing to the matrix
  K <- block_kernel(cbind(d$X, z), mu, d$y, d$w, several)
  rr <- if (is.null(d$w)) r * r else d$w * (r * r)
  list(J = K$J, V = K$V, rss = ordered_totals(rr),
       clusters = if (clustered) cluster_score_sums(d, r, s))
}

# The fitted means of a block's rows at beta: plogis() of the linear
# predictor, to the bit.
block_means <- function(d, beta) logistic(ordered_predictor(d$X, beta, d$offset))

# X beta (+ offset) column by column, in a fixed order per row: the same
# bits for a row whatever block or chunk holds it (a BLAS product may sum a
# row's terms in an order that depends on its position).
ordered_predictor <- function(X, beta, offset) {
  eta <- numeric(nrow(X))
  for (j in seq_along(beta)) eta <- eta + X[, j] * beta[j]
  if (is.null(offset)) eta else eta + offset
}

# Each cluster's sum of w_i r_i d_i over the block's rows, in row order.
cluster_score_sums <- function(d, r, s) {
  v <- if (is.null(d$w)) r else d$w * r
  rowsum((d$X * s) * v, d$cluster, reorder = TRUE)
}

# One evaluation: a pass at beta, its sums in the block order, kernel sums
# divided by n.
evaluate_source <- function(rows, model, beta, run_shards) {
  several <- several_blocks(model$n)
  clustered <- !is.null(model$cluster)
  start <- if (clustered) list(clusters = matrix(0, length(model$clusters), length(beta)))
  total <- source_pass(rows, model, function(d) evaluation_block(d, beta, several, clustered),
                       function(total, b) add_sums(total %||% start, b),
                       run_shards)
  if (several) {
    total$J <- total$J / model$n
    total$V <- total$V / model$n
  }
  k <- length(beta)
  list(beta = beta, rss = total$rss[[1L]], A = total$J[seq_len(k), seq_len(k), drop = FALSE],
       g = total$J[seq_len(k), k + 1L], V = total$V[seq_len(k), seq_len(k), drop = FALSE],
       clusters = total$clusters)
}

# Gauss-Newton from beta, damped (Levenberg-Marquardt) when a step does not
# lower S, until the relative change is at most control$tol, or stalls at
# the precision of S (below resolution_limit without halving).
iterate_source <- function(rows, model, beta, control, run_shards) {
  n <- model$n
  state <- evaluate_source(rows, model, beta, run_shards)
  check_source_design(state$A, model$coef_names)
  lambda <- 0
  crit_before <- Inf
  converged <- FALSE
  iter <- 0L
  for (iter in seq_len(control$maxit)) {
    step <- damped_step(state$A, state$g, 0)
    crit <- relative_change(step, state$g, state$rss, n)
    if (control$trace) message(sprintf("iteration %d: RSS %.10g, relative change %.3e", iter, state$rss, crit))
    if (crit <= control$tol || (crit <= resolution_limit && crit > crit_before / 2)) {
      converged <- TRUE
      break
    }
    if (iter == control$maxit) break
    trial <- NULL
    repeat {
      delta <- if (lambda == 0 && !is.null(step)) step else damped_step(state$A, state$g, max(lambda, 1e-8))
      if (!is.null(delta)) {
        trial <- evaluate_source(rows, model, state$beta + delta, run_shards)
        if (is.finite(trial$rss) && (trial$rss <= state$rss || crit <= resolution_limit)) break
      }
      trial <- NULL
      lambda <- if (lambda == 0) 1e-3 else 10 * lambda
      if (lambda > 1e12) break
    }
    if (is.null(trial)) break
    state <- trial
    lambda <- if (lambda < 1e-6) 0 else lambda / 10
    crit_before <- crit
  }
  c(state[c("beta", "rss", "clusters")],
    list(J = state$A, V = state$V, iter = iter, converged = converged, crit = crit))
}

# A design whose Gauss-Newton matrix at the start is singular cannot be
# fitted from a source (in memory, aliased columns are dropped; here the
# rows are not at hand to find them again): an error naming the columns.
check_source_design <- function(A, coef_names) {
  scale <- sqrt(diag(A))
  if (!all(is.finite(A))) {
    abort("bread", "The Gauss-Newton matrix is not finite at the start: check the scale of ",
          name_list(coef_names[!is.finite(scale)]), ".")
  }
  zero <- which(scale == 0)
  if (length(zero)) {
    abort("bread", "Coefficient(s) ", name_list(coef_names[zero]), " have a zero column of the design ",
          "on every row that takes part: drop them from the formula.")
  }
  dependent <- dependent_columns(A, scale)
  if (length(dependent)) stop_aliased(coef_names[dependent])
}

stop_aliased <- function(names) {
  abort("bread", "Coefficient(s) ", name_list(names), " are aliased with the others ",
        "(their columns are collinear on the rows that take part): drop them from the formula.")
}

# logit_ls() on rows read from a source (R/sources.R). The first pass reads
# the source once and keeps its rows that take part in the fit's snapshot
# (R/snapshot.R); the fit starts from a fit to rows spread over the whole
# source, and each evaluation of the iteration (R/gauss-newton.R, the one of
# in-memory fits, with its damping, Newton steps and check of rows running
# to 0 or 1) is one pass over the snapshot in the fixed block order of
# R/blocks.R. So the coefficients, the fitted means and every covariance
# are the same bits for the same rows in the same order, whatever source,
# chunk size, shards or workers deliver them.

fit_source <- function(rows, formula, model, cluster, type, start, control, call,
                       record = model_records$logit_ls) {
  model$record <- record$name  # (a name: the passes' steps carry it to workers)
  snapshot <- new_snapshot()
  done <- FALSE
  on.exit(if (!done) unlink(snapshot$dir, recursive = TRUE))  # a fit that fails leaves no snapshot
  model <- snapshot_source(rows, model, snapshot$dir)
  k <- length(model$coef_names)
  if (model$n <= k) {
    abort("too_few_rows", "The source has ", model$n, " row(s) that take part, not more than the ",
          k, " coefficients.")
  }
  est <- if (several_blocks(model$n)) fit_blocks(model, start, control) else fit_one_block(model, start, control)
  snapshot$clusters <- model$snapshot$clusters
  done <- TRUE
  structure(c(
    list(coefficients = stats::setNames(est$beta, model$coef_names)),
    stats::setNames(list(est$rss), record$objective),  # rss, or deviance
    list(iter = est$iter, converged = est$converged, relative_change = est$crit, separation = est$separation,
         nobs = model$n, df.residual = model$n - k, rank = k, J = est$J, V = est$V, rows = rows,
         source_model = model, snapshot = snapshot, formula = formula, call = call, control = control,
         cluster_label = if (!is.null(model$cluster)) cluster_label(cluster, source_clusters(model$cluster)),
         cache = new.env(parent = emptyenv()), type = fit_type(type, !is.null(model$cluster)))),
    class = c(record$source_class, "quorvantis_source_fit", "quorvantis_fit"))
}

# The model record (R/models.R) of a source's model.
source_record <- function(model) model_record(if (is.null(model$record)) "logit_ls" else model$record)

# A source of more than one block: the iteration of in-memory fits, each
# evaluation a pass over the snapshot.
fit_blocks <- function(model, start, control) {
  run_shards <- shard_runner()
  beta <- source_start(model, start, control)
  res <- gauss_newton(NULL, beta, control, rows = source_rows(model, run_shards),
                      check_first = function(J) check_source_design(J, model$coef_names))
  record <- source_record(model)
  est <- list(beta = res$beta, rss = res$rss, J = res$A, V = res$V, iter = res$iter, converged = res$converged,
              crit = res$relative_change, fitted.values = NULL,
              separation = source_separation(res, model, run_shards))
  report_fit_problems(est, paste0(record$name, "() fit"), control$tol, saturated = res$edge$saturated,
                      model = record)
  est
}

# A source of one block is the same rows as a data frame in memory, and is
# fitted as they are there: its rows read from the snapshot, the in-memory
# fitter's coefficients (with its warnings), and the kernel's J and V at
# them, as the in-memory estimators form them. Its covariances and tests
# are those of the rows in memory too (one_block_data()).
fit_one_block <- function(model, start, control) {
  d <- snapshot_rows(model, 1, model$n)
  if (!is.null(start)) check_start_values(start, length(model$coef_names))
  record <- source_record(model)
  fit <- fit_design(d$X, d$y, d$w, d$offset, start, control, record)
  beta <- unname(fit$coefficients)
  beta[fit$aliased] <- 0
  parts <- kernel_parts(prepare_rows(estimator_data(d, beta, model)$d, NULL))
  if (any(fit$aliased)) {  # named as for several blocks: a zero column, or aliased ones
    check_source_design(parts$J, model$coef_names)
    stop_aliased(model$coef_names[fit$aliased])
  }
  report_fit_problems(fit, paste0(record$name, "() fit"), control$tol, model = record)
  list(beta = beta, rss = fit[[record$objective]], J = parts$J, V = parts$V, iter = fit$iter, converged = fit$converged,
       crit = fit$relative_change, separation = fit$separation)
}

# The start: `start` when given, else the fit to rows spread over the whole
# source (sample_pieces pieces of sample_piece rows at even intervals, read
# from the snapshot) when that converges with every coefficient identified,
# else 0. The pieces are chosen by the rows' positions alone, so the start
# is the same however the source is read, cut or shared among workers.
sample_pieces <- 16L
sample_piece <- 4096L

source_start <- function(model, start, control) {
  k <- length(model$coef_names)
  if (!is.null(start)) return(check_start_values(start, k))
  sample <- spread_rows(model)
  fit <- tryCatch(suppressWarnings(fit_design(sample$X, sample$y, sample$w, sample$offset, NULL,
                                              fit_control(list(tol = 1e-8, maxit = 50L)), source_record(model))),
                  error = function(e) NULL)
  if (is.null(fit) || !fit$converged || any(fit$aliased)) return(numeric(k))
  unname(fit$coefficients)
}

# The rows of the pieces of source_start(), in order.
spread_rows <- function(model) {
  n <- model$n
  centres <- floor((2 * seq_len(sample_pieces) - 1) * n / (2 * sample_pieces))
  from <- pmax(1, centres - sample_piece / 2 + 1)
  to <- pmin(n, from + sample_piece - 1)
  bind_designs(lapply(seq_along(from), function(i) snapshot_rows(model, from[i], to[i])))
}

check_start_values <- function(start, k) {
  if (!is.numeric(start) || length(start) != k || !all(is.finite(start))) {
    abort("bad_input", "start must hold one finite number per coefficient (", k, ").")
  }
  as.double(start)
}

# The rows `d` of a source of one block as the estimators of in-memory fits
# take them, at coefficients beta: the fitted means formed as the in-memory
# fitter forms them (through BLAS, which on some machines rounds otherwise
# than block_means()), and the cluster codes.
estimator_data <- function(d, beta, model) {
  data <- matrix_data(d$X, logistic(linear_predictor(d$X, beta, d$offset)), d$y, d$w)
  data$prior <- data$weights
  data$weights <- source_record(model)$kernel_weights(data$weights, data$fitted)
  data$coef_names <- model$coef_names
  list(d = data, cluster = if (!is.null(model$cluster)) stats::setNames(list(d$cluster), model$cluster))
}

# ---------------------------------------------------------------------------
# The iteration's work over a snapshot

# The rows of gauss_newton() for a source of several blocks: each evaluation
# is a pass giving the Gauss-Newton matrix, the gradient, S and the meat at
# once (so the matrix costs nothing more, and the iteration never keeps an
# old one), with the rows whose fitted means are near 0 or 1; the Newton
# term and, when too many rows are near 0 or 1 to keep, their moves under a
# step are one more pass each.
source_rows <- function(model, run_shards) {
  cur <- trial <- NULL
  record <- source_record(model)
  list(
    n = model$n, p = length(model$coef_names), matrix_free = TRUE, newton = record$newton,
    objective = record$trace_name,
    evaluate = function(b) {
      trial <<- evaluate_source(model, b, run_shards)
      trial[c("beta", "rss", "g")]
    },
    accept = function() cur <<- trial,
    matrix = function() cur$A,
    curvature = function() source_curvature(model, cur$beta, run_shards),
    runaway = function(step) source_runaway(model, cur, step, run_shards),
    state = function() cur[c("A", "V", "edge")])
}

# One evaluation at beta: a pass, its sums in the block order, kernel sums
# divided by n: the Gauss-Newton matrix A and the meat V (over n), the
# gradient g (over n), S and the rows near 0 or 1 (`edge`).
evaluate_source <- function(model, beta, run_shards) {
  several <- several_blocks(model$n)
  record <- model$record
  total <- source_pass(model, with_only(function(d) evaluation_block(d, beta, several, record),
                                        beta = beta, several = several, record = record),
                       evaluation_totals, run_shards, label = "fit: an evaluation")
  if (several) {
    total$J <- total$J / model$n
    total$V <- total$V / model$n
  }
  k <- length(beta)
  list(beta = beta, rss = total$rss[[1L]], A = total$J[seq_len(k), seq_len(k), drop = FALSE],
       g = total$J[seq_len(k), k + 1L], V = total$V[seq_len(k), seq_len(k), drop = FALSE], edge = total$edge)
}

# What one block adds to an evaluation at beta: the augmented kernel's J and
# V (the design with the column z = r / s appended, whose J holds the
# matrix of the steps and the gradient in one call: with the model's kernel
# weights k, J's z column is sum k s^2 z x = sum k s r x, the score of
# either model), the objective's terms (record `record`: the weighted
# squared residuals, or the binomial deviance's) summed in row order, and
# its rows near 0 or 1.
evaluation_block <- function(d, beta, several, record = NULL) {
  model <- model_record(if (is.null(record)) "logit_ls" else record)
  mu <- block_means(d, beta)
  r <- d$y - mu
  s <- (1 - mu) * mu
  z <- r / s
  z[!is.finite(z)] <- 0  # rows with s = 0 (or subnormal) add nothing to the matrix
  K <- block_kernel(cbind(d$X, z), mu, d$y, model$kernel_weights(d$w, mu), several)
  list(J = K$J, V = K$V, rss = ordered_totals(model$objective_terms(d$y, mu, d$w)), m = n_rows(d),
       edge = edge_rows(d, mu))
}

# A block's rows whose fitted means are within runaway_mean of the outcome
# 0 or 1 they have (their X and y, `near` their positions in the block),
# and its saturated rows (saturated_rows()); NULL when it has none.
edge_rows <- function(d, mu) {
  if (!isTRUE(min(mu) < runaway_mean || max(mu) > 1 - runaway_mean)) return(NULL)
  near <- which((mu < runaway_mean & d$y == 0) | (mu > 1 - runaway_mean & d$y == 1))
  list(near = near, X = d$X[near, , drop = FALSE], y = d$y[near], saturated = saturated_rows(mu))
}

# The evaluation's running total: the sums (add_sums()), and the rows near 0
# or 1 by their positions among all rows taking part, kept while they are
# at most block_size (beyond, only that there are more: `overflow`), with
# the number of saturated rows and the first of them.
evaluation_totals <- function(total, b) {
  before <- total$before %||% 0
  edge <- b$edge
  total <- add_sums(total, b[c("J", "V", "rss")])
  total$before <- before + b$m
  if (is.null(edge)) return(total)
  e <- total$edge %||% list(positions = numeric(0), X = NULL, y = numeric(0), count = 0, overflow = FALSE,
                            saturated = list(rows = numeric(0), count = 0))
  e$count <- e$count + length(edge$near)
  if (!e$overflow && e$count > block_size) {
    e[c("positions", "X", "y")] <- list(numeric(0), NULL, numeric(0))
    e$overflow <- TRUE
  }
  if (!e$overflow && length(edge$near)) {
    e$positions <- c(e$positions, before + edge$near)
    e$X <- rbind(e$X, edge$X)
    e$y <- c(e$y, edge$y)
  }
  e$saturated$count <- e$saturated$count + length(edge$saturated)
  e$saturated$rows <- utils::head(c(e$saturated$rows, before + edge$saturated), 8L)
  total$edge <- e
  total
}

# The rows near 0 or 1 that `step` moves by runaway_step or more towards
# their outcome, from the current evaluation's rows near 0 or 1 (or, when
# there were too many to keep, one more pass): their positions (`rows`), how
# far they move (`move`) and which columns are non-zero on them (`used`).
source_runaway <- function(model, cur, step, run_shards) {
  edge <- cur$edge
  if (is.null(edge) || !edge$count || is.null(step) || !all(is.finite(step))) {
    return(list(rows = integer(0), move = numeric(0)))
  }
  if (!edge$overflow) return(runaway_of(edge$X, edge$y, edge$positions, step))
  beta <- cur$beta
  total <- source_pass(model, with_only(function(d) {
    e <- edge_rows(d, block_means(d, beta))
    list(m = n_rows(d), runaway = if (!is.null(e) && length(e$near)) runaway_of(e$X, e$y, e$near, step))
  }, beta = beta, step = step), function(total, b) {
    before <- total$before %||% 0
    r <- b$runaway
    if (!is.null(r)) {
      total$rows <- c(total$rows, before + r$rows)
      total$move <- c(total$move, r$move)
      total$used <- (total$used %||% FALSE) | r$used
    }
    total$before <- before + b$m
    total
  }, run_shards, label = "fit: rows running to 0 or 1")
  list(rows = total$rows %||% integer(0), move = total$move %||% numeric(0), used = total$used)
}

# The rows of X (with outcomes y, at positions `at`) that `step` moves by
# runaway_step or more towards their outcome, as runaway_moves() finds them.
runaway_of <- function(X, y, at, step) {
  move <- drop(X %*% step)
  towards <- ifelse(y == 1, move, -move)
  running <- towards >= runaway_step
  list(rows = at[running], move = towards[running], used = colSums(X[running, , drop = FALSE] != 0) > 0)
}

# The fit's separation (as separation_of() gives it for rows in memory),
# the rows by their positions among the rows taking part; the coefficients
# the other rows leave unidentified come from their cross-product, one
# more pass (in which each block finds its running rows again, by the rule
# of source_runaway()).
source_separation <- function(res, model, run_shards) {
  if (!length(res$runaway)) return(NULL)
  size <- abs(res$step) * res$runaway_used
  beta <- res$beta
  step <- res$step
  C <- source_pass(model, with_only(function(d) {
    e <- edge_rows(d, block_means(d, beta))
    running <- if (!is.null(e) && length(e$near)) runaway_of(e$X, e$y, e$near, step)$rows
    list(C = crossprod(if (length(running)) d$X[-running, , drop = FALSE] else d$X))
  }, beta = beta, step = step), add_sums, run_shards, label = "fit: the coefficients of separated rows")$C
  list(rows = res$runaway, coefficients = model$coef_names[which(size >= 0.1 * max(size))],
       unidentified = model$coef_names[unidentified_columns(C)], confirmed = res$separated)
}

# The curvature term of the Hessian at beta (curvature_term()) over all
# rows, in the block order: its two signed parts summed separately over the
# blocks, then subtracted, over n.
source_curvature <- function(model, beta, run_shards) {
  several <- several_blocks(model$n)
  total <- source_pass(model, with_only(function(d) {
    mu <- block_means(d, beta)
    c <- (d$y - mu) * ((1 - mu) * mu) * (1 - 2 * mu)
    if (!is.null(d$w)) c <- d$w * c
    half <- rep(0.5, length(mu))
    size <- abs(c)  # 8 (|c| + c) is exactly 16 max(c, 0), and 8 (|c| - c) 16 max(-c, 0)
    list(P = block_kernel(d$X, half, d$y, 8 * (size + c), several)$J,
         N = block_kernel(d$X, half, d$y, 8 * (size - c), several)$J)
  }, beta = beta, several = several), add_sums, run_shards, label = "fit: a Newton step")
  C <- total$P - total$N
  if (several) C / model$n else C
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

# ---------------------------------------------------------------------------
# What a maximum-likelihood fit to a source reports besides its estimates

# The null deviance (NA for a model with an intercept and an offset, whose
# null fit is a fit of its own), its degrees of freedom, whether the
# outcome is fractional and the AIC (NA then), from one pass over the
# snapshot, made when first asked for and kept with the fit. Per block, in
# row order: the prior weights' sum W, the successes' S = sum w y, the
# saturated terms T = sum w (y log y + (1 - y) log(1 - y)), the number of
# rows whose successes or trials are not whole, the log-likelihood's terms
# at the estimates and, without an intercept, the null deviance's terms at
# plogis(offset). With an intercept and no offset the null mean is S / W,
# and the null deviance 2 (T - S log(S / W) - (W - S) log(1 - S / W)).
source_ml_statistics <- function(fit) {
  choice <- list(type = list(name = "(maximum-likelihood statistics)"), stored = TRUE)
  cached(fit, choice, "statistics", function(have) {
    model <- fit_model(fit)
    beta <- unname(fit$coefficients)
    intercept <- attr(model$terms, "intercept") == 1L
    total <- source_pass(model, with_only(function(d) {
      w <- if (is.null(d$w)) rep(1, n_rows(d)) else d$w
      y <- d$y
      mu <- block_means(d, beta)
      saturated <- w * (ifelse(y > 0, y * log(y), 0) + ifelse(y < 1, (1 - y) * log(1 - y), 0))
      m <- round(w)
      whole <- abs(w - m) < 1e-7 & abs(w * y - round(w * y)) < 1e-7
      null_terms <- if (!intercept) binomial_deviance_terms(y, block_means(d, 0 * beta), w) else numeric(length(y))
      list(sums = ordered_totals(cbind(w, w * y, saturated, !whole, stats::dbinom(round(m * y), m, mu, log = TRUE),
                                       null_terms)), offset = !is.null(d$offset))
    }, beta = beta, intercept = intercept), function(total, b) {
      list(sums = if (is.null(total)) b$sums else total$sums + b$sums, offset = isTRUE(total$offset) || b$offset)
    }, shard_runner(), label = "deviance of the null model")
    s <- unname(total$sums)
    p <- s[2L] / s[1L]
    null <- if (!intercept) s[6L]
            else if (total$offset) NA_real_
            else 2 * (s[3L] - (if (s[2L] > 0) s[2L] * log(p) else 0) - (if (s[1L] > s[2L]) (s[1L] - s[2L]) * log(1 - p) else 0))
    fractional <- s[4L] > 0
    list(statistics = list(null.deviance = null, df.null = fit$nobs - as.integer(intercept), fractional = fractional,
                           aic = if (fractional) NA_real_ else -2 * s[5L] + 2 * fit$rank))
  })$statistics
}

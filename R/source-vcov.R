# Robust covariances of a fit to rows read from a source. HC0, HC1 and the
# unadjusted cluster types come from the sums the fit's last pass kept; HC2
# to HC5 make one more pass (two for HC5, whose weights need the largest
# leverage first) in the same block order. Each covariance is computed once
# per fit (its cache).

# The covariance of `type` (the fit's by default), with the resolved type
# as its attribute "type".
source_vcov <- function(object, type, cadjust) {
  clustered <- !is.null(object$cluster_label) && !isTRUE(type %in% hc_type_names)
  resolved <- resolve_type(type %||% object$type, clustered, cadjust)
  key <- paste(resolved$name, resolved$cadjust)
  S <- object$cache[[key]]
  if (is.null(S)) {
    S <- if (!several_blocks(object$n)) {
      rows <- one_block_data(object)
      robust_vcov(rows$d, list(type = resolved, cluster = if (clustered) rows$cluster))
    } else if (!clustered) source_hc(object, resolved$record)
       else if (!is.null(resolved$record$eigen_weight)) source_cr_adjusted(object, resolved)
       else source_cr(object, resolved)
    S <- (S + t(S)) / 2
    dimnames(S) <- list(names(object$coefficients), names(object$coefficients))
    object$cache[[key]] <- S
  }
  structure(S, type = resolved)
}

# A source of one block: its rows in memory as the estimators of in-memory
# fits take them (estimator_data()), read in a pass that checks that the
# source is unchanged. Its covariances and tests are then those of the same
# rows in memory.
one_block_data <- function(fit) {
  if (is.null(fit$cache$one_block)) {
    d <- source_rows(fit$rows, fit$source_model, shard_runner())
    fit$cache$one_block <- estimator_data(d, unname(fit$coefficients), fit$source_model)
  }
  fit$cache$one_block
}

source_hc <- function(fit, record) {
  n <- fit$n
  k <- length(fit$coefficients)
  V <- if (is.null(record$row_weight)) fit$V else leverage_meat(fit, record)
  S <- sandwich_term(list(J = fit$J, V = V), n, names(fit$coefficients), NULL)
  if (!is.null(record$factor)) S <- S * record$factor(n, k)
  S
}

# CR0, CR1 and CR1S from the per-cluster score sums u_g (the rows of U,
# by default the fit's): J^-1 V J^-1 G / n^2 = A^-1 (sum_g u_g u_g') A^-1
# with V = cluster_meat(U).
source_cr <- function(fit, resolved, U = fit$clusters) {
  G <- nrow(U)
  if (G < 2L) abort("single_cluster", "A cluster-robust covariance needs two clusters or more; the fit has ", G, ".")
  V <- cluster_meat(U)
  S <- sandwich_term(list(J = fit$J, V = V), fit$n, names(fit$coefficients), NULL) * (G / fit$n)
  if (resolved$cadjust) S <- S * (G / (G - 1))
  record <- resolved$record
  if (!is.null(record$factor)) S <- S * record$factor(fit$n, length(fit$coefficients))
  S
}

# The HC2-HC5 meat: a pass in which each block's rows get their leverages
# under the fit's bread and the HC0 kernel their meat with prior weights
# times the type's factor of the leverages.
leverage_meat <- function(fit, record) {
  model <- fit$source_model
  beta <- unname(fit$coefficients)
  root <- bread_root(fit$J, fit$n, names(fit$coefficients), NULL)
  k <- length(beta)
  several <- several_blocks(fit$n)
  run_shards <- shard_runner()
  leverages <- function(d) {
    mu <- block_means(d, beta)
    h <- row_leverages(list(X = d$X, fitted = mu, weights = d$w), root)
    if (any(h > 1 - leverage_tolerance)) {
      abort("leverage", record$name, " is undefined for rows of leverage 1; use type = \"HC0\" or \"HC1\".")
    }
    list(mu = mu, h = h)
  }
  largest <- NULL
  if (record$name == "HC5") {
    largest <- source_pass(fit$rows, model, function(d) list(h = max(leverages(d)$h)),
                           function(total, b) list(h = max(total$h, b$h)), run_shards)$h
  }
  meat <- source_pass(fit$rows, model, function(d) {
    lv <- leverages(d)
    f <- record$row_weight(c(lv$h, largest), fit$n, k)[seq_along(lv$h)]
    w <- if (is.null(d$w)) f else d$w * f
    list(V = block_kernel(d$X, lv$mu, d$y, w, several)$V)
  }, add_sums, run_shards)$V
  if (several) meat / fit$n else meat
}

# sum_g (u_ga u_gb) / G over the rows u_g of U, added in cluster order: the
# cluster kernel's arithmetic, from the HC0 kernel (fitted means 1/2 give
# s = 1/4, outcomes 3/2 residuals 1 and weights 4 the factor 16, so that each
# term is (4 u_ga) (u_gb / 4) / G = (u_ga u_gb) / G exactly).
cluster_meat <- function(U) {
  G <- nrow(U)
  sandwich_hc0_logit_accumulate(U, rep(0.5, G), rep(1.5, G), rep(4, G))$V
}

# CR2 and CR3 (R/cr2-cr3.R): a pass that sums each cluster's M_g and u_g
# over the blocks in order (memory G (p (p + 1) / 2 + p) doubles), then each
# cluster's adjusted score u*_g = u_g + M_g C_g u_g, in cluster order, and
# the meat of those. `also(e)` is handed each cluster's decomposition (the
# small-sample tests).
source_cr_adjusted <- function(fit, resolved, also = NULL) {
  sums <- source_cluster_sums(fit)
  root <- bread_root(fit$J, fit$n, names(fit$coefficients), NULL)
  layout <- cluster_sum_layout(length(fit$coefficients))
  k <- length(fit$coefficients)
  U <- matrix(0, nrow(sums), k)
  for (g in seq_len(nrow(sums))) {
    v <- cluster_correction(sums[g, ], layout, root$L, root$n, resolved$record, also)
    if (is.null(v)) {
      abort("leverage", resolved$record$name, " is undefined for clusters of leverage 1: cluster ",
            format(fit$source_model$clusters[g]), ". Drop the coefficients that it alone determines, or use ",
            "type = \"CR0\" or \"CR1\".")
    }
    U[g, ] <- sums[g, layout$n_pairs + seq_len(k)] + drop(cluster_matrix(sums[g, ], layout, k) %*% v)
  }
  source_cr(fit, resolved, U)
}

# Each cluster's sums of cluster_products() (M_g's upper triangle, then
# u_g), a row per cluster in the order of fit$source_model$clusters.
source_cluster_sums <- function(fit) {
  cached <- fit$cache$cluster_sums
  if (!is.null(cached)) return(cached)
  beta <- unname(fit$coefficients)
  layout <- cluster_sum_layout(length(beta))
  zero <- list(clusters = matrix(0, fit$G, layout$width))
  # a block's products a few columns at a time (each column's sums are
  # rowsum()'s in row order either way), so that they take little memory
  groups <- split(seq_len(layout$width), ceiling(seq_len(layout$width) / 8))
  run_shards <- shard_runner(cluster_block_bytes(fit$source_model, layout$width))
  sums <- source_pass(fit$rows, fit$source_model, function(d) {
    prep <- list(X = d$X, fitted = block_means(d, beta), y = d$y, weights = d$w)
    rows <- seq_len(nrow(d$X))
    list(clusters = do.call(cbind, lapply(groups, function(pairs) {
      rowsum(cluster_products(prep, rows, layout, pairs), d$cluster, reorder = TRUE)
    })))
  }, function(total, b) add_sums(total %||% zero, b), run_shards)$clusters
  fit$cache$cluster_sums <- sums
  sums
}

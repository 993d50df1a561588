# CR2 and CR3: the Bell-McCaffrey and jackknife adjustments of each
# cluster's score sum.
#
# In the notation of R/leverage.R, with M_g = sum_{i in g} w_i d_i d_i' and
# the eigen-decomposition Q Lambda Q' of L' M_g L / n, each cluster's score
# sum u_g becomes u*_g = (I + M_g C_g) u_g with C_g = L Q f(Lambda) Q' L' / n
# (f the record's eigen_weight, R/types.R). Since
# u*_g = sum_{i in g} w_i r*_i d_i with r*_i = r_i + d_i' C_g u_g, the
# cluster kernel computes the adjusted meat from the outcomes mu_i + r*_i.
# No n x n or n_g x n_g matrix is formed: time O(n p^2 + G p^3).
#
# Reproducibility: the clusters' sums come from rowsum(), which adds in
# plain double in row order, over chunks of rows (visit_rows()) added in
# chunk order; each cluster's p x p decomposition goes through LAPACK and
# BLAS as the covariance itself does.

# The products whose sums over a cluster give M_g's upper triangle and u_g:
# w d_a d_b for a <= b (by a, then b), then w d_a r; `a` and `b` index the
# columns of (d_1, ..., d_p, r).
cluster_sum_layout <- function(p) {
  a <- c(unlist(lapply(seq_len(p), function(i) rep(i, p - i + 1L))), seq_len(p))
  b <- c(unlist(lapply(seq_len(p), function(i) seq.int(i, p))), rep(p + 1L, p))
  list(a = a, b = b, n_pairs = (p * (p + 1L)) %/% 2L, width = length(a))
}

# The per-row products of cluster_sum_layout() for the rows `rows` of prep
# (NULL for all): a length(rows) x width matrix, or its columns `pairs`.
cluster_products <- function(prep, rows, layout, pairs = seq_along(layout$a)) {
  pair_products(cluster_factors(prep, rows), layout, pairs)
}

# The factors of those products: the rows' (d_1, ..., d_p, r) and, with
# weights, w times them.
cluster_factors <- function(prep, rows = NULL) {
  all <- is.null(rows)
  fitted <- if (all) prep$fitted else prep$fitted[rows]
  D <- cbind((if (all) prep$X else row_block(prep$X, rows)) * ((1 - fitted) * fitted),
             (if (all) prep$y else prep$y[rows]) - fitted)
  list(D = D, wD = if (is.null(prep$weights)) D else D * (if (all) prep$weights else prep$weights[rows]))
}

pair_products <- function(f, layout, pairs) f$wD[, layout$a[pairs], drop = FALSE] * f$D[, layout$b[pairs], drop = FALSE]

# The eigen-decomposition Q Lambda Q' of L' M_g L / n for one cluster, from
# its sums (M_g's upper triangle first).
cluster_eigen <- function(sums, layout, L, n) {
  M <- cluster_matrix(sums, layout, nrow(L))
  eigen(crossprod(L, M %*% L) / n, symmetric = TRUE)
}

# M_g from a cluster's sums (its upper triangle first).
cluster_matrix <- function(sums, layout, p) {
  pairs <- seq_len(layout$n_pairs)
  M <- matrix(0, p, p)
  M[cbind(layout$a[pairs], layout$b[pairs])] <- sums[pairs]
  M[cbind(layout$b[pairs], layout$a[pairs])] <- sums[pairs]
  M
}

# v_g = C_g u_g for one cluster from its sums (M_g's upper triangle, then
# u_g), or NULL when L' M_g L / n has an eigenvalue of 1. The decomposition
# of a cluster whose adjustment is defined is also handed to also(e) when
# given (the small-sample tests use it).
cluster_correction <- function(sums, layout, L, n, record, also = NULL) {
  e <- cluster_eigen(sums, layout, L, n)
  if (e$values[1L] > 1 - leverage_tolerance) return(NULL)
  if (!is.null(also)) also(e)
  u <- sums[layout$n_pairs + seq_len(nrow(L))]
  f <- record$eigen_weight(e$values)
  drop(L %*% (e$vectors %*% (f * crossprod(e$vectors, crossprod(L, u))))) / n
}

# The sums of cluster_products() over each cluster of several rows, handed
# to visit(cluster, sums) (cluster a 0-based code) in an order of clusters
# that depends on the layout only. While the sums of all those clusters take
# at most half the memory of X, they are accumulated in one pass over the
# rows in their order (each chunk's sums added to the clusters' totals, in
# the order of the chunks); otherwise the rows are visited in order of
# cluster (a stable sort keeps each cluster's rows ascending) and each
# cluster is handed over as soon as its rows are summed, so that only the
# clusters of one chunk are held at once.
visit_cluster_sums <- function(prep, index, size, layout, visit) {
  multi <- which(size > 1L)
  if (!length(multi)) return(invisible())
  visit <- with_cluster_progress(visit, length(multi))
  if (length(multi) * layout$width <= length(prep$X) / 2) {
    sums_in_row_order(prep, index, size, multi, layout, visit)
  } else {
    sums_in_cluster_order(prep, index, size, layout, visit)
  }
}

sums_in_row_order <- function(prep, index, size, multi, layout, visit) {
  slot <- integer(length(size))
  slot[multi] <- seq_along(multi)
  row_slot <- slot[index + 1L]
  totals <- matrix(0, length(multi), layout$width)
  visit_rows(length(index), chunk_rows(layout$width), function(at, r) {
    at <- at[row_slot[at] > 0L]
    if (!length(at)) return()
    g <- row_slot[at]
    used <- unique(g)
    totals[used, ] <<- totals[used, ] + rowsum(cluster_products(prep, at, layout), g, reorder = FALSE)
  })
  for (j in seq_along(multi)) visit(multi[j] - 1L, totals[j, ])
}

sums_in_cluster_order <- function(prep, index, size, layout, visit) {
  rows <- which(size[index + 1L] > 1L)
  rows <- rows[order(index[rows], method = "radix")]
  carry <- NULL  # sums of a cluster that continues into the next chunk
  visit_rows(length(rows), chunk_rows(layout$width), function(at, r) {
    g <- index[r]
    sums <- rowsum(cluster_products(prep, r, layout), g, reorder = FALSE)
    if (!is.null(carry)) sums[1L, ] <- carry + sums[1L, ]
    ids <- g[c(TRUE, g[-1L] != g[-length(g)])]
    done <- length(ids)
    last <- at[length(at)]
    continues <- last < length(rows) && index[rows[last + 1L]] == ids[done]
    carry <<- if (continues) sums[done, ] else NULL
    for (j in seq_len(done - continues)) visit(ids[j], sums[j, ])
  }, rows)
}

# visit() reporting progress, a batch of clusters at a time, when there are
# many clusters (R/progress.R); done when the caller returns.
with_cluster_progress <- function(visit, G, batch = 1024L, envir = parent.frame()) {
  force(visit)
  if (G < 16L * batch) return(visit)
  progress <- progress_steps(G, "clusters' adjustments", envir)
  seen <- 0L
  function(g, sums) {
    visit(g, sums)
    seen <<- seen + 1L
    if (seen %% batch == 0L) progress(batch)
  }
}

# The G x p matrix of v_g = C_g u_g (zero for clusters of one row) and the
# clusters (0-based codes) whose adjustment is undefined; `also` as in
# cluster_correction().
cluster_corrections <- function(prep, index, G, size, root, record, also = NULL) {
  layout <- cluster_sum_layout(ncol(prep$X))
  corrections <- matrix(0, G, ncol(prep$X))
  undefined <- integer()
  visit_cluster_sums(prep, index, size, layout, function(g, sums) {
    v <- cluster_correction(sums, layout, root$L, root$n, record, also)
    if (is.null(v)) undefined <<- c(undefined, g) else corrections[g + 1L, ] <<- v
  })
  list(corrections = corrections, undefined = undefined)
}

# The outcomes mu_i + r*_i whose residuals carry the CR2 or CR3 adjustment
# (`record`) of the clusters of `term`. `tests`, the small-sample tests'
# accumulator of robust_vcov(), is handed each cluster's decomposition and
# then the rows alone in their cluster with their leverages.
cluster_adjusted_outcome <- function(prep, term, root, record, tests = NULL) {
  index <- term$index
  size <- tabulate(index + 1L, term$G)
  cc <- cluster_corrections(prep, index, term$G, size, root, record, tests$cluster)
  single <- which(size[index + 1L] == 1L)
  h <- row_leverages(prep, root, single)
  undefined_rows <- single[h > 1 - leverage_tolerance]
  if (length(cc$undefined) || length(undefined_rows)) {
    report_undefined_clusters(prep, term, cc$undefined, undefined_rows, record)
  }
  if (!is.null(tests) && length(single)) tests$rows(prep, single, h)
  # y* = mu + (r + d' v_g), filled chunk by chunk (one n-vector, no more)
  y_star <- prep$y
  visit_rows(length(index), chunk_rows(ncol(prep$X)), function(at, r) {
    fitted <- prep$fitted[at]
    P <- (row_block(prep$X, at) * ((1 - fitted) * fitted)) *
      cc$corrections[index[at] + 1L, , drop = FALSE]
    t <- P[, 1L]
    for (a in seq_len(ncol(P))[-1L]) t <- t + P[, a]
    y_star[at] <<- fitted + ((prep$y[at] - fitted) + t)
  })
  fitted <- prep$fitted[single]
  y_star[single] <- fitted + (prep$y[single] - fitted) * record$row_weight(h)
  y_star
}

report_undefined_clusters <- function(prep, term, clusters, rows, record) {
  clusters <- sort(unique(c(clusters, term$index[rows])))
  first_rows <- match(clusters, term$index)
  values <- vapply(first_rows, function(i) cluster_value_label(prep, term, i), character(1))
  abort("leverage",
        record$name, " is undefined for clusters of leverage 1: ",
        "cluster(s) ", paste(utils::head(values, 8L), collapse = "; "),
        if (length(values) > 8L) sprintf("; and %d more", length(values) - 8L),
        " (first at row(s) ", name_list(model_row_numbers(prep, first_rows), quote = FALSE),
        " of the model). ",
        "Such a cluster alone determines a combination of the coefficients (for instance a ",
        "cluster fixed effect); drop those coefficients or clusters, ",
        "or use type = \"CR0\" or \"CR1\".")
}

# "firm = 3, year = 1990": the values of a term's variables on row i of prep.
cluster_value_label <- function(prep, term, i) {
  model_row <- model_row_numbers(prep, i)
  parts <- vapply(term$vars, function(v) {
    value <- prep$cols[[v]][model_row]
    paste0(v, " = ", if (is.factor(value)) as.character(value) else format(value))
  }, character(1))
  paste(parts, collapse = ", ")
}

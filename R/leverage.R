# Leverage-based adjustments: the HC2-HC5 meats of vcov_hc() and the CR2
# and CR3 cluster adjustments (types "HC2" and "HC3" of vcov_cl()).
#
# With d_i = x_i mu_i (1 - mu_i), prior weights w_i, r_i = y_i - mu_i and
# the bread of the linearised model B = (sum_i w_i d_i d_i')^-1, the
# leverage of row i is h_i = w_i d_i' B d_i. The HC0 kernel's J is
# (1/n) sum_i w_i d_i d_i', so with J = R'R (Cholesky) and L = R^-1,
# B = L L' / n and h_i = w_i |L' d_i|^2 / n = w_i s_i^2 |L' x_i|^2 / n with
# s_i = mu_i (1 - mu_i).
#
# HC2-HC5 meats are HC0 meats with prior weights w_i (1 - h_i)^(-delta_i/2),
# so the HC0 kernel computes them (its J, which would use those weights
# too, is taken from the plain call). CR2 and CR3 replace each cluster's
# score sum u_g by u*_g = (I + M_g C_g) u_g, M_g = sum_{i in g} w_i d_i d_i',
# C_g = L Q f(Lambda) Q' L' / n from the eigen-decomposition Q Lambda Q' of
# L' M_g L / n; since u*_g = sum_{i in g} w_i r*_i d_i with
# r*_i = r_i + d_i' C_g u_g, the cluster kernel computes the adjusted meat
# from the outcomes mu_i + r*_i. No n x n or n_g x n_g matrix is formed.
#
# Reproducibility: everything that runs over rows is elementwise vector
# arithmetic on chunks of rows whose size depends on p only, and rowsum(),
# which adds in plain double in row order. Nothing here uses sum(),
# colSums(), rowSums() or mean() (long double accumulation, which differs
# between platforms) or %*% / crossprod() (BLAS) on per-row data; p x p
# matrices (the Cholesky factor of J, each cluster's eigen-decomposition)
# go through LAPACK and BLAS as the covariance itself does. HC4 and HC5
# raise 1 - h_i to non-integer powers with the platform's pow().

# A leverage this close to 1 (sandwich's threshold) makes the adjustment
# undefined or meaningless.
leverage_tolerance <- sqrt(.Machine$double.eps)

# Rows per chunk for `width` doubles per row: chunks stay in cache, their
# temporaries stay small next to the inputs, and their size (hence the order
# of every sum over chunks) depends on the width only, never on the machine.
chunk_rows <- function(width) max(16L, min(16384L, 262144L %/% max(1L, width)))

# Starts and ends of consecutive chunks of m covering 1..total.
chunk_bounds <- function(total, m) {
  starts <- seq.int(1L, by = m, length.out = (total + m - 1L) %/% m)
  list(start = starts, end = pmin(total, starts + (m - 1L)))
}

# The root L = R^-1 of the bread B = L L' / n, from the Cholesky
# factorisation J = R'R of the HC0 kernel's J over the n rows of non-zero
# weight, after the checks of check_bread().
bread_root <- function(J, n, coef_names, prep) {
  check_bread(J, coef_names, prep)
  R <- tryCatch(chol(J), error = function(e) {
    abort("bread", "J (the bread) is not positive definite: ", conditionMessage(e))
  })
  list(L = backsolve(R, diag(nrow(R))), n = n)
}

# Rows of X without the row names a glm's design carries (they would follow
# every vector computed from them).
row_block <- function(X, rows) {
  block <- X[rows, , drop = FALSE]
  dimnames(block) <- NULL
  block
}

# |L' x_i|^2 for the given rows of X: z_a = sum_{b <= a} L[b, a] x_b in
# ascending b, then the sum of the z_a^2 in ascending a. Each column of the
# rows is copied out once, by position in X (without X's row names).
squared_norms <- function(X, rows, L) {
  n <- if (length(X) <= .Machine$integer.max) nrow(X) else as.double(nrow(X))
  x <- lapply(seq_len(ncol(X)), function(b) X[rows + (b - 1L) * n])
  q <- NULL
  for (a in seq_along(x)) {
    z <- L[1L, a] * x[[1L]]
    for (b in seq_len(a)[-1L]) z <- z + L[b, a] * x[[b]]
    q <- if (is.null(q)) z * z else q + z * z
  }
  q
}

# The leverages h_i of `rows` (indices of prep's rows; all rows when NULL).
# Since d_i = s_i x_i with s_i = (1 - mu_i) mu_i, h_i = w_i s_i^2 |L' x_i|^2 / n,
# computed as ((w_i (s_i s_i)) |L' x_i|^2) / n (without weights, the factor
# is s_i s_i).
row_leverages <- function(prep, root, rows = NULL) {
  X <- prep$X
  total <- if (is.null(rows)) nrow(X) else length(rows)
  h <- numeric(total)
  ch <- chunk_bounds(total, chunk_rows(ncol(X)))
  for (k in seq_along(ch$start)) {
    at <- ch$start[k]:ch$end[k]
    r <- if (is.null(rows)) at else rows[at]
    f <- prep$fitted[r]
    s <- (1 - f) * f
    scale <- if (is.null(prep$weights)) s * s else prep$weights[r] * (s * s)
    h[at] <- (scale * squared_norms(X, r, root$L)) / root$n
  }
  h
}

# Stops when a leverage is 1 (to within leverage_tolerance). `rows` are the
# rows of prep that `h` belongs to; they are reported as rows of the model.
check_leverages <- function(h, rows, prep, what) {
  bad <- which(h > 1 - leverage_tolerance)
  if (!length(bad)) return(invisible())
  model_rows <- model_row_numbers(prep, rows[bad])
  abort("leverage",
        what, " is undefined for rows of leverage 1: row(s) ", name_list(model_rows, quote = FALSE),
        " of the model (leverage above 1 - ", format(leverage_tolerance, digits = 2), "). ",
        "Each such row alone determines a combination of the coefficients (for instance a ",
        "dummy variable that is non-zero on that row only); drop it from the model, or use ",
        "type = \"HC0\" or \"HC1\".")
}

# Row numbers of the model (before rows of weight zero were set aside) for
# rows of prep.
model_row_numbers <- function(prep, rows) {
  if (is.null(prep$keep)) rows else which(prep$keep)[rows]
}

# ---------------------------------------------------------------------------
# HC2-HC5

# The factor (1 - h_i)^(-delta_i / 2) of row i's prior weight, whose square
# divides its term of the meat by (1 - h_i)^delta_i: HC2 delta = 1, HC3
# delta = 2, HC4 delta = min(4, n h / k), HC5 delta = a / 2 with
# a = min(n h / k, max(4, 0.7 n max(h) / k)) (sandwich::vcovHC() divides by
# sqrt((1 - h)^a)). HC2 and HC3 need only sqrt() and division.
hc_weight_factor <- function(h, type, n, k) {
  switch(type,
    HC2 = 1 / sqrt(1 - h),
    HC3 = 1 / (1 - h),
    HC4 = (1 - h)^(-pmin(4, n * h / k) / 2),
    HC5 = (1 - h)^(-pmin(n * h / k, max(4, n * 0.7 * max(h) / k)) / 4))
}

# J and the HC2-HC5 meat V for the rows of prep, from the plain HC0 call
# `parts` (its J gives the leverages and is returned unchanged), and the
# leverages h.
hc_leverage_parts <- function(prep, parts, type, coef_names) {
  n <- nrow(prep$X)
  root <- bread_root(parts$J, n, coef_names, prep)
  h <- row_leverages(prep, root)
  check_leverages(h, seq_len(n), prep, type)
  f <- hc_weight_factor(h, type, n, ncol(prep$X))
  adjusted <- prep
  adjusted$weights <- if (is.null(prep$weights)) f else prep$weights * f
  list(J = parts$J, V = kernel_parts(adjusted)$V, h = h)
}

# ---------------------------------------------------------------------------
# CR2 and CR3

# f(lambda) of C_g for each eigenvalue lambda < 1 of L' M_g L / n:
# CR2 ((1 - lambda)^(-1/2) - 1) / lambda, written without the cancellation
# (its limit at 0 is 1/2); CR3 ((1 - lambda)^-1 - 1) / lambda = 1 / (1 - lambda).
cluster_eigen_weights <- function(lambda, type) {
  if (type == "HC2") {
    root <- sqrt(1 - lambda)
    1 / (root * (1 + root))
  } else {
    1 / (1 - lambda)
  }
}

# The factor r*_i / r_i of a row alone in its cluster (rank-one M_g, whose
# one eigenvalue is the row's leverage h): (1 - h)^(-1/2) or (1 - h)^-1.
single_row_factor <- function(h, type) if (type == "HC2") 1 / sqrt(1 - h) else 1 / (1 - h)

# The products whose sums over a cluster give M_g's upper triangle and u_g:
# w d_a d_b for a <= b (by a, then b), then w d_a r; `a` and `b` index the
# columns of (d_1, ..., d_p, r).
cluster_sum_layout <- function(p) {
  a <- c(unlist(lapply(seq_len(p), function(i) rep(i, p - i + 1L))), seq_len(p))
  b <- c(unlist(lapply(seq_len(p), function(i) seq.int(i, p))), rep(p + 1L, p))
  list(a = a, b = b, n_pairs = (p * (p + 1L)) %/% 2L, width = length(a))
}

# The per-row products of cluster_sum_layout() for the rows `rows` of prep:
# a length(rows) x width matrix.
cluster_products <- function(prep, rows, layout) {
  fitted <- prep$fitted[rows]
  D <- cbind(row_block(prep$X, rows) * ((1 - fitted) * fitted), prep$y[rows] - fitted)
  wD <- if (is.null(prep$weights)) D else D * prep$weights[rows]
  wD[, layout$a, drop = FALSE] * D[, layout$b, drop = FALSE]
}

# The eigen-decomposition Q Lambda Q' of L' M_g L / n for one cluster, from
# its sums (M_g's upper triangle first).
cluster_eigen <- function(sums, layout, L, n) {
  p <- nrow(L)
  pairs <- seq_len(layout$n_pairs)
  M <- matrix(0, p, p)
  M[cbind(layout$a[pairs], layout$b[pairs])] <- sums[pairs]
  M[cbind(layout$b[pairs], layout$a[pairs])] <- sums[pairs]
  eigen(crossprod(L, M %*% L) / n, symmetric = TRUE)
}

# v_g = C_g u_g for one cluster from its sums (M_g's upper triangle, then
# u_g), or NULL when L' M_g L / n has an eigenvalue of 1. The decomposition
# of a cluster whose adjustment is defined is also handed to also(e) when
# given (the small-sample tests of R/inference.R use it).
cluster_correction <- function(sums, layout, L, n, type, also = NULL) {
  e <- cluster_eigen(sums, layout, L, n)
  if (e$values[1L] > 1 - leverage_tolerance) return(NULL)
  if (!is.null(also)) also(e)
  u <- sums[layout$n_pairs + seq_len(nrow(L))]
  f <- cluster_eigen_weights(e$values, type)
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
  ch <- chunk_bounds(length(index), chunk_rows(layout$width))
  for (k in seq_along(ch$start)) {
    at <- ch$start[k]:ch$end[k]
    at <- at[row_slot[at] > 0L]
    if (!length(at)) next
    g <- row_slot[at]
    used <- unique(g)
    totals[used, ] <- totals[used, ] + rowsum(cluster_products(prep, at, layout), g, reorder = FALSE)
  }
  for (j in seq_along(multi)) visit(multi[j] - 1L, totals[j, ])
}

sums_in_cluster_order <- function(prep, index, size, layout, visit) {
  rows <- which(size[index + 1L] > 1L)
  rows <- rows[order(index[rows], method = "radix")]
  ch <- chunk_bounds(length(rows), chunk_rows(layout$width))
  carry <- NULL  # sums of a cluster that continues into the next chunk
  for (k in seq_along(ch$start)) {
    r <- rows[ch$start[k]:ch$end[k]]
    g <- index[r]
    sums <- rowsum(cluster_products(prep, r, layout), g, reorder = FALSE)
    if (!is.null(carry)) sums[1L, ] <- carry + sums[1L, ]
    ids <- g[c(TRUE, g[-1L] != g[-length(g)])]
    done <- length(ids)
    continues <- k < length(ch$start) && index[rows[ch$end[k] + 1L]] == ids[done]
    carry <- if (continues) sums[done, ] else NULL
    for (j in seq_len(done - continues)) visit(ids[j], sums[j, ])
  }
}

# The G x p matrix of v_g = C_g u_g (zero for clusters of one row) and the
# clusters (0-based codes) whose adjustment is undefined; `also` as in
# cluster_correction().
cluster_corrections <- function(prep, index, G, size, root, type, also = NULL) {
  layout <- cluster_sum_layout(ncol(prep$X))
  corrections <- matrix(0, G, ncol(prep$X))
  undefined <- integer()
  visit_cluster_sums(prep, index, size, layout, function(g, sums) {
    v <- cluster_correction(sums, layout, root$L, root$n, type, also)
    if (is.null(v)) undefined <<- c(undefined, g) else corrections[g + 1L, ] <<- v
  })
  list(corrections = corrections, undefined = undefined)
}

# The outcomes mu_i + r*_i whose residuals carry the CR2 (type "HC2") or
# CR3 ("HC3") adjustment of the clusters of `term`. `tests`, the small-sample
# tests' accumulator of robust_vcov(), is handed each cluster's
# decomposition and then the rows alone in their cluster with their
# leverages.
cluster_adjusted_outcome <- function(prep, term, root, type, tests = NULL) {
  index <- term$index
  size <- tabulate(index + 1L, term$G)
  cc <- cluster_corrections(prep, index, term$G, size, root, type, tests$cluster)
  single <- which(size[index + 1L] == 1L)
  h <- row_leverages(prep, root, single)
  undefined_rows <- single[h > 1 - leverage_tolerance]
  if (length(cc$undefined) || length(undefined_rows)) {
    report_undefined_clusters(prep, term, cc$undefined, undefined_rows, type)
  }
  if (!is.null(tests) && length(single)) tests$rows(prep, single, h)
  # y* = mu + (r + d' v_g), filled chunk by chunk (one n-vector, no more)
  y_star <- prep$y
  ch <- chunk_bounds(length(index), chunk_rows(ncol(prep$X)))
  for (k in seq_along(ch$start)) {
    at <- ch$start[k]:ch$end[k]
    fitted <- prep$fitted[at]
    P <- (row_block(prep$X, at) * ((1 - fitted) * fitted)) *
      cc$corrections[index[at] + 1L, , drop = FALSE]
    t <- P[, 1L]
    for (a in seq_len(ncol(P))[-1L]) t <- t + P[, a]
    y_star[at] <- fitted + ((prep$y[at] - fitted) + t)
  }
  fitted <- prep$fitted[single]
  y_star[single] <- fitted + (prep$y[single] - fitted) * single_row_factor(h, type)
  y_star
}

report_undefined_clusters <- function(prep, term, clusters, rows, type) {
  clusters <- sort(unique(c(clusters, term$index[rows])))
  first_rows <- match(clusters, term$index)
  values <- vapply(first_rows, function(i) cluster_value_label(prep, term, i), character(1))
  abort("leverage",
        c(HC2 = "CR2", HC3 = "CR3")[[type]], " is undefined for clusters of leverage 1: ",
        "cluster(s) ", paste(utils::head(values, 8L), collapse = "; "),
        if (length(values) > 8L) sprintf("; and %d more", length(values) - 8L),
        " (first at row(s) ", name_list(model_row_numbers(prep, first_rows), quote = FALSE),
        " of the model). ",
        "Such a cluster alone determines a combination of the coefficients (for instance a ",
        "cluster fixed effect, or a single cluster); drop those coefficients or clusters, ",
        "or use type = \"HC0\" or \"HC1\".")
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

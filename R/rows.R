# Passes over rows. Every computation over the rows of a model that is not
# one native kernel call (the fitter's evaluations, the leverages, the
# clusters' sums of CR2 and CR3, the small-sample tests' per-row terms) goes
# through visit_rows(): consecutive chunks of rows, in their order, whose
# size depends on the data's shape only, never on the machine. What a pass
# adds up across chunks it adds in chunk order, so its bits are fixed by the
# chunk size, and the chunk size is fixed by the shape.

# Rows per chunk for `width` doubles per row: chunks stay in cache, their
# temporaries stay small next to the inputs, and their size (hence the
# order of every sum over chunks) depends on the width only.
chunk_rows <- function(width) max(16L, min(16384L, 262144L %/% max(1L, width)))

# Rows per chunk of the fitter's per-row terms: all of them while a vector
# of them takes at most 32 MiB; beyond, 2^18 rows (vectors of 2 MiB). A
# vector over 32 MiB is always fresh memory from the system (glibc's malloc
# keeps none that large), whose page faults on large data cost more than
# the arithmetic on it; the chunks write into vectors allocated once per fit
# instead. The size depends on n alone.
evaluation_chunk_rows <- function(n) {
  if (n <= 4194304) n else 262144L
}

# Starts and ends of consecutive chunks of m covering 1..total.
chunk_bounds <- function(total, m) {
  starts <- seq.int(1L, by = m, length.out = (total + m - 1L) %/% m)
  list(start = starts, end = pmin(total, starts + (m - 1L)))
}

# Visits the rows 1..total (or, given `rows`, the rows rows[1..total] in
# their order) in consecutive chunks of `size`: visit(at, r), with `at` the
# chunk's positions in 1..total and `r` its rows (`at` itself without
# `rows`).
visit_rows <- function(total, size, visit, rows = NULL) {
  ch <- chunk_bounds(total, size)
  for (k in seq_along(ch$start)) {
    at <- ch$start[k]:ch$end[k]
    visit(at, if (is.null(rows)) at else rows[at])
  }
  invisible()
}

# Rows of X without the row names a glm's design carries (they would follow
# every vector computed from them).
row_block <- function(X, rows) {
  block <- X[rows, , drop = FALSE]
  dimnames(block) <- NULL
  block
}

# The column sums of a matrix of per-row values, added in row order.
ordered_totals <- function(M) {
  M <- as.matrix(M)
  rowsum(M, rep.int(1L, nrow(M)), reorder = FALSE)[1L, ]
}

# The block order, against a plain-R reference of it: the rows that take
# part cut into blocks of 2^16 from the first, each block's terms summed one
# at a time in row order (the kernel's order), the blocks' plain sums added
# in block order and divided by n once.

block_reference <- function(X, mu, y, w) {
  n <- nrow(X)
  J <- V <- matrix(0, ncol(X), ncol(X))
  for (b in seq(1L, n, by = 65536L)) {
    rows <- b:(b + 65535L)  # past n: rows of weight zero, skipped but counted
    at <- pmin(rows, n + 1L)
    part <- ref_hc0(rbind(X, 0)[at, , drop = FALSE], c(mu, 0.5)[at], c(y, 0.5)[at], c(w, 0)[at])
    J <- J + part$J * 65536  # the plain sums: terms / 2^16, then * 2^16, are exact
    V <- V + part$V * 65536
  }
  list(J = J / n, V = V / n)
}

# The fitted means at beta as the fit defines them: the linear predictor
# summed column by column, then the offset.
means_at <- function(X, beta, offset) {
  eta <- numeric(nrow(X))
  for (j in seq_along(beta)) eta <- eta + X[, j] * beta[j]
  1 / (1 + exp(-(eta + offset)))
}

test_that("a fit over several blocks holds the block-order bread and meat at its coefficients", {
  skip_without("nanoparquet")
  d <- source_data()
  # files and row groups whose boundaries are not the blocks'
  fit <- logit_ls(source_formula, data = parquet_rows(parquet_parts(d, c(40000L, 99999L), group = 9999L)),
                  weights = w)
  used <- d[!is.na(d$x) & d$w > 0, ]
  expect_gt(nrow(used), 2 * 65536)
  X <- unname(model.matrix(~ x + f, used))
  mu <- means_at(X, coef(fit), used$off)
  expected <- block_reference(X, mu, used$y, used$w)
  expect_identical(unname(fit$J), expected$J[1:4, 1:4])
  expect_identical(unname(fit$V), expected$V[1:4, 1:4])
})

test_that("a source of one block holds the kernel's sums of the same rows fitted in memory", {
  skip_without("nanoparquet")
  d <- source_data(5000L)
  fit <- logit_ls(source_formula, data = parquet_rows(parquet_parts(d, 1234L, group = 1000L)), weights = w)
  parts <- sandwich_parts(logit_ls(source_formula, data = d, weights = w))
  expect_identical(unname(fit$J), unname(parts$J))
  expect_identical(unname(fit$V), unname(parts$V))
})

test_that("the per-cluster meat is the sum of (u_ga u_gb) / G in cluster order", {
  U <- with_seed(8L, matrix(rnorm(300 * 4) * 10^sample(-3:3, 300 * 4, TRUE), 300))
  G <- nrow(U)
  V <- matrix(0, 4, 4)
  for (g in seq_len(G)) V <- (outer(U[g, ], U[g, ]) / G) + V
  expect_identical(Quorvantis:::cluster_meat(U), V)
})

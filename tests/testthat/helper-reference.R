# Plain-R references for the two kernels. Each performs the defined
# operations one at a time, in the defined order, with R's own double
# arithmetic (no sum(), which accumulates in long double; vectorised `*`,
# `/` and `+` are elementwise and round each result on its own). They are
# slow and obvious on purpose: the kernels must match them bit for bit.

hc0 <- Quorvantis:::sandwich_hc0_logit_accumulate
clu <- Quorvantis:::sandwich_cluster_logit_accumulate

ref_hc0 <- function(X, mu, y, w = NULL) {
  n <- nrow(X); p <- ncol(X); nd <- as.double(n)
  J <- matrix(0, p, p); V <- matrix(0, p, p)
  for (i in seq_len(n)) {
    if (!is.null(w) && w[i] == 0) next
    s <- (1 - mu[i]) * mu[i]
    q <- (y[i] - mu[i]) * (y[i] - mu[i])
    d <- X[i, ] * s
    for (l in seq_len(p)) {            # column l; the rows k run as a vector
      if (is.null(w)) {
        tJ <- (d[l] * d) / nd
        tV <- ((q * d) * d[l]) / nd
      } else {
        tJ <- ((d[l] * d) * w[i]) / nd
        tV <- ((((w[i] * w[i]) * d) * q) * d[l]) / nd
      }
      J[, l] <- tJ + J[, l]
      V[, l] <- tV + V[, l]
    }
  }
  list(J = J, V = V)
}

# Clusters without rows are not visited: their terms are +0, and adding +0
# changes no sum that starts at +0 (such a sum is never -0). That keeps the
# reference usable for hundreds of thousands of clusters.
ref_cluster <- function(X, cluster, G, mu, y, w = NULL) {
  n <- nrow(X); p <- ncol(X)
  used <- sort(unique(cluster[if (is.null(w)) seq_len(n) else w != 0]))
  S <- array(0, c(p, p, length(used)))  # S[a, b, k] feeds J(a, b); k for cluster used[k]
  U <- matrix(0, p, length(used))
  slot <- match(cluster, used)
  for (i in seq_len(n)) {
    if (!is.null(w) && w[i] == 0) next
    s <- (1 - mu[i]) * mu[i]
    d <- X[i, ] * s
    r <- y[i] - mu[i]
    k <- slot[i]
    wd <- if (is.null(w)) d else w[i] * d
    U[, k] <- wd * r + U[, k]
    for (a in seq_len(p)) S[a, , k] <- wd[a] * d + S[a, , k]
  }
  Gd <- as.double(G)
  J <- matrix(0, p, p); V <- matrix(0, p, p)
  for (k in seq_along(used)) {
    J <- S[, , k] / Gd + J
    V <- outer(U[, k], U[, k]) / Gd + V
  }
  list(J = J, V = V)
}

# ref_cluster() for many rows, the same arithmetic in whole columns: rowsum()
# adds each cluster's rows in row order, in doubles; the clusters' terms are
# then added in cluster order by Reduce() (sum() would add them in long
# double). Exact for finite inputs (NaN payloads may differ).
ref_cluster_rowsum <- function(X, cluster, G, mu, y, w = NULL) {
  keep <- if (is.null(w)) rep(TRUE, nrow(X)) else w != 0
  X <- X[keep, , drop = FALSE]; mu <- mu[keep]; y <- y[keep]; cluster <- cluster[keep]
  D <- X * ((1 - mu) * mu)
  WD <- if (is.null(w)) D else D * w[keep]
  p <- ncol(X)
  sums <- function(v) rowsum(v, cluster, reorder = TRUE)[, 1]  # clusters ascending
  add_up <- function(terms) Reduce(`+`, terms / as.double(G), 0)
  U <- vapply(seq_len(p), function(a) sums(WD[, a] * (y - mu)), numeric(length(unique(cluster))))
  U <- matrix(U, ncol = p)
  J <- matrix(0, p, p); V <- matrix(0, p, p)
  for (a in seq_len(p)) for (b in seq_len(p)) {
    J[a, b] <- add_up(sums(WD[, a] * D[, b]))
    V[a, b] <- add_up(U[, a] * U[, b])
  }
  list(J = J, V = V)
}

# Doubles spread over many binades, with exact zeros and both signs.
wide_values <- function(k, span = 40) {
  v <- sample(c(-1, 1), k, TRUE) * runif(k, 0.5, 1) * 2^runif(k, -span, span)
  v[sample.int(k, k %/% 10)] <- 0
  v
}

# One random case: design, fitted means (mostly in (0, 1), some outside or
# on the boundary), outcomes (binary and continuous) and weights.
random_case <- function(n, p, weights = c("none", "positive", "zeros", "ones"), span = 40) {
  weights <- match.arg(weights)
  X <- matrix(wide_values(n * p, span), n, p)
  mu <- runif(n)
  if (n > 0) mu[sample.int(n, n %/% 8)] <- sample(c(0, 1, -0.25, 1.5), n %/% 8, TRUE)
  y <- ifelse(runif(n) < 0.7, as.double(runif(n) < mu), rnorm(n))
  w <- switch(weights,
    none = NULL,
    positive = 2^runif(n, -20, 20),
    zeros = ifelse(runif(n) < 0.3, 0, runif(n, 0, 5)),
    ones = rep(1, n)
  )
  list(X = X, mu = mu, y = y, w = w)
}

# Bitwise comparison of two results: every double, signs of zeros and NaN
# payloads included (identical() with num.eq = FALSE compares the bits).
expect_bits <- function(object, expected) {
  label <- paste(deparse(substitute(object)), collapse = "")
  ok <- identical(object, expected, num.eq = FALSE)
  if (!ok && is.list(object) && is.list(expected)) {
    a <- unlist(object); e <- unlist(expected)
    k <- if (length(a) == length(e)) which(!mapply(identical, a, e, MoreArgs = list(num.eq = FALSE)))[1] else NA
    msg <- sprintf("%s differs from the reference in its bits (first at element %s: %s vs %s).",
                   label, k, format(a[k], digits = 17), format(e[k], digits = 17))
  } else {
    msg <- sprintf("%s differs from the reference in its bits.", label)
  }
  expect(ok, msg)
  invisible(object)
}

# Whether the sign bit of each double is set (NaN included, whose sign
# identical() does not compare).
sign_bit_set <- function(v) {
  r <- writeBin(as.double(v), raw(), endian = "big")
  as.integer(r[seq(1, length(r), by = 8)]) >= 128
}

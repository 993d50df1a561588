test_that("cluster matrices match the plain reference bit for bit over random cases", {
  set.seed(20261214)
  # (the layouts of the per-cluster sums have a test of their own below)
  grid <- expand.grid(n = c(0, 1, 9, 250), p = c(0, 1, 4, 11),
                      G = c(1, 3, 40, 3000), weights = c("none", "zeros", "positive"),
                      stringsAsFactors = FALSE)
  for (r in seq_len(nrow(grid))) {
    n <- grid$n[r]; p <- grid$p[r]; G <- grid$G[r]
    cs <- random_case(n, p, grid$weights[r])
    cl <- sample.int(G, n, replace = TRUE) - 1L   # unsorted, with empty clusters
    got <- clu(cs$X, cl, G, cs$mu, cs$y, cs$w)
    expect_named(got, c("J", "V"))
    expect_bits(got, ref_cluster(cs$X, cl, G, cs$mu, cs$y, cs$w))
  }
})

test_that("every layout of the per-cluster sums gives the reference bits", {
  # The sums are kept per cluster while they take little memory, and rows
  # are added from chunks sorted by cluster: chunks kept in the cache (a:
  # one chunk; b, h: several, a cluster's rows spanning chunks, the last
  # chunk short), chunks streamed past it (c; f with a row's record spanning
  # two vectors). With more clusters than memory allows for, rows are
  # grouped by cluster instead (d, e; g with fewer rows than clusters are
  # summed together before they are combined).
  set.seed(11)
  layouts <- data.frame(n = c(300, 900, 12000, 400, 600, 40000, 5, 20000),
                        p = c(4, 11, 11, 11, 12, 6, 4, 4),
                        G = c(40, 700, 600, 9000, 70000, 2000, 70000, 40))
  for (r in seq_len(nrow(layouts))) {
    n <- layouts$n[r]; p <- layouts$p[r]; G <- layouts$G[r]
    # clusters of very different sizes, unsorted, some empty
    cl <- as.integer(pmin(G - 1, floor(rexp(n, 1 / (G / 8)))))
    cl[sample.int(n, n %/% 3)] <- sample.int(G, n %/% 3, TRUE) - 1L
    for (weights in c("none", "zeros")) {
      cs <- random_case(n, p, weights)
      expect_bits(clu(cs$X, cl, G, cs$mu, cs$y, cs$w), ref_cluster(cs$X, cl, G, cs$mu, cs$y, cs$w))
    }
  }
})

test_that("a call takes nothing from the scratch of the call before it", {
  # Large scratch arrays freed by one call are handed to the next call of
  # the same shape as they were left: each call here follows one of its
  # shape whose rows are all NaN or huge, on every layout (chunks in the
  # cache, streamed chunks, rows grouped by cluster) and on the HC0 kernel.
  set.seed(14)
  shapes <- data.frame(n = c(10000, 20000, 20000, 3000), p = c(4, 6, 12, 40),
                       G = c(40, 1500, 60000, 50))
  for (r in seq_len(nrow(shapes))) {
    n <- shapes$n[r]; p <- shapes$p[r]; G <- shapes$G[r]
    cl <- sample.int(G, n, TRUE) - 1L
    for (weights in c("none", "zeros")) {
      junk <- random_case(n, p, weights)
      junk$X[] <- rep_len(c(NaN, -Inf, .Machine$double.xmax), n * p)
      cs <- random_case(n, p, weights)
      clu(junk$X, cl, G, junk$mu, junk$y, junk$w)
      expect_bits(clu(cs$X, cl, G, cs$mu, cs$y, cs$w), ref_cluster(cs$X, cl, G, cs$mu, cs$y, cs$w))
      hc0(junk$X, junk$mu, junk$y, junk$w)
      expect_bits(hc0(cs$X, cs$mu, cs$y, cs$w), ref_hc0(cs$X, cs$mu, cs$y, cs$w))
    }
  }
})

test_that("more than 65536 clusters sort correctly", {
  set.seed(4)
  n <- 300; G <- 2e5
  cs <- random_case(n, 2, "zeros")
  cl <- sample(c(0L, 70000L, 65535L, 65536L, G - 1L, sample.int(G, 20) - 1L), n, TRUE)
  expect_bits(clu(cs$X, cl, G, cs$mu, cs$y, cs$w), ref_cluster(cs$X, cl, G, cs$mu, cs$y, cs$w))
})

test_that("cluster worked examples", {
  X <- matrix(c(2, 4, 2), 3, 1); mu <- rep(0.5, 3); y <- c(1, 0, 0)
  one <- function(J, V) list(J = matrix(J), V = matrix(V))
  expect_identical(clu(X, c(0L, 1L, 0L), 2L, mu, y), one(0.75, 0.125))
  expect_identical(clu(X, c(0L, 1L, 0L), 2L, mu, y, c(2, 1, 0)), one(0.75, 0.25))
  expect_identical(clu(X, c(0L, 1L, 0L), 3L, mu, y), one(0.5, 1 / 12))
  expect_identical(clu(X, c(0L, 0L, 0L), 1L, mu, y), one(1.5, 0.25))
})

test_that("weighted J may be asymmetric in the last bit, V never is", {
  got <- clu(matrix(c(0.1, 0.3), 1, 2), 0L, 1L, 0.5, 1, 0.1)
  expect_identical(got$J[1, 2], 0.00018750000000000003)
  expect_identical(got$J[2, 1], 0.0001875)
  set.seed(5)
  cs <- random_case(300, 6, "positive")
  cl <- sample.int(7, 300, TRUE) - 1L
  got <- clu(cs$X, cl, 7L, cs$mu, cs$y, cs$w)
  expect_true(identical(got$V, t(got$V), num.eq = FALSE))
  un <- clu(cs$X, cl, 7L, cs$mu, cs$y)
  expect_true(identical(un$J, t(un$J), num.eq = FALSE))
})

test_that("each cluster is divided on its own, not the pooled sum once", {
  # A pooled p x p sum divided once by G gives different last bits here.
  set.seed(6)
  cs <- random_case(400, 3)
  cl <- rep(0:9, 40)
  got <- clu(cs$X, cl, 10L, cs$mu, cs$y)
  pooled <- ref_cluster(cs$X, rep(0L, 400), 1L, cs$mu, cs$y)$J / 10
  expect_false(identical(got$J, pooled))
  expect_bits(got, ref_cluster(cs$X, cl, 10L, cs$mu, cs$y))
})

test_that("unit weights give unweighted bits; zero-weight rows are never read", {
  set.seed(7)
  cs <- random_case(60, 3)
  cl <- sample.int(5, 60, TRUE) - 1L
  expect_bits(clu(cs$X, cl, 5L, cs$mu, cs$y, rep(1, 60)), clu(cs$X, cl, 5L, cs$mu, cs$y))
  X <- cs$X; X[10, 2] <- NaN
  mu <- cs$mu; mu[11] <- Inf
  w <- rep(1, 60); w[10:11] <- c(0, -0)
  got <- clu(X, cl, 5L, mu, cs$y, w)
  expect_true(all(is.finite(unlist(got))))
  expect_bits(got, ref_cluster(X, cl, 5L, mu, cs$y, w))
  un <- clu(X, cl, 5L, cs$mu, cs$y)
  expect_true(all(is.nan(c(un$J[2, ], un$J[, 2], un$V[2, ], un$V[, 2]))))
  expect_true(all(is.finite(un$J[-2, -2])))
})

test_that("NaNs leave with a clear sign bit; NA stays NA", {
  # d = Inf * 0 on row 1 (mu = 0): a NaN whose sign the CPU chooses
  X <- matrix(c(Inf, 1, 2, 3, -1, 4), 3, 2); mu <- c(0, 0.5, 0.25); y <- c(1, 0, 1)
  for (G in c(2L, 300001L)) {  # per-cluster blocks; rows grouped by cluster
    for (w in list(NULL, c(1, 2, 0.5))) {
      got <- clu(X, c(0L, 1L, 0L), G, mu, y, w)
      expect_true(all(is.nan(c(got$J[1, ], got$V[, 1]))))  # row and column 1
      expect_false(any(sign_bit_set(unlist(got))))
    }
  }
  got <- clu(replace(X, 5, NA), c(0L, 1L, 0L), 2L, c(0.5, 0.5, 0.25), y)
  expect_true(all(is.na(got$J[2, ]) & !is.nan(got$J[2, ])))
  expect_false(any(sign_bit_set(unlist(got))))
})

test_that("an unweighted J keeps each element's own NaN", {
  # J(1, 2) sums d_1 d_2 and J(2, 1) sums d_2 d_1: the same number, except
  # that a product of two NaNs keeps one operand's payload (here NaN against
  # R's NA), so J may not be filled in from its mirror image
  X <- matrix(c(NaN, 1, 2, NA, 3, 4), 3, 2); mu <- c(0.5, 0.5, 0.25); y <- c(1, 0, 1)
  # (which operand's payload a product keeps is the compiler's choice, so
  # the two elements are only required to differ)
  for (G in c(2L, 300001L)) {  # per-cluster blocks; rows grouped by cluster
    got <- clu(X, c(0L, 1L, 0L), G, mu, y)
    expect_true(is.na(got$J[1, 2]) && is.na(got$J[2, 1]))
    expect_false(identical(got$J[1, 2], got$J[2, 1]))
  }
})

test_that("rows grouped by cluster in several ranges, a cluster across two", {
  # with this many rows and clusters the grouped rows are staged a range of
  # 2^20 positions in cluster order at a time; cluster G - 1 holds the last
  # 10^5 positions, across the boundary
  skip_on_cran()
  set.seed(13)
  n <- 1.1e6; G <- 200003L
  cs <- random_case(n, 2, "positive", span = 8)
  cl <- sample.int(G - 1L, n, TRUE) - 1L
  cl[sample.int(n, 1e5)] <- G - 1L
  expect_bits(clu(cs$X, cl, G, cs$mu, cs$y, cs$w), ref_cluster_rowsum(cs$X, cl, G, cs$mu, cs$y, cs$w))
  expect_bits(clu(cs$X, cl, G, cs$mu, cs$y), ref_cluster_rowsum(cs$X, cl, G, cs$mu, cs$y))
})

test_that("empty designs and empty clusters", {
  expect_identical(clu(matrix(0, 0, 2), integer(), 3L, numeric(), numeric()),
                   list(J = matrix(0, 2, 2), V = matrix(0, 2, 2)))
  expect_identical(clu(matrix(0, 3, 0), c(0L, 1L, 1L), 2L, runif(3), runif(3)),
                   list(J = matrix(0, 0, 0), V = matrix(0, 0, 0)))
  # with p = 0 indices and weights are still checked
  expect_error(clu(matrix(0, 3, 0), c(0L, 2L, 1L), 2L, runif(3), runif(3)), "cluster_index\\[1\\]")
  expect_error(clu(matrix(0, 3, 0), c(0L, 1L, 1L), 2L, runif(3), runif(3), c(1, NA, 1)),
               "finite and nonnegative")
})

test_that("a huge number of clusters costs no per-cluster memory", {
  # one row, G near the integer limit: the scratch does not grow with G
  got <- clu(matrix(2, 1, 1), 2147483646L, 2147483647L, 0.5, 1)
  expect_identical(got, list(J = matrix(0.25 / 2147483647), V = matrix(0.0625 / 2147483647)))
})

test_that("extreme magnitudes keep their bits in the cluster sums", {
  set.seed(9)
  for (span in c(300, 600, 1000)) {
    cs <- random_case(200, 4, "positive", span = span)
    cs$X[1:3] <- c(4.9e-324, .Machine$double.xmax, -0)
    for (G in c(13L, 70001L)) {  # per-cluster blocks; rows grouped by cluster
      cl <- sample(sample.int(G, min(G, 20L)) - 1L, 200, TRUE)  # clusters of several rows
      expect_bits(clu(cs$X, cl, G, cs$mu, cs$y, cs$w), ref_cluster(cs$X, cl, G, cs$mu, cs$y, cs$w))
      expect_bits(clu(cs$X, cl, G, cs$mu, cs$y), ref_cluster(cs$X, cl, G, cs$mu, cs$y))
    }
  }
})

test_that("score sums that cancel to a tiny value are divided truly", {
  # Every factor of the cluster's two rows is ordinary, but u_1 cancels to
  # -2^-530 and V(1, 2)'s numerator u_1 u_2 ~ -2^-1007 lies where a quotient
  # from a reciprocal of G = 300007 rounds differently from true division.
  mu <- 0x1.dc605e35b8c0cp-188
  fixture <- list(X = rbind(c(0x1.480c868890191p-55, 0x1.330eeb02661ddp-55),
                            c(0x1.480c868890192p-55, -0x1.330eeb02661ddp-55)),
                  mu = c(mu, mu), y = c(0x1.dc605e35b8c21p-188, 0x1.dc605e35b8bf7p-188))
  G <- 300007L
  got <- clu(fixture$X, c(4242L, 4242L), G, fixture$mu, fixture$y)
  expect_identical(got$V[1, 2], -0x0.28f4c5501842dp-1022)
  expect_bits(got, ref_cluster(fixture$X, c(4242L, 4242L), G, fixture$mu, fixture$y))
  # among many rows whose residuals are 0, so that V is the fixture's alone
  skip_on_cran()
  set.seed(12)
  n <- 770000
  X <- matrix(runif(2 * n, -1, 1), n, 2); mu <- runif(n, 0.1, 0.9); y <- mu
  cl <- sample.int(G, n, TRUE) - 1L
  at <- c(3, n - 2)
  X[at, ] <- fixture$X; mu[at] <- fixture$mu; y[at] <- fixture$y
  cl[cl == 4242L] <- 0L
  cl[at] <- 4242L
  got <- clu(X, cl, G, mu, y)
  expect_identical(got$V[1, 2], -0x0.28f4c5501842dp-1022)
  expect_bits(got, ref_cluster(X, cl, G, mu, y))
})

test_that("HC0 matrices match the plain reference bit for bit over random cases", {
  set.seed(20261213)
  grid <- expand.grid(n = c(0, 1, 2, 7, 300), p = c(0, 1, 3, 7, 8, 10, 11, 17, 22),
                      weights = c("none", "positive", "zeros", "ones"),
                      stringsAsFactors = FALSE)
  for (r in seq_len(nrow(grid))) {
    cs <- random_case(grid$n[r], grid$p[r], grid$weights[r])
    got <- hc0(cs$X, cs$mu, cs$y, cs$w)
    expect_named(got, c("J", "V"))
    expect_identical(dim(got$J), rep(as.integer(grid$p[r]), 2))
    expect_bits(got, ref_hc0(cs$X, cs$mu, cs$y, cs$w))
  }
})

test_that("HC0 worked example", {
  X <- matrix(c(2, 4), 2, 1)
  expect_identical(hc0(X, c(0.5, 0.5), c(1, 0)), list(J = matrix(0.625), V = matrix(0.15625)))
  # weight 0 skips row 2, the divisor stays n = 2
  expect_identical(hc0(X, c(0.5, 0.5), c(1, 0), c(2, 0)), list(J = matrix(0.25), V = matrix(0.125)))
  expect_bits(hc0(X, c(0.5, 0.5), c(1, 0), c(1, 1)), hc0(X, c(0.5, 0.5), c(1, 0)))
})

test_that("unit weights give the unweighted bits, zero weights give zeros", {
  set.seed(1)
  cs <- random_case(50, 5)
  expect_bits(hc0(cs$X, cs$mu, cs$y, rep(1, 50)), hc0(cs$X, cs$mu, cs$y))
  zero <- hc0(cs$X, cs$mu, cs$y, rep(0, 50))
  expect_bits(zero, list(J = matrix(0, 5, 5), V = matrix(0, 5, 5)))
})

test_that("J is exactly symmetric; V need not be", {
  set.seed(2)
  asym <- FALSE
  for (weights in c("none", "positive")) {
    cs <- random_case(200, 6, weights)
    got <- hc0(cs$X, cs$mu, cs$y, cs$w)
    expect_true(identical(got$J, t(got$J), num.eq = FALSE))
    asym <- asym || !identical(got$V, t(got$V))
  }
  expect_true(asym)  # the grouping of V's term is row-first, so last bits differ
})

test_that("NaN and Inf spread on the unweighted path; a zero-weight row is never read", {
  X <- matrix(c(1, 2, 3, 4, 5, 6), 3, 2)
  mu <- c(0.2, 0.4, 0.6); y <- c(1, 0, 1)
  poisoned <- list(
    mu = list(X = X, mu = replace(mu, 2, NaN), y = y),
    y  = list(X = X, mu = mu, y = replace(y, 2, NA)),
    x  = list(X = replace(X, 5, Inf), mu = mu, y = y)
  )
  clean <- hc0(X[-2, , drop = FALSE], mu[-2], y[-2], c(1, 1))
  for (nm in names(poisoned)) {
    cs <- poisoned[[nm]]
    un <- hc0(cs$X, cs$mu, cs$y)
    # weight zero on the poisoned row: identical to leaving the row out,
    # except that the divisor counts it
    skipped <- hc0(cs$X, cs$mu, cs$y, c(1, 0, 1))
    expect_identical(skipped, ref_hc0(cs$X, cs$mu, cs$y, c(1, 0, 1)))
    expect_true(all(is.finite(unlist(skipped))))
    expect_false(identical(skipped, clean))  # divisor 3, not 2
    if (nm == "mu") expect_true(all(is.nan(unlist(un))))
    if (nm == "y") {
      expect_true(all(is.na(un$V)))
      expect_true(all(is.finite(un$J)))
    }
    if (nm == "x") {
      # column 2 of row 2 is infinite: row and column 2 of J and V are not finite
      expect_false(any(is.finite(un$J[2, ])) || any(is.finite(un$J[, 2])))
      expect_true(is.finite(un$J[1, 1]))
    }
  }
})

test_that("NaNs leave with a clear sign bit; NA stays NA", {
  # x = Inf on a row whose mu is 0: its slope is 0 and d = Inf * 0, the NaN
  # of an invalid operation, whose sign the CPU chooses (x86-64 sets it)
  X <- matrix(c(Inf, 1, 2, 3, -1, 4), 3, 2); mu <- c(0, 0.5, 0.25); y <- c(1, 0, 1)
  for (w in list(NULL, c(1, 2, 0.5))) {
    got <- hc0(X, mu, y, w)
    expect_true(all(is.nan(c(got$J[1, ], got$V[, 1]))))  # row and column 1
    expect_false(any(sign_bit_set(unlist(got))))
  }
  # an NA in X keeps its payload into the rows and columns it reaches
  got <- hc0(replace(X, 5, NA), c(0.5, 0.5, 0.25), y)
  expect_true(all(is.na(got$J[2, ]) & !is.nan(got$J[2, ])))
  expect_false(any(sign_bit_set(unlist(got))))
})

test_that("boundary and out-of-range fitted values are used as they are", {
  X <- matrix(c(1, 2, 3), 3, 1)
  # mu of 0 or 1 gives a zero score direction: those rows add nothing
  expect_identical(hc0(X, c(0, 1, 0.5), c(1, 0, 1)), hc0(X, c(0, 0, 0.5), c(0, 0, 1)))
  # mu outside [0, 1] makes the slope negative, silently
  expect_silent(got <- hc0(X, c(-0.5, 1.5, 2), c(1, 0, 1)))
  expect_bits(got, ref_hc0(X, c(-0.5, 1.5, 2), c(1, 0, 1)))
})

test_that("empty designs give empty or zero matrices", {
  expect_identical(hc0(matrix(0, 0, 3), numeric(), numeric()),
                   list(J = matrix(0, 3, 3), V = matrix(0, 3, 3)))
  expect_identical(hc0(matrix(0, 0, 3), numeric(), numeric(), numeric()),
                   list(J = matrix(0, 3, 3), V = matrix(0, 3, 3)))
  none <- hc0(matrix(0, 4, 0), runif(4), runif(4))
  expect_identical(none, list(J = matrix(0, 0, 0), V = matrix(0, 0, 0)))
  # with p = 0 the lengths and the weights are still checked
  expect_error(hc0(matrix(0, 4, 0), runif(4), runif(3)), "got 4 and 3")
  expect_error(hc0(matrix(0, 4, 0), runif(4), runif(4), c(1, 1, 1, -1)), "finite and nonnegative")
})

test_that("inputs are never modified and the result holds nothing else", {
  set.seed(3)
  cs <- random_case(20, 3, "positive")
  before <- unserialize(serialize(cs, NULL))
  got <- hc0(cs$X, cs$mu, cs$y, cs$w)
  expect_identical(cs, before)
  expect_identical(names(attributes(got)), "names")
  expect_identical(names(attributes(got$J)), "dim")
})

test_that("extreme magnitudes, subnormals and divisors keep their bits", {
  # Rows whose terms leave the range where a quotient can be formed from a
  # reciprocal must still round exactly as a division does.
  set.seed(8)
  for (span in c(300, 700, 1000)) {
    for (n in c(3, 97, 1024)) {
      cs <- random_case(n, 5, "positive", span = span)
      cs$X[sample.int(length(cs$X), 5)] <- c(4.9e-324, -2.5e-320, 1e-310, .Machine$double.xmax, -0)
      expect_bits(hc0(cs$X, cs$mu, cs$y, cs$w), ref_hc0(cs$X, cs$mu, cs$y, cs$w))
      expect_bits(hc0(cs$X, cs$mu, cs$y), ref_hc0(cs$X, cs$mu, cs$y))
    }
  }
  # weights far from 1 push the weighted terms out of range on their own
  cs <- random_case(64, 4)
  w <- 2^sample(c(-1000, -500, -200, 0, 200, 500, 1000), 64, TRUE)
  expect_bits(hc0(cs$X, cs$mu, cs$y, w), ref_hc0(cs$X, cs$mu, cs$y, w))
})

test_that("numerators beyond the reciprocal's range send a row to true division", {
  # Rows staged eight at a time are checked through the range of their
  # scores; each fixture passes every other part of that check. The row sits
  # first in a block of 8, last, and in a later block.
  fixtures <- list(
    # d = 2^718 with q = 2^-504: max |d| q is small, but d d overflows, and
    # Inf / 40 is Inf where a reciprocal gives NaN
    huge = list(n = 40, x = 2^720, mu = 2^-200, y = 2^-200 * (1 + 2^-52), rest = 1,
                element = "J", value = Inf),
    # d ~2^-510 with q = 2^220: min |d| q is ordinary, but d d ~2^-1019 and
    # its quotient is a subnormal a reciprocal misses by one unit
    tiny = list(n = 24, x = 0x1.5b7ef163p-508, mu = 0.5, y = 2^110, rest = 0,
                element = "J", value = 0x0.4e9d9038d082ap-1022),
    # d = 2^250 in range, but q = 2^558 makes h d overflow
    large_q = list(n = 40, x = 2^252, mu = 0.5, y = 2^279, rest = 1,
                   element = "V", value = Inf),
    # d in range, but q d is ~2^-760 and V's numerator (q d) d ~2^-1017: a
    # reciprocal gives 0x1.60719b1a1455ep-1022, true division by 24 ...5fp-1022
    tiny_q = list(n = 24, x = 0x1.0bdd961017bb3p-58, mu = 0x1.5f966fb1bf2cep-200,
                  y = 0x1.5f966fb1bf2dp-200, rest = 0,
                  element = "V", value = 0x1.60719b1a1455fp-1022)
  )
  for (nm in names(fixtures)) {
    fx <- fixtures[[nm]]
    for (at in c(1, 8, fx$n - 3)) {
      X <- matrix(fx$rest, fx$n, 1); mu <- rep(0.5, fx$n); y <- rep(1, fx$n)
      X[at] <- fx$x; mu[at] <- fx$mu; y[at] <- fx$y
      expect_identical(hc0(X, mu, y)[[fx$element]][1, 1], fx$value, label = paste(nm, at))
      # a row of weight zero just after it, or two rows before it (the rows
      # after a skipped one move up a place among the staged rows, and the
      # row in between must not pass its check on to this one)
      for (w in list(NULL, rep(1, fx$n), replace(rep(1, fx$n), at %% fx$n + 1, 0),
                     replace(rep(1, fx$n), (at - 3) %% fx$n + 1, 0)))
        expect_bits(hc0(X, mu, y, w), ref_hc0(X, mu, y, w))
    }
  }
})

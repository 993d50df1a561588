# Every failure reaches R as a condition with the message, the call of the R
# function that made the .Call, cppstack = NULL and the classes
# (C++ type, "C++Error", "error", "condition").

catch <- function(expr) tryCatch({ expr; NULL }, error = identity)

expect_condition_of <- function(cond, class, message) {
  expect_s3_class(cond, "C++Error")
  expect_identical(class(cond), c(class, "C++Error", "error", "condition"))
  expect_identical(conditionMessage(cond), message)
  expect_identical(names(unclass(cond)), c("message", "call", "cppstack"))
  expect_null(cond$cppstack)
}

X2 <- matrix(c(2, 4), 2, 1)

test_that("HC0 errors: messages, classes and precedence", {
  nc <- "Rcpp::not_compatible"; ex <- "Rcpp::exception"
  cases <- list(
    list(quote(hc0(X2, NULL, c(1, 0))), nc, "Not compatible with requested type: [type=NULL; target=double]."),
    list(quote(hc0(1:2, c(.5, .5), c(1, 0))), "Rcpp::not_a_matrix", "Not a matrix."),
    list(quote(hc0(array(1, c(2, 1, 1)), c(.5, .5), c(1, 0))), "Rcpp::not_a_matrix", "Not a matrix."),
    list(quote(hc0(data.frame(a = 1:2), c(.5, .5), c(1, 0))), nc, "Not compatible with requested type: [type=list; target=double]."),
    # outcome is converted before X: its error wins
    list(quote(hc0(1:2, c(.5, .5), c("a", "b"))), nc, "Not compatible with requested type: [type=character; target=double]."),
    list(quote(hc0(X2, c(.5, .5, .5), 1)), ex, "sandwich kernel: fitted_values and outcome must have length nrow(X) (2); got 3 and 1."),
    # lengths before weights
    list(quote(hc0(X2, 1, c(1, 0), c(-1, NA, 3))), ex, "sandwich kernel: fitted_values and outcome must have length nrow(X) (2); got 1 and 2."),
    # weights: conversion, then length, then values
    list(quote(hc0(X2, c(.5, .5), c(1, 0), c("a", "b", "c"))), nc, "Not compatible with requested type: [type=character; target=double]."),
    list(quote(hc0(X2, c(.5, .5), c(1, 0), c(1, NA, -1))), ex, "sandwich kernel: prior_weights must have length nrow(X) (2); got 3."),
    list(quote(hc0(matrix(0, 0, 1), numeric(), numeric(), c(1, 2, 3))), ex, "sandwich kernel: prior_weights must have length nrow(X) (0); got 3."),
    list(quote(hc0(X2, c(.5, .5), c(1, 0), c(1, -1e-300))), ex, "sandwich kernel: prior_weights must be finite and nonnegative."),
    list(quote(hc0(X2, c(.5, .5), c(1, 0), c(Inf, 1))), ex, "sandwich kernel: prior_weights must be finite and nonnegative."),
    list(quote(hc0(X2, c(.5, .5), c(1, 0), c(1L, NA))), ex, "sandwich kernel: prior_weights must be finite and nonnegative."),
    list(quote(hc0(X2, c(.5, .5), c(1, 0), c(NaN, 1))), ex, "sandwich kernel: prior_weights must be finite and nonnegative.")
  )
  for (cs in cases) {
    cond <- catch(eval(cs[[1]]))
    expect_condition_of(cond, cs[[2]], cs[[3]])
    expect_identical(conditionCall(cond), cs[[1]])
  }
})

test_that("accepted weights and argument types", {
  ok <- hc0(X2, c(.5, .5), c(1, 0))
  expect_identical(hc0(X2, c(.5, .5), c(1, 0), c(-0, 1))$J, matrix(0.5))
  expect_identical(hc0(X2, c(.5, .5), c(1, 0), c(TRUE, TRUE)), ok)
  expect_identical(hc0(X2, c(.5, .5), c(1, 0), matrix(c(1, 1), 2, 1, dimnames = list(c("a", "b"), NULL))), ok)
  expect_identical(hc0(X2, c(.5, .5), c(1, 0), c(.Machine$double.xmax, 4.9e-324))$J,
                   hc0(X2, c(.5, .5), c(1, 0), c(.Machine$double.xmax, 4.9e-324))$J)
  expect_identical(hc0(matrix(c(2L, 4L), 2, 1), c(.5, .5), c(1L, 0L)), ok)
  expect_identical(hc0(matrix(c(TRUE, TRUE), 2, 1), c(.5, .5), c(TRUE, FALSE)),
                   hc0(matrix(1, 2, 1), c(.5, .5), c(1, 0)))
  expect_identical(hc0(X2, c(a = .5, b = .5), structure(c(1, 0), class = "foo")), ok)
})

test_that("a bad weight is found wherever it lies", {
  # the weights are checked a vector at a time: in a whole vector, in the
  # last partial one, at its first and last lane
  msg <- "sandwich kernel: prior_weights must be finite and nonnegative."
  for (n in c(1, 3, 8, 9, 17, 40)) {
    X <- matrix(1, n, 1); mu <- rep(0.5, n); y <- rep(1, n)
    good <- c(-0, 0, .Machine$double.xmax, 4.9e-324, 1)[(seq_len(n) - 1) %% 5 + 1]
    expect_identical(dim(hc0(X, mu, y, good)$J), c(1L, 1L))
    for (k in unique(c(1, n %/% 2 + 1, n - 1, n)[c(1, n %/% 2 + 1, n - 1, n) >= 1])) {
      for (bad in c(-4.9e-324, -Inf, Inf, NaN, NA)) {
        w <- good; w[k] <- bad
        expect_identical(conditionMessage(catch(hc0(X, mu, y, w))), msg)
        expect_identical(conditionMessage(catch(clu(X, integer(n), 1L, mu, y, w))), msg)
      }
    }
  }
})

test_that("cluster errors: messages, classes and precedence", {
  nc <- "Rcpp::not_compatible"; ex <- "Rcpp::exception"
  X3 <- matrix(c(2, 4, 2), 3, 1); mu <- rep(.5, 3); y <- c(1, 0, 0)
  cases <- list(
    list(quote(clu(X3, c(0L, 1L, 0L), 1:2, mu, y)), nc, "Expecting a single value: [extent=2]."),
    list(quote(clu(X3, c(0L, 1L, 0L), NULL, mu, y)), nc, "Expecting a single value: [extent=0]."),
    list(quote(clu(X3, c(0L, 1L, 0L), "2", mu, y)), nc, "Not compatible with requested type: [type=character; target=integer]."),
    # n_clusters is converted before cluster_index
    list(quote(clu(X3, "a", 1:2, mu, y)), nc, "Expecting a single value: [extent=2]."),
    list(quote(clu(X3, list(1), 2L, mu, y)), nc, "Not compatible with requested type: [type=list; target=integer]."),
    # fitted_values before cluster_index
    list(quote(clu(X3, c("a", "b", "c"), 2L, c("a", "b", "c"), y)), nc, "Not compatible with requested type: [type=character; target=double]."),
    list(quote(clu(X3, 0:1, 2L, mu, y[1:2])), ex, "sandwich kernel: fitted_values and outcome must have length nrow(X) (3); got 3 and 2."),
    list(quote(clu(X3, 0:1, 0L, mu, y)), ex, "sandwich kernel: cluster_index must have length nrow(X) (3); got 2."),
    list(quote(clu(X3, c(0L, 9L, 0L), 0L, mu, y)), ex, "sandwich kernel: n_clusters must be >= 1; got 0."),
    list(quote(clu(X3, c(0L, 9L, 0L), -4L, mu, y)), ex, "sandwich kernel: n_clusters must be >= 1; got -4."),
    list(quote(clu(X3, c(0L, 9L, 0L), NA, mu, y)), ex, "sandwich kernel: n_clusters must be >= 1; got -2147483648."),
    list(quote(clu(X3, c(0L, 1L, 2L), 2L, mu, y)), ex, "sandwich kernel: cluster_index[2] = 2 is out of range [0, n_clusters) = [0, 2)."),
    list(quote(clu(X3, c(0L, -1L, 5L), 2L, mu, y)), ex, "sandwich kernel: cluster_index[1] = -1 is out of range [0, n_clusters) = [0, 2)."),
    list(quote(clu(X3, c(0L, NA, 0L), 2L, mu, y)), ex, "sandwich kernel: cluster_index[1] = -2147483648 is out of range [0, n_clusters) = [0, 2)."),
    # bad indices are reported before bad weights
    list(quote(clu(X3, c(0L, 1L, 7L), 2L, mu, y, c(-1, -1, -1))), ex, "sandwich kernel: cluster_index[2] = 7 is out of range [0, n_clusters) = [0, 2)."),
    list(quote(clu(X3, c(0L, 1L, 0L), 2L, mu, y, c(1, 1))), ex, "sandwich kernel: prior_weights must have length nrow(X) (3); got 2."),
    list(quote(clu(X3, c(0L, 1L, 0L), 2L, mu, y, c(1, -1, 1))), ex, "sandwich kernel: prior_weights must be finite and nonnegative."),
    # G * p * p of 2^60 or more is refused before the weights are looked at
    list(quote(clu(matrix(0, 0, 2^15), integer(), 2^30, numeric(), numeric(), "w")), "std::length_error", "cannot create std::vector larger than max_size()")
  )
  for (cs in cases) {
    cond <- catch(eval(cs[[1]]))
    expect_condition_of(cond, cs[[2]], cs[[3]])
    expect_identical(conditionCall(cond), cs[[1]])
  }
})

test_that("the scratch limit is the exact product G * p * p", {
  # 2^30 * 2^15 * 2^15 = 2^60 is refused; one column fewer is not
  expect_error(clu(matrix(0, 0, 2^15), integer(), 2^30, numeric(), numeric()), class = "std::length_error")
  expect_error(clu(matrix(0, 0, 2^15 - 1), integer(), 2^30, numeric(), numeric(), "w"),
               "Not compatible with requested type: [type=character; target=double].", fixed = TRUE)
})

test_that("cluster arguments are coerced as R coerces them", {
  X3 <- matrix(c(2, 4, 2), 3, 1); mu <- rep(.5, 3); y <- c(1, 0, 0)
  ref <- clu(X3, c(0L, 1L, 1L), 2L, mu, y)
  expect_identical(clu(X3, c(0, 1, 1), 2.9, mu, y), ref)
  # a factor's codes start at 1 and are passed on unchanged
  f <- factor(c("a", "b", "b"))
  expect_identical(clu(X3, f, 3L, mu, y), clu(X3, c(1L, 2L, 2L), 3L, mu, y))
  expect_error(clu(X3, f, 2L, mu, y), "cluster_index[1] = 2", fixed = TRUE)
})

test_that("a direct .Call reports the calling function", {
  f <- function() .Call("_Quorvantis_sandwich_hc0_logit_accumulate", X2, 1, 1, NULL, PACKAGE = "Quorvantis")
  expect_identical(conditionCall(catch(f())), quote(f()))
})

test_that("a warning handler that jumps out of a coercion leaves nothing held", {
  # The numeric coercion of n_clusters warns; a handler that jumps (tryCatch)
  # or warn = 2 ends the call from inside R. The arguments converted so far
  # must be released all the same.
  used <- function() { gc(); sum(gc()[, 1]) }
  mu <- structure(c(.2, .5, .7), ballast = numeric(2e6))
  base <- used()
  for (i in 1:3) {
    cond <- tryCatch(clu(matrix(1, 3, 2), 0:2, Inf, mu, c(0, 1, 1)), warning = identity)
    expect_s3_class(cond, "warning")
  }
  old <- options(warn = 2)
  expect_error(hc0(matrix(1 + 2i, 3, 1), c(.5, .5, .5), c(1, 0, 1)), "imaginary parts")
  expect_error(hc0(matrix(1, 3, 1), c(.5, .5, .5), c(1, 0, 1), c(1i, 1, 1)), "imaginary parts")
  options(old)
  rm(mu)
  expect_lt(used() - base, -1e6)  # the 16 MB ballast is gone
})

test_that("user functions named like base ones do not disturb error reporting", {
  assign("sys.calls", function() stop("not this one"), envir = globalenv())
  assign("evalq", function(...) 1, envir = globalenv())
  on.exit(rm("sys.calls", "evalq", envir = globalenv()))
  cond <- catch(hc0("a", 1, 1))
  expect_condition_of(cond, "Rcpp::not_compatible", "Not compatible with requested type: [type=character; target=double].")
  expect_identical(conditionCall(cond), quote(hc0("a", 1, 1)))
})

# The kernels divide by n (or G) through a precomputed reciprocal where that
# gives the true quotient. tools/verify-division.sh checks 10^9 numerators and
# every divisor below 2^31; this is the short version.
test_that("reciprocal quotients equal true division bit for bit", {
  skip_on_cran()
  skip_if_not_installed("Rcpp")
  skip_if(!nzchar(Sys.which("g++")) && !nzchar(Sys.which("clang++")), "no C++ compiler")
  old <- Sys.getenv("PKG_CXXFLAGS", unset = NA)
  Sys.setenv(PKG_CXXFLAGS = "-ffp-contract=off")
  on.exit(if (is.na(old)) Sys.unsetenv("PKG_CXXFLAGS") else Sys.setenv(PKG_CXXFLAGS = old), add = TRUE)
  env <- new.env()
  Rcpp::sourceCpp(test_path("cpp", "exact_division_check.cpp"), env = env, verbose = FALSE)
  set.seed(11)
  divisors <- c(1:300, 2^(0:31), 2^31 - 1, 1e6, 1e6 + 1, sample.int(2^31 - 1, 200))
  res <- env$reciprocal_mismatches(divisors, 4000L, 42)
  expect_gt(res[1], 1e6)
  expect_identical(res[2], 0)

  # the bound stays below what the row guard lets through, up to 2^31 - 1
  for (b in c(1, 3, 7, 1e6 + 1, 2^31 - 1, 2147483629)) {
    bound <- env$reciprocal_bound(b)
    expect_identical(bound[1], 1)
    expect_lte(bound[2], 2^-900)
  }
  # divisors the method does not cover are refused rather than misused
  for (b in c(0, 0.5, 1.5, Inf, NaN, 2^53)) expect_identical(env$reciprocal_bound(b)[1], 0)
})

# The kernels are compiled for several instruction sets, and the package
# picks one when it is loaded: the best this CPU has, or the one named by
# QUORVANTIS_SIMD. The choice holds for the life of the R process, so each
# path is tried in a fresh one.

# (run_with_simd() and expect_same_bits_on_every_path() are in helper-paths.R)

test_that("a path that is unknown, or that this CPU or build lacks, stops the loading with its reason", {
  skip_on_cran()
  bad <- run_with_simd("sse9", "library(Quorvantis)")
  expect_false(bad$status == 0)
  expect_match(bad$output, 'QUORVANTIS_SIMD = "sse9" is not a known path; use one of "avx512", "avx2", "neon", "fallback"',
               fixed = TRUE)
  # the fallback exists everywhere; an empty value means the best path
  for (path in c("fallback", "")) {
    ok <- run_with_simd(path, "library(Quorvantis); cat('loaded')")
    expect_identical(ok$status, 0L)
    expect_match(ok$output, "loaded")
  }
  # exactly one of NEON and the x86 paths is built, so at least one path
  # is refused here, with the paths that are available
  refused <- 0
  for (path in setdiff(simd_paths, "fallback")) {
    res <- run_with_simd(path, "library(Quorvantis); cat('loaded')")
    if (res$status == 0) next
    refused <- refused + 1
    expect_match(res$output, unavailable)
    expect_match(res$output, "the paths available here are .*fallback")
  }
  expect_gte(refused, 1)
})

test_that("every path this machine has gives the reference bits", {
  skip_on_cran()
  # the bitwise reference tests and the fuzzer, run under each path
  code <- sprintf(paste(
    "library(testthat); library(Quorvantis)",
    "r <- as.data.frame(test_dir(%s, filter = '^kernel-(hc0|cluster|fuzz)$', package = 'Quorvantis',",
    "  load_package = 'installed', reporter = 'silent', stop_on_failure = FALSE))",
    "cat('RESULT', sum(r$failed > 0 | r$error), sum(r$nb), '\\n')", sep = "\n"),
    deparse(normalizePath(test_path())))
  ran <- character()
  for (path in simd_paths) {
    res <- run_with_simd(path, code)
    if (res$status != 0 && grepl(unavailable, res$output)) next
    counts <- regmatches(res$output, regexec("RESULT ([0-9]+) ([0-9]+)", res$output))[[1]]
    expect(length(counts) == 3 && counts[2] == "0" && as.integer(counts[3]) > 1000,
           sprintf("path %s: %s", path, substr(res$output, 1, 2000)))
    ran <- c(ran, path)
  }
  expect_true("fallback" %in% ran)
  expect_gte(length(ran), 2)
})

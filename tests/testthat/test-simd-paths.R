# The kernels are compiled for several instruction sets, and the package
# picks one when it is loaded: the best this CPU has, or the one named by
# QUORVANTIS_SIMD. The choice holds for the life of the R process, so each
# path is tried in a fresh one.

simd_paths <- c("avx512", "avx2", "neon", "fallback")
unavailable <- "this CPU lacks that instruction set|this build has no such path"

# Runs `code` in a fresh Rscript with QUORVANTIS_SIMD set to `path` (set in
# this process and restored: system2's `env` does nothing on Windows).
run_with_simd <- function(path, code) {
  old <- Sys.getenv(c("QUORVANTIS_SIMD", "R_LIBS"), unset = NA)
  on.exit(for (v in names(old)) {
    if (is.na(old[[v]])) Sys.unsetenv(v) else do.call(Sys.setenv, as.list(old[v]))
  })
  Sys.setenv(QUORVANTIS_SIMD = path, R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", "-e", shQuote(code)),
                                  stdout = TRUE, stderr = TRUE))
  list(output = paste(out, collapse = "\n"), status = if (is.null(attr(out, "status"))) 0L else attr(out, "status"))
}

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
    "r <- as.data.frame(test_dir(%s, filter = '^(hc0|cluster|fuzz)$', package = 'Quorvantis',",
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

test_that("the leverage-based estimators give the same bits on every path", {
  skip_on_cran()
  # Their R code takes J and V from the kernels and works in a fixed order
  # of operations, so a path can change nothing but through the kernels.
  code <- paste(
    "library(Quorvantis)",
    "set.seed(77); n <- 3000; X <- cbind(1, matrix(rnorm(n * 5), n))",
    "mu <- plogis(drop(X %*% rnorm(6, sd = 0.4))); y <- as.numeric(runif(n) < mu)",
    "w <- ifelse(runif(n) < 0.1, 0, runif(n, 0.5, 2))",
    "cl <- data.frame(g = sample.int(60, n, TRUE), h = sample.int(7, n, TRUE))",
    "res <- c(lapply(c('HC2', 'HC3', 'HC4', 'HC5'), function(t) vcov_logit(X, mu, y, w, type = t)),",
    "         lapply(c('CR2', 'CR3'), function(t) vcov_logit(X, mu, y, w, cluster = cl, type = t)),",
    "         lapply(c('CR2', 'CR3'), function(t) vcov_logit(X, mu, y, cluster = seq_len(n) %/% 2, type = t)))",
    "f <- tempfile(); writeBin(serialize(res, NULL, xdr = TRUE, version = 2), f)",
    "cat('DIGEST', tools::md5sum(f), '\\n')", sep = "\n")
  digests <- character()
  for (path in simd_paths) {
    res <- run_with_simd(path, code)
    if (res$status != 0 && grepl(unavailable, res$output)) next
    digest <- regmatches(res$output, regexec("DIGEST ([0-9a-f]{32})", res$output))[[1]]
    expect(length(digest) == 2, sprintf("path %s: %s", path, substr(res$output, 1, 2000)))
    digests[path] <- digest[2]
  }
  expect_gte(length(digests), 2)
  expect_identical(unname(digests), rep(digests[[1]], length(digests)))
})

test_that("logit_ls() fits give the same bits on every path", {
  skip_on_cran()
  # The kernels' J drives every step, so a path that changed one bit of it
  # would change the estimates; a fit on 2e5 rows starts from subsamples,
  # and one on small data takes Newton steps.
  code <- paste(
    "library(Quorvantis)",
    "set.seed(78); n <- 2e5; d <- data.frame(x = rnorm(n), z = runif(n), id = sample.int(500, n, TRUE))",
    "d$y <- as.numeric(runif(n) < plogis(-0.4 + d$x - d$z))",
    "big <- logit_ls(y ~ x + z, data = d, cluster = ~ id)",
    "small <- logit_ls(vs ~ mpg + wt, data = mtcars)",
    "res <- list(coef(big), fitted(big), vcov(big), vcov(big, cluster = NULL), big$iter,",
    "            coef(small), fitted(small), vcov(small), small$iter)",
    "f <- tempfile(); writeBin(serialize(res, NULL, xdr = TRUE, version = 2), f)",
    "cat('DIGEST', tools::md5sum(f), '\\n')", sep = "\n")
  digests <- character()
  for (path in simd_paths) {
    res <- run_with_simd(path, code)
    if (res$status != 0 && grepl(unavailable, res$output)) next
    digest <- regmatches(res$output, regexec("DIGEST ([0-9a-f]{32})", res$output))[[1]]
    expect(length(digest) == 2, sprintf("path %s: %s", path, substr(res$output, 1, 2000)))
    digests[path] <- digest[2]
  }
  expect_gte(length(digests), 2)
  expect_identical(unname(digests), rep(digests[[1]], length(digests)))
})

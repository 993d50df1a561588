# Running code under each instruction-set path: the package picks its path
# when it is loaded (QUORVANTIS_SIMD, or the best the CPU has) and keeps it
# for the life of the R process, so each path runs in a fresh Rscript.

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

# Expects the value `res` that the lines `code` compute to serialise to the
# same bytes under every path this machine has (at least two).
expect_same_bits_on_every_path <- function(code) {
  code <- paste(c(code, "f <- tempfile(); writeBin(serialize(res, NULL, xdr = TRUE, version = 2), f)",
                  "cat('DIGEST', tools::md5sum(f), '\\n')"), collapse = "\n")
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
}

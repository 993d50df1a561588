# The test command: sets everything up, then runs the test suite against the
# installed package and prints "N passed, N failed". Exits non-zero when any
# test fails or errors.
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
source(file.path(dirname(script), "setup.R"))  # installs what is missing; sets `root`

Sys.setenv(NOT_CRAN = "true")  # run the slower checks that CRAN skips

# A PostgreSQL server for the database tests, started here and stopped at
# the end (the tests that need one skip, and say so, where none can be had).
postgres <- file.path(root, "tools", "postgres.sh")
settings <- suppressWarnings(system2("sh", c(shQuote(postgres), "start"), stdout = TRUE))
if (is.null(attr(settings, "status"))) {
  for (line in grep("^[A-Z_]+=", settings, value = TRUE)) {
    do.call(Sys.setenv, stats::setNames(list(sub("^[^=]*=", "", line)), sub("=.*", "", line)))
  }
} else {
  message("No PostgreSQL server: its tests skip.")
}
library(testthat)
library(Quorvantis)
results <- as.data.frame(test_dir(file.path(root, "tests", "testthat"), package = "Quorvantis",
                                  load_package = "installed", reporter = ProgressReporter$new(show_praise = FALSE),
                                  stop_on_failure = FALSE))
failed <- sum(results$failed > 0 | results$error)
skipped <- sum(results$skipped & !(results$failed > 0 | results$error))
passed <- nrow(results) - failed - skipped

# The same bits from other builds, on every instruction-set path of each: R's
# default flags, -O3 -march=native with warning flags (what a user's
# ~/.R/Makevars may set) and the one-lane fallback of CPUs other than x86-64.
cat("\nBuilding with other compiler flags and comparing the bits:\n")
flags_ok <- system2(file.path(R.home("bin"), "Rscript"),
                    c(shQuote(file.path(root, "tools", "flag-builds.R")), "--quick")) == 0
if (flags_ok) passed <- passed + 1 else failed <- failed + 1

system2("sh", c(shQuote(postgres), "stop"))

summary_line <- sprintf("%d passed, %d failed, %d skipped", passed, failed, skipped)
cat("\n", summary_line, "\n", sep = "")
summary_file <- Sys.getenv("QUORVANTIS_TEST_SUMMARY")  # .ci/run repeats the line last
if (nzchar(summary_file)) writeLines(summary_line, summary_file)
quit(status = if (failed > 0) 1 else 0)

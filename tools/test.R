# The test command: sets everything up, then runs the test suite against the
# installed package and prints "N passed, N failed". Exits non-zero when any
# test fails or errors.
args <- commandArgs(FALSE)
here <- dirname(sub("^--file=", "", grep("^--file=", args, value = TRUE)[1]))
root <- normalizePath(file.path(here, ".."))
local({
  commandArgs <- function(...) c(paste0("--file=", file.path(root, "tools", "setup.R")))
  source(file.path(root, "tools", "setup.R"), local = TRUE)
})

Sys.setenv(NOT_CRAN = "true")  # run the slower checks that CRAN skips
library(testthat)
library(Quorvantis)
results <- as.data.frame(test_dir(file.path(root, "tests", "testthat"), package = "Quorvantis",
                                  load_package = "installed", reporter = ProgressReporter$new(show_praise = FALSE),
                                  stop_on_failure = FALSE))
failed <- sum(results$failed > 0 | results$error)
skipped <- sum(results$skipped & !(results$failed > 0 | results$error))
passed <- nrow(results) - failed - skipped
cat(sprintf("\n%d passed, %d failed, %d skipped\n", passed, failed, skipped))
quit(status = if (failed > 0) 1 else 0)

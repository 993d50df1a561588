# Longer run of the argument fuzzer of tests/testthat/test-kernel-fuzz.R, against the
# Quorvantis found first on .libPaths() (set R_LIBS to choose a build).
#
#   Rscript tools/fuzz.R [--count=N] [--seed=S] [--from=K] [--routine=hc0|cluster|both]
#                        [--replay=K]
#
# --count   cases per routine (default 20000); each case is called twice,
#           through the R wrapper and through .Call
# --seed    base seed (default 20240607, the test's); case K uses seed + K
# --from    index of the first case (default 1)
# --replay  run case K of each routine alone and print its arguments and outcome
#
# Exits with status 1 when a case fails its checks (see helper-fuzz.R).

args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) sub("^[^=]*=", "", hit[[length(hit)]]) else default
}
known <- "^--(count|seed|from|routine|replay)="
if (any(!grepl(known, args))) {
  stop("unknown argument(s): ", paste(args[!grepl(known, args)], collapse = " "))
}
count <- as.integer(opt("count", "20000"))
seed <- as.integer(opt("seed", "20240607"))
from <- as.integer(opt("from", "1"))
routine <- opt("routine", "both")
replay <- opt("replay", NA)
routines <- if (routine == "both") c("hc0", "cluster") else match.arg(routine, c("hc0", "cluster"))

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[[1L]])
root <- normalizePath(file.path(dirname(script), ".."))
suppressPackageStartupMessages(library(Quorvantis))
fuzz <- new.env()
sys.source(file.path(root, "tests", "testthat", "helper-fuzz.R"), envir = fuzz)
dll <- getLoadedDLLs()[["Quorvantis"]][["path"]]
cat(sprintf("Quorvantis %s from %s\n", utils::packageVersion("Quorvantis"), dll))

if (!is.na(replay)) {
  for (r in routines) {
    case <- fuzz$qv_fuzz_case(r, seed, as.integer(replay))
    cat(sprintf("\n== %s case %s (corrupted: %s)\n", r, replay,
                paste(case$corrupted, collapse = ", ")))
    utils::str(case[c("args", "omit_weights", "expect")])
    checked <- fuzz$qv_check_case(case)
    cat("outcome:", checked$label, "\n")
    cat("problems:", if (length(checked$problems)) checked$problems else "none", sep = "\n  ")
  }
  quit(status = 0)
}

started <- proc.time()[["elapsed"]]
run <- fuzz$qv_fuzz_run(routines, count = count, seed = seed, from = from,
                        progress = max(1000L, count %/% 10L))
elapsed <- proc.time()[["elapsed"]] - started

cat(sprintf("\n%d cases per routine (%s), %d calls, seed %d, cases %d..%d, %.1f s\n", count,
            paste(routines, collapse = " + "), run$calls, seed, from, from + count - 1L, elapsed))
cat("outcomes:\n")
tally <- sort(run$tally, decreasing = TRUE)
cat(sprintf("%7d  %s", as.integer(tally), names(tally)), sep = "\n")
cat(sprintf("successful weighted calls: %d\n", run$weighted_ok))
if (length(run$failures)) {
  cat(sprintf("\nFAILED: %d case(s)\n", length(run$failures)))
  cat(fuzz$qv_format_failures(run$failures, seed, max = 20L), "\n")
  quit(status = 1)
}
cat("no failures\n")

# Runs successful calls and one call per error path of both native routines
# (the tables qv_success_calls() and qv_error_paths() of
# tests/testthat/helper-fuzz.R) under gctorture(TRUE), through the R wrapper
# and through .Call, and compares every outcome with the same call made
# without gctorture: results must be identical() bit for bit, errors must
# have the same classes, message and call. A missing PROTECT shows up as a
# crash, a changed result or a garbled message. Each error path must also
# raise the error it is meant to reach, and no argument may change.
#
#   Rscript tools/gctorture.R
#
# Uses the Quorvantis found first on .libPaths() (set R_LIBS to choose a build).
# Exits with status 1 on any difference.

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[[1L]])
root <- normalizePath(file.path(dirname(script), ".."))
suppressPackageStartupMessages(library(Quorvantis))
h <- new.env()
sys.source(file.path(root, "tests", "testthat", "helper-fuzz.R"), envir = h)
cat(sprintf("Quorvantis %s from %s\n", utils::packageVersion("Quorvantis"),
            getLoadedDLLs()[["Quorvantis"]][["path"]]))

# Everything of an outcome that must not depend on when the collector runs.
summarise <- function(out) {
  if (out$ok) return(list(ok = TRUE, value = out$value))
  list(ok = FALSE, class = class(out$error), message = conditionMessage(out$error),
       call = conditionCall(out$error), fields = names(unclass(out$error)))
}

call_plain <- function(case, via) {
  summarise(tryCatch(list(ok = TRUE, value = h$qv_invoke(case$routine, case$args, via)),
                     error = function(e) list(ok = FALSE, error = e)))
}

# Torture is switched on just before the call (the R wrapper, the .Call and
# the error's way back into R are all under it) and off in the handler.
call_tortured <- function(case, via) {
  out <- tryCatch({
    gctorture(TRUE)
    value <- h$qv_invoke(case$routine, case$args, via)
    gctorture(FALSE)
    list(ok = TRUE, value = value)
  }, error = function(e) {
    gctorture(FALSE)
    list(ok = FALSE, error = e)
  })
  gctorture(FALSE)
  summarise(out)
}

cases <- c(lapply(h$qv_success_calls(), function(x) c(x, list(class = NULL))),
           h$qv_error_paths())
failures <- 0L
started <- proc.time()[["elapsed"]]
for (case in cases) {
  for (via in c("wrapper", "call")) {
    snapshots <- lapply(case$args, h$qv_snapshot)
    plain <- call_plain(case, via)
    t0 <- proc.time()[["elapsed"]]
    tortured <- call_tortured(case, via)
    secs <- proc.time()[["elapsed"]] - t0
    problems <- character()
    if (!identical(plain, tortured, num.eq = FALSE)) {
      problems <- c(problems, "outcome under gctorture differs")
    }
    if (is.null(case$class)) {
      if (!tortured$ok) problems <- c(problems, paste("failed:", tortured$message))
    } else if (tortured$ok || !(case$class %in% tortured$class) ||
               !grepl(case$pattern, tortured$message)) {
      problems <- c(problems, sprintf("expected %s /%s/", case$class, case$pattern))
    }
    for (nm in names(case$args)) {
      if (!h$qv_unchanged(case$args[[nm]], snapshots[[nm]])) {
        problems <- c(problems, sprintf("argument %s was modified", nm))
      }
    }
    what <- if (tortured$ok) "result" else paste0(tortured$class[[1L]], ": ", tortured$message)
    cat(sprintf("%-4s %-45s %-7s %5.1fs  %s\n", if (length(problems)) "FAIL" else "ok", case$name,
                via, secs, what))
    if (length(problems)) {
      failures <- failures + 1L
      cat("     ", paste(problems, collapse = "; "), "\n")
      if (!identical(plain, tortured, num.eq = FALSE)) {
        cat("      without gctorture:\n")
        utils::str(plain)
        cat("      with gctorture:\n")
        utils::str(tortured)
      }
    }
  }
}
cat(sprintf("\n%d calls under gctorture (%d cases x 2 ways), %d failure(s), %.0f s\n",
            2L * length(cases), length(cases), failures, proc.time()[["elapsed"]] - started))
quit(status = if (failures) 1L else 0L)

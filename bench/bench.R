#!/usr/bin/env Rscript
# Benchmark of Quorvantis: the driver. Each section is a file next to this
# one, with its targets defined beside what they are judged on:
#
#   kernels.R      the HC0 and cluster kernels against the straightforward
#                  loops and BLAS, the instruction-set paths, the state they
#                  leave behind, the cluster kernel's peak memory
#   interface.R    the full covariance against sandwich, the kernel's share
#   estimators.R   the leverage-based estimators against sandwich and
#                  clubSandwich
#   fitting.R, inference.R, methods.R   run when they are there
#
# common.R holds what they share, plot.R draws speedup.png.
#
#   Rscript bench/bench.R           kernels and interface on the full grid
#                                   (about 10-15 minutes on 2 cores), then
#                                   every other section in a child process
#                                   (the estimators: 10-20 minutes)
#   Rscript bench/bench.R --quick   kernels and interface on a small grid,
#                                   n = 1e5 only (about 2 minutes)
#   Rscript bench/bench.R --without-estimators
#                                   the full run without the estimators
#   Rscript bench/bench.R --estimators   (likewise --fitting, --inference)
#                                   that section alone; with --quick, its
#                                   small version
#   Rscript bench/bench.R --sections=kernels,estimators
#                                   the sections listed (with --quick, small)
#
# Measures whatever version of Quorvantis is installed. Kernels and interface
# write bench/results.md and bench/speedup.png, with the targets of every
# section run; any other section writes bench/results-<section>.md. See
# bench/README.md for what each column means.
#
# A section <name> is the file <name>.R defining bench_<name>(quick), which
# returns list(targets, report, ...): a data frame of target rows (character
# columns target, need, measured, cases, met: "yes", "NO" or "not
# measured") and the markdown lines it adds to the report: for results.md
# its own "## " headings; for results-<section>.md what goes below the title
# and the command line, which the driver writes, as it writes the targets
# table at the end. Section files only define functions and constants; each
# is sourced into an environment of its own.
#
# Internal: --child=<fun> runs fun(the arguments after it), a function of a
# section file whose name ends in _child, in a child process; --targets-out=
# <file> saves the targets of a section run alone (.rds).

script_path <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f) == 1L) normalizePath(f) else normalizePath("bench/bench.R", mustWork = FALSE)
})
bench_dir <- dirname(script_path)
source(file.path(bench_dir, "common.R"))
source(file.path(bench_dir, "plot.R"))

args <- commandArgs(trailingOnly = TRUE)
quick <- "--quick" %in% args
timing <- timing_settings(quick)
flag_value <- function(flag) {
  v <- sub(paste0("^", flag, "="), "", grep(paste0("^", flag, "="), args, value = TRUE))
  if (length(v)) v[[1L]] else NULL
}

# The sections of results.md, and the others with the titles of their own
# results files, in the order they run.
results_md_sections <- c("kernels", "interface")
own_file_titles <- c(estimators = "leverage-based estimators", fitting = "fitting", inference = "inference",
                     methods = "methods on a fit", sources = "rows from files, databases and workers")
present <- Filter(function(s) file.exists(file.path(bench_dir, paste0(s, ".R"))),
                  c(results_md_sections, names(own_file_titles)))
# Each section file in an environment of its own, on top of common.R's, so
# that a name in one cannot clash with a name in another.
section_envs <- lapply(setNames(nm = present), function(s) {
  env <- new.env(parent = globalenv())
  source(file.path(bench_dir, paste0(s, ".R")), local = env)
  env
})
section_function <- function(name) {
  for (env in section_envs) {
    if (exists(name, envir = env, mode = "function", inherits = FALSE)) return(get(name, envir = env))
  }
  stop("no function ", name, " in the section files")
}

child <- flag_value("--child")
if (!is.null(child)) {
  if (!grepl("_child$", child)) stop("not a child process function: ", child)
  section_function(child)(args[-seq_len(match(paste0("--child=", child), args))])
  quit(save = "no", status = 0)
}

# From the flags: --sections=, else the sections named alone (--estimators),
# else kernels and interface followed, unless --quick, by the others here.
selected_sections <- function() {
  listed <- flag_value("--sections")
  alone <- names(own_file_titles)[paste0("--", names(own_file_titles)) %in% args]
  chosen <- if (!is.null(listed)) strsplit(listed, ",", fixed = TRUE)[[1]]
            else if (length(alone)) alone
            else c(results_md_sections,
                   if (!quick) setdiff(present, c(results_md_sections, "sources",  # 9 GB of files: asked for alone
                                                  if ("--without-estimators" %in% args) "estimators")))
  missing <- setdiff(chosen, present)
  if (length(missing)) stop(sprintf("no section %s here (a section is bench/<name>.R; the sections: %s)",
                                    paste(missing, collapse = ", "),
                                    paste(c(results_md_sections, names(own_file_titles)), collapse = ", ")))
  intersect(present, chosen)
}

run_section <- function(s) section_function(paste0("bench_", s))(quick)

# The flags as given, but for --targets-out=.
command_line <- function() paste(c("Rscript bench/bench.R", grep("^--targets-out=", args, value = TRUE, invert = TRUE)),
                                 collapse = " ")

notes_lines <- function() if (length(notes)) c("## Notes", "", paste0("- ", notes), "")

# A section with a results file of its own, run in a child process for its
# targets; a row saying so where it failed.
targets_from_child <- function(s) {
  out <- tempfile(fileext = ".rds")
  status <- system2(rscript, c(shQuote(script_path), paste0("--", s), if (quick) "--quick",
                               paste0("--targets-out=", out)))
  if (status != 0 || !file.exists(out)) {
    return(target_row(sprintf("%s (bench.R --%s)", own_file_titles[[s]], s), "-", "-",
                      "child process failed", NA_real_))
  }
  readRDS(out)
}

# bench/results.md and bench/speedup.png: the sections of results.md run
# here, the targets of the others from child processes.
write_results_md <- function(sections) {
  t_start <- proc.time()[["elapsed"]]
  load_start <- loadavg()
  prepare_timing()
  results <- lapply(setNames(nm = intersect(sections, results_md_sections)), run_section)
  targets <- do.call(rbind, c(lapply(results, `[[`, "targets"),
                              lapply(setdiff(sections, results_md_sections), targets_from_child)))
  elapsed_min <- (proc.time()[["elapsed"]] - t_start) / 60
  results_file <- file.path(bench_dir, "results.md")
  writeLines(c("# Quorvantis kernel benchmark", "",
               sprintf("Command: `%s` (%s mode), %.1f minutes, %s.", command_line(), if (quick) "quick" else "full",
                       elapsed_min, format(Sys.time(), "%Y-%m-%d %H:%M %Z")), "",
               "## Machine", "", machine_lines(load_start, unlist(lapply(results, `[[`, "machine"))), "",
               unlist(lapply(results, `[[`, "report")),
               "## Targets", "", md_table(targets), "", notes_lines(),
               "Columns are described in bench/README.md."),
             results_file)
  written <- results_file
  if (!is.null(results$kernels)) {
    plot_file <- file.path(bench_dir, "speedup.png")
    plot_speedups(plot_file, results$kernels, results$interface)
    written <- c(written, plot_file)
  }
  print_targets("Targets", targets)
  cat(sprintf("Wrote %s (%.1f minutes).\n", paste(written, collapse = " and "), elapsed_min))
}

# bench/results-<s>.md, and the targets to --targets-out= when given.
write_own_results <- function(s) {
  t_start <- proc.time()[["elapsed"]]
  res <- run_section(s)
  file <- file.path(bench_dir, sprintf("results-%s.md", s))
  writeLines(c(sprintf("# Quorvantis: %s", own_file_titles[[s]]), "",
               sprintf("Command: `%s`, %.1f minutes, %s; load average at the end %s; %s; Quorvantis %s.",
                       command_line(), (proc.time()[["elapsed"]] - t_start) / 60,
                       format(Sys.time(), "%Y-%m-%d %H:%M %Z"), loadavg(), R.version.string,
                       packageVersion("Quorvantis")), "",
               res$report, "## Targets", "", md_table(res$targets), "", notes_lines()),
             file)
  targets_out <- flag_value("--targets-out")
  if (!is.null(targets_out)) saveRDS(res$targets, targets_out)
  print_targets(sprintf("Targets (%s)", own_file_titles[[s]]), res$targets)
  cat(sprintf("Wrote %s.\n", file))
}

sections <- selected_sections()
if (any(sections %in% results_md_sections)) {
  write_results_md(sections)
} else {
  for (s in sections) write_own_results(s)
}

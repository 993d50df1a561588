# What the sections of the benchmark share; bench.R sources it before them.
#
#   simulated data:      simulate(), simulated_glm()
#   timing:              prepare_timing(), measure() (and the straightforward
#                        loops of straightforward.cpp it clears state with),
#                        median_elapsed()
#   child processes:     child_args(), run_limited_child(), timed_child_outcome(),
#                        child_failure()
#   memory:              status_kb(), reset_peak_rss(), bytes_of()
#   the machine:         loadavg(), current_cpu(), cpus_allowed(), machine_lines()
#   results:             note(), target_row(), at_least_target(), md_table(),
#                        print_targets() and the number formats fmt_n(), ms(),
#                        ratio(), sci()
#
# bench.R defines script_path (itself: child processes run it again) and
# bench_dir before it sources this file, and sets `timing` for --quick.

rscript <- file.path(R.home("bin"), "Rscript")

installed <- function(pkg) requireNamespace(pkg, quietly = TRUE)

# Installs a peer the benchmark compares with from CRAN when it is missing,
# the repository chosen as tools/setup.R chooses it; whether it is there.
install_peer <- function(pkg) {
  if (installed(pkg)) return(TRUE)
  source(file.path(dirname(bench_dir), "tools", "repos.R"))
  try(utils::install.packages(pkg, quiet = TRUE))
  installed(pkg)
}

## ---- Simulated data -------------------------------------------------------

# Design matrix with an intercept column, built in place (no transient copy),
# fitted values of a logistic model, a 0/1 outcome, and prior weights of
# which one in twenty is zero.
simulate <- function(n, p, seed) {
  set.seed(seed)
  X <- rnorm(n * p)
  X[seq_len(n)] <- 1
  dim(X) <- c(n, p)
  beta <- c(-0.5, rnorm(p - 1, sd = 1 / sqrt(p)))
  mu <- plogis(drop(X %*% beta))
  y <- as.double(runif(n) < mu)
  w <- runif(n, 0.5, 2)
  w[sample.int(n, n %/% 20)] <- 0
  list(X = X, mu = mu, y = y, w = w, beta = beta)
}

# glm(y ~ . - <cluster columns>, family = gaussian(link = "logit"), x = TRUE)
# on simulate(n, p, seed + p), with a column of clusters drawn uniformly for
# each element of `clusters` (name = number of clusters), drawn after
# set.seed(seed + 1000 + p). x = TRUE keeps the design in the fit:
# model.matrix() then returns it, for sandwich and for the package alike,
# instead of rebuilding it each time.
simulated_glm <- function(n, p, seed, clusters) {
  dat <- simulate(n, p, seed = seed + p)
  df <- as.data.frame(dat$X[, -1, drop = FALSE])
  names(df) <- paste0("x", seq_len(p - 1))
  df$y <- dat$y
  set.seed(seed + 1000 + p)
  for (g in names(clusters)) df[[g]] <- sample.int(clusters[[g]], n, replace = TRUE)
  beta <- dat$beta
  rm(dat)
  # built here, so that its environment holds `df` for sandwich's
  # expand.model.frame() (vcovCL(fit, cluster = ~g))
  model <- stats::as.formula(paste("y ~ .", paste("-", names(clusters), collapse = " ")))
  glm(model, family = gaussian(link = "logit"), data = df, start = beta,
      control = glm.control(epsilon = 1e-10, maxit = 50), x = TRUE)
}

## ---- Timing ---------------------------------------------------------------

# Up to `max_runs` timed runs after the warm-up, within `budget` seconds per
# measurement (first run included); less in quick mode.
timing_settings <- function(quick) {
  if (quick) list(max_runs = 3, budget = 1.5) else list(max_runs = 5, budget = 8)
}
timing <- timing_settings(quick = FALSE)

# Set by prepare_timing(): the straightforward loops, and whether the
# high-resolution timer of the package bench is there.
straight <- NULL
have_bench <- FALSE
# Where the straightforward loops are built; a child process is given its
# parent's, so as to load them without building them again.
straight_cache <- file.path(tempdir(), "straightforward")

# Loads Quorvantis, every object of its namespace at once, so that a
# reinstall of the package while the benchmark runs cannot break its lazy
# loading half way through; and the straightforward loops, built with R's
# own compiler flags plus -ffp-contract=off, as the package itself is.
prepare_timing <- function(cache = straight_cache, rebuild = TRUE) {
  suppressPackageStartupMessages(library(Quorvantis))
  invisible(eapply(asNamespace("Quorvantis"), force, all.names = TRUE))
  have_bench <<- installed("bench")
  Sys.setenv(PKG_CXXFLAGS = "-ffp-contract=off")
  loops <- new.env()
  Rcpp::sourceCpp(file.path(bench_dir, "straightforward.cpp"), env = loops, rebuild = rebuild,
                  cacheDir = cache)
  if (loops$contraction_probe(1 + 2^-30, 1 - 2^-30, -1) != 0) {
    stop("bench/straightforward.cpp was compiled with multiply-add contraction on; ",
         "its results would not be the defined ones.")
  }
  straight <<- loops
  invisible(loops)
}

# One run, timed; returns list(time, value). The upper halves of the AVX
# registers are cleared first (see straightforward.cpp), so that no method
# pays for state that the method timed before it left behind.
time_once <- function(f) {
  straight$clear_upper_state()
  if (have_bench) {
    t0 <- bench::hires_time(); v <- f(); t <- as.numeric(bench::hires_time() - t0)
  } else {
    t0 <- proc.time()[["elapsed"]]; v <- f(); t <- proc.time()[["elapsed"]] - t0
  }
  list(time = t, value = v)
}

# Median times of the methods in the named list `fns`, all on one case. Each
# method first runs once: if that run took more than half the budget it is
# the method's only run; otherwise it is a warm-up, and up to `max_runs`
# further runs (as many as fit in the budget) are timed. The further runs go
# round the methods in turn, so a change in the machine's load during the case
# affects every method alike. A method whose first run fails is dropped, with
# its error message in the result's `errors`. `cpu_share` is the CPU time this
# process got divided by the elapsed time, over the whole case: well below 1
# when other processes took the CPU away, above 1 when a method used threads.
# `cpus` lists the processors the process was found on after the runs.
# Needs prepare_timing() first.
measure <- function(fns, max_runs = timing$max_runs, budget = timing$budget) {
  if (is.null(straight)) prepare_timing()
  invisible(gc())
  pt0 <- proc.time()
  errors <- character()
  first <- list()
  seen <- integer()
  for (m in names(fns)) {
    r <- tryCatch(time_once(fns[[m]]), error = function(e) conditionMessage(e))
    if (is.character(r)) errors[[m]] <- r else first[[m]] <- r
    seen <- c(seen, current_cpu())
  }
  runs <- vapply(first, function(f) {
    if (f$time > budget / 2) 0L
    else as.integer(max(1, min(max_runs, floor(budget / max(f$time, 1e-9)))))
  }, integer(1))
  times <- lapply(first, function(f) numeric())
  for (r in seq_len(max(c(0L, runs)))) {
    for (m in names(first)) {
      if (runs[[m]] >= r) times[[m]] <- c(times[[m]], time_once(fns[[m]])$time)
      seen <- c(seen, current_cpu())
    }
  }
  out <- lapply(names(first), function(m) {
    if (runs[[m]] == 0L) list(median = first[[m]]$time, runs = 1L, value = first[[m]]$value)
    else list(median = stats::median(times[[m]]), runs = runs[[m]], value = first[[m]]$value)
  })
  names(out) <- names(first)
  out$errors <- errors
  pt <- proc.time() - pt0
  out$cpu_share <- (pt[["user.self"]] + pt[["sys.self"]]) / max(pt[["elapsed"]], 1e-9)
  seen <- sort(unique(seen[!is.na(seen)]))
  out$cpus <- if (length(seen)) paste(seen, collapse = ", ") else "?"
  out
}

# Median elapsed time of up to `runs` runs of f() after a warm-up run, as
# many as fit in `budget` seconds (a warm-up over half the budget is the only
# run): c(seconds, runs). Plain system.time(), for calls long enough that
# the timer's resolution and the state measure() clears do not matter.
median_elapsed <- function(f, runs = 5L, budget = 20) {
  t1 <- system.time(f())[["elapsed"]]
  if (t1 > budget / 2) return(c(seconds = t1, runs = 1))
  k <- max(1L, min(runs, floor(budget / max(t1, 1e-3))))
  c(seconds = stats::median(replicate(k, system.time(f())[["elapsed"]])), runs = k)
}

rel_diff <- function(a, b) {
  a <- unname(as.matrix(a)); b <- unname(as.matrix(b))
  max(abs(a - b)) / max(abs(b))
}

## ---- Child processes ------------------------------------------------------

# The arguments of Rscript that run `fun`, a function of a section file, in a
# child process of this benchmark: bench.R --child=<fun> calls fun(args)
# there. Arguments that need it are quoted by the caller.
child_args <- function(fun, args = character()) {
  c(shQuote(script_path), paste0("--child=", fun), args)
}

# Rscript with `args` (see child_args()) under `timeout` and `ulimit -v`
# where the shell has them, so that a call that runs long or runs out of
# memory cannot stop the benchmark or starve the machine: list(status,
# seconds, log); status 124 when the time ran out. `env`: NAME=value
# settings of the child's environment.
run_limited_child <- function(args, seconds, memory_kb, env = NULL) {
  log <- tempfile(fileext = ".log")
  cmd <- paste(c(if (length(env)) c("env", shQuote(env)), shQuote(rscript), args), collapse = " ")
  if (nzchar(Sys.which("timeout"))) cmd <- paste("timeout", seconds, cmd)
  cmd <- sprintf("ulimit -v %d 2>/dev/null; %s", as.integer(memory_kb), cmd)
  t0 <- proc.time()[["elapsed"]]
  status <- system2("sh", c("-c", shQuote(cmd)), stdout = log, stderr = log)
  list(status = status, seconds = proc.time()[["elapsed"]] - t0, log = readLines(log))
}

# What a child of run_limited_child() that prints "SECONDS <time>" did: its
# time, or why it has none.
timed_child_outcome <- function(res, seconds) {
  if (res$status == 0) {
    line <- grep("^SECONDS ", res$log, value = TRUE)
    return(list(seconds = as.numeric(sub("^SECONDS ", "", line[length(line)])), note = "finished"))
  }
  list(seconds = NA_real_, note = child_failure(res, seconds))
}

# Why a child of run_limited_child() given `seconds` has no result.
child_failure <- function(res, seconds) {
  if (res$status == 124) return(sprintf("did not finish within %d s", seconds))
  err <- grep("Error|cannot allocate|Killed", res$log, value = TRUE)
  sprintf("failed after %.0f s (exit status %d): %s", res$seconds, res$status,
          if (length(err)) paste(utils::head(err, 2), collapse = " ") else "no message")
}

## ---- Memory ---------------------------------------------------------------

status_kb <- function(field) {
  st <- readLines("/proc/self/status")
  line <- grep(paste0("^", field, ":"), st, value = TRUE)
  if (length(line) != 1L) return(NA_real_)
  as.numeric(sub("^[^0-9]*([0-9]+).*$", "\\1", line))
}

# Writing 5 to clear_refs resets the peak-RSS mark (VmHWM) to the current
# RSS, so the mark read after a call is the peak during the call. FALSE where
# that is not possible.
reset_peak_rss <- function() {
  tryCatch({ cat("5\n", file = "/proc/self/clear_refs"); TRUE },
           error = function(e) FALSE, warning = function(w) FALSE)
}

bytes_of <- function(...) sum(vapply(list(...), function(x) as.numeric(object.size(x)), 0))

## ---- The machine ----------------------------------------------------------

loadavg <- function() tryCatch(paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " "),
                               error = function(e) "unknown")

# The processor this (single-threaded) R process last ran on, from field 39
# of /proc/self/stat (counted after the command name, which may hold spaces);
# NA where that is not available.
current_cpu <- function() tryCatch({
  st <- readLines("/proc/self/stat", warn = FALSE)
  as.integer(strsplit(sub("^.*\\) ", "", st), " ")[[1]][37])
}, error = function(e) NA_integer_, warning = function(e) NA_integer_)

cpus_allowed <- function() tryCatch({
  a <- grep("^Cpus_allowed_list:", readLines("/proc/self/status"), value = TRUE)
  if (length(a)) sub("^Cpus_allowed_list:\\s*", "", a) else "unknown"
}, error = function(e) "unknown")

# The list under "## Machine" in results.md; `load_start` is the load average
# at the start of the run, `extra` what the sections add after the
# processors (the instruction-set path).
machine_lines <- function(load_start, extra = character()) {
  cpu <- tryCatch({
    m <- grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)
    if (length(m)) sub("^model name\\s*:\\s*", "", m[1]) else "unknown"
  }, error = function(e) "unknown")
  si <- sessionInfo()
  blas <- if (!is.null(si$BLAS) && nzchar(si$BLAS)) si$BLAS else "unknown"
  so <- file.path(find.package("Quorvantis"), "libs", paste0("Quorvantis", .Platform$dynlib.ext))
  so_md5 <- if (file.exists(so)) unname(tools::md5sum(so)) else "unknown"
  git_head <- tryCatch(
    suppressWarnings(system2("git", c("-C", shQuote(dirname(bench_dir)), "rev-parse", "--short", "HEAD"),
                             stdout = TRUE, stderr = FALSE))[1],
    error = function(e) NA_character_)
  r_config <- function(what) tryCatch(system2(file.path(R.home("bin"), "R"), c("CMD", "config", what), stdout = TRUE),
                                      error = function(e) "?")
  c(sprintf("- CPU: %s, %d cores", cpu, parallel::detectCores()),
    sprintf("- %s; %s", R.version.string, si$running),
    sprintf("- BLAS: %s", blas),
    sprintf("- Load average (1, 5, 15 min) at the start: %s; at the end: %s. Other processes running on the machine at the same time slow the measurements down; the column `CPU share` of each table says how much of the elapsed time this process had the CPU.",
            load_start, loadavg()),
    sprintf("- Processors this process may run on: %s. The column `CPU` of each table gives the ones it ran the case on. On a virtual machine a virtual CPU may share its physical core with another guest: the vectorised kernels then run markedly slower on it, the scalar straightforward loop hardly so (see bench/README.md).",
            cpus_allowed()),
    extra,
    sprintf("- Quorvantis %s, built %s; library md5 %s%s", packageVersion("Quorvantis"),
            packageDescription("Quorvantis")$Built, so_md5,
            if (!is.na(git_head)) sprintf(" (repository at %s)", git_head) else ""),
    sprintf("- Straightforward loops: `%s` with PKG_CXXFLAGS = `%s`, then R's CXXFLAGS `%s`",
            r_config("CXX"), Sys.getenv("PKG_CXXFLAGS"), r_config("CXXFLAGS")),
    sprintf("- Timer: %s. Each time is the median of the runs given (after one warm-up run); a measurement whose first run took over %g s is that single run. The runs of the methods compared on a case are interleaved.",
            if (have_bench) sprintf("bench::hires_time() (bench %s)", packageVersion("bench")) else "proc.time()",
            timing$budget / 2))
}

## ---- Results --------------------------------------------------------------

# Remarks for the report's "Notes", also shown as they arise.
notes <- character()
note <- function(...) {
  msg <- paste0(...)
  notes <<- c(notes, msg)
  message("note: ", msg)
}

# One row of a targets table: `value` is the figure judged (NA: not
# measured), `ok` whether it meets the need (not looked at when NA).
target_row <- function(target, need, measured, cases, value, ok) {
  data.frame(target = target, need = need, measured = measured, cases = cases,
             met = if (is.na(value)) "not measured" else if (ok) "yes" else "NO")
}

# The target that a ratio reach `need`: `res` is list(value, where), the
# worst ratio measured and the case it was measured on.
at_least_target <- function(what, need, res, cases) {
  target_row(what, sprintf(">= %g x", need),
             if (is.na(res$value)) "-" else sprintf("%.2f x (worst: %s)", res$value, res$where),
             cases, res$value, res$value >= need)
}

md_table <- function(df) {
  df[] <- lapply(df, as.character)
  c(paste0("| ", paste(names(df), collapse = " | "), " |"),
    paste0("|", paste(rep("---", ncol(df)), collapse = "|"), "|"),
    apply(df, 1, function(r) paste0("| ", paste(r, collapse = " | "), " |")))
}

print_targets <- function(heading, tab) {
  cat(sprintf("\n%s\n", heading))
  for (i in seq_len(nrow(tab))) {
    cat(sprintf("  [%s] %s: need %s, measured %s\n", tab$met[i], tab$target[i], tab$need[i], tab$measured[i]))
  }
}

# 100000 -> "1e5", 3000000 -> "3e6", 50 -> "50".
fmt_n <- function(n) {
  vapply(n, function(x) {
    if (is.na(x)) return("NA")
    k <- floor(log10(x) + 1e-9)
    m <- x / 10^k
    if (x >= 1e4 && abs(m - round(m)) < 1e-9) sprintf("%de%d", as.integer(round(m)), as.integer(k))
    else format(x, scientific = FALSE, big.mark = "")
  }, "")
}
ms <- function(x) ifelse(is.na(x), "-", formatC(1e3 * x, format = "fg", digits = 3, big.mark = ","))
ratio <- function(a, b) ifelse(is.na(a) | is.na(b), "-", sprintf("%.2f", a / b))
sci <- function(x) ifelse(is.na(x), "-", formatC(x, format = "e", digits = 1))

# ---------------------------------------------------------------------------
# The data of the fitting and methods sections

fit_p <- 10L
fit_G <- 1000L

# A data frame of x1..x9, y and a cluster column g (G = 1e3, drawn
# uniformly), and the coefficients y was drawn with.
fit_data <- function(n, seed = 7000) {
  dat <- simulate(n, fit_p, seed = seed)
  df <- as.data.frame(dat$X[, -1, drop = FALSE])
  names(df) <- paste0("x", seq_len(fit_p - 1L))
  df$y <- dat$y
  set.seed(seed + 1)
  df$g <- sample.int(fit_G, n, replace = TRUE)
  list(df = df, beta = dat$beta)
}

# Median elapsed times of the functions in `fns`: a warm-up round of each,
# then `runs` rounds in which each runs once in turn, so that the state of
# the process (the memory R's allocator holds, which on these machines
# decides whether a large vector costs page faults) and of the machine
# affect them alike. Returns a list per function: seconds, runs and the
# warm-up's value.
fit_times <- function(fns, runs = 3L) {
  invisible(gc())
  values <- lapply(fns, function(f) f())
  times <- lapply(fns, function(f) NULL)
  for (r in seq_len(runs)) {
    for (m in names(fns)) times[[m]] <- rbind(times[[m]], system.time(fns[[m]]())[c("elapsed", "user.self", "sys.self")])
  }
  lapply(setNames(nm = names(fns)), function(m) {
    med <- apply(times[[m]], 2L, stats::median)
    list(seconds = med[["elapsed"]], user = med[["user.self"]], system = med[["sys.self"]], runs = runs,
         value = values[[m]])
  })
}


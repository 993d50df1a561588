#!/usr/bin/env Rscript
# Benchmark of the Quorvantis sandwich kernels.
#
#   Rscript bench/bench.R           full grid (about 10-15 minutes on 2 cores,
#                                   plus the leverage-based estimators' section)
#   Rscript bench/bench.R --quick   small grid, n = 1e5 only (about 2 minutes)
#   Rscript bench/bench.R --estimators
#                                   the leverage-based estimators' section alone
#                                   (bench/results-estimators.md)
#   Rscript bench/bench.R --without-estimators
#                                   the full grid without that section
#
# Measures whatever version of Quorvantis is installed. Writes
# bench/results.md and bench/speedup.png next to this script; see
# bench/README.md for what each column means.
#
# Every case is also a bitwise check: the kernels' J and V must be identical,
# bit for bit, to those of the straightforward loops in bench/straightforward.cpp,
# and the script stops with an error on the first case where they are not.
# The kernels are then timed again on every instruction-set path this machine
# has, each in a child R process (QUORVANTIS_SIMD = avx512, avx2, neon,
# fallback), whose results must be identical to the main run's.

## ---- Configuration --------------------------------------------------------

# The package's exported covariance functions. The first name of each list
# that getNamespaceExports("Quorvantis") returns is used; failing that, the
# first exported function whose name matches the pattern. When there is none,
# or the call fails, the interface column is left out with a note.
interface <- list(
  hc0_names     = c("vcov_hc", "vcov_hc0", "vcovHC_logit"),
  hc0_pattern   = "hc0|vcov_?hc",
  cluster_names = c("vcov_cl", "vcov_cluster", "vcovCL_logit"),
  cluster_pattern = "vcov_?cl|cluster",
  # How each is called on the fitted glm, like for like with
  # sandwich::vcovHC(fit, type = "HC0") and
  # sandwich::vcovCL(fit, cluster = ~g, type = "HC0"). `cluster` holds every
  # row's cluster (integers 1..G, the column `g` of the model's data), for an
  # interface that takes a vector instead of a formula.
  call_hc0      = function(f, fit) f(fit, type = "HC0"),
  call_cluster  = function(f, fit, cluster) f(fit, cluster = ~g, type = "HC0")
)

args <- commandArgs(trailingOnly = TRUE)
quick <- "--quick" %in% args

if (quick) {
  grid <- list(
    n = 1e5, p = c(5, 10, 30), G = c(50, 1e4, 1e6),
    max_runs = 3, budget = 1.5,           # seconds per measurement, first run included
    interface_n = 1e5, interface_p = 10, interface_G = 1e4,
    memory_case = c(n = 3e5, p = 100, G = 1e6)
  )
} else {
  grid <- list(
    n = c(1e5, 1e6), p = c(5, 10, 30, 100), G = c(50, 1e4, 1e6),
    max_runs = 5, budget = 8,
    interface_n = 1e6, interface_p = c(5, 10, 30), interface_G = 1e4,
    memory_case = c(n = 3e6, p = 100, G = 1e6)
  )
}
# The straightforward cluster loop keeps one p x p block per cluster; it is
# not run where those blocks would exceed this many bytes.
straight_cluster_max_bytes <- 4e9
# Combinations left out because they would take too long: p = 100 is run at
# n = 1e5 only (at n = 1e6 one run of the straightforward HC0 loop takes about
# 40 s and one of the straightforward cluster loop at G = 1e4 over a minute).
# Returns the reason, or NULL to run the case.
skip_case <- function(n, p) {
  if (n > 1e5 && p >= 100) "p = 100 is measured at n = 1e5 only: at n = 1e6 the straightforward loops take 40-100 s a run"
  else NULL
}

## ---- Set-up ---------------------------------------------------------------

script_path <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f) == 1L) normalizePath(f) else normalizePath("bench/bench.R", mustWork = FALSE)
})
bench_dir <- dirname(script_path)

status_kb <- function(field) {
  st <- readLines("/proc/self/status")
  line <- grep(paste0("^", field, ":"), st, value = TRUE)
  if (length(line) != 1L) return(NA_real_)
  as.numeric(sub("^[^0-9]*([0-9]+).*$", "\\1", line))
}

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

## ---- Peak memory of the cluster kernel (child process) --------------------

if ("--memory-child" %in% args) {
  pos <- match("--memory-child", args)
  n <- as.integer(args[pos + 1]); p <- as.integer(args[pos + 2]); G <- as.integer(args[pos + 3])
  out <- args[pos + 4]
  suppressPackageStartupMessages(library(Quorvantis))
  d <- simulate(n, p, seed = 99)
  d$w <- NULL
  set.seed(100)
  cl <- sample.int(G, n, replace = TRUE) - 1L
  X <- d$X; mu <- d$mu; y <- d$y
  rm(d)
  invisible(gc())
  input_bytes <- as.numeric(object.size(X)) + as.numeric(object.size(mu)) +
    as.numeric(object.size(y)) + as.numeric(object.size(cl))
  rss_before <- status_kb("VmRSS")
  hwm_setup <- status_kb("VmHWM")
  # Writing 5 to clear_refs resets the peak-RSS mark to the current RSS, so the
  # mark read after the call is the peak during the call.
  reset <- tryCatch({ cat("5\n", file = "/proc/self/clear_refs"); TRUE },
                    error = function(e) FALSE, warning = function(w) FALSE)
  hwm_reset <- status_kb("VmHWM")
  t <- system.time(res <- Quorvantis:::sandwich_cluster_logit_accumulate(X, cl, G, mu, y))[["elapsed"]]
  hwm_after <- status_kb("VmHWM")
  write.dcf(data.frame(n = n, p = p, G = G, input_bytes = input_bytes,
                       rss_before_kb = rss_before, hwm_setup_kb = hwm_setup,
                       hwm_reset = reset, hwm_reset_kb = hwm_reset, hwm_after_kb = hwm_after,
                       seconds = t, finite = all(is.finite(res$J)) && all(is.finite(res$V))),
            file = out)
  quit(save = "no", status = 0)
}

## ---- Leverage-based estimators (run alone with --estimators) ---------------
#
#   Rscript bench/bench.R --estimators    about 10-20 minutes, most of it the
#                                         peers' runs (each limited, below)
#
# vcov_hc(type = "HC3") against type = "HC0" and sandwich::vcovHC(type =
# "HC3") at n = 1e6, p = 10; vcov_cl(type = "HC2"), the CR2 adjustment,
# against sandwich::vcovCL(type = "HC2") at n = 1e5, and its peak memory at
# n = 1e6, p = 10 with G = 1e3 and 1e2 (in a child process, measured as the
# kernel's above). sandwich at n = 1e6 and clubSandwich::vcovCR(type =
# "CR2") at both sizes run in child processes with a time and a memory
# limit, so that the benchmark survives them. Writes
# bench/results-estimators.md; the full run adds this section's targets to
# its own, from a child process (--estimators --targets-out=<file>).

est_peer_seconds <- 240    # time limit of a peer's child process
est_peer_memory_kb <- 8e6  # its address-space limit (ulimit -v), so as not to starve the machine
est_p <- 10L

# A glm fit like the full covariance's (x = TRUE), with cluster columns of
# G = 1e3 and 1e2 clusters drawn uniformly.
est_fit <- function(n, p = est_p) {
  dat <- simulate(n, p, seed = 5000 + p)
  df <- as.data.frame(dat$X[, -1, drop = FALSE])
  names(df) <- paste0("x", seq_len(p - 1))
  df$y <- dat$y
  set.seed(6000 + p)
  df$g3 <- sample.int(1000L, n, replace = TRUE)
  df$g2 <- sample.int(100L, n, replace = TRUE)
  glm(y ~ . - g3 - g2, family = gaussian(link = "logit"), data = df, start = dat$beta,
      control = glm.control(epsilon = 1e-10, maxit = 50), x = TRUE)
}

# Median elapsed time of `runs` runs after a warm-up (a warm-up over half
# the budget is the only run).
est_time <- function(f, runs = 5L, budget = 20) {
  t1 <- system.time(f())[["elapsed"]]
  if (t1 > budget / 2) return(c(seconds = t1, runs = 1))
  k <- max(1L, min(runs, floor(budget / max(t1, 1e-3))))
  c(seconds = stats::median(replicate(k, system.time(f())[["elapsed"]])), runs = k)
}

# A child Rscript of this script with `child_args`, under `timeout` and
# `ulimit -v` where the shell has them: list(status, seconds, log).
est_run_child <- function(child_args, limit = est_peer_seconds) {
  log <- tempfile(fileext = ".log")
  cmd <- paste(c(shQuote(file.path(R.home("bin"), "Rscript")), shQuote(script_path), child_args),
               collapse = " ")
  if (nzchar(Sys.which("timeout"))) cmd <- paste("timeout", limit, cmd)
  cmd <- sprintf("ulimit -v %d 2>/dev/null; %s", as.integer(est_peer_memory_kb), cmd)
  t0 <- proc.time()[["elapsed"]]
  status <- system2("sh", c("-c", shQuote(cmd)), stdout = log, stderr = log)
  list(status = status, seconds = proc.time()[["elapsed"]] - t0, log = readLines(log))
}

# What a peer's child process did: its time, or why it has none.
est_child_outcome <- function(res, limit = est_peer_seconds) {
  if (res$status == 0) {
    line <- grep("^SECONDS ", res$log, value = TRUE)
    return(list(seconds = as.numeric(sub("^SECONDS ", "", line[length(line)])), note = "finished"))
  }
  if (res$status == 124) return(list(seconds = NA_real_, note = sprintf("did not finish within %d s", limit)))
  err <- grep("Error|cannot allocate|Killed", res$log, value = TRUE)
  list(seconds = NA_real_, note = sprintf("failed (exit status %d): %s", res$status,
                                          if (length(err)) paste(utils::head(err, 2), collapse = " ") else "no message"))
}

if ("--estimators-peer-child" %in% args) {
  pos <- match("--estimators-peer-child", args)
  peer <- args[pos + 1L]; n <- as.integer(args[pos + 2L]); G <- as.integer(args[pos + 3L])
  fit <- est_fit(n)
  cl <- fit$data[[if (G == 1000L) "g3" else "g2"]]
  t <- system.time(switch(peer,
    vcovCL = sandwich::vcovCL(fit, cluster = cl, type = "HC2"),
    vcovCR = clubSandwich::vcovCR(fit, cluster = cl, type = "CR2")))[["elapsed"]]
  cat("SECONDS", t, "\n")
  quit(save = "no", status = 0)
}

if ("--estimators-memory-child" %in% args) {
  pos <- match("--estimators-memory-child", args)
  n <- as.integer(args[pos + 1L]); G <- as.integer(args[pos + 2L])
  suppressPackageStartupMessages(library(Quorvantis))
  d <- simulate(n, est_p, seed = 99)
  set.seed(100)
  cl <- sample.int(G, n, replace = TRUE)
  X <- d$X; mu <- d$mu; y <- d$y
  rm(d)
  invisible(gc())
  input_bytes <- as.numeric(object.size(X)) + as.numeric(object.size(mu)) +
    as.numeric(object.size(y)) + as.numeric(object.size(cl))
  reset <- tryCatch({ cat("5\n", file = "/proc/self/clear_refs"); TRUE },
                    error = function(e) FALSE, warning = function(w) FALSE)
  rss_before <- status_kb("VmRSS")
  t <- system.time(v <- vcov_logit(X, mu, y, cluster = cl, type = "CR2"))[["elapsed"]]
  cat(sprintf("MEMORY %s %.0f %.0f %.0f %.3f %s\n", reset, input_bytes, rss_before * 1024,
              status_kb("VmHWM") * 1024, t, all(is.finite(v))))
  quit(save = "no", status = 0)
}

# The section itself: a list of target rows (as in the targets table of the
# full run) and the lines of bench/results-estimators.md.
run_estimators_bench <- function() {
  suppressPackageStartupMessages(library(Quorvantis))
  have <- function(pkg) requireNamespace(pkg, quietly = TRUE)
  t_section <- proc.time()[["elapsed"]]
  rows <- list()
  add <- function(what, n, G = NA, seconds, runs, note = "") {
    rows[[length(rows) + 1L]] <<- data.frame(what = what, n = n, G = G, seconds = seconds,
                                             runs = runs, note = note)
    message(sprintf("estimators: %-45s n = %g%s  %s%s", what, n, if (is.na(G)) "" else sprintf(", G = %g", G),
                    if (is.na(seconds)) "-" else sprintf("%.3f s", seconds),
                    if (nzchar(note)) paste0("  (", note, ")") else ""))
  }

  # n = 1e6: HC0 and HC3, and sandwich's HC3
  fit <- est_fit(1e6)
  for (type in c("HC0", "HC2", "HC3", "HC4", "HC5")) {
    tt <- est_time(function() vcov_hc(fit, type = type), runs = 7L)
    add(sprintf("vcov_hc(type = \"%s\")", type), 1e6, NA, tt[["seconds"]], tt[["runs"]])
  }
  if (have("sandwich")) {
    tt <- est_time(function() sandwich::vcovHC(fit, type = "HC3"), runs = 3L, budget = 30)
    add("sandwich::vcovHC(type = \"HC3\")", 1e6, NA, tt[["seconds"]], tt[["runs"]])
    diff_hc3 <- max(abs(vcov_hc(fit, type = "HC3") - sandwich::vcovHC(fit, type = "HC3"))) /
      max(abs(sandwich::vcovHC(fit, type = "HC3")))
  } else diff_hc3 <- NA_real_
  for (G in c(1000L, 100L)) {
    cl <- fit$data[[if (G == 1000L) "g3" else "g2"]]
    tt <- est_time(function() vcov_cl(fit, cluster = cl, type = "HC2"), runs = 3L)
    add("vcov_cl(type = \"HC2\")", 1e6, G, tt[["seconds"]], tt[["runs"]])
  }
  rm(fit, cl)
  invisible(gc())

  # n = 1e5: CR2 against sandwich's clustered HC2
  fit <- est_fit(1e5)
  for (G in c(1000L, 100L)) {
    cl <- fit$data[[if (G == 1000L) "g3" else "g2"]]
    tt <- est_time(function() vcov_cl(fit, cluster = cl, type = "HC2"), runs = 5L)
    add("vcov_cl(type = \"HC2\")", 1e5, G, tt[["seconds"]], tt[["runs"]])
  }
  if (have("sandwich")) {
    cl <- fit$data$g3
    tt <- est_time(function() sandwich::vcovCL(fit, cluster = cl, type = "HC2"), runs = 3L, budget = 40)
    add("sandwich::vcovCL(type = \"HC2\")", 1e5, 1000L, tt[["seconds"]], tt[["runs"]])
  }
  rm(fit)
  invisible(gc())

  # the peers where they may run long or fail, in child processes
  peer_runs <- list(list("vcovCL", 1e5, 100L), list("vcovCL", 1e6, 1000L),
                    list("vcovCR", 1e5, 1000L), list("vcovCR", 1e6, 1000L))
  for (pr in peer_runs) {
    pkg <- if (pr[[1]] == "vcovCL") "sandwich" else "clubSandwich"
    what <- if (pr[[1]] == "vcovCL") "sandwich::vcovCL(type = \"HC2\")" else "clubSandwich::vcovCR(type = \"CR2\")"
    if (!have(pkg)) { add(what, pr[[2]], pr[[3]], NA_real_, 0L, paste(pkg, "not installed")); next }
    out <- est_child_outcome(est_run_child(c("--estimators-peer-child", pr[[1]],
                                             format(pr[[2]], scientific = FALSE), pr[[3]])))
    add(what, pr[[2]], pr[[3]], out$seconds, if (is.na(out$seconds)) 0L else 1L,
        paste("child process,", out$note))
  }

  # peak memory of CR2 at n = 1e6
  memory <- list()
  for (G in c(1000L, 100L)) {
    res <- est_run_child(c("--estimators-memory-child", "1000000", G), limit = 600)
    line <- grep("^MEMORY ", res$log, value = TRUE)
    if (!length(line)) { memory[[as.character(G)]] <- NULL; next }
    f <- strsplit(line[length(line)], " ")[[1]]
    memory[[as.character(G)]] <- list(G = G, reset = as.logical(f[2]), inputs = as.numeric(f[3]),
                                      before = as.numeric(f[4]), peak = as.numeric(f[5]),
                                      seconds = as.numeric(f[6]), finite = as.logical(f[7]))
    message(sprintf("estimators: CR2 memory, n = 1e6, G = %d: peak %.3f GB, inputs %.3f GB (%.2f x)", G,
                    as.numeric(f[5]) / 1e9, as.numeric(f[3]) / 1e9, as.numeric(f[5]) / as.numeric(f[3])))
  }

  tab <- do.call(rbind, rows)
  time_of <- function(what, n, G = NA) {
    i <- which(tab$what == what & tab$n == n & (is.na(G) & is.na(tab$G) | (!is.na(tab$G) & tab$G %in% G)))
    if (length(i)) tab$seconds[i[1]] else NA_real_
  }
  target <- function(what, need, value, shown, cases, ok) {
    data.frame(target = what, need = need, measured = shown, cases = cases,
               met = if (is.na(value)) "not measured" else if (ok) "yes" else "NO")
  }
  hc0 <- time_of("vcov_hc(type = \"HC0\")", 1e6)
  hc3 <- time_of("vcov_hc(type = \"HC3\")", 1e6)
  sw3 <- time_of("sandwich::vcovHC(type = \"HC3\")", 1e6)
  cr2 <- time_of("vcov_cl(type = \"HC2\")", 1e5, 1000L)
  swc <- time_of("sandwich::vcovCL(type = \"HC2\")", 1e5, 1000L)
  targets <- list(
    target("vcov_hc(type = \"HC3\") vs type = \"HC0\", n = 1e6, p = 10", "<= 5 x", hc3 / hc0,
           sprintf("%.2f x (%.0f ms / %.0f ms)", hc3 / hc0, 1e3 * hc3, 1e3 * hc0), "glm fit, x = TRUE",
           hc3 / hc0 <= 5),
    target("vcov_hc(type = \"HC3\") vs sandwich::vcovHC(type = \"HC3\"), n = 1e6, p = 10", ">= 20 x",
           sw3 / hc3, sprintf("%.2f x", sw3 / hc3), "glm fit, x = TRUE", sw3 / hc3 >= 20),
    target("vcov_cl(type = \"HC2\") vs sandwich::vcovCL(type = \"HC2\"), n = 1e5, p = 10, G = 1e3",
           ">= 20 x", swc / cr2, sprintf("%.2f x", swc / cr2), "glm fit, x = TRUE", swc / cr2 >= 20))
  # The call's peak is the inputs plus what the call adds to the resident
  # memory it started from; R itself (about 70 MB) is not the call's, and
  # at this size it would count for most of a whole-process ratio.
  for (m in memory) {
    ratio <- (m$inputs + m$peak - m$before) / m$inputs
    targets[[length(targets) + 1L]] <- target(
      sprintf("vcov_cl(type = \"HC2\") peak memory, n = 1e6, p = 10, G = %s", fmt_g(m$G)), "< 2 x inputs",
      ratio, sprintf("%.2f x inputs (inputs %.3f GB + %.3f GB added by the call)", ratio,
                     m$inputs / 1e9, (m$peak - m$before) / 1e9),
      "vcov_logit() in a child process", ratio < 2 && isTRUE(m$finite))
  }
  target_tab <- do.call(rbind, targets)

  md_rows <- function(df) {
    df[] <- lapply(df, as.character)
    c(paste0("| ", paste(names(df), collapse = " | "), " |"),
      paste0("|", paste(rep("---", ncol(df)), collapse = "|"), "|"),
      apply(df, 1, function(r) paste0("| ", paste(r, collapse = " | "), " |")))
  }
  times_md <- data.frame(call = tab$what, n = fmt_g(tab$n), G = ifelse(is.na(tab$G), "-", fmt_g(tab$G)),
                         `time (ms)` = ifelse(is.na(tab$seconds), "-", formatC(1e3 * tab$seconds, format = "fg", digits = 3, big.mark = ",")),
                         runs = tab$runs, note = tab$note, check.names = FALSE)
  memory_md <- if (length(memory)) data.frame(
    G = vapply(memory, function(m) fmt_g(m$G), ""),
    `inputs (GB)` = vapply(memory, function(m) sprintf("%.3f", m$inputs / 1e9), ""),
    `resident before (GB)` = vapply(memory, function(m) sprintf("%.3f", m$before / 1e9), ""),
    `peak during the call (GB)` = vapply(memory, function(m) sprintf("%.3f", m$peak / 1e9), ""),
    `added by the call (GB)` = vapply(memory, function(m) sprintf("%.3f", (m$peak - m$before) / 1e9), ""),
    `(inputs + added) / inputs` = vapply(memory, function(m) sprintf("%.2f", (m$inputs + m$peak - m$before) / m$inputs), ""),
    `whole process peak / inputs` = vapply(memory, function(m) sprintf("%.2f", m$peak / m$inputs), ""),
    `time (s)` = vapply(memory, function(m) sprintf("%.2f", m$seconds), ""), check.names = FALSE)
  lines <- c("# Quorvantis: leverage-based estimators", "",
    sprintf("Command: `Rscript bench/bench.R --estimators`, %.1f minutes, %s; load average at the end %s; %s; Quorvantis %s.",
            (proc.time()[["elapsed"]] - t_section) / 60, format(Sys.time(), "%Y-%m-%d %H:%M %Z"),
            paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " "), R.version.string,
            packageVersion("Quorvantis")), "",
    sprintf("Fits: `glm(y ~ ., family = gaussian(link = \"logit\"), x = TRUE)` on simulated data with p = %d (an intercept and normal columns), clusters drawn uniformly. Times are medians of the runs given (after a warm-up) of the covariance alone, not the fit. Peers that may run long or fail run once in a child process limited to %d s and %.0f GB of address space. sandwich::vcovHC's HC3 differs from vcov_hc's by %.1e relative at n = 1e6 (glm epsilon = 1e-10).",
            est_p, est_peer_seconds, est_peer_memory_kb / 1e6, diff_hc3), "",
    "## Times", "", md_rows(times_md), "",
    "## Peak memory of vcov_cl(type = \"HC2\") at n = 1e6", "",
    "`vcov_logit(X, mu, y, cluster = cl, type = \"CR2\")` in a child `Rscript`; inputs are X, the fitted values, the outcome and the cluster vector. The peak is VmHWM reset just before the call: the whole process's resident memory, which includes R itself and what the data simulation left (about 70 MB before the call besides the inputs). The target counts the inputs and what the call added to the resident memory; the last column is the whole process's peak over the inputs, as the kernel's memory case above is measured (where, at 2.5 GB of inputs, R's own memory does not matter).", "",
    if (length(memory)) md_rows(memory_md) else "Not measured.", "",
    "## Targets", "", md_rows(target_tab), "")
  list(targets = targets, lines = lines)
}

fmt_g <- function(x) ifelse(x >= 1e4 & x %% 10^floor(log10(x)) == 0, sprintf("1e%d", as.integer(log10(x))),
                           format(x, scientific = FALSE))

# The full run's share: this section's target rows, from a child process.
estimator_targets_from_child <- function() {
  out <- tempfile(fileext = ".rds")
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c(shQuote(script_path), "--estimators", paste0("--targets-out=", out)))
  if (status != 0 || !file.exists(out)) {
    return(list(data.frame(target = "leverage-based estimators (bench.R --estimators)", need = "-",
                           measured = "-", cases = "child process failed", met = "not measured")))
  }
  readRDS(out)
}

if ("--estimators" %in% args) {
  est <- run_estimators_bench()
  writeLines(est$lines, file.path(bench_dir, "results-estimators.md"))
  targets_out <- sub("^--targets-out=", "", grep("^--targets-out=", args, value = TRUE))
  if (length(targets_out)) saveRDS(est$targets, targets_out[[1L]])
  cat("\nTargets (leverage-based estimators)\n")
  for (tg in est$targets) cat(sprintf("  [%s] %s: need %s, measured %s\n", tg$met, tg$target, tg$need, tg$measured))
  cat(sprintf("Wrote %s.\n", file.path(bench_dir, "results-estimators.md")))
  quit(save = "no", status = 0)
}

## ---- Main run -------------------------------------------------------------

t_start <- proc.time()[["elapsed"]]
loadavg <- function() tryCatch(paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " "),
                               error = function(e) "unknown")
load_start <- loadavg()
# The processor this (single-threaded) R process last ran on, from field 39
# of /proc/self/stat (counted after the command name, which may hold spaces);
# NA where that is not available.
current_cpu <- function() tryCatch({
  st <- readLines("/proc/self/stat", warn = FALSE)
  as.integer(strsplit(sub("^.*\\) ", "", st), " ")[[1]][37])
}, error = function(e) NA_integer_, warning = function(e) NA_integer_)
cpus_allowed <- tryCatch({
  a <- grep("^Cpus_allowed_list:", readLines("/proc/self/status"), value = TRUE)
  if (length(a)) sub("^Cpus_allowed_list:\\s*", "", a) else "unknown"
}, error = function(e) "unknown")
suppressPackageStartupMessages(library(Quorvantis))
# Load every object of the namespace now, so that a reinstall of the package
# while the benchmark runs cannot break its lazy loading half way through.
invisible(eapply(asNamespace("Quorvantis"), force, all.names = TRUE))
kernel_hc0 <- getFromNamespace("sandwich_hc0_logit_accumulate", "Quorvantis")
kernel_cluster <- getFromNamespace("sandwich_cluster_logit_accumulate", "Quorvantis")
have_bench <- requireNamespace("bench", quietly = TRUE)
have_sandwich <- requireNamespace("sandwich", quietly = TRUE)

# The straightforward loops, built with R's own compiler flags plus
# -ffp-contract=off, as the package itself is.
Sys.setenv(PKG_CXXFLAGS = "-ffp-contract=off")
straight <- new.env()
path_child <- "--path-child" %in% args  # (see "Instruction-set paths" below)
straight_cache <- if (path_child) args[match("--path-child", args) + 2L] else file.path(tempdir(), "straightforward")
Rcpp::sourceCpp(file.path(bench_dir, "straightforward.cpp"), env = straight, rebuild = !path_child,
                cacheDir = straight_cache)
if (straight$contraction_probe(1 + 2^-30, 1 - 2^-30, -1) != 0) {
  stop("bench/straightforward.cpp was compiled with multiply-add contraction on; ",
       "its results would not be the defined ones.")
}

notes <- character()
note <- function(...) {
  msg <- paste0(...)
  notes <<- c(notes, msg)
  message("note: ", msg)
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
measure <- function(fns, max_runs = grid$max_runs, budget = grid$budget) {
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

# What a user might write with BLAS: D = X * s, J and V as cross-products.
blas_hc0 <- function(X, mu, y, w = NULL) {
  n <- nrow(X)
  D <- X * ((1 - mu) * mu)
  r <- y - mu
  if (is.null(w)) {
    list(J = crossprod(D) / n, V = crossprod(D * r) / n)
  } else {
    list(J = crossprod(D * sqrt(w)) / n, V = crossprod(D * (w * r)) / n)
  }
}
blas_cluster <- function(X, cluster_index, G, mu, y, w = NULL) {
  D <- X * ((1 - mu) * mu)
  r <- y - mu
  if (is.null(w)) {
    J <- crossprod(D) / G
    U <- rowsum(D * r, cluster_index, reorder = FALSE)
  } else {
    J <- crossprod(D * sqrt(w)) / G
    U <- rowsum(D * (w * r), cluster_index, reorder = FALSE)
  }
  list(J = J, V = crossprod(U) / G)
}

rel_diff <- function(a, b) {
  a <- unname(as.matrix(a)); b <- unname(as.matrix(b))
  max(abs(a - b)) / max(abs(b))
}
max_rel_diff <- function(res, ref) max(rel_diff(res$J, ref$J), rel_diff(res$V, ref$V))

check_identical <- function(k, s, what) {
  for (m in c("J", "V")) {
    if (!identical(k[[m]], s[[m]], num.eq = FALSE)) {
      a <- k[[m]]; b <- s[[m]]
      msg <- if (!identical(dim(a), dim(b))) {
        "different dimensions"
      } else {
        e <- which(a != b | is.na(a) != is.na(b))[1]
        if (is.na(e)) "differ only in signed zeros or NaN payloads"
        else sprintf("first difference at element %d: %.17g vs %.17g", e, a[e], b[e])
      }
      stop(sprintf("%s: the kernel's %s is not bit-identical to the straightforward loop's (%s).",
                   what, m, msg), call. = FALSE)
    }
  }
  invisible(TRUE)
}

# md5 of a result's XDR serialisation: equal digests, equal bits (NaN signs
# and payloads included).
digest_value <- function(v) {
  f <- tempfile()
  on.exit(unlink(f))
  writeBin(serialize(v, NULL, xdr = TRUE, version = 2), f)
  unname(tools::md5sum(f))
}

## ---- Instruction-set paths: the child process -------------------------------

# Every case of the grid timed on the path this process was loaded with, the
# straightforward loop timed alongside on the cases of the per-path targets
# (HC0 at p = 10 and 30, the cluster kernel at G = 1e4, p = 30); each result's
# digest goes back to the parent, which compares it with its own run.
# Arguments: --path-child <output .rds> <cache of the straightforward build>.
if (path_child) {
  out_file <- args[match("--path-child", args) + 1L]
  rows <- list()
  row <- function(kernel, n, p, G, weighted, res) {
    k <- res$kernel; s <- res$straight
    if (!is.null(s)) check_identical(k$value, s$value, sprintf("%s, n = %s, p = %d", kernel, n, p))
    data.frame(kernel = kernel, n = n, p = p, G = G, weighted = weighted, time = k$median,
               straight = if (is.null(s)) NA_real_ else s$median, digest = digest_value(k$value),
               cpu = res$cpu_share)
  }
  for (n in grid$n) {
    n <- as.integer(n)
    for (p in grid$p) {
      p <- as.integer(p)
      if (!is.null(skip_case(n, p))) next
      dat <- simulate(n, p, seed = 1000 + p)
      X <- dat$X; mu <- dat$mu; y <- dat$y
      for (weighted in c(FALSE, TRUE)) {
        w <- if (weighted) dat$w else NULL
        fns <- list(kernel = function() kernel_hc0(X, mu, y, w))
        if (p %in% c(10L, 30L)) fns$straight <- function() straight$straight_hc0(X, mu, y, w)
        rows[[length(rows) + 1L]] <- row("hc0", n, p, NA_integer_, weighted, measure(fns))
        for (G in grid$G) {
          G <- as.integer(G)
          set.seed(2000 + G %% 9973)
          cl <- sample.int(G, n, replace = TRUE) - 1L
          fns <- list(kernel = function() kernel_cluster(X, cl, G, mu, y, w))
          if (p == 30L && G == 10000L) fns$straight <- function() straight$straight_cluster(X, cl, G, mu, y, w)
          rows[[length(rows) + 1L]] <- row("cluster", n, p, G, weighted, measure(fns))
        }
      }
      rm(dat, X, mu, y)
      invisible(gc())
    }
  }
  saveRDS(do.call(rbind, rows), out_file)
  quit(save = "no", status = 0)
}

## ---- State left behind by the kernels ------------------------------------

# Does a kernel call return with the upper halves of the AVX registers in use,
# and how much slower does plain SSE code (the straightforward HC0 loop) run
# right after it than after clearing them?
state_check <- local({
  dat <- simulate(1e5L, 10L, seed = 500)
  X <- dat$X; mu <- dat$mu; y <- dat$y; w <- dat$w
  G <- 10000L
  set.seed(501)
  cl <- sample.int(G, nrow(X), replace = TRUE) - 1L
  calls <- list(
    "HC0, unweighted" = function() kernel_hc0(X, mu, y),
    "HC0, weighted" = function() kernel_hc0(X, mu, y, w),
    "cluster, unweighted" = function() kernel_cluster(X, cl, G, mu, y),
    "cluster, weighted" = function() kernel_cluster(X, cl, G, mu, y, w))
  loop_time <- function() {
    t0 <- proc.time()[["elapsed"]]
    straight$straight_hc0(X, mu, y, NULL)
    proc.time()[["elapsed"]] - t0
  }
  rows <- lapply(names(calls), function(nm) {
    dirty <- logical()
    after <- clean <- numeric()
    for (r in 1:3) {
      straight$clear_upper_state()
      calls[[nm]]()
      dirty <- c(dirty, straight$upper_state_dirty())
      after <- c(after, loop_time())
      straight$clear_upper_state()
      clean <- c(clean, loop_time())
    }
    data.frame(call = nm, dirty = if (all(is.na(dirty))) NA else any(dirty, na.rm = TRUE),
               after = stats::median(after), clean = stats::median(clean))
  })
  do.call(rbind, rows)
})
for (i in seq_len(nrow(state_check))) {
  sc <- state_check[i, ]
  message(sprintf("state after the %s kernel: upper AVX state %s; straightforward loop %.1f ms after it, %.1f ms after vzeroupper",
                  sc$call, if (is.na(sc$dirty)) "unknown" else if (sc$dirty) "IN USE" else "clear",
                  1e3 * sc$after, 1e3 * sc$clean))
}
dirty_calls <- state_check$call[(!is.na(state_check$dirty) & state_check$dirty) |
                                  state_check$after > 1.5 * state_check$clean]
if (length(dirty_calls)) {
  note(sprintf("the %s kernel%s returned with the upper halves of the AVX registers in use (no vzeroupper); plain SSE code run after %s is up to %.1f times slower until they are cleared. Every timed run here starts with them cleared.",
               paste(dirty_calls, collapse = "; "), if (length(dirty_calls) > 1) "s" else "",
               if (length(dirty_calls) > 1) "them" else "it",
               max(state_check$after / state_check$clean)))
}

hc0_rows <- list()
skipped <- character()
skip_why <- NULL
cluster_rows <- list()
n_checked <- 0L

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

for (n in grid$n) {
  n <- as.integer(n)
  for (p in grid$p) {
    p <- as.integer(p)
    why <- skip_case(n, p)
    if (!is.null(why)) {
      skipped <- c(skipped, sprintf("n = %s, p = %d", fmt_n(n), p))
      skip_why <- why
      next
    }
    dat <- simulate(n, p, seed = 1000 + p)
    X <- dat$X; mu <- dat$mu; y <- dat$y
    fl <- measure(list(floor = function() straight$read_x_once(X)))$floor
    message(sprintf("n = %s, p = %d: read X once %.2f ms", fmt_n(n), p, 1e3 * fl$median))

    for (weighted in c(FALSE, TRUE)) {
      w <- if (weighted) dat$w else NULL
      wlab <- if (weighted) "yes" else "no"

      ## HC0
      {
        res <- measure(list(kernel = function() kernel_hc0(X, mu, y, w),
                            straight = function() straight$straight_hc0(X, mu, y, w),
                            blas = function() blas_hc0(X, mu, y, w)))
        if (length(res$errors)) stop(paste(names(res$errors), res$errors, sep = ": ", collapse = "; "))
        k <- res$kernel; s <- res$straight; b <- res$blas
        check_identical(k$value, s$value, sprintf("HC0, n = %s, p = %d, weights %s", fmt_n(n), p, wlab))
        n_checked <- n_checked + 1L
        hc0_rows[[length(hc0_rows) + 1L]] <- data.frame(
          n = n, p = p, weighted = weighted, kernel = k$median, straight = s$median,
          blas = b$median, floor = fl$median, runs = sprintf("%d/%d/%d", k$runs, s$runs, b$runs),
          blas_diff = max_rel_diff(b$value, k$value), identical = TRUE, cpu = res$cpu_share,
          cpus = res$cpus, digest = digest_value(k$value))
        message(sprintf("  HC0 weights %-3s kernel %9.2f ms  straightforward %9.2f ms  BLAS %9.2f ms  (identical)",
                        wlab, 1e3 * k$median, 1e3 * s$median, 1e3 * b$median))
        rm(res, k, s, b)
      }

      ## Cluster
      for (G in grid$G) {
        G <- as.integer(G)
        set.seed(2000 + G %% 9973)
        cl <- sample.int(G, n, replace = TRUE) - 1L
        block_bytes <- as.numeric(G) * p * p * 8
        fns <- list(kernel = function() kernel_cluster(X, cl, G, mu, y, w),
                    straight = function() straight$straight_cluster(X, cl, G, mu, y, w),
                    blas = function() blas_cluster(X, cl, G, mu, y, w))
        if (block_bytes > straight_cluster_max_bytes) fns$straight <- NULL
        res <- measure(fns)
        # For their ratio, the weighted and the unweighted call on the same
        # data timed again, alternately and on their own: timed in blocks of
        # their own, minutes apart, the machine's drift would weigh on it,
        # and after the loop or BLAS a call starts with other data cached.
        weighted_over_unweighted <- if (weighted) {
          pair <- measure(list(weighted = fns$kernel,
                               unweighted = function() kernel_cluster(X, cl, G, mu, y)))
          pair$weighted$median / pair$unweighted$median
        } else NA_real_
        if (length(res$errors)) stop(paste(names(res$errors), res$errors, sep = ": ", collapse = "; "))
        k <- res$kernel; s <- res$straight; b <- res$blas
        if (!is.null(s)) {
          check_identical(k$value, s$value, sprintf("cluster, n = %s, p = %d, G = %s, weights %s",
                                                    fmt_n(n), p, fmt_n(G), wlab))
          n_checked <- n_checked + 1L
        }
        cluster_rows[[length(cluster_rows) + 1L]] <- data.frame(
          n = n, p = p, G = G, weighted = weighted, kernel = k$median,
          weighted_over_unweighted = weighted_over_unweighted,
          straight = if (is.null(s)) NA_real_ else s$median, blas = b$median, floor = fl$median,
          runs = sprintf("%d/%s/%d", k$runs, if (is.null(s)) "-" else s$runs, b$runs),
          blas_diff = max_rel_diff(b$value, k$value), identical = !is.null(s), cpu = res$cpu_share,
          cpus = res$cpus, block_gb = block_bytes / 1e9, digest = digest_value(k$value))
        message(sprintf("  cluster G = %-5s weights %-3s kernel %9.2f ms  straightforward %s  BLAS %9.2f ms",
                        fmt_n(G), wlab, 1e3 * k$median,
                        if (is.null(s)) sprintf("skipped (blocks %.1f GB)", block_bytes / 1e9)
                        else sprintf("%9.2f ms  (identical)", 1e3 * s$median),
                        1e3 * b$median))
        rm(res, fns, k, s, b, cl)
      }
    }
    rm(dat, X, mu, y)
    invisible(gc())
  }
}
hc0_tab <- do.call(rbind, hc0_rows)
not_run_line <- if (length(skipped)) {
  sprintf("Not run: %s. %s.", paste(skipped, collapse = "; "), skip_why)
} else NULL
cluster_tab <- do.call(rbind, cluster_rows)

## ---- Instruction-set paths ------------------------------------------------

# Each path in a child process of its own (the path is chosen when the
# package loads); a path this CPU or build lacks refuses to load and is left
# out. The main tables above are the path the package picks by itself.
simd_paths <- c("avx512", "avx2", "neon", "fallback")
unavailable <- "this CPU lacks that instruction set|this build has no such path"
rscript <- file.path(R.home("bin"), "Rscript")
path_tabs <- list()
path_missing <- character()
for (path in simd_paths) {
  out_file <- tempfile(fileext = ".rds")
  log <- tempfile(fileext = ".log")
  old <- Sys.getenv("QUORVANTIS_SIMD", unset = NA)
  Sys.setenv(QUORVANTIS_SIMD = path)
  t0 <- proc.time()[["elapsed"]]
  status <- system2(rscript, c(shQuote(script_path), if (quick) "--quick", "--path-child", shQuote(out_file),
                               shQuote(straight_cache)), stdout = log, stderr = log)
  if (is.na(old)) Sys.unsetenv("QUORVANTIS_SIMD") else Sys.setenv(QUORVANTIS_SIMD = old)
  if (status != 0 && any(grepl(unavailable, readLines(log)))) {
    path_missing <- c(path_missing, path)
    message(sprintf("path %s: not available here", path))
    next
  }
  if (status != 0) stop(sprintf("the child process timing path %s failed:\n%s", path,
                                paste(utils::tail(readLines(log), 20), collapse = "\n")))
  tab <- readRDS(out_file)
  main <- rbind(data.frame(kernel = "hc0", n = hc0_tab$n, p = hc0_tab$p, G = NA_integer_,
                           weighted = hc0_tab$weighted, digest = hc0_tab$digest),
                data.frame(kernel = "cluster", n = cluster_tab$n, p = cluster_tab$p, G = cluster_tab$G,
                           weighted = cluster_tab$weighted, digest = cluster_tab$digest))
  key <- function(d) paste(d$kernel, d$n, d$p, d$G, d$weighted)
  same <- tab$digest == main$digest[match(key(tab), key(main))]
  if (!all(same %in% TRUE)) {
    bad <- tab[!(same %in% TRUE), ][1, ]
    stop(sprintf("path %s: the %s kernel at n = %s, p = %d%s, weights %s is not bit-identical to the main run",
                 path, bad$kernel, fmt_n(bad$n), bad$p, if (is.na(bad$G)) "" else paste0(", G = ", fmt_n(bad$G)),
                 if (bad$weighted) "yes" else "no"))
  }
  path_tabs[[path]] <- tab
  message(sprintf("path %s: %d cases in %.0f s, all identical to the main run", path, nrow(tab),
                  proc.time()[["elapsed"]] - t0))
}
main_path <- Sys.getenv("QUORVANTIS_SIMD")
if (!nzchar(main_path)) main_path <- if (length(path_tabs)) names(path_tabs)[[1L]] else "?"

## ---- Full covariance: the package's interface against sandwich -------------

exports <- tryCatch(getNamespaceExports("Quorvantis"), error = function(e) character())
find_export <- function(names, pattern) {
  is_fun <- function(nm) is.function(tryCatch(getExportedValue("Quorvantis", nm), error = function(e) NULL))
  hit <- intersect(names, exports)
  hit <- Filter(is_fun, hit)
  if (length(hit)) return(hit[[1]])
  hit <- Filter(is_fun, sort(grep(pattern, exports, value = TRUE, ignore.case = TRUE)))
  if (length(hit)) hit[[1]] else NA_character_
}
hc0_name <- find_export(interface$hc0_names, interface$hc0_pattern)
cluster_name <- find_export(interface$cluster_names, interface$cluster_pattern)
if (is.na(hc0_name)) note("no exported HC0 covariance function found (exports: ",
                          if (length(exports)) paste(exports, collapse = ", ") else "none",
                          "); interface column for HC0 left out.")
if (is.na(cluster_name)) note("no exported clustered covariance function found; interface column ",
                              "for clusters left out.")
if (!have_sandwich) note("package sandwich is not installed; sandwich column left out.")

# The glm is fitted once per p; only the covariance computations are timed.
fit_glm <- function(n, p, G) {
  dat <- simulate(n, p, seed = 3000 + p)
  df <- as.data.frame(dat$X[, -1, drop = FALSE])
  names(df) <- paste0("x", seq_len(p - 1))
  df$y <- dat$y
  set.seed(4000 + p)
  df$g <- sample.int(G, n, replace = TRUE)
  beta <- dat$beta
  rm(dat)
  # x = TRUE keeps the design in the fit: model.matrix() then returns it, for
  # sandwich and for the package alike, instead of rebuilding it each time.
  glm(y ~ . - g, family = gaussian(link = "logit"), data = df, start = beta,
      control = glm.control(epsilon = 1e-10, maxit = 50), x = TRUE)
}

iface_rows <- list()
if (have_sandwich || !is.na(hc0_name) || !is.na(cluster_name)) {
  G <- as.integer(grid$interface_G)
  n <- as.integer(grid$interface_n)
  for (p in grid$interface_p) {
    t_fit <- system.time(fit <- fit_glm(n, p, G))[["elapsed"]]
    message(sprintf("interface, n = %s, p = %d: glm fitted in %.1f s (%d iterations)",
                    fmt_n(n), p, t_fit, fit$iter))
    cluster <- fit$data$g
    for (kind in c("HC0", "cluster")) {
      fname <- if (kind == "HC0") hc0_name else cluster_name
      fns <- list()
      if (!is.na(fname)) {
        f <- getExportedValue("Quorvantis", fname)
        fns$interface <- if (kind == "HC0") function() interface$call_hc0(f, fit)
                         else function() interface$call_cluster(f, fit, cluster)
      }
      if (have_sandwich) {
        fns$sandwich <- if (kind == "HC0") function() sandwich::vcovHC(fit, type = "HC0")
                        else function() sandwich::vcovCL(fit, cluster = ~g, type = "HC0")
      }
      if (kind == "cluster" && !is.na(fname)) {
        # the kernel alone on the inputs the interface gives it, to tell the
        # interface's own work (cluster coding, row preparation) from it
        k_in <- list(X = stats::model.matrix(fit), index = match(cluster, unique(cluster)) - 1L,
                     mu = stats::fitted(fit), y = fit$y)
        fns$kernel <- function() {
          Quorvantis:::sandwich_cluster_logit_accumulate(k_in$X, k_in$index, G, k_in$mu, k_in$y)
        }
      }
      res <- measure(fns)
      for (m in names(res$errors)) {
        note(sprintf("%s failed on the fitted glm (n = %s, p = %d): %s",
                     if (m == "interface") paste0("Quorvantis::", fname) else "sandwich",
                     fmt_n(n), p, res$errors[[m]]))
      }
      it <- res$interface; sw <- res$sandwich
      diff <- NA_real_
      if (!is.null(sw) && !is.null(it)) {
        diff <- tryCatch(rel_diff(it$value, sw$value), error = function(e) NA_real_)
      }
      iface_rows[[length(iface_rows) + 1L]] <- data.frame(
        n = n, p = p, kind = kind, G = if (kind == "HC0") NA_integer_ else G, fit = t_fit,
        fun = if (is.na(fname) || is.null(it)) NA_character_ else fname,
        interface = if (is.null(it)) NA_real_ else it$median,
        sandwich = if (is.null(sw)) NA_real_ else sw$median,
        kernel = if (is.null(res$kernel)) NA_real_ else res$kernel$median,
        runs = sprintf("%s/%s", if (is.null(it)) "-" else it$runs, if (is.null(sw)) "-" else sw$runs),
        diff = diff, cpu = res$cpu_share, cpus = res$cpus)
      message(sprintf("  %-7s interface %s  sandwich %s", kind,
                      if (is.null(it)) "        -" else sprintf("%9.2f ms", 1e3 * it$median),
                      if (is.null(sw)) "        -" else sprintf("%9.2f ms", 1e3 * sw$median)))
    }
    rm(fit, cluster, res, fns)
    invisible(gc())
  }
}
iface_tab <- if (length(iface_rows)) do.call(rbind, iface_rows) else NULL

## ---- Peak memory of the cluster kernel at the largest case ---------------

mc <- grid$memory_case
mem <- NULL
message(sprintf("memory: cluster kernel, n = %s, p = %d, G = %s, in a child process",
                fmt_n(mc[["n"]]), mc[["p"]], fmt_n(mc[["G"]])))
mem_out <- tempfile(fileext = ".dcf")
time_out <- tempfile(fileext = ".txt")
child_args <- c(shQuote(script_path), "--memory-child", format(mc[["n"]], scientific = FALSE),
                mc[["p"]], format(mc[["G"]], scientific = FALSE), shQuote(mem_out))
have_time <- file.exists("/usr/bin/time")
status <- if (have_time) {
  system2("/usr/bin/time", c("-v", shQuote(rscript), child_args), stdout = "", stderr = time_out)
} else {
  system2(rscript, child_args)
}
if (status == 0 && file.exists(mem_out)) {
  mem <- as.list(read.dcf(mem_out)[1, ])
  num <- setdiff(names(mem), c("hwm_reset", "finite"))
  mem[num] <- lapply(mem[num], as.numeric)
  mem$hwm_reset <- as.logical(mem$hwm_reset)
  mem$finite <- as.logical(mem$finite)
  if (!isTRUE(mem$finite)) note("the memory run of the cluster kernel returned non-finite values.")
  mem$max_rss_kb <- NA_real_
  if (have_time && file.exists(time_out)) {
    tl <- grep("Maximum resident set size", readLines(time_out), value = TRUE)
    if (length(tl)) mem$max_rss_kb <- as.numeric(sub(".*:\\s*", "", tl[1]))
  }
  # Peak during the call when the mark could be reset, else the process's peak.
  mem$peak_kb <- if (isTRUE(mem$hwm_reset)) mem$hwm_after_kb else mem$max_rss_kb
  mem$ratio <- mem$peak_kb * 1024 / mem$input_bytes
  message(sprintf("  inputs %.2f GB, peak RSS during the call %.2f GB (%.2f x inputs), %.1f s",
                  mem$input_bytes / 1e9, mem$peak_kb * 1024 / 1e9, mem$ratio, mem$seconds))
} else {
  note("the memory run of the cluster kernel failed (exit status ", status, ").")
  if (have_time && file.exists(time_out)) message(paste(readLines(time_out), collapse = "\n"))
}

## ---- Targets --------------------------------------------------------------

lab_case <- function(n, p, w, G = NA) {
  paste0("n = ", fmt_n(n), ", p = ", p, if (!is.na(G)) paste0(", G = ", fmt_n(G)),
         ", ", if (w) "weighted" else "unweighted")
}
# Worst ratio over the rows of `tab`, with the case where it occurs.
worst <- function(tab, ratio, has_G = FALSE) {
  ok <- is.finite(ratio)
  if (!any(ok)) return(list(value = NA_real_, where = "not measured"))
  i <- which(ok)[which.min(ratio[ok])]
  list(value = ratio[i], where = lab_case(tab$n[i], tab$p[i], tab$weighted[i],
                                          if (has_G) tab$G[i] else NA))
}
targets <- list()
add_target <- function(what, need, res, cases) {
  met <- if (is.na(res$value)) NA else res$value >= need
  targets[[length(targets) + 1L]] <<- data.frame(
    target = what, need = sprintf(">= %g x", need),
    measured = if (is.na(res$value)) "-" else sprintf("%.2f x (worst: %s)", res$value, res$where),
    cases = cases, met = if (is.na(met)) "not measured" else if (met) "yes" else "NO")
}
sub_hc0 <- function(pp) hc0_tab[hc0_tab$p == pp, , drop = FALSE]
for (tg in list(list(p = 10, need = 8), list(p = 30, need = 12))) {
  t <- sub_hc0(tg$p)
  add_target(sprintf("HC0 kernel vs straightforward loop, p = %d", tg$p), tg$need,
             worst(t, t$straight / t$kernel),
             sprintf("n = %s; weighted and unweighted", paste(fmt_n(unique(t$n)), collapse = ", ")))
}
t <- cluster_tab[cluster_tab$p == 30 & cluster_tab$G == 1e4, , drop = FALSE]
add_target("cluster kernel vs straightforward loop, G = 1e4, p = 30", 3,
           worst(t, t$straight / t$kernel, has_G = TRUE),
           sprintf("n = %s; weighted and unweighted", paste(fmt_n(unique(t$n)), collapse = ", ")))
t <- cluster_tab[is.finite(cluster_tab$straight), , drop = FALSE]
add_target("cluster kernel vs straightforward loop, every case", 1.5,
           worst(t, t$straight / t$kernel, has_G = TRUE),
           "every n, p and G where the loop ran; weighted and unweighted")
pairs <- cluster_tab[cluster_tab$weighted, , drop = FALSE]
pairs$weighted <- FALSE  # (the worst case is named by its unweighted call)
add_target("cluster kernel: weighted time / unweighted time on the same data", 1,
           worst(pairs, pairs$weighted_over_unweighted, has_G = TRUE),
           "every case of the grid; the two calls timed alternately")
for (tg in list(list(p = 30, need = 1), list(p = 10, need = 0.77), list(p = 5, need = 0.77))) {
  cl <- cluster_tab[cluster_tab$n == 1e6 & cluster_tab$G == 1e4 & cluster_tab$p == tg$p, , drop = FALSE]
  both <- merge(cl[, c("n", "p", "G", "weighted", "kernel")],
                hc0_tab[, c("n", "p", "weighted", "kernel")], by = c("n", "p", "weighted"),
                suffixes = c("", "_hc0"))
  add_target(sprintf("HC0 kernel time / cluster kernel time, n = 1e6, G = 1e4, p = %d%s", tg$p,
                     if (tg$need < 1) " (the cluster kernel at most 1.3 x the HC0 kernel)" else ""),
             tg$need, worst(both, both$kernel_hc0 / both$kernel, has_G = TRUE),
             "the same X; weighted and unweighted")
}
for (kind in c("HC0", "cluster")) {
  need <- if (kind == "HC0") 50 else 25
  t <- if (is.null(iface_tab)) NULL else iface_tab[iface_tab$kind == kind & iface_tab$p == 10, , drop = FALSE]
  res <- list(value = NA_real_, where = "")
  if (!is.null(t) && nrow(t) && is.finite(t$interface[1]) && is.finite(t$sandwich[1])) {
    res <- list(value = t$sandwich[1] / t$interface[1],
                where = sprintf("n = %s, p = 10%s", fmt_n(t$n[1]),
                                if (kind == "cluster") sprintf(", G = %s", fmt_n(t$G[1])) else ""))
  }
  add_target(sprintf("full %s covariance: interface vs sandwich::%s, p = 10", kind,
                     if (kind == "HC0") "vcovHC" else "vcovCL"), need, res,
             sprintf("n = %s%s", fmt_n(grid$interface_n),
                     if (kind == "cluster") sprintf(", G = %s", fmt_n(grid$interface_G)) else ""))
}
t <- if (is.null(iface_tab)) NULL else iface_tab[iface_tab$kind == "cluster" & iface_tab$p == 10, , drop = FALSE]
res <- list(value = NA_real_, where = "")
if (!is.null(t) && nrow(t) && is.finite(t$kernel[1]) && is.finite(t$interface[1])) {
  res <- list(value = t$kernel[1] / t$interface[1],
              where = sprintf("n = %s, p = 10, G = %s", fmt_n(t$n[1]), fmt_n(t$G[1])))
}
add_target("the cluster kernel's share of the full cluster covariance call (the R-side work at most a quarter)",
           0.75, res, sprintf("n = %s, p = 10, G = %s", fmt_n(grid$interface_n), fmt_n(grid$interface_G)))
t <- sub_hc0(30)
add_target("HC0 kernel vs plain R with BLAS, p = 30", 1, worst(t, t$blas / t$kernel),
           "all n; weighted and unweighted")
t <- cluster_tab[cluster_tab$p == 30, , drop = FALSE]
add_target("cluster kernel vs plain R with BLAS, p = 30", 1, worst(t, t$blas / t$kernel, has_G = TRUE),
           "all n and G; weighted and unweighted")
# The paths timed in child processes: AVX2 + FMA against its own targets;
# the fallback against the portable path it replaced (which measured 1.3 x
# the straightforward loop for HC0 at p = 10 and 30, 2.8 x for the cluster
# kernel at G = 1e4, p = 30).
path_targets <- list(
  avx2 = list(hc0_10 = 5, hc0_30 = 8, cluster = 2, why = ""),
  fallback = list(hc0_10 = 1.3, hc0_30 = 1.3, cluster = 2.8, why = " (as the portable path before it)"))
for (path in intersect(names(path_targets), names(path_tabs))) {
  tg <- path_targets[[path]]
  pt <- path_tabs[[path]]
  for (pp in c(10, 30)) {
    t <- pt[pt$kernel == "hc0" & pt$p == pp, , drop = FALSE]
    add_target(sprintf("%s path: HC0 kernel vs straightforward loop, p = %d%s", path, pp, tg$why),
               tg[[paste0("hc0_", pp)]], worst(t, t$straight / t$time),
               sprintf("n = %s; weighted and unweighted", paste(fmt_n(unique(t$n)), collapse = ", ")))
  }
  t <- pt[pt$kernel == "cluster" & pt$p == 30 & pt$G == 1e4, , drop = FALSE]
  add_target(sprintf("%s path: cluster kernel vs straightforward loop, G = 1e4, p = 30%s", path, tg$why),
             tg$cluster, worst(t, t$straight / t$time, has_G = TRUE),
             sprintf("n = %s; weighted and unweighted", paste(fmt_n(unique(t$n)), collapse = ", ")))
}
mem_target <- data.frame(
  target = sprintf("cluster kernel peak memory, n = %s, p = %d, G = %s", fmt_n(mc[["n"]]), mc[["p"]],
                   fmt_n(mc[["G"]])),
  need = "< 2 x inputs",
  measured = if (is.null(mem)) "-" else sprintf("%.2f x inputs (%.2f GB / %.2f GB)", mem$ratio,
                                                 mem$peak_kb * 1024 / 1e9, mem$input_bytes / 1e9),
  cases = "child process", met = if (is.null(mem)) "not measured" else if (mem$ratio < 2) "yes" else "NO")
targets[[length(targets) + 1L]] <- mem_target
if (!quick && !("--without-estimators" %in% args)) {
  targets <- c(targets, estimator_targets_from_child())  # section "Leverage-based estimators"
}
target_tab <- do.call(rbind, targets)

## ---- Report ---------------------------------------------------------------

ms <- function(x) ifelse(is.na(x), "-", formatC(1e3 * x, format = "fg", digits = 3, big.mark = ","))
ratio <- function(a, b) ifelse(is.na(a) | is.na(b), "-", sprintf("%.2f", a / b))
sci <- function(x) ifelse(is.na(x), "-", formatC(x, format = "e", digits = 1))
md_table <- function(df) {
  df[] <- lapply(df, as.character)
  c(paste0("| ", paste(names(df), collapse = " | "), " |"),
    paste0("|", paste(rep("---", ncol(df)), collapse = "|"), "|"),
    apply(df, 1, function(r) paste0("| ", paste(r, collapse = " | "), " |")))
}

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
elapsed_min <- (proc.time()[["elapsed"]] - t_start) / 60

hc0_md <- data.frame(
  n = fmt_n(hc0_tab$n), p = hc0_tab$p, weights = ifelse(hc0_tab$weighted, "yes", "no"),
  `kernel (ms)` = ms(hc0_tab$kernel), `straightforward (ms)` = ms(hc0_tab$straight),
  `BLAS (ms)` = ms(hc0_tab$blas), `read X (ms)` = ms(hc0_tab$floor),
  `straightforward / kernel` = ratio(hc0_tab$straight, hc0_tab$kernel),
  `BLAS / kernel` = ratio(hc0_tab$blas, hc0_tab$kernel),
  `kernel / read X` = ratio(hc0_tab$kernel, hc0_tab$floor),
  `runs k/s/B` = hc0_tab$runs, `BLAS rel. diff` = sci(hc0_tab$blas_diff),
  `bit-identical` = ifelse(hc0_tab$identical, "yes", "-"),
  `CPU share` = sprintf("%.2f", hc0_tab$cpu), CPU = hc0_tab$cpus, check.names = FALSE)
cluster_md <- data.frame(
  n = fmt_n(cluster_tab$n), p = cluster_tab$p, G = fmt_n(cluster_tab$G),
  weights = ifelse(cluster_tab$weighted, "yes", "no"),
  `kernel (ms)` = ms(cluster_tab$kernel),
  `straightforward (ms)` = ifelse(is.na(cluster_tab$straight),
                                  sprintf("skipped (blocks %.1f GB)", cluster_tab$block_gb),
                                  ms(cluster_tab$straight)),
  `BLAS (ms)` = ms(cluster_tab$blas), `read X (ms)` = ms(cluster_tab$floor),
  `straightforward / kernel` = ratio(cluster_tab$straight, cluster_tab$kernel),
  `BLAS / kernel` = ratio(cluster_tab$blas, cluster_tab$kernel),
  `kernel / read X` = ratio(cluster_tab$kernel, cluster_tab$floor),
  `runs k/s/B` = cluster_tab$runs, `BLAS rel. diff` = sci(cluster_tab$blas_diff),
  `bit-identical` = ifelse(cluster_tab$identical, "yes", "not checked"),
  `CPU share` = sprintf("%.2f", cluster_tab$cpu), CPU = cluster_tab$cpus, check.names = FALSE)

out <- c(
  "# Quorvantis kernel benchmark", "",
  sprintf("Command: `Rscript bench/bench.R%s` (%s mode), %.1f minutes, %s.",
          if (quick) " --quick" else "", if (quick) "quick" else "full", elapsed_min,
          format(Sys.time(), "%Y-%m-%d %H:%M %Z")), "",
  "## Machine", "",
  sprintf("- CPU: %s, %d cores", cpu, parallel::detectCores()),
  sprintf("- %s; %s", R.version.string, si$running),
  sprintf("- BLAS: %s", blas),
  sprintf("- Load average (1, 5, 15 min) at the start: %s; at the end: %s. Other processes running on the machine at the same time slow the measurements down; the column `CPU share` of each table says how much of the elapsed time this process had the CPU.",
          load_start, loadavg()),
  sprintf("- Processors this process may run on: %s. The column `CPU` of each table gives the ones it ran the case on. On a virtual machine a virtual CPU may share its physical core with another guest: the vectorised kernels then run markedly slower on it, the scalar straightforward loop hardly so (see bench/README.md).",
          cpus_allowed),
  sprintf("- Instruction-set path of the main tables: %s (paths measured below: %s)", main_path,
          if (length(path_tabs)) paste(names(path_tabs), collapse = ", ") else "none"),
  sprintf("- Quorvantis %s, built %s; library md5 %s%s", packageVersion("Quorvantis"),
          packageDescription("Quorvantis")$Built, so_md5,
          if (!is.na(git_head)) sprintf(" (repository at %s)", git_head) else ""),
  sprintf("- Straightforward loops: `%s` with PKG_CXXFLAGS = `%s`, then R's CXXFLAGS `%s`",
          tryCatch(system2(file.path(R.home("bin"), "R"), c("CMD", "config", "CXX"), stdout = TRUE),
                   error = function(e) "?"),
          Sys.getenv("PKG_CXXFLAGS"),
          tryCatch(system2(file.path(R.home("bin"), "R"), c("CMD", "config", "CXXFLAGS"), stdout = TRUE),
                   error = function(e) "?")),
  sprintf("- Timer: %s. Each time is the median of the runs given (after one warm-up run); a measurement whose first run took over %g s is that single run. The runs of the methods compared on a case are interleaved.",
          if (have_bench) sprintf("bench::hires_time() (bench %s)", packageVersion("bench")) else "proc.time()",
          grid$budget / 2),
  "",
  "## HC0 kernel", "",
  md_table(hc0_md), "", not_run_line, if (!is.null(not_run_line)) "",
  "## Cluster kernel (cluster indices drawn uniformly, unsorted)", "",
  md_table(cluster_md), "", not_run_line, if (!is.null(not_run_line)) "",
  sprintf("%d cases checked bit for bit against the straightforward loops; all identical.", n_checked),
  "")

# One table per kernel: each path's kernel time, and its speed-up over the
# straightforward loop timed alongside it where the loop was run.
path_md <- function(kernel) {
  base <- if (kernel == "hc0") hc0_tab else cluster_tab
  df <- data.frame(n = fmt_n(base$n), p = base$p, check.names = FALSE)
  if (kernel == "cluster") df$G <- fmt_n(base$G)
  df$weights <- ifelse(base$weighted, "yes", "no")
  for (path in names(path_tabs)) {
    pt <- path_tabs[[path]]
    pt <- pt[pt$kernel == kernel, , drop = FALSE]
    i <- match(paste(base$n, base$p, if (kernel == "cluster") base$G else NA, base$weighted),
               paste(pt$n, pt$p, pt$G, pt$weighted))
    df[[paste(path, "(ms)")]] <- ms(pt$time[i])
    df[[paste("straightforward /", path)]] <- ratio(pt$straight[i], pt$time[i])
  }
  df
}
out <- c(out, "## Instruction-set paths", "",
         sprintf("The tables above are the path the package picks on this CPU by itself: %s. Here each path this machine has runs in a child process of its own (`QUORVANTIS_SIMD=<path>`) on the same data; every one of its results was identical, bit for bit, to the main run's.%s The straightforward loop was timed alongside (interleaved) where a ratio is given: at the cases of the per-path targets.",
                 main_path, if (length(path_missing)) sprintf(" Not available here: %s.", paste(path_missing, collapse = ", ")) else ""),
         "")
if (length(path_tabs)) {
  out <- c(out, "### HC0 kernel", "", md_table(path_md("hc0")), "",
           "### Cluster kernel", "", md_table(path_md("cluster")), "")
}

state_md <- data.frame(
  `kernel call (n = 1e5, p = 10; G = 1e4)` = state_check$call,
  `upper AVX state in use after it` = ifelse(is.na(state_check$dirty), "unknown",
                                              ifelse(state_check$dirty, "YES", "no")),
  `straightforward HC0 loop right after it (ms)` = ms(state_check$after),
  `same after vzeroupper (ms)` = ms(state_check$clean),
  slowdown = sprintf("%.2f", state_check$after / state_check$clean), check.names = FALSE)
out <- c(out, "## State left behind by the kernels", "",
         "A routine that uses 256- or 512-bit registers and returns without `vzeroupper` leaves their upper halves in use, and plain SSE code (R, reference BLAS and most packages are built for baseline x86-64) may then run several times slower until something clears them. Medians of 3; every timed run in the tables above starts with the state cleared.", "",
         md_table(state_md), "")

out <- c(out, "## Full covariance: interface vs sandwich", "")
if (!is.null(iface_tab)) {
  iface_md <- data.frame(
    n = fmt_n(iface_tab$n), p = iface_tab$p, kind = iface_tab$kind,
    G = ifelse(is.na(iface_tab$G), "-", fmt_n(iface_tab$G)),
    `Quorvantis function` = ifelse(is.na(iface_tab$fun), "-", iface_tab$fun),
    `interface (ms)` = ms(iface_tab$interface),
    `of which kernel (ms)` = ms(iface_tab$kernel),
    `sandwich (ms)` = ms(iface_tab$sandwich),
    `sandwich / interface` = ratio(iface_tab$sandwich, iface_tab$interface),
    `runs i/s` = iface_tab$runs, `rel. diff` = sci(iface_tab$diff),
    `glm fit (s, not timed)` = sprintf("%.1f", iface_tab$fit),
    `CPU share` = sprintf("%.2f", iface_tab$cpu), CPU = iface_tab$cpus, check.names = FALSE)
  out <- c(out, md_table(iface_md), "",
           "sandwich: `vcovHC(fit, type = \"HC0\")` and `vcovCL(fit, cluster = ~g, type = \"HC0\")` on `glm(y ~ . - g, family = gaussian(link = \"logit\"))`; only the covariance is timed, not the fit. vcovCL applies its default G/(G - 1) adjustment.", "")
} else {
  out <- c(out, "Not measured.", "")
}

out <- c(out, "## Peak memory of the cluster kernel", "")
if (!is.null(mem)) {
  out <- c(out,
    sprintf("Case: n = %s, p = %d, G = %s, unsorted clusters, unweighted, in a child `Rscript`.",
            fmt_n(mem$n), mem$p, fmt_n(mem$G)), "",
    sprintf("- Inputs (X, fitted values, outcome, cluster index): %.3f GB (X alone %.3f GB)",
            mem$input_bytes / 1e9, mem$n * mem$p * 8 / 1e9),
    sprintf("- Resident before the call: %.3f GB (peak while simulating the data: %.3f GB)",
            mem$rss_before_kb * 1024 / 1e9, mem$hwm_setup_kb * 1024 / 1e9),
    sprintf("- Peak resident during the call%s: %.3f GB, %.2f x the inputs; the call added at most %.3f GB",
            if (isTRUE(mem$hwm_reset)) " (VmHWM, reset just before)" else " (whole process)",
            mem$peak_kb * 1024 / 1e9, mem$ratio, (mem$peak_kb - mem$rss_before_kb) * 1024 / 1e9),
    sprintf("- Peak resident of the whole child process (/usr/bin/time -v, data simulation included): %s",
            if (is.na(mem$max_rss_kb)) "-" else sprintf("%.3f GB", mem$max_rss_kb * 1024 / 1e9)),
    sprintf("- Kernel time: %.2f s", mem$seconds), "")
} else {
  out <- c(out, "Not measured.", "")
}

out <- c(out, "## Targets", "", md_table(target_tab), "")
if (length(notes)) out <- c(out, "## Notes", "", paste0("- ", notes), "")
out <- c(out, "Columns are described in bench/README.md.")
writeLines(out, file.path(bench_dir, "results.md"))

## ---- Plot -----------------------------------------------------------------

# For each p, the kernels' speed-ups at the largest n measured at that p.
largest_n <- function(tab) {
  keep <- tab$n == ave(tab$n, tab$p, FUN = max)
  tab[keep, , drop = FALSE][order(tab$p[keep]), , drop = FALSE]
}
n_by_p <- unique(largest_n(hc0_tab)[, c("n", "p")])
n_label <- paste(sprintf("n = %s for p = %s", fmt_n(as.numeric(names(split(n_by_p$p, n_by_p$n)))),
                         vapply(split(n_by_p$p, n_by_p$n), paste, "", collapse = ", ")),
                 collapse = "; ")
series <- list()
add_series <- function(label, x, y, col, lty, pch) {
  ok <- is.finite(y)
  if (any(ok)) series[[length(series) + 1L]] <<- list(label = label, x = x[ok], y = y[ok],
                                                     col = col, lty = lty, pch = pch)
}
for (wt in c(FALSE, TRUE)) {
  t <- largest_n(hc0_tab[hc0_tab$weighted == wt, ])
  add_series(sprintf("HC0 kernel vs straightforward, %s", if (wt) "weighted" else "unweighted"),
             t$p, t$straight / t$kernel, "#1f77b4", if (wt) 2 else 1, 19)
}
for (wt in c(FALSE, TRUE)) {
  t <- largest_n(cluster_tab[cluster_tab$G == 1e4 & cluster_tab$weighted == wt, ])
  add_series(sprintf("cluster kernel vs straightforward,\nG = 1e4, %s", if (wt) "weighted" else "unweighted"),
             t$p, t$straight / t$kernel, "#d62728", if (wt) 2 else 1, 17)
}
if (!is.null(iface_tab)) {
  for (kind in c("HC0", "cluster")) {
    t <- iface_tab[iface_tab$kind == kind, ]
    add_series(sprintf("vcov_%s vs sandwich::%s,\nn = %s%s", if (kind == "HC0") "hc" else "cl",
                       if (kind == "HC0") "vcovHC" else "vcovCL", fmt_n(grid$interface_n),
                       if (kind == "HC0") "" else sprintf(", G = %s", fmt_n(grid$interface_G))),
               t$p, t$sandwich / t$interface, if (kind == "HC0") "#2ca02c" else "#9467bd", 1, 15)
  }
}
if (!is.na(hc0_name)) for (i in seq_along(series)) series[[i]]$label <- sub("vcov_hc", hc0_name, series[[i]]$label, fixed = TRUE)
if (!is.na(cluster_name)) for (i in seq_along(series)) series[[i]]$label <- sub("vcov_cl", cluster_name, series[[i]]$label, fixed = TRUE)
targets_pts <- data.frame(p = c(10, 30, 30, 10, 10), y = c(8, 12, 3, 50, 20),
                          col = c("#1f77b4", "#1f77b4", "#d62728", "#2ca02c", "#9467bd"))

png(file.path(bench_dir, "speedup.png"), width = 1100, height = 620, res = 110)
op <- par(no.readonly = TRUE)
layout(matrix(1:2, 1), widths = c(3, 1.6))
par(mar = c(4.5, 4.5, 3.5, 0.5))
all_y <- c(unlist(lapply(series, `[[`, "y")), targets_pts$y, 1)
plot(NA, xlim = range(grid$p) * c(0.9, 1.1), ylim = range(all_y) * c(0.7, 1.4), log = "xy",
     xaxt = "n", xlab = "p (columns of X)", ylab = "speed-up (times faster, log scale)",
     main = "Quorvantis speed-ups by p")
mtext(sprintf("kernels: %s", n_label), side = 3, line = 0.4, cex = 0.8)
axis(1, at = grid$p)
abline(h = 1, col = "grey60")
for (sr in series) lines(sr$x, sr$y, type = "b", col = sr$col, lty = sr$lty, pch = sr$pch, lwd = 2)
points(targets_pts$p, targets_pts$y, pch = 4, cex = 1.6, lwd = 2, col = targets_pts$col)
text(targets_pts$p, targets_pts$y, paste0(targets_pts$y, "x"), pos = 4, cex = 0.75,
     col = targets_pts$col)
par(mar = c(4.5, 0, 3.5, 0))
plot.new()
legend("center", bty = "n", cex = 0.85, y.intersp = 1.6,
       legend = c(vapply(series, `[[`, "", "label"), "target"),
       col = c(vapply(series, `[[`, "", "col"), "black"),
       lty = c(vapply(series, `[[`, 0, "lty"), NA), pch = c(vapply(series, `[[`, 0, "pch"), 4),
       lwd = 2)
par(op)
invisible(dev.off())

## ---- Console summary ------------------------------------------------------

cat("\nTargets\n")
for (i in seq_len(nrow(target_tab))) {
  cat(sprintf("  [%s] %s: need %s, measured %s\n", target_tab$met[i], target_tab$target[i],
              target_tab$need[i], target_tab$measured[i]))
}
cat(sprintf("\n%d cases bit-identical to the straightforward loops.\n", n_checked))
cat(sprintf("Wrote %s and %s (%.1f minutes).\n", file.path(bench_dir, "results.md"),
            file.path(bench_dir, "speedup.png"), elapsed_min))

# Section "fitting": logit_ls(), the fit with robust inference, against the
# ways R users fit the same model, on simulated data with an intercept and
# 9 normal columns (p = 10) and a binary outcome, n = 1e6 (1e5 with --quick):
#
#   times (medians of runs after a warm-up; the methods compared run in
#   turn, see fit_times()):
#     logit_ls(y ~ x1 + ... + x9) from its default start, and at tol = 1e-5
#       (where glm's epsilon = 1e-10 stops: see fit_main_times());
#     model.matrix(formula, data) alone: model.frame() (with na.omit, which
#       copies every column) and the design, as glm() and fastglm's whole
#       job build it (logit_ls() skips the copy when nothing is missing);
#     glm(family = gaussian(link = "logit")) given good start values (the
#       coefficients the data were drawn with), at epsilon = 1e-10 (the
#       fit's own tolerance) and at glm's default 1e-8;
#     logit_ls.fit(X, y) given the design matrix (from its default start);
#     fastglm::fastglm() given the design matrix and the same start values,
#       each of its methods (0-3), and the fastest one's whole job: the
#       design matrix, start values from its binomial fit, and the fit
#       (fastglm is installed from CRAN when it is missing);
#     the same fits but the whole jobs at n = 1e7 (not with --quick);
#     fit + HC3: logit_ls() + vcov(type = "HC3"), glm() + sandwich::vcovHC();
#     fit + CR2 at G = 1e3: logit_ls(cluster = ~ g) + vcov(), and glm() +
#       clubSandwich::vcovCR() in a child process limited in time and
#       address space;
#     logit_ls() and glm() once each in a fresh process (reported only: a
#       fresh process pays page faults for every large vector, which on
#       these machines cost about 3 ms per MB);
#     vcov_hc() and vcov_cl() on a glm fit made without x = TRUE (its design
#       rebuilt from the model frame) against vcov_logit() on the same data;
#     logit_ls() at n = 1e5, 1e6 and 1e7 (1e4, 1e5, 1e6 with --quick), with
#       the CPU time in R and in the system beside; and at the two largest
#       n in fresh child processes, with glibc's malloc as it is and told to
#       keep the memory it frees (reported only: see fit_allocator_growth());
#   memory: the peak resident memory that logit_ls() and glm() (and
#     logit_ml() and glm(family = binomial)) add to a child process that
#     holds the data, against the design matrix's size;
#   logit_ml(), the maximum-likelihood fit, against glm(family = binomial)
#     with sandwich and clubSandwich, fixest and fastglm: fitting-ml.R,
#     sourced below, with its targets.
#
# Targets (fit_targets(), below the measurements), at n = 1e6 and 1e7:
#   logit_ls() vs glm() with good start values, epsilon = 1e-10   >= 5 x
#   logit_ls.fit(X, y) vs fastglm's fastest method (given X and the true
#     start values)                                               >= 1.3 x
# and at n = 1e6:
#   logit_ls() + HC3 vs glm() + sandwich::vcovHC(type = "HC3")    >= 10 x
#   memory added by logit_ls() vs by glm()                          <= 0.5 x
#   memory added by logit_ls() vs the design matrix                 <= 3 x
#   vcov_hc() on a glm fit without x = TRUE vs vcov_logit()         <= 2 x
#   vcov_cl() on a glm fit without x = TRUE vs vcov_logit(cluster)  <= 2 x
#   logit_ls() time per row at the largest n vs at the middle n     <= 1.25 x
# and those of logit_ml() (fit_ml_targets() in fitting-ml.R) after them.
#
# bench_fitting(quick) returns list(targets, report) for
# bench/results-fitting.md.

source(file.path(bench_dir, "fitting-ml.R"), local = environment())

fit_peer_seconds <- 300
fit_peer_memory_kb <- 12e6

fit_sizes <- function(quick) {
  if (quick) list(main = 1e5, growth = c(1e4, 1e5, 1e6)) else list(main = 1e6, large = 1e7, growth = c(1e5, 1e6, 1e7))
}

fit_formula <- y ~ . - g

fit_row <- function(what, n, t, note = "") {
  message(sprintf("fitting: %-62s n = %s  %s%s", what, fmt_n(n),
                  if (is.na(t$seconds)) "-" else sprintf("%.3f s", t$seconds),
                  if (nzchar(note)) paste0("  (", note, ")") else ""))
  data.frame(what = what, n = n, seconds = t$seconds, runs = t$runs, note = note)
}

bench_fitting <- function(quick) {
  suppressPackageStartupMessages(library(Quorvantis))
  if (!install_peer("fastglm")) note("fastglm could not be installed: its rows are missing")
  sizes <- fit_sizes(quick)
  main <- fit_main_times(sizes$main)
  large <- if (!quick) fit_rounds(sizes$large)
  growth <- fit_growth_times(sizes$growth)
  allocator <- fit_allocator_growth(sizes$growth)
  peers <- fit_peer_times(sizes$main)
  memory <- fit_memory(sizes$main)
  ml <- fit_ml(sizes, quick)
  tab <- do.call(rbind, c(main$rows, large, peers, growth, allocator))
  list(targets = rbind(fit_targets(tab, memory, sizes, main$design_bytes), fit_ml_targets(ml, memory, sizes)),
       report = c(fit_report(tab, memory, sizes, main$check), fit_ml_report(ml, sizes)))
}

# Everything at the main size but the peers in child processes.
fit_main_times <- function(n) {
  d <- fit_data(n)
  df <- d$df
  rows <- list()
  add <- function(what, t, note = "") rows[[length(rows) + 1L]] <<- fit_row(what, n, t, note)

  glm_fit <- function(eps) {
    glm(fit_formula, family = gaussian(link = "logit"), data = df, start = d$beta,
        control = glm.control(epsilon = eps, maxit = 100))
  }
  X <- model.matrix(fit_formula, df)
  design_bytes <- as.numeric(object.size(X))
  fastglm_with <- function(method) {
    function() fastglm::fastglm(X, df$y, family = gaussian(link = "logit"), start = d$beta, method = method)
  }
  fits <- list(ours = function() logit_ls(fit_formula, data = df),
               ours_X = function() logit_ls.fit(X, df$y),
               ours5 = function() logit_ls(fit_formula, data = df, control = list(tol = 1e-5)),
               glm10 = function() glm_fit(1e-10), glm8 = function() glm_fit(1e-8),
               design = function() model.matrix(fit_formula, df))
  if (installed("fastglm")) fits <- c(fits, lapply(setNames(0:3, paste0("fastglm", 0:3)), fastglm_with))
  t <- fit_times(fits)
  iterations <- function(m) sprintf("%d iterations", t[[m]]$value$iter)
  add("logit_ls()", t$ours, iterations("ours"))
  add("logit_ls.fit(X, y), given X", t$ours_X, iterations("ours_X"))
  add("glm(), epsilon = 1e-10, good start values", t$glm10, iterations("glm10"))
  add("glm(), epsilon = 1e-8, good start values", t$glm8, iterations("glm8"))
  # glm stops when the deviance changes by less than epsilon relative, the
  # fit when the next step would change the fitted means by less than tol
  # relative to the residuals: the change in S of such a step is tol^2
  # relative, so glm's epsilon = 1e-10 stops where tol = 1e-5 would. The
  # coefficients' distance from the fit at its default tolerance shows it.
  converged <- coef(t$ours$value)
  add("logit_ls(), tol = 1e-5", t$ours5, sprintf("%s; %.1e from the converged fit", iterations("ours5"),
                                                  rel_diff(coef(t$ours5$value), converged)))
  add("model.matrix(formula, data) alone (model.frame() with na.omit, then the design)", t$design)
  check <- list(coef_vs_glm = rel_diff(converged, coef(t$glm10$value)),
                coef_vs_glm8 = rel_diff(converged, coef(t$glm8$value)))
  plain <- t$glm10$value
  if (installed("fastglm")) {
    for (method in 0:3) {
      m <- paste0("fastglm", method)
      add(sprintf("fastglm(method = %d), given X and good start values", method), t[[m]], iterations(m))
    }
    fastest <- which.min(vapply(0:3, function(method) t[[paste0("fastglm", method)]]$seconds, 0)) - 1L
    job <- fit_times(list(job = function() {
      Xj <- model.matrix(fit_formula, df)
      start <- stats::coef(fastglm::fastglm(Xj, df$y, family = stats::binomial(), method = fastest))
      fastglm::fastglm(Xj, df$y, family = gaussian(link = "logit"), start = start, method = fastest)
    }))
    add(sprintf("fastglm(method = %d), whole job: model.matrix(), binomial start, fit", fastest), job$job)
  }
  rm(t)

  jobs <- list(hc3 = function() vcov(logit_ls(fit_formula, data = df), type = "HC3"),
               cr2 = function() vcov(logit_ls(fit_formula, data = df, cluster = ~ g)))
  if (installed("sandwich")) jobs$sw <- function() sandwich::vcovHC(glm_fit(1e-10), type = "HC3")
  t <- fit_times(jobs)
  add("logit_ls() + vcov(type = \"HC3\")", t$hc3)
  if (!is.null(t$sw)) add("glm() + sandwich::vcovHC(type = \"HC3\"), epsilon = 1e-10", t$sw)
  add("logit_ls(cluster = ~ g) + vcov() (CR2), G = 1e3", t$cr2)

  # the covariance of a glm fit kept without its design, against the kernel's inputs
  mu <- fitted(plain)
  t <- fit_times(list(
    hc = function() vcov_hc(plain), hc_logit = function() vcov_logit(X, mu, df$y),
    cl = function() vcov_cl(plain, cluster = ~ g),
    cl_logit = function() vcov_logit(X, mu, df$y, cluster = df$g)), runs = 5L)
  add("vcov_hc() on a glm fit without x = TRUE", t$hc)
  add("vcov_logit(X, fitted, y)", t$hc_logit)
  add("vcov_cl(cluster = ~ g) on a glm fit without x = TRUE, G = 1e3", t$cl)
  add("vcov_logit(X, fitted, y, cluster = g), G = 1e3", t$cl_logit)
  list(rows = rows, design_bytes = design_bytes, check = check)
}

# At a large n: logit_ls(), logit_ls.fit(X, y), glm() given the true
# coefficients and fastglm's methods given X and them, timed in turn.
fit_rounds <- function(n) {
  d <- fit_data(n)
  df <- d$df
  X <- model.matrix(fit_formula, df)
  fits <- list(ours = function() logit_ls(fit_formula, data = df), ours_X = function() logit_ls.fit(X, df$y),
               glm10 = function() glm(fit_formula, family = gaussian(link = "logit"), data = df, start = d$beta,
                                      control = glm.control(epsilon = 1e-10, maxit = 100)))
  if (installed("fastglm")) {
    fits <- c(fits, lapply(setNames(0:3, paste0("fastglm", 0:3)), function(method) {
      function() fastglm::fastglm(X, df$y, family = gaussian(link = "logit"), start = d$beta, method = method)
    }))
  }
  t <- fit_times(fits)
  rows <- list(fit_row("logit_ls()", n, t$ours, sprintf("%d iterations", t$ours$value$iter)),
               fit_row("logit_ls.fit(X, y), given X", n, t$ours_X, sprintf("%d iterations", t$ours_X$value$iter)),
               fit_row("glm(), epsilon = 1e-10, good start values", n, t$glm10, sprintf("%d iterations", t$glm10$value$iter)))
  for (method in intersect(0:3, as.integer(sub("fastglm", "", grep("^fastglm", names(t), value = TRUE))))) {
    m <- paste0("fastglm", method)
    rows[[length(rows) + 1L]] <- fit_row(sprintf("fastglm(method = %d), given X and good start values", method), n,
                                         t[[m]], sprintf("%d iterations", t[[m]]$value$iter))
  }
  rows
}

# logit_ls() at each n of `ns`, with the medians of the CPU time in R
# (user) and in the system (mostly page faults of fresh memory) beside.
fit_growth_times <- function(ns) {
  lapply(ns, function(n) {
    d <- fit_data(n, seed = 7100)
    t <- fit_times(list(fit = function() logit_ls(fit_formula, data = d$df)))$fit
    fit_row("logit_ls(), growth in n", n, t, sprintf("%d iterations; %s", t$value$iter,
                                                      per_row_note(n, t$seconds, t$user, t$system)))
  })
}

# "<elapsed> ns per row; user <u>, system <s> ns per row".
per_row_note <- function(n, seconds, user, system) {
  sprintf("%.1f ns per row; user %.1f, system %.1f ns per row", 1e9 * seconds / n, 1e9 * user / n, 1e9 * system / n)
}

# The same growth in fresh child processes, at the two largest sizes, with
# glibc's malloc as it is and told to keep the memory it frees (its
# tunables: no mmap() for large blocks, no trimming of the heap), reported
# only. With its defaults, glibc hands every freed vector over 32 MB back to
# the system, so at 1e7 rows each new per-row vector of an iteration
# (80 MB) costs page faults, which on these machines cost more than the
# arithmetic on it; at 1e6 rows (8 MB) the memory is reused. Keeping freed
# memory shows the fit's own growth. (Linux and glibc only.)
fit_allocator_growth <- function(ns) {
  keep <- "GLIBC_TUNABLES=glibc.malloc.mmap_max=0:glibc.malloc.trim_threshold=68719476736"
  if (Sys.info()[["sysname"]] != "Linux") return(list())
  rows <- list()
  for (allocator in c("default", "keeping")) {
    for (n in utils::tail(sort(ns), 2L)) {
      res <- run_limited_child(child_args("fit_growth_child", format(n, scientific = FALSE)), fit_peer_seconds,
                               fit_peer_memory_kb, env = if (allocator == "keeping") keep)
      out <- timed_child_outcome(res, fit_peer_seconds)
      cpu <- grep("^CPU ", res$log, value = TRUE)
      note <- if (is.na(out$seconds)) paste("child process,", out$note) else {
        f <- as.numeric(strsplit(cpu[length(cpu)], " ")[[1]][-1])
        paste("fresh child process, median of 3 after a warm-up;", per_row_note(n, out$seconds, f[1], f[2]))
      }
      what <- if (allocator == "default") "logit_ls(), growth in n, malloc's defaults"
              else "logit_ls(), growth in n, malloc keeping freed memory"
      rows[[length(rows) + 1L]] <- fit_row(what, n, list(seconds = out$seconds, runs = if (is.na(out$seconds)) 0L else 3L),
                                           note)
    }
  }
  rows
}

# The child: arg n; logit_ls() on fit_data(n, seed = 7100) timed by
# fit_times() (a warm-up, then 3 fits); prints the medians as "SECONDS
# <elapsed>" and "CPU <user> <system>".
fit_growth_child <- function(args) {
  n <- as.numeric(args[1])
  suppressPackageStartupMessages(library(Quorvantis))
  d <- fit_data(n, seed = 7100)
  t <- fit_times(list(fit = function() logit_ls(fit_formula, data = d$df)))$fit
  cat("SECONDS", t$seconds, "\n")
  cat("CPU", t$user, t$system, "\n")
}

# Runs once each in a child process limited in time and address space: the
# first fit of a fresh R process, which pays for every large vector in page
# faults (reported, not a target), and glm() + clubSandwich::vcovCR(type =
# "CR2") at G = 1e3.
fit_peer_times <- function(n) {
  runs <- list(c("logit_ls", "logit_ls(), once in a fresh process"),
               c("glm", "glm(), epsilon = 1e-10, good start values, once in a fresh process"),
               c("clubSandwich", "glm() + clubSandwich::vcovCR(type = \"CR2\"), G = 1e3"))
  lapply(runs, function(r) {
    if (r[1] == "clubSandwich" && !installed("clubSandwich")) {
      return(fit_row(r[2], n, list(seconds = NA_real_, runs = 0L), "clubSandwich not installed"))
    }
    res <- run_limited_child(child_args("fit_once_child", c(r[1], format(n, scientific = FALSE))),
                             fit_peer_seconds, fit_peer_memory_kb)
    out <- timed_child_outcome(res, fit_peer_seconds)
    fit_row(r[2], n, list(seconds = out$seconds, runs = if (is.na(out$seconds)) 0L else 1L),
            paste("child process,", out$note))
  })
}

# The child: args what ("logit_ls", "glm" or "clubSandwich") and n; prints
# the time of the one call as "SECONDS <t>".
fit_once_child <- function(args) {
  n <- as.numeric(args[2])
  suppressPackageStartupMessages(library(Quorvantis))
  d <- fit_data(n)
  df <- d$df
  glm_fit <- function() {
    glm(fit_formula, family = gaussian(link = "logit"), data = df, start = d$beta,
        control = glm.control(epsilon = 1e-10, maxit = 100))
  }
  invisible(gc())
  t <- system.time(switch(args[1],
    logit_ls = logit_ls(fit_formula, data = df),
    glm = glm_fit(),
    clubSandwich = clubSandwich::vcovCR(glm_fit(), cluster = df$g, type = "CR2")))[["elapsed"]]
  cat("SECONDS", t, "\n")
}

# The peak resident memory each fit adds, in child processes
# (fit_memory_child()).
fit_memory <- function(n) {
  memory <- list()
  for (fitter in c("logit_ls", "glm", "logit_ml", "glm_binomial")) {
    res <- run_limited_child(child_args("fit_memory_child", c(fitter, format(n, scientific = FALSE))),
                             600, fit_peer_memory_kb)
    line <- grep("^MEMORY ", res$log, value = TRUE)
    if (!length(line)) next
    f <- strsplit(line[length(line)], " ")[[1]]
    memory[[fitter]] <- list(reset = as.logical(f[2]), before = as.numeric(f[3]), peak = as.numeric(f[4]),
                             design = as.numeric(f[5]), data = as.numeric(f[6]))
    message(sprintf("fitting: memory of %s at n = %s: %.3f GB added (design matrix %.3f GB)", fitter, fmt_n(n),
                    (memory[[fitter]]$peak - memory[[fitter]]$before) / 1e9, memory[[fitter]]$design / 1e9))
  }
  memory
}

# The child: args fitter ("logit_ls", "glm", "logit_ml" or "glm_binomial",
# glm(family = binomial) from its default start) and n; prints "MEMORY <reset>
# <resident before> <peak> <design bytes> <data bytes>" (bytes; the peak is
# VmHWM reset just before the fit).
fit_memory_child <- function(args) {
  fitter <- args[1]; n <- as.numeric(args[2])
  suppressPackageStartupMessages(library(Quorvantis))
  d <- fit_data(n)
  df <- d$df
  beta <- d$beta
  rm(d)
  design <- 8 * n * fit_p
  invisible(gc())
  reset <- reset_peak_rss()
  before <- status_kb("VmRSS") * 1024
  fit <- switch(fitter,
    logit_ls = logit_ls(fit_formula, data = df),
    glm = glm(fit_formula, family = gaussian(link = "logit"), data = df, start = beta,
              control = glm.control(epsilon = 1e-10, maxit = 100)),
    logit_ml = logit_ml(fit_formula, data = df),
    glm_binomial = glm(fit_formula, family = binomial, data = df))
  cat(sprintf("MEMORY %s %.0f %.0f %.0f %.0f\n", reset, before, status_kb("VmHWM") * 1024, design,
              as.numeric(object.size(df))))
}

# A target on the ratio a / b: at least `need`, or at most `need`.
fit_ratio_row <- function(what, need, a, b, cases) {
  target_row(what, sprintf(">= %g x", need), sprintf("%.2f x (%.3f s / %.3f s)", a / b, a, b), cases,
             a / b, a / b >= need)
}
fit_at_most_row <- function(what, need, a, b, cases, unit = "s") {
  target_row(what, sprintf("<= %g x", need), sprintf("%.2f x (%.3f %s / %.3f %s)", a / b, a, unit, b, unit),
             cases, a / b, a / b <= need)
}

fit_targets <- function(tab, memory, sizes, design_bytes) {
  # the time of the row named `what` exactly (the fastest of several names):
  # the fit's own row is the one timed in the same rounds as glm and fastglm,
  # not one of the rows whose names begin like it
  time_of <- function(what, n = sizes$main) {
    i <- which(tab$what %in% what & tab$n == n)
    if (length(i)) min(tab$seconds[i]) else NA_real_
  }
  main <- fmt_n(sizes$main)
  hc3 <- time_of("logit_ls() + vcov(type = \"HC3\")")
  sw <- time_of("glm() + sandwich::vcovHC(type = \"HC3\"), epsilon = 1e-10")
  targets <- list()
  for (n in c(sizes$main, sizes$large)) {
    fastest <- time_of(sprintf("fastglm(method = %d), given X and good start values", 0:3), n)
    targets <- c(targets, list(
      fit_ratio_row(sprintf("logit_ls() vs glm() given good start values, n = %s, p = 10", fmt_n(n)), 5,
                    time_of("glm(), epsilon = 1e-10, good start values", n), time_of("logit_ls()", n),
                    "both from a formula; glm at epsilon = 1e-10, the fit's tolerance"),
      fit_ratio_row(sprintf("logit_ls.fit() vs fastglm's fastest method, n = %s, p = 10", fmt_n(n)), 1.3, fastest,
                    time_of("logit_ls.fit(X, y), given X", n),
                    "both given X; fastglm given good start values, logit_ls.fit() from its default")))
  }
  targets <- c(targets, list(
    fit_ratio_row(sprintf("logit_ls() + HC3 vs glm() + sandwich::vcovHC(type = \"HC3\"), n = %s", main), 10, sw, hc3,
                  "glm at epsilon = 1e-10")))
  if (all(c("logit_ls", "glm") %in% names(memory))) {
    ours_mem <- memory$logit_ls$peak - memory$logit_ls$before
    glm_mem <- memory$glm$peak - memory$glm$before
    targets <- c(targets, list(
      fit_at_most_row(sprintf("memory added by logit_ls() vs by glm(), n = %s", main), 0.5, ours_mem / 1e9,
                      glm_mem / 1e9, "peak resident memory in a child process", "GB"),
      fit_at_most_row(sprintf("memory added by logit_ls() vs the design matrix, n = %s", main), 3, ours_mem / 1e9,
                      memory$logit_ls$design / 1e9, "peak resident memory in a child process", "GB")))
  }
  vh <- time_of("vcov_hc() on a glm fit without x = TRUE")
  vl <- time_of("vcov_logit(X, fitted, y)")
  vc <- time_of("vcov_cl(cluster = ~ g) on a glm fit without x = TRUE, G = 1e3")
  vlc <- time_of("vcov_logit(X, fitted, y, cluster = g), G = 1e3")
  targets <- c(targets, list(
    fit_at_most_row(sprintf("vcov_hc() on a glm fit without x = TRUE vs vcov_logit(), n = %s", main), 2, vh, vl,
                    "the design rebuilt from the model frame"),
    fit_at_most_row(sprintf("vcov_cl() on a glm fit without x = TRUE vs vcov_logit(cluster), n = %s, G = 1e3", main),
                    2, vc, vlc, "the design rebuilt from the model frame")))
  per_row <- function(n) time_of("logit_ls(), growth in n", n) / n
  big <- max(sizes$growth)
  mid <- sort(sizes$growth)[2]
  targets <- c(targets, list(fit_at_most_row(
    sprintf("logit_ls() time per row at n = %s vs at n = %s", fmt_n(big), fmt_n(mid)), 1.25,
    1e9 * per_row(big), 1e9 * per_row(mid), "linear growth in n", "ns")))
  do.call(rbind, targets)
}

fit_report <- function(tab, memory, sizes, check) {
  times_md <- data.frame(call = tab$what, n = fmt_n(tab$n), `time (ms)` = ms(tab$seconds), runs = tab$runs,
                         note = tab$note, check.names = FALSE)
  memory_md <- if (length(memory)) data.frame(
    fit = names(memory),
    `data (GB)` = vapply(memory, function(m) sprintf("%.3f", m$data / 1e9), ""),
    `design matrix (GB)` = vapply(memory, function(m) sprintf("%.3f", m$design / 1e9), ""),
    `resident before (GB)` = vapply(memory, function(m) sprintf("%.3f", m$before / 1e9), ""),
    `peak during the fit (GB)` = vapply(memory, function(m) sprintf("%.3f", m$peak / 1e9), ""),
    `added by the fit (GB)` = vapply(memory, function(m) sprintf("%.3f", (m$peak - m$before) / 1e9), ""),
    check.names = FALSE)
  c(sprintf(paste0("Data: an intercept and %d normal columns, a binary outcome drawn from a logistic mean, ",
                   "n = %s (growth: %s). glm() and fastglm are given the coefficients the data were drawn with as ",
                   "start values; logit_ls() starts from its default. Its coefficients differ from glm's by %.1e ",
                   "relative at epsilon = 1e-10 and by %.1e at glm's default epsilon = 1e-8. Times are medians of ",
                   "the runs given, after a warm-up; a child process runs once, limited to %d s and %.0f GB of ",
                   "address space."),
            fit_p - 1L, fmt_n(sizes$main), paste(fmt_n(sizes$growth), collapse = ", "), check$coef_vs_glm,
            check$coef_vs_glm8, fit_peer_seconds, fit_peer_memory_kb / 1e6), "",
    "## Times", "", md_table(times_md), "",
    sprintf("## Memory added by the fit, n = %s", fmt_n(sizes$main)), "",
    paste("Each fit in a child `Rscript` that holds the data frame; the peak is VmHWM reset just before the fit,",
          "and what the fit adds is that peak less the resident memory before it."), "",
    if (length(memory)) md_table(memory_md) else "Not measured.", "")
}

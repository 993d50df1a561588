# Section "estimators": the leverage-based estimators of the R interface,
# HC2-HC5 and CR2, on glm(y ~ ., family = gaussian(link = "logit"), x = TRUE)
# fits of simulated data with p = 10 (medians of a few runs of the
# covariance alone, not the fit), against HC0 and the peers:
#
#   n = 1e6: vcov_hc() with every type, sandwich::vcovHC(type = "HC3"), and
#            vcov_cl(type = "HC2") with G = 1e3 and 1e2 clusters;
#   n = 1e5: vcov_cl(type = "HC2") with G = 1e3 and 1e2, and
#            sandwich::vcovCL(type = "HC2") with G = 1e3;
#   in child processes limited in time and address space, so that a peer
#   that runs long or runs out of memory cannot stop the benchmark:
#            sandwich::vcovCL(type = "HC2") at n = 1e5, G = 1e2 and at
#            n = 1e6, G = 1e3, and clubSandwich::vcovCR(type = "CR2") at
#            n = 1e5 and 1e6 (G = 1e3);
#   peak memory of vcov_logit(X, mu, y, cluster = cl, type = "CR2") at
#            n = 1e6, G = 1e3 and 1e2, in a child process.
#
# Targets (est_targets(), below the measurements):
#   vcov_hc(type = "HC3") vs type = "HC0", n = 1e6                    <= 5 x
#   vcov_hc(type = "HC3") vs sandwich::vcovHC(type = "HC3"), n = 1e6   >= 20 x
#   vcov_cl(type = "HC2") vs sandwich::vcovCL(type = "HC2"), n = 1e5,
#     G = 1e3                                                          >= 20 x
#   vcov_cl(type = "HC2") peak memory, n = 1e6, G = 1e3 and 1e2        < 2 x inputs
#
# bench_estimators(quick) returns list(targets, report): the targets table
# and bench/results-estimators.md below its heading. With --quick it runs at
# a tenth of the sizes (n = 1e5 and 1e4; peers limited to 60 s), to try the
# section out; its targets then name those sizes.

est_peer_memory_kb <- 8e6  # a peer's address-space limit (ulimit -v), so as not to starve the machine
est_p <- 10L

# The two sizes of n, and the time limit of a peer's child process.
est_sizes <- function(quick) {
  if (quick) list(large = 1e5, small = 1e4, peer_seconds = 60)
  else list(large = 1e6, small = 1e5, peer_seconds = 240)
}

bench_estimators <- function(quick) {
  suppressPackageStartupMessages(library(Quorvantis))
  sizes <- est_sizes(quick)
  large <- est_large_fit_times(sizes$large)
  tab <- do.call(rbind, c(large$rows, est_small_fit_times(sizes$small), est_peer_times(sizes)))
  memory <- est_memory(sizes$large)
  list(targets = est_targets(tab, memory, sizes),
       report = est_report(tab, large$diff_hc3, memory, sizes))
}

# A glm fit like the full covariance's (x = TRUE), with cluster columns of
# G = 1e3 (g3) and 1e2 (g2) clusters drawn uniformly.
est_fit <- function(n, p = est_p) {
  simulated_glm(n, p, seed = 5000, clusters = list(g3 = 1000L, g2 = 100L))
}
est_clusters <- function(fit, G) fit$data[[if (G == 1000L) "g3" else "g2"]]

# A row of the times table, shown as it is measured.
est_row <- function(what, n, G = NA, seconds, runs, note = "") {
  message(sprintf("estimators: %-45s n = %g%s  %s%s", what, n, if (is.na(G)) "" else sprintf(", G = %g", G),
                  if (is.na(seconds)) "-" else sprintf("%.3f s", seconds),
                  if (nzchar(note)) paste0("  (", note, ")") else ""))
  data.frame(what = what, n = n, G = G, seconds = seconds, runs = runs, note = note)
}

# n = 1e6: every HC type and sandwich's HC3 (list(rows, diff_hc3), the
# relative difference of the two HC3), and CR2 at G = 1e3 and 1e2.
est_large_fit_times <- function(n) {
  fit <- est_fit(n)
  rows <- lapply(c("HC0", "HC2", "HC3", "HC4", "HC5"), function(type) {
    tt <- median_elapsed(function() vcov_hc(fit, type = type), runs = 7L)
    est_row(sprintf("vcov_hc(type = \"%s\")", type), n, NA, tt[["seconds"]], tt[["runs"]])
  })
  diff_hc3 <- NA_real_
  if (installed("sandwich")) {
    tt <- median_elapsed(function() sandwich::vcovHC(fit, type = "HC3"), runs = 3L, budget = 30)
    rows <- c(rows, list(est_row("sandwich::vcovHC(type = \"HC3\")", n, NA, tt[["seconds"]], tt[["runs"]])))
    diff_hc3 <- max(abs(vcov_hc(fit, type = "HC3") - sandwich::vcovHC(fit, type = "HC3"))) /
      max(abs(sandwich::vcovHC(fit, type = "HC3")))
  }
  for (G in c(1000L, 100L)) {
    cl <- est_clusters(fit, G)
    tt <- median_elapsed(function() vcov_cl(fit, cluster = cl, type = "HC2"), runs = 3L)
    rows <- c(rows, list(est_row("vcov_cl(type = \"HC2\")", n, G, tt[["seconds"]], tt[["runs"]])))
  }
  rm(fit, cl)
  invisible(gc())
  list(rows = rows, diff_hc3 = diff_hc3)
}

# n = 1e5: CR2 against sandwich's clustered HC2.
est_small_fit_times <- function(n) {
  fit <- est_fit(n)
  rows <- lapply(c(1000L, 100L), function(G) {
    cl <- est_clusters(fit, G)
    tt <- median_elapsed(function() vcov_cl(fit, cluster = cl, type = "HC2"), runs = 5L)
    est_row("vcov_cl(type = \"HC2\")", n, G, tt[["seconds"]], tt[["runs"]])
  })
  if (installed("sandwich")) {
    cl <- fit$data$g3
    tt <- median_elapsed(function() sandwich::vcovCL(fit, cluster = cl, type = "HC2"), runs = 3L, budget = 40)
    rows <- c(rows, list(est_row("sandwich::vcovCL(type = \"HC2\")", n, 1000L, tt[["seconds"]], tt[["runs"]])))
  }
  rm(fit)
  invisible(gc())
  rows
}

# The peers where they may run long or fail, once each in a child process
# (est_peer_child()) limited in time and address space.
est_peer_times <- function(sizes) {
  peer_runs <- list(list("vcovCL", sizes$small, 100L), list("vcovCL", sizes$large, 1000L),
                    list("vcovCR", sizes$small, 1000L), list("vcovCR", sizes$large, 1000L))
  lapply(peer_runs, function(pr) {
    pkg <- if (pr[[1]] == "vcovCL") "sandwich" else "clubSandwich"
    what <- if (pr[[1]] == "vcovCL") "sandwich::vcovCL(type = \"HC2\")" else "clubSandwich::vcovCR(type = \"CR2\")"
    if (!installed(pkg)) return(est_row(what, pr[[2]], pr[[3]], NA_real_, 0L, paste(pkg, "not installed")))
    res <- run_limited_child(child_args("est_peer_child", c(pr[[1]], format(pr[[2]], scientific = FALSE), pr[[3]])),
                             sizes$peer_seconds, est_peer_memory_kb)
    out <- timed_child_outcome(res, sizes$peer_seconds)
    est_row(what, pr[[2]], pr[[3]], out$seconds, if (is.na(out$seconds)) 0L else 1L,
            paste("child process,", out$note))
  })
}

# The child process of a peer: args "vcovCL" or "vcovCR", n and G; prints
# the call's time as "SECONDS <t>".
est_peer_child <- function(args) {
  peer <- args[1]; n <- as.integer(args[2]); G <- as.integer(args[3])
  fit <- est_fit(n)
  cl <- est_clusters(fit, G)
  t <- system.time(switch(peer,
    vcovCL = sandwich::vcovCL(fit, cluster = cl, type = "HC2"),
    vcovCR = clubSandwich::vcovCR(fit, cluster = cl, type = "CR2")))[["elapsed"]]
  cat("SECONDS", t, "\n")
}

# Peak memory of CR2 at n (= 1e6) with G = 1e3 and 1e2, each in a child
# process (est_memory_child()): a list with an element per G that finished.
est_memory <- function(n) {
  memory <- list()
  for (G in c(1000L, 100L)) {
    res <- run_limited_child(child_args("est_memory_child", c(format(n, scientific = FALSE), G)),
                             600, est_peer_memory_kb)
    line <- grep("^MEMORY ", res$log, value = TRUE)
    if (!length(line)) next
    f <- strsplit(line[length(line)], " ")[[1]]
    memory[[as.character(G)]] <- list(G = G, reset = as.logical(f[2]), inputs = as.numeric(f[3]),
                                      before = as.numeric(f[4]), peak = as.numeric(f[5]),
                                      seconds = as.numeric(f[6]), finite = as.logical(f[7]))
    message(sprintf("estimators: CR2 memory, n = %s, G = %d: peak %.3f GB, inputs %.3f GB (%.2f x)", fmt_n(n), G,
                    as.numeric(f[5]) / 1e9, as.numeric(f[3]) / 1e9, as.numeric(f[5]) / as.numeric(f[3])))
  }
  memory
}

# The child process: args n and G; prints "MEMORY <reset> <inputs> <resident
# before> <peak> <seconds> <finite>" (bytes; the peak is VmHWM reset just
# before the call).
est_memory_child <- function(args) {
  n <- as.integer(args[1]); G <- as.integer(args[2])
  suppressPackageStartupMessages(library(Quorvantis))
  d <- simulate(n, est_p, seed = 99)
  set.seed(100)
  cl <- sample.int(G, n, replace = TRUE)
  X <- d$X; mu <- d$mu; y <- d$y
  rm(d)
  invisible(gc())
  input_bytes <- bytes_of(X, mu, y, cl)
  reset <- reset_peak_rss()
  rss_before <- status_kb("VmRSS")
  t <- system.time(v <- vcov_logit(X, mu, y, cluster = cl, type = "CR2"))[["elapsed"]]
  cat(sprintf("MEMORY %s %.0f %.0f %.0f %.3f %s\n", reset, input_bytes, rss_before * 1024,
              status_kb("VmHWM") * 1024, t, all(is.finite(v))))
}

est_targets <- function(tab, memory, sizes) {
  time_of <- function(what, n, G = NA) {
    i <- which(tab$what == what & tab$n == n & (is.na(G) & is.na(tab$G) | (!is.na(tab$G) & tab$G %in% G)))
    if (length(i)) tab$seconds[i[1]] else NA_real_
  }
  large <- fmt_n(sizes$large)
  hc0 <- time_of("vcov_hc(type = \"HC0\")", sizes$large)
  hc3 <- time_of("vcov_hc(type = \"HC3\")", sizes$large)
  sw3 <- time_of("sandwich::vcovHC(type = \"HC3\")", sizes$large)
  cr2 <- time_of("vcov_cl(type = \"HC2\")", sizes$small, 1000L)
  swc <- time_of("sandwich::vcovCL(type = \"HC2\")", sizes$small, 1000L)
  targets <- list(
    target_row(sprintf("vcov_hc(type = \"HC3\") vs type = \"HC0\", n = %s, p = 10", large), "<= 5 x",
               sprintf("%.2f x (%.0f ms / %.0f ms)", hc3 / hc0, 1e3 * hc3, 1e3 * hc0), "glm fit, x = TRUE",
               hc3 / hc0, hc3 / hc0 <= 5),
    target_row(sprintf("vcov_hc(type = \"HC3\") vs sandwich::vcovHC(type = \"HC3\"), n = %s, p = 10", large),
               ">= 20 x", sprintf("%.2f x", sw3 / hc3), "glm fit, x = TRUE", sw3 / hc3, sw3 / hc3 >= 20),
    target_row(sprintf("vcov_cl(type = \"HC2\") vs sandwich::vcovCL(type = \"HC2\"), n = %s, p = 10, G = 1e3",
                       fmt_n(sizes$small)),
               ">= 20 x", sprintf("%.2f x", swc / cr2), "glm fit, x = TRUE", swc / cr2, swc / cr2 >= 20))
  # The call's peak is the inputs plus what the call adds to the resident
  # memory it started from; R itself (about 70 MB) is not the call's, and
  # at this size it would count for most of a whole-process ratio.
  for (m in memory) {
    ratio <- (m$inputs + m$peak - m$before) / m$inputs
    targets[[length(targets) + 1L]] <- target_row(
      sprintf("vcov_cl(type = \"HC2\") peak memory, n = %s, p = 10, G = %s", large, fmt_n(m$G)), "< 2 x inputs",
      sprintf("%.2f x inputs (inputs %.3f GB + %.3f GB added by the call)", ratio,
              m$inputs / 1e9, (m$peak - m$before) / 1e9),
      "vcov_logit() in a child process", ratio, ratio < 2 && isTRUE(m$finite))
  }
  do.call(rbind, targets)
}

est_report <- function(tab, diff_hc3, memory, sizes) {
  times_md <- data.frame(call = tab$what, n = fmt_n(tab$n), G = ifelse(is.na(tab$G), "-", fmt_n(tab$G)),
                         `time (ms)` = ms(tab$seconds), runs = tab$runs, note = tab$note, check.names = FALSE)
  memory_md <- if (length(memory)) data.frame(
    G = vapply(memory, function(m) fmt_n(m$G), ""),
    `inputs (GB)` = vapply(memory, function(m) sprintf("%.3f", m$inputs / 1e9), ""),
    `resident before (GB)` = vapply(memory, function(m) sprintf("%.3f", m$before / 1e9), ""),
    `peak during the call (GB)` = vapply(memory, function(m) sprintf("%.3f", m$peak / 1e9), ""),
    `added by the call (GB)` = vapply(memory, function(m) sprintf("%.3f", (m$peak - m$before) / 1e9), ""),
    `(inputs + added) / inputs` = vapply(memory, function(m) sprintf("%.2f", (m$inputs + m$peak - m$before) / m$inputs), ""),
    `whole process peak / inputs` = vapply(memory, function(m) sprintf("%.2f", m$peak / m$inputs), ""),
    `time (s)` = vapply(memory, function(m) sprintf("%.2f", m$seconds), ""), check.names = FALSE)
  c(sprintf("Fits: `glm(y ~ ., family = gaussian(link = \"logit\"), x = TRUE)` on simulated data with p = %d (an intercept and normal columns), clusters drawn uniformly. Times are medians of the runs given (after a warm-up) of the covariance alone, not the fit. Peers that may run long or fail run once in a child process limited to %d s and %.0f GB of address space. sandwich::vcovHC's HC3 differs from vcov_hc's by %.1e relative at n = %s (glm epsilon = 1e-10).",
            est_p, sizes$peer_seconds, est_peer_memory_kb / 1e6, diff_hc3, fmt_n(sizes$large)), "",
    "## Times", "", md_table(times_md), "",
    sprintf("## Peak memory of vcov_cl(type = \"HC2\") at n = %s", fmt_n(sizes$large)), "",
    "`vcov_logit(X, mu, y, cluster = cl, type = \"CR2\")` in a child `Rscript`; inputs are X, the fitted values, the outcome and the cluster vector. The peak is VmHWM reset just before the call: the whole process's resident memory, which includes R itself and what the data simulation left (about 70 MB before the call besides the inputs). The target counts the inputs and what the call added to the resident memory; the last column is the whole process's peak over the inputs, as the kernel's memory case above is measured (where, at 2.5 GB of inputs, R's own memory does not matter).", "",
    if (length(memory)) md_table(memory_md) else "Not measured.", "")
}

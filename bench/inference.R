# Section "inference": the small-sample tests, robust_coef_test() (CR2
# standard errors and all p Satterthwaite degrees of freedom) and
# robust_wald_test() (the HTZ test of x1 = x2 = 0, q = 2), sharing one pass
# over the data through vcov_small_sample() (as clubSandwich's tests share
# vcovCR()), and each making its own pass, on
# glm(y ~ ., family = gaussian(link = "logit"), x = TRUE) fits of simulated
# data with p = 10 and G = 1e3 and 1e2 clusters drawn uniformly:
#
#   times (medians of runs after a warm-up) of the shared tests, of the
#     two separate calls and of vcov_cl(type = "CR2") alone at n = 1e6 and
#     1e5 (1e5 only with --quick);
#   clubSandwich's vcovCR(type = "CR2") + coef_test(test = "Satterthwaite")
#     + Wald_test(test = "HTZ"), once each in a child process limited to
#     300 s and 8 GB of address space, at n = 1e5 with G = 1e3 and 1e2 and
#     at n = 1e6 with G = 1e3 (n = 1e5, G = 1e3 only with --quick); at
#     n = 1e5, G = 1e3 its results against ours;
#   peak memory of the shared tests and of vcov_cl(type = "CR2") alone at
#     n = 1e6 (1e5 with --quick), G = 1e3 and 1e2, each in a fresh child
#     process that loads the fit reduced to what the calls read.
#
# Targets (inf_targets(), below the measurements):
#   vcov_small_sample + robust_coef_test + robust_wald_test vs
#     vcov_cl(type = "CR2"), n = 1e6, G = 1e3 and 1e2                 <= 1.5 x
#   the same calls' peak memory, n = 1e6, G = 1e3 and 1e2             < 2 x inputs
#   the same calls vs clubSandwich vcovCR + coef_test + Wald_test,
#     n = 1e5, G = 1e3                                                >= 50 x
#   clubSandwich at n = 1e5, G = 1e2 and at n = 1e6, G = 1e3: its
#     time or how it failed                                           reported
#
# bench_inference(quick) returns list(targets, report) for
# bench/results-inference.md. With --quick the time and memory targets show
# what was measured at n = 1e5 but count as not measured.

inf_p <- 10L
inf_peer_seconds <- 300    # time limit of a peer's child process
inf_peer_memory_kb <- 8e6  # its address-space limit, so as not to starve the machine
inf_child_seconds <- 900   # time limit of a memory measurement's child (the fit's included)
inf_child_memory_kb <- 16e6

# The size of the times and memory measurements, and the (n, G) of
# clubSandwich's runs.
inf_sizes <- function(quick) {
  if (quick) list(main = 1e5, peers = list(c(1e5, 1000)))
  else list(main = 1e6, peers = list(c(1e5, 1000), c(1e5, 100), c(1e6, 1000)))
}

bench_inference <- function(quick) {
  suppressPackageStartupMessages(library(Quorvantis))
  sizes <- inf_sizes(quick)
  times <- inf_times(unique(c(sizes$main, 1e5)))
  peers <- inf_peers(sizes$peers, times$ours)
  memory <- inf_memory(sizes$main)
  list(targets = inf_targets(times$table, peers, memory, times$ours, sizes, quick),
       report = inf_report(times$table, peers, memory, sizes))
}

# A fit with cluster columns g3 (G = 1e3) and g2 (G = 1e2). With refit =
# TRUE (by default up to n = 1e5, where clubSandwich's results are compared
# with ours) it is refitted from its own coefficients until they stop
# changing: clubSandwich takes its bread from glm's stored weights, one
# iteration old.
inf_fit <- function(n, refit = n <= 1e5) {
  fit <- simulated_glm(n, inf_p, seed = 7000, clusters = list(g3 = 1000L, g2 = 100L))
  if (refit) fit <- inf_fixed_point(fit)
  fit
}

inf_fixed_point <- function(fit) {
  df <- fit$data
  for (i in 1:60) {
    before <- coef(fit)
    fit <- glm(formula(fit), family = gaussian(link = "logit"), data = df, start = before,
               control = fit$control, x = TRUE)
    if (max(abs(coef(fit) - before)) <= 1e-14 * max(abs(before))) break
  }
  fit
}

inf_clusters <- function(fit, G) fit$data[[if (G == 1000L) "g3" else "g2"]]

# The two tests, as every measurement calls them: each making its own pass
# over the data, or both sharing vcov_small_sample()'s (inf_tests()).
inf_coef_test <- function(fit, cl) robust_coef_test(fit, cluster = cl)
inf_wald_test <- function(fit, cl) robust_wald_test(fit, c("x1", "x2"), cluster = cl)
inf_tests <- function(fit, cl) {
  V <- vcov_small_sample(fit, cluster = cl)
  list(coef = robust_coef_test(fit, vcov = V), wald = robust_wald_test(fit, c("x1", "x2"), vcov = V))
}

# "1e3", "1e2".
inf_fmt_g <- function(G) sprintf("1e%d", as.integer(round(log10(G))))

## ---- Times ----------------------------------------------------------------

# vcov_cl(type = "CR2") and the two tests at each n of `ns`, G = 1e3 and
# 1e2: list(table, ours), `ours` the tests' results and their time at
# n = 1e5, G = 1e3, which clubSandwich's are compared with.
inf_times <- function(ns) {
  rows <- list()
  ours <- NULL
  for (n in ns) {
    fit <- inf_fit(n)
    for (G in c(1000L, 100L)) {
      cl <- inf_clusters(fit, G)
      row <- inf_time_calls(fit, cl, n, G)
      rows[[length(rows) + 1L]] <- row
      if (n == 1e5 && G == 1000L) ours <- c(inf_tests(fit, cl), seconds = row$shared)
    }
    rm(fit)
    invisible(gc())
  }
  list(table = do.call(rbind, rows), ours = ours)
}

# A row of the times table, shown as it is measured.
inf_time_calls <- function(fit, cl, n, G) {
  runs <- if (n >= 1e6) 3L else 5L
  tv <- median_elapsed(function() vcov_cl(fit, cluster = cl, type = "CR2"), runs)
  ts <- median_elapsed(function() inf_tests(fit, cl), runs)
  tc <- median_elapsed(function() inf_coef_test(fit, cl), runs)
  tw <- median_elapsed(function() inf_wald_test(fit, cl), runs)
  message(sprintf(paste("inference: n = %g, G = %d: vcov_cl(CR2) %.3f s, shared tests %.3f s;",
                        "separately robust_coef_test %.3f s, robust_wald_test %.3f s"),
                  n, G, tv[["seconds"]], ts[["seconds"]], tc[["seconds"]], tw[["seconds"]]))
  data.frame(n = n, G = G, vcov = tv[["seconds"]], shared = ts[["seconds"]], coef = tc[["seconds"]],
             wald = tw[["seconds"]], runs = tc[["runs"]])
}

## ---- Child processes ------------------------------------------------------

# Runs `fun`, a *_child function of this file that saves its result to the
# file named by its last argument, in a child process limited to `seconds`
# and `memory_kb`: list(file) with that file, or list(failure) saying why
# there is none.
inf_saving_child <- function(fun, args, seconds, memory_kb) {
  out <- tempfile(fileext = ".rds")
  res <- run_limited_child(child_args(fun, c(args, shQuote(out))), seconds, memory_kb)
  if (res$status == 0 && file.exists(out)) list(file = out) else list(failure = child_failure(res, seconds))
}

## ---- clubSandwich ---------------------------------------------------------

# clubSandwich at each (n, G) of `sizes`, in child processes
# (inf_peer_child()): a row each of n, G, seconds and outcome.
inf_peers <- function(sizes, ours) {
  do.call(rbind, lapply(sizes, function(sz) inf_peer_row(sz[[1]], as.integer(sz[[2]]), ours)))
}

# One run of clubSandwich, shown as it is made; at n = 1e5, G = 1e3 its
# outcome says how far its results are from `ours`.
inf_peer_row <- function(n, G, ours) {
  row <- data.frame(n = n, G = G, seconds = NA_real_, outcome = "clubSandwich not installed")
  if (installed("clubSandwich")) {
    run <- inf_saving_child("inf_peer_child", c(format(n, scientific = FALSE), G), inf_peer_seconds,
                            inf_peer_memory_kb)
    if (is.null(run$file)) {
      row$outcome <- run$failure
    } else {
      peer <- readRDS(run$file)
      row$seconds <- peer$seconds
      row$outcome <- if (n == 1e5 && G == 1000L && !is.null(ours)) inf_agreement(ours, peer) else "finished"
    }
  }
  message(sprintf("inference: clubSandwich n = %g, G = %d: %s", n, G,
                  if (is.na(row$seconds)) row$outcome else sprintf("%.1f s", row$seconds)))
  row
}

# The largest relative differences of our results from clubSandwich's (equal
# values count as none).
inf_agreement <- function(ours, peer) {
  rel <- function(a, b) max(ifelse(a == b, 0, abs(a - b) / abs(b)))
  sprintf("finished; against ours: SE %.1e, df %.1e, p %.1e, HTZ statistic %.1e, df %.1e, p %.1e (largest relative difference)",
          rel(ours$coef$se, peer$se), rel(ours$coef$df, peer$df), rel(ours$coef$p_value, peer$p),
          rel(ours$wald$statistic, peer$htz[["statistic"]]), rel(ours$wald$df2, peer$htz[["df2"]]),
          rel(ours$wald$p_value, peer$htz[["p"]]))
}

# The child: args n, G and the file to save to; clubSandwich's CR2
# coef_test(test = "Satterthwaite") and Wald_test(test = "HTZ") of
# x1 = x2 = 0, timed together, and their results.
inf_peer_child <- function(args) {
  n <- as.numeric(args[1]); G <- as.integer(args[2]); out <- args[3]
  suppressPackageStartupMessages(library(clubSandwich))
  fit <- inf_fit(n)
  cl <- inf_clusters(fit, G)
  t <- system.time({
    V <- clubSandwich::vcovCR(fit, cluster = cl, type = "CR2")
    ct <- clubSandwich::coef_test(fit, vcov = V, test = "Satterthwaite")
    wt <- clubSandwich::Wald_test(fit, constraints = clubSandwich::constrain_zero(2:3), vcov = V,
                                  test = "HTZ")
  })[["elapsed"]]
  saveRDS(list(seconds = t, se = ct$SE, df = ct$df_Satt, p = ct$p_Satt,
               htz = c(statistic = wt$Fstat, df2 = wt$df_denom, p = wt$p_val)), out)
}

## ---- Peak memory ----------------------------------------------------------

# Peak memory of the two tests and of vcov_cl(type = "CR2") alone at n,
# G = 1e3 and 1e2: a child fits the model once (inf_fit_child()), and a
# fresh child per measurement loads it (inf_memory_child()). A list with an
# element per measurement that finished.
inf_memory <- function(n) {
  fitted <- inf_saving_child("inf_fit_child", format(n, scientific = FALSE), inf_child_seconds,
                             inf_child_memory_kb)
  if (is.null(fitted$file)) {
    message("inference: fit for the memory children ", fitted$failure)
    return(list())
  }
  memory <- list()
  for (G in c(1000L, 100L)) {
    for (what in c("tests", "vcov_cl")) {
      m <- inf_memory_of(fitted$file, n, G, what)
      if (!is.null(m)) memory[[length(memory) + 1L]] <- m
    }
  }
  unlink(fitted$file)
  memory
}

# One measurement, shown as it is made; NULL where its child failed.
inf_memory_of <- function(fit_file, n, G, what) {
  run <- inf_saving_child("inf_memory_child", c(shQuote(fit_file), G, what), inf_child_seconds,
                          inf_child_memory_kb)
  if (is.null(run$file)) {
    message(sprintf("inference: memory child (%s) n = %g, G = %d %s", what, n, G, run$failure))
    return(NULL)
  }
  m <- readRDS(run$file)
  m$G <- G
  m$what <- what
  m$ratio <- (m$inputs + m$peak - m$before) / m$inputs
  message(sprintf("inference: memory (%s) n = %g, G = %d: %.2f x inputs (inputs %.3f GB, added %.3f GB)", what,
                  n, G, m$ratio, m$inputs / 1e9, (m$peak - m$before) / 1e9))
  m
}

# The child: args n and the file to save to; the fit reduced to what the
# calls read (design, fitted values, outcome, coefficients, family), without
# the data, model frame, QR and environments a glm object carries, with its
# clusters: the memory child loads it into a fresh process, whose resident
# memory is then R and the inputs.
inf_fit_child <- function(args) {
  n <- as.numeric(args[1]); out <- args[2]
  fit <- inf_fit(n, refit = FALSE)
  x <- fit$x
  dimnames(x) <- list(NULL, colnames(x))
  slim <- structure(list(coefficients = stats::coef(fit), fitted.values = unname(fit$fitted.values),
                         y = unname(fit$y), prior.weights = unname(fit$prior.weights),
                         family = stats::gaussian(link = "logit"), converged = fit$converged, x = x,
                         model = data.frame()), class = c("glm", "lm"))
  saveRDS(list(fit = slim, g3 = inf_clusters(fit, 1000L), g2 = inf_clusters(fit, 100L)), out, compress = FALSE)
}

# The child: args the fit's file, G, what ("tests": the two tests;
# "vcov_cl": vcov_cl(type = "CR2") alone) and the file to save to; the peak
# is VmHWM reset just before the calls, against the resident memory then.
inf_memory_child <- function(args) {
  fit_file <- args[1]; G <- as.integer(args[2]); what <- args[3]; out <- args[4]
  suppressPackageStartupMessages(library(Quorvantis))
  saved <- readRDS(fit_file)
  fit <- saved$fit
  cl <- if (G == 1000L) saved$g3 else saved$g2
  rm(saved)
  inputs <- bytes_of(fit$x, fit$fitted.values, fit$y, cl)
  invisible(gc())
  reset <- reset_peak_rss()
  before <- status_kb("VmRSS") * 1024
  t <- system.time(finite <- if (what == "tests") {
    tests <- inf_tests(fit, cl)
    all(is.finite(tests$coef$df)) && is.finite(tests$wald$df2)
  } else {
    all(is.finite(vcov_cl(fit, cluster = cl, type = "CR2")))
  })[["elapsed"]]
  saveRDS(list(reset = reset, inputs = inputs, before = before, peak = status_kb("VmHWM") * 1024,
               seconds = t, finite = finite), out)
}

## ---- Targets --------------------------------------------------------------

inf_targets <- function(times, peers, memory, ours, sizes, quick) {
  rbind(inf_speed_targets(times, sizes$main, quick), inf_memory_targets(memory, quick),
        inf_peer_targets(peers, ours))
}

# What the time and memory targets show in quick mode, where they are not
# judged.
inf_quick_shown <- function(shown, quick) if (quick) paste("quick mode, n = 1e5:", shown) else shown

# The shared tests against vcov_cl(type = "CR2") at n = `main`.
inf_speed_targets <- function(times, main, quick) {
  rows <- lapply(c(1000L, 100L), function(G) {
    tt <- times[times$n == main & times$G == G, ]
    shared <- tt$shared / tt$vcov
    shown <- sprintf("%.2f x: %.0f ms / %.0f ms (each test making its own pass: %.2f x)", shared,
                     1e3 * tt$shared, 1e3 * tt$vcov, (tt$coef + tt$wald) / tt$vcov)
    target_row(sprintf("vcov_small_sample + robust_coef_test (all p Satterthwaite dfs) + robust_wald_test (HTZ, q = 2) vs vcov_cl(type = \"CR2\"), n = 1e6, p = 10, G = %s", inf_fmt_g(G)),
               "<= 1.5 x", inf_quick_shown(shown, quick), "glm fit, x = TRUE; the tests given vcov = V",
               if (quick) NA else shared, shared <= 1.5)
  })
  do.call(rbind, rows)
}

# The calls' peak counts the inputs and what the calls add to the resident
# memory they started from: R itself is not theirs.
inf_memory_targets <- function(memory, quick) {
  rows <- lapply(c(1000L, 100L), function(G) {
    of <- function(what) Filter(function(m) m$G == G && m$what == what, memory)
    what <- sprintf("vcov_small_sample + robust_coef_test + robust_wald_test peak memory, n = 1e6, p = 10, G = %s", inf_fmt_g(G))
    tests <- of("tests")
    alone <- of("vcov_cl")
    if (!length(tests)) return(target_row(what, "< 2 x inputs", "-", "child process failed", NA, FALSE))
    m <- tests[[1L]]
    shown <- sprintf("%.2f x inputs (inputs %.3f GB + %.3f GB added by the calls)%s", m$ratio, m$inputs / 1e9,
                     (m$peak - m$before) / 1e9,
                     if (length(alone)) sprintf("; vcov_cl(type = \"CR2\") alone %.2f x", alone[[1L]]$ratio) else "")
    target_row(what, "< 2 x inputs", inf_quick_shown(shown, quick), "reduced glm fit loaded in a fresh child process",
               if (quick) NA else m$ratio, m$ratio < 2 && isTRUE(m$finite))
  })
  do.call(rbind, rows)
}

# The tests against clubSandwich at n = 1e5, G = 1e3; clubSandwich's time or
# failure where it may not finish (not run in quick mode).
inf_peer_targets <- function(peers, ours) {
  pk <- peers[peers$n == 1e5 & peers$G == 1000L, ]
  speed <- pk$seconds / ours$seconds
  rows <- list(target_row(
    "vcov_small_sample + robust_coef_test + robust_wald_test vs clubSandwich vcovCR + coef_test + Wald_test (CR2, HTZ), n = 1e5, p = 10, G = 1e3",
    ">= 50 x", if (is.na(speed)) pk$outcome else sprintf("%.0f x (%.1f s / %.3f s)", speed, pk$seconds, ours$seconds),
    "clubSandwich in a child process", speed, speed >= 50))
  for (sz in list(c(1e5, 100), c(1e6, 1000))) {
    pr <- peers[peers$n == sz[[1]] & peers$G == sz[[2]], ]
    what <- sprintf("clubSandwich coef_test + Wald_test at n = %s, G = %s: time or failure", fmt_n(sz[[1]]),
                    inf_fmt_g(sz[[2]]))
    # met whenever it ran: a failure is reported as well as a time
    rows[[length(rows) + 1L]] <- if (!nrow(pr)) {
      target_row(what, "reported", "-", "quick mode: not run", NA, FALSE)
    } else {
      target_row(what, "reported", if (is.na(pr$seconds)) pr$outcome else sprintf("%.1f s", pr$seconds),
                 sprintf("child process, %d s and %.0f GB limits", inf_peer_seconds, inf_peer_memory_kb / 1e6),
                 TRUE, TRUE)
    }
  }
  do.call(rbind, rows)
}

## ---- Report ---------------------------------------------------------------

inf_report <- function(times, peers, memory, sizes) {
  c(sprintf(paste("Fits: `glm(y ~ ., family = gaussian(link = \"logit\"), x = TRUE)` on simulated data with p = %d",
                  "(an intercept and normal columns), clusters drawn uniformly; at n = 1e5 refitted from its own",
                  "coefficients until they stop changing (clubSandwich's bread comes from glm's stored weights).",
                  "`robust_coef_test(fit, cluster = cl)` computes CR2 standard errors and all %d Satterthwaite",
                  "degrees of freedom; `robust_wald_test(fit, c(\"x1\", \"x2\"), cluster = cl)` the HTZ test of two",
                  "constraints. Each such call computes the CR2 estimate itself (the degrees of freedom come from",
                  "the same pass over the clusters), so the two together take about twice `vcov_cl()`. Shared:",
                  "`V <- vcov_small_sample(fit, cluster = cl)`, then both tests given `vcov = V`, one pass. Times are",
                  "medians of the runs given, after a warm-up. clubSandwich (`vcovCR(type = \"CR2\")`, `coef_test(test",
                  "= \"Satterthwaite\")` and `Wald_test(test = \"HTZ\")`) runs once in a child process limited to %d s",
                  "and %.0f GB of address space."), inf_p, inf_p, inf_peer_seconds, inf_peer_memory_kb / 1e6), "",
    "## Times", "", md_table(inf_times_md(times)), "",
    "## clubSandwich", "", md_table(inf_peers_md(peers)), "",
    sprintf("## Peak memory at n = %s", fmt_n(sizes$main)), "",
    paste("A child `Rscript` fits the model and saves it reduced to what the calls read (design matrix,",
          "fitted values, outcome, coefficients, family: no data, model frame, QR or environments); a fresh",
          "child loads it and makes the calls, so that its resident memory before them is R and the inputs",
          "(memory freed by earlier work, which later allocations could reuse unseen, is not there to hide",
          "them). Inputs are the design matrix, the fitted values, the outcome and the cluster vector. The",
          "peak is VmHWM reset just before the calls; the target counts the inputs and what the calls added",
          "to the resident memory, which includes garbage that R has not collected yet and the kernels'",
          "scratch memory kept for the next call. `vcov_cl(type = \"CR2\")` alone is measured the same way."), "",
    if (length(memory)) md_table(inf_memory_md(memory)) else "Not measured.", "")
}

inf_times_md <- function(times) {
  data.frame(n = fmt_n(times$n), G = inf_fmt_g(times$G),
             `vcov_cl CR2 (ms)` = ms(times$vcov), `shared tests (ms)` = ms(times$shared),
             `shared / vcov` = ratio(times$shared, times$vcov), `robust_coef_test (ms)` = ms(times$coef),
             `robust_wald_test (ms)` = ms(times$wald),
             `coef / vcov` = ratio(times$coef, times$vcov), `wald / vcov` = ratio(times$wald, times$vcov),
             `both / vcov` = ratio(times$coef + times$wald, times$vcov),
             runs = times$runs, check.names = FALSE)
}

inf_peers_md <- function(peers) {
  data.frame(n = fmt_n(peers$n), G = inf_fmt_g(peers$G),
             `time (s)` = ifelse(is.na(peers$seconds), "-", sprintf("%.1f", peers$seconds)),
             outcome = peers$outcome, check.names = FALSE)
}

inf_memory_md <- function(memory) {
  gb <- function(field) vapply(memory, function(m) sprintf("%.3f", m[[field]] / 1e9), "")
  data.frame(
    G = vapply(memory, function(m) inf_fmt_g(m$G), ""),
    calls = vapply(memory, function(m) if (m$what == "tests") "vcov_small_sample + robust_coef_test + robust_wald_test"
                   else "vcov_cl(type = \"CR2\") alone", ""),
    `inputs (GB)` = gb("inputs"), `resident before (GB)` = gb("before"), `peak during the calls (GB)` = gb("peak"),
    `(inputs + added) / inputs` = vapply(memory, function(m) sprintf("%.2f", m$ratio), ""),
    `time (s)` = vapply(memory, function(m) sprintf("%.2f", m$seconds), ""), check.names = FALSE)
}

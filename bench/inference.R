# Benchmark of the small-sample tests: robust_coef_test() (all p
# Satterthwaite degrees of freedom) and robust_wald_test() (HTZ, q = 2)
# against vcov_cl(type = "CR2") alone and against clubSandwich's
# coef_test() + Wald_test(), and their peak memory.
#
#   Rscript bench/inference.R            n = 1e6 and the peers at every size
#                                        (the peers' runs are limited to
#                                        300 s each: up to about 15 minutes)
#   Rscript bench/inference.R --quick    n = 1e5, clubSandwich at n = 1e5,
#                                        G = 1e3 only (about 2 minutes)
#
# Writes bench/results-inference.md next to itself. Sourced by another
# script (bench/bench.R), it only defines bench_inference(quick = FALSE) and
# its helpers; bench_inference() returns
# list(targets = <data frame: target, need, measured, cases, met>,
#      report = <the lines of results-inference.md between the command line
#                and the targets table, which the caller writes>).
# Peers and memory measurements run in child Rscripts of this file, with a
# time limit (`timeout`) and an address-space limit (`ulimit -v`).

inf_p <- 10L
inf_peer_seconds <- 300    # time limit of a peer's child process
inf_peer_memory_kb <- 8e6  # its address-space limit, so as not to starve the machine
inf_child_seconds <- 900   # time limit of a memory child (it fits the model first)

# This file, whether run by Rscript or sourced.
inf_script <- local({
  f <- NULL
  for (fr in rev(sys.frames())) {
    if (!is.null(fr$ofile)) {
      f <- fr$ofile
      break
    }
  }
  if (is.null(f)) {
    a <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
    if (length(a) == 1L) f <- a
  }
  if (is.null(f)) "bench/inference.R" else normalizePath(f)
})

inf_status_kb <- function(field) {
  st <- readLines("/proc/self/status")
  line <- grep(paste0("^", field, ":"), st, value = TRUE)
  if (length(line) != 1L) return(NA_real_)
  as.numeric(sub("^[^0-9]*([0-9]+).*$", "\\1", line))
}

# A glm fit of a logistic mean by least squares on simulated data: an
# intercept and p - 1 normal columns, a 0/1 outcome, clusters g3 (1e3) and
# g2 (1e2) drawn uniformly; x = TRUE, so that the covariance does not
# rebuild the design. With fixed_point = TRUE it is refitted from its own
# coefficients until they stop changing (clubSandwich takes its bread from
# glm's stored weights, one iteration old).
inf_fit <- function(n, p = inf_p, fixed_point = FALSE) {
  set.seed(7000 + p)
  X <- rnorm(n * (p - 1))
  dim(X) <- c(n, p - 1)
  beta <- c(-0.5, rnorm(p - 1, sd = 1 / sqrt(p)))
  df <- as.data.frame(X)
  rm(X)
  names(df) <- paste0("x", seq_len(p - 1))
  eta <- beta[1L]
  for (j in seq_len(p - 1)) eta <- eta + beta[j + 1L] * df[[j]]
  df$y <- as.double(runif(n) < plogis(eta))
  df$g3 <- sample.int(1000L, n, replace = TRUE)
  df$g2 <- sample.int(100L, n, replace = TRUE)
  control <- glm.control(epsilon = 1e-10, maxit = 50)
  fit <- glm(y ~ . - g3 - g2, family = gaussian(link = "logit"), data = df, start = beta,
             control = control, x = TRUE)
  if (fixed_point) {
    for (i in 1:60) {
      before <- coef(fit)
      fit <- glm(y ~ . - g3 - g2, family = gaussian(link = "logit"), data = df, start = before,
                 control = control, x = TRUE)
      if (max(abs(coef(fit) - before)) <= 1e-14 * max(abs(before))) break
    }
  }
  fit
}

# Median elapsed time of up to `runs` runs after a warm-up (a warm-up over
# half the budget is the only run).
inf_time <- function(f, runs = 5L, budget = 20) {
  t1 <- system.time(f())[["elapsed"]]
  if (t1 > budget / 2) return(c(seconds = t1, runs = 1))
  k <- max(1L, min(runs, floor(budget / max(t1, 1e-3))))
  c(seconds = stats::median(replicate(k, system.time(f())[["elapsed"]])), runs = k)
}

# A child Rscript of this file under `timeout` and `ulimit -v`:
# list(status, seconds, log).
inf_run_child <- function(child_args, limit, memory_kb = inf_peer_memory_kb) {
  log <- tempfile(fileext = ".log")
  cmd <- paste(c(shQuote(file.path(R.home("bin"), "Rscript")), shQuote(inf_script), child_args),
               collapse = " ")
  if (nzchar(Sys.which("timeout"))) cmd <- paste("timeout", limit, cmd)
  cmd <- sprintf("ulimit -v %d 2>/dev/null; %s", as.integer(memory_kb), cmd)
  t0 <- proc.time()[["elapsed"]]
  status <- system2("sh", c("-c", shQuote(cmd)), stdout = log, stderr = log)
  list(status = status, seconds = proc.time()[["elapsed"]] - t0, log = readLines(log))
}

# Why a child has no result.
inf_child_failure <- function(res, limit) {
  if (res$status == 124) return(sprintf("did not finish within %d s", limit))
  err <- grep("Error|cannot allocate|Killed", res$log, value = TRUE)
  sprintf("failed after %.0f s (exit status %d): %s", res$seconds, res$status,
          if (length(err)) paste(utils::head(err, 2), collapse = " ") else "no message")
}

# Children ------------------------------------------------------------------

# clubSandwich's CR2 coef_test(test = "Satterthwaite") and Wald_test(test =
# "HTZ") of x1 = x2 = 0, timed together; results saved to `out`.
inf_peer_child <- function(n, G, out) {
  suppressPackageStartupMessages(library(clubSandwich))
  fit <- inf_fit(n, fixed_point = n <= 1e5)
  cl <- fit$data[[if (G == 1000L) "g3" else "g2"]]
  t <- system.time({
    V <- clubSandwich::vcovCR(fit, cluster = cl, type = "CR2")
    ct <- clubSandwich::coef_test(fit, vcov = V, test = "Satterthwaite")
    wt <- clubSandwich::Wald_test(fit, constraints = clubSandwich::constrain_zero(2:3), vcov = V,
                                  test = "HTZ")
  })[["elapsed"]]
  saveRDS(list(seconds = t, se = ct$SE, df = ct$df_Satt, p = ct$p_Satt,
               htz = c(statistic = wt$Fstat, df2 = wt$df_denom, p = wt$p_val)), out)
}

# A fit of n rows reduced to what the calls read (design, fitted values,
# outcome, coefficients, family), without the data, model frame, QR and
# environments a glm object carries, saved to `out` with its clusters: the
# memory child loads it into a fresh process, whose resident memory is then
# R and the inputs.
inf_fit_child <- function(n, out) {
  fit <- inf_fit(n)
  x <- fit$x
  dimnames(x) <- list(NULL, colnames(x))
  slim <- structure(list(coefficients = stats::coef(fit), fitted.values = unname(fit$fitted.values),
                         y = unname(fit$y), prior.weights = unname(fit$prior.weights),
                         family = stats::gaussian(link = "logit"), converged = fit$converged, x = x,
                         model = data.frame()), class = c("glm", "lm"))
  saveRDS(list(fit = slim, g3 = fit$data$g3, g2 = fit$data$g2), out, compress = FALSE)
}

# Peak memory of robust_coef_test() + robust_wald_test() (what = "tests") or
# of vcov_cl(type = "CR2") alone (what = "vcov_cl") on the fit saved by
# inf_fit_child(): VmHWM reset just before the calls, against the resident
# memory then.
inf_memory_child <- function(file, G, what, out) {
  suppressPackageStartupMessages(library(Quorvantis))
  saved <- readRDS(file)
  fit <- saved$fit
  cl <- if (G == 1000L) saved$g3 else saved$g2
  rm(saved)
  inputs <- as.numeric(object.size(fit$x)) + as.numeric(object.size(fit$fitted.values)) +
    as.numeric(object.size(fit$y)) + as.numeric(object.size(cl))
  invisible(gc())
  reset <- tryCatch({ cat("5\n", file = "/proc/self/clear_refs"); TRUE },
                    error = function(e) FALSE, warning = function(w) FALSE)
  before <- inf_status_kb("VmRSS") * 1024
  finite <- NA
  t <- system.time(if (what == "tests") {
    ct <- robust_coef_test(fit, cluster = cl)
    wt <- robust_wald_test(fit, c("x1", "x2"), cluster = cl)
    finite <- all(is.finite(ct$df)) && is.finite(wt$df2)
  } else {
    finite <- all(is.finite(vcov_cl(fit, cluster = cl, type = "CR2")))
  })[["elapsed"]]
  saveRDS(list(reset = reset, inputs = inputs, before = before, peak = inf_status_kb("VmHWM") * 1024,
               seconds = t, finite = finite), out)
}

# The section ----------------------------------------------------------------

bench_inference <- function(quick = FALSE) {
  suppressPackageStartupMessages(library(Quorvantis))
  have_peer <- requireNamespace("clubSandwich", quietly = TRUE)
  n_main <- if (quick) 1e5 else 1e6
  note <- function(...) message(sprintf(...))

  # Times: vcov_cl(CR2), all p dfs, HTZ q = 2, at n_main and (for the peer's
  # ratio) n = 1e5
  times <- list()
  ours_1e5 <- NULL
  for (n in unique(c(n_main, 1e5))) {
    fit <- inf_fit(n, fixed_point = n <= 1e5)
    for (G in c(1000L, 100L)) {
      cl <- fit$data[[if (G == 1000L) "g3" else "g2"]]
      runs <- if (n >= 1e6) 3L else 5L
      tv <- inf_time(function() vcov_cl(fit, cluster = cl, type = "CR2"), runs)
      tc <- inf_time(function() robust_coef_test(fit, cluster = cl), runs)
      tw <- inf_time(function() robust_wald_test(fit, c("x1", "x2"), cluster = cl), runs)
      times[[length(times) + 1L]] <- data.frame(n = n, G = G, vcov = tv[["seconds"]],
                                                coef = tc[["seconds"]], wald = tw[["seconds"]],
                                                runs = tc[["runs"]])
      note("inference: n = %g, G = %d: vcov_cl(CR2) %.3f s, robust_coef_test %.3f s, robust_wald_test %.3f s",
           n, G, tv[["seconds"]], tc[["seconds"]], tw[["seconds"]])
      if (n == 1e5 && G == 1000L) {
        ours_1e5 <- list(coef = robust_coef_test(fit, cluster = cl),
                         wald = robust_wald_test(fit, c("x1", "x2"), cluster = cl),
                         seconds = tc[["seconds"]] + tw[["seconds"]])
      }
    }
    rm(fit)
    invisible(gc())
  }
  times <- do.call(rbind, times)

  # clubSandwich, in child processes
  peer_sizes <- if (quick) list(c(1e5, 1000)) else list(c(1e5, 1000), c(1e5, 100), c(1e6, 1000))
  peers <- list()
  for (sz in peer_sizes) {
    n <- sz[[1]]
    G <- as.integer(sz[[2]])
    row <- data.frame(n = n, G = G, seconds = NA_real_, outcome = "clubSandwich not installed")
    if (have_peer) {
      out <- tempfile(fileext = ".rds")
      res <- inf_run_child(c("--peer-child", format(n, scientific = FALSE), G, shQuote(out)),
                           inf_peer_seconds)
      if (res$status == 0 && file.exists(out)) {
        peer <- readRDS(out)
        row$seconds <- peer$seconds
        row$outcome <- "finished"
        if (n == 1e5 && G == 1000L && !is.null(ours_1e5)) {
          rel <- function(a, b) max(ifelse(a == b, 0, abs(a - b) / abs(b)))
          row$outcome <- sprintf(
            "finished; against ours: SE %.1e, df %.1e, p %.1e, HTZ statistic %.1e, df %.1e, p %.1e (largest relative difference)",
            rel(ours_1e5$coef$se, peer$se), rel(ours_1e5$coef$df, peer$df), rel(ours_1e5$coef$p_value, peer$p),
            rel(ours_1e5$wald$statistic, peer$htz[["statistic"]]), rel(ours_1e5$wald$df2, peer$htz[["df2"]]),
            rel(ours_1e5$wald$p_value, peer$htz[["p"]]))
        }
      } else {
        row$outcome <- inf_child_failure(res, inf_peer_seconds)
      }
    }
    note("inference: clubSandwich n = %g, G = %d: %s", n, G,
         if (is.na(row$seconds)) row$outcome else sprintf("%.1f s", row$seconds))
    peers[[length(peers) + 1L]] <- row
  }
  peers <- do.call(rbind, peers)

  # Peak memory at n_main, in fresh processes that load a reduced fit
  memory <- list()
  fit_file <- tempfile(fileext = ".rds")
  res <- inf_run_child(c("--fit-child", format(n_main, scientific = FALSE), shQuote(fit_file)),
                       inf_child_seconds, memory_kb = 16e6)
  if (res$status != 0 || !file.exists(fit_file)) {
    note("inference: fit for the memory children %s", inf_child_failure(res, inf_child_seconds))
  } else {
    for (G in c(1000L, 100L)) {
      for (what in c("tests", "vcov_cl")) {
        out <- tempfile(fileext = ".rds")
        res <- inf_run_child(c("--memory-child", shQuote(fit_file), G, what, shQuote(out)),
                             inf_child_seconds, memory_kb = 16e6)
        if (res$status == 0 && file.exists(out)) {
          m <- readRDS(out)
          m$G <- G
          m$what <- what
          m$ratio <- (m$inputs + m$peak - m$before) / m$inputs
          memory[[length(memory) + 1L]] <- m
          note("inference: memory (%s) n = %g, G = %d: %.2f x inputs (inputs %.3f GB, added %.3f GB)", what,
               n_main, G, m$ratio, m$inputs / 1e9, (m$peak - m$before) / 1e9)
        } else {
          note("inference: memory child (%s) n = %g, G = %d %s", what, n_main, G,
               inf_child_failure(res, inf_child_seconds))
        }
      }
    }
    unlink(fit_file)
  }

  # Targets
  fmt_n <- function(n) if (n >= 1e6) "1e6" else "1e5"
  fmt_g <- function(G) if (G == 1000L) "1e3" else "1e2"
  target <- function(what, need, measured, cases, met) {
    data.frame(target = what, need = need, measured = measured, cases = cases, met = met,
               stringsAsFactors = FALSE)
  }
  rows <- list()
  for (G in c(1000L, 100L)) {
    tt <- times[times$n == n_main & times$G == G, ]
    ratio <- (tt$coef + tt$wald) / tt$vcov
    shown <- sprintf("%.2f x: (%.0f + %.0f ms) / %.0f ms; each call %.2f x and %.2f x", ratio,
                     1e3 * tt$coef, 1e3 * tt$wald, 1e3 * tt$vcov, tt$coef / tt$vcov, tt$wald / tt$vcov)
    rows[[length(rows) + 1L]] <- target(
      sprintf("robust_coef_test (all p Satterthwaite dfs) + robust_wald_test (HTZ, q = 2) vs vcov_cl(type = \"CR2\"), n = 1e6, p = 10, G = %s", fmt_g(G)),
      "<= 1.5 x", if (quick) paste("quick mode, n = 1e5:", shown) else shown,
      "glm fit, x = TRUE; two separate calls", if (quick) "not measured" else if (ratio <= 1.5) "yes" else "NO")
  }
  for (G in c(1000L, 100L)) {
    m <- Filter(function(m) m$G == G && m$what == "tests", memory)
    alone <- Filter(function(m) m$G == G && m$what == "vcov_cl", memory)
    what <- sprintf("robust_coef_test + robust_wald_test peak memory, n = 1e6, p = 10, G = %s", fmt_g(G))
    if (!length(m)) {
      rows[[length(rows) + 1L]] <- target(what, "< 2 x inputs", "-", "child process failed", "not measured")
      next
    }
    m <- m[[1L]]
    shown <- sprintf("%.2f x inputs (inputs %.3f GB + %.3f GB added by the calls)%s", m$ratio, m$inputs / 1e9,
                     (m$peak - m$before) / 1e9,
                     if (length(alone)) sprintf("; vcov_cl(type = \"CR2\") alone %.2f x", alone[[1L]]$ratio) else "")
    rows[[length(rows) + 1L]] <- target(what, "< 2 x inputs",
      if (quick) paste("quick mode, n = 1e5:", shown) else shown,
      "reduced glm fit loaded in a fresh child process",
      if (quick) "not measured" else if (m$ratio < 2 && isTRUE(m$finite)) "yes" else "NO")
  }
  pk <- peers[peers$n == 1e5 & peers$G == 1000L, ]
  speed <- pk$seconds / ours_1e5$seconds
  rows[[length(rows) + 1L]] <- target(
    "robust_coef_test + robust_wald_test vs clubSandwich coef_test + Wald_test (CR2, HTZ), n = 1e5, p = 10, G = 1e3",
    ">= 50 x", if (is.na(speed)) pk$outcome else sprintf("%.0f x (%.1f s / %.3f s)", speed, pk$seconds, ours_1e5$seconds),
    "clubSandwich in a child process", if (is.na(speed)) "not measured" else if (speed >= 50) "yes" else "NO")
  for (sz in list(c(1e5, 100), c(1e6, 1000))) {
    pr <- peers[peers$n == sz[[1]] & peers$G == sz[[2]], ]
    what <- sprintf("clubSandwich coef_test + Wald_test at n = %s, G = %s: time or failure", fmt_n(sz[[1]]),
                    fmt_g(sz[[2]]))
    rows[[length(rows) + 1L]] <- if (!nrow(pr)) {
      target(what, "reported", "-", "quick mode: not run", "not measured")
    } else {
      target(what, "reported", if (is.na(pr$seconds)) pr$outcome else sprintf("%.1f s", pr$seconds),
             sprintf("child process, %d s and %.0f GB limits", inf_peer_seconds, inf_peer_memory_kb / 1e6), "yes")
    }
  }
  targets <- do.call(rbind, rows)

  # Report
  md_rows <- function(df) {
    df[] <- lapply(df, as.character)
    c(paste0("| ", paste(names(df), collapse = " | "), " |"),
      paste0("|", paste(rep("---", ncol(df)), collapse = "|"), "|"),
      apply(df, 1, function(r) paste0("| ", paste(r, collapse = " | "), " |")))
  }
  ms <- function(x) formatC(1e3 * x, format = "fg", digits = 3, big.mark = ",")
  times_md <- data.frame(n = vapply(times$n, fmt_n, ""), G = vapply(times$G, fmt_g, ""),
                         `vcov_cl CR2 (ms)` = ms(times$vcov), `robust_coef_test (ms)` = ms(times$coef),
                         `robust_wald_test (ms)` = ms(times$wald),
                         `coef / vcov` = sprintf("%.2f", times$coef / times$vcov),
                         `wald / vcov` = sprintf("%.2f", times$wald / times$vcov),
                         `both / vcov` = sprintf("%.2f", (times$coef + times$wald) / times$vcov),
                         runs = times$runs, check.names = FALSE)
  peers_md <- data.frame(n = vapply(peers$n, fmt_n, ""), G = vapply(peers$G, fmt_g, ""),
                         `time (s)` = ifelse(is.na(peers$seconds), "-", sprintf("%.1f", peers$seconds)),
                         outcome = peers$outcome, check.names = FALSE)
  memory_md <- if (length(memory)) data.frame(
    G = vapply(memory, function(m) fmt_g(m$G), ""),
    calls = vapply(memory, function(m) if (m$what == "tests") "robust_coef_test + robust_wald_test"
                   else "vcov_cl(type = \"CR2\") alone", ""),
    `inputs (GB)` = vapply(memory, function(m) sprintf("%.3f", m$inputs / 1e9), ""),
    `resident before (GB)` = vapply(memory, function(m) sprintf("%.3f", m$before / 1e9), ""),
    `peak during the calls (GB)` = vapply(memory, function(m) sprintf("%.3f", m$peak / 1e9), ""),
    `(inputs + added) / inputs` = vapply(memory, function(m) sprintf("%.2f", m$ratio), ""),
    `time (s)` = vapply(memory, function(m) sprintf("%.2f", m$seconds), ""), check.names = FALSE)
  report <- c(
    sprintf(paste("Fits: `glm(y ~ ., family = gaussian(link = \"logit\"), x = TRUE)` on simulated data with p = %d",
                  "(an intercept and normal columns), clusters drawn uniformly; at n = 1e5 refitted from its own",
                  "coefficients until they stop changing (clubSandwich's bread comes from glm's stored weights).",
                  "`robust_coef_test(fit, cluster = cl)` computes CR2 standard errors and all %d Satterthwaite",
                  "degrees of freedom; `robust_wald_test(fit, c(\"x1\", \"x2\"), cluster = cl)` the HTZ test of two",
                  "constraints. Each call computes the CR2 estimate itself (the degrees of freedom come from the",
                  "same pass over the clusters), so the two calls together take about twice `vcov_cl()`. Times are",
                  "medians of the runs given, after a warm-up. clubSandwich (`vcovCR(type = \"CR2\")`, `coef_test(test",
                  "= \"Satterthwaite\")` and `Wald_test(test = \"HTZ\")`) runs once in a child process limited to %d s",
                  "and %.0f GB of address space."), inf_p, inf_p, inf_peer_seconds, inf_peer_memory_kb / 1e6), "",
    "## Times", "", md_rows(times_md), "",
    "## clubSandwich", "", md_rows(peers_md), "",
    sprintf("## Peak memory at n = %s", fmt_n(n_main)), "",
    paste("A child `Rscript` fits the model and saves it reduced to what the calls read (design matrix,",
          "fitted values, outcome, coefficients, family: no data, model frame, QR or environments); a fresh",
          "child loads it and makes the calls, so that its resident memory before them is R and the inputs",
          "(memory freed by earlier work, which later allocations could reuse unseen, is not there to hide",
          "them). Inputs are the design matrix, the fitted values, the outcome and the cluster vector. The",
          "peak is VmHWM reset just before the calls; the target counts the inputs and what the calls added",
          "to the resident memory, which includes garbage that R has not collected yet and the kernels'",
          "scratch memory kept for the next call. `vcov_cl(type = \"CR2\")` alone is measured the same way."), "",
    if (length(memory)) md_rows(memory_md) else "Not measured.", "")
  list(targets = targets, report = report, md_rows = md_rows)
}

# Run alone ------------------------------------------------------------------

if (!interactive() && identical(normalizePath(inf_script, mustWork = FALSE),
                                normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1]),
                                              mustWork = FALSE))) {
  args <- commandArgs(trailingOnly = TRUE)
  if ("--peer-child" %in% args) {
    pos <- match("--peer-child", args)
    inf_peer_child(as.numeric(args[pos + 1L]), as.integer(args[pos + 2L]), args[pos + 3L])
    quit(save = "no", status = 0)
  }
  if ("--fit-child" %in% args) {
    pos <- match("--fit-child", args)
    inf_fit_child(as.numeric(args[pos + 1L]), args[pos + 2L])
    quit(save = "no", status = 0)
  }
  if ("--memory-child" %in% args) {
    pos <- match("--memory-child", args)
    inf_memory_child(args[pos + 1L], as.integer(args[pos + 2L]), args[pos + 3L], args[pos + 4L])
    quit(save = "no", status = 0)
  }
  unknown <- setdiff(args, "--quick")
  if (length(unknown)) stop("unknown argument(s): ", paste(unknown, collapse = " "))
  t_start <- proc.time()[["elapsed"]]
  quick <- "--quick" %in% args
  res <- bench_inference(quick = quick)
  out <- file.path(dirname(inf_script), "results-inference.md")
  load <- tryCatch(paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " "),
                   error = function(e) "unknown")
  writeLines(c("# Quorvantis: inference", "",
               sprintf("Command: `Rscript bench/inference.R%s`, %.1f minutes, %s; load average at the end %s; %s; Quorvantis %s.",
                       if (quick) " --quick" else "", (proc.time()[["elapsed"]] - t_start) / 60,
                       format(Sys.time(), "%Y-%m-%d %H:%M %Z"), load, R.version.string,
                       utils::packageVersion("Quorvantis")), "",
               res$report, "## Targets", "", res$md_rows(res$targets), ""), out)
  cat("\nTargets (small-sample tests)\n")
  for (i in seq_len(nrow(res$targets))) {
    tg <- res$targets[i, ]
    cat(sprintf("  [%s] %s: need %s, measured %s\n", tg$met, tg$target, tg$need, tg$measured))
  }
  cat(sprintf("Wrote %s.\n", out))
}

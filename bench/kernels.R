# Section "kernels": the two native kernels of the installed Quorvantis, HC0
# and cluster, through their internal R wrappers. It measures, in this order:
#   - the state the kernels leave in the AVX registers;
#   - the grid of n, p, G and prior weights: each kernel against the
#     straightforward loops of straightforward.cpp, plain R with BLAS and a
#     pass that only reads X; every kernel result is checked bit for bit
#     against the loop's, and the section stops on the first that differs;
#   - every instruction-set path this machine has, each in a child process
#     whose results must be bit-identical to the main run's;
#   - the cluster kernel's peak memory at the largest case, in a child
#     process.
# Its headings in bench/results.md: "HC0 kernel", "Cluster kernel",
# "Instruction-set paths", "State left behind by the kernels" and "Peak
# memory of the cluster kernel".
#
# Targets (each defined below next to what it is judged on):
#   HC0 kernel vs straightforward loop              >= 8 x at p = 10, >= 12 x at p = 30
#   cluster kernel vs straightforward loop          >= 3 x at G = 1e4, p = 30; >= 1.5 x on every case
#   cluster kernel, weighted / unweighted time      >= 1 x on every case
#   HC0 kernel time / cluster kernel time           >= 1 x at n = 1e6, G = 1e4, p = 30; >= 0.77 x at p = 10 and 5
#   HC0 and cluster kernel vs plain R with BLAS     >= 1 x at p = 30
#   AVX2 path vs straightforward loop               >= 5 x (HC0, p = 10), 8 x (HC0, p = 30), 2 x (cluster, G = 1e4, p = 30)
#   fallback path vs straightforward loop           >= 1.3 x, 1.3 x and 2.8 x on the same cases
#   cluster kernel peak memory                      < 2 x its inputs at n = 3e6, p = 100, G = 1e6
#                                                   (n = 3e5 with --quick)
#
# bench_kernels(quick) returns list(targets, report, machine, hc0, cluster, p):
# the targets table, its lines of results.md, its line under "## Machine",
# the HC0 and cluster tables and the grid's p (for speedup.png).

# The kernels' cases, and the case of the peak-memory run; with --quick,
# n = 1e5 only, p up to 30, and the memory case at n = 3e5.
kernel_grid <- function(quick) {
  if (quick) {
    list(n = 1e5, p = c(5, 10, 30), G = c(50, 1e4, 1e6), memory_case = c(n = 3e5, p = 100, G = 1e6))
  } else {
    list(n = c(1e5, 1e6), p = c(5, 10, 30, 100), G = c(50, 1e4, 1e6), memory_case = c(n = 3e6, p = 100, G = 1e6))
  }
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

bench_kernels <- function(quick) {
  grid <- kernel_grid(quick)
  kernels <- quorvantis_kernels()
  state <- measure_kernel_state(kernels)
  tabs <- measure_kernel_grid(grid, kernels)
  cat(sprintf("\n%d cases bit-identical to the straightforward loops.\n", tabs$checked))
  paths <- measure_paths(tabs, quick)
  mem <- measure_kernel_memory(grid$memory_case)
  targets <- rbind(grid_targets(tabs), path_targets_met(paths$tabs), memory_target(mem, grid$memory_case))
  list(targets = targets,
       report = c(grid_report(tabs, grid), paths_report(tabs, paths), state_report(state), memory_report(mem)),
       machine = sprintf("- Instruction-set path of the main tables: %s (paths measured below: %s)", paths$main,
                         if (length(paths$tabs)) paste(names(paths$tabs), collapse = ", ") else "none"),
       hc0 = tabs$hc0, cluster = tabs$cluster, p = grid$p)
}

# The kernels' internal R wrappers.
quorvantis_kernels <- function() {
  list(hc0 = getFromNamespace("sandwich_hc0_logit_accumulate", "Quorvantis"),
       cluster = getFromNamespace("sandwich_cluster_logit_accumulate", "Quorvantis"))
}

# Every (n, p) of the grid that is run, with its simulated data: the list of
# what fun(n, p, dat) returns for each.
over_grid <- function(grid, fun) {
  out <- list()
  for (n in as.integer(grid$n)) {
    for (p in as.integer(grid$p)) {
      if (!is.null(skip_case(n, p))) next
      out[[length(out) + 1L]] <- fun(n, p, simulate(n, p, seed = 1000 + p))
      invisible(gc())
    }
  }
  out
}

# Every row's cluster (0-based), G clusters drawn uniformly.
cluster_index <- function(G, n) {
  set.seed(2000 + G %% 9973)
  sample.int(G, n, replace = TRUE) - 1L
}

## ---- State left behind by the kernels ------------------------------------

# Does a kernel call return with the upper halves of the AVX registers in use,
# and how much slower does plain SSE code (the straightforward HC0 loop) run
# right after it than after clearing them?
measure_kernel_state <- function(kernels) {
  dat <- simulate(1e5L, 10L, seed = 500)
  X <- dat$X; mu <- dat$mu; y <- dat$y; w <- dat$w
  G <- 10000L
  set.seed(501)
  cl <- sample.int(G, nrow(X), replace = TRUE) - 1L
  calls <- list(
    "HC0, unweighted" = function() kernels$hc0(X, mu, y),
    "HC0, weighted" = function() kernels$hc0(X, mu, y, w),
    "cluster, unweighted" = function() kernels$cluster(X, cl, G, mu, y),
    "cluster, weighted" = function() kernels$cluster(X, cl, G, mu, y, w))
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
  state <- do.call(rbind, rows)
  note_dirty_state(state)
  state
}

note_dirty_state <- function(state) {
  for (i in seq_len(nrow(state))) {
    sc <- state[i, ]
    message(sprintf("state after the %s kernel: upper AVX state %s; straightforward loop %.1f ms after it, %.1f ms after vzeroupper",
                    sc$call, if (is.na(sc$dirty)) "unknown" else if (sc$dirty) "IN USE" else "clear",
                    1e3 * sc$after, 1e3 * sc$clean))
  }
  dirty_calls <- state$call[(!is.na(state$dirty) & state$dirty) | state$after > 1.5 * state$clean]
  if (length(dirty_calls)) {
    note(sprintf("the %s kernel%s returned with the upper halves of the AVX registers in use (no vzeroupper); plain SSE code run after %s is up to %.1f times slower until they are cleared. Every timed run here starts with them cleared.",
                 paste(dirty_calls, collapse = "; "), if (length(dirty_calls) > 1) "s" else "",
                 if (length(dirty_calls) > 1) "them" else "it",
                 max(state$after / state$clean)))
  }
}

state_report <- function(state) {
  state_md <- data.frame(
    `kernel call (n = 1e5, p = 10; G = 1e4)` = state$call,
    `upper AVX state in use after it` = ifelse(is.na(state$dirty), "unknown", ifelse(state$dirty, "YES", "no")),
    `straightforward HC0 loop right after it (ms)` = ms(state$after),
    `same after vzeroupper (ms)` = ms(state$clean),
    slowdown = sprintf("%.2f", state$after / state$clean), check.names = FALSE)
  c("## State left behind by the kernels", "",
    "A routine that uses 256- or 512-bit registers and returns without `vzeroupper` leaves their upper halves in use, and plain SSE code (R, reference BLAS and most packages are built for baseline x86-64) may then run several times slower until something clears them. Medians of 3; every timed run in the tables above starts with the state cleared.", "",
    md_table(state_md), "")
}

## ---- The grid: kernels against the straightforward loop and BLAS ----------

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

stop_on_errors <- function(res) {
  if (length(res$errors)) stop(paste(names(res$errors), res$errors, sep = ": ", collapse = "; "))
}

# list(hc0, cluster, checked): a row per case of each kernel, and the number
# of cases checked bit for bit against the straightforward loop.
measure_kernel_grid <- function(grid, kernels) {
  cases <- over_grid(grid, function(n, p, dat) measure_kernel_case(n, p, dat, grid, kernels))
  tabs <- list(hc0 = do.call(rbind, lapply(cases, `[[`, "hc0")),
               cluster = do.call(rbind, lapply(cases, `[[`, "cluster")))
  tabs$checked <- nrow(tabs$hc0) + sum(tabs$cluster$identical)
  tabs
}

# "Not run: ..." for the cases of the grid that skip_case() leaves out, or
# NULL.
not_run_line <- function(grid) {
  cases <- expand.grid(p = as.integer(grid$p), n = as.integer(grid$n))  # in the order of over_grid()
  why <- Map(skip_case, cases$n, cases$p)
  skipped <- which(!vapply(why, is.null, TRUE))
  if (!length(skipped)) return(NULL)
  sprintf("Not run: %s. %s.", paste(sprintf("n = %s, p = %d", fmt_n(cases$n[skipped]), cases$p[skipped]),
                                    collapse = "; "), why[[max(skipped)]])
}

# One n and p: the floor (reading X once), then for each weighting the HC0
# kernel and the cluster kernel at every G.
measure_kernel_case <- function(n, p, dat, grid, kernels) {
  X <- dat$X; mu <- dat$mu; y <- dat$y
  fl <- measure(list(floor = function() straight$read_x_once(X)))$floor
  message(sprintf("n = %s, p = %d: read X once %.2f ms", fmt_n(n), p, 1e3 * fl$median))
  hc0 <- cluster <- list()
  for (weighted in c(FALSE, TRUE)) {
    w <- if (weighted) dat$w else NULL
    hc0[[length(hc0) + 1L]] <- measure_hc0_case(X, mu, y, w, fl, n, p, kernels)
    for (G in as.integer(grid$G)) {
      cluster[[length(cluster) + 1L]] <- measure_cluster_case(X, mu, y, w, G, fl, n, p, kernels)
    }
  }
  list(hc0 = do.call(rbind, hc0), cluster = do.call(rbind, cluster))
}

measure_hc0_case <- function(X, mu, y, w, fl, n, p, kernels) {
  weighted <- !is.null(w)
  wlab <- if (weighted) "yes" else "no"
  res <- measure(list(kernel = function() kernels$hc0(X, mu, y, w),
                      straight = function() straight$straight_hc0(X, mu, y, w),
                      blas = function() blas_hc0(X, mu, y, w)))
  stop_on_errors(res)
  k <- res$kernel; s <- res$straight; b <- res$blas
  check_identical(k$value, s$value, sprintf("HC0, n = %s, p = %d, weights %s", fmt_n(n), p, wlab))
  message(sprintf("  HC0 weights %-3s kernel %9.2f ms  straightforward %9.2f ms  BLAS %9.2f ms  (identical)",
                  wlab, 1e3 * k$median, 1e3 * s$median, 1e3 * b$median))
  data.frame(
    n = n, p = p, weighted = weighted, kernel = k$median, straight = s$median,
    blas = b$median, floor = fl$median, runs = sprintf("%d/%d/%d", k$runs, s$runs, b$runs),
    blas_diff = max_rel_diff(b$value, k$value), identical = TRUE, cpu = res$cpu_share,
    cpus = res$cpus, digest = digest_value(k$value))
}

measure_cluster_case <- function(X, mu, y, w, G, fl, n, p, kernels) {
  weighted <- !is.null(w)
  wlab <- if (weighted) "yes" else "no"
  cl <- cluster_index(G, n)
  block_bytes <- as.numeric(G) * p * p * 8
  fns <- list(kernel = function() kernels$cluster(X, cl, G, mu, y, w),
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
                         unweighted = function() kernels$cluster(X, cl, G, mu, y)))
    pair$weighted$median / pair$unweighted$median
  } else NA_real_
  stop_on_errors(res)
  k <- res$kernel; s <- res$straight; b <- res$blas
  if (!is.null(s)) {
    check_identical(k$value, s$value, sprintf("cluster, n = %s, p = %d, G = %s, weights %s",
                                              fmt_n(n), p, fmt_n(G), wlab))
  }
  message(sprintf("  cluster G = %-5s weights %-3s kernel %9.2f ms  straightforward %s  BLAS %9.2f ms",
                  fmt_n(G), wlab, 1e3 * k$median,
                  if (is.null(s)) sprintf("skipped (blocks %.1f GB)", block_bytes / 1e9)
                  else sprintf("%9.2f ms  (identical)", 1e3 * s$median),
                  1e3 * b$median))
  data.frame(
    n = n, p = p, G = G, weighted = weighted, kernel = k$median,
    weighted_over_unweighted = weighted_over_unweighted,
    straight = if (is.null(s)) NA_real_ else s$median, blas = b$median, floor = fl$median,
    runs = sprintf("%d/%s/%d", k$runs, if (is.null(s)) "-" else s$runs, b$runs),
    blas_diff = max_rel_diff(b$value, k$value), identical = !is.null(s), cpu = res$cpu_share,
    cpus = res$cpus, block_gb = block_bytes / 1e9, digest = digest_value(k$value))
}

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

grid_targets <- function(tabs) {
  hc0_tab <- tabs$hc0; cluster_tab <- tabs$cluster
  targets <- list()
  add_target <- function(...) targets[[length(targets) + 1L]] <<- at_least_target(...)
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
  t <- sub_hc0(30)
  add_target("HC0 kernel vs plain R with BLAS, p = 30", 1, worst(t, t$blas / t$kernel),
             "all n; weighted and unweighted")
  t <- cluster_tab[cluster_tab$p == 30, , drop = FALSE]
  add_target("cluster kernel vs plain R with BLAS, p = 30", 1, worst(t, t$blas / t$kernel, has_G = TRUE),
             "all n and G; weighted and unweighted")
  do.call(rbind, targets)
}

# The markdown table of one kernel's rows: the HC0 kernel's, or the cluster
# kernel's (with G, and the straightforward loop skipped where its blocks
# would not fit).
kernel_md <- function(tab) {
  cluster <- "G" %in% names(tab)
  case <- data.frame(n = fmt_n(tab$n), p = tab$p)
  if (cluster) case$G <- fmt_n(tab$G)
  straight_ms <- ms(tab$straight)
  if (cluster) straight_ms <- ifelse(is.na(tab$straight), sprintf("skipped (blocks %.1f GB)", tab$block_gb), straight_ms)
  cbind(case, data.frame(
    weights = ifelse(tab$weighted, "yes", "no"),
    `kernel (ms)` = ms(tab$kernel), `straightforward (ms)` = straight_ms,
    `BLAS (ms)` = ms(tab$blas), `read X (ms)` = ms(tab$floor),
    `straightforward / kernel` = ratio(tab$straight, tab$kernel),
    `BLAS / kernel` = ratio(tab$blas, tab$kernel),
    `kernel / read X` = ratio(tab$kernel, tab$floor),
    `runs k/s/B` = tab$runs, `BLAS rel. diff` = sci(tab$blas_diff),
    `bit-identical` = ifelse(tab$identical, "yes", if (cluster) "not checked" else "-"),
    `CPU share` = sprintf("%.2f", tab$cpu), CPU = tab$cpus, check.names = FALSE))
}

grid_report <- function(tabs, grid) {
  not_run <- not_run_line(grid)
  c("## HC0 kernel", "",
    md_table(kernel_md(tabs$hc0)), "", not_run, if (!is.null(not_run)) "",
    "## Cluster kernel (cluster indices drawn uniformly, unsorted)", "",
    md_table(kernel_md(tabs$cluster)), "", not_run, if (!is.null(not_run)) "",
    sprintf("%d cases checked bit for bit against the straightforward loops; all identical.", tabs$checked),
    "")
}

## ---- Instruction-set paths ------------------------------------------------

# Each path in a child process of its own (the path is chosen when the
# package loads); a path this CPU or build lacks refuses to load and is left
# out. The main tables are the path the package picks by itself.
simd_paths <- c("avx512", "avx2", "neon", "fallback")
unavailable <- "this CPU lacks that instruction set|this build has no such path"

# list(tabs, missing, main): each path's table (kernel_path_child()), the
# paths not available here, and the path of the main tables. Stops when a
# path's result differs from the main run's.
measure_paths <- function(tabs, quick) {
  main <- rbind(data.frame(kernel = "hc0", n = tabs$hc0$n, p = tabs$hc0$p, G = NA_integer_,
                           weighted = tabs$hc0$weighted, digest = tabs$hc0$digest),
                data.frame(kernel = "cluster", n = tabs$cluster$n, p = tabs$cluster$p, G = tabs$cluster$G,
                           weighted = tabs$cluster$weighted, digest = tabs$cluster$digest))
  key <- function(d) paste(d$kernel, d$n, d$p, d$G, d$weighted)
  path_tabs <- list()
  path_missing <- character()
  for (path in simd_paths) {
    out_file <- tempfile(fileext = ".rds")
    log <- tempfile(fileext = ".log")
    t0 <- proc.time()[["elapsed"]]
    status <- system2(rscript, child_args("kernel_path_child", c(shQuote(out_file), shQuote(straight_cache),
                                                                  if (quick) "--quick")),
                      stdout = log, stderr = log, env = paste0("QUORVANTIS_SIMD=", path))
    if (status != 0 && any(grepl(unavailable, readLines(log)))) {
      path_missing <- c(path_missing, path)
      message(sprintf("path %s: not available here", path))
      next
    }
    if (status != 0) stop(sprintf("the child process timing path %s failed:\n%s", path,
                                  paste(utils::tail(readLines(log), 20), collapse = "\n")))
    tab <- readRDS(out_file)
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
  list(tabs = path_tabs, missing = path_missing, main = main_path)
}

# The child process of one path (QUORVANTIS_SIMD set by the parent): every
# case of the grid timed on that path, the straightforward loop timed
# alongside on the cases of the per-path targets (HC0 at p = 10 and 30, the
# cluster kernel at G = 1e4, p = 30) and checked bit for bit there; each
# result's digest goes back to the parent, which compares it with its own.
# args: the output .rds, the parent's build of the straightforward loops,
# and --quick for the quick grid.
kernel_path_child <- function(args) {
  prepare_timing(cache = args[2], rebuild = FALSE)
  grid <- kernel_grid("--quick" %in% args)
  kernels <- quorvantis_kernels()
  row <- function(kernel, n, p, G, weighted, res) {
    k <- res$kernel; s <- res$straight
    if (!is.null(s)) check_identical(k$value, s$value, sprintf("%s, n = %s, p = %d", kernel, n, p))
    data.frame(kernel = kernel, n = n, p = p, G = G, weighted = weighted, time = k$median,
               straight = if (is.null(s)) NA_real_ else s$median, digest = digest_value(k$value),
               cpu = res$cpu_share)
  }
  rows <- over_grid(grid, function(n, p, dat) {
    X <- dat$X; mu <- dat$mu; y <- dat$y
    case_rows <- list()
    for (weighted in c(FALSE, TRUE)) {
      w <- if (weighted) dat$w else NULL
      fns <- list(kernel = function() kernels$hc0(X, mu, y, w))
      if (p %in% c(10L, 30L)) fns$straight <- function() straight$straight_hc0(X, mu, y, w)
      case_rows[[length(case_rows) + 1L]] <- row("hc0", n, p, NA_integer_, weighted, measure(fns))
      for (G in as.integer(grid$G)) {
        cl <- cluster_index(G, n)
        fns <- list(kernel = function() kernels$cluster(X, cl, G, mu, y, w))
        if (p == 30L && G == 10000L) fns$straight <- function() straight$straight_cluster(X, cl, G, mu, y, w)
        case_rows[[length(case_rows) + 1L]] <- row("cluster", n, p, G, weighted, measure(fns))
      }
    }
    do.call(rbind, case_rows)
  })
  saveRDS(do.call(rbind, rows), args[1])
}

# The paths' own targets: AVX2 + FMA against its own; the fallback against
# the portable path it replaced (which measured 1.3 x the straightforward
# loop for HC0 at p = 10 and 30, 2.8 x for the cluster kernel at G = 1e4,
# p = 30).
path_targets <- list(
  avx2 = list(hc0_10 = 5, hc0_30 = 8, cluster = 2, why = ""),
  fallback = list(hc0_10 = 1.3, hc0_30 = 1.3, cluster = 2.8, why = " (as the portable path before it)"))

path_targets_met <- function(path_tabs) {
  targets <- list()
  add_target <- function(...) targets[[length(targets) + 1L]] <<- at_least_target(...)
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
  do.call(rbind, targets)
}

# One table per kernel: each path's kernel time, and its speed-up over the
# straightforward loop timed alongside it where the loop was run.
path_table <- function(kernel, tabs, path_tabs) {
  base <- if (kernel == "hc0") tabs$hc0 else tabs$cluster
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

paths_report <- function(tabs, paths) {
  c("## Instruction-set paths", "",
    sprintf("The tables above are the path the package picks on this CPU by itself: %s. Here each path this machine has runs in a child process of its own (`QUORVANTIS_SIMD=<path>`) on the same data; every one of its results was identical, bit for bit, to the main run's.%s The straightforward loop was timed alongside (interleaved) where a ratio is given: at the cases of the per-path targets.",
            paths$main, if (length(paths$missing)) sprintf(" Not available here: %s.", paste(paths$missing, collapse = ", ")) else ""),
    "",
    if (length(paths$tabs)) c("### HC0 kernel", "", md_table(path_table("hc0", tabs, paths$tabs)), "",
                              "### Cluster kernel", "", md_table(path_table("cluster", tabs, paths$tabs)), ""))
}

## ---- Peak memory of the cluster kernel at the largest case ---------------

# The case `mc` (n, p, G) in a child process (kernel_memory_child()), under
# /usr/bin/time -v where there is one; NULL when it failed.
measure_kernel_memory <- function(mc) {
  message(sprintf("memory: cluster kernel, n = %s, p = %d, G = %s, in a child process",
                  fmt_n(mc[["n"]]), mc[["p"]], fmt_n(mc[["G"]])))
  mem_out <- tempfile(fileext = ".dcf")
  time_out <- tempfile(fileext = ".txt")
  args <- child_args("kernel_memory_child", c(format(mc[["n"]], scientific = FALSE), mc[["p"]],
                                              format(mc[["G"]], scientific = FALSE), shQuote(mem_out)))
  have_time <- file.exists("/usr/bin/time")
  status <- if (have_time) {
    system2("/usr/bin/time", c("-v", shQuote(rscript), args), stdout = "", stderr = time_out)
  } else {
    system2(rscript, args)
  }
  if (status != 0 || !file.exists(mem_out)) {
    note("the memory run of the cluster kernel failed (exit status ", status, ").")
    if (have_time && file.exists(time_out)) message(paste(readLines(time_out), collapse = "\n"))
    return(NULL)
  }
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
  mem
}

# The child process: args n, p, G and the .dcf file to write.
kernel_memory_child <- function(args) {
  n <- as.integer(args[1]); p <- as.integer(args[2]); G <- as.integer(args[3])
  suppressPackageStartupMessages(library(Quorvantis))
  d <- simulate(n, p, seed = 99)
  d$w <- NULL
  set.seed(100)
  cl <- sample.int(G, n, replace = TRUE) - 1L
  X <- d$X; mu <- d$mu; y <- d$y
  rm(d)
  invisible(gc())
  input_bytes <- bytes_of(X, mu, y, cl)
  rss_before <- status_kb("VmRSS")
  hwm_setup <- status_kb("VmHWM")
  reset <- reset_peak_rss()
  hwm_reset <- status_kb("VmHWM")
  t <- system.time(res <- Quorvantis:::sandwich_cluster_logit_accumulate(X, cl, G, mu, y))[["elapsed"]]
  hwm_after <- status_kb("VmHWM")
  write.dcf(data.frame(n = n, p = p, G = G, input_bytes = input_bytes,
                       rss_before_kb = rss_before, hwm_setup_kb = hwm_setup,
                       hwm_reset = reset, hwm_reset_kb = hwm_reset, hwm_after_kb = hwm_after,
                       seconds = t, finite = all(is.finite(res$J)) && all(is.finite(res$V))),
            file = args[4])
}

memory_target <- function(mem, mc) {
  target_row(sprintf("cluster kernel peak memory, n = %s, p = %d, G = %s", fmt_n(mc[["n"]]), mc[["p"]],
                     fmt_n(mc[["G"]])),
             "< 2 x inputs",
             if (is.null(mem)) "-" else sprintf("%.2f x inputs (%.2f GB / %.2f GB)", mem$ratio,
                                                mem$peak_kb * 1024 / 1e9, mem$input_bytes / 1e9),
             "child process", if (is.null(mem)) NA_real_ else mem$ratio, mem$ratio < 2)
}

memory_report <- function(mem) {
  if (is.null(mem)) return(c("## Peak memory of the cluster kernel", "", "Not measured.", ""))
  c("## Peak memory of the cluster kernel", "",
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
}

# Rows from files, databases and workers: logit_ls() on Parquet files and a
# PostgreSQL table, read once into the fit's snapshot. Writes
# bench/results-sources.md.
#
# The data are the fitting section's design (x1..x9, y; p = 10 with the
# intercept) with G = 1e4 clusters, written once per size as 16 Parquet
# files into a directory under tempdir() (n = 1e8 is about 9 GB; its
# snapshot as much again while it is fitted). Each measurement runs in a
# child process of its own (default R_VSIZE):
#   - memory: the peak resident memory (VmHWM) of one R process fitting from
#     the files, then HC3, CR2 and CR2's Satterthwaite tests, at n = 1e6 and
#     at n = 1e8 (quick: 1e5 and 1e6), by logit_ls() and by logit_ml();
#   - time per row: fit + CR2 from the files, and fit + CR2 on the data frame
#     in memory (read from the same files before the clock starts), each in
#     a fresh process, at n = 1e7 (quick: 1e6); the files' peak memory too;
#   - one row group: the same rows as one file of a single row group, its
#     peak memory against the 16 files' (the row group is read whole);
#   - many clusters: CR2 with G = 1e6 clusters (quick: 1e5) at n = 1e7
#     (quick: 1e6), its peak against the 16 files' of G = 1e4 and against
#     the G (p (p + 1) / 2 + p) doubles of its per-cluster sums;
#   - workers: the fit from the files with future's multisession plan of
#     1, 2 and 4 workers, n = 1e7 (quick: 1e6), and 1 and 4 with
#     R_VSIZE=1G;
#   - with --with-duckdb, the fit from the files through duckdb's reader;
#   - PostgreSQL (n = 5e6; quick: 2e5): the fit + HC0 in place (one
#     process; 8 query shards on 8 workers), dbGetQuery() of the table and
#     the fit + HC0 of the data frame, each in a fresh process;
#     biglm::bigglm(sandwich = TRUE) (HC0 only); the engine's own scan of
#     the columns (one SELECT sum(...)) as the floor of one pass.

sources_sizes <- function(quick) {
  if (quick) list(small = 1e5, large = 1e6, per_row = 1e6, workers = 1e6, postgres = 2e5, many = 1e5)
  else list(small = 1e6, large = 1e8, per_row = 1e7, workers = 1e7, postgres = 5e6, many = 1e6)
}
sources_G <- 10000L
sources_files <- 16L
sources_formula <- y ~ x1 + x2 + x3 + x4 + x5 + x6 + x7 + x8 + x9
sources_memory_kb <- 20e6
# Row groups of one block of rows at every size, so that the chunks read
# (and their temporaries) are alike at 1e6 and at 1e8 rows.
sources_row_group <- 65536L

sources_row <- function(what, n, seconds, note = "") {
  message(sprintf("sources: %-58s n = %s  %s%s", what, fmt_n(n),
                  if (is.na(seconds)) "-" else sprintf("%.2f s", seconds),
                  if (nzchar(note)) paste0("  (", note, ")") else ""))
  data.frame(what = what, n = n, seconds = seconds, note = note)
}

bench_sources <- function(quick) {
  suppressPackageStartupMessages(library(Quorvantis))
  for (pkg in c("nanoparquet", "future", "DBI")) if (!install_peer(pkg)) stop("the sources section needs ", pkg)
  sizes <- sources_sizes(quick)
  dirs <- lapply(setNames(nm = unique(c(sizes$small, sizes$large, sizes$per_row, sizes$workers))), sources_dir)
  memory <- lapply(c(small = sizes$small, large = sizes$large), function(n) sources_memory(n, dirs[[format(n)]]))
  memory_ml <- lapply(c(small = sizes$small, large = sizes$large),
                      function(n) sources_memory(n, dirs[[format(n)]], "logit_ml"))
  per_row <- sources_per_row(sizes$per_row, dirs[[format(sizes$per_row)]])
  one_group <- sources_one_group(sizes$per_row, dirs[[format(sizes$per_row)]])
  many <- sources_many_clusters(sizes$per_row, sizes$many)
  workers <- sources_workers(sizes$workers, dirs[[format(sizes$workers)]])
  postgres <- sources_postgres(sizes$postgres)
  duck <- if ("--with-duckdb" %in% commandArgs(TRUE)) sources_duckdb(sizes$per_row, dirs[[format(sizes$per_row)]])
  tab <- do.call(rbind, c(lapply(memory, `[[`, "row"), lapply(memory_ml, `[[`, "row"), per_row$rows, one_group$rows, many$rows, workers, postgres,
                          duck))
  peaks <- list(files = per_row$peak, one_group = one_group$peak, group_bytes = one_group$bytes, many = many$peak,
                many_bytes = many$bytes)
  list(targets = rbind(sources_targets(tab, memory, peaks, sizes), sources_ml_target(memory_ml, sizes)),
       report = sources_report(tab, memory, sizes))
}

# The directory of the 16 files of n rows (with `G` clusters, and rows per
# row group), written by a child process when it is not there yet.
sources_dir <- function(n, G = sources_G, group = sources_row_group, files = sources_files) {
  dir <- file.path(tempdir(), "..", sprintf("quorvantis-bench-parquet-%s-rg%s%s%s", fmt_n(n), fmt_n(group),
                                             if (G != sources_G) paste0("-G", fmt_n(G)) else "",
                                             if (files != sources_files) paste0("-files", files) else ""))
  dir <- normalizePath(dir, mustWork = FALSE)
  if (length(list.files(dir, "[.]parquet$")) != files) {
    res <- run_limited_child(child_args("sources_write_child", c(format(n, scientific = FALSE), dir, G, group, files)),
                             7200, sources_memory_kb)
    if (res$status != 0) stop("writing the Parquet files failed: ", paste(utils::tail(res$log, 3), collapse = " "))
  }
  dir
}

# The files in parts of n / files rows (x1..x9 standard normal, y from the
# logistic mean, cluster id drawn uniformly from G), part k from seed k,
# in row groups of `group` rows.
sources_write_child <- function(args) {
  n <- as.numeric(args[1]); dir <- args[2]
  G <- if (length(args) >= 3) as.integer(args[3]) else sources_G
  group <- if (length(args) >= 4) as.numeric(args[4]) else sources_row_group
  files <- if (length(args) >= 5) as.integer(args[5]) else sources_files
  dir.create(dir, showWarnings = FALSE, recursive = TRUE)
  per <- ceiling(n / files)
  beta <- c(-0.5, seq(-0.3, 0.3, length.out = fit_p - 1L))
  for (k in seq_len(files)) {
    m <- min(per, n - (k - 1) * per)
    set.seed(k)
    df <- as.data.frame(matrix(rnorm(m * (fit_p - 1L)), m))
    names(df) <- paste0("x", seq_len(fit_p - 1L))
    eta <- beta[1]
    for (j in seq_len(fit_p - 1L)) eta <- eta + beta[j + 1L] * df[[j]]
    df$y <- as.double(runif(m) < plogis(eta))
    df$id <- sample.int(G, m, replace = TRUE)
    nanoparquet::write_parquet(df, file.path(dir, sprintf("part-%02d.parquet", k)),
                               options = nanoparquet::parquet_options(num_rows_per_row_group = as.integer(min(group, m))))
    rm(df, eta)
    invisible(gc())
  }
}

sources_paths <- function(dir) sort(list.files(dir, "[.]parquet$", full.names = TRUE))

# Fit, HC3, CR2 and Satterthwaite from the files in one process, by
# `fitter` (logit_ls or logit_ml): its time and the peak of its resident
# memory.
sources_memory <- function(n, dir, fitter = "logit_ls") {
  what <- paste0(if (fitter != "logit_ls") paste0(fitter, "(): "), "fit + HC3 + CR2 + Satterthwaite, 16 files")
  res <- run_limited_child(child_args("sources_memory_child", c(dir, fitter)), 7200, sources_memory_kb)
  line <- grep("^MEMORY ", res$log, value = TRUE)
  if (!length(line)) {
    return(list(row = sources_row(what, n, NA, child_failure(res, 7200)), peak = NA_real_))
  }
  f <- as.numeric(strsplit(line[length(line)], " ")[[1]][-1])
  list(row = sources_row(what, n, f[1], sprintf("peak memory %.2f GB; %d passes of the fit", f[2] / 1e9, f[3])),
       peak = f[2])
}

sources_memory_child <- function(args) {
  suppressPackageStartupMessages(library(Quorvantis))
  rows <- parquet_rows(sources_paths(args[1]))
  fitter <- getExportedValue("Quorvantis", if (length(args) >= 2) args[2] else "logit_ls")
  t <- system.time({
    fit <- fitter(sources_formula, data = rows, cluster = ~ id)
    vcov(fit, type = "HC3")
    vcov(fit, type = "CR2")
    robust_coef_test(fit, type = "CR2")
  })[["elapsed"]]
  cat(sprintf("MEMORY %.3f %.0f %d\n", t, status_kb("VmHWM") * 1024, fit$iter))
}

# Fit + CR2 from the files and on the data frame in memory (read from the
# same files before the clock starts), each in a fresh process; the files'
# peak memory too.
sources_per_row <- function(n, dir) {
  run <- function(mode) {
    res <- run_limited_child(child_args("sources_per_row_child", c(dir, mode)), 7200, sources_memory_kb)
    line <- grep("^TIMES ", res$log, value = TRUE)
    if (!length(line)) return(list(seconds = NA_real_, peak = NA_real_, note = child_failure(res, 7200)))
    f <- as.numeric(strsplit(line[length(line)], " ")[[1]][-1])
    list(seconds = f[1], peak = f[2], note = sprintf("peak memory %.2f GB; %d passes of the fit", f[2] / 1e9, f[3]))
  }
  memory <- run("memory")
  files <- run("files")
  list(rows = list(sources_row("fit + CR2 on the data frame in memory", n, memory$seconds, "a fresh process"),
                   sources_row("fit + CR2 from 16 Parquet files", n, files$seconds, files$note)),
       peak = files$peak)
}

sources_per_row_child <- function(args) {
  suppressPackageStartupMessages(library(Quorvantis))
  paths <- sources_paths(args[1])
  data <- if (args[2] == "memory") {
    do.call(rbind, lapply(paths, nanoparquet::read_parquet, options = nanoparquet::parquet_options(class = "data.frame")))
  } else parquet_rows(paths)
  reset_peak_rss()
  t <- system.time({
    fit <- logit_ls(sources_formula, data = data, cluster = ~ id)
    vcov(fit, type = "CR2")
  })[["elapsed"]]
  cat(sprintf("TIMES %.4f %.0f %d\n", t, status_kb("VmHWM") * 1024, fit$iter))
}

# The rows of the per-row files as one file of a single row group: fit +
# CR2 and the peak memory, and the row group's size in memory.
sources_one_group <- function(n, dir) {
  one <- sources_dir(n, group = n, files = 1L)
  res <- run_limited_child(child_args("sources_per_row_child", c(one, "files")), 7200, sources_memory_kb)
  line <- grep("^TIMES ", res$log, value = TRUE)
  bytes <- n * 11 * 8
  if (!length(line)) {
    return(list(rows = list(sources_row("fit + CR2 from one file of one row group", n, NA, child_failure(res, 7200))),
                peak = NA_real_, bytes = bytes))
  }
  f <- as.numeric(strsplit(line[length(line)], " ")[[1]][-1])
  list(rows = list(sources_row("fit + CR2 from one file of one row group", n, f[1],
                               sprintf("peak memory %.2f GB; the row group %.2f GB in memory", f[2] / 1e9, bytes / 1e9))),
       peak = f[2], bytes = bytes)
}

# CR2 with G clusters (16 files of n rows): its time and peak memory, and
# the size of its per-cluster sums.
sources_many_clusters <- function(n, G) {
  dir <- sources_dir(n, G = G)
  res <- run_limited_child(child_args("sources_per_row_child", c(dir, "files")), 7200, sources_memory_kb)
  line <- grep("^TIMES ", res$log, value = TRUE)
  bytes <- G * (fit_p * (fit_p + 1) / 2 + fit_p) * 8
  what <- sprintf("fit + CR2 from 16 files, G = %s clusters", fmt_n(G))
  if (!length(line)) return(list(rows = list(sources_row(what, n, NA, child_failure(res, 7200))), peak = NA_real_,
                                 bytes = bytes))
  f <- as.numeric(strsplit(line[length(line)], " ")[[1]][-1])
  list(rows = list(sources_row(what, n, f[1], sprintf("peak memory %.2f GB; its per-cluster sums %.2f GB",
                                                      f[2] / 1e9, bytes / 1e9))),
       peak = f[2], bytes = bytes)
}

# The fit from the files with 1, 2 and 4 multisession workers (the
# sequential plan for 1), medians of 3, and whether the bits agree; 1 and 4
# again in processes started with R_VSIZE=1G (workers inherit it), whose
# larger vector heap spares most of R's garbage collections: a fresh
# session collects after every few blocks of rows otherwise.
sources_workers <- function(n, dir) {
  settings <- list(list(w = 1L), list(w = 2L), list(w = 4L),
                   list(w = 1L, env = "R_VSIZE=1G"), list(w = 4L, env = "R_VSIZE=1G"))
  lapply(settings, function(set) {
    what <- sprintf("logit_ls() from 16 files, %d worker(s)%s", set$w,
                    if (is.null(set$env)) "" else paste0(", ", set$env))
    res <- run_limited_child(child_args("sources_workers_child", c(dir, set$w)), 7200, sources_memory_kb,
                             env = set$env)
    line <- grep("^WORKERS ", res$log, value = TRUE)
    if (!length(line)) return(sources_row(what, n, NA, child_failure(res, 7200)))
    f <- strsplit(line[length(line)], " ")[[1]]
    sources_row(what, n, as.numeric(f[2]), paste("coefficients md5", f[3]))
  })
}

sources_workers_child <- function(args) {
  suppressPackageStartupMessages(library(Quorvantis))
  w <- as.integer(args[2])
  if (w > 1L) future::plan(future::multisession, workers = w)
  rows <- parquet_rows(sources_paths(args[1]))
  t <- fit_times(list(fit = function() logit_ls(sources_formula, data = rows)))$fit
  f <- tempfile()
  saveRDS(coef(t$value), f, version = 2)
  cat(sprintf("WORKERS %.4f %s\n", t$seconds, unname(tools::md5sum(f))))
}

# On one PostgreSQL table: logit_ls + HC0 in place (one process, and 8
# query shards on 8 workers), dbGetQuery() and the fit in memory, bigglm,
# and the engine's scan; each timing in a fresh process.
sources_postgres <- function(n) {
  port <- sources_postgres_port()
  if (is.na(port)) {
    note("no PostgreSQL server could be started (tools/postgres.sh): the PostgreSQL rows are missing")
    return(list())
  }
  if (!install_peer("biglm")) note("biglm could not be installed: its row is missing")
  run <- function(mode) {
    res <- run_limited_child(child_args("sources_postgres_child", c(format(n, scientific = FALSE), port, mode)),
                             7200, sources_memory_kb)
    line <- grep("^POSTGRES ", res$log, value = TRUE)
    if (!length(line)) return(list(f = rep(NA_real_, 3), note = child_failure(res, 7200)))
    list(f = as.numeric(strsplit(line[length(line)], " ")[[1]][-1]), note = "")
  }
  scan <- run("scan")
  place <- run("place")
  pull <- run("pull")
  workers <- run("workers")
  big <- run("biglm")
  list(sources_row("engine scan: SELECT sum() of the 10 columns", n, scan$f[1], scan$note),
       sources_row("logit_ls() + HC0 from PostgreSQL in place, one process", n, place$f[1],
                   if (nzchar(place$note)) place$note else sprintf("%.0f passes of the fit", place$f[2])),
       sources_row("dbGetQuery() of the table + logit_ls() + HC0 in memory", n, pull$f[1], pull$note),
       sources_row("logit_ls() + HC0 from PostgreSQL, 8 query shards on 8 workers", n, workers$f[1], workers$note),
       sources_row("biglm::bigglm(sandwich = TRUE), gaussian(link = \"logit\")", n, big$f[1],
                   if (nzchar(big$note)) big$note else sprintf("HC0 only; largest coefficient difference from logit_ls %.1e", big$f[2])))
}

sources_postgres_port <- function() {
  out <- suppressWarnings(system2("sh", c(shQuote(file.path(dirname(bench_dir), "tools", "postgres.sh")), "start"),
                                  stdout = TRUE))
  line <- grep("^QUORVANTIS_PG_PORT=", out, value = TRUE)
  if (!is.null(attr(out, "status")) || !length(line)) NA_integer_ else as.integer(sub(".*=", "", line))
}

sources_postgres_child <- function(args) {
  suppressPackageStartupMessages({ library(Quorvantis); library(DBI) })
  n <- as.numeric(args[1]); port <- as.integer(args[2]); mode <- args[3]
  open <- function() DBI::dbConnect(RPostgreSQL::PostgreSQL(), dbname = "quorvantis", host = "localhost", port = port,
                               user = "quorvantis", password = "quorvantis")
  con <- open()
  table <- sprintf("bench_%s", fmt_n(n))
  complete <- dbExistsTable(con, table) &&
    dbGetQuery(con, sprintf("SELECT count(*) AS rows FROM %s", table))$rows == n
  if (!complete) {
    if (dbExistsTable(con, table)) dbRemoveTable(con, table)
    d <- fit_data(n)$df
    d$key <- seq_len(n)
    dbCreateTable(con, table, d)
    for (from in seq(1, n, by = 5e5)) {  # doubles as 17 digits, exact (not RPostgreSQL's 15)
      part <- d[from:min(n, from + 5e5 - 1), ]
      for (j in which(vapply(part, is.double, NA))) part[[j]] <- sprintf("%.17g", part[[j]])
      dbWriteTable(con, table, part, append = TRUE, row.names = FALSE)
    }
    dbExecute(con, sprintf("CREATE INDEX ON %s (key)", table))
    dbExecute(con, sprintf("ANALYZE %s", table))
    rm(d, part)
  }
  form <- sources_formula
  chunk <- 5e5
  in_place <- function(rows) {
    fit <- logit_ls(form, data = rows)
    vcov(fit, type = "HC0")
    fit
  }
  out <- switch(mode,
    scan = system.time(dbGetQuery(con, sprintf("SELECT %s FROM %s",
      paste(sprintf("sum(%s)", c(paste0("x", 1:9), "y", "g")), collapse = ", "), table)))[["elapsed"]],
    place = {
      t <- system.time(fit <- in_place(db_rows(open, table, order_by = "key", chunk_rows = chunk)))[["elapsed"]]
      c(t, fit$iter)
    },
    pull = system.time({
      df <- dbGetQuery(con, sprintf("SELECT * FROM %s ORDER BY key", table))
      fit <- logit_ls(form, data = df)
      vcov(fit, type = "HC0")
    })[["elapsed"]],
    workers = {
      bounds <- round(seq(0, n, length.out = 9))
      shards <- lapply(1:8, function(k) db_rows(open, sql = sprintf(
        "SELECT * FROM %s WHERE key > %.0f AND key <= %.0f ORDER BY key", table, bounds[k], bounds[k + 1]),
        chunk_rows = chunk))
      future::plan(future::multisession, workers = 8)
      t <- system.time(fit8 <- in_place(do.call(shard_rows, shards)))[["elapsed"]]
      future::plan(future::sequential)
      one <- in_place(db_rows(open, table, order_by = "key", chunk_rows = chunk))
      if (!identical(coef(one), coef(fit8))) stop("8 workers gave other bits than one process")
      t
    },
    biglm = {
      if (!requireNamespace("biglm", quietly = TRUE)) c(NA, NA) else {
        # (bigglm's database method reads every variable named in its other
        # arguments as a column: its start stays the default, zero)
        t <- system.time(big <- biglm::bigglm(form, data = con, tablename = table, chunksize = chunk,
                                              family = gaussian(link = "logit"), sandwich = TRUE,
                                              maxit = 20))[["elapsed"]]
        fit <- logit_ls(form, data = db_rows(open, table, order_by = "key", chunk_rows = chunk))
        c(t, max(abs(coef(big) - coef(fit))))
      }
    })
  cat("POSTGRES", sprintf("%.4g", out), "\n")
  dbDisconnect(con)
}

sources_targets <- function(tab, memory, peaks, sizes) {
  time_of <- function(what, n) {
    i <- which(tab$what == what & tab$n == n)
    if (length(i)) tab$seconds[i[1]] else NA_real_
  }
  mem_ratio <- memory$large$peak / memory$small$peak
  per_row <- time_of("fit + CR2 from 16 Parquet files", sizes$per_row) /
    time_of("fit + CR2 on the data frame in memory", sizes$per_row)
  in_place <- time_of("logit_ls() + HC0 from PostgreSQL in place, one process", sizes$postgres) /
    time_of("dbGetQuery() of the table + logit_ls() + HC0 in memory", sizes$postgres)
  group <- (peaks$one_group - peaks$files) / peaks$group_bytes
  many <- (peaks$many - peaks$files) / peaks$many_bytes
  cores <- parallel::detectCores()
  one <- time_of("logit_ls() from 16 files, 1 worker(s)", sizes$workers)
  speed <- function(w) one / time_of(sprintf("logit_ls() from 16 files, %d worker(s)", w), sizes$workers)
  big <- time_of("biglm::bigglm(sandwich = TRUE), gaussian(link = \"logit\")", sizes$postgres) /
    time_of("logit_ls() + HC0 from PostgreSQL, 8 query shards on 8 workers", sizes$postgres)
  big1 <- time_of("biglm::bigglm(sandwich = TRUE), gaussian(link = \"logit\")", sizes$postgres) /
    time_of("logit_ls() + HC0 from PostgreSQL in place, one process", sizes$postgres)
  rbind(
    target_row(sprintf("peak memory at n = %s / at n = %s", fmt_n(sizes$large), fmt_n(sizes$small)), "<= 1.5",
               sprintf("%.2f", mem_ratio), "fit + HC3 + CR2 + Satterthwaite, 16 files", mem_ratio, mem_ratio <= 1.5),
    target_row("fit + CR2 per row, Parquet / in memory", "<= 2", sprintf("%.2f", per_row), fmt_n(sizes$per_row),
               per_row, per_row <= 2),
    target_row("PostgreSQL in place / dbGetQuery() + in memory", "<= 1.5", sprintf("%.2f", in_place),
               fmt_n(sizes$postgres), in_place, in_place <= 1.5),
    target_row("peak beyond the 16 files', one row group / the row group's size", "<= 1.5", sprintf("%.2f", group),
               fmt_n(sizes$per_row), group, group <= 1.5),
    target_row(sprintf("peak beyond G = %s's, G = %s / their per-cluster sums", fmt_n(sources_G), fmt_n(sizes$many)),
               "<= 2", sprintf("%.2f", many), fmt_n(sizes$per_row), many, many <= 2),
    target_row("2 workers over 1", sprintf(">= %.1f", 0.7 * min(2, cores)), sprintf("%.2f", speed(2)),
               fmt_n(sizes$workers), speed(2), speed(2) >= 0.7 * min(2, cores)),
    target_row("4 workers over 1", sprintf(">= %.1f", 0.7 * min(4, cores)), sprintf("%.2f", speed(4)),
               fmt_n(sizes$workers), speed(4), speed(4) >= 0.7 * min(4, cores)),
    target_row("bigglm(sandwich = TRUE) / logit_ls + HC0, PostgreSQL", ">= 10",
               sprintf("%.2f (one process: %.2f)", big, big1), fmt_n(sizes$postgres), big, big >= 10))
}

# Logistic regression by maximum likelihood from the files: its memory
# bound is the least-squares fit's.
sources_ml_target <- function(memory_ml, sizes) {
  ratio <- memory_ml$large$peak / memory_ml$small$peak
  target_row(sprintf("logit_ml(): peak memory at n = %s / at n = %s", fmt_n(sizes$large), fmt_n(sizes$small)),
             "<= 1.5", sprintf("%.2f", ratio), "fit + HC3 + CR2 + Satterthwaite, 16 files", ratio, ratio <= 1.5)
}

sources_report <- function(tab, memory, sizes) {
  shown <- tab
  shown$n <- fmt_n(shown$n)
  shown$seconds <- ifelse(is.na(shown$seconds), "-", sprintf("%.2f", shown$seconds))
  c("## Times", "", md_table(shown), "",
    sprintf(paste("Machine: %d cores (parallel::detectCores()); load average at the end %s. The files are",
                  "%d Parquet files of x1..x9, y and a cluster id (G = %d), written by nanoparquet in row groups",
                  "of %d rows."), parallel::detectCores(), loadavg(), sources_files, sources_G, sources_row_group), "",
    paste("sparklyr, for comparison (from its documentation; Spark cannot be installed here):",
          "`ml_logistic_regression()` reports no standard errors, and `ml_generalized_linear_regression()`",
          "model-based ones only; neither gives HC or cluster-robust covariances."), "")
}

# With --with-duckdb (duckdb is installed from source when missing: 30-60
# minutes): the fit from the same files read by duckdb's Parquet reader in
# their order, against nanoparquet's, and whether the bits agree.
sources_duckdb <- function(n, dir) {
  Sys.setenv(MAKEFLAGS = paste0("-j", max(1L, parallel::detectCores() - 1L)))
  if (!install_peer("duckdb")) {
    note("duckdb could not be installed: its rows are missing")
    return(list())
  }
  res <- run_limited_child(child_args("sources_duckdb_child", dir), 7200, sources_memory_kb)
  line <- grep("^DUCKDB ", res$log, value = TRUE)
  if (!length(line)) return(list(sources_row("logit_ls() from the files through duckdb", n, NA, child_failure(res, 7200))))
  f <- strsplit(line[length(line)], " ")[[1]]
  list(sources_row("logit_ls() from the files through duckdb", n, as.numeric(f[2]),
                   paste("the bits of nanoparquet's:", f[3])))
}

sources_duckdb_child <- function(args) {
  suppressPackageStartupMessages(library(Quorvantis))
  paths <- sources_paths(args[1])
  con <- DBI::dbConnect(getExportedValue("duckdb", "duckdb")())
  sql <- sprintf("SELECT * FROM read_parquet([%s], filename = true, file_row_number = true) ORDER BY filename, file_row_number",
                 paste0("'", paths, "'", collapse = ", "))
  t <- fit_times(list(fit = function() logit_ls(sources_formula, data = db_rows(con, sql = sql))))$fit
  same <- identical(coef(t$value), coef(logit_ls(sources_formula, data = parquet_rows(paths))))
  cat(sprintf("DUCKDB %.4f %s\n", t$seconds, same))
}

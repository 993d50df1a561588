# Shards on future's worker processes: the same bits as in one session for
# any number of workers, and a worker's failure named by its shard.

test_that("1, 2 and more worker processes give the bits of one session", {
  skip_without("future", "nanoparquet", "DBI", "RSQLite")
  d <- source_data()
  files <- parquet_parts(d, c(20000L, 65536L, 100001L), group = 30000L)
  db <- sqlite_file(d)
  queries <- lapply(list(c(1, 70000), c(70001, 150000)), function(r) {
    db_rows(sqlite_opener(db), sql = sprintf("SELECT * FROM t WHERE key BETWEEN %d AND %d ORDER BY key", r[1], r[2]))
  })
  expected <- source_results(parquet_rows(files))
  expected_ml <- source_results(parquet_rows(files), fitter = logit_ml)
  old <- future::plan()
  on.exit(future::plan(old), add = TRUE)
  # 2 and 4 workers, or as many as there are cores (more would only warn)
  for (workers in unique(c(2L, min(4L, max(2L, future::availableCores()))))) {
    future::plan(future::multisession, workers = workers)
    expect_identical(source_results(parquet_rows(files)), expected, label = paste(workers, "workers, files"))
    expect_identical(source_results(do.call(shard_rows, queries)), expected,
                     label = paste(workers, "workers, queries"))
    expect_identical(source_results(parquet_rows(files), fitter = logit_ml), expected_ml,
                     label = paste(workers, "workers, files, logit_ml"))
  }
  # runs cut down to one shard each (as for large per-cluster sums): the same sums
  fit <- logit_ls(source_formula, data = parquet_rows(files), weights = w, cluster = ~ id)
  model <- Quorvantis:::fit_model(fit)
  compute <- function(d) list(J = Quorvantis:::block_kernel(d$X, rep(0.5, nrow(d$X)), d$y, d$w, TRUE)$J)
  pass <- function(run_shards) Quorvantis:::source_pass(model, compute, Quorvantis:::add_sums, run_shards)
  here <- pass(Quorvantis:::run_shards_here)
  for (bytes in c(0, 1e12)) {
    expect_identical(pass(function(...) Quorvantis:::run_shards_on_workers(..., block_bytes = bytes)), here,
                     label = paste("runs for blocks of", bytes, "bytes"))
  }
  # another clustering, read again from the shards on the workers
  d$g <- d$key %% 41
  files <- parquet_parts(d, c(20000L, 65536L, 100001L), group = 30000L)
  fit <- logit_ls(source_formula, data = parquet_rows(files), weights = w, cluster = ~ id)
  future::plan(future::sequential)
  alone <- logit_ls(source_formula, data = parquet_rows(files), weights = w, cluster = ~ id)
  future::plan(future::multisession, workers = 2L)
  expect_identical(vcov(fit, cluster = ~ g + id, type = "CR2"), vcov(alone, cluster = ~ g + id, type = "CR2"))
})

test_that("a worker that cannot read its shard stops the fit, naming the shard", {
  skip_without("future", "nanoparquet", "DBI", "RSQLite")
  d <- source_data(20000L)
  files <- parquet_parts(d, c(5000L, 10000L))
  old <- future::plan()
  on.exit(future::plan(old), add = TRUE)
  future::plan(future::multisession, workers = 2L)
  writeLines("not a Parquet file", files[3])
  err <- expect_error(logit_ls(source_formula, data = parquet_rows(files), weights = w), class = "quorvantis_error")
  expect_match(conditionMessage(err), files[3], fixed = TRUE)
  # a worker sees the snapshot of this session's fits, and says so when it cannot
  files <- parquet_parts(d, c(5000L, 10000L))
  fit <- logit_ls(source_formula, data = parquet_rows(files), weights = w)
  unlink(fit$snapshot$dir, recursive = TRUE)
  expect_error(vcov(fit, type = "HC3"), "snapshot of the rows .* is not there", class = "quorvantis_source")
  # connections a worker cannot open
  db <- sqlite_file(d)
  con <- DBI::dbConnect(RSQLite::SQLite(), db)
  on.exit(DBI::dbDisconnect(con), add = TRUE)
  expect_error(logit_ls(source_formula, data = shard_rows(db_rows(con, "t", order_by = "key"), d)),
               "cannot use", class = "quorvantis_bad_input")
  assign("quorvantis_test_path", db, envir = globalenv())
  on.exit(rm("quorvantis_test_path", envir = globalenv()), add = TRUE)
  uses_global <- eval(quote(function() DBI::dbConnect(RSQLite::SQLite(), quorvantis_test_path)), globalenv())
  err <- expect_error(logit_ls(source_formula, data = shard_rows(db_rows(uses_global, "t", order_by = "key"), d)),
                      class = "quorvantis_bad_input")
  expect_match(conditionMessage(err), "uses 'quorvantis_test_path' from the global environment")
  carried <- local({
    p <- db
    function() DBI::dbConnect(RSQLite::SQLite(), p)
  })
  expect_identical(coef(logit_ls(source_formula, data = db_rows(carried, "t", order_by = "key"), weights = w)),
                   coef(logit_ls(source_formula, data = shard_rows(d), weights = w)))
})

test_that("the shards are cut into runs of consecutive shards, one per worker, of about equal rows", {
  `%||%` <- function(a, b) if (is.null(a)) b else a
  runs <- function(size, width, max) Quorvantis:::worker_runs(size, width, max)
  cases <- list(
    list(size = rep(1, 16), width = 4L, runs = list(1:4, 5:8, 9:12, 13:16)),
    list(size = rep(1, 3), width = 4L, runs = list(1L, 2L, 3L)),
    list(size = c(10, 1, 1, 1, 1, 10), width = 2L, runs = list(1:3, 4:6)),
    list(size = c(100, 1, 1, 1), width = 2L, runs = list(1L, 2:4)),
    list(size = c(0, 0, 0), width = 2L, runs = list(1L, 2:3)),
    list(size = rep(5, 7), width = 1L, runs = list(1:7)),
    # runs held to 10 rows of results, unless a shard alone is more
    list(size = rep(4, 8), width = 2L, max = 10, runs = list(1:2, 3:4, 5:6, 7:8)),
    list(size = c(30, 1, 1, 30), width = 1L, max = 10, runs = list(1L, 2:3, 4L)))
  for (case in cases) {
    expect_identical(runs(case$size, case$width, case$max %||% Inf), case$runs,
                     label = paste(deparse(case$size), "on", case$width, "workers"))
  }
})

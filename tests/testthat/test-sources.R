# Reading rows from sources: a source is read once, so what changes in it
# after the fit changes nothing the fit computes; a clustering read from it
# again checks its rows; errors of sources that are wrong name the file,
# table or shard, and no result comes back.

# A fit's results that read its snapshot: the leverage types, CR2 and its
# tests, and another clustering read from the source.
snapshot_results <- function(fit) {
  list(hc3 = vcov(fit, type = "HC3"), cr2 = vcov(fit, type = "CR2"), tests = robust_coef_test(fit),
       htz = robust_wald_test(fit, c("fb", "fc")))
}

test_that("a source changed after the fit changes nothing the fit computes", {
  skip_without("nanoparquet")
  d <- source_data()
  cases <- list(
    "outcomes flipped" = function(p) { p$y[1:5000] <- 1 - p$y[1:5000]; p },
    "more rows" = function(p) rbind(p, p[1:100, ]),
    "fewer rows" = function(p) p[-(1:10), ],
    "a new factor level" = function(p) { p$f[5] <- "z"; p },
    "a column of another type" = function(p) { p$x <- as.character(p$x); p },
    "the file removed" = NULL)
  reference <- NULL
  for (name in names(cases)) {
    paths <- parquet_parts(d, 75000L)
    fit <- logit_ls(source_formula, data = parquet_rows(paths), weights = w, cluster = ~ id)
    reference <- reference %||% snapshot_results(fit)
    change <- cases[[name]]
    if (is.null(change)) file.remove(paths[2]) else nanoparquet::write_parquet(change(d[75001:nrow(d), ]), paths[2])
    expect_identical(snapshot_results(fit), reference, label = name)
  }
})

test_that("a database updated after the fit changes nothing the fit computes", {
  skip_without("DBI")
  d <- source_data()
  open <- postgres_opener()
  table <- database_table(open, d)
  rows <- db_rows(open, table, order_by = "key", chunk_rows = 20000L)
  fit <- logit_ls(source_formula, data = rows, weights = w, cluster = ~ id)
  before <- snapshot_results(fit)
  con <- open()
  DBI::dbExecute(con, sprintf("UPDATE %s SET y = 1 - y WHERE key <= 3000", DBI::dbQuoteIdentifier(con, table)))
  DBI::dbDisconnect(con)
  expect_identical(snapshot_results(fit), before)
  # a clustering read again finds the rows changed, naming the table and the block
  err <- expect_error(vcov(fit, cluster = ~ w), class = "quorvantis_source")
  expect_match(conditionMessage(err), paste0("Row 1 of table '", table, "' \\(in block 1 of the rows taking part\\)"))
})

test_that("another clustering reads the source again, checking that its rows are the fit's", {
  skip_without("nanoparquet")
  d <- source_data()
  d$g <- d$key %% 37
  d$big <- d$key %% 1000
  cases <- list(
    "rewritten with the same rows" = list(change = function(p) p),
    "outcomes flipped" = list(change = function(p) { p$y[100:110] <- 1 - p$y[100:110]; p },
                              message = "Row 100 of .* \\(in block 2 of the rows taking part\\) is not the row"),
    "a weight changed" = list(change = function(p) { p$w[70000] <- 5; p }, message = "Row 70000 of .* block 3 of"),
    "more rows" = list(change = function(p) rbind(p, p[1:3, ]), message = "has more rows that take part"),
    "fewer rows" = list(change = function(p) p[seq_len(nrow(p) - 3L), ],
                        message = "but had [0-9]+ when the model was fitted"),
    "a column of another type" = list(change = function(p) { p$x <- as.character(p$x); p },
                                      message = "Column 'x' is character .* but numeric when the model was fitted"),
    "a new factor level" = list(change = function(p) { p$f[7] <- "z"; p }, message = "new level"))
  mem <- logit_ls(source_formula, data = d, weights = w, cluster = ~ id)
  for (name in names(cases)) {
    paths <- parquet_parts(d, 75000L, group = 20000L)
    fit <- logit_ls(source_formula, data = parquet_rows(paths), weights = w, cluster = ~ id)
    nanoparquet::write_parquet(cases[[name]]$change(d[75001:nrow(d), ]), paths[2])
    if (is.null(cases[[name]]$message)) {
      expect_equal(vcov(fit, cluster = ~ g, type = "CR1"), vcov(mem, cluster = ~ g, type = "CR1"), tolerance = 1e-8)
      next
    }
    err <- expect_error(vcov(fit, cluster = ~ g, type = "CR1"), class = "quorvantis_source", label = name)
    expect_match(conditionMessage(err), cases[[name]]$message, label = name)
    expect_match(conditionMessage(err), paths[2], fixed = TRUE, label = name)
    # nothing was added: the clustering is read again next time
    expect_false("g" %in% names(fit$snapshot$clusters), label = name)
    expect_identical(vcov(fit, type = "CR1"), vcov(fit, type = "CR1"), label = name)
  }
})

test_that("a fit's snapshot goes with the fit, and a fit whose snapshot is gone says so", {
  skip_without("nanoparquet")
  d <- source_data(80000L)
  fit <- logit_ls(source_formula, data = parquet_rows(parquet_parts(d)), weights = w, cluster = ~ id)
  dir <- fit$snapshot$dir
  expect_true(dir.exists(dir))
  expect_true(startsWith(dir, normalizePath(tempdir())))
  rm(fit)
  gc()
  expect_false(dir.exists(dir))
  # a fit that fails leaves none
  before <- list.files(tempdir(), "^quorvantis-rows-")
  expect_error(logit_ls(source_formula, data = shard_rows(d), weights = w, cluster = ~ nothing))
  expect_identical(list.files(tempdir(), "^quorvantis-rows-"), before)
  # elsewhere when asked for
  elsewhere <- tempfile("snapshots-")
  dir.create(elsewhere)
  withr_options <- options(quorvantis.snapshot_dir = elsewhere)
  on.exit(options(withr_options))
  fit <- logit_ls(source_formula, data = shard_rows(d), weights = w)
  expect_identical(dirname(fit$snapshot$dir), normalizePath(elsewhere))
  # a saved fit read in a session without its snapshot
  unlink(fit$snapshot$dir, recursive = TRUE)
  err <- expect_error(vcov(fit, type = "HC3"), class = "quorvantis_source")
  expect_match(conditionMessage(err), "snapshot of the rows .* is not there")
  expect_identical(dim(vcov(fit, type = "HC0")), c(4L, 4L))  # the last pass's sums are in the fit
})

test_that("bad sources are refused with errors that name them", {
  skip_without("nanoparquet")
  d <- source_data(2000L)
  other <- d
  other$x <- as.character(other$x)
  paths <- c(parquet_parts(d), parquet_parts(other))
  err <- expect_error(logit_ls(source_formula, data = parquet_rows(paths)), class = "quorvantis_source")
  expect_match(conditionMessage(err), paste0("Column 'x' is character in ", paths[2]), fixed = TRUE)
  expect_error(parquet_rows(c(paths[1], "no-such-file.parquet")), "no-such-file", class = "quorvantis_source")
  expect_error(logit_ls(source_formula, data = parquet_rows(parquet_parts(d[0, ]))),
               "no rows", class = "quorvantis_source")
  expect_error(logit_ls(source_formula, data = parquet_rows(parquet_parts(d[1:3, ]))),
               class = "quorvantis_too_few_rows")
  expect_error(logit_ls(source_formula, data = shard_rows(d), cluster = ~ nothing),
               "cluster column 'nothing'", class = "quorvantis_source")
  expect_error(logit_ls(source_formula, data = shard_rows(d), cluster = ~ id + key), "one clustering column",
               class = "quorvantis_bad_input")
  d$twice <- 2 * d$x
  d$none <- 0
  expect_error(logit_ls(y ~ x + twice, data = shard_rows(d)), "'twice' are aliased", class = "quorvantis_bread")
  expect_error(logit_ls(y ~ x + none, data = shard_rows(d)), "'none' have a zero column", class = "quorvantis_bread")
  # a cluster that is NA on a row taking part, as in memory; on a row of weight zero it may be
  d$id[c(5, 9)] <- NA
  d$w[9] <- 0
  err <- expect_error(logit_ls(source_formula, data = shard_rows(d), weights = w, cluster = ~ id),
                      class = "quorvantis_cluster_na")
  expect_match(conditionMessage(err), "'id' is NA for 1 row\\(s\\) that take part in data frame \\(the first is row 5 of")
  expect_error(logit_ls(source_formula, data = d, weights = w, cluster = ~ id), class = "quorvantis_cluster_na")
  d$w[5] <- 0
  expect_silent(logit_ls(source_formula, data = shard_rows(d), weights = w, cluster = ~ id))
})

test_that("subset keeps what it keeps in memory: not the rows where it is NA", {
  d <- source_data(20000L)
  d$z <- rnorm(nrow(d))
  d$z[seq(3, nrow(d), by = 7)] <- NA  # a column outside the model
  for (keep in list(quote(z > -0.5), quote(is.na(z) | z > 0))) {
    fit <- do.call(logit_ls, list(source_formula, data = shard_rows(d), weights = quote(w), subset = keep))
    mem <- do.call(logit_ls, list(source_formula, data = d, weights = quote(w), subset = keep))
    expect_identical(nobs(fit), as.double(sum(mem$prior.weights > 0)), label = deparse(keep))
    expect_identical(coef(fit), coef(mem), label = deparse(keep))
  }
})

test_that("a source of exactly one block is fitted as in memory, one more row makes two", {
  set.seed(3)
  n <- 65536L
  d <- data.frame(x = rnorm(n + 1L), g = sample(300L, n + 1L, TRUE))
  d$y <- as.numeric(runif(n + 1L) < plogis(0.3 + d$x))
  one <- logit_ls(y ~ x, data = shard_rows(d[seq_len(n), ]), cluster = ~ g)
  mem <- logit_ls(y ~ x, data = d[seq_len(n), ], cluster = ~ g)
  expect_identical(coef(one), coef(mem))
  expect_identical(vcov(one, type = "CR2"), vcov(mem, type = "CR2"))
  two <- logit_ls(y ~ x, data = shard_rows(d), cluster = ~ g)
  expect_false(identical(vcov(two), vcov(logit_ls(y ~ x, data = d, cluster = ~ g))))
  expect_equal(vcov(two), vcov(logit_ls(y ~ x, data = d, cluster = ~ g)), tolerance = 1e-8)
})

test_that("a directory of Parquet files is its files in the order of their names", {
  skip_without("nanoparquet")
  d <- source_data(9000L)
  dir <- tempfile("parts-")
  dir.create(dir)
  for (i in 1:3) nanoparquet::write_parquet(d[(i - 1) * 3000 + 1:3000, ], file.path(dir, sprintf("part-%d.parquet", 4 - i)))
  writeLines("not data", file.path(dir, "notes.txt"))
  rows <- parquet_rows(dir)
  expect_identical(basename(vapply(rows$shards, `[[`, "", "label")), c("part-1.parquet", "part-2.parquet", "part-3.parquet"))
  expect_identical(coef(logit_ls(source_formula, data = rows, weights = w)),
                   coef(logit_ls(source_formula, data = shard_rows(d[c(6001:9000, 3001:6000, 1:3000), ]), weights = w)))
  empty <- tempfile("empty-")
  dir.create(empty)
  expect_error(parquet_rows(empty), "holds no .parquet files", class = "quorvantis_source")
})

test_that("a large row group is read in slices, after a warning of its size", {
  skip_without("nanoparquet")
  d <- source_data(150000L)
  path <- tempfile(fileext = ".parquet")
  nanoparquet::write_parquet(d, path, options = nanoparquet::parquet_options(num_rows_per_row_group = nrow(d)))
  old <- options(warn = 1)
  on.exit(options(old))
  local_bytes <- Quorvantis:::large_group_bytes
  expect_lt(nrow(d) * ncol(d) * 16, local_bytes)  # this one is small: no warning
  expect_no_warning(one <- logit_ls(source_formula, data = parquet_rows(path), weights = w, cluster = ~ id))
  expect_identical(coef(one), coef(logit_ls(source_formula, data = shard_rows(d), weights = w, cluster = ~ id)))
  groups <- Quorvantis:::parquet_row_groups(path)
  expect_identical(groups$rows, as.numeric(nrow(d)))
  expect_warning(Quorvantis:::warn_large_groups(path, list(rows = 3e7, row_bytes = 88)),
                 "hold up to 30,000,000 rows, which are read whole: about 2.5 GB", class = "quorvantis_large_row_group")
})

test_that("database rows: an order of several keys, and errors for a connection that is lost", {
  skip_without("DBI", "RSQLite")
  d <- source_data(30000L)
  d$day <- d$key %/% 1000
  con <- DBI::dbConnect(RSQLite::SQLite(), sqlite_file(d[sample(nrow(d)), ]))
  on.exit(DBI::dbDisconnect(con))
  expect_warning(db_rows(con, "t"), class = "quorvantis_unordered")
  expect_silent(db_rows(con, sql = "select * from t order by key"))
  sorted <- d[order(d$day, -d$key), ]
  fit <- logit_ls(source_formula, data = db_rows(con, "t", order_by = c("day", "key DESC"), chunk_rows = 7000L),
                  weights = w)
  expect_identical(coef(fit), coef(logit_ls(source_formula, data = shard_rows(sorted), weights = w)))
  expect_error(db_rows(con, "t", order_by = c("day", "")), "order_by must be column names", class = "quorvantis_bad_input")
  # a PostgreSQL connection lost during the first pass
  open <- postgres_opener()
  table <- database_table(open, d)
  pg <- open()
  pid <- DBI::dbGetQuery(pg, "SELECT pg_backend_pid() AS pid")$pid
  killer <- open()
  on.exit(DBI::dbDisconnect(killer), add = TRUE)
  lose <- function(key) {
    if (min(key) > 10000 && !is.null(pid)) {
      DBI::dbGetQuery(killer, sprintf("SELECT pg_terminate_backend(%d)", pid))
      pid <<- NULL
    }
    rep(TRUE, length(key))
  }
  here <- y ~ x + f  # subset is evaluated in the rows, then the formula's environment
  err <- expect_error(logit_ls(here, data = db_rows(pg, table, order_by = "key", chunk_rows = 5000L),
                               weights = w, subset = lose(key)), class = "quorvantis_source")
  expect_match(conditionMessage(err), paste0("table '", table, "' in the first pass: the connection was lost after 15000 rows"))
})

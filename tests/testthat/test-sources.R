# Reading rows from sources, and the errors of sources that are wrong or
# change: each names the file, table or shard, and no result comes back.

test_that("a source that changes between passes stops the pass that finds it", {
  skip_without("nanoparquet")
  d <- source_data(6000L)
  paths <- parquet_parts(d, 3000L)
  rewrite <- function(rows) nanoparquet::write_parquet(rows, paths[2])
  cases <- list(
    "a new factor level" = list(change = function(p) { p$f[5] <- "z"; p }, message = "new level"),
    "fewer rows" = list(change = function(p) p[-(1:10), ], message = "changed between passes"),
    "a column of another type" = list(change = function(p) { p$x <- as.character(p$x); p },
                                      message = "changed between passes|character"),
    "a missing file" = list(change = NULL, message = "Cannot read"))
  for (name in names(cases)) {
    nanoparquet::write_parquet(d[3001:6000, ], paths[2])
    fit <- logit_ls(source_formula, data = parquet_rows(paths), weights = w)
    change <- cases[[name]]$change
    if (is.null(change)) file.remove(paths[2]) else rewrite(change(d[3001:6000, ]))
    err <- expect_error(vcov(fit, type = "HC3"), class = "quorvantis_source", label = name)
    expect_match(conditionMessage(err), cases[[name]]$message, label = name)
    expect_match(conditionMessage(err), paths[2], fixed = TRUE, label = name)
    expect_null(fit$cache[["HC3 FALSE"]])
  }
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
  expect_error(logit_ls(source_formula, data = shard_rows(d), cluster = ~ id + key), class = "quorvantis_bad_input")
  d$twice <- 2 * d$x
  d$none <- 0
  expect_error(logit_ls(y ~ x + twice, data = shard_rows(d)), "'twice' are aliased", class = "quorvantis_bread")
  expect_error(logit_ls(y ~ x + none, data = shard_rows(d)), "'none' have a zero column", class = "quorvantis_bread")
})

test_that("database rows: an order is asked for, and a connection lost mid-pass is an error", {
  skip_without("DBI", "RSQLite")
  d <- source_data(30000L)
  con <- DBI::dbConnect(RSQLite::SQLite(), sqlite_file(d))
  expect_warning(db_rows(con, "t"), class = "quorvantis_unordered")
  expect_silent(db_rows(con, sql = "select * from t order by key"))
  fit <- logit_ls(source_formula, data = db_rows(con, "t", order_by = "key", chunk_rows = 5000L), weights = w)
  # the next pass closes the connection after its first chunk
  closing <- function(key) {
    if (key[1L] > 5000 && DBI::dbIsValid(con)) suppressWarnings(DBI::dbDisconnect(con))
    rep(TRUE, length(key))
  }
  source <- db_rows(con, "t", order_by = "key", chunk_rows = 5000L)
  here <- y ~ x + f  # subset is evaluated in the rows, then the formula's environment
  expect_error(logit_ls(here, data = source, weights = w, subset = closing(key)),
               "table 't'", class = "quorvantis_source")
  expect_false(DBI::dbIsValid(con))
  expect_error(vcov(fit, type = "HC2"), "table 't'", class = "quorvantis_source")
})

# Fits to rows read from sources: the same bits from every source, chunk
# size and cut into shards; the estimates of the in-memory fit and of the
# peers; one more pass for the leverage types.

test_that("every source, chunking and cut of the same rows gives the same bits", {
  skip_without("nanoparquet", "DBI", "RSQLite", "dbplyr")
  d <- source_data()
  db <- sqlite_file(d)
  con <- DBI::dbConnect(RSQLite::SQLite(), db)
  on.exit(DBI::dbDisconnect(con))
  sources <- list(
    "one Parquet file, groups of 10^4" = function() parquet_rows(parquet_parts(d, group = 10000L)),
    "three files cut off the blocks" = function() parquet_rows(parquet_parts(d, c(65536L, 65537L), group = 4099L)),
    "files of one row and of 2^16" = function() parquet_rows(parquet_parts(d, c(1L, 65537L))),
    "SQLite table, chunks of 7919" = function() db_rows(con, "t", order_by = "key", chunk_rows = 7919L),
    "SQLite query, one chunk" = function() db_rows(con, sql = "SELECT * FROM t ORDER BY key", chunk_rows = 1e6),
    "lazy table, arranged" = function() dplyr::arrange(dplyr::tbl(con, "t"), key),
    "shards of queries and a data frame" = function() shard_rows(
      db_rows(sqlite_opener(db), sql = "SELECT * FROM t WHERE key <= 50000 ORDER BY key"),
      parquet_rows(parquet_parts(d[50001:100000, ])), d[100001:nrow(d), ]))
  for (model in names(fitters)) {
    expected <- source_results(shard_rows(d), fitter = fitters[[model]])
    for (name in names(sources)) {
      expect_identical(source_results(sources[[name]](), fitter = fitters[[model]]), expected,
                       label = paste(model, name))
    }
  }
})

test_that("PostgreSQL and duckdb give the same bits as the data frame", {
  skip_without("DBI")
  d <- source_data()
  expected <- source_results(shard_rows(d))
  open <- postgres_opener()
  table <- database_table(open, d)
  expect_identical(source_results(db_rows(open, table, order_by = "key", chunk_rows = 9973L)), expected)
  skip_if_not_installed("duckdb", minimum_version = "0.9")  # from source it takes 30-60 minutes to build
  con <- DBI::dbConnect(getExportedValue("duckdb", "duckdb")())
  on.exit(DBI::dbDisconnect(con, shutdown = TRUE), add = TRUE)
  DBI::dbWriteTable(con, "t", d)
  expect_identical(source_results(db_rows(con, "t", order_by = "key")), expected)
  files <- parquet_parts(d, 99999L)
  sql <- sprintf("SELECT * FROM read_parquet(['%s', '%s']) ORDER BY key", files[1], files[2])
  expect_identical(source_results(db_rows(con, sql = sql)), expected)
})

test_that("a source of one block gives the bits of the same rows in memory", {
  skip_without("nanoparquet", "DBI", "RSQLite")
  for (set in list(real_data("bacteria"), real_data("pima"))) for (model in names(fitters)) {
    fitter <- fitters[[model]]
    d <- set$data
    # a database keeps a factor as text, whose levels are then sorted: so here too
    d[] <- lapply(d, function(v) if (is.factor(v)) as.character(v) else v)
    d$w <- rep_len(c(1, 2, 0.5, 0), nrow(d))  # zero weights: rows that do not take part
    cl <- set$cluster
    mem <- fitter(set$formula, data = d, weights = w, cluster = cl)
    con <- DBI::dbConnect(RSQLite::SQLite(), sqlite_file(d))
    sources <- list(parquet = parquet_rows(parquet_parts(d, 57L, group = 23L)),
                    sqlite = db_rows(con, "t", order_by = "rowid", chunk_rows = 31L))
    for (name in names(sources)) {
      fit <- fitter(set$formula, data = sources[[name]], weights = w, cluster = cl)
      expect_s3_class(fit, paste0(model, "_rows"))
      label <- paste(model, deparse(set$formula), name)
      expect_identical(coef(fit), coef(mem), label = label)
      expect_identical(deviance(fit), deviance(mem), label = label)
      for (type in c("HC0", "HC1", "HC2", "HC3", "HC4", "HC5")) {
        expect_identical(vcov(fit, type = type), vcov(mem, type = type, cluster = NULL), label = paste(label, type))
      }
      for (type in c("CR0", "CR1", "CR1S", "CR2", "CR3")) {
        expect_identical(vcov(fit, type = type), vcov(mem, type = type), label = paste(label, type))
      }
      expect_identical(unclass(robust_coef_test(fit))[1:7], unclass(robust_coef_test(mem))[1:7], label = label)
      expect_identical(robust_wald_test(fit, constraints = 2:3)$statistic,
                       robust_wald_test(mem, constraints = 2:3)$statistic, label = label)
    }
    DBI::dbDisconnect(con)
  }
})

test_that("a fit to a source estimates what the in-memory fit and the peers estimate", {
  skip_without("nanoparquet", "sandwich")
  d <- source_data()
  files <- parquet_rows(parquet_parts(d, 77777L))
  for (model in names(fitters)) {
    fit <- fitters[[model]](source_formula, data = files, weights = w, cluster = ~ id)
    mem <- fitters[[model]](source_formula, data = d, weights = w, cluster = ~ id)
    expect_equal(coef(fit), coef(mem), tolerance = 1e-9, label = model)
    expect_equal(deviance(fit), deviance(mem), tolerance = 1e-12, label = model)
    for (type in c("HC0", "HC1", "HC2", "HC3", "HC4", "HC5")) {
      expect_equal(vcov(fit, type = type), vcov(mem, type = type, cluster = NULL), tolerance = 1e-8,
                   label = paste(model, type))
    }
    for (type in c("CR0", "CR1", "CR1S", "CR2", "CR3")) {
      expect_equal(vcov(fit, type = type), vcov(mem, type = type), tolerance = 1e-8, label = paste(model, type))
    }
    expect_equal(robust_coef_test(fit)$df, robust_coef_test(mem)$df, tolerance = 1e-8, label = model)
  }
  # real data, one block: the peers on glm's fit of the same model
  set <- real_data("bacteria")
  path <- parquet_parts(set$data, group = 50L)
  fit <- logit_ls(set$formula, data = parquet_rows(path), cluster = ~ ID)
  ref <- converged_glm(set$formula, set$data)
  expect_equal(coef(fit), coef(ref), tolerance = 1e-7)
  expect_equal(vcov(fit, type = "HC3"), sandwich::vcovHC(ref, type = "HC3"), tolerance = 1e-6)
  expect_equal(vcov(fit, type = "CR1"), sandwich::vcovCL(ref, cluster = ~ ID, type = "HC0"), tolerance = 1e-6)
  expect_equal(vcov(fit, type = "CR1S"), sandwich::vcovCL(ref, cluster = ~ ID, type = "HC1"), tolerance = 1e-6)
  skip_without("clubSandwich")
  for (type in c("CR2", "CR3")) {
    expect_equal(vcov(fit, type = type), as.matrix(clubSandwich::vcovCR(ref, cluster = set$data$ID, type = type)),
                 tolerance = 1e-6, label = type)
  }
})

test_that("factor levels come from every row of the source, not its first chunk", {
  skip_without("nanoparquet")
  d <- source_data(3000L)
  d$f[d$f == "a"] <- "b"
  d$f[2900:3000] <- "a"  # a level only in the last file, sorting first
  fit <- logit_ls(source_formula, data = parquet_rows(parquet_parts(d, 2000L)), weights = w)
  mem <- logit_ls(source_formula, data = d, weights = w)
  expect_identical(names(coef(fit)), names(coef(mem)))
  expect_equal(coef(fit), coef(mem), tolerance = 1e-8)
})

test_that("subset, na.action and weights select the rows as in memory", {
  d <- source_data(4000L)
  cases <- list(
    list(args = list(subset = quote(x > -1))),
    list(args = list(subset = quote(f != "a"), na.action = na.exclude)))
  for (case in cases) {
    fit <- do.call(logit_ls, c(list(source_formula, data = shard_rows(d), weights = quote(w)), case$args))
    mem <- do.call(logit_ls, c(list(source_formula, data = d, weights = quote(w)), case$args))
    expect_equal(coef(fit), coef(mem), tolerance = 1e-8)
    expect_equal(nobs(fit), sum(mem$prior.weights > 0))
  }
  expect_error(logit_ls(source_formula, data = shard_rows(d), na.action = na.fail), class = "quorvantis_source")
})

test_that("the offset argument adds to the formula's offset terms, as in memory", {
  d <- source_data(5000L)
  d$more <- d$off / 2
  fit <- logit_ls(source_formula, data = shard_rows(d), weights = w, offset = more)
  mem <- logit_ls(source_formula, data = d, weights = w, offset = more)
  expect_equal(coef(fit), coef(mem), tolerance = 1e-8)
  expect_false(isTRUE(all.equal(coef(fit), coef(logit_ls(source_formula, data = shard_rows(d), weights = w)))))
})

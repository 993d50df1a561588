# Methods of fits to rows read from a source: summaries and intervals as for
# in-memory fits, predictions written back to a file in the source's order.

test_that("summary and confint use the rule of in-memory fits for the degrees of freedom", {
  set <- real_data("bacteria")
  fit <- logit_ls(set$formula, data = shard_rows(set$data), cluster = ~ ID)
  mem <- logit_ls(set$formula, data = set$data, cluster = ~ ID)
  for (type in c("CR2", "CR1", "HC3")) {
    ours <- summary(fit, type = type)$coefficients
    theirs <- summary(mem, type = type, cluster = if (type == "HC3") NULL else ~ ID)$coefficients
    expect_equal(ours, theirs, tolerance = 1e-8, label = type)
  }
  expect_equal(confint(fit), confint(mem), tolerance = 1e-8)
  expect_output(print(summary(fit)), "Satterthwaite")
  expect_output(print(fit), "1 shard")
  skip_without("broom")
  expect_equal(broom::tidy(fit, conf.int = TRUE), broom::tidy(mem, conf.int = TRUE), tolerance = 1e-8)
  expect_identical(broom::glance(fit)[c("nobs", "clusters", "vcov.type")],
                   data.frame(nobs = as.double(nrow(set$data)), clusters = 50L, vcov.type = "CR2"))
  expect_error(vcov_small_sample(fit), "per-cluster sums", class = "quorvantis_bad_input")
})

test_that("predictions are written to a Parquet file row for row, NA where the design is", {
  skip_without("nanoparquet", "DBI", "RSQLite")
  d <- source_data(90000L)
  fit <- logit_ls(source_formula, data = parquet_rows(parquet_parts(d, 50000L, group = 7000L)), weights = w)
  X <- model.matrix(~ x + f, model.frame(~ x + f, d, na.action = na.pass))
  eta <- unname(drop(X %*% coef(fit))) + d$off
  out <- tempfile(fileext = ".parquet")
  written <- predict(fit, file = out)
  expect_s3_class(written, "quorvantis_rows")
  got <- nanoparquet::read_parquet(out)$fit
  expect_length(got, nrow(d))
  expect_identical(which(is.na(got)), which(is.na(d$x)))
  expect_equal(got, plogis(eta), tolerance = 1e-14)
  # the same bits from a database, and for a data frame in memory
  db <- DBI::dbConnect(RSQLite::SQLite(), sqlite_file(d))
  on.exit(DBI::dbDisconnect(db))
  again <- tempfile(fileext = ".parquet")
  predict(fit, newdata = db_rows(db, "t", order_by = "key", chunk_rows = 3333L), file = again)
  expect_identical(nanoparquet::read_parquet(again)$fit, got)
  expect_equal(predict(fit, newdata = d[1:10, ], type = "link"), eta[1:10], tolerance = 1e-14)
  # a source that fails leaves no file
  broken <- tempfile(fileext = ".parquet")
  bad <- d
  bad$f[80000] <- "new"
  expect_error(predict(fit, newdata = shard_rows(bad), file = broken), "new level", class = "quorvantis_source")
  expect_false(file.exists(broken))
  expect_identical(list.files(dirname(broken), "^[.]partial-"), character(0))
  expect_error(predict(fit), "give file", class = "quorvantis_bad_input")
  # fitted values and residuals of the fit's own rows
  fitted(fit, file = again)
  expect_identical(nanoparquet::read_parquet(again)$fit, got)
  residuals(fit, file = again)
  expect_identical(nanoparquet::read_parquet(again)$residual, d$y - got)
})

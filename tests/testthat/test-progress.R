# Progress of long work through progressr: every pass over a source, block
# by block (from workers too), and the in-memory steps that scale with the
# clusters; nothing is shown without the user's handlers.

# The progression conditions signalled while `expr` runs, progressr enabled
# (as it is in interactive sessions), as a data frame of their progressor,
# type, amount, steps and message.
progress_of <- function(expr) {
  old <- options(progressr.enable = TRUE)
  on.exit(options(old))
  seen <- list()
  value <- withCallingHandlers(expr, progression = function(p) {
    seen[[length(seen) + 1L]] <<- data.frame(id = p$progressor_uuid, type = p$type, amount = p$amount %||% NA,
                                            steps = p$steps %||% NA, message = paste(p$message, collapse = ""))
  })
  list(value = value, seen = do.call(rbind, seen))
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# Each progressor's steps and the amounts its updates added up to, in order
# of their start.
progressors <- function(seen) {
  starts <- seen[seen$type == "initiate", ]
  data.frame(steps = starts$steps, done = vapply(starts$id, function(id) {
    sum(seen$amount[seen$id == id & seen$type == "update"])
  }, 0), finished = starts$id %in% seen$id[seen$type == "finish"])
}

test_that("a fit to a source reports its first pass by shard and every later pass by block", {
  skip_without("progressr")
  d <- source_data()
  run <- progress_of(logit_ls(source_formula, data = shard_rows(d[1:70000, ], d[70001:nrow(d), ]), weights = w,
                              cluster = ~ id))
  fit <- run$value
  p <- progressors(run$seen)
  expect_equal(p$steps[1], 2)  # the first pass: its shards, with the rows read as messages
  expect_true(any(grepl("^data frame: 70000 rows read$", run$seen$message)))
  blocks <- ceiling(nobs(fit) / 65536)
  expect_gte(nrow(p), 1L + fit$iter)  # an evaluation per iteration at least
  expect_true(all(p$steps[-1] == blocks))
  expect_true(all(p$done == p$steps))
  expect_true(all(p$finished))
  # the pass of CR2's sums, and the Satterthwaite tests' decompositions from the same sums
  more <- progressors(progress_of(vcov(fit, type = "CR2"))$seen)
  expect_equal(more$steps, blocks)
  expect_identical(progress_of(robust_coef_test(fit, type = "CR2"))$seen, NULL)  # kept sums: no pass
  # without progressr's handlers, nothing is shown
  expect_silent(logit_ls(source_formula, data = shard_rows(d), weights = w))
})

test_that("workers' progress reaches the session", {
  skip_without("progressr", "future", "nanoparquet")
  d <- source_data()
  files <- parquet_parts(d, c(40000L, 100000L))
  old <- future::plan()
  on.exit(future::plan(old), add = TRUE)
  future::plan(future::multisession, workers = 2L)
  run <- progress_of(logit_ls(source_formula, data = parquet_rows(files), weights = w, cluster = ~ id))
  p <- progressors(run$seen)
  expect_equal(p$steps[1], 3)
  expect_true(all(p$done == p$steps))
  expect_true(any(grepl(paste0(basename(files[3]), ": [0-9]+ rows read"), run$seen$message)))
})

test_that("CR2 with many clusters in memory reports its progress", {
  skip_without("progressr")
  set.seed(4)
  n <- 60000
  d <- data.frame(x = rnorm(n), g = rep(seq_len(n / 3), each = 3))  # 20000 clusters of three rows
  d$y <- as.numeric(runif(n) < plogis(0.2 + d$x))
  fit <- logit_ls(y ~ x, data = d, cluster = ~ g)
  run <- progress_of(vcov(fit, type = "CR2"))
  p <- progressors(run$seen)
  expect_equal(p$steps, 20000)
  expect_identical(p$done, 19456)  # every full batch of 1024 clusters
  expect_true(p$finished)
  expect_identical(run$value, vcov_cl(logit_ls(y ~ x, data = d), cluster = d$g, type = "CR2"))
})

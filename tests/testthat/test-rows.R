# The passes over rows: consecutive chunks, in order, covering every row
# once, of sizes fixed by the data's shape.

test_that("visit_rows() visits every row once, in order, in chunks of the size asked", {
  visit_rows <- Quorvantis:::visit_rows
  for (case in list(c(total = 10, size = 3), c(total = 9, size = 3), c(total = 1, size = 5),
                    c(total = 0, size = 4))) {
    seen <- list()
    visit_rows(case[["total"]], case[["size"]], function(at, r) seen[[length(seen) + 1L]] <<- list(at, r))
    at <- unlist(lapply(seen, `[[`, 1L))
    expect_identical(as.integer(at), seq_len(case[["total"]]))
    expect_true(all(lengths(lapply(seen, `[[`, 1L))[-length(seen)] == case[["size"]]))
    expect_identical(lapply(seen, `[[`, 2L), lapply(seen, `[[`, 1L))
  }
  # given rows: their positions and the rows themselves
  rows <- c(8L, 3L, 5L, 1L, 9L)
  seen <- list()
  visit_rows(length(rows), 2L, function(at, r) seen[[length(seen) + 1L]] <<- r, rows = rows)
  expect_identical(seen, list(c(8L, 3L), c(5L, 1L), 9L))
  # the chunk sizes depend on the width and on n only
  chunk_rows <- Quorvantis:::chunk_rows
  expect_equal(c(chunk_rows(1), chunk_rows(16), chunk_rows(100), chunk_rows(1e6)), c(16384, 16384, 2621, 16))
  expect_identical(Quorvantis:::evaluation_chunk_rows(2^22), 2^22)
  expect_identical(Quorvantis:::evaluation_chunk_rows(2^22 + 1), 262144L)
})

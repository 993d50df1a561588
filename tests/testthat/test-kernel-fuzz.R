# Seeded argument fuzzing of both native routines (see helper-fuzz.R for the
# corpus and for what every call is checked against). tools/fuzz.R runs the
# same fuzzer for longer.

fuzz_seed <- 20240607L
fuzz_cases <- 1000L  # per routine; each case is called through the wrapper and through .Call

expect_no_fuzz_failures <- function(run) {
  expect(length(run$failures) == 0L,
         paste0(length(run$failures), " failing case(s):\n",
                qv_format_failures(run$failures, fuzz_seed)))
}

# The outcome labels of a run that mention `fragment`.
labels_with <- function(run, routine, fragment) {
  labels <- names(run$tally)
  labels[startsWith(labels, paste0(routine, " | ")) & grepl(fragment, labels, fixed = TRUE)]
}

test_that("fuzzed calls of both routines return a J/V pair or a C++ error and leave their arguments alone", {
  # Each routine's corpus reaches the deep paths, not only argument conversion.
  common <- c("ok", "Rcpp::not_a_matrix", "Rcpp::not_compatible",
              "fitted_values and outcome must have length",
              "prior_weights must have length", "prior_weights must be finite and nonnegative")
  endings <- list(
    hc0 = common,
    cluster = c(common, "cluster_index must have length", "n_clusters must be >=",
                "is out of range", "Expecting a single value")
  )
  for (routine in names(endings)) {
    run <- qv_fuzz_run(routine, count = fuzz_cases, seed = fuzz_seed)
    expect_no_fuzz_failures(run)
    for (fragment in endings[[routine]]) {
      expect(length(labels_with(run, routine, fragment)) > 0L,
             sprintf("no %s case ended in '%s'", routine, fragment))
    }
    expect_gt(run$tally[[paste(routine, "| ok")]], fuzz_cases / 5)
    expect_gt(run$weighted_ok, fuzz_cases / 20)
  }
})

test_that("the checks behind the fuzzer detect what they look for", {
  # A duplicate taken by serialisation does not share memory with the
  # original, so an in-place change to the original is visible; a plain
  # assignment would share it.
  x <- c(0.5, 1, 2)
  snap <- qv_snapshot(x)
  expect_true(qv_unchanged(x, snap))
  expect_false(qv_unchanged(c(0.5, 1, -2), snap))
  expect_false(qv_unchanged(c(0, 1, 2), qv_snapshot(c(-0, 1, 2))))
  e <- list2env(list(a = 1))
  snap_e <- qv_snapshot(e)
  expect_true(qv_unchanged(e, snap_e))
  assign("a", 2, envir = e)
  expect_false(qv_unchanged(e, snap_e))

  good <- list(J = matrix(0, 2, 2), V = matrix(1, 2, 2))
  expect_identical(qv_result_problems(good, matrix(0, 3, 2)), character())
  expect_match(qv_result_problems(good, matrix(0, 3, 3)), "not a double 3 x 3 matrix")
  expect_match(qv_result_problems(list(J = matrix(-0, 2, 2), V = good$V), matrix(0, 3, 2)),
               "-0")
  expect_match(qv_result_problems(good, 1:3), "not a matrix")
  expect_match(qv_error_problems(simpleError("plain")), "error of class simpleError")
})

test_that("fuzz cases replay identically from their seed and index", {
  a <- qv_fuzz_case("cluster", fuzz_seed, 17L)
  b <- qv_fuzz_case("cluster", fuzz_seed, 17L)
  expect_identical(serialize(a$args, NULL), serialize(b$args, NULL))
  expect_identical(a$omit_weights, b$omit_weights)
})

test_that("the error-path table used by tools/gctorture.R and tools/valgrind.sh reaches each path", {
  for (path in qv_error_paths()) {
    out <- qv_outcome(path$routine, path$args, "wrapper")
    expect(!out$ok && inherits(out$error, path$class) &&
             grepl(path$pattern, conditionMessage(out$error)),
           sprintf("%s: expected %s /%s/, got %s", path$name, path$class, path$pattern,
                   qv_outcome_label(out)))
  }
  for (call in qv_success_calls()) {
    checked <- qv_checked_call(call$routine, call$args, "call")
    expect(checked$outcome$ok && !length(checked$problems),
           sprintf("%s: %s", call$name, paste(c(qv_outcome_label(checked$outcome),
                                                  checked$problems), collapse = "; ")))
  }
})

# Megabytes of vector heap in use after a full collection.
heap_in_use <- function() {
  gc()
  sum(gc()[, 2])
}

# `x` carrying 1.6 MB more, where R allows an attribute.
with_ballast <- function(x) {
  if (is.null(x) || is.environment(x) || is.function(x) || is.symbol(x)) return(x)
  attr(x, "ballast") <- numeric(2e5)
  x
}

test_that("a call that fails leaves nothing of its arguments behind", {
  # Arguments the routine holds when it raises its error must be released on
  # the way back to R; one argument kept would hold its 1.6 MB ballast.
  before <- heap_in_use()
  for (rep in 1:2) {
    for (path in qv_error_paths()) {
      args <- lapply(path$args, with_ballast)
      for (via in c("wrapper", "call")) expect_false(qv_outcome(path$routine, args, via)$ok)
    }
  }
  rm(args)
  expect_lt(heap_in_use() - before, 1)
})

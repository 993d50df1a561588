test_that("exactly the two routines are registered, with their arities", {
  routines <- getDLLRegisteredRoutines("Quorvantis")
  expect_length(routines$.C, 0)
  expect_length(routines$.Fortran, 0)
  expect_length(routines$.External, 0)
  calls <- routines$.Call
  expect_identical(names(calls), c("_Quorvantis_sandwich_cluster_logit_accumulate",
                                   "_Quorvantis_sandwich_hc0_logit_accumulate"))
  expect_identical(unname(vapply(calls, `[[`, integer(1), "numParameters")), c(6L, 4L))
})

test_that("dynamic lookup is off: unregistered names cannot be called", {
  dll <- getLoadedDLLs()[["Quorvantis"]]
  expect_false(unclass(dll)[["dynamicLookup"]])
  for (name in c("sandwich_hc0_logit_accumulate", "sandwich_cluster_logit_accumulate",
                 "R_init_Quorvantis", "resolve_prior_weights")) {
    expect_error(.Call(name, 1, 1, 1, NULL, PACKAGE = "Quorvantis"))
  }
  # the registered name as a string still works
  expect_named(.Call("_Quorvantis_sandwich_hc0_logit_accumulate", matrix(1), 0.5, 1, NULL,
                     PACKAGE = "Quorvantis"), c("J", "V"))
})

test_that("R holds each routine to its number of arguments", {
  X <- matrix(1); ok <- list(X, 0.5, 1, NULL)
  expect_error(do.call(.Call, c("_Quorvantis_sandwich_hc0_logit_accumulate", ok, 1, PACKAGE = "Quorvantis")),
               "number of arguments", ignore.case = TRUE)
  expect_error(do.call(.Call, c("_Quorvantis_sandwich_cluster_logit_accumulate", ok, PACKAGE = "Quorvantis")),
               "number of arguments", ignore.case = TRUE)
})

# A fit's covariances, computed once per choice of type and clusters and
# reused by every method.

test_that("every method reuses the covariance of its choice, computed once", {
  skip_if_not_installed("MASS")
  set <- real_data("bacteria")
  fit <- fit_ls(set, cluster = ~ ID)
  first <- count_kernel_calls(s <- summary(fit))
  expect_gt(c(first), 0L)
  again <- list(quote(summary(fit)), quote(vcov(fit)), quote(confint(fit)), quote(vcov(fit, type = "CR2")),
                quote(predict(fit, newdata = set$data[1:3, ], se.fit = TRUE)))
  if (requireNamespace("generics", quietly = TRUE)) again <- c(again, quote(generics::tidy(fit)))
  if (requireNamespace("lmtest", quietly = TRUE)) again <- c(again, quote(lmtest::coeftest(fit)))
  if (requireNamespace("marginaleffects", quietly = TRUE)) {
    again <- c(again, quote(marginaleffects::get_vcov(fit)))
  }
  for (call in again) expect_identical(c(count_kernel_calls(eval(call))), 0L, label = deparse(call)[1])
  expect_identical(vcov(fit), vcov(fit_ls(set, cluster = ~ ID)))
  # another choice is computed once too, and the first is still there
  expect_gt(c(count_kernel_calls(vcov(fit, type = "CR1"))), 0L)
  expect_identical(c(count_kernel_calls(vcov(fit, type = "CR1"))), 0L)
  expect_gt(c(count_kernel_calls(vcov(fit, cluster = NULL))), 0L)
  expect_identical(c(count_kernel_calls(vcov(fit, cluster = NULL))), 0L)
  expect_identical(c(count_kernel_calls(vcov(fit))), 0L)
  # clusters given by a call are told apart by their values
  week <- set$data$week
  by_week <- vcov(fit, cluster = week)
  expect_identical(c(count_kernel_calls(vcov(fit, cluster = week))), 0L)
  expect_false(identical(by_week, vcov(fit, cluster = paste(set$data$ID, set$data$week > 4))))
  expect_identical(by_week, vcov_cl(fit, cluster = week, type = "CR2"))
})

test_that("a fit whose coefficients were changed computes its covariance again", {
  skip_if_not_installed("MASS")
  set <- real_data("bacteria")
  fit <- fit_ls(set)
  V <- vcov(fit)
  moved <- fit
  moved$coefficients[2] <- moved$coefficients[2] + 0.1
  expect_gt(c(count_kernel_calls(vcov(moved))), 0L)
  expect_identical(vcov(fit), V)
})

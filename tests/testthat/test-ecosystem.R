# logit_ls fits in lmtest, broom, modelsummary and marginaleffects: each
# must use the fit's robust covariance.

ecosystem_fit <- function() {
  logit_ls(infected ~ trt + week, data = fit_sets$bacteria$data, cluster = ~ ID)
}

test_that("lmtest::coeftest() uses the robust covariance", {
  skip_if_not_installed("MASS")
  skip_if_not_installed("lmtest")
  fit <- ecosystem_fit()
  ct <- lmtest::coeftest(fit)
  expect_identical(unname(ct[, "Std. Error"]), unname(sqrt(diag(vcov(fit)))))
  expect_identical(unname(ct[, "Estimate"]), unname(coef(fit)))
  # and another covariance when asked
  ct1 <- lmtest::coeftest(fit, vcov. = function(x) vcov(x, type = "CR1"))
  expect_identical(unname(ct1[, "Std. Error"]), unname(sqrt(diag(vcov_cl(fit, ~ ID, "HC0")))))
})

test_that("broom's tidy() and glance() report the robust inference, and tidy()'s vcov is honoured", {
  skip_if_not_installed("MASS")
  skip_if_not_installed("generics")
  fit <- ecosystem_fit()
  td <- generics::tidy(fit, conf.int = TRUE, conf.level = 0.9)
  s <- coef(summary(fit))
  expect_identical(td$term, rownames(s))
  expect_identical(td$std.error, unname(s[, "Std. Error"]))
  expect_equal(td$p.value, unname(s[, "Pr(>|t|)"]), tolerance = 1e-14)
  expect_equal(as.matrix(td[c("conf.low", "conf.high")]), unname(confint(fit, level = 0.9)),
               tolerance = 1e-14, ignore_attr = TRUE)
  # vcov as a type, a cluster formula, a matrix or a function
  cr1 <- sqrt(diag(vcov_cl(fit, ~ ID, "HC0")))
  for (v in list("CR1", function(x) vcov(x, type = "CR1"), vcov(fit, type = "CR1"))) {
    expect_identical(generics::tidy(fit, vcov = v)$std.error, unname(cr1))
  }
  expect_identical(generics::tidy(fit, vcov = ~ week)$std.error,
                   unname(sqrt(diag(vcov_cl(fit, ~ week, "CR2")))))
  expect_error(generics::tidy(fit, vcov = 3), "vcov must be", class = "quorvantis_bad_input")
  gl <- generics::glance(fit)
  expect_identical(nrow(gl), 1L)
  expect_identical(gl$nobs, nobs(fit))
  expect_identical(gl$deviance, deviance(fit))
  expect_identical(gl$vcov.type, "CR2")
  expect_identical(gl$clusters, 50L)
})

test_that("modelsummary shows the robust standard errors", {
  skip_if_not_installed("MASS")
  skip_if_not_installed("modelsummary")
  skip_if_not_installed("broom")  # (modelsummary takes its fit statistics from broom)
  fit <- ecosystem_fit()
  tab <- modelsummary::modelsummary(list(fit = fit), output = "data.frame", fmt = 6)
  se <- tab$fit[tab$part == "estimates" & tab$statistic == "std.error"]
  expect_identical(se, sprintf("(%.6f)", sqrt(diag(vcov(fit)))))
})

test_that("marginaleffects' delta-method standard errors use the robust covariance", {
  skip_if_not_installed("MASS")
  skip_if_not_installed("marginaleffects")
  fit <- ecosystem_fit()
  d <- fit_sets$bacteria$data
  X <- model.matrix(fit)
  mu <- fitted(fit)
  # the average prediction and its gradient, directly
  grad <- colMeans(X * (mu * (1 - mu)))
  # (a type means that type with the fit's clusters, as for vcov())
  for (v in list(NULL, "CR1S")) {
    V <- if (is.null(v)) vcov(fit) else vcov(fit, type = v)
    ap <- marginaleffects::avg_predictions(fit, vcov = if (is.null(v)) TRUE else v)
    expect_equal(ap$estimate, mean(mu), tolerance = 1e-12)
    expect_equal(ap$std.error, sqrt(drop(t(grad) %*% V %*% grad)), tolerance = 1e-6)
  }
  # the average slope of week: mean of beta_week mu (1 - mu)
  sl <- marginaleffects::avg_slopes(fit, variables = "week")
  b <- coef(fit)[["week"]]
  s <- mu * (1 - mu)
  expect_equal(sl$estimate, b * mean(s), tolerance = 1e-6)
  # its gradient in the coefficients: mean of s e_week + b s (1 - 2 mu) x
  g <- colMeans(b * s * (1 - 2 * mu) * X)
  g["week"] <- g["week"] + mean(s)
  # (marginaleffects differentiates numerically: 6e-5 apart on x86-64, 2e-4
  # on arm64; the model-based covariance would be 9% apart, HC3 3%)
  expect_equal(sl$std.error, sqrt(drop(t(g) %*% vcov(fit) %*% g)), tolerance = 1e-3)
  expect_s3_class(marginaleffects::avg_slopes(fit), "data.frame")
})

# marginaleffects: its delta-method standard errors use the fit's robust
# covariance.

test_that("marginaleffects' delta-method standard errors use the robust covariance", {
  skip_if_not_installed("MASS")
  skip_if_not_installed("marginaleffects")
  set <- real_data("bacteria")
  fit <- fit_ls(set, cluster = ~ ID)
  X <- model.matrix(fit)
  mu <- fitted(fit)
  # the average prediction and its gradient, directly
  grad <- colMeans(X * (mu * (1 - mu)))
  for (v in list(NULL, "CR1S", "HC1", ~ week)) {
    V <- if (is.null(v)) vcov(fit) else if (inherits(v, "formula")) vcov(fit, cluster = v, type = "CR1")
         else vcov(fit, type = v)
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

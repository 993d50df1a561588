# The methods of logit_ls fits for R's own generics: what R asks of a model.

test_that("the accessors answer as for glm", {
  skip_if_not_installed("MASS")
  set <- real_data("pima")
  d <- set$data
  d$w <- make_weights("zeros", d, set$cluster)
  fit <- logit_ls(set$formula, data = d, weights = w)
  keep <- d$w > 0
  mu <- fitted(fit)
  expect_identical(residuals(fit), d$yes - mu)
  expect_identical(residuals(fit, "pearson"), sqrt(d$w) * (d$yes - mu))
  expect_identical(residuals(fit, "deviance"), residuals(fit, "pearson"))
  expect_identical(residuals(fit, "working"), (d$yes - mu) / (mu * (1 - mu)))
  expect_identical(weights(fit), d$w)
  expect_identical(weights(fit, "working"), d$w * (mu * (1 - mu))^2)
  expect_identical(nobs(fit), sum(keep))
  expect_identical(df.residual(fit), sum(keep) - 4L)
  expect_identical(deviance(fit), fit$rss)
  expect_equal(deviance(fit), sum(d$w * (d$yes - mu)^2), tolerance = 1e-14)
  expect_identical(sigma(fit), sqrt(fit$rss / df.residual(fit)))
  expect_identical(model.matrix(fit), model.matrix(set$formula, d))
  expect_identical(model.frame(fit), fit$model)
  expect_identical(formula(fit), set$formula)
  expect_identical(terms(fit), fit$terms)
  expect_identical(family(fit)$linkinv(0.3), plogis(0.3))
  # glm's deviance residuals are its Pearson ones for the gaussian family
  ref <- converged_glm(set$formula, d, d$w)
  expect_equal(unname(residuals(fit, "deviance")), unname(residuals(ref, "deviance")), tolerance = 1e-8)
})

test_that("update() refits, dropping start values that a new formula does not fit", {
  skip_if_not_installed("MASS")
  d <- real_data("bacteria")$data
  fit <- logit_ls(infected ~ trt + week, data = d, start = c(1, 0, 0, 0), cluster = ~ ID)
  smaller <- update(fit, . ~ . - week)
  expect_identical(coef(smaller), coef(logit_ls(infected ~ trt, data = d)))
  expect_identical(smaller$type, "CR2")
  expect_identical(coef(update(fit, cluster = NULL)), coef(fit))
  expect_null(update(fit, cluster = NULL)$cluster)
  expect_identical(update(fit, . ~ . - week, evaluate = FALSE)$start, NULL)
  skip_if_not_installed("lmtest")
  # waldtest() evaluates its refit's call in its caller's caller, where a
  # user's data live at top level
  assign("bacteria_data", d, envir = globalenv())
  on.exit(rm("bacteria_data", envir = globalenv()))
  fit <- logit_ls(infected ~ trt + week, data = bacteria_data, start = c(1, 0, 0, 0), cluster = ~ ID)
  wt <- lmtest::waldtest(fit, "week")  # refits without week
  V <- vcov(fit)["week", "week"]
  expect_equal(wt$Chisq[2], coef(fit)[["week"]]^2 / V, tolerance = 1e-12)
})

test_that("print() says how the fit ended and which covariance its methods use", {
  skip_if_not_installed("MASS")
  set <- real_data("bacteria")
  fit <- fit_ls(set, cluster = ~ ID)
  expect_output(print(fit), "220 rows, residual sum of squares [0-9.]+; converged after [0-9]+ iterations")
  expect_output(print(fit), "Robust covariance: CR2 \\(Bell-McCaffrey\\), clustered by ~ID")
  expect_output(print(fit_ls(set, type = "HC1")), "Robust covariance: HC1 \\(n / \\(n - k\\)\\), heteroskedasticity-robust")
})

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
  # as glm's update(), the data the caller has now: changed values, new columns
  d$week2 <- d$week^2
  d$week[1:20] <- d$week[1:20] + 3
  expect_identical(coef(update(fit, . ~ .)), coef(logit_ls(infected ~ trt + week, data = d, cluster = ~ ID)))
  expect_identical(coef(update(fit, . ~ . + week2)), coef(logit_ls(infected ~ trt + week + week2, data = d)))
  # a fit made elsewhere, updated where its data's name is not seen, uses its own copy
  made <- local({
    hidden <- real_data("bacteria")$data
    logit_ls(infected ~ trt + week, data = hidden)
  })
  expect_identical(coef(update(made, . ~ . - trt)), coef(logit_ls(infected ~ week, data = real_data("bacteria")$data)))
  skip_if_not_installed("lmtest")
  # waldtest() refits in its caller's frame, as for glm: a fit to local data inside a function
  within <- function() {
    local_data <- real_data("bacteria")$data
    fit <- logit_ls(infected ~ trt + week, data = local_data, start = c(1, 0, 0, 0), cluster = ~ ID)
    list(fit = fit, test = lmtest::waldtest(fit, "week"))  # refits without week
  }
  res <- within()
  V <- vcov(res$fit)["week", "week"]
  expect_equal(res$test$Chisq[2], coef(res$fit)[["week"]]^2 / V, tolerance = 1e-12)
})

test_that("print() says how the fit ended and which covariance its methods use", {
  skip_if_not_installed("MASS")
  set <- real_data("bacteria")
  fit <- fit_ls(set, cluster = ~ ID)
  expect_output(print(fit), "220 rows, residual sum of squares [0-9.]+; converged after [0-9]+ iterations")
  expect_output(print(fit), "Robust covariance: CR2 \\(Bell-McCaffrey\\), clustered by ~ID")
  expect_output(print(fit_ls(set, type = "HC1")), "Robust covariance: HC1 \\(n / \\(n - k\\)\\), heteroskedasticity-robust")
})

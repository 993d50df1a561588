# predict(): fitted values, delta-method robust standard errors and
# confidence intervals, on the fit's rows and on new data.

test_that("predict() gives the fitted values and delta-method robust standard errors", {
  skip_if_not_installed("MASS")
  set <- real_data("bacteria")
  fit <- fit_ls(set, cluster = ~ ID)
  d <- set$data
  expect_identical(predict(fit, type = "response"), fitted(fit))
  expect_identical(predict(fit), fit$linear.predictors)
  expect_identical(unname(predict(fit, newdata = d)), unname(fit$linear.predictors))

  new <- data.frame(trt = c("placebo", "drug+", "drug"), week = c(0, 4, 11))
  p <- predict(fit, newdata = new, type = "response", se.fit = TRUE)
  X <- cbind(1, new$trt == "drug", new$trt == "drug+", new$week)
  eta <- drop(X %*% coef(fit))
  se_eta <- sqrt(diag(X %*% vcov(fit) %*% t(X)))
  expect_equal(unname(p$fit), plogis(eta), tolerance = 1e-14)
  expect_equal(unname(p$se.fit), se_eta * plogis(eta) * (1 - plogis(eta)), tolerance = 1e-12)
  link <- predict(fit, newdata = new, se.fit = TRUE, vcov = vcov(fit, cluster = NULL))
  expect_equal(unname(link$se.fit), sqrt(diag(X %*% vcov_hc(fit, "HC3") %*% t(X))), tolerance = 1e-12)
  # a row with a missing value predicts NA; an unknown level is an error
  new$week[2] <- NA
  expect_identical(is.na(predict(fit, newdata = new)), c(`1` = FALSE, `2` = TRUE, `3` = FALSE))
  expect_error(predict(fit, newdata = data.frame(trt = "other", week = 1)), "new level")
})

test_that("confidence intervals use the robust covariance, on the scale of the linear predictor", {
  skip_if_not_installed("MASS")
  set <- real_data("bacteria")
  new <- data.frame(trt = c("placebo", "drug"), week = c(2, 6))
  for (cluster in list(~ ID, NULL)) {
    fit <- fit_ls(set, cluster = cluster)
    df <- if (is.null(cluster)) nobs(fit) - 4 else 49
    link <- predict(fit, newdata = new, se.fit = TRUE)
    q <- qt(0.95, df)
    ci <- predict(fit, newdata = new, interval = "confidence", level = 0.9)
    expect_identical(colnames(ci), c("fit", "lwr", "upr"))
    expect_equal(unname(ci[, "lwr"]), unname(link$fit - q * link$se.fit), tolerance = 1e-14)
    response <- predict(fit, newdata = new, type = "response", interval = "confidence", level = 0.9, se.fit = TRUE)
    expect_equal(unname(response$fit[, "upr"]), unname(plogis(link$fit + q * link$se.fit)), tolerance = 1e-14)
    expect_identical(response$df, df)
    expect_true(all(response$fit[, "lwr"] > 0 & response$fit[, "upr"] < 1))
    # se.fit on the response scale: the delta method's, with or without the intervals
    mu <- plogis(link$fit)
    expect_identical(response$se.fit, predict(fit, newdata = new, type = "response", se.fit = TRUE)$se.fit)
    expect_equal(unname(response$se.fit), unname(link$se.fit * mu * (1 - mu)), tolerance = 1e-14)
  }
  # vcov takes what tidy() takes: a type, a formula of clusters, a matrix
  fit <- fit_ls(set, cluster = ~ ID)
  X <- cbind(1, new$trt == "drug", new$trt == "drug+", new$week)
  for (v in list("CR1", "HC1", ~ week, vcov(fit, type = "CR3"))) {
    V <- if (is.matrix(v)) v else if (inherits(v, "formula")) vcov(fit, cluster = v, type = "CR1")
         else if (v == "HC1") vcov(fit, type = v) else vcov(fit, type = v)
    df <- if (is.matrix(v) || identical(v, "HC1")) nobs(fit) - 4 else if (inherits(v, "formula")) 4 else 49  # 5 weeks
    p <- predict(fit, newdata = new, vcov = v, interval = "confidence", se.fit = TRUE)
    label <- if (is.matrix(v)) "matrix" else deparse(v)
    expect_equal(unname(p$se.fit), sqrt(diag(X %*% V %*% t(X))), tolerance = 1e-12, label = label)
    expect_identical(p$df, df, label = label)
  }
})

test_that("within a call of marginaleffects a new data set's design is built once, and let go after", {
  skip_if_not_installed("MASS")
  skip_if_not_installed("marginaleffects")
  set <- real_data("bacteria")
  fit <- fit_ls(set)
  builds <- 0L
  ns <- asNamespace("Quorvantis")
  suppressMessages(trace("new_design", tracer = function() builds <<- builds + 1L, where = ns, print = FALSE))
  on.exit(suppressMessages(untrace("new_design", where = ns)))
  marginaleffects::avg_slopes(fit, variables = "week")
  expect_lte(builds, 2L)
  invisible(gc())
  invisible(gc())
  expect_null(fit$cache$designs)
  # outside marginaleffects nothing is kept
  before <- builds
  predict(fit, newdata = set$data)
  predict(fit, newdata = set$data)
  expect_identical(builds - before, 2L)
})

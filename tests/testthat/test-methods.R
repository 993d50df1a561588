# The methods of logit_ls fits: which robust covariance each uses, and the
# summary, intervals and predictions built on it.

bacteria_fit <- function(...) {
  logit_ls(infected ~ trt + week, data = fit_sets$bacteria$data, ...)
}

test_that("vcov() uses the stored type and clusters, and each argument overrides its own", {
  skip_if_not_installed("MASS")
  clustered <- bacteria_fit(cluster = ~ ID)
  plain <- bacteria_fit()
  other <- bacteria_fit(cluster = ~ ID, type = "CR1")
  ids <- fit_sets$bacteria$data$ID
  cases <- list(
    list(vcov(clustered), vcov_cl(clustered, ~ ID, "CR2")),
    list(vcov(other), vcov_cl(clustered, ~ ID, "HC0")),
    list(vcov(clustered, type = "CR0"), vcov_cl(clustered, ids, "HC0", cadjust = FALSE)),
    list(vcov(clustered, type = "CR1"), vcov_cl(clustered, ids, "HC0")),
    list(vcov(clustered, type = "HC0"), vcov_cl(clustered, ids, "HC0")),
    list(vcov(clustered, type = "CR1S"), vcov_cl(clustered, ids, "HC1")),
    list(vcov(clustered, type = "CR3"), vcov_cl(clustered, ids, "CR3")),
    list(vcov(clustered, type = "CR2", cadjust = TRUE), vcov_cl(clustered, ids, "CR2", cadjust = TRUE)),
    list(vcov(clustered, cluster = NULL), vcov_hc(clustered, "HC3")),
    list(vcov(clustered, cluster = NULL, type = "HC1"), vcov_hc(clustered, "HC1")),
    list(vcov(plain), vcov_hc(plain, "HC3")),
    list(vcov(plain, type = "HC4"), vcov_hc(plain, "HC4")),
    list(vcov(plain, cluster = ids), vcov_cl(plain, ids, "CR2")),
    list(vcov(plain, cluster = ~ ID, type = "CR1"), vcov_cl(plain, ~ ID, "HC0"))
  )
  for (k in seq_along(cases)) expect_identical(cases[[k]][[1]], cases[[k]][[2]], label = paste("case", k))
  expect_false(identical(vcov(clustered), vcov(other)))
  expect_error(vcov(plain, type = "CR2"), "without a cluster", class = "quorvantis_bad_input")
})

test_that("summary(), confint() and print() report the robust inference they use", {
  skip_if_not_installed("MASS")
  fit <- bacteria_fit(cluster = ~ ID)
  s <- summary(fit)
  tab <- coef(s)
  V <- vcov(fit)
  expect_identical(tab[, "Std. Error"], sqrt(diag(V)))
  # CR2: each coefficient's Satterthwaite degrees of freedom
  satterthwaite <- robust_coef_test(fit)
  expect_identical(unname(tab[, "df"]), satterthwaite$df)
  expect_true(all(tab[, "df"] < 49))  # fewer than G - 1 for 50 children
  expect_equal(unname(tab[, "Pr(>|t|)"]), satterthwaite$p_value, tolerance = 1e-14)
  expect_output(print(s), "CR2 \\(Bell-McCaffrey\\), clustered by ~ID \\(50 clusters\\)")
  expect_output(print(s), "t tests on Satterthwaite degrees of freedom")
  expect_output(print(fit), "Robust covariance: CR2 \\(Bell-McCaffrey\\), clustered by ~ID")
  cr1 <- summary(fit, type = "CR1")
  expect_identical(unname(coef(cr1)[, "df"]), rep(49, 4))
  expect_output(print(cr1), "t tests on 49 degrees of freedom, G - 1")

  hc <- summary(fit, cluster = NULL)
  expect_identical(coef(hc)[, "Std. Error"], sqrt(diag(vcov_hc(fit, "HC3"))))
  expect_identical(unname(coef(hc)[, "df"]), rep(nobs(fit) - 4, 4))
  expect_output(print(hc), "HC3, heteroskedasticity-robust")

  ci <- confint(fit, level = 0.9)
  expect_identical(dimnames(ci), list(names(coef(fit)), c("5 %", "95 %")))
  expect_equal(ci[, 2], coef(fit) + qt(0.95, satterthwaite$df) * sqrt(diag(V)))
  expect_equal(confint(fit, "week", cluster = NULL)[1, 1],
               coef(fit)[["week"]] - qt(0.975, nobs(fit) - 4) * sqrt(vcov_hc(fit, "HC3")["week", "week"]))

  # two clustering variables: the t tests use the smaller number of clusters
  two <- bacteria_fit(cluster = ~ ID + week)
  expect_identical(unname(coef(summary(two))[, "df"]), rep(4, 4))  # 5 weeks
})

test_that("predict() gives the fitted values and delta-method robust standard errors", {
  skip_if_not_installed("MASS")
  fit <- bacteria_fit(cluster = ~ ID)
  d <- fit_sets$bacteria$data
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

test_that("the accessors answer as for glm", {
  skip_if_not_installed("MASS")
  set <- fit_sets$pima
  pz <- pima_with_zero_weights()
  d <- pz$data
  fit <- pz$fit
  keep <- d$w > 0
  mu <- fitted(fit)
  expect_identical(residuals(fit), d$diabetic - mu)
  expect_identical(residuals(fit, "pearson"), sqrt(d$w) * (d$diabetic - mu))
  expect_identical(residuals(fit, "working"), (d$diabetic - mu) / (mu * (1 - mu)))
  expect_identical(weights(fit), d$w)
  expect_identical(weights(fit, "working"), d$w * (mu * (1 - mu))^2)
  expect_identical(nobs(fit), sum(keep))
  expect_identical(df.residual(fit), sum(keep) - 8L)
  expect_identical(deviance(fit), fit$rss)
  expect_equal(deviance(fit), sum(d$w * (d$diabetic - mu)^2), tolerance = 1e-14)
  expect_identical(sigma(fit), sqrt(fit$rss / df.residual(fit)))
  expect_identical(model.matrix(fit), model.matrix(set$formula, d))
  expect_identical(model.frame(fit), fit$model)
  expect_identical(formula(fit), set$formula)
  expect_identical(terms(fit), fit$terms)
  expect_identical(family(fit)$linkinv(0.3), plogis(0.3))
})

test_that("update() refits, dropping start values that a new formula does not fit", {
  skip_if_not_installed("MASS")
  d <- fit_sets$bacteria$data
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

test_that("robust_table() gives a logit_ls fit's model-based standard errors as glm's", {
  skip_if_not_installed("MASS")
  set <- fit_sets$pima
  fit <- fit_set(set, "positive")
  ref <- glm_reference(set$formula, set$data, make_weights("positive", nrow(set$data)))
  tab <- robust_table(fit, cluster = ~ npreg)
  expect_equal(tab$se_model, unname(sqrt(diag(vcov(ref)))), tolerance = 1e-7)
  expect_identical(tab$se_hc, unname(sqrt(diag(vcov_hc(fit)))))
  expect_identical(tab$se_cluster, unname(sqrt(diag(vcov_cl(fit, ~ npreg)))))
})

test_that("the small-sample tests take a logit_ls fit's stored clusters", {
  skip_if_not_installed("MASS")
  fit <- bacteria_fit(cluster = ~ ID)
  expect_identical(robust_coef_test(fit), robust_coef_test(fit, cluster = ~ ID))
  expect_identical(robust_wald_test(fit, c("trtdrug", "trtdrug+")),
                   robust_wald_test(fit, c("trtdrug", "trtdrug+"), cluster = ~ ID))
  expect_identical(robust_coef_test(fit, cluster = NULL), robust_coef_test(bacteria_fit()))
})

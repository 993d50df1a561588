# vcov(), summary() and confint() of a logit_ls fit: which covariance each
# uses, and the one rule for the degrees of freedom of their t tests.

test_that("vcov() uses the stored type and clusters, and each argument overrides its own", {
  skip_if_not_installed("MASS")
  set <- real_data("bacteria")
  clustered <- fit_ls(set, cluster = ~ ID)
  plain <- fit_ls(set)
  other <- fit_ls(set, cluster = ~ ID, type = "CR1")
  ids <- set$data$ID
  cases <- list(
    list(vcov(clustered), vcov_cl(clustered, ~ ID, "CR2")),
    list(vcov(other), vcov_cl(clustered, ~ ID, "CR1")),
    list(vcov(clustered, type = "CR0"), vcov_cl(clustered, ids, "CR0")),
    list(vcov(clustered, type = "CR1S"), vcov_cl(clustered, ids, "CR1S")),
    list(vcov(clustered, type = "CR2", cadjust = TRUE), vcov_cl(clustered, ids, "CR2", cadjust = TRUE)),
    list(vcov(clustered, cluster = NULL), vcov_hc(clustered, "HC3")),
    list(vcov(clustered, cluster = NULL, type = "HC1"), vcov_hc(clustered, "HC1")),
    list(vcov(clustered, type = "HC0"), vcov_hc(clustered, "HC0")),
    list(vcov(plain), vcov_hc(plain, "HC3")),
    list(vcov(plain, type = "HC4"), vcov_hc(plain, "HC4")),
    list(vcov(plain, cluster = ids), vcov_cl(plain, ids, "CR2")),
    list(vcov(plain, cluster = ~ ID, type = "CR1"), vcov_cl(plain, ~ ID, "CR1")),
    list(vcov(plain, cluster = ~ ID, type = "HC0"), vcov_cl(plain, ~ ID, "CR1"))
  )
  for (k in seq_along(cases)) expect_identical(cases[[k]][[1]], cases[[k]][[2]], label = paste("case", k))
  expect_false(identical(vcov(clustered), vcov(other)))
  expect_error(vcov(plain, type = "CR2"), "needs clusters", class = "quorvantis_bad_input")
})

test_that("summary() and confint() follow one rule for their degrees of freedom, and say which", {
  skip_if_not_installed("MASS")
  set <- real_data("bacteria")
  fit <- fit_ls(set, cluster = ~ ID)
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
  # every other clustered type: G - 1, though the tests have Satterthwaite's for each
  for (type in c("CR0", "CR1", "CR1S", "CR3")) {
    other <- summary(fit, type = type)
    expect_identical(unname(coef(other)[, "df"]), rep(49, 4), label = type)
    expect_output(print(other), "t tests on 49 degrees of freedom, G - 1")
    expect_false(isTRUE(all.equal(robust_coef_test(fit, type = type)$df, rep(49, 4))), label = type)
  }
  hc <- summary(fit, cluster = NULL)
  expect_identical(coef(hc)[, "Std. Error"], sqrt(diag(vcov_hc(fit, "HC3"))))
  expect_identical(unname(coef(hc)[, "df"]), rep(nobs(fit) - 4, 4))
  expect_output(print(hc), "HC3, heteroskedasticity-robust")
  # confint() takes the summary's degrees of freedom
  ci <- confint(fit, level = 0.9)
  expect_identical(dimnames(ci), list(names(coef(fit)), c("5 %", "95 %")))
  expect_equal(ci[, 2], coef(fit) + qt(0.95, satterthwaite$df) * sqrt(diag(V)))
  expect_equal(confint(fit, "week", cluster = NULL)[1, 1],
               coef(fit)[["week"]] - qt(0.975, nobs(fit) - 4) * sqrt(vcov_hc(fit, "HC3")["week", "week"]))
  expect_identical(confint(fit, 2:3), confint(fit)[2:3, ])
  # two clustering variables: the t tests use the smaller number of clusters
  two <- fit_ls(set, cluster = ~ ID + week)
  expect_identical(unname(coef(summary(two))[, "df"]), rep(4, 4))  # 5 weeks
})

test_that("aliased coefficients are NA in vcov() and confint(), and named in the summary", {
  skip_if_not_installed("MASS")
  set <- real_data("bacteria")
  fit <- fit_ls(set, formula = yes ~ trt + ap + week, cluster = ~ ID)
  expect_true(anyNA(coef(fit)))
  expect_identical(dim(vcov(fit, complete = FALSE)), c(4L, 4L))
  expect_true(all(is.na(vcov(fit)["app", ])))
  expect_true(all(is.na(confint(fit)["app", ])))
  expect_output(print(summary(fit)), "1 not defined because of singularities")
})

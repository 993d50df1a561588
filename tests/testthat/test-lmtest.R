# lmtest's coeftest() and coefci(): the fit's covariance with the degrees of
# freedom of its summary.

test_that("coeftest() and coefci() are the summary's tests and intervals", {
  skip_if_not_installed("MASS")
  skip_if_not_installed("lmtest")
  set <- real_data("bacteria")
  for (cluster in list(~ ID, NULL)) {
    fit <- fit_ls(set, cluster = cluster)
    s <- coef(summary(fit))
    ct <- lmtest::coeftest(fit)
    expect_identical(unname(ct[, "Std. Error"]), unname(s[, "Std. Error"]))
    expect_identical(unname(ct[, "Pr(>|t|)"]), unname(s[, "Pr(>|t|)"]))
    expect_identical(attr(ct, "df"), unname(s[, "df"]))
    expect_identical(lmtest::coefci(fit, level = 0.9), confint(fit, level = 0.9))
  }
  fit <- fit_ls(set, cluster = ~ ID)
  expect_output(print(lmtest::coeftest(fit)), "t test of coefficients \\(Satterthwaite degrees of freedom\\)")
  # another covariance: n - k degrees of freedom, as lmtest gives them
  ct1 <- lmtest::coeftest(fit, vcov. = function(x) vcov(x, type = "CR1"))
  expect_identical(unname(ct1[, "Std. Error"]), unname(sqrt(diag(vcov_cl(fit, ~ ID, "CR1")))))
  expect_identical(attr(ct1, "df"), rep(nobs(fit) - 4, 4))
  # df given: the normal for Inf
  z <- lmtest::coeftest(fit, df = Inf)
  expect_identical(colnames(z)[4], "Pr(>|z|)")
  expect_equal(unname(z[, 4]), unname(2 * pnorm(-abs(coef(fit) / sqrt(diag(vcov(fit)))))), tolerance = 1e-14)
  expect_identical(lmtest::coefci(fit, "week", df = Inf)[1, 2],
                   coef(fit)[["week"]] + qnorm(0.975) * sqrt(vcov(fit)["week", "week"]))
})

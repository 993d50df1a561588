# A logit_ls fit's own type and clusters are the default of every function
# and method; where a test cannot use them it says so.

test_that("the fit's own choice is the default everywhere", {
  skip_if_not_installed("MASS")
  set <- real_data("bacteria")
  for (type in c("CR1", "CR3")) {
    fit <- fit_ls(set, cluster = ~ ID, type = type)
    V <- vcov_cl(fit, cluster = ~ ID, type = type)
    se <- unname(sqrt(diag(V)))
    expect_identical(vcov(fit), V, label = type)
    ct <- robust_coef_test(fit)
    expect_identical(ct$se, se, label = type)
    expect_identical(attr(ct, "type"), type)
    expect_identical(ct, robust_coef_test(fit, cluster = ~ ID, type = type))
    expect_identical(robust_wald_test(fit, 2:3), robust_wald_test(fit, 2:3, cluster = ~ ID, type = type))
    expect_identical(as.matrix(vcov_small_sample(fit)), V)
    tab <- robust_table(fit)
    expect_identical(tab$se_cluster, se)
    expect_identical(tab$se_hc, unname(sqrt(diag(vcov_hc(fit, type = c(CR1 = "HC0", CR3 = "HC3")[[type]])))))
    if (requireNamespace("generics", quietly = TRUE)) {
      expect_identical(generics::tidy(fit)$std.error, se, label = type)
    }
    if (requireNamespace("lmtest", quietly = TRUE)) {
      expect_identical(unname(lmtest::coeftest(fit)[, "Std. Error"]), se, label = type)
    }
    if (requireNamespace("marginaleffects", quietly = TRUE)) {
      expect_identical(marginaleffects::get_vcov(fit), V, label = type)
    }
  }
  # without clusters: the fit's HC type
  plain <- fit_ls(set, type = "HC1")
  expect_identical(robust_coef_test(plain)$se, unname(sqrt(diag(vcov_hc(plain, "HC1")))))
  expect_identical(robust_table(plain)$se_hc, unname(sqrt(diag(vcov_hc(plain, "HC1")))))
  expect_null(robust_table(plain)$se_cluster)
  # and a call's own clusters or type take over
  fit <- fit_ls(set, cluster = ~ ID)
  # (without clusters the tests' own default, HC2)
  expect_identical(robust_coef_test(fit, cluster = NULL), robust_coef_test(fit_ls(set), type = "HC2"))
  expect_identical(robust_coef_test(fit, type = "CR0")$se, unname(sqrt(diag(vcov_cl(fit, ~ ID, "CR0")))))
  expect_identical(robust_coef_test(fit, type = "HC2"), robust_coef_test(fit, cluster = NULL, type = "HC2"))
})

test_that("a test that needs another type or test than the fit's own says so", {
  skip_if_not_installed("MASS")
  set <- real_data("bacteria")
  # HC4 has no Satterthwaite degrees of freedom: the test takes HC2 and says so
  hc4 <- fit_ls(set, type = "HC4")
  ct <- robust_coef_test(hc4)
  expect_identical(ct, structure(robust_coef_test(hc4, type = "HC2"), note = attr(ct, "note")))
  expect_match(attr(ct, "note"), "HC2 standard errors: the small-sample degrees of freedom are not defined for the fit's HC4")
  expect_output(print(ct), "\\(HC2 standard errors: .* the fit's HC4\\)")
  expect_match(attr(robust_wald_test(hc4, 2:3), "note"), "not defined for the fit's HC4")
  expect_match(attr(vcov_small_sample(hc4), "kept")$note, "fit's HC4")
  # asked for by name, it is refused
  expect_error(robust_coef_test(hc4, type = "HC4"), class = "quorvantis_test_type")
  # several clustering variables: the naive tests, said so; refused when asked for
  two <- fit_ls(set, cluster = ~ ID + week)
  ct <- robust_coef_test(two)
  expect_identical(attr(ct, "test"), "naive-t")
  expect_identical(ct$df, rep(4, 4))
  expect_match(attr(ct, "note"), "naive-t: the small-sample degrees of freedom are not defined for 2 clustering variables")
  expect_identical(robust_wald_test(two, 2:3)$test, "naive-F")
  expect_error(robust_coef_test(two, test = "satterthwaite"), class = "quorvantis_test_type")
  expect_error(vcov_small_sample(two), class = "quorvantis_test_type")
  # a fit's own choice that has them needs no note
  expect_null(attr(robust_coef_test(fit_ls(set, cluster = ~ ID)), "note"))
})

# robust_table(): model-based, heteroskedasticity-robust and cluster-robust
# standard errors side by side, with CR2's degrees of freedom.

test_that("robust_table() lines the standard errors up by coefficient, as sandwich computes them", {
  skip_if_not_installed("MASS")
  skip_if_not_installed("sandwich")
  set <- real_data("bacteria")
  d <- set$data
  d$week2 <- 2 * d$week
  fit <- converged_glm(yes ~ trt + week + week2, d)
  tab <- robust_table(fit, cluster = ~ ID, type = "CR1S")
  kept <- c("(Intercept)", "trtdrug", "trtdrug+", "week")
  expect_identical(rownames(tab), kept)
  expect_identical(names(tab), c("estimate", "se_model", "se_hc", "se_cluster"))
  expect_identical(c(attr(tab, "type"), attr(tab, "hc_type")), c("CR1S", "HC1"))
  expect_equal(tab$estimate, unname(coef(fit)[kept]))
  expect_equal(tab$se_model, unname(sqrt(diag(vcov(fit)))[kept]))
  expect_equal(tab$se_hc, unname(sqrt(diag(sandwich::vcovHC(fit, type = "HC1")))), tolerance = 1e-6)
  expect_equal(tab$se_cluster, unname(sqrt(diag(sandwich::vcovCL(fit, cluster = ~ ID, type = "HC1")))),
               tolerance = 1e-6)
})

test_that("CR2 with one clustering variable adds its degrees of freedom and p-values", {
  skip_if_not_installed("MASS")
  set <- real_data("bacteria")
  fit <- converged_glm(set$formula, set$data, make_weights("clusters", set$data, set$cluster))
  for (cadjust in list(NULL, TRUE)) {
    tab <- robust_table(fit, cluster = ~ ID, type = "CR2", cadjust = cadjust)
    ct <- robust_coef_test(fit, cluster = ~ ID, cadjust = cadjust)
    expect_identical(names(tab), c("estimate", "se_model", "se_hc", "se_cluster", "df_cluster", "p_cluster"))
    expect_identical(tab$se_hc, unname(sqrt(diag(vcov_hc(fit, type = "HC2")))))
    expect_identical(tab$se_cluster, unname(sqrt(diag(vcov_cl(fit, cluster = ~ ID, type = "CR2", cadjust = cadjust)))))
    expect_identical(tab$df_cluster, ct$df)
    expect_identical(tab$p_cluster, ct$p_value)
  }
  expect_identical(names(robust_table(fit, cluster = ~ ID, type = "CR3")),
                   c("estimate", "se_model", "se_hc", "se_cluster"))
  expect_identical(names(robust_table(fit, cluster = ~ ID + week, type = "CR2")),
                   c("estimate", "se_model", "se_hc", "se_cluster"))
  expect_identical(names(robust_table(fit, type = "HC2")), c("estimate", "se_model", "se_hc"))
  expect_equal(robust_table(fit, type = "HC5")$se_hc, unname(sqrt(diag(vcov_hc(fit, type = "HC5")))))
})

test_that("a logit_ls fit's model-based standard errors are glm's", {
  skip_if_not_installed("MASS")
  set <- real_data("pima")
  fit <- fit_ls(set, "rows", cluster = ~ npreg)
  ref <- converged_glm(set$formula, set$data, make_weights("rows", set$data, set$cluster))
  tab <- robust_table(fit)
  expect_equal(tab$se_model, unname(sqrt(diag(vcov(ref)))), tolerance = 1e-7)
  expect_identical(tab$se_hc, unname(sqrt(diag(vcov_hc(fit, "HC2")))))
  expect_identical(tab$se_cluster, unname(sqrt(diag(vcov(fit)))))
})

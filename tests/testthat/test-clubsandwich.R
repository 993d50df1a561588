# clubSandwich on a logit_ls fit: its linearised model, so that it gives the
# package's CR0-CR3 and small-sample tests.

test_that("clubSandwich's covariances, coefficient tests and Wald tests are the package's", {
  skip_if_not_installed("MASS")
  skip_if_not_installed("clubSandwich")
  for (name in c("bacteria", "simulated")) {
    set <- real_data(name)
    g <- set$data[[all.vars(set$cluster)]]
    for (kind in c("none", "rows", "zeros")) {
      fit <- fit_ls(set, kind, cluster = set$cluster)
      label <- paste(name, kind)
      for (type in c("CR0", "CR1", "CR1S", "CR2", "CR3")) {
        V <- clubSandwich::vcovCR(fit, cluster = g, type = type)
        expect_lt(rel_diff(unname(as.matrix(V)), unname(vcov(fit, type = type))), 1e-10,
                  label = paste(label, type))
      }
      ours <- robust_coef_test(fit)
      ct <- clubSandwich::coef_test(fit, vcov = "CR2", cluster = g, test = "Satterthwaite")
      expect_lt(max_rel(c(ct$SE, ct$df_Satt), c(ours$se, ours$df)), 1e-10, label = label)
      expect_lt(max_rel(ct$p_Satt, ours$p_value), 1e-9, label = label)
      wt <- clubSandwich::Wald_test(fit, constraints = clubSandwich::constrain_zero(2:3), vcov = "CR2",
                                    cluster = g, test = "HTZ")
      ours <- robust_wald_test(fit, 2:3)
      expect_lt(max_rel(c(wt$Fstat, wt$df_denom), c(ours$statistic, ours$df2)), 1e-10, label = label)
    }
  }
  # the fit's own clusters when none are given
  fit <- fit_ls(real_data("bacteria"), cluster = ~ ID)
  expect_identical(clubSandwich::coef_test(fit, vcov = "CR2")$SE,
                   clubSandwich::coef_test(fit, vcov = "CR2", cluster = real_data("bacteria")$data$ID)$SE)
  expect_error(clubSandwich::vcovCR(fit_ls(real_data("bacteria")), type = "CR2"),
               class = "quorvantis_cluster_missing")
})

# The small-sample tests of fits to rows read from a source: the in-memory
# fit's tests on the same rows (several blocks), clubSandwich's on real data.

test_that("Satterthwaite and HTZ tests of a source fit are those of the in-memory fit", {
  d <- source_data()
  fit <- logit_ls(source_formula, data = shard_rows(d), weights = w, cluster = ~ id)
  mem <- logit_ls(source_formula, data = d, weights = w, cluster = ~ id)
  for (type in c("CR0", "CR1", "CR2", "CR3")) {
    expect_equal(robust_coef_test(fit, type = type), robust_coef_test(mem, type = type), tolerance = 1e-8,
                 label = type)
  }
  expect_equal(robust_wald_test(fit, c("fb", "fc")), robust_wald_test(mem, c("fb", "fc")), tolerance = 1e-7)
  # without the clusters: Imbens and Kolesar's HC2 degrees of freedom
  expect_equal(robust_coef_test(fit, type = "HC2"), robust_coef_test(mem, type = "HC2", cluster = NULL),
               tolerance = 1e-8)
  expect_error(robust_wald_test(fit, 2:3, type = "HC2"), class = "quorvantis_test_type")
  # another clustering column of the source
  d$g <- d$key %% 97
  fit <- logit_ls(source_formula, data = shard_rows(d), weights = w, cluster = ~ id)
  mem <- logit_ls(source_formula, data = d, weights = w, cluster = ~ id)
  expect_equal(robust_coef_test(fit, cluster = ~ g), robust_coef_test(mem, cluster = ~ g), tolerance = 1e-8)
  expect_equal(robust_wald_test(fit, c("fb", "fc"), cluster = ~ g), robust_wald_test(mem, c("fb", "fc"), cluster = ~ g),
               tolerance = 1e-7)
  # two clustering columns: the naive test, saying so, as in memory
  expect_equal(robust_coef_test(fit, cluster = ~ g + id), robust_coef_test(mem, cluster = ~ g + id), tolerance = 1e-8)
  expect_error(robust_coef_test(fit, cluster = ~ g + id, test = "satterthwaite"), class = "quorvantis_test_type")
})

test_that("on real data the tests are clubSandwich's", {
  skip_without("clubSandwich", "nanoparquet")
  set <- real_data("bacteria")
  fit <- logit_ls(set$formula, data = parquet_rows(parquet_parts(set$data, 100L, group = 64L)), cluster = ~ ID)
  ref <- converged_glm(set$formula, set$data)
  cs <- clubSandwich::coef_test(ref, vcov = "CR2", cluster = set$data$ID, test = "Satterthwaite")
  ours <- robust_coef_test(fit)
  expect_equal(ours$se, cs$SE, tolerance = 1e-6)
  expect_equal(ours$df, cs$df_Satt, tolerance = 1e-6)
  htz <- clubSandwich::Wald_test(ref, constraints = clubSandwich::constrain_zero(2:3), vcov = "CR2",
                                 cluster = set$data$ID, test = "HTZ")
  expect_equal(robust_wald_test(fit, 2:3)$df2, htz$df_denom, tolerance = 1e-6)
})

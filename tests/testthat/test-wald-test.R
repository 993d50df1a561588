# robust_wald_test(): HTZ, naive F and chi-squared against clubSandwich, and
# their statistics against the package's covariances.

wald_names <- c(HTZ = "HTZ", "naive-F" = "Naive-F", "chi-squared" = "chi-sq")

test_that("Wald tests agree with clubSandwich for CR0-CR3", {
  skip_if_not_installed("MASS")
  skip_if_not_installed("clubSandwich")
  for (name in c("bacteria", "birthwt", "pima", "infert", "simulated")) {
    set <- real_data(name)
    for (kind in c("none", "zeros")) {
      fits <- weighted_fits(set, kind)
      fit <- fits$fit
      fit_kept <- fits$fit_kept
      g <- set$data[[all.vars(set$cluster)]][fits$kept]
      p <- length(coef(fit))
      for (type in c("CR0", "CR1S", "CR2", "CR3")) {
        label <- sprintf("%s, weights %s, %s", name, kind, type)
        V <- clubSandwich::vcovCR(fit_kept, cluster = g, type = type)
        ref <- clubSandwich::Wald_test(fit_kept, constraints = clubSandwich::constrain_zero(2:3), vcov = V,
                                       test = c("HTZ", "Naive-F", "chi-sq"))
        for (test in names(wald_names)) {
          ours <- robust_wald_test(fit, 2:3, cluster = set$cluster, type = type, test = test)
          r <- ref[ref$test == wald_names[[test]], ]
          expect_lt(max_rel(ours$statistic, r$Fstat), 1e-8, label = paste(label, test))
          expect_lt(max_rel(ours$df2, r$df_denom), 1e-8, label = paste(label, test))
          expect_lt(max_rel(ours$p_value, r$p_val), 1e-7, label = paste(label, test))
        }
      }
      # all slopes at once, by name
      ours <- robust_wald_test(fit, names(coef(fit))[-1], cluster = set$cluster)
      V <- clubSandwich::vcovCR(fit_kept, cluster = g, type = "CR2")
      r <- clubSandwich::Wald_test(fit_kept, constraints = clubSandwich::constrain_zero(2:p),
                                   vcov = V, test = "HTZ")
      expect_lt(max_rel(c(ours$statistic, ours$df2), c(r$Fstat, r$df_denom)), 1e-8, label = name)
      expect_lt(max_rel(ours$p_value, r$p_val), 1e-7, label = name)
    }
  }
})

test_that("without a cluster, and with the symmetric CR2 of weights that vary within clusters", {
  skip_if_not_installed("MASS")
  skip_if_not_installed("clubSandwich")
  set <- real_data("bacteria")
  fits <- weighted_fits(set, "rows")
  w <- fits$w
  fit <- fits$fit
  n <- nobs(fit)
  for (type in c("HC0", "HC2", "HC3")) {
    V <- clubSandwich::vcovCR(fit, cluster = seq_len(n), type = sub("HC", "CR", type))
    r <- clubSandwich::Wald_test(fit, constraints = clubSandwich::constrain_zero(2:3), vcov = V, test = "HTZ")
    wt <- robust_wald_test(fit, 2:3, type = type)
    expect_lt(max_rel(c(wt$statistic, wt$df2, wt$p_value), c(r$Fstat, r$df_denom, r$p_val)), 1e-7, label = type)
    expect_identical(robust_wald_test(fit, 2:3, cluster = seq_len(n), type = sub("HC", "CR", type))$df2, wt$df2)
  }
  # clubSandwich on the linearised regression, its rows scaled by sqrt(w)
  linear <- linearised_lm(fit, w)
  V <- clubSandwich::vcovCR(linear, cluster = set$data$ID, type = "CR2")
  r <- clubSandwich::Wald_test(linear, constraints = clubSandwich::constrain_zero(2:3), vcov = V,
                               test = "HTZ", null_constant = -coef(fit)[2:3])
  wt <- robust_wald_test(fit, 2:3, cluster = ~ ID)
  expect_lt(max_rel(c(wt$statistic, wt$df2), c(r$Fstat, r$df_denom)), 1e-8)
})

test_that("a factor of the covariance changes the statistic, not its degrees of freedom", {
  skip_if_not_installed("MASS")
  set <- real_data("bacteria")
  fit <- converged_glm(set$formula, set$data)
  G <- 50
  a <- robust_wald_test(fit, 2:3, cluster = ~ ID)
  b <- robust_wald_test(fit, 2:3, cluster = ~ ID, cadjust = TRUE)
  expect_identical(a$df2, b$df2)
  expect_equal(b$statistic, a$statistic * (G - 1) / G, tolerance = 1e-13)
})

test_that("chi-squared and naive-F with several clustering variables", {
  skip_if_not_installed("MASS")
  set <- real_data("bacteria")
  fit <- converged_glm(set$formula, set$data)
  chi <- robust_wald_test(fit, 2:4, cluster = ~ ID + week, type = "CR2", test = "chi-squared")
  V <- vcov_cl(fit, cluster = ~ ID + week, type = "CR2")[2:4, 2:4]
  Q <- drop(coef(fit)[2:4] %*% solve(V, coef(fit)[2:4]))
  expect_equal(c(chi$statistic, chi$df1, chi$df2), c(Q / 3, 3, Inf), tolerance = 1e-12)
  expect_equal(chi$p_value, pchisq(Q, 3, lower.tail = FALSE), tolerance = 1e-12)
  expect_identical(robust_wald_test(fit, 2:4, cluster = ~ ID + week, test = "naive-F")$df2, 4)
})

test_that("HTZ without enough clusters for its constraints gives no p-value, as clubSandwich", {
  skip_if_not_installed("clubSandwich")
  set <- real_data("simulated")
  d <- set$data[set$data$g %in% unique(set$data$g)[5:7], ]  # three clusters
  fit <- converged_glm(y ~ x + f, d)
  ours <- robust_wald_test(fit, 2:4, cluster = ~ g)
  V <- clubSandwich::vcovCR(fit, cluster = d$g, type = "CR2")
  r <- clubSandwich::Wald_test(fit, constraints = clubSandwich::constrain_zero(2:4), vcov = V, test = "HTZ")
  expect_lt(ours$df2, 0)
  expect_lt(max_rel(ours$df2, r$df_denom), 1e-8)
  expect_identical(ours$statistic, 0)
  expect_true(is.na(ours$p_value) && is.na(r$p_val))
})

test_that("the printed test says what was computed", {
  skip_if_not_installed("MASS")
  set <- real_data("bacteria")
  fit <- converged_glm(set$formula, set$data)
  out <- capture.output(print(robust_wald_test(fit, c("trtdrug", "trtdrug+"), cluster = ~ ID)))
  expect_identical(out[1], "Wald test of 2 constraint(s) (trtdrug, trtdrug+): CR2 covariance (50 clusters)")
  expect_match(out[3], "^ +HTZ +[0-9.]+ +2 +[0-9.]+ +[0-9.]+$")
})

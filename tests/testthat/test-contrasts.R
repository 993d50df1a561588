# The contrasts and constraints of the tests: by name, position or matrix,
# with aliased coefficients left out, and what is refused.

test_that("contrasts and constraints are named, placed and checked", {
  skip_if_not_installed("MASS")
  set <- real_data("bacteria")
  fit <- converged_glm(set$formula, set$data)
  b <- set$data
  b$week2 <- 2 * b$week
  aliased <- glm(yes ~ trt + week + week2, family = gaussian(link = "logit"), data = b,
                 start = c(coef(fit), 0), control = glm.control(epsilon = 1e-12))
  cases <- list(
    list(quote(robust_wald_test(fit, c("trtdrug", "weeks"), cluster = ~ ID)), "unknown_coefficient",
         "Unknown coefficient\\(s\\) in constraints: 'weeks'. The coefficients are '\\(Intercept\\)', 'trtdrug', 'trtdrug\\+' and 'week'"),
    list(quote(robust_wald_test(aliased, "week2")), "unknown_coefficient", "'week2' aliased, NA in coef"),
    list(quote(robust_coef_test(fit, contrasts = cbind(a = 1, trtdrug = 1, week = 1, b = 0))),
         "unknown_coefficient", "in the columns of contrasts: 'a' and 'b'"),
    list(quote(robust_wald_test(fit, diag(5)[2:3, ])), "bad_constraints",
         "one column per non-aliased coefficient: 4 .*got 5 column"),
    list(quote(robust_wald_test(aliased, diag(5)[2:3, ])), "bad_constraints",
         "coefficient: 4 .*'week2' aliased \\(NA in coef\\(\\)\\) and not counted; got 5"),
    list(quote(robust_coef_test(fit, contrasts = c(0, 1, 1))), "bad_constraints", "one column per non-aliased coefficient: 4"),
    list(quote(robust_wald_test(fit, rbind(c(0, 1, 0, 0), c(0, 2, 0, 0)), cluster = ~ ID)), "bad_constraints",
         "rank 1 but 2 rows"),
    list(quote(robust_wald_test(fit, c(2, 2))), "bad_constraints", "'trtdrug' more than once"),
    list(quote(robust_wald_test(fit, 5)), "bad_constraints", "whole numbers from 1 to 4"),
    list(quote(robust_wald_test(fit)), "bad_constraints", "needs constraints"),
    list(quote(robust_coef_test(fit, contrasts = rbind(a = c(0, 1, 0, 0), b = 0))), "bad_constraints",
         "all zero \\('b'\\)"),
    # two clusters cannot carry three constraints
    list(quote(robust_wald_test(fit, 2:4, cluster = rep(1:2, 110), type = "CR0")), "bad_constraints",
         "covariance of the 3 constraint\\(s\\) is not positive definite \\(CR0, 2 clusters\\)")
  )
  for (case in cases) {
    label <- deparse(case[[1]], width.cutoff = 500L)[1]
    err <- expect_error(eval(case[[1]]), class = paste0("quorvantis_", case[[2]]), label = label)
    expect_match(conditionMessage(err), case[[3]], label = label)
  }
  # positions count the non-aliased coefficients; matrices may name their columns
  expect_identical(robust_wald_test(aliased, 3:4, cluster = ~ ID),
                   robust_wald_test(aliased, c("trtdrug+", "week"), cluster = ~ ID))
  C <- rbind(drugs = c(`trtdrug+` = 1, week = 0, trtdrug = -1, `(Intercept)` = 0))
  expect_identical(robust_coef_test(aliased, cluster = ~ ID, contrasts = C)$df,
                   robust_coef_test(aliased, cluster = ~ ID, contrasts = rbind(drugs = c(0, -1, 1, 0)))$df)
  res <- robust_coef_test(aliased, cluster = ~ ID)
  expect_identical(rownames(res), c("(Intercept)", "trtdrug", "trtdrug+", "week"))
})

test_that("nls fits test their parameters as the glm fit its coefficients", {
  skip_if_not_installed("MASS")
  b <- real_data("bacteria")$data
  fit <- converged_glm(yes ~ week + trt, b)
  fit_nls <- nls(yes ~ plogis(a + c * week + d1 * (trt == "drug") + d2 * (trt == "drug+")), data = b,
                 start = list(a = 0, c = 0, d1 = 0, d2 = 0),
                 control = nls.control(tol = 1e-10, maxiter = 200, nDcentral = TRUE))
  a <- robust_coef_test(fit, cluster = ~ ID)
  n <- robust_coef_test(fit_nls, cluster = ~ ID)
  expect_identical(rownames(n), c("a", "c", "d1", "d2"))
  expect_equal(as.matrix(n), as.matrix(a), tolerance = 1e-6, ignore_attr = TRUE)
  expect_equal(robust_wald_test(fit_nls, c("d1", "d2"), cluster = ~ ID)$p_value,
               robust_wald_test(fit, 3:4, cluster = ~ ID)$p_value, tolerance = 1e-6)
})

# Which fits are least-squares fits of a logistic mean, and their data:
# glm's families, nls formulas linear in the parameters, and the refusals.

test_that("nls formulas linear in the parameters are recognised, with their columns", {
  skip_if_not_installed("MASS")
  b <- real_data("bacteria")$data
  fit <- converged_glm(yes ~ week + trt, b)
  X <- model.matrix(fit)
  Xd <- X[, 3:4]
  ctl <- nls.control(tol = 1e-10, maxiter = 200, nDcentral = TRUE)
  forms <- list(
    nls(yes ~ plogis(a + c * week + d1 * (trt == "drug") + d2 * (trt == "drug+")), data = b,
        start = list(a = 0, c = 0, d1 = 0, d2 = 0), control = ctl),
    nls(yes ~ plogis(a - (-week) * c + (trt == "drug") * d1 + d2 * (trt == "drug+")), data = b,
        start = list(a = 0, c = 0, d1 = 0, d2 = 0), control = ctl),
    nls(yes ~ plogis(a + c * week + drop(Xd %*% d)), data = b, start = list(a = 0, c = 0, d = c(0, 0)),
        control = ctl)
  )
  for (f in forms) {
    expect_equal(unname(vcov_hc(f, "HC3")), unname(vcov_hc(fit, "HC3")), tolerance = 1e-6)
  }
})

test_that("other models are refused with the class quorvantis_unsupported_model", {
  skip_if_not_installed("MASS")
  b <- real_data("bacteria")$data
  cases <- list(
    quote(glm(yes ~ week, family = binomial(link = "probit"), data = b)),
    quote(glm(yes ~ week, family = quasibinomial(link = "cloglog"), data = b)),
    quote(glm(yes ~ week, family = gaussian, data = b)),
    quote(glm(yes ~ week, family = quasi(link = "logit", variance = "mu(1-mu)"), data = b, start = c(0, 0))),
    quote(lm(yes ~ week, data = b)),
    quote(nls(yes ~ plogis(a + exp(c) * (11 - week)), data = b, start = list(a = 0, c = -3))),
    quote(nls(yes ~ 1 / (1 + exp(-(a + c * week))), data = b, start = list(a = 0, c = 0)))
  )
  for (call in cases) {
    fit <- suppressWarnings(eval(call))
    expect_error(vcov_hc(fit), class = "quorvantis_unsupported_model", label = deparse(call)[1])
  }
  # the quasi family with a constant variance is least squares
  q <- glm(yes ~ week, family = quasi(link = "logit", variance = "constant"), data = b, start = c(0, 0),
           control = glm.control(epsilon = 1e-12))
  expect_equal(vcov_hc(q), vcov_hc(converged_glm(yes ~ week, b)), tolerance = 1e-6)
})

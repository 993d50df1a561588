# broom's tidy(), glance() and augment(), and modelsummary through them.

test_that("tidy() is the summary's table, and its vcov is honoured", {
  skip_if_not_installed("MASS")
  skip_if_not_installed("generics")
  set <- real_data("bacteria")
  fit <- fit_ls(set, cluster = ~ ID)
  td <- generics::tidy(fit, conf.int = TRUE, conf.level = 0.9)
  s <- coef(summary(fit))
  expect_identical(td$term, rownames(s))
  expect_identical(td$std.error, unname(s[, "Std. Error"]))
  expect_identical(td$df, unname(s[, "df"]))
  expect_identical(td$p.value, unname(s[, "Pr(>|t|)"]))
  expect_identical(as.matrix(td[c("conf.low", "conf.high")]), unname(confint(fit, level = 0.9)),
                   ignore_attr = TRUE)
  # vcov as a type, a cluster formula, a kept covariance, a matrix or a function
  cr1 <- unname(sqrt(diag(vcov_cl(fit, ~ ID, "CR1"))))
  for (v in list("CR1", function(x) vcov(x, type = "CR1"), vcov(fit, type = "CR1"))) {
    expect_identical(generics::tidy(fit, vcov = v)$std.error, cr1)
  }
  expect_identical(generics::tidy(fit, vcov = "CR1")$df, rep(49, 4))
  expect_identical(generics::tidy(fit, vcov = vcov(fit, type = "CR1"))$df, rep(nobs(fit) - 4, 4))
  # a formula is sandwich::vcovCL()'s clustering, CR1; the cluster argument the package's, CR2
  expect_identical(generics::tidy(fit, vcov = ~ week)$std.error, unname(sqrt(diag(vcov_cl(fit, ~ week, "CR1")))))
  expect_identical(generics::tidy(fit, cluster = ~ week)$std.error, unname(sqrt(diag(vcov_cl(fit, ~ week, "CR2")))))
  expect_identical(generics::tidy(fit, vcov = "HC1")$std.error, unname(sqrt(diag(vcov_hc(fit, "HC1")))))
  kept <- generics::tidy(fit, vcov = vcov_small_sample(fit))
  expect_identical(kept[c("std.error", "df")], td[c("std.error", "df")])
  expect_error(generics::tidy(fit, vcov = 3), "vcov must be", class = "quorvantis_bad_input")
})

test_that("glance() gives one row of fit statistics", {
  skip_if_not_installed("MASS")
  skip_if_not_installed("generics")
  fit <- fit_ls(real_data("bacteria"), cluster = ~ ID)
  gl <- generics::glance(fit)
  expect_identical(nrow(gl), 1L)
  expect_identical(gl$nobs, nobs(fit))
  expect_identical(gl$deviance, deviance(fit))
  expect_identical(gl$logLik, as.numeric(logLik(fit)))
  expect_identical(gl$AIC, AIC(fit))
  expect_identical(gl$vcov.type, "CR2")
  expect_identical(gl$clusters, 50L)
})

test_that("augment() adds fitted values, residuals, leverages and Cook's distances", {
  skip_if_not_installed("MASS")
  skip_if_not_installed("generics")
  set <- real_data("bacteria")
  fit <- fit_ls(set, cluster = ~ ID)
  au <- generics::augment(fit)
  expect_identical(nrow(au), nobs(fit))
  expect_identical(au$.fitted, unname(fit$linear.predictors))
  expect_identical(au$.resid, unname(residuals(fit, "deviance")))
  expect_identical(au$.hat, unname(hatvalues(fit)))
  expect_identical(au$.cooksd, unname(cooks.distance(fit)))
  on_data <- generics::augment(fit, data = set$data, type.predict = "response", se_fit = TRUE)
  expect_identical(names(on_data)[seq_along(set$data)], names(set$data))
  expect_identical(on_data$.fitted, unname(fitted(fit)))
  expect_identical(on_data$.se.fit, unname(predict(fit, type = "response", se.fit = TRUE)$se.fit))
  new <- data.frame(trt = "drug", week = c(0, 11))
  on_new <- generics::augment(fit, newdata = new, interval = "confidence")
  expect_identical(names(on_new), c("trt", "week", ".fitted", ".lower", ".upper"))
  expect_identical(on_new$.lower, unname(predict(fit, newdata = new, interval = "confidence")[, "lwr"]))
})

test_that("modelsummary shows the robust standard errors, its own vcov types too", {
  skip_if_not_installed("MASS")
  skip_if_not_installed("modelsummary")
  skip_if_not_installed("broom")  # (modelsummary takes its fit statistics from broom)
  skip_if_not_installed("sandwich")
  fit <- fit_ls(real_data("bacteria"), cluster = ~ ID)
  se_of <- function(...) {
    tab <- modelsummary::modelsummary(list(fit = fit), output = "data.frame", fmt = 6, ...)
    tab$fit[tab$part == "estimates" & tab$statistic == "std.error"]
  }
  expect_identical(se_of(), sprintf("(%.6f)", sqrt(diag(vcov(fit)))))
  expect_identical(se_of(vcov = "HC1"), sprintf("(%.6f)", sqrt(diag(vcov_hc(fit, "HC1")))))
  expect_identical(se_of(vcov = ~ ID), sprintf("(%.6f)", sqrt(diag(vcov_cl(fit, ~ ID, "CR1")))))
})

# The idioms of lmtest, sandwich, broom and marginaleffects, each called as
# its users call it on a glm, against the peer's own answer for our fit (or,
# where the peer computes it, for the same model fitted by glm); each gave
# another answer before.
test_that("the peers' idioms give the peers' answers", {
  skip_without("survival", "lmtest", "sandwich", "generics", "marginaleffects")
  d <- survival::retinopathy
  fit <- logit_ls(status ~ trt + age, data = d, cluster = ~ id)
  g <- converged_glm(status ~ trt + age, d)
  se <- function(V) unname(sqrt(diag(V)))
  cr1 <- se(vcov(fit, type = "CR1"))
  cases <- list(
    "coeftest(vcov. = vcovCL, cluster = ~ id)" = list(
      ours = unname(lmtest::coeftest(fit, vcov. = sandwich::vcovCL, cluster = ~ id)[, 2]),
      peer = se(sandwich::vcovCL(fit, cluster = ~ id)), glm = unname(lmtest::coeftest(g, vcov. = sandwich::vcovCL, cluster = ~ id)[, 2])),
    "coefci(vcov. = vcovHC, type = 'HC0')" = list(
      ours = unname(lmtest::coefci(fit, vcov. = sandwich::vcovHC, type = "HC0")[, 2] - coef(fit)) / qt(0.975, nobs(fit) - 3),
      peer = se(vcov(fit, type = "HC0", cluster = NULL)), glm = se(sandwich::vcovHC(g, type = "HC0"))),
    "coeftest(type = 'CR1')" = list(ours = unname(lmtest::coeftest(fit, type = "CR1")[, 2]), peer = cr1),
    "tidy(type = 'CR1')" = list(ours = generics::tidy(fit, type = "CR1")$std.error, peer = cr1),
    "tidy(vcov = ~ id)" = list(ours = generics::tidy(fit, vcov = ~ id)$std.error, peer = se(sandwich::vcovCL(fit, cluster = ~ id)),
                               glm = se(sandwich::vcovCL(g, cluster = ~ id))),
    "get_vcov(vcov = ~ id)" = list(ours = se(marginaleffects::get_vcov(fit, vcov = ~ id)), peer = cr1),
    "vcovOPG()" = list(ours = c(sandwich::vcovOPG(fit)), peer = c(sandwich::vcovOPG(g))),
    "estfun()" = list(ours = unname(colSums(sandwich::estfun(fit)^2)), peer = unname(colSums(sandwich::estfun(g)^2))),
    "bread()" = list(ours = c(sandwich::bread(fit)), peer = c(sandwich::bread(g))))
  for (name in names(cases)) {
    case <- cases[[name]]
    expect_equal(case$ours, case$peer, tolerance = 1e-6, label = name)
    if (!is.null(case$glm)) expect_equal(case$ours, case$glm, tolerance = 1e-6, label = paste(name, "(glm)"))
  }
  # where both are the package's, to the bit
  expect_identical(generics::tidy(fit, type = "CR1")$std.error, cr1)
  expect_identical(se(marginaleffects::get_vcov(fit, vcov = ~ id)), cr1)
  # type is honoured or refused, never ignored
  expect_error(lmtest::coeftest(fit, vcov. = vcov(fit), type = "CR1"), "does not use 'type'", class = "quorvantis_bad_input")
  expect_error(lmtest::coeftest(fit, typo = 1), "does not use 'typo'", class = "quorvantis_bad_input")
  expect_error(generics::tidy(fit, vcov = "CR1", type = "CR3"), "not both", class = "quorvantis_bad_input")
  # sandwich's estimators through estfun() and bread() are unchanged by their scale
  expect_equal(sandwich::vcovHC(fit, type = "HC3"), vcov(fit, type = "HC3", cluster = NULL), tolerance = 1e-10)
  expect_equal(sandwich::vcovCL(fit, cluster = ~ id, type = "HC1"), vcov(fit, type = "CR1S"), tolerance = 1e-10)
})

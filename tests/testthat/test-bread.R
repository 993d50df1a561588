# The bread: singular or non-finite J, and what the error says is the cause
# (a score that is zero or underflows, a collinear design, saturation).

panel <- real_data("panel")$data

test_that("a singular or non-finite J is reported with the coefficients involved", {
  inputs <- panel_inputs()
  X <- inputs$X
  mu <- inputs$mu
  y <- inputs$y
  dup <- cbind(X, copy = X[, "x"])
  expect_error(vcov_logit(dup, mu, y), class = "quorvantis_bread", regexp = "'copy' are aliased")
  zero_on_kept <- cbind(X, late = as.numeric(panel$year == 6))
  expect_error(vcov_logit(zero_on_kept, mu, y, weights = as.numeric(panel$year < 6)),
               class = "quorvantis_bread", regexp = "score of coefficient\\(s\\) 'late' is zero")
  huge <- X
  huge[, "x"] <- huge[, "x"] * 1e200
  expect_error(vcov_logit(huge, mu, y, cluster = panel$firm), class = "quorvantis_bread",
               regexp = "not finite.*'x'")
  # scores too small to square are not "zero on every row"
  tiny <- X
  tiny[, "x"] <- tiny[, "x"] * 1e-170
  for (type in c("HC0", "HC3")) {
    expect_error(vcov_logit(tiny, mu, y, type = type), class = "quorvantis_bread",
                 regexp = "score of coefficient\\(s\\) 'x' underflows to zero.*Rescale")
  }
  # a nearly collinear design, which glm keeps, is not called aliased
  set.seed(31)
  x_near <- panel$x + rnorm(nrow(panel), sd = 1e-7)
  kept <- suppressWarnings(glm(y ~ x + z + x_near, family = gaussian(link = "logit"),
                               data = cbind(panel, x_near), start = c(panel_start(), 0)))
  expect_false(anyNA(coef(kept)))
  err <- expect_error(vcov_logit(cbind(X, x_near), mu, y), class = "quorvantis_bread",
                      regexp = "nearly collinear .*condition number of the scores.*about [0-9.]+e\\+0[6-9]")
  expect_match(conditionMessage(err), "'x_near' are nearly linear combinations of the others")
})


test_that("a fit whose means are 0 or 1 to machine precision is called saturated, not collinear", {
  skip_if_not_installed("MASS")
  d <- MASS::Pima.tr
  d$diabetic <- as.numeric(d$type == "Yes")
  form <- diabetic ~ npreg + glu + bp + skin + bmi + ped + age
  # from a poor start glm runs off to coefficients near -1e15 and says it converged
  fit <- glm(form, family = gaussian(link = "logit"), data = d, start = rep(0.1, 8))
  expect_true(fit$converged)
  expect_lt(coef(fit)[[1]], -1e12)
  expect_warning(vcov_hc(fit), class = "quorvantis_saturated",
                 regexp = "The glm fit is saturated: its fitted means are 0 or 1 to machine precision on 200 row")
  # with means exactly 1 on the rows where a dummy is 1, J is singular; the
  # design is not, and the error says so
  set.seed(3)
  X <- cbind(1, x = rnorm(40), dummy = rep(0:1, c(32, 8)))
  mu <- ifelse(X[, "dummy"] == 1, 1, plogis(0.3 * X[, "x"]))
  y <- ifelse(X[, "dummy"] == 1, 1, rbinom(40, 1, mu))
  for (cluster in list(NULL, rep(1:10, 4))) {
    expect_error(vcov_logit(X, mu, y, cluster = cluster), class = "quorvantis_bread",
                 regexp = paste0("singular because the fit is saturated, not because the design is ",
                                 "collinear.*fitted means of 8 row\\(s\\) of non-zero weight are at or near ",
                                 "0 or 1 .*8 of them 0 or 1 to machine precision\\): row\\(s\\) 33, 34"))
  }
})

test_that("fitted means near 0 or 1 are named as the cause of a singular J, by cell", {
  skip_if_not_installed("MASS")
  # quasi-separation: no one died in the cells T.categ = mother, sex = M and
  # hs, F; their fitted means run to 0, the interaction's scores vanish, and
  # J is singular while the design is not
  a <- MASS::Aids2
  a$dead <- as.numeric(a$status == "D")
  fit <- suppressWarnings(logit_ls(dead ~ T.categ * sex + age + diag, data = a))
  # (the fit itself refuses its inference: test-saturation.R); its rows' J
  keep <- !is.na(coef(fit))
  err <- expect_error(suppressWarnings(vcov_logit(model.matrix(fit)[, keep], fitted(fit), fit$y, type = "HC3")),
                      class = "quorvantis_bread")
  expect_match(conditionMessage(err), "singular because the fit is saturated, not because the design is collinear")
  expect_match(conditionMessage(err), "row\\(s\\) 30, 934")
  expect_no_match(conditionMessage(err), "collinear on")
})

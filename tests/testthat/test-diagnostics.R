# Leverages, influence, Cook's distances and the likelihood of a logit_ls
# fit, against glm's for the same model; and its plots.

test_that("hatvalues(), influence() and cooks.distance() are glm's at its final fitted values", {
  skip_if_not_installed("MASS")
  for (name in c("bacteria", "pima")) {
    set <- real_data(name)
    for (kind in c("none", "rows")) {
      w <- make_weights(kind, set$data, set$cluster)
      fit <- fit_ls(set, kind)
      ref <- converged_glm(set$formula, set$data, w)
      label <- paste(name, kind)
      expect_equal(unname(hatvalues(fit)), unname(hatvalues(ref)), tolerance = 1e-8, label = label)
      expect_equal(unname(cooks.distance(fit)), unname(cooks.distance(ref)), tolerance = 1e-7, label = label)
      inf <- influence(fit)
      ref_inf <- influence(ref)
      expect_equal(unname(inf$hat), unname(ref_inf$hat), tolerance = 1e-8, label = label)
      expect_equal(unname(inf$sigma), unname(ref_inf$sigma), tolerance = 1e-8, label = label)
      expect_equal(unname(inf$coefficients), unname(ref_inf$coefficients), tolerance = 1e-6, label = label)
    }
  }
  # the leverages are those of HC2-HC5, and sum to the number of coefficients
  set <- real_data("bacteria")
  fit <- fit_ls(set)
  h <- hatvalues(fit)
  expect_equal(sum(h), 4, tolerance = 1e-12)
  X <- model.matrix(fit)
  D <- X * (fitted(fit) * (1 - fitted(fit)))
  expect_equal(unname(h), unname(rowSums((D %*% solve(crossprod(D))) * D)), tolerance = 1e-12)
})

test_that("rows of weight zero have leverage 0; rows left out by na.exclude are NA", {
  skip_if_not_installed("MASS")
  set <- real_data("bacteria")
  d <- set$data
  d$w <- make_weights("zeros", d, set$cluster)
  d$week_na <- replace(d$week, c(2, 9), NA)
  fit <- logit_ls(yes ~ trt + week_na, data = d, weights = w, na.action = na.exclude)
  h <- hatvalues(fit)
  expect_length(h, nrow(d))
  expect_true(all(is.na(h[c(2, 9)])))
  zero <- setdiff(which(d$w == 0), c(2, 9))
  expect_identical(unname(h[zero]), rep(0, length(zero)))
  expect_identical(unname(cooks.distance(fit)[zero]), rep(0, length(zero)))
  kept <- logit_ls(yes ~ trt + week_na, data = d[d$w > 0, ], weights = w)
  expect_equal(unname(h[d$w > 0 & !is.na(d$week_na)]), unname(hatvalues(kept)), tolerance = 1e-13)
})

test_that("logLik(), AIC() and BIC() are glm's gaussian likelihood, the rows of weight zero left out", {
  skip_if_not_installed("MASS")
  for (name in c("bacteria", "esoph")) {
    set <- real_data(name)
    for (kind in c("none", "rows")) {
      w <- make_weights(kind, set$data)
      fit <- fit_ls(set, kind)
      ref <- converged_glm(set$formula, set$data, w)
      label <- paste(name, kind)
      expect_equal(as.numeric(logLik(fit)), as.numeric(logLik(ref)), tolerance = 1e-10, label = label)
      expect_identical(attr(logLik(fit), "df"), attr(logLik(ref), "df"))
      expect_equal(AIC(fit), AIC(ref), tolerance = 1e-10, label = label)
      expect_equal(BIC(fit), BIC(ref), tolerance = 1e-10, label = label)
    }
  }
  # with some weights zero glm's is -Inf; ours is that of the other rows
  set <- real_data("bacteria")
  d <- set$data
  d$w <- make_weights("zeros", d, set$cluster)
  fit <- logit_ls(set$formula, data = d, weights = w)
  sub <- logit_ls(set$formula, data = d[d$w > 0, ], weights = w)
  expect_equal(logLik(fit), logLik(sub), tolerance = 1e-12)
  expect_identical(attr(logLik(fit), "nobs"), sum(d$w > 0))
})

test_that("plot() draws residuals against fitted means and against leverages", {
  skip_if_not_installed("MASS")
  fit <- fit_ls(real_data("bacteria"))
  file <- tempfile(fileext = ".pdf")
  grDevices::pdf(file)
  on.exit({
    grDevices::dev.off()
    unlink(file)
  })
  expect_invisible(plot(fit))
  expect_invisible(plot(fit, which = 2))
  expect_error(plot(fit, which = 3), "which must be 1, 2 or both", class = "quorvantis_bad_input")
})

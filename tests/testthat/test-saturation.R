# Fitted means at or running to 0 or 1: saturated fits and quasi-separation,
# which a fit reports and is not called converged for.

test_that("a linear predictor that separates the outcomes is not convergence", {
  d <- data.frame(x = c(-3, -2, -1.5, -1, 1, 1.5, 2, 3), y = c(0, 0, 0, 0, 1, 1, 1, 1))
  # the sum of squares falls to 0, the relative change stays near 1: the fit
  # runs out of iterations, its rows running to 0 and 1. Late on, every other
  # iteration's matrix is no longer positive definite and gives no step, so
  # the diagnosis must not depend on which kind of iteration is the last
  # (with these data, 99 ends on one without a step, 100 on one with).
  for (maxit in c(99L, 100L)) {
    warnings <- list()
    fit <- withCallingHandlers(logit_ls(y ~ x, data = d, control = list(maxit = maxit)), warning = function(w) {
      warnings[[class(w)[1]]] <<- conditionMessage(w)
      invokeRestart("muffleWarning")
    })
    expect_setequal(names(warnings), c("quorvantis_not_converged", "quorvantis_saturated"))
    expect_match(warnings$quorvantis_saturated,
                 "saturated: its fitted means are 0 or 1 to machine precision on 8 row\\(s\\)")
    expect_match(warnings$quorvantis_not_converged,
                 paste0("did not converge in ", maxit, " iterations.*still run to 0 or 1 while coefficient\\(s\\) 'x' grow"))
    expect_false(fit$converged)
    expect_false(fit$separation$confirmed)
    expect_output(print(fit), "NOT converged \\(rows running to 0 or 1\\)")
  }
})

test_that("cells whose outcomes are all 0 are named, with the coefficients that grow", {
  skip_if_not_installed("MASS")
  a <- MASS::Aids2
  a$dead <- as.numeric(a$status == "D")
  # no one died in the cells T.categ = mother, sex = M (3 cases) and
  # T.categ = hs, sex = F (1 case)
  expect_warning(fit <- logit_ls(dead ~ T.categ * sex + age + diag, data = a), class = "quorvantis_separation",
                 regexp = paste0("fitted means of 4 row\\(s\\) run to 0 or 1 while coefficient\\(s\\) .*",
                                 "'T.categmother:sexM'.* grow without bound.*",
                                 "T.categ = mother, sex = M \\(3 row\\(s\\), y = 0\\); T.categ = hs, sex = F \\(1 row\\(s\\), y = 0\\)"))
  expect_false(fit$converged)
  expect_true(fit$separation$confirmed)
  expect_lt(fit$iter, 100)
  expect_setequal(fit$separation$rows, which(a$T.categ == "mother" & a$sex == "M" |
                                               a$T.categ == "hs" & a$sex == "F"))
  # merged away, the cells are gone and the fit converges
  a$group <- ifelse(a$T.categ %in% c("hs", "mother"), "hs or mother", as.character(a$T.categ))
  merged <- logit_ls(dead ~ group + sex + age + diag, data = a)
  expect_true(merged$converged)
  expect_null(merged$separation)
})

test_that("a saturated glm fit is called so; logit_ls() from no start values converges on the same data", {
  skip_if_not_installed("MASS")
  # from a poor start glm runs off to coefficients near -1e15 and says it
  # converged; logit_ls() needs no start and converges
  set <- real_data("pima")
  form <- yes ~ npreg + glu + bp + skin + bmi + ped + age
  fit <- glm(form, family = gaussian(link = "logit"), data = set$data, start = rep(0.1, 8))
  expect_true(fit$converged)
  expect_lt(coef(fit)[[1]], -1e12)
  expect_warning(vcov_hc(fit), class = "quorvantis_saturated",
                 regexp = "The glm fit is saturated: its fitted means are 0 or 1 to machine precision on 200 row")
  own <- logit_ls(form, data = set$data)
  expect_true(own$converged)
  expect_null(own$separation)
})

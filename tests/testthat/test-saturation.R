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

test_that("a fit whose coefficients run to infinity refuses its inference on every route", {
  skip_without("survival", "MASS", "generics", "lmtest", "sandwich", "marginaleffects")
  rats <- survival::rats
  big <- rats[rep(seq_len(nrow(rats)), 250), ]  # 75000 rows: a source of two blocks
  big$litter <- big$litter + rep(0:249, each = nrow(rats)) * 1000
  for (model in names(fitters)) {
  fitter <- fitters[[model]]
  # no male rat had a tumour: the interaction runs to -Inf while the rest of
  # the fit is finite (glm reports a t of -20 on it)
  fit <- suppressWarnings(fitter(status ~ rx * sex, data = rats, cluster = ~ litter))
  expect_identical(fit$separation$unidentified, "rx:sexm", label = model)
  seen <- character(0)
  source <- withCallingHandlers(fitter(status ~ rx * sex, data = shard_rows(big), cluster = ~ litter),
                                warning = function(w) {
                                  if (inherits(w, "quorvantis_separation")) seen <<- conditionMessage(w)
                                  invokeRestart("muffleWarning")
                                })
  expect_match(seen, "'rx:sexm' grow without bound", label = model)
  expect_identical(source$separation$unidentified, "rx:sexm", label = model)
  expect_length(source$separation$rows, 250 * 50)
  nd <- data.frame(rx = 1, sex = "f")
  routes <- list(
    "summary()" = function(f) summary(f), "vcov()" = function(f) vcov(f),
    "vcov(type = 'HC0')" = function(f) vcov(f, type = "HC0"), "confint()" = function(f) confint(f),
    "tidy()" = function(f) generics::tidy(f), "coeftest()" = function(f) lmtest::coeftest(f),
    "robust_coef_test()" = function(f) robust_coef_test(f), "robust_wald_test()" = function(f) robust_wald_test(f, 2:4),
    "robust_table()" = function(f) robust_table(f), "vcov_cl()" = function(f) vcov_cl(f, cluster = ~ litter),
    "predict(se.fit = TRUE)" = function(f) predict(f, newdata = nd, se.fit = TRUE),
    "sandwich::vcovHC()" = function(f) sandwich::vcovHC(f),
    "coeftest(vcov. = sandwich::vcovCL)" = function(f) lmtest::coeftest(f, vcov. = sandwich::vcovCL, cluster = ~ litter),
    "get_vcov()" = function(f) marginaleffects::get_vcov(f))
  for (route in names(routes)) {
    # (sandwich's meatHC() reads the leverages first, which warn that the fit has not converged)
    err <- expect_error(suppressWarnings(routes[[route]](fit)), class = "quorvantis_separation", label = route)
    expect_match(conditionMessage(err), "quasi-separated.*sex = m \\(50 row\\(s\\), y = 0\\).*'rx:sexm' are not identified",
                 label = route)
  }
  for (route in c("summary()", "vcov()", "confint()", "tidy()", "robust_coef_test()", "vcov_cl()")) {
    expect_error(routes[[route]](source), "'rx:sexm' are not identified", class = "quorvantis_separation",
                 label = paste(model, "source", route))
  }
  }
  # every coefficient that only the separated rows determine is named: those
  # whose unit vector is not in the span of the other rows (by a QR of them)
  a <- MASS::Aids2
  a$dead <- as.numeric(a$status == "D")
  aids <- suppressWarnings(logit_ls(dead ~ T.categ * sex, data = a))
  rest <- model.matrix(aids)[-aids$separation$rows, !is.na(coef(aids))]
  q <- qr(t(rest), tol = 1e-10)
  basis <- qr.Q(q)[, seq_len(q$rank), drop = FALSE]
  outside <- colSums((diag(ncol(rest)) - basis %*% t(basis))^2) > 1e-12
  expect_gt(sum(outside), length(aids$separation$coefficients))
  expect_setequal(aids$separation$unidentified, colnames(rest)[outside])
  # nearly separated data are not refused: one male tumour
  rats$status[rats$sex == "m"][1] <- 1
  near <- logit_ls(status ~ rx * sex, data = rats, cluster = ~ litter)
  expect_null(near$separation)
  expect_true(all(is.finite(summary(near)$coefficients[, "Std. Error"])))
})

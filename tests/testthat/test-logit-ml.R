# logit_ml(): glm's binomial fixed point, its outcome conventions,
# separation, and the package's estimators on the binomial model against
# sandwich, clubSandwich and the estimators' definitions.

# glm(binomial) run to convergence.
# glm(binomial) run to convergence. (Its rank check uses epsilon / 1000:
# aliased columns need a larger epsilon, and then a start near the estimates.)
glm_ml <- function(formula, data, family = binomial, weights = NULL, epsilon = 1e-14, start = NULL) {
  environment(formula) <- environment()
  data$.gw <- if (is.null(weights)) 1 else weights
  suppressWarnings(glm(formula, family = family, data = data, weights = .gw, start = start,
                       control = glm.control(epsilon = epsilon, maxit = 100)))
}

# Data sets with a binary outcome or counts, with whole-number prior weights
# (numbers of trials: their likelihood is glm's binomial one) in column .w.
ml_cases <- function() {
  b <- real_data("bacteria")
  pima <- real_data("pima")
  birthwt <- real_data("birthwt")
  infert <- real_data("infert")
  trials <- with_seed(3L, sample(0:3, nrow(pima$data), replace = TRUE))
  list(
    bacteria = list(data = b$data, formula = y ~ trt + week, cluster = ~ ID),
    pima = list(data = pima$data, formula = yes ~ glu + bmi + ped, cluster = ~ npreg),
    pima_trials = list(data = transform(pima$data, .w = trials), formula = yes ~ glu + bmi + ped,
                       cluster = ~ npreg, weighted = TRUE),
    birthwt = list(data = birthwt$data, formula = low ~ age + lwt + factor(race) + smoke + ht, cluster = ~ age),
    infert = list(data = infert$data, formula = case ~ age + parity + spontaneous + induced, cluster = ~ stratum),
    esoph = list(data = datasets::esoph, formula = cbind(ncases, ncontrols) ~ agegp + tobgp + alcgp,
                 cluster = ~ agegp),
    # a fractional outcome (the share of correct answers, without the number
    # of trials): the quasi-likelihood, glm's quasibinomial
    ome_share = list(data = transform(MASS::OME, share = Correct / Trials),
                     formula = share ~ Age + OME + Loud + Noise, cluster = ~ ID, family = quasibinomial)
  )
}

fit_case <- function(case, fitter = logit_ml, ...) {
  data <- case$data
  formula <- case$formula
  environment(formula) <- environment()
  if (isTRUE(case$weighted)) fitter(formula, data = data, weights = .w, ...) else fitter(formula, data = data, ...)
}

glm_case <- function(case, family = if (is.null(case$family)) binomial else case$family) {
  glm_ml(case$formula, case$data, family, weights = if (isTRUE(case$weighted)) case$data$.w)
}

test_that("logit_ml() reaches glm's fixed point, with its deviances, likelihood and AIC", {
  skip_if_not_installed("MASS")
  for (name in setdiff(names(ml_cases()), "ome_share")) {
    case <- ml_cases()[[name]]
    fit <- fit_case(case)
    g <- glm_case(case)
    expect_true(fit$converged, label = name)
    expect_lt(max_rel(coef(fit), coef(g)), 1e-10, label = name)
    expect_equal(deviance(fit), deviance(g), tolerance = 1e-12, label = name)
    expect_equal(fit$null.deviance, g$null.deviance, tolerance = 1e-13, label = name)
    expect_identical(c(fit$df.residual, fit$df.null), c(g$df.residual, g$df.null), label = name)
    expect_equal(c(logLik(fit)), c(logLik(g)), tolerance = 1e-12, label = name)
    expect_identical(attr(logLik(fit), "df"), attr(logLik(g), "df"), label = name)
    expect_equal(AIC(fit), AIC(g), tolerance = 1e-12, label = name)
    # (glm's BIC counts rows of weight zero as observations; here they are none)
    expect_identical(BIC(fit), -2 * c(logLik(fit)) + log(nobs(fit)) * fit$rank, label = name)
    if (is.null(fit$prior.weights) || all(fit$prior.weights > 0)) {
      expect_equal(BIC(fit), BIC(g), tolerance = 1e-12, label = name)
    }
    expect_false(fit$fractional, label = name)
    expect_identical(family(fit)$family, "binomial")
  }
})

test_that("the outcome follows glm's conventions", {
  skip_if_not_installed("MASS")
  b <- real_data("bacteria")$data
  ref <- logit_ml(yes ~ trt + week, data = b)
  # a factor (first level failure), a logical, 0/1 numbers: one fit
  expect_identical(coef(logit_ml(y ~ trt + week, data = b)), coef(ref))
  expect_identical(coef(logit_ml(infected ~ trt + week, data = b)), coef(ref))
  # counts, and proportions with the numbers of trials as weights
  e <- datasets::esoph
  e$n <- e$ncases + e$ncontrols
  e$share <- e$ncases / e$n
  counts <- logit_ml(cbind(ncases, ncontrols) ~ agegp + tobgp, data = e)
  shares <- logit_ml(share ~ agegp + tobgp, data = e, weights = n)
  expect_identical(coef(counts), coef(shares))
  expect_identical(counts$prior.weights, e$n)
  expect_identical(AIC(counts), AIC(shares))
  # a fractional outcome: the quasi-likelihood, without a likelihood
  frac <- logit_ml(share ~ agegp + tobgp, data = e)
  q <- glm_ml(share ~ agegp + tobgp, e, quasibinomial)
  expect_lt(max_rel(coef(frac), coef(q)), 1e-10)
  expect_true(frac$fractional)
  expect_identical(family(frac)$family, "quasibinomial")
  expect_identical(c(logLik(frac)), NA_real_)
  expect_identical(AIC(frac), NA_real_)
  expect_output(print(frac), "fractional outcome")
  # the design-matrix fitter gives the formula's fit
  X <- model.matrix(counts)
  fit <- logit_ml.fit(X, cbind(e$ncases, e$ncontrols))
  expect_identical(fit$coefficients, coef(counts))
  expect_identical(fit$deviance, deviance(counts))
  expect_identical(fit$null.deviance, counts$null.deviance)
  # what is refused
  cases <- list(
    list(quote(logit_ml(cbind(ncases, -ncontrols) ~ agegp, data = e)), "non-negative"),
    list(quote(logit_ml(cbind(ncases, ncontrols, n) ~ agegp, data = e)), "matrix of 3 columns"),
    list(quote(logit_ml(as.character(agegp) ~ tobgp, data = e)), "character vector"),
    list(quote(logit_ml(I(ncases / 2) ~ agegp, data = e)), "\\[0, 1\\]"),
    list(quote(logit_ml(share ~ agegp, data = e, family = poisson)), "poisson"),
    list(quote(logit_ml(share ~ agegp, data = e, method = "glm.fit")), "'method'")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], class = "quorvantis_bad_input", label = deparse(case[[1]]))
  }
  expect_identical(coef(logit_ml(share ~ agegp, data = e, weights = n, family = binomial)),
                   coef(logit_ml(share ~ agegp, data = e, weights = n)))
})

test_that("aliased columns, offsets and rows of weight zero are handled as by glm", {
  skip_if_not_installed("MASS")
  d <- real_data("pima")$data
  d$glu2 <- 2 * d$glu
  d$off <- with_seed(5L, rnorm(nrow(d), sd = 0.3))
  d$w <- with_seed(6L, sample(0:2, nrow(d), replace = TRUE))
  fit <- logit_ml(yes ~ glu + glu2 + bmi + offset(off), data = d, weights = w)
  g <- glm_ml(yes ~ glu + glu2 + bmi + offset(off), d, weights = d$w, epsilon = 1e-10)
  g <- glm_ml(yes ~ glu + glu2 + bmi + offset(off), d, weights = d$w, epsilon = 1e-10,
              start = ifelse(is.na(coef(g)), 0, coef(g)))
  expect_identical(is.na(coef(fit)), is.na(coef(g)))
  expect_lt(max_rel(coef(fit)[-3], coef(g)[-3]), 1e-10)
  expect_equal(fit$null.deviance, g$null.deviance, tolerance = 1e-10)  # the intercept-only fit with the offset
  expect_identical(nobs(fit), sum(d$w > 0))
  expect_equal(fitted(fit), fitted(g), tolerance = 1e-10, ignore_attr = TRUE)  # rows of weight zero too
})

test_that("separated fits are diagnosed, nearly separated ones are not", {
  skip_if_not_installed("survival")
  rats <- survival::rats
  expect_warning(expect_warning(fit <- logit_ml(status ~ rx * sex, data = rats, cluster = ~ litter),
                                "rx:sexm.*sex = m", class = "quorvantis_separation"),
                 class = "quorvantis_saturated")
  expect_identical(fit$separation$unidentified, "rx:sexm")
  expect_true(fit$separation$confirmed)
  refusals <- list(quote(vcov(fit)), quote(summary(fit)), quote(confint(fit)), quote(robust_coef_test(fit)),
                   quote(vcov_hc(fit)), quote(robust_table(fit)),
                   quote(predict(fit, newdata = rats[1:2, ], se.fit = TRUE)))
  for (call in refusals) expect_error(eval(call), "rx:sexm", class = "quorvantis_separation", label = deparse(call))
  # the same model fitted by glm is refused too, and so is quasibinomial's
  for (family in list(binomial, quasibinomial)) {
    g <- suppressWarnings(glm(status ~ rx * sex, family = family, data = rats))
    expect_error(vcov_hc(g), "sex = m.*rx:sexm", class = "quorvantis_separation")
    expect_error(robust_coef_test(g, cluster = ~ litter), "rx:sexm", class = "quorvantis_separation")
  }
  # complete separation by a continuous variable
  d <- data.frame(x = 1:12, y = rep(0:1, each = 6))
  expect_warning(expect_warning(sep <- logit_ml(y ~ x, data = d), "quasi-separation",
                                class = "quorvantis_separation"), class = "quorvantis_saturated")
  sep_glm <- suppressWarnings(glm(y ~ x, family = binomial, data = d))
  expect_error(suppressWarnings(vcov_hc(sep_glm)), class = "quorvantis_separation")  # (and it has not converged)
  expect_setequal(sep$separation$coefficients, c("(Intercept)", "x"))
  # overlapping outcomes: large but finite estimates, converged and unflagged
  d$y[6:7] <- c(1, 0)
  near <- expect_silent(logit_ml(y ~ x, data = d))
  expect_true(near$converged)
  expect_null(near$separation)
  expect_lt(max_rel(coef(near), coef(glm_ml(y ~ x, d))), 1e-10)
  expect_silent(vcov_hc(glm_ml(y ~ x, d)))
})

test_that("every estimator on the binomial model agrees with sandwich, clubSandwich and its definition", {
  skip_without("MASS", "sandwich", "clubSandwich")
  for (name in c("bacteria", "pima_trials", "birthwt", "infert", "ome_share")) {
    case <- ml_cases()[[name]]
    fit <- fit_case(case, cluster = case$cluster)
    g <- glm_case(case)
    cl <- model.frame(case$cluster, case$data)[[1]]
    w <- fit$prior.weights
    keep <- if (is.null(w)) rep(TRUE, nobs(fit)) else w > 0
    # (sandwich and clubSandwich misplace rows of weight zero: their fit leaves them out)
    g_kept <- if (all(keep)) g else glm_ml(case$formula, case$data[keep, ], weights = w[keep])
    # the user's glm gives the package fit's results, to rounding
    for (type in c("HC0", "HC3", "HC5")) {
      expect_lt(max_rel(vcov_hc(g, type = type), vcov_hc(fit, type = type)), 1e-8, label = paste(name, type))
      # (sandwich reads glm's working weights, of the iteration before the last)
      expect_lt(max_rel(vcov_hc(fit, type = type), sandwich::vcovHC(g_kept, type = type)), 1e-7,
                label = paste(name, type, "sandwich"))
    }
    expect_lt(max_rel(vcov_cl(fit, cluster = case$cluster), sandwich::vcovCL(g_kept, cluster = cl[keep])), 1e-7,
              label = name)
    for (type in c("CR0", "CR3")) {
      club <- clubSandwich::vcovCR(g_kept, cluster = cl[keep], type = type)
      expect_lt(max_rel(vcov(fit, type = type), unclass(club)), 1e-7, label = paste(name, type))
    }
    # CR2 and its Satterthwaite degrees of freedom by their definitions in
    # the binomial model's rows (clubSandwich's CR2 is another root: ?vcov_cl)
    X <- model.matrix(fit)
    mu <- fitted(fit)
    ref <- direct_cr(X, mu, fit$y, w, data.frame(cl), -1 / 2, variance = mu * (1 - mu))
    expect_lt(max_rel(vcov(fit, type = "CR2"), ref), 1e-10, label = paste(name, "CR2"))
    expect_lt(max_rel(vcov_cl(g, cluster = case$cluster, type = "CR2"), ref), 1e-8, label = paste(name, "glm CR2"))
    df <- direct_df(X, mu, w, cl, diag(ncol(X)), -1 / 2, variance = mu * (1 - mu))
    expect_lt(max_rel(robust_coef_test(fit)$df, df), 1e-8, label = paste(name, "df"))
    expect_lt(max_rel(robust_coef_test(g, cluster = case$cluster)$df, df), 1e-7, label = paste(name, "glm df"))
    # the HTZ test of two coefficients: the user's glm gives the fit's
    ours <- robust_wald_test(fit, constraints = 2:3)
    theirs <- robust_wald_test(g, constraints = 2:3, cluster = case$cluster)
    expect_lt(max_rel(c(ours$statistic, ours$df2), c(theirs$statistic, theirs$df2)), 1e-7, label = name)
  }
})

test_that("the diagnostics and residuals are glm's", {
  skip_if_not_installed("MASS")
  for (name in c("bacteria", "pima_trials", "esoph", "ome_share")) {
    case <- ml_cases()[[name]]
    fit <- fit_case(case)
    g <- glm_case(case)
    # (glm sets the outcome of rows of weight zero to 0: their residuals differ)
    keep <- weights(g) > 0
    for (type in c("deviance", "pearson", "working", "response")) {
      expect_equal(residuals(fit, type = type)[keep], residuals(g, type = type)[keep], tolerance = 1e-9,
                   ignore_attr = TRUE, label = paste(name, type))
    }
    expect_identical(residuals(fit), residuals(fit, type = "deviance"))
    # (glm's hat values and working weights are of the iteration before the last)
    expect_equal(hatvalues(fit)[keep], hatvalues(g), tolerance = 1e-7, ignore_attr = TRUE, label = name)
    expect_equal(cooks.distance(fit)[keep], cooks.distance(g), tolerance = 1e-7, ignore_attr = TRUE, label = name)
    expect_equal(weights(fit, type = "working"), weights(g, type = "working"), tolerance = 1e-7,
                 ignore_attr = TRUE, label = name)
    expect_equal(influence(fit)$pear.res[keep], influence(g)$pear.res, tolerance = 1e-9, ignore_attr = TRUE)
  }
})

test_that("summary, print, tidy and glance speak of the binomial model", {
  skip_without("MASS", "generics")
  fit <- logit_ml(y ~ trt + week, data = real_data("bacteria")$data, cluster = ~ ID)
  expect_output(print(summary(fit)), "Null deviance: 217.4 on 219.*Residual deviance: 203.8 on 216.*AIC: 211.8")
  expect_output(print(fit), "Logistic regression \\(maximum likelihood\\)")
  td <- generics::tidy(fit, conf.int = TRUE)
  or <- generics::tidy(fit, conf.int = TRUE, exponentiate = TRUE)
  expect_identical(or$estimate, exp(td$estimate))
  expect_identical(or$conf.low, exp(td$conf.low))
  expect_identical(or$std.error, td$std.error)
  expect_identical(td$std.error, unname(sqrt(diag(vcov(fit)))))  # CR2 by child
  gl <- generics::glance(fit)
  expect_identical(gl$null.deviance, fit$null.deviance)
  expect_identical(gl$AIC, AIC(fit))
  expect_identical(gl$clusters, 50L)
})

test_that("lmtest, sandwich, clubSandwich, marginaleffects and update() read a logit_ml fit as glm's", {
  skip_without("MASS", "lmtest", "sandwich", "clubSandwich", "marginaleffects")
  b <- real_data("bacteria")$data
  fit <- logit_ml(y ~ trt + week, data = b, cluster = ~ ID)
  g <- glm_ml(y ~ trt + week, b)
  # lmtest with a sandwich function and its arguments: glm's errors (the
  # package refers them to t on n - k degrees of freedom, lmtest glm's to z)
  ours <- lmtest::coeftest(fit, vcov. = sandwich::vcovCL, cluster = ~ ID)
  theirs <- lmtest::coeftest(g, vcov. = sandwich::vcovCL, cluster = ~ ID)
  expect_lt(max_rel(ours[, 1:3], theirs[, 1:3]), 1e-7)
  expect_lt(max_rel(sandwich::vcovOPG(fit), sandwich::vcovOPG(g)), 1e-7)
  expect_lt(max_rel(sandwich::estfun(fit), sandwich::estfun(g)), 1e-7)
  expect_lt(max_rel(sandwich::bread(fit), sandwich::bread(g)), 1e-7)
  expect_silent(sandwich::vcovCL(fit, cluster = ~ ID, type = "HC1"))
  # clubSandwich on the fit: the package's own CR2, and glm's CR3
  expect_lt(max_rel(unclass(clubSandwich::vcovCR(fit, type = "CR2")), vcov(fit)), 1e-12)
  expect_lt(max_rel(unclass(clubSandwich::vcovCR(fit, type = "CR3")),
                    unclass(clubSandwich::vcovCR(g, cluster = b$ID, type = "CR3"))), 1e-7)
  # a Wald test of nested fits refits through update()
  wt <- lmtest::waldtest(fit, . ~ . - trt)
  expect_identical(wt$Df[2], -2)
  expect_identical(coef(update(fit, . ~ . - week)), coef(logit_ml(y ~ trt, data = b, cluster = ~ ID)))
  expect_identical(model.matrix(fit), model.matrix(g))
  # marginaleffects with the same covariance: its estimates are glm's; its
  # standard errors differentiate numerically here, and analytically for
  # glm (which it knows), so they agree to the finite differences' accuracy
  V <- vcov(fit)
  s1 <- marginaleffects::avg_slopes(fit, vcov = V)
  s2 <- marginaleffects::avg_slopes(g, vcov = V)
  expect_lt(max_rel(s1$estimate, s2$estimate), 1e-9)
  expect_lt(max_rel(s1$std.error, s2$std.error), 1e-4)
  p1 <- marginaleffects::predictions(fit, vcov = V, type = "response")
  p2 <- marginaleffects::predictions(g, vcov = V, type = "response")
  expect_lt(max_rel(p1$estimate, p2$estimate), 1e-9)
  expect_lt(max_rel(p1$std.error, p2$std.error), 1e-4)
  skip_if_not_installed("modelsummary")
  ms <- modelsummary::modelsummary(list(fit), exponentiate = TRUE, output = "data.frame")
  shown <- as.numeric(ms[[4]][ms$term == "week" & ms$statistic == "estimate"])
  expect_identical(shown, round(exp(coef(fit)[["week"]]), 3))  # an odds ratio, to its 3 digits
})

test_that("a fit to a source reports the null deviance and AIC of the fit in memory", {
  skip_without("MASS", "nanoparquet", "generics")
  set <- ml_cases()$pima_trials  # 0 to 3 trials per row
  d <- set$data
  big <- d[rep(seq_len(nrow(d)), 400), ]  # 80000 rows: a source of two blocks
  mem <- logit_ml(set$formula, data = big, weights = .w)
  src <- logit_ml(set$formula, data = parquet_rows(parquet_parts(big, 30000L)), weights = .w)
  gl <- generics::glance(src)
  expect_equal(gl$null.deviance, mem$null.deviance, tolerance = 1e-12)
  expect_equal(gl$AIC, AIC(mem), tolerance = 1e-12)
  expect_equal(gl$df.null, mem$df.null)  # (a count of rows from a source is a double)
  expect_output(print(summary(src)), "Null deviance: .* on 58399 degrees of freedom")
  # a fractional outcome: no likelihood
  ome <- ml_cases()$ome_share$data
  frac <- logit_ml(share ~ Age + OME + Loud + Noise, data = parquet_rows(parquet_parts(ome[rep(1:nrow(ome), 70), ])))
  expect_identical(generics::glance(frac)$AIC, NA_real_)
  expect_equal(generics::glance(frac)$null.deviance,
               logit_ml(share ~ Age + OME + Loud + Noise, data = ome[rep(1:nrow(ome), 70), ])$null.deviance,
               tolerance = 1e-12)
})

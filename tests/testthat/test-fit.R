# logit_ls(): the estimates, the covariances of the fit, convergence from the
# default start, the formula interface and the checks of its data.

test_that("the fit equals glm's least-squares fit, and its covariances those of vcov_hc() and vcov_cl() on it", {
  skip_if_not_installed("MASS")
  for (name in names(fit_sets)) {
    set <- fit_sets[[name]]
    for (kind in weight_kinds) {
      case <- paste(name, kind)
      fit <- fit_set(set, kind)
      ref <- glm_reference(set$formula, set$data, make_weights(kind, nrow(set$data)))
      expect_true(fit$converged, label = case)
      expect_lte(relative_change_at(fit), 1.01 * fit$control$tol, label = case)
      expect_equal(coef(fit), coef(ref), tolerance = 1e-8, label = case)
      expect_equal(unname(fitted(fit)), unname(fitted(ref)), tolerance = 1e-8, label = case)
      expect_equal(deviance(fit), sum(weights(ref) * residuals(ref, "response")^2), tolerance = 1e-10,
                   label = case)
      for (type in c("HC0", "HC1", "HC3", "HC5")) {
        expect_equal(vcov(fit, type = type, cluster = NULL), vcov_hc(ref, type), tolerance = 1e-7,
                     label = paste(case, type))
      }
      if (!is.null(set$cluster)) {
        for (type in c("HC0", "HC1", "CR2", "CR3")) {
          expect_equal(vcov(fit, type = type, cluster = set$cluster),
                       vcov_cl(ref, set$cluster, type), tolerance = 1e-7, label = paste(case, type))
        }
      }
    }
  }
})

test_that("aliased columns are NA, as in glm, and factor-heavy designs fit", {
  skip_if_not_installed("MASS")
  cases <- list(
    # ap and hilo are functions of trt: both aliased
    list(set = fit_sets$bacteria, formula = infected ~ trt + ap + hilo + week, kind = "zeros"),
    # a column that is a multiple of another
    list(set = fit_sets$pima, formula = diabetic ~ glu + bmi + I(2 * glu) + age, kind = "positive"),
    # 21 coefficients for 88 rows, ordered factors with polynomial contrasts
    list(set = fit_sets$esoph, formula = share ~ agegp + alcgp * tobgp, kind = "none"),
    list(set = fit_sets$esoph, formula = share ~ agegp + alcgp * tobgp, kind = "positive")
  )
  for (case in cases) {
    label <- deparse(case$formula)
    fit <- fit_set(case$set, case$kind, formula = case$formula)
    ref <- glm_reference(case$formula, case$set$data, make_weights(case$kind, nrow(case$set$data)))
    expect_identical(is.na(coef(fit)), is.na(coef(ref)), label = label)
    expect_equal(coef(fit), coef(ref), tolerance = 1e-8, label = label)
    V <- vcov(fit)
    expect_identical(dimnames(V), list(names(coef(fit)), names(coef(fit))))
    expect_identical(is.na(diag(V)), is.na(coef(fit)), label = label)
    expect_equal(V[!is.na(coef(fit)), !is.na(coef(fit))], vcov_hc(ref, "HC3"), tolerance = 1e-7,
                 label = label)
  }
})

test_that("it converges from its default start where glm cannot start, and on harder data", {
  # glm cannot even start on a 0/1 outcome without start values
  d <- data.frame(x = c(-1, 0, 1, 2, -2, 0.5), y = c(0, 0, 1, 1, 1, 0))
  expect_error(glm(y ~ x, family = gaussian(link = "logit"), data = d))

  set.seed(20261214)
  n <- 3000
  X <- data.frame(x1 = rnorm(n), x2 = runif(n, -2, 2), g = factor(sample(letters[1:4], n, TRUE)))
  eta <- function(scale, intercept = 0) {
    intercept + scale * (X$x1 - 0.5 * X$x2 + 0.8 * (X$g == "b") - 0.6 * (X$g == "d"))
  }
  outcomes <- list(
    "binary, moderate effects" = rbinom(n, 1, plogis(eta(1))),
    "binary, strong effects" = rbinom(n, 1, plogis(eta(6))),
    "binary, rare events" = rbinom(n, 1, plogis(eta(1, -6))),
    "fractional" = plogis(eta(1.5) + rnorm(n, sd = 0.5)),
    "fractional, exact 0s and 1s" = pmin(1, pmax(0, plogis(eta(3)) + rnorm(n, sd = 0.15))),
    "fractional, means near 0 and 1" = plogis(eta(12) + rnorm(n))
  )
  for (case in names(outcomes)) {
    d <- cbind(X, y = outcomes[[case]])
    if (case == "fractional, means near 0 and 1") {
      # (some fitted means are 1 to machine precision, which it says)
      expect_warning(fit <- logit_ls(y ~ x1 + x2 + g, data = d), class = "quorvantis_saturated")
    } else {
      fit <- logit_ls(y ~ x1 + x2 + g, data = d)
    }
    expect_true(fit$converged, label = case)
    expect_lte(fit$relative_change, 1e-10)
    expect_lt(max(abs(relative_gradient(fit))), 1e-8, label = case)
    # glm, started at the answer, stays there
    ref <- glm(y ~ x1 + x2 + g, family = gaussian(link = "logit"), data = d, start = coef(fit),
               control = glm.control(epsilon = 1e-14))
    expect_equal(coef(fit), coef(ref), tolerance = 1e-8, label = case)
  }
})

test_that("rows of weight zero change nothing", {
  skip_if_not_installed("MASS")
  set <- fit_sets$pima
  pz <- pima_with_zero_weights()
  d <- pz$data
  fit <- pz$fit
  sub <- logit_ls(set$formula, data = d[d$w > 0, ], weights = w)
  expect_identical(coef(fit), coef(sub))
  expect_identical(unname(fitted(fit)[d$w > 0]), unname(fitted(sub)))
  expect_identical(vcov(fit), vcov(sub))
  expect_identical(nobs(fit), sum(d$w > 0))
  expect_identical(fit$df.residual, sum(d$w > 0) - 8L)
  # the rows of weight zero get fitted values all the same, and may have
  # outcomes outside [0, 1]
  X0 <- model.matrix(fit)[d$w == 0, ]
  expect_equal(unname(fitted(fit)[d$w == 0]), unname(plogis(drop(X0 %*% coef(fit)))),
               tolerance = 1e-15)
  d$diabetic[d$w == 0] <- 7
  expect_identical(coef(logit_ls(set$formula, data = d, weights = w)), coef(fit))
})

test_that("the formula interface works as glm's: offsets, subset, na.action, contrasts", {
  skip_if_not_installed("MASS")
  d <- fit_sets$bacteria$data
  d$o <- ifelse(d$week > 4, 0.3, -0.2)
  d$week_na <- replace(d$week, c(3, 50, 77), NA)
  by_term <- logit_ls(infected ~ trt + week + offset(o), data = d)
  by_argument <- logit_ls(infected ~ trt + week, data = d, offset = o)
  expect_identical(coef(by_term), coef(by_argument))
  ref <- glm(infected ~ trt + week + offset(o), family = gaussian(link = "logit"), data = d,
             start = coef(by_term), control = glm.control(epsilon = 1e-14))
  expect_equal(coef(by_term), coef(ref), tolerance = 1e-8)
  expect_equal(predict(by_term, newdata = d[1:5, ]), predict(ref, newdata = d[1:5, ]),
               tolerance = 1e-10)
  expect_equal(predict(by_argument, newdata = d[1:5, ]), predict(ref, newdata = d[1:5, ]),
               tolerance = 1e-10)

  sub <- logit_ls(infected ~ trt + week, data = d, subset = week < 11)
  expect_identical(coef(sub), coef(logit_ls(infected ~ trt + week, data = d[d$week < 11, ])))

  omitted <- logit_ls(infected ~ trt + week_na, data = d)
  excluded <- logit_ls(infected ~ trt + week_na, data = d, na.action = na.exclude)
  expect_identical(coef(omitted), coef(excluded))
  expect_identical(nobs(omitted), nrow(d) - 3L)
  expect_length(fitted(omitted), nrow(d) - 3L)
  expect_length(fitted(excluded), nrow(d))
  expect_true(all(is.na(residuals(excluded)[c(3, 50, 77)])))
  expect_error(logit_ls(infected ~ trt + week_na, data = d, na.action = na.fail), "missing values")

  # per-row vectors are named by the data's row names, as glm names them, but
  # not by the automatic 1..n of all rows
  expect_null(names(fitted(by_term)))
  expect_identical(names(fitted(omitted)), names(fitted(glm(infected ~ trt + week_na, data = d))))
  named <- d
  rownames(named) <- paste0("child", d$ID, "-week", d$week)
  fit_named <- logit_ls(infected ~ trt + week, data = named)
  expect_identical(names(fitted(fit_named)), rownames(named))
  expect_identical(names(residuals(fit_named)), rownames(named))
  expect_identical(model.matrix(fit_named), model.matrix(infected ~ trt + week, named))

  treatment_sum <- logit_ls(infected ~ trt + week, data = d, contrasts = list(trt = "contr.sum"))
  expect_identical(colnames(model.matrix(treatment_sum))[2:3], c("trt1", "trt2"))
  expect_equal(fitted(treatment_sum), fitted(logit_ls(infected ~ trt + week, data = d)),
               tolerance = 1e-10)
})

test_that("bad data and settings get clear errors", {
  d <- data.frame(x = c(0.1, -0.4, 1.2, 0.7, -1), y = c(0, 1, 1, 0, 1), f = letters[1:5],
                  w = c(1, 2, 1, 1, 1))
  cases <- list(
    list(call = quote(logit_ls(factor(y) ~ x, data = d)), class = "quorvantis_bad_input",
         message = "outcome must be numeric.*it is a factor"),
    list(call = quote(logit_ls(f ~ x, data = d)), class = "quorvantis_bad_input",
         message = "it is of type character"),
    list(call = quote(logit_ls(cbind(y, 1 - y) ~ x, data = d)), class = "quorvantis_bad_input",
         message = "it is a matrix"),
    list(call = quote(logit_ls(I(2 * y) ~ x, data = d)), class = "quorvantis_bad_input",
         message = "must lie in \\[0, 1\\].*3 value\\(s\\).*row 2 of the model: 2"),
    list(call = quote(logit_ls(y ~ x, data = d, weights = c(1, -1, 1, 1, 1))), class = "quorvantis_bad_input",
         message = "finite and non-negative; 1 are not \\(the first is row 2"),
    list(call = quote(logit_ls(y ~ x, data = d, weights = c(1, 1, Inf, 1, 1))), class = "quorvantis_bad_input",
         message = "finite and non-negative"),
    list(call = quote(logit_ls(y ~ x, data = d, weights = rep(0, 5))), class = "quorvantis_too_few_rows",
         message = "No row has a non-zero weight"),
    list(call = quote(logit_ls(y ~ x, data = d, start = c(0, 0, 0))), class = "quorvantis_bad_input",
         message = "one finite number per column of the design matrix \\(2: '\\(Intercept\\)' and 'x'\\)"),
    list(call = quote(logit_ls(y ~ x, data = d, control = list(tol = 0))), class = "quorvantis_bad_input",
         message = "tol must be a positive number"),
    list(call = quote(logit_ls(y ~ x, data = d, control = list(maxit = 0))), class = "quorvantis_bad_input",
         message = "maxit must be a positive whole number"),
    list(call = quote(logit_ls(y ~ x, data = d, control = list(epsilon = 1e-8))), class = "quorvantis_bad_input",
         message = "control takes tol, maxit and trace; got 'epsilon'"),
    list(call = quote(logit_ls(y ~ x, data = d, type = "CR2")), class = "quorvantis_bad_input",
         message = "type must be one of .* without a cluster"),
    list(call = quote(logit_ls(y ~ x, data = d, cluster = ~ f, type = "HC4")), class = "quorvantis_bad_input",
         message = "type must be one of .* with a cluster"),
    list(call = quote(logit_ls(y ~ x, data = d, cluster = c(1, 2))), class = "quorvantis_cluster_length",
         message = "has length 2 but the model has 5 rows"),
    list(call = quote(logit_ls(y ~ x, data = d, cluster = c(1, NA, 2, 2, 1))), class = "quorvantis_cluster_na",
         message = "is NA for 1 contributing row")
  )
  for (case in cases) {
    expect_error(eval(case$call), case$message, class = case$class, label = deparse(case$call))
  }
  # an outcome of NA is dropped by na.action, not refused
  d$y[2] <- NA
  expect_identical(nobs(logit_ls(y ~ x, data = d)), 4L)
})

test_that("a fit that does not converge, or that saturates, warns and names the problem", {
  skip_if_not_installed("MASS")
  set <- fit_sets$esoph
  expect_warning(fit <- fit_set(set, "none", control = list(maxit = 3)),
                 "did not converge in 3 iterations: the last relative change was [0-9.]+e-0[0-9]",
                 class = "quorvantis_not_converged")
  expect_false(fit$converged)
  expect_identical(fit$iter, 3L)

  # x separates the outcomes: the coefficients run off to infinity
  d <- data.frame(x = c(-3, -2, -1.5, -1, 1, 1.5, 2, 3), y = c(0, 0, 0, 0, 1, 1, 1, 1))
  warnings <- list()
  fit <- withCallingHandlers(logit_ls(y ~ x, data = d), warning = function(w) {
    warnings[[class(w)[1]]] <<- conditionMessage(w)
    invokeRestart("muffleWarning")
  })
  expect_setequal(names(warnings), c("quorvantis_not_converged", "quorvantis_saturated"))
  expect_match(warnings$quorvantis_saturated,
               "saturated: its fitted means are 0 or 1 to machine precision on 8 row\\(s\\)")
  # and its covariance says why it cannot be computed
  expect_error(suppressWarnings(vcov(fit)), "because the fit is saturated, not because the design is collinear",
               class = "quorvantis_bread")
})

test_that("trace reports each iteration", {
  d <- data.frame(x = c(0.1, -0.4, 1.2, 0.7, -1, 0.3), y = c(0, 1, 1, 0, 1, 1))
  messages <- capture_messages(fit <- logit_ls(y ~ x, data = d, control = list(trace = TRUE)))
  expect_length(messages, fit$iter)
  expect_match(messages[1], "iteration 1: RSS 1.5, relative change [0-9.]+e-01")
  expect_match(messages[fit$iter], sprintf("iteration %d: RSS [0-9.]+, relative change", fit$iter))
  expect_silent(logit_ls(y ~ x, data = d))
})

test_that("once steps are small the matrix of an earlier iteration is kept, and the fit still converges", {
  set.seed(5)
  n <- 50000
  d <- data.frame(x1 = rnorm(n), x2 = rexp(n), g = factor(sample(letters[1:4], n, replace = TRUE)))
  d$y <- as.numeric(runif(n) < plogis(-0.3 + 0.9 * d$x1 - 0.4 * d$x2 + (d$g == "b")))
  messages <- capture_messages(fit <- logit_ls(y ~ x1 + x2 + g, data = d, control = list(trace = TRUE)))
  kept <- grepl("(matrix of iteration", messages, fixed = TRUE)
  expect_true(any(kept))
  expect_false(kept[1])
  expect_true(fit$converged)
  expect_lte(fit$relative_change, 1e-10)
  expect_lte(relative_change_at(fit), 1.01e-10)
  ref <- glm(y ~ x1 + x2 + g, family = gaussian(link = "logit"), data = d, start = coef(fit),
             control = glm.control(epsilon = 1e-14))
  expect_equal(coef(fit), coef(ref), tolerance = 1e-9)
})

test_that("a fit of more rows than one evaluation takes at once gives the same estimates", {
  skip_on_cran()
  # Beyond 2^22 rows an evaluation runs over chunks of rows into vectors
  # allocated once; each row twice has the same least-squares solution as
  # the rows once, which are evaluated whole. Weights (some zero) and an
  # offset go through the chunks too.
  set.seed(21)
  n <- 2100000
  once <- data.frame(x = rnorm(n), o = runif(n, -0.2, 0.2),
                     w = ifelse(runif(n) < 0.1, 0, runif(n, 0.5, 2)))
  once$y <- as.numeric(runif(n) < plogis(0.2 + 0.8 * once$x + once$o))
  twice <- once[rep(seq_len(n), 2), ]
  fit_once <- logit_ls(y ~ x + offset(o), data = once, weights = w)
  fit_twice <- logit_ls(y ~ x + offset(o), data = twice, weights = w)
  expect_true(fit_twice$converged)
  expect_equal(coef(fit_twice), coef(fit_once), tolerance = 1e-10)
  expect_equal(deviance(fit_twice), 2 * deviance(fit_once), tolerance = 1e-12)
  expect_equal(unname(fitted(fit_twice)[seq_len(n)]), unname(fitted(fit_once)), tolerance = 1e-10)
})

# logit_ls() and logit_ls.fit(): the estimates against glm's least-squares
# fit, the covariances of the fit, convergence from the default start, rows
# of weight zero, designs with aliased or extreme columns, the same bits on
# every path.

# The data sets of the grid, with the outcome as logit_ls() takes it
# (logical, integer, double) and as glm takes it (double).
fit_grid <- function() {
  list(
    bacteria = list(set = real_data("bacteria"), formula = infected ~ trt + week),
    pima = list(set = real_data("pima"), formula = diabetic ~ npreg + glu + bp + skin + bmi + ped + age,
                reference = yes ~ npreg + glu + bp + skin + bmi + ped + age),
    mtcars = list(set = real_data("mtcars"), formula = vs ~ mpg + wt),
    esoph = list(set = real_data("esoph"), formula = share ~ agegp + alcgp + tobgp)
  )
}

test_that("the fit equals glm's least-squares fit, and its covariances those of vcov_hc() and vcov_cl() on it", {
  skip_if_not_installed("MASS")
  for (name in names(fit_grid())) {
    case <- fit_grid()[[name]]
    set <- case$set
    reference <- if (is.null(case$reference)) set$formula else case$reference
    # (with the zero weights of "zeros" the 27 cars left are separated by mpg
    # and wt: glm runs off to coefficients of 1e15, and logit_ls() says so)
    for (kind in if (name == "mtcars") weight_kinds[1:3] else weight_kinds) {
      label <- paste(name, kind)
      fit <- fit_ls(set, kind, formula = case$formula)
      ref <- converged_glm(reference, set$data, make_weights(kind, set$data, set$cluster))
      expect_true(fit$converged, label = label)
      expect_null(fit$separation, label = label)
      expect_lte(relative_change_at(fit), 1.01 * fit$control$tol, label = label)
      expect_equal(coef(fit), coef(ref), tolerance = 1e-8, label = label)
      expect_equal(unname(fitted(fit)), unname(fitted(ref)), tolerance = 1e-8, label = label)
      expect_equal(deviance(fit), sum(weights(ref) * residuals(ref, "response")^2), tolerance = 1e-10,
                   label = label)
      for (type in c("HC0", "HC1", "HC3", "HC5")) {
        expect_equal(vcov(fit, type = type), vcov_hc(ref, type), tolerance = 1e-7, label = paste(label, type))
      }
      if (!is.null(set$cluster)) {
        for (type in c("CR0", "CR1S", "CR2", "CR3")) {
          expect_equal(vcov(fit, type = type, cluster = set$cluster),
                       vcov_cl(ref, set$cluster, type), tolerance = 1e-7, label = paste(label, type))
        }
      }
    }
  }
})

test_that("logit_ls.fit() is the fit of logit_ls() from its design", {
  skip_if_not_installed("MASS")
  set <- real_data("bacteria")
  d <- set$data
  d$o <- ifelse(d$week > 4, 0.3, -0.2)
  w <- make_weights("zeros", d, set$cluster)
  fit <- logit_ls(infected ~ trt + week + offset(o), data = d, weights = w)
  X <- model.matrix(fit)
  direct <- logit_ls.fit(X, d$infected, weights = w, offset = d$o)
  for (part in c("coefficients", "rss", "iter", "converged", "relative_change", "aliased", "rank")) {
    expect_identical(unname(direct[[part]]), unname(fit[[part]]), label = part)
  }
  expect_identical(unname(direct$fitted.values), unname(fit$fitted.values))
  expect_identical(vcov_logit(X, direct$fitted.values, d$yes, w, cluster = d$ID, type = "CR2"),
                   vcov(fit, type = "CR2", cluster = ~ ID))
  # a design without column names gets x1, x2, ...
  expect_named(logit_ls.fit(unname(X), d$yes)$coefficients, paste0("x", 1:4))
  cases <- list(
    list(quote(logit_ls.fit(data.frame(X), d$yes)), "x must be a numeric matrix"),
    list(quote(logit_ls.fit(X, d$yes[-1])), "x has 220 rows but y has 219 values"),
    list(quote(logit_ls.fit(X, d$trt)), "it is a factor"),
    list(quote(logit_ls.fit(X, d$yes, weights = -w)), "finite and non-negative"),
    list(quote(logit_ls.fit(X, d$yes, offset = 1:3)), "The offset has 3 values but the model has 220 rows"),
    list(quote(logit_ls.fit(X, d$yes, offset = replace(d$o, 2, Inf))), "offset must be finite"),
    list(quote(logit_ls.fit(X, d$yes, start = 1)), "one finite number per column"),
    list(quote(logit_ls.fit(replace(X, 7, NA), d$yes)), "design matrix must be finite")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], class = "quorvantis_bad_input", label = deparse(case[[1]])[1])
  }
})

test_that("aliased columns are NA, as in glm, and factor-heavy designs fit", {
  skip_if_not_installed("MASS")
  cases <- list(
    # ap and hilo are functions of trt: both aliased
    list(set = "bacteria", formula = yes ~ trt + ap + hilo + week, kind = "zeros"),
    # a column that is a multiple of another
    list(set = "pima", formula = yes ~ glu + bmi + I(2 * glu) + age, kind = "rows"),
    # 21 coefficients for 88 rows, ordered factors with polynomial contrasts
    # (with the weights of "rows" the sum of squares falls, by 1e-14, without
    # bound along a combination of them: quasi-separation, which logit_ls()
    # reports and glm does not)
    list(set = "esoph", formula = share ~ agegp + alcgp * tobgp, kind = "none")
  )
  for (case in cases) {
    label <- deparse(case$formula)
    set <- real_data(case$set)
    fit <- fit_ls(set, case$kind, formula = case$formula)
    ref <- converged_glm(case$formula, set$data, make_weights(case$kind, set$data, set$cluster))
    expect_identical(is.na(coef(fit)), is.na(coef(ref)), label = label)
    expect_equal(coef(fit), coef(ref), tolerance = 1e-8, label = label)
    V <- vcov(fit)
    expect_identical(dimnames(V), list(names(coef(fit)), names(coef(fit))))
    expect_identical(is.na(diag(V)), is.na(coef(fit)), label = label)
    expect_equal(V[!is.na(coef(fit)), !is.na(coef(fit))], vcov_hc(ref, "HC3"), tolerance = 1e-7,
                 label = label)
  }
  # an aliased column of a design large enough for the fit to start from
  # subsamples: the same estimates as without it
  set.seed(3)
  n <- 2e5
  d <- data.frame(x = rnorm(n), z = rnorm(n))
  d$y <- as.numeric(runif(n) < plogis(0.3 + d$x - 0.5 * d$z))
  d$x2 <- 2 * d$x
  with_alias <- logit_ls(y ~ x + z + x2, data = d)
  expect_true(is.na(coef(with_alias)[["x2"]]))
  expect_identical(coef(with_alias)[1:3], coef(logit_ls(y ~ x + z, data = d)))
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
    expect_null(fit$separation, label = case)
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
  set <- real_data("pima")
  d <- set$data
  d$w <- make_weights("zeros", d, set$cluster)
  fit <- logit_ls(set$formula, data = d, weights = w)
  sub <- logit_ls(set$formula, data = d[d$w > 0, ], weights = w)
  expect_identical(coef(fit), coef(sub))
  expect_identical(unname(fitted(fit)[d$w > 0]), unname(fitted(sub)))
  expect_identical(vcov(fit), vcov(sub))
  expect_identical(nobs(fit), sum(d$w > 0))
  expect_identical(fit$df.residual, sum(d$w > 0) - 4L)
  # the rows of weight zero get fitted values all the same, and may have
  # outcomes outside [0, 1]
  X0 <- model.matrix(fit)[d$w == 0, ]
  expect_equal(unname(fitted(fit)[d$w == 0]), unname(plogis(drop(X0 %*% coef(fit)))),
               tolerance = 1e-15)
  d$yes[d$w == 0] <- 7
  expect_identical(coef(logit_ls(set$formula, data = d, weights = w)), coef(fit))
})

test_that("columns too large or too small for their squares are fitted exactly, and their covariance refused", {
  skip_if_not_installed("MASS")
  set <- real_data("bacteria")
  d <- set$data
  fit <- logit_ls(yes ~ trt + week, data = d)
  for (scale in c(2^700, 2^-700, 1e200, 1e-200)) {
    d$far <- d$week * scale
    far <- logit_ls(yes ~ trt + far, data = d)
    label <- format(scale)
    expect_true(far$converged, label = label)
    # a power of two changes no bit of the linear predictor
    if (scale %in% c(2^700, 2^-700)) {
      expect_identical(unname(coef(far)), unname(coef(fit) * c(1, 1, 1, 1 / scale)), label = label)
      expect_identical(fitted(far), fitted(fit), label = label)
    } else {
      expect_equal(unname(coef(far)[["far"]] * scale), coef(fit)[["week"]], tolerance = 1e-12, label = label)
      expect_equal(fitted(far), fitted(fit), tolerance = 1e-13, label = label)
    }
    expect_error(vcov(far), class = "quorvantis_bread", regexp = "'far'", label = label)
    X <- model.matrix(far)
    expect_identical(logit_ls.fit(X, d$yes)$coefficients, coef(far), label = label)
  }
  # the whole design scaled, with start values
  X <- model.matrix(fit) * 2^-600
  scaled <- logit_ls.fit(X, d$yes, start = coef(fit) * 2^600)
  expect_identical(unname(scaled$coefficients), unname(coef(fit) * 2^600))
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

test_that("logit_ls() fits give the same bits on every path", {
  skip_on_cran()
  # The kernels' J drives every step, so a path that changed one bit of it
  # would change the estimates; a fit on 2e5 rows starts from subsamples,
  # and one on small data takes Newton steps.
  expect_same_bits_on_every_path(c(
    "library(Quorvantis)",
    "set.seed(78); n <- 2e5; d <- data.frame(x = rnorm(n), z = runif(n), id = sample.int(500, n, TRUE))",
    "d$y <- as.numeric(runif(n) < plogis(-0.4 + d$x - d$z))",
    "big <- logit_ls(y ~ x + z, data = d, cluster = ~ id)",
    "small <- logit_ls(vs ~ mpg + wt, data = mtcars)",
    "res <- list(coef(big), fitted(big), vcov(big), vcov(big, cluster = NULL), big$iter,",
    "            coef(small), fitted(small), vcov(small), small$iter)"))
})

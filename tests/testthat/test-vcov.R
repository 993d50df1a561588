panel <- make_panel()
panel$x2 <- 2 * panel$x  # aliased with x

start_x_z <- coef(glm(y ~ x + z, family = quasibinomial, data = panel))

fit_gaussian <- function() {
  glm(y ~ x + z, family = gaussian(link = "logit"), data = panel, start = start_x_z,
      control = tight)
}

models <- list(
  "gaussian" = function() fit_gaussian(),
  "gaussian, weights" = function() {
    glm(y ~ x + z, family = gaussian(link = "logit"), data = panel, weights = w,
        start = start_x_z, control = tight)
  },
  "gaussian, aliased column" = function() {
    glm(y ~ x + z + x2, family = gaussian(link = "logit"), data = panel,
        start = c(start_x_z, 0), control = tight)
  },
  "quasi, constant variance" = function() {
    glm(y ~ x + z, family = quasi(link = "logit", variance = "constant"), data = panel,
        start = start_x_z, control = tight)
  },
  "nls, weights" = function() {
    nls(y ~ plogis(a + b * x + c * (z == "b") + d * (z == "c")), data = panel, weights = w,
        start = as.list(setNames(start_x_z, c("a", "b", "c", "d"))), control = tight_nls)
  }
)

# How the clusters are given to vcov_cl(); the reference always gets plain
# vectors.
cluster_forms <- list(
  "vector" = panel$firm,
  "factor" = factor(panel$firm),
  "formula" = ~ firm,
  "two-way formula" = ~ firm + year,
  "two-way data frame" = panel[c("firm", "year")]
)
cluster_reference <- list(
  "vector" = panel["firm"], "factor" = panel["firm"], "formula" = panel["firm"],
  "two-way formula" = panel[c("firm", "year")], "two-way data frame" = panel[c("firm", "year")]
)

estimators <- rbind(
  data.frame(cluster = NA, type = c("HC0", "HC1"), cadjust = NA),
  data.frame(
    cluster = c("vector", "factor", "formula", "formula", "two-way formula", "two-way data frame"),
    type = c("HC0", "HC1", "HC1", "HC0", "HC0", "HC1"),
    cadjust = c(TRUE, FALSE, TRUE, FALSE, TRUE, FALSE)
  )
)

# sandwich::vcovHC needs model.matrix(), which nls fits do not have; its
# HC0 is sandwich() with the default meat, HC1 that times n / (n - k).
reference_hc <- function(fit, type) {
  if (!inherits(fit, "nls")) return(sandwich::vcovHC(fit, type = type))
  n <- nobs(fit)
  k <- length(coef(fit))
  sandwich::sandwich(fit) * if (type == "HC1") n / (n - k) else 1
}

test_that("vcov_hc() and vcov_cl() agree with sandwich on converged fits", {
  skip_if_not_installed("sandwich")
  for (model in names(models)) {
    fit <- models[[model]]()
    for (i in seq_len(nrow(estimators))) {
      e <- estimators[i, ]
      if (is.na(e$cluster)) {
        ours <- vcov_hc(fit, type = e$type)
        ref <- reference_hc(fit, e$type)
      } else {
        ours <- vcov_cl(fit, cluster = cluster_forms[[e$cluster]], type = e$type,
                        cadjust = e$cadjust)
        ref <- sandwich::vcovCL(fit, cluster = cluster_reference[[e$cluster]], type = e$type,
                                cadjust = e$cadjust)
      }
      label <- sprintf("%s: cluster %s, %s, cadjust %s", model, e$cluster, e$type, e$cadjust)
      expect_identical(dimnames(ours), dimnames(ref), label = label)
      # sandwich builds the bread from glm's working weights, one iteration
      # older than the fitted values used here: close, not equal.
      expect_lt(rel_diff(ours, ref), 1e-6, label = label)
    }
  }
})

test_that("rows of weight zero change nothing", {
  w0 <- panel$w
  w0[panel$firm %in% c(3, 17)] <- 0     # two whole clusters
  w0[c(5, 50, 101, 102)] <- 0           # and a few single rows
  panel_w0 <- panel
  panel_w0$w0 <- w0
  keep <- w0 > 0
  panel_kept <- panel_w0[keep, ]
  fit_all <- glm(y ~ x + z, family = gaussian(link = "logit"), data = panel_w0, weights = w0,
                 start = start_x_z, control = tight)
  fit_kept <- glm(y ~ x + z, family = gaussian(link = "logit"), data = panel_kept, weights = w0,
                  start = start_x_z, control = tight)
  firm_na <- ifelse(keep, panel$firm, NA)  # zero-weight rows need no cluster
  cases <- list(
    list(type = "HC0"),
    list(type = "HC1"),
    list(cluster = ~ firm, type = "HC1", cadjust = TRUE),
    list(cluster = ~ firm + year, type = "HC0", cadjust = TRUE),
    list(cluster = firm_na, cluster_kept = panel$firm[keep], type = "HC0", cadjust = FALSE)
  )
  robust <- function(fit, case, cluster) {
    if (is.null(cluster)) return(vcov_hc(fit, type = case$type))
    vcov_cl(fit, cluster = cluster, type = case$type, cadjust = case$cadjust)
  }
  for (case in cases) {
    cluster_kept <- if (is.null(case$cluster_kept)) case$cluster else case$cluster_kept
    # Two glm fits: they need not round identically, hence a tolerance; any
    # miscount of n or G would be off by more than 1e-3.
    expect_equal(robust(fit_all, case, case$cluster), robust(fit_kept, case, cluster_kept),
                 tolerance = 1e-10)
  }
  parts <- sandwich_parts(fit_all, cluster = ~ firm)
  expect_identical(c(parts$n, parts$G), c(sum(keep), 28L))

  # The matrix interface with the same inputs on the kept rows does the
  # same arithmetic, so the results are identical; the inputs of
  # zero-weight rows are not even looked at.
  X <- model.matrix(fit_all)
  mu <- fitted(fit_all)
  y <- panel$y
  y[!keep] <- NA
  for (cluster in list(NULL, firm_na, data.frame(firm_na, panel$year))) {
    for (type in c("HC0", "HC1")) {
      cluster_kept <- if (is.data.frame(cluster)) cluster[keep, ] else cluster[keep]
      expect_identical(vcov_logit(X, mu, y, w0, cluster = cluster, type = type),
                       vcov_logit(X[keep, ], mu[keep], y[keep], w0[keep],
                                  cluster = cluster_kept, type = type))
    }
  }
})

test_that("G counts the clusters in use, however the clusters are given", {
  fit <- fit_gaussian()
  ref <- vcov_cl(fit, cluster = panel$firm)
  firm_chr <- sprintf("firm %02d", panel$firm)
  unused_levels <- factor(firm_chr, levels = c("none", rev(unique(firm_chr)), "other"))
  expect_identical(vcov_cl(fit, cluster = unused_levels), ref)
  expect_identical(vcov_cl(fit, cluster = firm_chr), ref)
  expect_identical(sandwich_parts(fit, cluster = unused_levels)$G, 30L)
})

test_that("clusters follow the rows the model kept (na.action, subset)", {
  panel_na <- panel
  panel_na$x[c(4, 40, 41, 150)] <- NA
  fit_cc <- glm(y ~ x + z, family = gaussian(link = "logit"), data = panel_na[!is.na(panel_na$x), ],
                start = start_x_z, control = tight)
  for (na_action in c("na.omit", "na.exclude")) {
    fit <- glm(y ~ x + z, family = gaussian(link = "logit"), data = panel_na,
               na.action = na_action, start = start_x_z, control = tight)
    ref <- vcov_cl(fit, cluster = panel_na$firm[-fit$na.action], type = "HC1")
    expect_identical(vcov_cl(fit, cluster = panel_na$firm, type = "HC1"), ref)
    expect_identical(vcov_cl(fit, cluster = ~ firm, type = "HC1"), ref)
    expect_equal(ref, vcov_cl(fit_cc, cluster = ~ firm, type = "HC1"), tolerance = 1e-10)
  }
  fit_sub <- glm(y ~ x + z, family = gaussian(link = "logit"), data = panel, subset = year > 1,
                 start = start_x_z, control = tight)
  expect_identical(vcov_cl(fit_sub, cluster = ~ firm + year),
                   vcov_cl(fit_sub, cluster = panel[panel$year > 1, c("firm", "year")]))
})

test_that("errors are raised in R, before any kernel runs, with their own classes", {
  fit <- fit_gaussian()
  firm_na <- panel$firm
  firm_na[7] <- NA
  fit_sub <- glm(y ~ x + z, family = gaussian(link = "logit"), data = panel, subset = year > 1,
                 start = start_x_z, control = tight)
  fit_no_data <- local({
    gone_data <- panel
    f <- glm(y ~ x + z, family = gaussian(link = "logit"), data = gone_data, model = FALSE,
             start = start_x_z)
    rm(gone_data)
    f
  })
  X <- model.matrix(fit)
  mu <- fitted(fit)
  cases <- list(
    list(quote(vcov_hc(glm(y ~ x + z, family = binomial, data = panel))),
         "unsupported_model", "gaussian\\(link = \"logit\"\\).*binomial\\(link = \"logit\"\\)"),
    list(quote(vcov_hc(glm(y ~ x, family = gaussian, data = panel))),
         "unsupported_model", "gaussian\\(link = \"identity\"\\)"),
    list(quote(vcov_hc(lm(y ~ x, data = panel))), "unsupported_model", "class 'lm'"),
    list(quote(vcov_hc(nls(y ~ 1 / (1 + exp(-(a + b * x))), data = panel,
                           start = list(a = 0, b = 1)))),
         "unsupported_model", "not plogis"),
    list(quote(vcov_hc(nls(y ~ plogis(a + exp(b) * x), data = panel, start = list(a = 0, b = 0)))),
         "unsupported_model", "not linear in the parameters"),
    list(quote(vcov_hc(fit_no_data)), "no_design", "design matrix"),
    list(quote(vcov_cl(fit)), "cluster_missing", "needs a cluster"),
    list(quote(vcov_cl(fit, cluster = firm_na)), "cluster_na", "NA for 1 contributing row"),
    list(quote(vcov_cl(fit, cluster = panel$firm[-1])), "cluster_length", "length 179"),
    list(quote(vcov_cl(fit_sub, cluster = panel$firm)), "cluster_length", "length 180"),
    list(quote(vcov_cl(fit, cluster = rep(1, 180))), "single_cluster", "one cluster"),
    list(quote(vcov_cl(fit, cluster = data.frame(firm = panel$firm, all = "one"))),
         "single_cluster", "'all'"),
    list(quote(vcov_logit(X[1:3, ], mu[1:3], panel$y[1:3], type = "HC1", cluster = 1:3)),
         "too_few_rows", "HC1 needs more rows"),
    list(quote(vcov_logit(X, qlogis(mu), panel$y)), "bad_input", "linear predictor"),
    list(quote(vcov_logit(X, mu, panel$y, cluster = ~ firm)), "bad_input", "needs a fitted model"),
    list(quote(vcov_hc(fit, type = "HC6")), "bad_input", "type must be one of 'HC0', .* and 'HC5'"),
    list(quote(vcov_cl(fit, cluster = ~ firm, type = "HC4")), "bad_input", "'CR2' and 'CR3'")
  )
  expect_gt(c(count_kernel_calls(vcov_cl(fit, cluster = ~ firm))), 0L)  # the counter works
  for (case in cases) {
    calls <- count_kernel_calls(eval(case[[1]]))
    label <- deparse(case[[1]], width.cutoff = 500L)[1]
    expect_s3_class(attr(calls, "error"), paste0("quorvantis_", case[[2]]))
    expect_match(conditionMessage(attr(calls, "error")), case[[3]], label = label)
    expect_identical(c(calls), 0L, label = label)
  }
  # With the adjustment off a single cluster is allowed: the total score is
  # (numerically) zero at the fit.
  single <- vcov_cl(fit, cluster = rep(1, 180), cadjust = FALSE)
  expect_lt(max(abs(single)), 1e-12 * max(abs(vcov_hc(fit))))
})

test_that("a fit that has not converged is flagged", {
  fit <- suppressWarnings(glm(y ~ x + z, family = gaussian(link = "logit"), data = panel,
                              start = c(0, 0, 0, 0), control = glm.control(maxit = 1)))
  expect_false(fit$converged)
  expect_warning(vcov_hc(fit), class = "quorvantis_not_converged")
})

test_that("a singular or non-finite J is reported with the coefficients involved", {
  fit <- fit_gaussian()
  X <- model.matrix(fit)
  mu <- fitted(fit)
  y <- panel$y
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
                               data = cbind(panel, x_near), start = c(start_x_z, 0)))
  expect_false(anyNA(coef(kept)))
  err <- expect_error(vcov_logit(cbind(X, x_near), mu, y), class = "quorvantis_bread",
                      regexp = "nearly collinear .*condition number of the scores.*about [0-9.]+e\\+0[6-9]")
  expect_match(conditionMessage(err), "'x_near' are nearly linear combinations of the others")
})

test_that("a NaN or an infinity on a contributing row is named; on a zero-weight row it is ignored", {
  fit <- fit_gaussian()
  X <- model.matrix(fit)
  mu <- fitted(fit)
  y <- panel$y
  # one bad value each; with mu of 0 or 1 on that row its score direction is 0
  cases <- list(
    list(X = replace(X, cbind(5, 2), Inf), mu = mu, y = y, what = "'X'"),
    list(X = replace(X, cbind(5, 3), NaN), mu = replace(mu, 5, 1), y = y, what = "'X'"),
    list(X = X, mu = replace(mu, 9, NA), y = y, what = "'fitted values'"),
    list(X = X, mu = replace(mu, 9, 0), y = replace(y, 9, -Inf), what = "'outcome'"),
    list(X = replace(X, cbind(5, 2), -Inf), mu = mu, y = replace(y, 9, NaN),
         what = "'X' and 'outcome'")
  )
  for (cs in cases) {
    for (cluster in list(NULL, panel$firm)) {
      expect_error(vcov_logit(cs$X, cs$mu, cs$y, cluster = cluster), class = "quorvantis_bad_input",
                   regexp = paste0("The ", cs$what, " must be finite on every row of non-zero weight"))
    }
    w <- replace(rep(1, nrow(X)), c(5, 9), 0)
    expect_identical(vcov_logit(cs$X, cs$mu, cs$y, weights = w, cluster = panel$firm),
                     vcov_logit(X, mu, y, weights = w, cluster = panel$firm))
  }
})

test_that("works as the vcov. of lmtest::coeftest()", {
  skip_if_not_installed("lmtest")
  fit <- fit_gaussian()
  ct <- lmtest::coeftest(fit, vcov. = vcov_cl, cluster = ~ firm, type = "HC1")
  expect_equal(ct[, "Std. Error"], sqrt(diag(vcov_cl(fit, cluster = ~ firm, type = "HC1"))))
  ct <- lmtest::coeftest(fit, vcov. = vcov_hc)
  expect_equal(ct[, "Std. Error"], sqrt(diag(vcov_hc(fit))))
})

test_that("robust_table() lines the standard errors up by coefficient", {
  skip_if_not_installed("sandwich")
  fit <- models[["gaussian, aliased column"]]()
  tab <- robust_table(fit, cluster = ~ firm, type = "HC1")
  kept <- c("(Intercept)", "x", "zb", "zc")
  expect_identical(rownames(tab), kept)
  expect_identical(names(tab), c("estimate", "se_model", "se_hc", "se_cluster"))
  expect_equal(tab$estimate, unname(coef(fit)[kept]))
  expect_equal(tab$se_model, unname(sqrt(diag(vcov(fit)))[kept]))
  expect_equal(tab$se_hc, unname(sqrt(diag(sandwich::vcovHC(fit, type = "HC1")))),
               tolerance = 1e-6)
  expect_equal(tab$se_cluster,
               unname(sqrt(diag(sandwich::vcovCL(fit, cluster = ~ firm, type = "HC1")))),
               tolerance = 1e-6)
})

test_that("the bacteria example runs", {
  skip_if_not_installed("MASS")
  script <- system.file("examples", "bacteria.R", package = "Quorvantis")
  expect_true(nzchar(script))
  out <- capture.output(source(script, local = new.env()))
  expect_true(any(grepl("CR2 \\(Bell-McCaffrey\\), clustered by ~ID \\(50 clusters\\)", out)))
  expect_true(any(grepl("se_cluster", out)))
  expect_true(any(grepl("^trtdrug\\+", out)))
  expect_true(any(grepl("^ +HC0 +HC1 +HC3 +CR0 +CR1 +CR2 +CR3$", out)))
  expect_true(any(grepl("probability +se$", out)))
  expect_identical(sum(grepl("^J \\(bread\\):", out)), 1L)
  expect_identical(sum(grepl("^V \\(meat\\):", out)), 2L)
})

test_that("dates, times and durations work as clusters, as a vector or through a formula", {
  fit <- fit_gaussian()
  panel_t <- panel
  panel_t$day <- as.Date("2023-12-25") + panel$firm
  panel_t$time <- as.POSIXct("2023-12-25 08:00", tz = "UTC") + 60 * panel$firm
  panel_t$span <- as.difftime(panel$firm, units = "hours")
  fit_t <- glm(y ~ x + z, family = gaussian(link = "logit"), data = panel_t, start = start_x_z,
               control = tight)
  X <- model.matrix(fit)
  for (v in c("day", "time", "span")) {
    expect_identical(vcov_cl(fit_t, cluster = panel_t[[v]]), vcov_cl(fit, cluster = panel$firm), label = v)
    expect_identical(vcov_cl(fit_t, cluster = reformulate(v), type = "CR2"),
                     vcov_cl(fit, cluster = ~ firm, type = "CR2"), label = v)
    expect_identical(vcov_cl(fit_t, cluster = panel_t[c(v, "year")]),
                     vcov_cl(fit, cluster = ~ firm + year), label = v)
    expect_identical(robust_table(fit_t, cluster = reformulate(v)), robust_table(fit, cluster = ~ firm))
    expect_identical(sandwich_parts(fit_t, cluster = panel_t[[v]]), sandwich_parts(fit, cluster = ~ firm))
    expect_identical(vcov_logit(X, fitted(fit), panel$y, cluster = panel_t[[v]]),
                     vcov_logit(X, fitted(fit), panel$y, cluster = panel$firm))
  }
})

test_that("agreement with sandwich needs a tightly converged fit", {
  skip_if_not_installed("sandwich")
  skip_if_not_installed("MASS")
  # At glm's default tolerance sandwich's working weights lag the fitted
  # values by an iteration; that, not these estimates, is what differs.
  pima <- MASS::Pima.tr
  pima$yes <- as.numeric(pima$type == "Yes")
  start <- coef(glm(yes ~ glu + bmi + age, family = binomial, data = pima))
  se_ratio <- function(control) {
    fit <- glm(yes ~ glu + bmi + age, family = gaussian(link = "logit"), data = pima,
               start = start, control = control)
    max(abs(sqrt(diag(vcov_hc(fit))) / sqrt(diag(sandwich::vcovHC(fit, type = "HC0"))) - 1))
  }
  expect_gt(se_ratio(glm.control()), 1e-5)
  expect_lt(se_ratio(glm.control(epsilon = 1e-12)), 1e-6)
})

test_that("the sandwich_parts() example shows both the HC0 and the clustered parts", {
  skip_if_not_installed("MASS")
  out <- capture.output(example("sandwich_parts", package = "Quorvantis", give.lines = FALSE,
                                echo = FALSE))
  expect_identical(sum(out == "$J"), 2L)
  expect_identical(sum(out == "$G"), 2L)
  expect_true(any(out == "NULL"))
})

test_that("clusters are numbered by first appearance, whatever their type", {
  set.seed(21)
  cases <- list(
    integers = sample(c(-5L, 3L, 1e6L), 50, TRUE),
    from_one = sample(1:6, 40, TRUE),                            # its own index
    with_zero = sample(c(0L, 2L, 5L), 30, TRUE),                 # not: a value below 1
    spread = sample(c(1L, .Machine$integer.max), 20, TRUE),     # too wide to index
    extremes = c(.Machine$integer.max, -.Machine$integer.max),  # a span beyond integers
    near_min = c(-.Machine$integer.max, 1L - .Machine$integer.max, -.Machine$integer.max),
    doubles = sample(c(2, -7, 2.5e9), 30, TRUE),
    fractions = sample(c(0.5, 1, 1.5), 30, TRUE),
    logicals = sample(c(TRUE, FALSE), 10, TRUE),
    all_true = rep(TRUE, 3),
    factor = factor(sample(letters[1:4], 40, TRUE), levels = c("z", "d", "a", "c", "b")),
    characters = sample(c("x", "y", "w"), 25, TRUE),
    late = c(rep(3L, 5000), 9L, sample(c(3L, 9L, 4L), 100, TRUE)),  # values first seen late
    many_late = c(sample.int(500, 20000, TRUE), 510:501),       # beyond the first prefix tried
    one = 7L, empty = integer(0), empty_factor = factor(character(0)), zero = c(-0, 0)
  )
  for (nm in names(cases)) {
    v <- cases[[nm]]
    got <- Quorvantis:::first_appearance_index(v)
    expect_identical(as.vector(got), match(v, unique(v)) - 1L, label = nm)
    expect_identical(attr(got, "count"), length(unique(v)), label = nm)
  }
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
                                 "collinear.* on 8 row\\(s\\) of non-zero weight \\(row\\(s\\) 33, 34"))
  }
})

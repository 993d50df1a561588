# vcov_hc(), vcov_cl(), vcov_logit() and sandwich_parts() on glm and nls
# fits: against sandwich, with weights of zero, and their errors.

panel <- real_data("panel")$data
panel$x2 <- 2 * panel$x  # aliased with x
panel$w <- rep(c(1, 2, 0.5), length.out = nrow(panel))
start_x_z <- coef(glm(y ~ x + z, family = quasibinomial, data = panel))
tight <- glm.control(epsilon = 1e-12, maxit = 100)
tight_nls <- nls.control(tol = 1e-10, maxiter = 200, nDcentral = TRUE)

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

# The package's types and cadjust against sandwich::vcovCL()'s type and
# cadjust (its HC0 with cadjust is CR1, without CR0; its HC1 CR1S).
estimators <- rbind(
  data.frame(cluster = NA, type = c("HC0", "HC1"), cadjust = NA, peer = c("HC0", "HC1"), peer_cadjust = NA),
  data.frame(
    cluster = c("vector", "factor", "formula", "formula", "two-way formula", "two-way data frame"),
    type = c("CR1", "CR1S", "CR1S", "CR0", "CR1", "CR1S"),
    cadjust = c(NA, FALSE, NA, NA, NA, FALSE),
    peer = c("HC0", "HC1", "HC1", "HC0", "HC0", "HC1"),
    peer_cadjust = c(TRUE, FALSE, TRUE, FALSE, TRUE, FALSE)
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
                        cadjust = if (is.na(e$cadjust)) NULL else e$cadjust)
        ref <- sandwich::vcovCL(fit, cluster = cluster_reference[[e$cluster]], type = e$peer,
                                cadjust = e$peer_cadjust)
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
    list(type = "HC3"),
    list(cluster = ~ firm, type = "CR1S"),
    list(cluster = ~ firm + year, type = "CR1"),
    list(cluster = ~ firm, type = "CR2"),
    list(cluster = firm_na, cluster_kept = panel$firm[keep], type = "CR0")
  )
  robust <- function(fit, case, cluster) {
    if (is.null(cluster)) return(vcov_hc(fit, type = case$type))
    vcov_cl(fit, cluster = cluster, type = case$type)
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
    for (type in c("HC0", "HC1", "HC3")) {
      cluster_kept <- if (is.data.frame(cluster)) cluster[keep, ] else cluster[keep]
      expect_identical(vcov_logit(X, mu, y, w0, cluster = cluster, type = type),
                       vcov_logit(X[keep, ], mu[keep], y[keep], w0[keep],
                                  cluster = cluster_kept, type = type))
    }
  }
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
    list(quote(vcov_hc(glm(y ~ x + z, family = binomial(link = "probit"), data = panel))),
         "unsupported_model", "binomial\\(link = \"logit\"\\).*binomial\\(link = \"probit\"\\)"),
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
    list(quote(vcov_cl(fit_sub, cluster = panel$firm[1:170])), "cluster_length", "length 170 but the model has 150 rows"),
    list(quote(vcov_cl(fit, cluster = rep(1, 180))), "single_cluster", "one cluster"),
    list(quote(vcov_cl(fit, cluster = rep(1, 180), type = "CR0")), "single_cluster",
         "at least two clusters"),
    list(quote(vcov_cl(fit, cluster = rep(1, 180), type = "CR2")), "single_cluster", "one cluster"),
    list(quote(vcov_cl(fit, cluster = data.frame(firm = panel$firm, all = "one"))),
         "single_cluster", "'all'"),
    list(quote(vcov_logit(X[1:3, ], mu[1:3], panel$y[1:3], type = "CR1S", cluster = 1:3)),
         "too_few_rows", "CR1S needs more rows"),
    list(quote(vcov_logit(X[1:3, ], mu[1:3], panel$y[1:3], type = "HC1")),
         "too_few_rows", "HC1 needs more rows"),
    list(quote(vcov_logit(X, qlogis(mu), panel$y)), "bad_input", "linear predictor"),
    list(quote(vcov_logit(X, mu, panel$y, cluster = ~ firm)), "bad_input", "needs a fitted model"),
    list(quote(vcov_hc(fit, type = "HC6")), "bad_input", "one of 'HC0', .* and 'HC5'"),
    list(quote(vcov_cl(fit, cluster = ~ firm, type = "HC4")), "bad_input", "no cluster-robust form")
  )
  expect_gt(c(count_kernel_calls(vcov_cl(fit, cluster = ~ firm))), 0L)  # the counter works
  for (case in cases) {
    calls <- count_kernel_calls(eval(case[[1]]))
    label <- deparse(case[[1]], width.cutoff = 500L)[1]
    expect_s3_class(attr(calls, "error"), paste0("quorvantis_", case[[2]]))
    expect_match(conditionMessage(attr(calls, "error")), case[[3]], label = label)
    expect_identical(c(calls), 0L, label = label)
  }
})

test_that("a fit that has not converged is flagged", {
  fit <- suppressWarnings(glm(y ~ x + z, family = gaussian(link = "logit"), data = panel,
                              start = c(0, 0, 0, 0), control = glm.control(maxit = 1)))
  expect_false(fit$converged)
  expect_warning(vcov_hc(fit), class = "quorvantis_not_converged")
})

test_that("works as the vcov. of lmtest::coeftest()", {
  skip_if_not_installed("lmtest")
  fit <- fit_gaussian()
  ct <- lmtest::coeftest(fit, vcov. = vcov_cl, cluster = ~ firm, type = "CR1S")
  expect_equal(ct[, "Std. Error"], sqrt(diag(vcov_cl(fit, cluster = ~ firm, type = "CR1S"))))
  ct <- lmtest::coeftest(fit, vcov. = vcov_hc)
  expect_equal(ct[, "Std. Error"], sqrt(diag(vcov_hc(fit))))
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

test_that("G counts the clusters in use, however the clusters are given", {
  fit <- fit_gaussian()
  ref <- vcov_cl(fit, cluster = panel$firm)
  firm_chr <- sprintf("firm %02d", panel$firm)
  unused_levels <- factor(firm_chr, levels = c("none", rev(unique(firm_chr)), "other"))
  expect_identical(vcov_cl(fit, cluster = unused_levels), ref)
  expect_identical(vcov_cl(fit, cluster = firm_chr), ref)
  expect_identical(sandwich_parts(fit, cluster = unused_levels)$G, 30L)
})


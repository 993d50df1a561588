# A logit_ls fit's own type and clusters are the default of every function
# and method; where a test cannot use them it says so.

test_that("the fit's own choice is the default everywhere", {
  skip_if_not_installed("MASS")
  set <- real_data("bacteria")
  for (type in c("CR1", "CR3")) {
    fit <- fit_ls(set, cluster = ~ ID, type = type)
    V <- vcov_cl(fit, cluster = ~ ID, type = type)
    se <- unname(sqrt(diag(V)))
    expect_identical(vcov(fit), V, label = type)
    ct <- robust_coef_test(fit)
    expect_identical(ct$se, se, label = type)
    expect_identical(attr(ct, "type"), type)
    expect_identical(ct, robust_coef_test(fit, cluster = ~ ID, type = type))
    expect_identical(robust_wald_test(fit, 2:3), robust_wald_test(fit, 2:3, cluster = ~ ID, type = type))
    expect_identical(as.matrix(vcov_small_sample(fit)), V)
    tab <- robust_table(fit)
    expect_identical(tab$se_cluster, se)
    expect_identical(tab$se_hc, unname(sqrt(diag(vcov_hc(fit, type = c(CR1 = "HC0", CR3 = "HC3")[[type]])))))
    if (requireNamespace("generics", quietly = TRUE)) {
      expect_identical(generics::tidy(fit)$std.error, se, label = type)
    }
    if (requireNamespace("lmtest", quietly = TRUE)) {
      expect_identical(unname(lmtest::coeftest(fit)[, "Std. Error"]), se, label = type)
    }
    if (requireNamespace("marginaleffects", quietly = TRUE)) {
      expect_identical(marginaleffects::get_vcov(fit), V, label = type)
    }
  }
  # without clusters: the fit's HC type
  plain <- fit_ls(set, type = "HC1")
  expect_identical(robust_coef_test(plain)$se, unname(sqrt(diag(vcov_hc(plain, "HC1")))))
  expect_identical(robust_table(plain)$se_hc, unname(sqrt(diag(vcov_hc(plain, "HC1")))))
  expect_null(robust_table(plain)$se_cluster)
  # and a call's own clusters or type take over
  fit <- fit_ls(set, cluster = ~ ID)
  # (without clusters the tests' own default, HC2)
  expect_identical(robust_coef_test(fit, cluster = NULL), robust_coef_test(fit_ls(set), type = "HC2"))
  expect_identical(robust_coef_test(fit, type = "CR0")$se, unname(sqrt(diag(vcov_cl(fit, ~ ID, "CR0")))))
  expect_identical(robust_coef_test(fit, type = "HC2"), robust_coef_test(fit, cluster = NULL, type = "HC2"))
})

test_that("a test that needs another type or test than the fit's own says so", {
  skip_if_not_installed("MASS")
  set <- real_data("bacteria")
  # HC4 has no Satterthwaite degrees of freedom: the test takes HC2 and says so
  hc4 <- fit_ls(set, type = "HC4")
  ct <- robust_coef_test(hc4)
  expect_identical(ct, structure(robust_coef_test(hc4, type = "HC2"), note = attr(ct, "note")))
  expect_match(attr(ct, "note"), "HC2 standard errors: the small-sample degrees of freedom are not defined for the fit's HC4")
  expect_output(print(ct), "\\(HC2 standard errors: .* the fit's HC4\\)")
  expect_match(attr(robust_wald_test(hc4, 2:3), "note"), "not defined for the fit's HC4")
  expect_match(attr(vcov_small_sample(hc4), "kept")$note, "fit's HC4")
  # asked for by name, it is refused
  expect_error(robust_coef_test(hc4, type = "HC4"), class = "quorvantis_test_type")
  # several clustering variables: the naive tests, said so; refused when asked for
  two <- fit_ls(set, cluster = ~ ID + week)
  ct <- robust_coef_test(two)
  expect_identical(attr(ct, "test"), "naive-t")
  expect_identical(ct$df, rep(4, 4))
  expect_match(attr(ct, "note"), "naive-t: the small-sample degrees of freedom are not defined for 2 clustering variables")
  expect_identical(robust_wald_test(two, 2:3)$test, "naive-F")
  expect_error(robust_coef_test(two, test = "satterthwaite"), class = "quorvantis_test_type")
  expect_error(vcov_small_sample(two), class = "quorvantis_test_type")
  # a fit's own choice that has them needs no note
  expect_null(attr(robust_coef_test(fit_ls(set, cluster = ~ ID)), "note"))
})

# One table of calls, on a fit in memory and on the same rows read from a
# source: the same bits where the source is one block, the same estimates
# (to the iteration's tolerance) where it is several.
choice_calls <- list(
  "vcov()" = function(f) vcov(f),
  "vcov(type = 'CR1')" = function(f) vcov(f, type = "CR1"),
  "vcov(type = 'HC3')" = function(f) vcov(f, type = "HC3"),
  "vcov(cluster = NULL)" = function(f) vcov(f, cluster = NULL),
  "vcov(cluster = NULL, type = 'HC1')" = function(f) vcov(f, cluster = NULL, type = "HC1"),
  "vcov(cluster = ~ g)" = function(f) vcov(f, cluster = ~ g),
  "vcov(cluster = ~ g, type = 'HC1')" = function(f) vcov(f, cluster = ~ g, type = "HC1"),
  "vcov(cluster = ~ g + c, type = 'CR2')" = function(f) vcov(f, cluster = ~ g + c, type = "CR2"),
  "vcov(type = 'CR1', cadjust = FALSE)" = function(f) vcov(f, type = "CR1", cadjust = FALSE),
  "summary()" = function(f) summary(f)$coefficients,
  "summary(cluster = NULL)" = function(f) summary(f, cluster = NULL)$coefficients,
  "summary(cluster = ~ g, type = 'CR3')" = function(f) summary(f, cluster = ~ g, type = "CR3")$coefficients,
  "confint(type = 'CR1')" = function(f) confint(f, type = "CR1"),
  "confint(cluster = ~ g)" = function(f) confint(f, cluster = ~ g),
  "tidy(type = 'CR1')" = function(f) generics::tidy(f, type = "CR1"),
  "tidy(vcov = ~ g)" = function(f) generics::tidy(f, vcov = ~ g),
  "tidy(cluster = NULL)" = function(f) generics::tidy(f, cluster = NULL),
  "coeftest(type = 'CR0')" = function(f) {
    ct <- lmtest::coeftest(f, type = "CR0")
    list(ct[, , drop = FALSE], attr(ct, "df"))
  },
  "robust_coef_test()" = function(f) robust_coef_test(f),
  "robust_coef_test(cluster = ~ g, type = 'CR1')" = function(f) robust_coef_test(f, cluster = ~ g, type = "CR1"),
  "robust_coef_test(cluster = NULL)" = function(f) robust_coef_test(f, cluster = NULL),
  "robust_wald_test(2:3)" = function(f) robust_wald_test(f, 2:3),
  "robust_wald_test(2:3, cluster = ~ g)" = function(f) robust_wald_test(f, 2:3, cluster = ~ g),
  "robust_table()" = function(f) robust_table(f),
  "robust_table(cluster = ~ g, type = 'CR2')" = function(f) robust_table(f, cluster = ~ g, type = "CR2"),
  "robust_table(cluster = NULL, type = 'HC3')" = function(f) robust_table(f, cluster = NULL, type = "HC3"),
  "vcov_hc(type = 'HC4')" = function(f) vcov_hc(f, type = "HC4"),
  "vcov_cl(cluster = ~ g)" = function(f) vcov_cl(f, cluster = ~ g),
  "vcov_cl(cluster = ~ g + c, type = 'CR3')" = function(f) vcov_cl(f, cluster = ~ g + c, type = "CR3"),
  "sandwich_parts(cluster = ~ g)" = function(f) sandwich_parts(f, cluster = ~ g))

test_that("every call means on a fit to a source what it means on a fit in memory", {
  skip_without("generics", "lmtest")
  b <- real_data("bacteria")$data
  b$g <- b$week
  b$c <- as.integer(b$ID) %% 7
  several <- source_data()
  several$g <- several$key %% 53
  several$c <- several$key %% 3
  sets <- list(one = list(data = b, formula = yes ~ trt + week, cluster = ~ ID),
               several = list(data = several, formula = source_formula, cluster = ~ id))
  for (set in names(sets)) {
    s <- sets[[set]]
    args <- list(s$formula, cluster = s$cluster)
    if (set == "several") args$weights <- quote(w)
    mem <- do.call(logit_ls, c(args, list(data = s$data)))
    src <- do.call(logit_ls, c(args, list(data = shard_rows(s$data))))
    for (call in names(choice_calls)) {
      label <- paste(set, call)
      ours <- choice_calls[[call]](src)
      theirs <- choice_calls[[call]](mem)
      if (set == "one") expect_identical(ours, theirs, label = label)
      else expect_equal(ours, theirs, tolerance = 1e-7, label = label)
    }
  }
})

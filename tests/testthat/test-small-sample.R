# What the small-sample tests share: the covariance kept for several tests
# (vcov_small_sample()), the set-up's errors, and the same bits on every
# instruction-set path.

test_that("a covariance kept by vcov_small_sample() gives the tests their own bits", {
  # clusters summed in one pass over the rows (G = 20) and in order of
  # cluster (G = 300, p = 30), some of one row; weights with zeros
  wc <- weighted_contrast_case(seed = 13)
  fit <- wc$fit
  contrasts <- wc$contrasts
  C <- contrasts[2:4, ]
  grid <- list(list(G = 20, type = "CR2", cadjust = NULL), list(G = 300, type = "CR2", cadjust = NULL),
               list(G = 300, type = "CR3", cadjust = NULL), list(G = 20, type = "CR1", cadjust = NULL),
               list(G = 20, type = "CR1S", cadjust = FALSE), list(G = 300, type = "CR2", cadjust = TRUE),
               list(G = NA, type = "HC2", cadjust = NULL), list(G = NA, type = "HC3", cadjust = NULL))
  for (case in grid) {
    g <- if (is.na(case$G)) NULL else c(sample.int(case$G, wc$n - 5, replace = TRUE), case$G + 1:5)
    label <- sprintf("G = %s, %s, cadjust = %s", case$G, case$type, format(case$cadjust))
    V <- vcov_small_sample(fit, cluster = g, type = case$type, cadjust = case$cadjust)
    plain <- if (is.null(g)) vcov_hc(fit, type = case$type)
             else vcov_cl(fit, cluster = g, type = case$type, cadjust = case$cadjust)
    expect_identical(as.matrix(V), plain, label = label)
    direct <- function(f, ...) f(fit, ..., cluster = g, type = case$type, cadjust = case$cadjust)
    for (test in c("satterthwaite", "naive-t", "z")) {
      expect_identical(robust_coef_test(fit, contrasts = contrasts, test = test, vcov = V),
                       direct(robust_coef_test, contrasts = contrasts, test = test), label = label)
    }
    for (test in c("HTZ", "naive-F", "chi-squared")) {
      expect_identical(robust_wald_test(fit, C, test = test, vcov = V), direct(robust_wald_test, C, test = test),
                       label = label)
    }
  }
  # a logit_ls fit's stored clusters and CR2 are the kept covariance's by default
  skip_if_not_installed("MASS")
  ls_fit <- fit_ls(real_data("bacteria"), cluster = ~ ID)
  V <- vcov_small_sample(ls_fit)
  expect_identical(robust_coef_test(ls_fit, vcov = V), robust_coef_test(ls_fit))
  expect_identical(robust_wald_test(ls_fit, 2:3, vcov = V), robust_wald_test(ls_fit, 2:3))
  expect_output(print(V), "CR2 covariance \\(50 clusters\\), kept for robust_coef_test\\(\\) and robust_wald_test\\(\\)")
  if (requireNamespace("lmtest", quietly = TRUE)) {
    expect_identical(unname(lmtest::coeftest(ls_fit, vcov. = V)[, 2]), robust_coef_test(ls_fit)$se)
  }
})


test_that("the set-up refuses what the tests cannot take, and says why", {
  skip_if_not_installed("MASS")
  set <- real_data("bacteria")
  fit <- converged_glm(set$formula, set$data)
  b <- set$data
  b$only <- as.numeric(b$ID == b$ID[1])  # a dummy of one cluster
  dummy <- converged_glm(yes ~ trt + week + only, b)
  kept <- vcov_small_sample(fit, cluster = ~ ID)
  cases <- list(
    list(quote(robust_coef_test(fit, cluster = rep(1, 220), type = "CR0")), "single_cluster",
         "one cluster of 'cluster': a cluster-robust covariance needs at least two clusters"),
    list(quote(robust_wald_test(fit, 2:3, cluster = rep(1, 220), test = "naive-F")), "single_cluster", "one cluster"),
    list(quote(robust_coef_test(fit, type = "HC4")), "test_type", "not defined for type HC4.*test = \"naive-t\" or \"z\""),
    list(quote(robust_wald_test(fit, 2:3, type = "HC5")), "test_type", "\"naive-F\" or \"chi-squared\" with HC5"),
    list(quote(robust_coef_test(fit, cluster = ~ ID + week, test = "satterthwaite")), "test_type",
         "one clustering variable; got 2 \\('ID' and 'week'\\)"),
    list(quote(robust_coef_test(fit, cluster = ~ ID, type = "HC4", test = "z")), "bad_input", "HC4 has no cluster-robust form"),
    list(quote(robust_coef_test(fit, test = "t")), "bad_input", "'satterthwaite', 'naive-t' and 'z'; got 't'"),
    list(quote(robust_coef_test(fit, level = 95)), "bad_input", "between 0 and 1"),
    list(quote(robust_coef_test(dummy, cluster = ~ ID)), "leverage", "CR2 is undefined for clusters of leverage 1: cluster\\(s\\) ID = X01"),
    # a kept covariance: its own fit, and nothing it already fixes
    list(quote(robust_coef_test(dummy, vcov = kept)), "bad_input", "from another fit"),
    list(quote(robust_wald_test(fit, 2:3, type = "CR2", vcov = kept)), "bad_input",
         "vcov already fixes 'type'; give either vcov or 'type', not both"),
    list(quote(robust_coef_test(fit, cluster = ~ ID, cadjust = TRUE, vcov = kept)), "bad_input",
         "fixes 'cluster' and 'cadjust'"),
    list(quote(robust_coef_test(fit, vcov = vcov_cl(fit, cluster = ~ ID))), "bad_input",
         "kept for the tests by vcov_small_sample\\(\\); got a plain matrix"),
    list(quote(vcov_small_sample(fit, type = "HC4")), "test_type",
         "small-sample degrees of freedom are not defined for type HC4"),
    list(quote(vcov_small_sample(fit, cluster = ~ ID + week)), "test_type", "one clustering variable; got 2"),
    list(quote(vcov_small_sample(fit, cluster = rep(1, 220))), "single_cluster", "at least two clusters")
  )
  for (case in cases) {
    label <- deparse(case[[1]], width.cutoff = 500L)[1]
    err <- expect_error(eval(case[[1]]), class = paste0("quorvantis_", case[[2]]), label = label)
    expect_match(conditionMessage(err), case[[3]], label = label)
  }
  # the tests that need no degrees of freedom work where they are refused
  expect_true(all(is.finite(robust_coef_test(fit, type = "HC4", test = "z")$p_value)))
  # with several clustering variables and no test asked for, the naive one
  expect_identical(attr(robust_coef_test(fit, cluster = ~ ID + week), "test"), "naive-t")
})

test_that("the tests give the same bits on every instruction-set path", {
  skip_on_cran()
  expect_same_bits_on_every_path(c(
    "library(Quorvantis)",
    "set.seed(5); n <- 3000; d <- data.frame(x = rnorm(n), z = rnorm(n), g = sample.int(40, n, TRUE))",
    "d$y <- as.numeric(runif(n) < plogis(0.3 + d$x - d$z)); d$w <- runif(n, 0.5, 2); d$g[1:3] <- 41:43",
    "fit <- glm(y ~ x + z, family = gaussian(link = 'logit'), data = d, weights = w, start = c(0, 0, 0))",
    "res <- list(robust_coef_test(fit, cluster = ~ g), robust_coef_test(fit, cluster = ~ g, type = 'HC0'),",
    "  robust_coef_test(fit, type = 'HC3', contrasts = rbind(c(0, 1, 1))),",
    "  robust_wald_test(fit, 2:3, cluster = ~ g), robust_wald_test(fit, c('x', 'z')),",
    "  robust_wald_test(fit, 2:3, vcov = vcov_small_sample(fit, cluster = ~ g)))"))
})


test_that("a fit's tests share one pass, kept with the fit, and give the bits of their own passes", {
  skip_if_not_installed("MASS")
  set <- real_data("bacteria")
  fit <- fit_ls(set, cluster = ~ ID)
  fresh <- function() fit_ls(set, cluster = ~ ID)  # its own cache, empty
  passes <- 0L
  ns <- asNamespace("Quorvantis")
  suppressMessages(trace("covariance_pass", tracer = function() passes <<- passes + 1L, where = ns, print = FALSE))
  on.exit(suppressMessages(untrace("covariance_pass", where = ns)))
  s <- summary(fit)
  ct <- robust_coef_test(fit)
  wt <- robust_wald_test(fit, 2:3)
  wt4 <- robust_wald_test(fit, c("trtdrug", "week"))
  tab <- robust_table(fit, type = "CR2")
  expect_identical(passes, 1L)
  expect_identical(ct, robust_coef_test(fresh()))
  expect_identical(wt, robust_wald_test(fresh(), 2:3))
  expect_identical(wt4, robust_wald_test(fresh(), c("trtdrug", "week")))
  expect_identical(tab, robust_table(fresh(), type = "CR2"))
  # another type has its own pass
  passes <- 0L
  robust_coef_test(fit, type = "CR1")
  robust_wald_test(fit, 2:3, type = "CR1")
  expect_identical(passes, 1L)
})

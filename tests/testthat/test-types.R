# The covariance types: one name, one meaning, in every function; the old
# sandwich spellings with clusters; each type's own adjustment.

test_that("every function takes the same names with the same meaning", {
  skip_if_not_installed("MASS")
  set <- real_data("bacteria")
  g <- converged_glm(set$formula, set$data)
  ls_fit <- fit_ls(set, cluster = ~ ID)
  ids <- set$data$ID
  X <- model.matrix(g)
  mu <- fitted(g)
  y <- set$data$yes
  se <- function(V) unname(sqrt(diag(V)))
  for (type in c("CR0", "CR1", "CR1S", "CR2", "CR3")) {
    V <- vcov_cl(g, cluster = ~ ID, type = type)
    V_ls <- vcov_cl(ls_fit, cluster = ids, type = type)
    cases <- list(
      vcov_logit = vcov_logit(X, mu, y, cluster = ids, type = type),
      robust_coef_test = robust_coef_test(g, cluster = ~ ID, type = type, test = "z")$se,
      robust_table = robust_table(g, cluster = ~ ID, type = type)$se_cluster,
      vcov_small_sample = as.matrix(vcov_small_sample(g, cluster = ~ ID, type = type)),
      vcov.logit_ls = vcov(ls_fit, type = type),
      summary.logit_ls = unname(coef(summary(ls_fit, type = type))[, "Std. Error"]),
      sandwich_type = robust_coef_test(g, cluster = ~ ID, type = type, test = "z")
    )
    expect_identical(cases$vcov_logit, V, label = type)
    expect_identical(cases$robust_coef_test, se(V), label = type)
    expect_identical(cases$robust_table, se(V), label = type)
    expect_identical(cases$vcov_small_sample, V, label = type)
    expect_identical(cases$vcov.logit_ls, V_ls, label = type)
    expect_identical(cases$summary.logit_ls, se(V_ls), label = type)
    expect_identical(attr(cases$sandwich_type, "type"), type)
  }
  for (type in c("HC0", "HC1", "HC2", "HC3", "HC4", "HC5")) {
    V <- vcov_hc(g, type = type)
    expect_identical(vcov_logit(X, mu, y, type = type), V, label = type)
    expect_identical(robust_coef_test(g, type = type, test = "z")$se, se(V), label = type)
    expect_identical(robust_table(g, type = type)$se_hc, se(V), label = type)
    # without clusters given, an HC name ignores a fit's own clusters
    expect_identical(vcov(ls_fit, type = type), vcov_hc(ls_fit, type = type), label = type)
  }
})

test_that("with clusters given, sandwich's HC names are the CR types, as before", {
  skip_if_not_installed("MASS")
  set <- real_data("bacteria")
  g <- converged_glm(set$formula, set$data)
  X <- model.matrix(g)
  ids <- set$data$ID
  spellings <- list(c("HC0", "CR1"), c("HC1", "CR1S"), c("HC2", "CR2"), c("HC3", "CR3"))
  for (s in spellings) {
    expect_identical(vcov_cl(g, cluster = ~ ID, type = s[1]), vcov_cl(g, cluster = ~ ID, type = s[2]))
    expect_identical(vcov_logit(X, fitted(g), set$data$yes, cluster = ids, type = s[1]),
                     vcov_cl(g, cluster = ~ ID, type = s[2]))
    expect_identical(attr(robust_coef_test(g, cluster = ~ ID, type = s[1], test = "z"), "type"), s[2])
    expect_identical(logit_ls(yes ~ trt + week, data = set$data, cluster = ~ ID, type = s[2])$type, s[2])
    # at fit time too an HC name is heteroskedasticity-robust, as in the fit's methods: refused with clusters
    expect_error(logit_ls(yes ~ trt + week, data = set$data, cluster = ~ ID, type = s[1]),
                 sprintf("give type = \"%s\"", s[2]), class = "quorvantis_bad_input")
  }
  # the default of vcov_cl() and vcov_logit() with clusters is CR1 (sandwich's HC0)
  expect_identical(vcov_cl(g, cluster = ~ ID), vcov_cl(g, cluster = ~ ID, type = "CR1"))
  expect_identical(vcov_logit(X, fitted(g), set$data$yes, cluster = ids), vcov_cl(g, ~ ID, "CR1"))
})

test_that("each type's adjustment: its factor and its G / (G - 1), which cadjust overrides", {
  skip_if_not_installed("MASS")
  set <- real_data("bacteria")
  g <- converged_glm(set$formula, set$data)
  n <- nobs(g)
  k <- length(coef(g))
  G <- length(unique(set$data$ID))
  cr0 <- vcov_cl(g, cluster = ~ ID, type = "CR0")
  hc0 <- vcov_hc(g, type = "HC0")
  expect_equal(vcov_hc(g, type = "HC1"), hc0 * n / (n - k), tolerance = 1e-14)
  expect_equal(vcov_cl(g, cluster = ~ ID, type = "CR1"), cr0 * G / (G - 1), tolerance = 1e-14)
  expect_equal(vcov_cl(g, cluster = ~ ID, type = "CR1S"), cr0 * G / (G - 1) * (n - 1) / (n - k),
               tolerance = 1e-14)
  cr2 <- vcov_cl(g, cluster = ~ ID, type = "CR2")
  expect_equal(vcov_cl(g, cluster = ~ ID, type = "CR2", cadjust = TRUE), cr2 * G / (G - 1),
               tolerance = 1e-14)
  # CR1 without its factor is CR0, CR0 with it CR1, and the name says so
  named <- function(type, cadjust) attr(robust_coef_test(g, cluster = ~ ID, type = type, cadjust = cadjust,
                                                         test = "z"), "type")
  expect_identical(vcov_cl(g, cluster = ~ ID, type = "CR1", cadjust = FALSE), cr0)
  expect_identical(named("CR1", FALSE), "CR0")
  expect_identical(named("CR0", TRUE), "CR1")
  expect_identical(named("CR2", TRUE), "CR2 x G / (G - 1)")
  expect_identical(named("CR1S", FALSE), "CR1S without G / (G - 1)")
  expect_identical(named("HC0", FALSE), "CR0")
})

test_that("a name that does not fit the clustering is an error that says what fits", {
  skip_if_not_installed("MASS")
  set <- real_data("bacteria")
  g <- converged_glm(set$formula, set$data)
  ls_plain <- fit_ls(set)
  X <- model.matrix(g)
  cases <- list(
    list(quote(vcov_hc(g, type = "CR2")), "type CR2 needs clusters; without a cluster use HC2"),
    list(quote(vcov_logit(X, fitted(g), set$data$yes, type = "CR1")), "type CR1 needs clusters"),
    list(quote(vcov(ls_plain, type = "CR3")), "type CR3 needs clusters; without a cluster use HC3"),
    list(quote(robust_coef_test(g, type = "CR0")), "type CR0 needs clusters"),
    list(quote(logit_ls(yes ~ trt, data = set$data, type = "CR2")), "type CR2 needs clusters"),
    list(quote(vcov_cl(g, cluster = ~ ID, type = "HC4")),
         "type HC4 has no cluster-robust form; with clusters use one of 'CR0', 'CR1', 'CR1S', 'CR2', 'CR3'"),
    list(quote(robust_table(g, cluster = ~ ID, type = "HC5")), "HC5 has no cluster-robust form"),
    list(quote(logit_ls(yes ~ trt, data = set$data, cluster = ~ ID, type = "HC4")), "HC4 has no cluster-robust"),
    list(quote(vcov_hc(g, type = "HC6")), "type must be one of 'HC0', .* and 'HC5' \\(without a cluster\\); got 'HC6'"),
    list(quote(vcov_cl(g, cluster = ~ ID, type = "CR4")), "one of 'CR0', .* \\(with clusters\\); got 'CR4'"),
    list(quote(vcov_hc(g, type = c("HC0", "HC1"))), "type must be one of"),
    list(quote(vcov_cl(g, cluster = ~ ID, cadjust = NA)), "cadjust must be TRUE, FALSE or NULL")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], class = "quorvantis_bad_input",
                 label = deparse(case[[1]])[1])
  }
})

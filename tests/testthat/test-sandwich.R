# sandwich's estimators on a logit_ls fit, through its estfun() and bread():
# the package's own estimates where both define one.

test_that("vcovHC() and vcovCL() give the package's estimates", {
  skip_if_not_installed("MASS")
  skip_if_not_installed("sandwich")
  for (name in c("bacteria", "pima")) {
    set <- real_data(name)
    for (kind in c("none", "rows")) {
      fit <- fit_ls(set, kind, cluster = set$cluster)
      label <- paste(name, kind)
      for (type in c("HC0", "HC1", "HC2", "HC3", "HC4", "HC5")) {
        expect_lt(rel_diff(sandwich::vcovHC(fit, type = type), vcov(fit, type = type)), 1e-10,
                  label = paste(label, type))
      }
      pairs <- list(c("HC0", "CR1"), c("HC1", "CR1S"))
      for (pair in pairs) {
        expect_lt(rel_diff(sandwich::vcovCL(fit, cluster = set$cluster, type = pair[1]), vcov(fit, type = pair[2])),
                  1e-10, label = paste(label, pair[1]))
      }
      expect_lt(rel_diff(sandwich::vcovCL(fit, cluster = set$cluster, type = "HC0", cadjust = FALSE),
                         vcov(fit, type = "CR0")), 1e-10, label = label)
    }
  }
  # with rows of weight zero, which sandwich counts in n: HC0 and CR0 agree
  set <- real_data("bacteria")
  fit <- fit_ls(set, "zeros", cluster = ~ ID)
  expect_lt(rel_diff(sandwich::vcovHC(fit, type = "HC0"), vcov(fit, type = "HC0")), 1e-10)
  expect_lt(rel_diff(sandwich::vcovCL(fit, cluster = ~ ID, type = "HC0", cadjust = FALSE),
                     vcov(fit, type = "CR0")), 1e-10)
})

test_that("the bootstrap, panel and HAC estimators run on a fit", {
  skip_if_not_installed("MASS")
  skip_if_not_installed("sandwich")
  set <- real_data("bacteria")
  fit <- fit_ls(set, cluster = ~ ID)
  set.seed(1)
  bs <- sandwich::vcovBS(fit, cluster = ~ ID, R = 30)
  # bootstrapped standard errors near the cluster-robust ones
  expect_lt(max(abs(log(sqrt(diag(bs)) / sqrt(diag(vcov(fit, type = "CR1")))))), log(2))
  for (V in list(sandwich::vcovPL(fit, cluster = ~ ID), sandwich::NeweyWest(fit),
                 sandwich::vcovHAC(fit))) {
    expect_identical(dimnames(V), dimnames(vcov(fit)))
    expect_true(all(is.finite(V)))
  }
  # estfun() sums to zero at the least-squares estimate
  expect_lt(max(abs(colSums(sandwich::estfun(fit)))), 1e-8)
})

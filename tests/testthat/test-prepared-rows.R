# The rows a covariance is computed on: a NaN or an infinity on a row of
# non-zero weight is named, on a row of weight zero ignored.

panel <- real_data("panel")$data

test_that("a NaN or an infinity on a contributing row is named; on a zero-weight row it is ignored", {
  inputs <- panel_inputs()
  X <- inputs$X
  mu <- inputs$mu
  y <- inputs$y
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


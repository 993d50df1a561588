# Leverages of the linearised model and the HC2-HC5 meats built on them,
# against sandwich and the definition.

leverage_sets <- c("bacteria", "birthwt", "pima")

test_that("HC2-HC5 agree with sandwich on real data, with every kind of weights", {
  skip_if_not_installed("MASS")
  skip_if_not_installed("sandwich")
  for (name in leverage_sets) {
    set <- real_data(name)
    for (kind in weight_kinds) {
      # (sandwich misplaces the leverages of rows of weight zero: hatvalues()
      # leaves them out)
      fits <- weighted_fits(set, kind)
      fit <- fits$fit
      fit_kept <- fits$fit_kept
      for (type in c("HC2", "HC3", "HC4", "HC5")) {
        expect_lt(rel_diff(vcov_hc(fit, type = type), sandwich::vcovHC(fit_kept, type = type)),
                  1e-6, label = sprintf("%s, weights %s, %s", name, kind, type))
      }
    }
  }
})

test_that("HC3 follows its definition, over several chunks of rows", {
  # n = 20000 at p = 3 takes two chunks of leverages
  set.seed(8)
  n <- 20000
  X <- cbind(1, matrix(rnorm(n * 2), n))
  mu <- plogis(drop(X %*% c(0.2, -0.3, 0.4)))
  y <- as.numeric(runif(n) < mu)
  w <- ifelse(runif(n) < 0.1, 0, runif(n, 0.5, 2))
  D <- X * (mu * (1 - mu))
  B <- solve(crossprod(D * sqrt(w)))
  h <- w * rowSums((D %*% B) * D)
  for (type in c("HC2", "HC3")) {
    power <- if (type == "HC2") 1 else 2
    direct <- B %*% crossprod(D * (w * (y - mu) / (1 - h)^(power / 2))) %*% B
    expect_lt(rel_diff(vcov_logit(X, mu, y, weights = w, type = type), direct), 1e-10, label = type)
  }
})

test_that("nls fits and the matrix interface give the glm fit's estimates", {
  skip_if_not_installed("MASS")
  b <- real_data("bacteria")$data
  fit <- converged_glm(yes ~ week, b)
  fit_nls <- nls(yes ~ plogis(a + c * week), data = b, start = list(a = 0, c = 0),
                 control = nls.control(tol = 1e-10, maxiter = 200, nDcentral = TRUE))
  X <- model.matrix(fit)
  for (type in c("HC2", "HC3", "HC4", "HC5")) {
    expect_equal(unname(vcov_hc(fit_nls, type = type)), unname(vcov_hc(fit, type = type)),
                 tolerance = 1e-6)
    expect_identical(vcov_logit(X, fitted(fit), b$yes, type = type), vcov_hc(fit, type = type))
  }
})

test_that("a row of leverage 1 stops HC2-HC5 with its row named; HC0 and HC1 still work", {
  skip_if_not_installed("MASS")
  b <- real_data("bacteria")$data
  # a dummy non-zero on row 17 only, whose outcome 1/2 it fits exactly (a
  # binary one would send its coefficient to infinity)
  b$only <- as.numeric(seq_len(nrow(b)) == 17)
  b$yes[17] <- 0.5
  fit <- converged_glm(yes ~ trt + week + only, b)
  for (type in c("HC2", "HC3", "HC4", "HC5")) {
    expect_error(vcov_hc(fit, type = type), class = "quorvantis_leverage",
                 regexp = paste0(type, " is undefined for rows of leverage 1: row\\(s\\) 17 of the model"))
  }
  expect_true(all(is.finite(vcov_hc(fit, type = "HC1"))))
  # rows of weight zero before it shift nothing: rows are the model's
  w <- replace(rep(1, nrow(b)), c(3, 5), 0)
  fit_w <- converged_glm(yes ~ trt + week + only, b, w)
  expect_error(vcov_hc(fit_w, type = "HC3"), regexp = "row\\(s\\) 17 of the model")
})
test_that("the leverage-based estimators give the same bits on every path", {
  skip_on_cran()
  # Their R code takes J and V from the kernels and works in a fixed order
  # of operations, so a path can change nothing but through the kernels.
  expect_same_bits_on_every_path(c(
    "library(Quorvantis)",
    "set.seed(77); n <- 3000; X <- cbind(1, matrix(rnorm(n * 5), n))",
    "mu <- plogis(drop(X %*% rnorm(6, sd = 0.4))); y <- as.numeric(runif(n) < mu)",
    "w <- ifelse(runif(n) < 0.1, 0, runif(n, 0.5, 2))",
    "cl <- data.frame(g = sample.int(60, n, TRUE), h = sample.int(7, n, TRUE))",
    "res <- c(lapply(c('HC2', 'HC3', 'HC4', 'HC5'), function(t) vcov_logit(X, mu, y, w, type = t)),",
    "         lapply(c('CR2', 'CR3'), function(t) vcov_logit(X, mu, y, w, cluster = cl, type = t)),",
    "         lapply(c('CR2', 'CR3'), function(t) vcov_logit(X, mu, y, cluster = seq_len(n) %/% 2, type = t)))"))
})


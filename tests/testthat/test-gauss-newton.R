# The fitter's iteration: its convergence rule, the matrix it keeps, its
# trace, and a fit that runs out of iterations.

test_that("a fit that runs out of iterations warns and says how far it got", {
  set <- real_data("esoph")
  expect_warning(fit <- fit_ls(set, control = list(maxit = 3)),
                 "did not converge in 3 iterations: the last relative change was [0-9.]+e-0[0-9]",
                 class = "quorvantis_not_converged")
  expect_false(fit$converged)
  expect_identical(fit$iter, 3L)
  expect_warning(vcov(fit), class = "quorvantis_not_converged")
})

test_that("the settings are checked", {
  d <- data.frame(x = c(0.1, -0.4, 1.2, 0.7, -1), y = c(0, 1, 1, 0, 1))
  cases <- list(list(list(tol = 0), "tol must be a positive number"),
                list(list(maxit = 0), "maxit must be a positive whole number"),
                list(list(trace = NA), "trace must be TRUE or FALSE"),
                list(list(epsilon = 1e-8), "control takes tol, maxit and trace; got 'epsilon'"),
                list(list(1e-8), "control takes tol, maxit and trace; got unnamed values"))
  for (case in cases) {
    expect_error(logit_ls(y ~ x, data = d, control = case[[1]]), case[[2]], class = "quorvantis_bad_input")
  }
  expect_identical(logit_ls_control(maxit = 7), list(tol = 1e-10, maxit = 7L, trace = FALSE))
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

test_that("a damped step is Marquardt's: the damping scales with the matrix's own diagonal", {
  A <- cbind(c(1, 2, 3, 4), c(0.1, 0.05, 0.2, 0.3), c(10, 20, 5, 15))
  J <- crossprod(A)  # positive definite, its diagonal elements far apart
  g <- c(1, -0.3, 2)
  for (lambda in c(1e-3, 0.1, 10)) {
    expect_equal(Quorvantis:::damped_step(J, g, lambda), solve(J + lambda * diag(diag(J)), g), tolerance = 1e-12,
                 label = paste("lambda", lambda))
  }
  expect_identical(Quorvantis:::damped_step(J, g, 0), backsolve(chol(J), backsolve(chol(J), g, transpose = TRUE)))
  # a column whose scores vanished is damped by the floor 1e-12 times the largest diagonal element
  J0 <- diag(c(2, 0, 5))
  expect_equal(Quorvantis:::damped_step(J0, c(1, 1, 1), 1), c(1 / 4, 1 / (5e-12), 1 / 10), tolerance = 1e-12)
  expect_null(Quorvantis:::damped_step(J0, c(1, 1, 1), 0))
})

# Data and small tools for test-vcov.R.

# A firm-by-year panel with a binary outcome whose mean is logistic in x and
# z, with firm and year effects so that clustering matters, and prior
# weights of three sizes.
make_panel <- function(n_firm = 30L, n_year = 6L, seed = 42L) {
  old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  on.exit(if (is.null(old)) rm(".Random.seed", envir = globalenv())
          else assign(".Random.seed", old, envir = globalenv()))
  set.seed(seed)
  panel <- expand.grid(year = seq_len(n_year), firm = seq_len(n_firm))
  panel$x <- rnorm(nrow(panel)) + rnorm(n_firm)[panel$firm]
  panel$z <- factor(sample(c("a", "b", "c"), nrow(panel), replace = TRUE))
  panel$w <- rep(c(1, 2, 0.5), length.out = nrow(panel))
  eta <- -0.3 + 0.8 * panel$x + 0.5 * (panel$z == "b") +
    rnorm(n_firm)[panel$firm] + rnorm(n_year)[panel$year]
  panel$y <- rbinom(nrow(panel), 1, plogis(eta))
  panel
}

# Tight convergence, so that glm's working weights (which sandwich uses,
# one iteration old) are close to those at the final fitted values.
tight <- glm.control(epsilon = 1e-12, maxit = 100)
tight_nls <- nls.control(tol = 1e-10, maxiter = 200, nDcentral = TRUE)

rel_diff <- function(a, b) max(abs(a - b)) / max(abs(b))

# Number of calls of the two native kernels made while evaluating `expr`
# (its error, if any, is returned as the attribute "error").
count_kernel_calls <- function(expr) {
  calls <- 0L
  ns <- asNamespace("Quorvantis")
  kernels <- c("sandwich_hc0_logit_accumulate", "sandwich_cluster_logit_accumulate")
  for (f in kernels) {
    suppressMessages(trace(f, tracer = function() calls <<- calls + 1L, where = ns, print = FALSE))
  }
  on.exit(for (f in kernels) suppressMessages(untrace(f, where = ns)))
  err <- tryCatch({
    force(expr)
    NULL
  }, error = identity)
  structure(calls, error = err)
}

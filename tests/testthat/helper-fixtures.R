# Fixtures shared by the tests: one loader of real data sets, one maker of
# prior weights, one builder of converged glm references, and small tools.

# Evaluates `expr` with the random seed `seed`, leaving the caller's random
# state as it was.
with_seed <- function(seed, expr) {
  old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  on.exit(if (is.null(old)) rm(".Random.seed", envir = globalenv())
          else assign(".Random.seed", old, envir = globalenv()))
  set.seed(seed)
  expr
}

# Real data sets (and two simulated panels) with a binary or fractional
# outcome, as list(data, formula, cluster, two): the data, a model formula
# with a numeric outcome (glm takes no logical one), a one-way cluster
# formula and a two-way one (NULL where the data have none). The outcome is
# also there as a logical (bacteria's `infected`) and an integer (pima's
# `diabetic`), the types logit_ls() takes besides doubles.
real_data <- function(name) {
  switch(name,
    bacteria = {
      d <- MASS::bacteria
      d$yes <- as.numeric(d$y == "y")
      d$infected <- d$y == "y"
      list(data = d, formula = yes ~ trt + week, cluster = ~ ID, two = ~ ID + week)
    },
    pima = {
      d <- MASS::Pima.tr
      d$yes <- as.numeric(d$type == "Yes")
      d$diabetic <- as.integer(d$type == "Yes")
      list(data = d, formula = yes ~ glu + bmi + ped, cluster = ~ npreg, two = ~ npreg + age)
    },
    birthwt = list(data = MASS::birthwt, formula = low ~ age + lwt + smoke + ht, cluster = ~ age,
                   two = ~ age + race),
    infert = list(data = datasets::infert, formula = case ~ age + parity + spontaneous + induced,
                  cluster = ~ stratum, two = NULL),
    mtcars = list(data = datasets::mtcars, formula = vs ~ mpg + wt, cluster = NULL, two = NULL),
    esoph = {
      d <- datasets::esoph  # ordered factors
      d$share <- d$ncases / (d$ncases + d$ncontrols)
      list(data = d, formula = share ~ agegp + alcgp + tobgp, cluster = NULL, two = NULL)
    },
    panel = list(data = make_panel(), formula = y ~ x + z, cluster = ~ firm, two = ~ firm + year),
    simulated = list(data = simulated_panel(), formula = y ~ x + z + f, cluster = ~ g, two = NULL),
    stop("no data set ", name))
}

# A firm-by-year panel with a binary outcome whose mean is logistic in x and
# z, with firm and year effects so that clustering matters.
make_panel <- function(n_firm = 30L, n_year = 6L) {
  with_seed(42L, {
    panel <- expand.grid(year = seq_len(n_year), firm = seq_len(n_firm))
    panel$x <- rnorm(nrow(panel)) + rnorm(n_firm)[panel$firm]
    panel$z <- factor(sample(c("a", "b", "c"), nrow(panel), replace = TRUE))
    eta <- -0.3 + 0.8 * panel$x + 0.5 * (panel$z == "b") +
      rnorm(n_firm)[panel$firm] + rnorm(n_year)[panel$year]
    panel$y <- rbinom(nrow(panel), 1, plogis(eta))
    panel
  })
}

# The panel's y ~ x + z fitted by glm with the logistic mean (gaussian
# family, logit link) from the quasi-binomial coefficients (panel_start),
# to a deviance change of 1e-12 (panel_control).
panel_start <- function(data = make_panel()) coef(glm(y ~ x + z, family = quasibinomial, data = data))
panel_control <- glm.control(epsilon = 1e-12, maxit = 100)
panel_glm <- function(data = make_panel()) {
  glm(y ~ x + z, family = gaussian(link = "logit"), data = data, start = panel_start(), control = panel_control)
}

# The kernels' inputs from panel_glm(): its design X, fitted means mu and
# outcome y.
panel_inputs <- function() {
  fit <- panel_glm()
  list(X = model.matrix(fit), mu = fitted(fit), y = fit$y)
}

# 36 clusters of 1 to 12 rows (four of one row), cluster effects, a
# cluster-level covariate z and a three-level factor f.
simulated_panel <- function() {
  with_seed(20L, {
    size <- c(1, 1, 1, 1, sample(2:12, 32, replace = TRUE))
    g <- rep(seq_along(size), size)
    n <- length(g)
    d <- data.frame(g = g, x = rnorm(n) + rnorm(length(size))[g], z = runif(length(size))[g],
                    f = factor(sample(c("a", "b", "c"), n, replace = TRUE)))
    d$y <- rbinom(n, 1, plogis(-0.4 + 0.8 * d$x + d$z + 0.5 * (d$f == "b") + rnorm(length(size))[g]))
    d
  })
}

# Prior weights of a kind for the rows of `data`: "none" (NULL), "rows"
# (varying by row), "clusters" (constant within the clusters of the one-way
# formula `cluster`; by row without one) or "zeros" (those with about one
# row in six set to zero).
weight_kinds <- c("none", "rows", "clusters", "zeros")
make_weights <- function(kind, data, cluster = NULL, seed = 1L) {
  with_seed(seed, {
    n <- nrow(data)
    by_row <- runif(n, 0.5, 3)
    by_cluster <- if (is.null(cluster)) by_row else {
      g <- as.integer(factor(data[[all.vars(cluster)[1]]]))
      runif(max(g), 0.5, 3)[g]
    }
    switch(kind, none = NULL, rows = by_row, clusters = by_cluster,
           zeros = ifelse(runif(n) < 1 / 6, 0, by_cluster))
  })
}

# glm's least-squares fit of a logistic mean, converged to its fixed point:
# started from the quasi-binomial estimates, then refitted from its own
# estimates until they stop changing. glm stops on the change in deviance,
# the square of the change in the coefficients, and its steps contract only
# linearly here, so one run leaves them up to 1e-6 from the least-squares
# solution, and its stored working weights (from which sandwich and
# clubSandwich take their bread) one iteration behind the fitted values.
# (Each run's epsilon is 1e-10: glm's rank check uses epsilon / 1000, which
# at 1e-14 misses exactly aliased columns.)
converged_glm <- function(formula, data, weights = NULL, family = gaussian(link = "logit")) {
  environment(formula) <- environment()  # where `data` is, for cluster formulas
  data$.w <- if (is.null(weights)) rep(1, nrow(data)) else weights
  start <- suppressWarnings(coef(glm(formula, family = quasibinomial, data = data, weights = .w)))
  control <- glm.control(epsilon = 1e-10, maxit = 100)
  fit <- NULL
  for (i in 1:200) {
    start[is.na(start)] <- 0
    fit <- suppressWarnings(glm(formula, family = family, data = data, weights = .w, start = start,
                                control = control))
    now <- coef(fit)
    if (max(abs(now - start), na.rm = TRUE) <= 1e-14 * max(abs(now), na.rm = TRUE)) break
    start <- now
  }
  fit
}

# converged_glm() of a data set of real_data() with weights of a kind: `fit`
# on every row and `fit_kept` on the rows of non-zero weight (`kept`), for
# the peers, which misplace or refuse rows of weight zero (the package
# ignores them), with the weights `w`.
weighted_fits <- function(set, kind) {
  w <- make_weights(kind, set$data, set$cluster)
  fit <- converged_glm(set$formula, set$data, w)
  kept <- if (is.null(w)) rep(TRUE, nrow(set$data)) else w > 0
  fit_kept <- if (all(kept)) fit else converged_glm(set$formula, set$data[kept, ], w[kept])
  list(w = w, fit = fit, kept = kept, fit_kept = fit_kept)
}

# logit_ls() on a data set of real_data() with weights of a kind (the
# data's column .w).
fit_ls <- function(set, kind = "none", formula = set$formula, ...) {
  data <- set$data
  data$.w <- make_weights(kind, data, set$cluster)
  environment(formula) <- environment()
  if (kind == "none") logit_ls(formula, data = data, ...) else logit_ls(formula, data = data, weights = .w, ...)
}

# A glm fit on n simulated rows: an intercept and p - 1 normal columns, a
# 0/1 outcome, prior weights of which about one in twenty is zero (column
# w); drawn from the current random state. With the fit's design X and its
# weights w.
simulated_weighted_fit <- function(n, p) {
  d <- as.data.frame(matrix(rnorm(n * (p - 1)), n))
  mu <- plogis(drop(cbind(1, as.matrix(d)) %*% rnorm(p, sd = 0.15)))
  d$y <- as.numeric(runif(n) < mu)
  d$w <- ifelse(runif(n) < 0.05, 0, runif(n, 0.5, 2))
  fit <- glm(y ~ . - w, family = gaussian(link = "logit"), data = d, weights = w,
             start = rep(0, p), control = glm.control(epsilon = 1e-10, maxit = 100))
  list(data = d, fit = fit, X = model.matrix(fit), w = d$w)
}

# simulated_weighted_fit() at n = 2000, p = 30 after set.seed(seed), with
# four contrasts: the intercept, two slopes and a difference of slopes.
weighted_contrast_case <- function(seed, n = 2000, p = 30) {
  set.seed(seed)
  sim <- simulated_weighted_fit(n = n, p = p)
  list(n = n, sim = sim, fit = sim$fit,
       contrasts = rbind(diag(p)[c(1, 2, p), ], c(0, 1, -1, rep(0, p - 3))))
}

rel_diff <- function(a, b) max(abs(a - b)) / max(abs(b))

# Relative difference, elementwise, largest; zero where both are zero.
max_rel <- function(a, b) {
  a <- as.numeric(a)
  b <- as.numeric(b)
  d <- abs(a - b) / pmax(abs(b), 1e-300)
  d[a == b] <- 0
  max(d)
}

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

# The first-order condition of least squares at the fit's estimates,
# computed directly: the gradient sum_i w_i (y_i - mu_i) mu_i (1 - mu_i) x_i,
# each element relative to the root sum of squares of its terms.
relative_gradient <- function(fit) {
  X <- model.matrix(fit)[, !is.na(coef(fit)), drop = FALSE]
  mu <- fitted(fit)
  w <- weights(fit)
  terms <- X * (w * (fit$y - mu) * mu * (1 - mu))
  colSums(terms) / sqrt(colSums(terms^2))
}

# The relative change sqrt(g' A^-1 g / S) of one more Gauss-Newton step from
# the fit's coefficients, with the Gauss-Newton matrix A and gradient g
# formed directly at its fitted values (rows of weight zero add nothing).
relative_change_at <- function(fit) {
  X <- model.matrix(fit)[, !fit$aliased, drop = FALSE]
  w <- if (is.null(fit$prior.weights)) rep(1, nrow(X)) else fit$prior.weights
  mu <- fit$fitted.values
  s <- mu * (1 - mu)
  r <- fit$y - mu
  A <- crossprod(X * (sqrt(w) * s))
  g <- crossprod(X, w * r * s)
  sqrt(drop(crossprod(g, solve(A, g))) / sum(w * r^2))
}

# Data sets and references for the tests of logit_ls() and its methods.

# Real data sets with a binary or fractional outcome in the type the fitter
# takes (logical, integer, double), with a clustering variable where the
# data have one.
fit_sets <- local({
  bacteria <- MASS::bacteria
  bacteria$infected <- bacteria$y == "y"            # logical
  pima <- MASS::Pima.tr
  pima$diabetic <- as.integer(pima$type == "Yes")    # integer
  esoph <- datasets::esoph                           # ordered factors
  esoph$share <- esoph$ncases / (esoph$ncases + esoph$ncontrols)
  list(
    bacteria = list(formula = infected ~ trt + week, data = bacteria, cluster = ~ ID),
    pima = list(formula = diabetic ~ npreg + glu + bp + skin + bmi + ped + age, data = pima,
                cluster = ~ npreg),
    mtcars = list(formula = vs ~ mpg + wt, data = datasets::mtcars, cluster = NULL),
    esoph = list(formula = share ~ agegp + alcgp + tobgp, data = esoph, cluster = NULL)
  )
})

# Prior weights of the kinds the grid uses, for n rows: none, positive, and
# positive with every fifth row zero.
weight_kinds <- c("none", "positive", "zeros")
make_weights <- function(kind, n) {
  i <- seq_len(n)
  switch(kind, none = NULL, positive = 0.5 + (i %% 4) / 2,
         zeros = ifelse(i %% 5 == 0, 0, 0.5 + (i %% 3)))
}

# glm's least-squares fit of the same model, converged: started from the
# quasi-binomial estimates, then restarted from its own estimates until they
# stop moving. glm stops on the change in deviance, which is of the order of
# the square of the change in the coefficients: one run even at epsilon =
# 1e-14 leaves them up to 1e-6 from the least-squares solution on esoph,
# where its steps contract slowly. (epsilon is 1e-10 rather than 1e-14:
# glm's rank check uses the tolerance epsilon / 1000, which at 1e-14 misses
# exactly aliased columns and sends their coefficients to 1e12.)
glm_reference <- function(formula, data, weights = NULL) {
  data$.w <- if (is.null(weights)) 1 else weights
  start <- coef(glm(formula, family = quasibinomial, data = data, weights = .w))
  start[is.na(start)] <- 0
  for (round in 1:200) {
    fit <- suppressWarnings(glm(formula, family = gaussian(link = "logit"), data = data,
                                weights = .w, start = start,
                                control = glm.control(epsilon = 1e-10, maxit = 100)))
    now <- coef(fit)
    now[is.na(now)] <- 0
    if (max(abs(now - start)) <= 1e-11 * max(abs(now))) break
    start <- now
  }
  fit
}

# The fitter's fit of a set, with weights of the given kind as the data's
# column `.w`.
fit_set <- function(set, kind, formula = set$formula, ...) {
  data <- set$data
  data$.w <- make_weights(kind, nrow(data))
  if (kind == "none") logit_ls(formula, data = data, ...)
  else logit_ls(formula, data = data, weights = .w, ...)
}

# MASS::Pima.tr with every fifth row of weight zero (column w), and the fit.
pima_with_zero_weights <- function() {
  d <- fit_sets$pima$data
  d$w <- make_weights("zeros", nrow(d))
  list(data = d, fit = logit_ls(fit_sets$pima$formula, data = d, weights = w))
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

# sandwich's estfun() and bread() for the package's fits in memory, so that
# its vcovHC(), vcovCL(), vcovBS(), vcovPL(), vcovHAC(), NeweyWest() and
# vcovOPG() work on them, on the scale sandwich gives a glm of the same
# model (glm(family = gaussian(link = "logit")) for logit_ls fits, binomial
# or quasibinomial for logit_ml fits). What follows is written for least
# squares; for maximum likelihood the working scores are w_i (y_i - mu_i),
# the working weights w_i mu_i (1 - mu_i) and the dispersion 1 (for a
# fractional outcome, Pearson's chi-square over the sum of the working
# weights, as sandwich takes quasibinomial's).
#
# With d_i = x_i mu_i (1 - mu_i), row i's working score is
# v_i = w_i (y_i - mu_i) mu_i (1 - mu_i) (zero for rows of weight zero) and
# its working weight w_i (mu_i (1 - mu_i))^2; sandwich's estfun.glm()
# divides the scores v_i x_i by the dispersion phi = sum_i v_i^2 /
# sum_i w_i (mu_i (1 - mu_i))^2, and bread.glm() multiplies
# n (sum_i w_i d_i d_i')^-1 by it (n the number of rows of estfun()), so that
# phi cancels from J^-1 V J^-1 / n and the outer product of the scores
# (vcovOPG()) is glm's. sandwich's meats are formed with BLAS (crossprod),
# so they agree with the package's to rounding, not to the bit. Its
# meatHC() reads the leverages from hatvalues() (R/diagnostics.R) and the
# design from model.matrix(), its clustered HC2 and HC3 the working weights
# from weights(type = "working").

#' @rdname logit_ls-ecosystem
#' @exportS3Method sandwich::estfun
estfun.quorvantis_memory_fit <- function(x, ...) {
  aliased <- is.na(x$coefficients)
  X <- if (any(aliased)) x$x[, !aliased, drop = FALSE] else x$x
  mu <- x$fitted.values
  out <- X * (working_scores(x) / sandwich_dispersion(x))
  attr(out, "assign") <- NULL
  attr(out, "contrasts") <- NULL
  out
}

#' @rdname logit_ls-ecosystem
#' @exportS3Method sandwich::bread
bread.quorvantis_memory_fit <- function(x, ...) {
  d <- model_data(x)
  prep <- prepare_rows(d, NULL)
  J <- kernel_parts(prep)$J
  B <- invert_bread(J, d$coef_names, prep) * (length(x$y) / nrow(prep$X) * sandwich_dispersion(x))
  dimnames(B) <- list(d$coef_names, d$coef_names)
  B
}

# The working scores of the fit's model (R/models.R): w_i (y_i - mu_i)
# mu_i (1 - mu_i) for least squares, w_i (y_i - mu_i) for maximum
# likelihood.
working_scores <- function(x) model_of(x)$working_scores(x$y, x$fitted.values, x$prior.weights)

# The dispersion of sandwich's estfun.glm() and bread.glm() for the fit's
# model (R/models.R).
sandwich_dispersion <- function(x) model_of(x)$sandwich_dispersion(x)

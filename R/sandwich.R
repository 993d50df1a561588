# sandwich's estfun() and bread() for logit_ls fits, so that its vcovHC(),
# vcovCL(), vcovBS(), vcovPL(), vcovHAC() and NeweyWest() work on them.
#
# With d_i = x_i mu_i (1 - mu_i), the score of row i of the model is
# w_i (y_i - mu_i) d_i (zero for rows of weight zero) and the bread
# n (sum_i w_i d_i d_i')^-1, n the number of rows of estfun(), so that
# sandwich's J^-1 V J^-1 / n is the package's. sandwich's meats are formed
# with BLAS (crossprod), so they agree with the package's to rounding, not
# to the bit. Its meatHC() reads the leverages from hatvalues() (R/
# diagnostics.R) and the design from model.matrix(), its clustered HC2 and
# HC3 the working weights from weights(type = "working").

#' @rdname logit_ls-ecosystem
#' @exportS3Method sandwich::estfun
estfun.logit_ls <- function(x, ...) {
  aliased <- is.na(x$coefficients)
  X <- if (any(aliased)) x$x[, !aliased, drop = FALSE] else x$x
  mu <- x$fitted.values
  v <- (x$y - mu) * ((1 - mu) * mu)
  if (!is.null(x$prior.weights)) v <- x$prior.weights * v
  out <- X * v
  attr(out, "assign") <- NULL
  attr(out, "contrasts") <- NULL
  out
}

#' @rdname logit_ls-ecosystem
#' @exportS3Method sandwich::bread
bread.logit_ls <- function(x, ...) {
  d <- model_data(x)
  prep <- prepare_rows(d, NULL)
  J <- kernel_parts(prep)$J
  B <- invert_bread(J, d$coef_names, prep) * (length(x$y) / nrow(prep$X))
  dimnames(B) <- list(d$coef_names, d$coef_names)
  B
}

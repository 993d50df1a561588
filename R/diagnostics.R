# Leverages, influence and the likelihood of a logit_ls fit, and its plot.
#
# The leverages are those of the linearised model, the weighted regression
# on the score directions d_i = x_i mu_i (1 - mu_i) that the robust
# covariances use (R/leverage.R): h_i = w_i d_i' (sum_j w_j d_j d_j')^-1 d_i,
# in the fixed order of R/leverage.R, 0 for rows of weight zero. They are
# what hatvalues() gives for the same model fitted by glm(), at its final
# fitted values. The likelihood is the Gaussian one of the least-squares fit,
# as glm()'s gaussian family gives it.

#' Leverages, influence and likelihood of a logit_ls or logit_ml fit
#'
#' For a [logit_ml()] fit these are glm's for `family = binomial`: the
#' leverages are the hat values of the working-weighted design,
#' \eqn{h_i = w_i \mu_i (1 - \mu_i) x_i^\top (\sum_j w_j \mu_j (1 - \mu_j)
#' x_j x_j^\top)^{-1} x_i}{h_i = w_i mu_i (1 - mu_i) x_i' (sum_j w_j mu_j (1 -
#' mu_j) x_j x_j')^-1 x_i}; `influence()` gives them with the deviance and
#' Pearson residuals (`dev.res`, `pear.res`), `sigma` from the deviance
#' residuals and the one-step changes of the coefficients
#' \eqn{B x_i w_i (y_i - \mu_i) / (1 - h_i)}; `cooks.distance()` uses the
#' Pearson residuals and the dispersion (1, or Pearson's estimate for a
#' fractional outcome); `logLik()` is the binomial log-likelihood (`NA` for
#' a fractional outcome, as for glm's quasi families) with \eqn{k} degrees
#' of freedom. The rest of this page is written for [logit_ls()] fits.
#'
#' `hatvalues()` gives the leverages of the linearised model,
#' \eqn{h_i = w_i d_i^\top (\sum_j w_j d_j d_j^\top)^{-1} d_i}{h_i = w_i d_i'
#' (sum_j w_j d_j d_j')^-1 d_i} with \eqn{d_i = x_i \mu_i (1 - \mu_i)}, those
#' of HC2-HC5 and of [glm()]'s [hatvalues()] for the same model at its final
#' fitted values; rows of weight zero have leverage 0 (glm leaves them out).
#' `influence()` gives them with the Pearson residuals, the residual
#' standard deviation without each row and (`do.coef = TRUE`) the
#' one-step change of the coefficients when each row is left out, as
#' [lm.influence()] does for the linearised model; `cooks.distance()` is
#' \eqn{(r_i / (1 - h_i))^2 h_i / (\hat\sigma^2 k)}{(r_i / (1 - h_i))^2 h_i /
#' (sigma^2 k)} with the Pearson residuals \eqn{r_i}, as for glm.
#'
#' `logLik()` is the Gaussian log-likelihood of the least-squares fit, with
#' the variance estimated (\eqn{k + 1} degrees of freedom) over the \eqn{n}
#' rows of non-zero weight: \eqn{-\frac n2 (\log(2\pi S / n) + 1) + \frac12
#' \sum_i \log w_i}{-n/2 (log(2 pi S / n) + 1) + sum(log(w)) / 2}, glm's for
#' `family = gaussian(link = "logit")` (which is `-Inf` when some weights are
#' zero; here those rows are left out, as glm would leave them out of the
#' data). [AIC()] and [BIC()] follow from it.
#'
#' @param model,object A [logit_ls()] or [logit_ml()] fit.
#' @param do.coef `TRUE` (default) for the changes of the coefficients.
#' @param ... Not used.
#' @return `hatvalues()`, `cooks.distance()`: a vector with one value per
#'   row of the model (padded with `NA` for rows left out by
#'   `na.action = na.exclude`). `influence()`: a list with `hat`,
#'   `coefficients` (rows by coefficient, when `do.coef`), `sigma` and
#'   `wt.res`. `logLik()`: an object of class `"logLik"`.
#' @examples
#' set.seed(1)
#' d <- data.frame(x = rnorm(200))
#' d$y <- rbinom(200, 1, plogis(0.5 + d$x))
#' fit <- logit_ls(y ~ x, data = d)
#' summary(hatvalues(fit))
#' head(cooks.distance(fit))
#' logLik(fit)
#' AIC(fit)
#' @name logit_ls-diagnostics
NULL

#' @rdname logit_ls-diagnostics
#' @export
hatvalues.quorvantis_memory_fit <- function(model, ...) stats::naresid(model$na.action, fit_leverages(model)$h)

#' @rdname logit_ls-diagnostics
#' @export
influence.quorvantis_memory_fit <- function(model, do.coef = TRUE, ...) {
  lev <- fit_leverages(model)
  h <- lev$h
  r <- deviance_residuals(model)
  keep <- row_weights(model) != 0
  n <- model$nobs
  k <- model$rank
  # the objective without row i: D - r_i^2 / (1 - h_i), r its deviance residual
  sigma <- rep(NA_real_, length(h))
  sigma[keep] <- sqrt(pmax(deviance.quorvantis_fit(model) - r[keep]^2 / (1 - h[keep]), 0) / (n - k - 1))
  out <- list(hat = h)
  if (do.coef) out$coefficients <- coefficient_changes(model, lev)
  out$sigma <- sigma
  if (inherits(model, "logit_ls")) {
    out$wt.res <- r
  } else {  # as influence() of a glm
    out$dev.res <- r
    out$pear.res <- pearson_residuals(model)
  }
  lapply(out, function(v) stats::naresid(model$na.action, v))
}

#' @rdname logit_ls-diagnostics
#' @export
cooks.distance.quorvantis_memory_fit <- function(model, ...) {
  h <- fit_leverages(model)$h
  r <- pearson_residuals(model)
  cd <- (r / (1 - h))^2 * h / (model_dispersion(model) * model$rank)
  cd[row_weights(model) == 0] <- 0
  stats::naresid(model$na.action, cd)
}

#' @rdname logit_ls-diagnostics
#' @export
logLik.quorvantis_memory_fit <- function(object, ...) {
  if (inherits(object, "logit_ml")) {
    val <- if (model_of(object)$has_likelihood(object)) ml_log_likelihood(object) else NA_real_
    return(structure(val, nobs = object$nobs, df = object$rank, class = "logLik"))
  }
  w <- row_weights(object)
  w <- w[w != 0]
  n <- length(w)
  val <- -n / 2 * (log(2 * pi * object$rss / n) + 1) + sum(log(w)) / 2
  structure(val, nobs = n, df = object$rank + 1, class = "logLik")
}

#' Plots of a logit_ls fit
#'
#' Residuals against fitted means (`which = 1`) and standardised Pearson
#' residuals against the leverages of the linearised model (`which = 2`),
#' with contours of Cook's distance 0.5 and 1, as [plot.lm()] draws them.
#'
#' @param x A [logit_ls()] fit.
#' @param which The plots: 1, 2 or both.
#' @param ask `TRUE` to ask before each plot (by default when several are
#'   drawn on an interactive device).
#' @param ... Passed to [plot()].
#' @return `x`, invisibly.
#' @examples
#' set.seed(1)
#' d <- data.frame(x = rnorm(200))
#' d$y <- rbinom(200, 1, plogis(0.5 + d$x))
#' fit <- logit_ls(y ~ x, data = d)
#' plot(fit, which = 1)
#' @rdname plot.logit_ls
#' @aliases plot.logit_ls
#' @export
plot.quorvantis_memory_fit <- function(x, which = c(1L, 2L), ask = length(which) > 1L && grDevices::dev.interactive(),
                          ...) {
  if (!is.numeric(which) || !all(which %in% 1:2)) abort("bad_input", "which must be 1, 2 or both.")
  if (ask) {
    old <- grDevices::devAskNewPage(TRUE)
    on.exit(grDevices::devAskNewPage(old))
  }
  keep <- row_weights(x) != 0
  mu <- x$fitted.values[keep]
  if (1L %in% which) {
    r <- (x$y - x$fitted.values)[keep]
    graphics::plot(mu, r, xlab = "Fitted means", ylab = "Residuals",
                   main = "Residuals vs fitted", ...)
    graphics::abline(h = 0, lty = 3, col = "gray")
    if (length(mu) > 2L) graphics::lines(stats::lowess(mu, r), col = "red")
  }
  if (2L %in% which) {
    h <- fit_leverages(x)$h[keep]
    std <- pearson_residuals(x)[keep] / (sqrt(model_dispersion(x)) * sqrt(1 - h))
    graphics::plot(h, std, xlim = c(0, max(h, 0.01)), xlab = "Leverage (linearised model)",
                   ylab = "Standardised Pearson residuals", main = "Residuals vs leverage", ...)
    graphics::abline(h = 0, v = 0, lty = 3, col = "gray")
    hh <- seq(min(h[h > 0], 0.01), max(h, 0.01), length.out = 101)
    for (level in c(0.5, 1)) {
      bound <- sqrt(level * x$rank * (1 - hh) / hh)
      graphics::lines(hh, bound, lty = 2, col = "red")
      graphics::lines(hh, -bound, lty = 2, col = "red")
    }
  }
  invisible(x)
}

# The leverages `h` of every row of the model (0 for rows of weight zero)
# and the bread's root they come from (R/leverage.R), kept with the fit
# once computed.
fit_leverages <- function(model) {
  choice <- list(type = list(name = "(leverages)"), stored = TRUE)
  cached(model, choice, c("h", "root"), function(have) {
    d <- memory_fit_data(model, inference = FALSE)
    prep <- without_names(prepare_rows(d, NULL))
    root <- bread_root(kernel_parts(prep)$J, nrow(prep$X), d$coef_names, prep)
    h <- numeric(length(model$y))
    if (is.null(prep$keep)) h <- row_leverages(prep, root) else h[prep$keep] <- row_leverages(prep, root)
    list(h = h, root = root)
  })
}

# The one-step changes B d_i k_i r_i / (1 - h_i) of the coefficients when
# row i is left out (rows by non-aliased coefficient; 0 for rows of weight
# zero), with d_i = x_i mu_i (1 - mu_i), the kernel weights k_i of the
# model (so that d_i k_i r_i is row i's score) and B = (sum_j k_j d_j
# d_j')^-1 = L L' / n from the leverages' root.
coefficient_changes <- function(model, lev) {
  mu <- model$fitted.values
  w <- row_weights(model)
  B <- tcrossprod(lev$root$L) / lev$root$n
  d <- memory_fit_data(model, inference = FALSE)
  k <- model_of(model)$kernel_weights(w, mu)
  D <- d$X * (mu * (1 - mu))
  out <- (D * (k * (model$y - mu) / ifelse(w != 0, 1 - lev$h, 1))) %*% B
  dimnames(out) <- list(names(model$fitted.values), d$coef_names)
  out
}

row_weights <- function(model) {
  if (is.null(model$prior.weights)) rep(1, length(model$y)) else model$prior.weights
}

# sqrt(k) (y - mu), k the model's kernel weights: sqrt(w) (y - mu) for
# least squares, (y - mu) sqrt(w / (mu (1 - mu))) for maximum likelihood.
pearson_residuals <- function(model) {
  r <- model$y - model$fitted.values
  k <- model_of(model)$kernel_weights(model$prior.weights, model$fitted.values)
  if (is.null(k)) r else sqrt(k) * r
}

# The signed square roots of the rows' terms of the objective (for least
# squares the Pearson residuals).
deviance_residuals <- function(model) {
  if (inherits(model, "logit_ls")) return(pearson_residuals(model))
  r <- model$y - model$fitted.values
  d <- sqrt(pmax(binomial_deviance_terms(model$y, model$fitted.values, model$prior.weights), 0))
  ifelse(r > 0, d, -d)
}

# The dispersion of the model's fit (R/models.R): sigma^2 for least squares,
# 1 for the binomial likelihood.
model_dispersion <- function(model) model_of(model)$dispersion(model)

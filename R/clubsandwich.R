# clubSandwich's view of a fit of the package: its linearised model. clubSandwich
# treats a model it does not know as a linear one (its design model.matrix(),
# its residuals residuals()), which for a logistic mean gives wrong standard
# errors and degrees of freedom. These methods of its own generics give it
# the linearised regression instead: the design rows sqrt(k_i) d_i,
# d_i = x_i mu_i (1 - mu_i), the residuals sqrt(k_i) (y_i - mu_i) (k the
# kernel weights of the fit's model, R/models.R: the prior weights for
# least squares), unit
# weights and unit working variances, on the rows of non-zero weight. Its
# CR0-CR3, Satterthwaite and HTZ results are then the package's (its CR2 of
# the scaled rows is the package's symmetric adjustment; see vcov_cl()).
# vcovCR() itself checks that clubSandwich reaches these methods, and
# refuses the fit when it does not, rather than answer for a linear model.

clubsandwich_generics <- c("model_matrix", "residuals_CS", "weightMatrix", "v_scale")

#' @exportS3Method clubSandwich::vcovCR
vcovCR.quorvantis_memory_fit <- function(obj, cluster, type, target = NULL, inverse_var = FALSE, form = "sandwich", ...) {
  reached <- vapply(clubsandwich_generics, function(g) {
    is.function(utils::getS3method(g, "quorvantis_memory_fit", optional = TRUE, envir = asNamespace("clubSandwich")))
  }, logical(1))
  if (!all(reached)) {
    abort("unsupported_model", "This version of clubSandwich (", as.character(utils::packageVersion("clubSandwich")),
          ") does not reach the methods that give it a logit_ls fit's linearised model (",
          name_list(clubsandwich_generics[!reached]), "), and would treat the fit as a linear model. ",
          "Use the package's own vcov(), robust_coef_test() and robust_wald_test().")
  }
  refuse_separated(obj, describe_cells(obj$model, obj$separation$rows, obj$y))
  if (missing(cluster)) cluster <- own_cluster(obj)
  if (missing(type)) abort("bad_input", "vcovCR() needs a type, e.g. type = \"CR2\".")
  default <- utils::getS3method("vcovCR", "default", envir = asNamespace("clubSandwich"))
  default(obj, cluster = cluster, type = type, target = target, inverse_var = inverse_var,
          form = form, ...)
}

# A fit's own clusters (one clustering variable), on its rows of non-zero
# weight, as clubSandwich takes them.
own_cluster <- function(obj) {
  if (length(obj$cluster) != 1L) {
    abort("cluster_missing", "clubSandwich needs one clustering variable: give cluster = ",
          if (length(obj$cluster)) "(the fit has several)" else "(the fit has none)", ".")
  }
  v <- obj$cluster[[1L]]
  rows <- positive_weight_rows(obj)
  if (is.null(rows)) v else v[rows]
}

#' @exportS3Method clubSandwich::model_matrix
model_matrix.quorvantis_memory_fit <- function(obj) {
  mu <- obj$fitted.values
  rows <- positive_weight_rows(obj)
  scale <- mu * (1 - mu)
  k <- model_of(obj)$kernel_weights(obj$prior.weights, mu)
  if (!is.null(k)) scale <- sqrt(k) * scale
  X <- obj$x * scale
  if (is.null(rows)) X else X[rows, , drop = FALSE]
}

#' @exportS3Method clubSandwich::residuals_CS
residuals_CS.quorvantis_memory_fit <- function(obj) {
  r <- pearson_residuals(obj)
  rows <- positive_weight_rows(obj)
  unname(if (is.null(rows)) r else r[rows])
}

#' @exportS3Method clubSandwich::weightMatrix
weightMatrix.quorvantis_memory_fit <- function(obj, cluster) {
  lapply(split(rep(1, length(cluster)), cluster), function(v) diag(v, nrow = length(v)))
}

# The scale of clubSandwich's bread: the n and the dispersion of
# bread.quorvantis_memory_fit(), which clubSandwich divides by.
#' @exportS3Method clubSandwich::v_scale
v_scale.quorvantis_memory_fit <- function(obj) length(obj$y) * sandwich_dispersion(obj)

positive_weight_rows <- function(obj) {
  w <- obj$prior.weights
  if (is.null(w) || all(w > 0)) NULL else which(w > 0)
}

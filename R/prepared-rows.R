# The rows a covariance is computed on: those of non-zero weight, checked,
# and the kernels' J and V on them; what every estimator shares below the
# types' own adjustments.

# prep with its per-row vectors unnamed (a glm's fitted values, outcome and
# weights carry row names, which the R-level arithmetic on chunks of rows
# would copy along at every step; the kernels ignore them).
without_names <- function(prep) {
  for (v in c("fitted", "y", "weights")) {
    if (!is.null(names(prep[[v]]))) prep[[v]] <- unname(prep[[v]])
  }
  prep
}

# The rows that contribute (non-zero weight) and the cluster variables `cols`
# (lined up with the model's rows, or NULL); every check that can be made
# before a kernel runs is made here, except that the values are finite: see
# kernel_parts().
prepare_rows <- function(d, cols) {
  n_rows <- nrow(d$X)
  prior <- prior_weights_of(d)
  w_min <- if (length(prior)) min(prior) else NA
  keep <- contributing_rows(prior, w_min)
  if (ncol(d$X) == 0L) abort("bad_input", "The model has no (non-aliased) coefficients.")
  if (n_rows == 0L || (!is.null(keep) && !any(keep))) {
    abort("too_few_rows", "No row has a non-zero weight.")
  }
  X <- d$X
  fitted <- d$fitted
  y <- d$y
  w <- d$weights
  if (!is.null(keep)) {  # only then copy: on big fits X is most of the memory
    X <- X[keep, , drop = FALSE]
    fitted <- fitted[keep]
    y <- y[keep]
    w <- w[keep]
  }
  if (!is.null(w) && isTRUE(min(w) == 1 && max(w) == 1)) w <- NULL  # the unweighted sums, bit for bit
  if (!is.double(X)) storage.mode(X) <- "double"
  list(X = X, fitted = as_double(fitted), y = as_double(y), weights = w, keep = keep, cols = cols,
       frame = d$frame, frame_y = d$y, separation = d$fit$separation$rows)
}

# The prior weights of model data: the rows that take part are those of
# non-zero prior weight. (`weights` are the kernel weights of the model,
# the prior weights themselves for least squares; R/models.R.)
prior_weights_of <- function(d) if ("prior" %in% names(d)) d$prior else d$weights

# Warns when the fit behind a result is saturated (called once the result
# is computed: a saturated fit whose J cannot be inverted stops with an
# error that says so instead).
warn_if_saturated <- function(prep, fit) {
  sat <- saturated_rows(prep$fitted)
  if (length(sat)) {
    warn("saturated", saturation_message(model_row_numbers(prep, sat), fit_label(fit)),
         " Its robust covariance leaves those rows out and is not reliable.")
  }
}

fit_label <- function(fit) {
  if (inherits(fit, "quorvantis_fit")) paste(model_of(fit)$name, "fit")
  else if (inherits(fit, "glm")) "glm fit"
  else if (inherits(fit, "nls")) "nls fit"
  else "model (fitted values given)"
}

# The rows of non-zero weight as a logical vector, or NULL when that is
# every row. Weights are non-negative, so a positive minimum `w_min`
# settles it without an n-element temporary (each one costs page faults on
# fresh memory, more than the test itself on big fits).
contributing_rows <- function(w, w_min = if (length(w)) min(w)) {
  if (is.null(w) || isTRUE(w_min > 0)) return(NULL)
  w != 0
}

# A double vector, copied only when it is not one already (names are kept:
# the kernels ignore attributes).
as_double <- function(v) if (is.double(v)) v else as.double(v)

# J and V from the HC0 kernel (`term` NULL) or the cluster kernel. A NaN or
# an infinity in X, the fitted values or the outcomes of a contributing row
# always reaches J or V (a non-finite d_j reaches the sum of squares J(j, j),
# a non-finite residual V(j, j) or, when d is 0, V's every element as NaN),
# so the inputs are searched for one, to name it, only when the result is
# not finite; checking them first would cost a pass over X on every call.
kernel_parts <- function(prep, term = NULL) {
  parts <- if (is.null(term)) {
    sandwich_hc0_logit_accumulate(prep$X, prep$fitted, prep$y, prep$weights)
  } else {
    sandwich_cluster_logit_accumulate(prep$X, term$index, term$G, prep$fitted, prep$y,
                                      prep$weights)
  }
  if (!all(is.finite(parts$J)) || !all(is.finite(parts$V))) check_finite_rows(prep)
  parts
}

check_finite_rows <- function(prep) {
  bad <- c(X = !all_finite(prep$X), `fitted values` = !all_finite(prep$fitted),
           outcome = !all_finite(prep$y))
  if (any(bad)) {
    abort("bad_input", "The ", name_list(names(bad)[bad]),
          " must be finite on every row of non-zero weight.")
  }
}

# Row numbers of the model (before rows of weight zero were set aside) for
# rows of prep.
model_row_numbers <- function(prep, rows) {
  if (is.null(prep$keep)) rows else which(prep$keep)[rows]
}

# Whether every value is finite: min() and max() are NaN, NA or infinite when
# any value is (no copy of a matrix, no vector of n).
all_finite <- function(v) length(v) == 0L || (is.finite(min(v)) && is.finite(max(v)))

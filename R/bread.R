# The bread: J of the kernels, its inversion, and what is said when it
# cannot be inverted.
#
# J is a cross-product of the scores sqrt(w_i) d_i, d_i = x_i mu_i (1 - mu_i):
# it is singular when a score is zero on every row, when the design is
# collinear, or when fitted means at or near 0 or 1 leave some combination of
# the columns without rows whose scores count. The errors say which.

# J^-1 V J^-1 / divisor, after checking that J can be inverted.
sandwich_term <- function(parts, divisor, coef_names, prep) {
  Jinv <- invert_bread(parts$J, coef_names, prep)
  (Jinv %*% parts$V %*% Jinv) / divisor
}

invert_bread <- function(J, coef_names, prep) {
  check_bread(J, coef_names, prep)
  tryCatch(chol2inv(chol(J)), error = function(e) {
    abort("bread", "J (the bread) is not positive definite: ", conditionMessage(e))
  })
}

# The root L = R^-1 of the bread B = L L' / n, from the Cholesky
# factorisation J = R'R of the HC0 kernel's J over the n rows of non-zero
# weight, after the checks of check_bread().
bread_root <- function(J, n, coef_names, prep) {
  check_bread(J, coef_names, prep)
  R <- tryCatch(chol(J), error = function(e) {
    abort("bread", "J (the bread) is not positive definite: ", conditionMessage(e))
  })
  list(L = backsolve(R, diag(nrow(R))), n = n)
}

# Stops with an error of class quorvantis_bread, naming the coefficients
# involved, when J is not finite, has a zero diagonal element (a score that
# is zero, or underflows, on every row) or is numerically singular.
check_bread <- function(J, coef_names, prep) {
  k <- ncol(J)
  label <- if (is.null(coef_names)) rep("", k) else coef_names
  label[!nzchar(label)] <- sprintf("column %d", which(!nzchar(label)))
  if (!all(is.finite(J))) {
    involved <- label[rowSums(!is.finite(J)) > 0]
    abort("bread", "J (the bread) is not finite; coefficient(s) involved: ", name_list(involved),
          ". Check the scale of the design matrix: the squares of its columns times ",
          "mu (1 - mu) must be below the largest double (about 1.8e308).")
  }
  scale <- sqrt(diag(J))
  if (any(scale == 0)) report_zero_scores(which(scale == 0), label, prep)
  dependent <- dependent_columns(J, scale)
  if (length(dependent)) report_collinear(label[dependent], prep)
  invisible()
}

# Whether J can serve as a bread: finite, every score non-zero somewhere,
# and no column found dependent on the others.
is_regular_bread <- function(J) {
  scale <- sqrt(diag(J))
  all(is.finite(J)) && all(scale > 0) && !length(dependent_columns(J, scale))
}

# The weighted cross-product of the design X'WX / (16 n): the HC0 kernel's J
# with every fitted mean 1/2 (s = 1/4 exactly).
design_cross_product <- function(X, y, w) {
  sandwich_hc0_logit_accumulate(X, rep(0.5, nrow(X)), y, w)$J
}

# The columns that a pivoted QR of J scaled to unit diagonal finds dependent
# on the others. J is a cross-product, so its condition number is the
# square of the design's: the tolerance is that of a rank check on X (about
# 1e-7) squared.
dependent_columns <- function(J, scale = sqrt(diag(J))) {
  k <- ncol(J)
  q <- qr(J / outer(scale, scale), tol = 1e-13)
  if (q$rank < k) q$pivot[seq.int(q$rank + 1L, k)] else integer(0)
}

# A zero diagonal element of J: the score of that coefficient is zero on
# every contributing row, either truly (its column of X, or mu (1 - mu), is
# zero there) or because w d^2 underflows.
report_zero_scores <- function(cols, label, prep) {
  report_saturation(prep)
  s <- (1 - prep$fitted) * prep$fitted
  underflows <- vapply(cols, function(j) any(prep$X[, j] != 0 & s != 0), logical(1))
  if (any(underflows)) {
    j <- cols[underflows]
    largest <- vapply(j, function(jj) max(abs(prep$X[, jj])), numeric(1))
    abort("bread", "J (the bread) is singular: the score of coefficient(s) ", name_list(label[j]),
          " underflows to zero (the squares of x mu (1 - mu) are below the smallest double; ",
          "largest |x| on the rows of non-zero weight: ",
          paste(format(largest, digits = 3), collapse = ", "),
          "). Rescale the column(s) of the design matrix, e.g. multiply by a power of 10.")
  }
  abort("bread", "J (the bread) is singular: the score of coefficient(s) ", name_list(label[cols]),
        " is zero on every row of non-zero weight.")
}

# J is numerically singular: `cols` are the coefficients a pivoted QR of J
# (scaled to unit diagonal) finds dependent on the others. Whether the
# design is aliased or only nearly collinear (which glm accepts: its rank
# check is on the design, whose condition number is the square root of
# J's) is read from the condition number of the scores themselves; it is
# computed here only, on the way to an error.
report_collinear <- function(cols, prep) {
  report_saturation(prep)
  kappa <- score_condition_number(prep)
  if (!is.finite(kappa) || kappa > 1e11) {
    abort("bread", "J (the bread) is singular: coefficient(s) ", name_list(cols),
          " are aliased with the others on the rows of non-zero weight",
          if (is.finite(kappa)) sprintf(" (condition number of the scores about %.1e)", kappa), ".")
  }
  abort("bread", "J (the bread) is numerically singular: the design is nearly collinear on ",
        "the rows of non-zero weight (condition number of the scores, their columns scaled to ",
        "unit length, about ", sprintf("%.1e", kappa), "; J's is its square); coefficient(s) ",
        name_list(cols), " are nearly linear combinations of the others. Drop or combine those ",
        "columns, or centre and rescale the variables.")
}

# A singular J whose design is regular: the same rows with every fitted mean
# 1/2 (J = X'WX / (16 n), one more kernel call on the way to an error) pass
# every check, so the fitted means at or near 0 or 1 are the cause, not the
# design. Stops saying so, naming those rows (with a logit_ls fit's rows of
# quasi-separation; by cell when the fit has a model frame with factors);
# returns when the design is the cause.
report_saturation <- function(prep) {
  s <- (1 - prep$fitted) * prep$fitted
  if (!length(s) || !isTRUE(min(s) < near_boundary * max(s))) return(invisible())
  if (!is_regular_bread(design_cross_product(prep$X, prep$y, prep$weights))) return(invisible())
  rows <- which(s < near_boundary * max(s))
  exact <- saturated_rows(prep$fitted[rows])
  model_rows <- sort(unique(c(model_row_numbers(prep, rows), prep$separation)))
  where <- if (is.null(prep$frame)) {
    paste0("row(s) ", name_list(model_rows, max = 5L, quote = FALSE), " of the model")
  } else describe_cells(prep$frame, model_rows, prep$frame_y)
  abort("bread", "J (the bread) is singular because the fit is saturated, not because the ",
        "design is collinear (with every fitted mean 1/2 it is regular): the fitted means of ",
        length(model_rows), " row(s) of non-zero weight are at or near 0 or 1 (mu (1 - mu) below ",
        format(near_boundary), " times its largest",
        if (length(exact)) sprintf("; %d of them 0 or 1 to machine precision", length(exact)),
        if (length(prep$separation)) "; or running to 0 or 1 under quasi-separation",
        "): ", where, ". Those rows carry no information on the coefficients, and the ",
        "coefficients that only they determine may be infinite (quasi-separation). Drop or ",
        "merge the cells (or the variables) that separate the outcomes, or refit the model ",
        "(logit_ls() needs no start values).")
}

# The (1-norm estimate of the) condition number of the matrix of the scores
# sqrt(w_i) d_i', its columns scaled to unit length.
score_condition_number <- function(prep) {
  S <- prep$X * ((1 - prep$fitted) * prep$fitted)
  if (!is.null(prep$weights)) S <- S * sqrt(prep$weights)
  S <- sweep(S, 2L, sqrt(colSums(S * S)), "/")
  tryCatch(kappa(S, exact = FALSE), error = function(e) Inf)
}

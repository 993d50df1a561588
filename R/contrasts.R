# The contrasts of robust_coef_test() and the constraints of
# robust_wald_test(): numeric matrices with one column per non-aliased
# coefficient, or the coefficients' names or positions.

# The contrasts as a k x p matrix with row names: the identity for NULL.
contrast_matrix <- function(contrasts, d) {
  names <- d$coef_names
  p <- length(names)
  if (is.null(contrasts)) return(matrix(diag(1, p), p, p, dimnames = list(names, names)))
  if (is.numeric(contrasts) && is.null(dim(contrasts))) {
    contrasts <- matrix(contrasts, nrow = 1L, dimnames = list("Contrast", names(contrasts)))
  }
  C <- coefficient_columns(contrasts, d, "contrasts")
  if (is.null(rownames(C))) rownames(C) <- paste("Contrast", seq_len(nrow(C)))
  zero <- rowSums(C != 0) == 0
  if (any(zero)) {
    abort("bad_constraints", "contrasts has rows that are all zero (", name_list(rownames(C)[zero]),
          "): such a contrast has no standard error.")
  }
  C
}

# The constraints as a q x p matrix of full row rank with row names.
constraint_matrix <- function(constraints, d) {
  names <- d$coef_names
  p <- length(names)
  if (is.character(constraints) && is.null(dim(constraints))) {
    unknown <- setdiff(constraints, names)
    if (length(unknown)) report_unknown_coefficients(unknown, d, "constraints")
    pos <- match(constraints, names)
  } else if (is.numeric(constraints) && is.null(dim(constraints))) {
    if (anyNA(constraints) || any(constraints != round(constraints)) ||
        any(constraints < 1) || any(constraints > p)) {
      abort("bad_constraints", "Positions in constraints must be whole numbers from 1 to ", p,
            " (the non-aliased coefficients: ", name_list(names, max = 10L), "); got ",
            paste(constraints, collapse = ", "), ".")
    }
    pos <- as.integer(constraints)
  } else {
    pos <- NULL
  }
  if (!is.null(pos)) {
    if (!length(pos)) abort("bad_constraints", "constraints names no coefficient.")
    if (anyDuplicated(pos)) {
      abort("bad_constraints", "constraints names coefficient(s) ",
            name_list(unique(names[pos[duplicated(pos)]])), " more than once.")
    }
    C <- diag(1, p)[pos, , drop = FALSE]
    dimnames(C) <- list(names[pos], names)
    return(C)
  }
  C <- coefficient_columns(constraints, d, "constraints")
  if (is.null(rownames(C))) rownames(C) <- paste("Constraint", seq_len(nrow(C)))
  rank <- qr(C)$rank
  if (rank < nrow(C)) {
    abort("bad_constraints", "constraints has rank ", rank, " but ", nrow(C), " rows: some ",
          "constraints are linear combinations of the others (or zero). Drop them, so that ",
          "every row is a constraint of its own.")
  }
  C
}

# A numeric matrix with one column per non-aliased coefficient, its columns
# put in the order of the coefficients when they are named.
coefficient_columns <- function(M, d, what) {
  names <- d$coef_names
  p <- length(names)
  if (!is.matrix(M) || !(is.numeric(M) || is.logical(M)) || nrow(M) == 0L) {
    abort("bad_constraints", what, " must be a numeric matrix with one column per coefficient",
          if (what == "constraints") ", or the names or positions of coefficients" else "", ".")
  }
  storage.mode(M) <- "double"
  if (!is.null(colnames(M))) {
    unknown <- setdiff(colnames(M), names)
    if (length(unknown)) report_unknown_coefficients(unknown, d, paste("the columns of", what))
  }
  if (ncol(M) != p) {
    abort("bad_constraints", what, " must have one column per non-aliased coefficient: ", p,
          " (", name_list(names, max = 10L), ")",
          if (length(d$aliased)) sprintf("; %s aliased (NA in coef()) and not counted", name_list(d$aliased)),
          "; got ", ncol(M), " column(s).")
  }
  if (!is.null(colnames(M))) {
    if (anyDuplicated(colnames(M))) {
      abort("bad_constraints", "The columns of ", what, " name coefficient(s) ",
            name_list(unique(colnames(M)[duplicated(colnames(M))])), " more than once.")
    }
    M <- M[, names, drop = FALSE]
  }
  if (!all(is.finite(M))) abort("bad_constraints", what, " must be finite.")
  colnames(M) <- names
  M
}

report_unknown_coefficients <- function(unknown, d, where) {
  aliased <- intersect(unknown, d$aliased)
  abort("unknown_coefficient",
        "Unknown coefficient(s) in ", where, ": ", name_list(unknown),
        if (length(aliased)) sprintf(" (%s aliased, NA in coef())", name_list(aliased)),
        ". The coefficients are ", name_list(d$coef_names, max = 12L), ".")
}

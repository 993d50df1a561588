# Leverages of the linearised model, and the HC2-HC5 meats built on them.
#
# With d_i = x_i mu_i (1 - mu_i), prior weights w_i and the bread of the
# linearised model B = (sum_i w_i d_i d_i')^-1, the leverage of row i is
# h_i = w_i d_i' B d_i. The HC0 kernel's J is (1/n) sum_i w_i d_i d_i', so
# with J = R'R (Cholesky) and L = R^-1, B = L L' / n and
# h_i = w_i |L' d_i|^2 / n = w_i s_i^2 |L' x_i|^2 / n with s_i = mu_i (1 - mu_i).
#
# HC2-HC5 meats are HC0 meats with prior weights w_i (1 - h_i)^(-delta_i/2)
# (the records' row_weight, R/types.R), so the HC0 kernel computes them (its
# J, which would use those weights too, is taken from the plain call).
#
# Reproducibility: the work over rows is elementwise vector arithmetic on
# chunks of rows (visit_rows()); nothing here uses sum(), colSums(),
# rowSums() or mean() (long double accumulation, which differs between
# platforms) or %*% / crossprod() (BLAS) on per-row data; the p x p
# Cholesky factor of J goes through LAPACK as the covariance itself does.

# A leverage this close to 1 (sandwich's threshold) makes the adjustment
# undefined or meaningless.
leverage_tolerance <- sqrt(.Machine$double.eps)

# |L' x_i|^2 for the given rows of X: z_a = sum_{b <= a} L[b, a] x_b in
# ascending b, then the sum of the z_a^2 in ascending a. Each column of the
# rows is copied out once, by position in X (without X's row names).
squared_norms <- function(X, rows, L) {
  n <- if (length(X) <= .Machine$integer.max) nrow(X) else as.double(nrow(X))
  x <- lapply(seq_len(ncol(X)), function(b) X[rows + (b - 1L) * n])
  q <- NULL
  for (a in seq_along(x)) {
    z <- L[1L, a] * x[[1L]]
    for (b in seq_len(a)[-1L]) z <- z + L[b, a] * x[[b]]
    q <- if (is.null(q)) z * z else q + z * z
  }
  q
}

# The leverages h_i of `rows` (indices of prep's rows; all rows when NULL).
# Since d_i = s_i x_i with s_i = (1 - mu_i) mu_i, h_i = w_i s_i^2 |L' x_i|^2 / n,
# computed as ((w_i (s_i s_i)) |L' x_i|^2) / n (without weights, the factor
# is s_i s_i).
row_leverages <- function(prep, root, rows = NULL) {
  X <- prep$X
  total <- if (is.null(rows)) nrow(X) else length(rows)
  h <- numeric(total)
  visit_rows(total, chunk_rows(ncol(X)), function(at, r) {
    f <- prep$fitted[r]
    s <- (1 - f) * f
    scale <- if (is.null(prep$weights)) s * s else prep$weights[r] * (s * s)
    h[at] <<- (scale * squared_norms(X, r, root$L)) / root$n
  }, rows)
  h
}

# Stops when a leverage is 1 (to within leverage_tolerance). `rows` are the
# rows of prep that `h` belongs to; they are reported as rows of the model.
check_leverages <- function(h, rows, prep, what) {
  bad <- which(h > 1 - leverage_tolerance)
  if (!length(bad)) return(invisible())
  model_rows <- model_row_numbers(prep, rows[bad])
  abort("leverage",
        what, " is undefined for rows of leverage 1: row(s) ", name_list(model_rows, quote = FALSE),
        " of the model (leverage above 1 - ", format(leverage_tolerance, digits = 2), "). ",
        "Each such row alone determines a combination of the coefficients (for instance a ",
        "dummy variable that is non-zero on that row only); drop it from the model, or use ",
        "type = \"HC0\" or \"HC1\".")
}

# J and the HC2-HC5 meat V of `record` for the rows of prep, from the plain
# HC0 call `parts` (its J gives the leverages and is returned unchanged),
# and the leverages h.
hc_leverage_parts <- function(prep, parts, record, coef_names) {
  n <- nrow(prep$X)
  root <- bread_root(parts$J, n, coef_names, prep)
  h <- row_leverages(prep, root)
  check_leverages(h, seq_len(n), prep, record$name)
  f <- record$row_weight(h, n, ncol(prep$X))
  adjusted <- prep
  adjusted$weights <- if (is.null(prep$weights)) f else prep$weights * f
  list(J = parts$J, V = kernel_parts(adjusted)$V, h = h)
}

# Fitted means at or running to 0 or 1: saturated rows, quasi-separation,
# and the words for them.
#
# A row whose fitted mean is 0 or 1 has score x mu (1 - mu) = 0: it carries
# no information on the coefficients. Under quasi-separation (a combination
# of the columns that is >= 0 on every row with y = 1, <= 0 on every row with
# y = 0 and non-zero on some), the sum of squares falls without bound along
# that combination: the least-squares estimate is infinite, and each
# Gauss-Newton step moves the linear predictor of the rows it concerns by
# about 1 towards their outcomes while the relative change falls (by about
# e^-1 a step), so a fit can look converged though it is not.

# The rows whose fitted mean is 0 or 1 to machine precision (within the
# machine epsilon: a linear predictor beyond about +-36, where plogis()
# reaches 1 and glm() clamps its fitted means); two passes over the fitted
# values, and a third only when there are some.
saturated_rows <- function(fitted) {
  eps <- .Machine$double.eps
  if (!length(fitted) || !isTRUE(min(fitted) <= eps || max(fitted) >= 1 - eps)) return(integer(0))
  which(fitted <= eps | fitted >= 1 - eps)
}

# The message for fitted means of 0 or 1 (to machine precision) on the given
# rows of the model.
saturation_message <- function(rows, what, count = length(rows)) {
  paste0("The ", what, " is saturated: its fitted means are 0 or 1 to machine precision on ",
         count, " row(s) of non-zero weight (row(s) ",
         name_list(rows, max = 5L, quote = FALSE), if (count > length(rows)) ", ...",
         " of the model). Those rows carry no ",
         "information on the coefficients (their score x mu (1 - mu) vanishes), and the ",
         "coefficients may be infinite: the linear predictor may separate the outcomes, or ",
         "the fit may have diverged.")
}

# Fitted means this close to 0 or 1 make a row's score negligible next to
# those of rows with means in the middle (mu (1 - mu) below 1e-6 against up
# to 1/4).
near_boundary <- 1e-6

# Rows that run away under the Gauss-Newton step `step`: rows whose fitted
# mean is within `runaway_mean` of the outcome they move to (0 or 1), with
# how far the step would move their linear predictor towards it (`move`).
# At a minimum the step is of the order of the relative change on every
# row whose score counts; a fit whose next step still moves such rows by
# `runaway_step` or more has not converged, however small the relative
# change (those rows' scores are too small to show in it). Under
# quasi-separation those moves do not shrink (about 1 a Gauss-Newton step,
# 1/2 a Newton step): once they have not fallen below half their first size
# in `separation_steps` iterations, the fit is quasi-separated.
runaway_mean <- 1e-3
runaway_step <- 0.1
separation_steps <- 4L

runaway_moves <- function(X, y, mu, step) {
  none <- list(rows = integer(0), move = numeric(0))
  if (!length(mu) || is.null(step) || !all(is.finite(step)) ||
      !isTRUE(min(mu) < runaway_mean || max(mu) > 1 - runaway_mean)) {
    return(none)
  }
  near <- which((mu < runaway_mean & y == 0) | (mu > 1 - runaway_mean & y == 1))
  if (!length(near)) return(none)
  move <- drop(X[near, , drop = FALSE] %*% step)
  towards <- ifelse(y[near] == 1, move, -move)
  running <- towards >= runaway_step
  list(rows = near[running], move = towards[running])
}

# The coefficients that a runaway step moves most: those whose change is at
# least a tenth of the largest change on the runaway rows' columns.
runaway_coefficients <- function(X, rows, step) {
  used <- colSums(X[rows, , drop = FALSE] != 0) > 0
  size <- abs(step) * used
  which(size >= 0.1 * max(size))
}

# The rows `rows` of a model frame described by its factor (and logical and
# character) variables, cell by cell: "T.categ = other, sex = M (5 rows, y =
# 1)"; row numbers when it has no such variables.
describe_cells <- function(mf, rows, y) {
  discrete <- vapply(mf, function(v) is.factor(v) || is.logical(v) || is.character(v), logical(1))
  response <- attr(attr(mf, "terms"), "response")
  if (length(response) && response > 0L) discrete[response] <- FALSE
  if (is.null(mf) || !any(discrete)) {
    return(paste0("row(s) ", name_list(rows, max = 8L, quote = FALSE), " of the model"))
  }
  vars <- names(mf)[discrete]
  keys <- do.call(paste, c(lapply(vars, function(v) paste(v, "=", as.character(mf[[v]][rows]))),
                           list(sep = ", ")))
  cells <- split(seq_along(rows), factor(keys, levels = unique(keys)))
  text <- vapply(names(cells), function(k) {
    outcomes <- unique(y[rows[cells[[k]]]])
    sprintf("%s (%d row(s), y = %s)", k, length(cells[[k]]), paste(format(outcomes), collapse = "/"))
  }, character(1))
  if (length(text) > 6L) text <- c(text[1:6], sprintf("%d more cell(s)", length(text) - 6L))
  paste(text, collapse = "; ")
}

separation_message <- function(what, cells, coefficients, n_rows, estimates = "least-squares estimates") {
  paste0("The ", what, " has not converged: quasi-separation. The fitted means of ", n_rows,
         " row(s) run to 0 or 1 while coefficient(s) ", name_list(coefficients),
         " grow without bound (the next step would still move those rows' linear predictor ",
         "by 0.1 or more towards their outcomes): ", cells, ". The ", estimates, " of ",
         "those coefficients are infinite; drop or merge the cells (or the variables) that ",
         "separate the outcomes.")
}

# The columns that the rows with cross-product C leave unidentified: those
# whose unit vector is not in the rows' span, found from the eigenvectors of
# C scaled to unit diagonal whose eigenvalues are at most 1e-10 times the
# largest (and the columns that are zero on every row). Without the rows
# that run to 0 or 1, these are the coefficients that only those rows
# determine: their estimates run to infinity with the others' fixed.
unidentified_columns <- function(C) {
  scale <- sqrt(diag(C))
  out <- !(scale > 0)
  idx <- which(!out)
  if (length(idx)) {
    e <- eigen(C[idx, idx, drop = FALSE] / outer(scale[idx], scale[idx]), symmetric = TRUE)
    null <- e$values <= 1e-10 * max(e$values, 0)
    if (any(null)) out[idx] <- rowSums(abs(e$vectors[, null, drop = FALSE])) > 1e-6
  }
  out
}

# Stops the inference of a fit whose coefficients run to infinity (a
# quasi-separated fit, or one that ran out of iterations with rows still
# running to 0 or 1): its standard errors, tests and intervals would be
# finite numbers for estimates that are not. `where` describes the rows.
refuse_separated <- function(fit, where) {
  sep <- fit$separation
  if (is.null(sep)) return(invisible())
  affected <- union(sep$coefficients, sep$unidentified)
  abort("separation", "The fit ", if (isTRUE(sep$confirmed)) "is quasi-separated" else
          "did not converge, with rows still running to 0 or 1", ": the fitted means of ", length(sep$rows),
        " row(s) run to 0 or 1 (", where, "), and coefficient(s) ", name_list(affected, max = 12L),
        " are not identified by the other rows: their estimates run to infinity, so no standard error, ",
        "test or interval of the fit is reliable. Drop or merge the cells (or the variables) that separate ",
        "the outcomes, or leave those rows out, and refit.")
}

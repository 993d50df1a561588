# The model's data: the model frame of a logit_ls() call, its design,
# outcome, weights and offset, and the checks of what logit_ls.fit() is
# given.

# The model frame, design matrix, outcome, prior weights and offset of a
# logit_ls() call (`call` its match.call(), evaluated in `env`), as glm()
# builds them; the frame is made with na.pass and `na_action` applied after
# (apply_na_action()).
model_data_of_call <- function(call, env, na_action, contrasts) {
  mf <- call[c(1L, match(c("formula", "data", "subset", "weights", "offset"), names(call), 0L))]
  mf$drop.unused.levels <- TRUE
  mf$na.action <- quote(stats::na.pass)
  mf[[1L]] <- quote(stats::model.frame)
  mf <- apply_na_action(eval(mf, env), na_action)
  mt <- attr(mf, "terms")
  # (model.response() would name the outcome by row, a string per row)
  y <- if (attr(mt, "response") > 0L) mf[[attr(mt, "response")]]
  n_rows <- nrow(mf)
  X <- if (stats::is.empty.model(mt)) matrix(0, n_rows, 0L) else stats::model.matrix(mt, mf, contrasts)
  offset <- stats::model.offset(mf)
  list(frame = mf, terms = mt, X = X, y = y, weights = stats::model.weights(mf),
       offset = if (is.null(offset)) NULL else as.vector(offset))
}

# The model frame after its na.action, as model.frame() would apply it. The
# frame is made with na.pass first: na.omit() and na.exclude() copy every
# column even when nothing is missing, which on big data costs as much as
# the fit, so they are called only when something is.
apply_na_action <- function(mf, na_action) {
  if (is.null(na_action)) return(mf)
  fun <- if (is.character(na_action)) get(na_action, mode = "function") else na_action
  skip <- (identical(fun, stats::na.omit) || identical(fun, stats::na.exclude)) &&
    !any(vapply(mf, anyNA, logical(1)))
  if (skip) mf else fun(mf)
}

# The outcome as a double vector, after checking its type: numeric, integer
# or logical (not a factor, a character vector or a matrix).
outcome_values <- function(y) {
  if (is.null(y)) abort("bad_input", "The formula has no outcome (left-hand side).")
  if (is.matrix(y) && ncol(y) == 1L) y <- drop(y)
  if (!is.null(dim(y)) || is.factor(y) || !(is.numeric(y) || is.logical(y))) {
    what <- if (is.factor(y)) "a factor" else if (!is.null(dim(y))) "a matrix"
            else paste("of type", typeof(y))
    abort("bad_input", "The outcome must be numeric, integer or logical with values in [0, 1]; ",
          "it is ", what, ". For a factor or strings, compare with the level of interest, ",
          "e.g. y == \"yes\".")
  }
  y <- as.vector(y)
  if (is.double(y)) y else as.double(y)
}

# The design matrix as doubles: a numeric (or logical) matrix with one row
# per outcome.
design_values <- function(X, n) {
  if (!is.matrix(X) || !(is.numeric(X) || is.logical(X))) {
    abort("bad_input", "x must be a numeric matrix (the design, e.g. model.matrix()); got ",
          if (is.matrix(X)) paste("a matrix of type", typeof(X)) else paste("an object of class", name_list(class(X))), ".")
  }
  if (nrow(X) != n) {
    abort("bad_input", "x has ", nrow(X), " rows but y has ", n, " values.")
  }
  if (!is.double(X)) storage.mode(X) <- "double"
  if (is.null(colnames(X)) && ncol(X)) colnames(X) <- paste0("x", seq_len(ncol(X)))
  X
}

# Prior weights as doubles, or NULL when there are none; they must be
# finite and non-negative.
prior_weight_values <- function(w, n) {
  if (is.null(w)) return(NULL)
  if (!is.numeric(w) || length(w) != n) {
    abort("bad_input", "The weights must be a numeric vector with one value per row of the model (",
          n, "); got ", if (is.numeric(w)) length(w) else class(w)[1L], ".")
  }
  w <- as.vector(w)
  if (!is.double(w)) w <- as.double(w)
  bad <- !is.finite(w) | w < 0
  if (any(bad)) {
    abort("bad_input", "The weights must be finite and non-negative; ", sum(bad),
          " are not (the first is row ", which(bad)[1L], " of the model: ", w[which(bad)[1L]], ").")
  }
  w
}

offset_values <- function(offset, n) {
  if (is.null(offset)) return(NULL)
  if (!is.numeric(offset) || length(offset) != n) {
    abort("bad_input", "The offset has ", length(offset), " values but the model has ", n, " rows.")
  }
  offset <- as.vector(offset)
  if (is.double(offset)) offset else as.double(offset)
}

# Every outcome of a row of non-zero weight must lie in [0, 1].
check_outcome_range <- function(y, keep) {
  if (!anyNA(y) && min(y, 1) >= 0 && max(y, 0) <= 1) return(invisible())  # no vector of n
  bad <- !(y >= 0 & y <= 1)
  if (!is.null(keep)) bad <- bad & keep
  if (any(bad)) {
    first <- which(bad)[1L]
    abort("bad_input", "The outcome must lie in [0, 1] (a binary or fractional outcome); ",
          sum(bad), " value(s) do not (the first is row ", first, " of the model: ", y[first], ").")
  }
}

check_start <- function(start, X) {
  if (is.null(start)) return(NULL)
  if (!is.numeric(start) || length(start) != ncol(X) || !all(is.finite(start))) {
    abort("bad_input", "start must hold one finite number per column of the design matrix (",
          ncol(X), if (ncol(X)) paste0(": ", name_list(colnames(X))), ").")
  }
  as.double(start)
}

# Whether the model frame's rows are named by the data: not when its row
# names are the automatic 1..n, which model.frame() stores as the integers
# 1..n (not in the compact form .row_names_info() reports as automatic)
# whenever it keeps every row. Naming per-row vectors by them would cost a
# string per row.
has_own_row_names <- function(mf) {
  rn <- attr(mf, "row.names")
  n <- length(rn)
  if (!is.integer(rn) || n == 0L) return(n > 0L)
  !(rn[1L] == 1L && rn[n] == n && !is.unsorted(rn, strictly = TRUE))
}

# Per-row vectors named by the data's own row names.
name_rows <- function(fit, mf) {
  if (!has_own_row_names(mf)) return(fit)
  nm <- row.names(mf)
  names(fit$fitted.values) <- nm
  names(fit$linear.predictors) <- nm
  names(fit$y) <- nm
  fit
}

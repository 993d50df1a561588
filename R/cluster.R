# Turning the `cluster` argument into cluster indices for the kernel.
#
# cluster_columns() lines the cluster variables up with the rows the model
# kept; cluster_terms() codes them over the contributing rows (non-zero
# weight) and forms the inclusion-exclusion terms of multi-way clustering.

# A list of cluster variables (atomic vectors or factors), each with one
# element per row the model kept. `n_rows` is that number of rows; `fit` and
# `na_action` are NULL for the matrix interface.
cluster_columns <- function(cluster, n_rows, fit = NULL, na_action = NULL) {
  if (inherits(cluster, "formula")) {
    if (is.null(fit)) {
      abort("bad_input", "A cluster formula needs a fitted model to be evaluated in; ",
            "give the cluster as a vector, a factor or a data frame instead.")
    }
    cols <- cluster_from_formula(cluster, fit, na_action)
  } else if (is.data.frame(cluster) || (is.list(cluster) && !is.object(cluster))) {
    cols <- as.list(cluster)
    if (is.null(names(cols))) names(cols) <- rep("", length(cols))
  } else if (is.matrix(cluster)) {
    cols <- lapply(seq_len(ncol(cluster)), function(j) cluster[, j])
    names(cols) <- if (is.null(colnames(cluster))) rep("", ncol(cluster)) else colnames(cluster)
  } else {
    cols <- list(cluster = cluster)
  }
  if (length(cols) == 0L) abort("bad_input", "The cluster has no variables.")
  unnamed <- !nzchar(names(cols))
  names(cols)[unnamed] <- paste0("cluster", which(unnamed))
  n_dropped <- length(na_action)
  for (j in seq_along(cols)) {
    v <- cols[[j]]
    if (!(is.atomic(v) || is.factor(v)) || !is.null(dim(v))) {
      abort("bad_input", "Cluster variable '", names(cols)[j],
            "' must be an atomic vector or a factor.")
    }
    if (length(v) == n_rows) next
    if (n_dropped > 0L && length(v) == n_rows + n_dropped) {
      # A full-length variable: drop the rows the model's na.action dropped.
      cols[[j]] <- v[-as.integer(na_action)]
      next
    }
    # A variable of the data's rows: the model's subset and na.action, as
    # for a cluster formula.
    aligned <- if (is.null(fit)) NULL else data_rows_of_model(v, fit, na_action)
    if (length(aligned) == n_rows) {
      cols[[j]] <- aligned
      next
    }
    abort("cluster_length",
          "Cluster variable '", names(cols)[j], "' has length ", length(v), " but the model has ",
          n_rows, " rows",
          if (n_dropped > 0L) sprintf(" (%d before its na.action dropped %d)", n_rows + n_dropped, n_dropped),
          ".")
  }
  cols
}

# A vector with one element per row of the model's data, taken through the
# model's subset and na.action as model.frame() takes the model's own
# variables (NULL when it has another length than the data's rows).
data_rows_of_model <- function(v, fit, na_action) {
  if (is.null(fit$call$subset) && !length(na_action)) return(NULL)
  mf <- tryCatch({
    data <- fitted_data(fit)
    if (length(v) != data_row_count(data, fit)) return(NULL)
    model_rows_frame(~ 1, data, fit, na_action, cluster = v)
  }, error = function(e) NULL)
  if (is.null(mf) || !"(cluster)" %in% names(mf)) return(NULL)
  mf[["(cluster)"]]
}

# The data a model was fitted on: glm fits and the package's keep it; for others
# (nls) the call's data is evaluated again.
fitted_data <- function(fit) {
  kept <- if (inherits(fit, c("glm", "quorvantis_memory_fit"))) fit$data
  if (is.list(kept) || is.environment(kept)) kept else eval(fit$call$data, environment(stats::formula(fit)))
}

# The model frame of `formula` (and the variables in `...`) in the model's
# data with the model's subset, every row kept, then the rows of the
# model's na.action dropped.
model_rows_frame <- function(formula, data, fit, na_action, ...) {
  mf <- eval(as.call(c(list(quote(stats::model.frame), formula, data = data, subset = fit$call$subset,
                            na.action = quote(stats::na.pass)), list(...))),
             environment(stats::formula(fit)))
  if (length(na_action)) mf <- mf[-as.integer(na_action), , drop = FALSE]
  mf
}

# The number of rows of the data a model was fitted on: of a data frame, or
# of the model's outcome evaluated in the data.
data_row_count <- function(data, fit) {
  if (is.data.frame(data)) return(nrow(data))
  NROW(eval(stats::formula(fit)[[2L]], if (is.environment(data)) data else as.list(data),
            environment(stats::formula(fit))))
}

# The variables of a one-sided formula, evaluated in the model's rows
# (model_rows_frame()).
cluster_from_formula <- function(cluster, fit, na_action) {
  if (length(cluster) != 2L) abort("bad_input", "A cluster formula must be one-sided, e.g. ~ id.")
  mf <- tryCatch(model_rows_frame(cluster, fitted_data(fit), fit, na_action), error = function(e) {
    abort("bad_input", "Cannot evaluate the cluster formula in the model's data: ",
          conditionMessage(e))
  })
  if (ncol(mf) == 0L) abort("bad_input", "The cluster formula has no variables.")
  lapply(mf, function(v) if (is.matrix(v) && ncol(v) == 1L) drop(v) else v)
}

# For the contributing rows `keep` (logical, one per model row, or NULL for
# all rows): one list entry per inclusion-exclusion term, in the order of
# sandwich::vcovCL (all single variables, then all pairs, ...), each with the
# 0-based cluster index of every contributing row, the number of clusters G
# and the term's sign. Clusters are numbered in order of first appearance,
# so the same grouping gives the same indices whether it comes as a factor
# (used levels or not), a character or a numeric vector.
cluster_terms <- function(cols, keep) {
  codes <- vector("list", length(cols))
  for (j in seq_along(cols)) {
    v <- plain_values(if (is.null(keep)) cols[[j]] else cols[[j]][keep])
    code <- first_appearance_index(v)
    if (is.null(code)) {
      rows <- if (is.null(keep)) seq_along(v) else which(keep)
      first <- rows[which(is.na(v))[1L]]
      abort("cluster_na",
            "Cluster variable '", names(cols)[j], "' is NA for ", sum(is.na(v)),
            " contributing row(s) (the first is row ", first, " of the model). ",
            "Refit the model without those rows or give them a cluster.")
    }
    codes[[j]] <- code
  }
  lapply(subsets_by_size(length(cols)), function(s) {
    id <- codes[[s[1L]]]
    for (j in s[-1L]) {
      key <- as.numeric(id) * attr(codes[[j]], "count") + codes[[j]]  # one value per pair of codes
      id <- first_appearance_index(key)
    }
    list(index = id, G = attr(id, "count"),
         sign = (-1)^(length(s) + 1L), vars = names(cols)[s])
  })
}

# A cluster variable as the values that define its clusters: a classed
# atomic vector (Date, POSIXct, difftime, ...) by its underlying values,
# which are equal exactly when the classed values are (its class methods for
# arithmetic and comparison would get in the way of the coding below);
# factors keep their codes.
plain_values <- function(v) if (is.object(v) && !is.factor(v)) as.vector(unclass(v)) else v

# match(v, unique(v)) - 1L: the 0-based codes of the distinct values of v,
# numbered in order of first appearance, with their number as attribute
# "count" (which spares the caller a pass for max()); NULL when v has an NA
# (which integer ids from 1 show without a pass of their own). Factors,
# logicals and whole numbers spanning a range not much wider than the vector
# are coded by indexing (a few passes over v) instead of hashing, which on a
# million rows costs several times the kernel itself.
first_appearance_index <- function(v) {
  si <- small_integer_index(v)
  if (is.null(si$counts) && anyNA(v)) return(NULL)
  if (is.null(si)) {
    values <- unique(v)
    out <- match(v, values) - 1L
    attr(out, "count") <- length(values)
    return(out)
  }
  idx <- si$index
  n <- length(idx)
  if (n == 0L) return(structure(integer(0), count = 0L))
  counts <- if (is.null(si$counts)) tabulate(idx, si$span) else si$counts
  n_values <- sum(counts > 0L)
  # Each value's first row, from a prefix of v long enough to hold every
  # value (with recurring clusters, a small share of v): assignments run in
  # order, so over the reversed prefix a value's first row is written last.
  # The first prefix tried is about the length that holds every one of k
  # values drawn at random (k (log k + 2), the coupon collector's k log k
  # and some), so that one try usually suffices.
  m <- as.integer(min(n, max(1024, n_values * (log(n_values) + 2))))
  repeat {
    first <- integer(si$span)
    first[idx[m:1]] <- m:1
    if (m == n || sum(first > 0L) == n_values) break
    m <- min(n, 4 * m)
  }
  used <- which(first > 0L)
  code <- integer(si$span)
  code[used[order(first[used])]] <- seq_along(used) - 1L
  out <- code[idx]
  attr(out, "count") <- length(used)  # (in place: structure() would copy the codes)
  out
}

# list(index = v as integers in 1..span, span, and possibly counts, the
# tabulation of index), or NULL when v is not a factor, logical or
# whole-number vector over a range of at most 2n + 1024. An integer vector
# whose minimum is 1 is its own index (no copy).
small_integer_index <- function(v) {
  n <- length(v)
  if (is.factor(v)) return(list(index = as.integer(v), span = max(1L, nlevels(v))))
  if (n == 0L || !(is.logical(v) || is.integer(v) || is.double(v))) return(NULL)
  if (is.integer(v)) {
    # Ids 1..G, the usual case, in two passes: tabulate() leaves out values
    # below 1 (and NA), so counts adding up to n show there are none.
    hi <- max(v)
    if (!is.na(hi) && hi >= 1L && hi < 2 * n + 1024) {
      counts <- tabulate(v, hi)
      if (sum(counts) == n) return(list(index = v, span = hi, counts = counts))
    }
  }
  lo <- min(v)
  hi <- max(v)
  if (!is.finite(lo) || !is.finite(hi) || as.double(hi) - lo >= 2 * n + 1024) return(NULL)
  if (is.double(v) && !all(v == floor(v))) return(NULL)
  index <- if (is.integer(v) && lo == 1L) v
           else if (is.double(v)) as.integer(v - (lo - 1))
           else v - lo + 1L  # integer or logical: integer arithmetic (v - lo < span), no double copy
  list(index = index, span = as.integer(hi - lo) + 1L)
}

# The non-empty subsets of 1..m, by size, each size in lexicographic order
# (the order of combn()).
subsets_by_size <- function(m) {
  out <- list()
  grow <- function(prefix, from, size) {
    if (length(prefix) == size) {
      out[[length(out) + 1L]] <<- prefix
      return(invisible())
    }
    if (from > m) return(invisible())
    for (j in from:m) grow(c(prefix, j), j + 1L, size)
  }
  for (size in seq_len(m)) grow(integer(), 1L, size)
  out
}

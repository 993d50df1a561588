# A model formula on rows read chunk by chunk. The first pass over a source
# (R/snapshot.R) collects what every chunk's design needs from all rows:
# the levels of each factor (over the whole source, not the first chunk),
# the kinds of the variables, the rows of each shard that take part and the
# clusters; it keeps those rows' designs in the fit's snapshot. A pass that
# reads the source again (another clustering, predictions) builds each
# chunk's design with the same columns (chunk_design()), and checks first
# that its variables have the kinds they had.
#
# A row takes part when the subset keeps it (an NA in the subset does not),
# none of the model's variables, weight or offset is NA (with na.omit or
# na.exclude; na.fail stops at the first such row) and its weight is not
# zero. Its cluster must not be NA, as in memory.

# A model on a source: the formula and its pieces, unevaluated: `weights`, `subset` and `offset`
# expressions (NULL when absent), `cluster` a one-sided formula or column
# name (NULL for none), all evaluated in each chunk and then `env`.
source_model <- function(formula, weights, subset, offset, cluster, na_action, contrasts, env) {
  na_name <- if (is.function(na_action)) na_action_name(na_action) else as.character(na_action)
  if (!na_name %in% c("na.omit", "na.exclude", "na.fail")) {
    abort("bad_input", "na.action must be na.omit, na.exclude or na.fail for rows read from a source.")
  }
  list(formula = formula, weights = weights, subset = subset, offset = offset,
       cluster = cluster_column(cluster), na_fail = na_name == "na.fail", contrasts = contrasts,
       env = env)
}

na_action_name <- function(f) {
  for (nm in c("na.omit", "na.exclude", "na.fail")) if (identical(f, get(nm, envir = asNamespace("stats")))) return(nm)
  "other"
}

# A fit's clustering column: the one column that `cluster` names.
cluster_column <- function(cluster) {
  if (is.null(cluster)) return(NULL)
  vars <- source_cluster_names(cluster)
  if (length(vars) != 1L) {
    abort("bad_input", "A fit to rows read from a source takes one clustering column (e.g. cluster = ~ id); ",
          "give others to vcov(), summary() and the tests (e.g. cluster = ~ firm + year).")
  }
  vars
}

# One chunk of the first pass: the formula's terms (from the first chunk
# with rows), the variables' kinds checked against those of the rows
# before, the levels of factors and text columns and the distinct clusters
# of the rows taking part collected in `state`, and the rows counted.
# Returns chunk_variables() with the rows taking part (`taking`), or NULL
# for a chunk with no rows before the terms are known.
scan_chunk <- function(state, model, shard, chunk) {
  if (is.null(state$terms)) {
    if (!nrow(chunk)) return(NULL)
    state$terms <- stats::terms(model$formula, data = chunk)
  }
  mf <- chunk_variables(model, state$terms, chunk, NULL, shard)
  state$kinds <- checked_kinds(state$kinds, frame_kinds(mf$frame), shard)
  for (nm in names(mf$frame)) {
    x <- mf$frame[[nm]]
    if (is.factor(x) || is.character(x)) state$levels[[nm]] <- add_levels(state$levels[[nm]], x)
  }
  mf$taking <- taking_part(mf, model, shard)
  if (is.null(state$example) && any(mf$taking)) state$example <- mf$rows[which(mf$taking)[1L], , drop = FALSE]
  if (!is.null(model$cluster)) state$clusters <- add_distinct(state$clusters, mf$cluster[mf$taking])
  state$count <- state$count + sum(mf$taking)
  mf
}

# The scans of the shards before, with one more shard's (`part`).
merge_scans <- function(total, part, shard) {
  if (is.null(total)) return(part)
  total$kinds <- checked_kinds(total$kinds, part$kinds, shard)
  for (nm in names(part$levels)) {
    known <- total$levels[[nm]] %||% list(values = character(0), sorted = part$levels[[nm]]$sorted)
    known$values <- union(known$values, part$levels[[nm]]$values)
    total$levels[[nm]] <- known
  }
  total$terms <- total$terms %||% part$terms
  total$example <- total$example %||% part$example
  total
}

# The model frame (NA kept), weights, offset and cluster values of a
# chunk's rows that the subset keeps (`rows`; `kept` their positions in the
# chunk, NULL for all); `xlev` NULL in the first
# pass. After the first pass, the frame's variables must have the kinds the
# first pass found (`model$kinds`), checked before any design is built.
chunk_variables <- function(model, terms, chunk, xlev, shard) {
  value <- function(expr) if (!is.null(expr)) eval(expr, chunk, model$env)
  keep <- value(model$subset)
  kept <- NULL
  if (!is.null(keep)) {
    keep <- as.logical(keep)
    if (length(keep) != nrow(chunk)) abort("bad_input", "subset must give one value per row.")
    kept <- which(!is.na(keep) & keep)
    chunk <- chunk[kept, , drop = FALSE]
  }
  frame <- with_shard(shard, stats::model.frame(terms, chunk, na.action = stats::na.pass, xlev = xlev,
                                                drop.unused.levels = FALSE))
  if (!is.null(xlev)) checked_kinds(model$kinds, frame_kinds(frame), shard, fitted_rows_changed)
  w <- value(model$weights)
  off <- value(model$offset)
  cl <- if (!is.null(model$cluster)) source_column(chunk, model$cluster, shard)
  list(frame = frame, weights = w, offset = off, cluster = cl, rows = chunk, kept = kept)
}

# Errors of the model frame (a new factor level, a missing column) name
# the shard.
with_shard <- function(shard, expr) {
  tryCatch(expr, error = function(e) abort("source", "In ", shard$label, ": ", conditionMessage(e)))
}

variable_kind <- function(x) {
  if (is.factor(x) || is.character(x)) "character" else if (is.logical(x)) "logical"
  else if (is.numeric(x)) "numeric" else class(x)[1L]
}

# The kind of each variable of a frame whose values are not all NA (an
# all-NA chunk tells nothing).
frame_kinds <- function(frame) {
  if (!nrow(frame)) return(NULL)
  kinds <- vapply(frame, variable_kind, "")
  kinds[!vapply(frame, function(x) all(is.na(x)), NA)]
}

# A variable must keep its kind (numeric, character or factor, logical)
# over the whole source: `kinds` (of the rows before, or of the rows the
# model was fitted to: `where`) and `new` (of `shard`'s rows) merged, or an
# error naming the shard and the column.
checked_kinds <- function(kinds, new, shard, where = "in the rows before it") {
  common <- intersect(names(new), names(kinds))
  bad <- common[new[common] != kinds[common]]
  if (length(bad)) {
    abort("source", "Column '", bad[1L], "' is ", new[[bad[1L]]], " in ", shard$label, " but ",
          kinds[[bad[1L]]], " ", where, ".")
  }
  c(kinds, new[setdiff(names(new), names(kinds))])
}

# Levels in the order a data frame's factor() would give: a factor's own
# levels (in order of first appearance across chunks), a character
# column's values sorted at the end.
add_levels <- function(known, x) {
  if (is.null(known)) known <- list(values = character(0), sorted = !is.factor(x))
  v <- if (is.factor(x)) levels(x) else unique(x[!is.na(x)])
  known$values <- union(known$values, v)
  known
}

# The rows of a chunk's variables that take part, after checking that the
# weights, offset and outcome are what the model needs.
taking_part <- function(mf, model, shard) {
  n <- nrow(mf$frame)
  check_length <- function(v, what) {
    if (!is.null(v) && length(v) != n) abort("bad_input", what, " must give one value per row.")
  }
  check_length(mf$weights, "weights")
  check_length(mf$offset, "offset")
  complete <- if (anyNA(mf$frame)) stats::complete.cases(mf$frame) else rep(TRUE, n)
  if (!is.null(mf$weights)) complete <- complete & !is.na(mf$weights)
  if (!is.null(mf$offset)) complete <- complete & !is.na(mf$offset)
  if (model$na_fail && !all(complete)) {
    abort("source", "Missing values in ", shard$label, " (row ", which(!complete)[1L],
          " of its chunk, after the subset), and na.action is na.fail.")
  }
  if (!is.null(mf$weights) && any(bad <- complete & !(mf$weights >= 0 & is.finite(mf$weights)))) {
    abort("source", "Weights must be finite and non-negative; ", shard$label, " has ",
          mf$weights[which(bad)[1L]], ".")
  }
  taking <- if (is.null(mf$weights)) complete else complete & mf$weights > 0
  if (!is.null(mf$cluster)) {
    at <- which(taking)
    check_cluster_values(mf$cluster[taking], model$cluster, shard, if (is.null(mf$kept)) at else mf$kept[at])
  }
  taking
}

# The clusters of rows that take part must not be NA (as in memory: only a
# row that takes no part may lack one).
check_cluster_values <- function(v, name, shard, rows, where = "of its chunk") {
  if (!anyNA(v)) return(invisible())
  abort("cluster_na", "Cluster column '", name, "' is NA for ", sum(is.na(v)), " row(s) that take part in ",
        shard$label, " (the first is row ", format(rows[which(is.na(v))[1L]], scientific = FALSE), " ", where, "). ",
        "Leave those rows out (e.g. subset = !is.na(", name, ")) or give them a cluster.")
}

design_names <- function(model, example) {
  mf <- stats::model.frame(model$terms, example, na.action = stats::na.pass, xlev = model$xlev,
                           drop.unused.levels = FALSE)
  colnames(stats::model.matrix(model$terms, mf, contrasts.arg = model$contrasts))
}

# The design of a chunk's rows that take part, when the source is read
# again after its first pass: X (no row names), y, w and offset (NULL when
# absent), the values of the fit's clustering variable (`values`) and, with
# `column`, those of that column (`column`); `at` the rows' positions in
# the chunk.
#
# The design is built on all the chunk's rows (NA kept) and then cut to the
# rows taking part: cutting the model frame first would give it character
# row names, whose checks cost more than the design itself.
chunk_design <- function(model, chunk, shard, column = NULL) {
  attr(chunk, "row.names") <- .set_row_names(nrow(chunk))
  mf <- chunk_variables(model, model$terms, chunk, model$xlev, shard)
  taking <- taking_part(mf, model, shard)
  every <- all(taking)
  cut <- function(v) if (is.null(v) || every) v else v[taking]
  X <- chunk_matrix(model, model$terms, mf$frame, shard, "when the model was fitted: the source changed")
  if (!every) X <- X[taking, , drop = FALSE]
  y <- stats::model.response(mf$frame)
  names(y) <- NULL
  y <- outcome_values(cut(y))
  off <- cut(added_offsets(stats::model.offset(mf$frame), mf$offset))
  at <- which(taking)
  list(X = X, y = y, w = if (!is.null(mf$weights)) as.double(cut(mf$weights)),
       offset = if (!is.null(off)) as.double(off), values = cut(mf$cluster),
       column = if (!is.null(column)) cut(source_column(mf$rows, column, shard)),
       at = if (is.null(mf$kept)) at else mf$kept[at])
}

fitted_rows_changed <- "when the model was fitted: the source changed since the fit"

# A column of a chunk, or an error naming the shard.
source_column <- function(chunk, name, shard) {
  if (!name %in% names(chunk)) abort("source", "The cluster column '", name, "' is not in ", shard$label, ".")
  chunk[[name]]
}

# The design matrix of a chunk's model frame, without dimnames, whose
# columns must be the model's (an error naming the shard says what they
# should have been: `expected`).
chunk_matrix <- function(model, terms, frame, shard, expected) {
  X <- with_shard(shard, stats::model.matrix(terms, frame, contrasts.arg = model$contrasts))
  if (!identical(colnames(X), model$coef_names)) {
    abort("source", "The design of ", shard$label, " has other columns than ", expected, ".")
  }
  X <- plain_matrix(X)
  X
}

# A design matrix as the passes take it: its values and dimensions only
# (model.matrix()'s names, "assign" and "contrasts" dropped).
plain_matrix <- function(X) {
  attributes(X) <- list(dim = dim(X))
  X
}

# The formula's offset terms plus the offset argument's values (either may
# be NULL).
added_offsets <- function(terms_offset, argument) {
  if (is.null(argument)) terms_offset else if (is.null(terms_offset)) argument else terms_offset + argument
}

# A model formula on rows read chunk by chunk. A first pass over the source
# (scan_source()) collects what every chunk's design needs from all rows:
# the levels of each factor (over the whole source, not the first chunk),
# the rows of each shard that take part, and the clusters. Every later pass
# builds each chunk's design with the same columns (chunk_design()).
#
# A row takes part when the subset keeps it, none of the model's variables,
# weight, offset or cluster is NA (with na.omit or na.exclude; na.fail stops
# at the first such row) and its weight is not zero.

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

cluster_column <- function(cluster) {
  if (is.null(cluster)) return(NULL)
  if (inherits(cluster, "formula")) {
    vars <- all.vars(cluster)
    if (length(vars) != 1L || length(cluster) != 2L) {
      abort("bad_input", "cluster must name one column of the source, e.g. cluster = ~ id.")
    }
    return(vars)
  }
  if (is.character(cluster) && length(cluster) == 1L && !is.na(cluster)) return(cluster)
  abort("bad_input", "For rows read from a source, cluster must name one of its columns: ",
        "a one-sided formula such as ~ id, or the column's name.")
}

# The first pass: returns `model` completed with the terms, the factor
# levels (`xlev`), the coefficient names, the rows taking part in each shard
# (`counts`), their total `n`, and the sorted cluster values (`clusters`).
# Each shard is scanned on its own (on a worker, when there are workers),
# and the scans are merged in shard order.
scan_source <- function(rows, model) {
  total <- NULL
  counts <- numeric(length(rows$shards))
  map_shards(rows$shards, function(shard) scan_shard(shard, model), function(s, part) {
    counts[s] <<- part$count
    total <<- merge_scans(total, part, rows$shards[[s]])
  })
  if (is.null(total$example)) abort("source", "The source has no rows that take part in the model.")
  model$terms <- total$terms
  model$xlev <- lapply(total$levels, function(l) if (l$sorted) sort(l$values) else l$values)
  model$clusters <- if (!is.null(model$cluster)) sort(total$clusters)
  model$counts <- counts
  model$n <- sum(counts)
  model$coef_names <- design_names(model, total$example)
  model
}

# One shard's scan: its variables' kinds, levels, clusters, first row that
# takes part and number of such rows, and the formula's terms.
scan_shard <- function(shard, model) {
  state <- new.env(parent = emptyenv())
  state$levels <- list()
  state$count <- 0
  read_shard(shard, function(chunk) scan_chunk(state, model, shard, chunk))
  as.list(state)
}

# One chunk of the first pass: the variables' kinds checked against the
# first chunk's, the levels and clusters collected, the rows taking part
# counted.
scan_chunk <- function(state, model, shard, chunk) {
  if (is.null(state$terms)) {
    if (!nrow(chunk)) return(invisible())
    state$terms <- stats::terms(model$formula, data = chunk)
  }
  mf <- chunk_variables(model, state$terms, chunk, NULL, shard)
  state$kinds <- checked_kinds(state$kinds, frame_kinds(mf$frame), shard)
  for (nm in names(mf$frame)) {
    x <- mf$frame[[nm]]
    if (is.factor(x) || is.character(x)) state$levels[[nm]] <- add_levels(state$levels[[nm]], x)
  }
  taking <- taking_part(mf, model, shard)
  if (is.null(state$example) && any(taking)) state$example <- mf$rows[which(taking)[1L], , drop = FALSE]
  if (!is.null(model$cluster)) state$clusters <- union(state$clusters, unique(mf$cluster[taking]))
  state$count <- state$count + sum(taking)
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
  total$clusters <- union(total$clusters, part$clusters)
  total$terms <- total$terms %||% part$terms
  total$example <- total$example %||% part$example
  total
}
# The model frame (NA kept), weights, offset and cluster values of a
# chunk's rows that the subset keeps (`rows`); `xlev` NULL in the first
# pass.
chunk_variables <- function(model, terms, chunk, xlev, shard) {
  value <- function(expr) if (!is.null(expr)) eval(expr, chunk, model$env)
  keep <- value(model$subset)
  if (!is.null(keep)) {
    keep <- as.logical(keep)
    if (length(keep) != nrow(chunk)) abort("bad_input", "subset must give one value per row.")
    chunk <- chunk[!is.na(keep) & keep, , drop = FALSE]
  }
  frame <- with_shard(shard, stats::model.frame(terms, chunk, na.action = stats::na.pass, xlev = xlev,
                                                drop.unused.levels = FALSE))
  w <- value(model$weights)
  off <- value(model$offset)
  cl <- if (!is.null(model$cluster)) {
    if (!model$cluster %in% names(chunk)) {
      abort("source", "The cluster column '", model$cluster, "' is not in ", shard$label, ".")
    }
    chunk[[model$cluster]]
  }
  list(frame = frame, weights = w, offset = off, cluster = cl, rows = chunk)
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
# over the whole source: `kinds` (of the rows before) and `new` (of
# `shard`'s rows) merged, or an error naming the shard.
checked_kinds <- function(kinds, new, shard) {
  common <- intersect(names(new), names(kinds))
  bad <- common[new[common] != kinds[common]]
  if (length(bad)) {
    abort("source", "Column '", bad[1L], "' is ", new[[bad[1L]]], " in ", shard$label,
          " but ", kinds[[bad[1L]]], " in the rows before it.")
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
  if (!is.null(mf$cluster)) complete <- complete & !is.na(mf$cluster)
  if (model$na_fail && !all(complete)) {
    abort("source", "Missing values in ", shard$label, " (row ", which(!complete)[1L],
          " of its chunk, after the subset), and na.action is na.fail.")
  }
  if (!is.null(mf$weights) && any(bad <- complete & !(mf$weights >= 0 & is.finite(mf$weights)))) {
    abort("source", "Weights must be finite and non-negative; ", shard$label, " has ",
          mf$weights[which(bad)[1L]], ".")
  }
  if (is.null(mf$weights)) complete else complete & mf$weights > 0
}

design_names <- function(model, example) {
  mf <- stats::model.frame(model$terms, example, na.action = stats::na.pass, xlev = model$xlev,
                           drop.unused.levels = FALSE)
  colnames(stats::model.matrix(model$terms, mf, contrasts.arg = model$contrasts))
}

# The design of a chunk's rows that take part: X (no row names), y, w and
# offset (NULL when absent) and cluster indices into model$clusters (NULL
# without clusters).
#
# The design is built on all the chunk's rows (NA kept) and then cut to the
# rows taking part: cutting the model frame first would give it character
# row names, whose checks cost more than the design itself.
chunk_design <- function(model, chunk, shard) {
  attr(chunk, "row.names") <- .set_row_names(nrow(chunk))
  mf <- chunk_variables(model, model$terms, chunk, model$xlev, shard)
  taking <- taking_part(mf, model, shard)
  every <- all(taking)
  cut <- function(v) if (is.null(v) || every) v else v[taking]
  X <- chunk_matrix(model, model$terms, mf$frame, shard, "the first pass found: the source changed between passes")
  if (!every) X <- X[taking, , drop = FALSE]
  y <- stats::model.response(mf$frame)
  names(y) <- NULL
  y <- outcome_values(cut(y))
  check_outcome_range(y, NULL)
  off <- cut(added_offsets(stats::model.offset(mf$frame), mf$offset))
  cl <- if (!is.null(model$cluster)) match(cut(mf$cluster), model$clusters)
  if (anyNA(cl)) abort("source", "A cluster of ", shard$label, " was not there in the first pass: ",
                       "the source changed between passes.")
  list(X = X, y = y, w = if (!is.null(mf$weights)) as.double(cut(mf$weights)),
       offset = if (!is.null(off)) as.double(off), cluster = cl)
}

# The design matrix of a chunk's model frame, without dimnames, whose
# columns must be the model's (an error naming the shard says what they
# should have been: `expected`).
chunk_matrix <- function(model, terms, frame, shard, expected) {
  X <- with_shard(shard, stats::model.matrix(terms, frame, contrasts.arg = model$contrasts))
  if (!identical(colnames(X), model$coef_names)) {
    abort("source", "The design of ", shard$label, " has other columns than ", expected, ".")
  }
  dimnames(X) <- NULL
  X
}

# The formula's offset terms plus the offset argument's values (either may
# be NULL).
added_offsets <- function(terms_offset, argument) {
  if (is.null(argument)) terms_offset else if (is.null(terms_offset)) argument else terms_offset + argument
}

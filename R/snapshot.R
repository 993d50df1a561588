# The snapshot: a source's rows that take part, read once and kept on local
# disk for every later pass.
#
# The first pass over a source (snapshot_source()) reads each shard once, in
# this session or on the workers, and writes what every later computation
# needs from it: the design of the rows that take part, their outcome, prior
# weights and offset, and their clusters. The fit's iterations, the
# leverages, the clusters' sums of CR2 and CR3 and the small-sample tests
# read the snapshot, never the source: a source rewritten, updated or
# deleted after the first pass cannot change a fit, its covariances or its
# tests, and a database or a set of files is read once. A clustering the
# snapshot does not hold yet reads the source once more, for that column
# only, and checks row by row that the rows taking part are still the
# snapshot's (snapshot_cluster()).
#
# A snapshot is a directory per fit, under getOption("quorvantis.snapshot_dir")
# (by default the session's temporary directory), removed when the fit is
# garbage collected and at the end of the session. Per shard s of the source:
#   rows-s       records of consecutive rows taking part, at most block_size
#                rows each, serialize()d one after the other: X (or, when
#                the model has factors, whose levels are known only when
#                every row has been read, the model frame's columns), y, w
#                and offset;
#   values-s-k   the values of clustering variable k, record by record, until
#                they are coded;
#   codes-s-k    their indices in the variable's sorted values, as 4-byte
#                integers in row order.
# In one session the records of a shard end at the block boundaries of the
# whole source, so that each block is one record (two where shards meet); a
# worker does not know the rows before its shard, and cuts its records at
# multiples of block_size from the shard's first row; the block order
# (R/blocks.R) joins their parts.
#
# Cost: the records take 8 (p + 3) bytes per row taking part (p coefficients;
# less without weights or offset), a clustering variable 4 more; reading a
# record back costs a fraction of building its design from the source.

snapshot_option <- "quorvantis.snapshot_dir"

# A new, empty snapshot directory, held by an environment whose finalizer
# removes it. The fit keeps the environment; the model carries only the path
# (it travels to workers).
new_snapshot <- function() {
  base <- getOption(snapshot_option, tempdir())
  if (!is.character(base) || length(base) != 1L || !dir.exists(base)) {
    abort("bad_input", "getOption(\"", snapshot_option, "\") must be an existing directory.")
  }
  dir <- tempfile("quorvantis-rows-", tmpdir = base)
  if (!dir.create(dir, showWarnings = FALSE)) abort("source", "Cannot make the snapshot directory ", dir, ".")
  handle <- new.env(parent = emptyenv())
  handle$dir <- normalizePath(dir)
  reg.finalizer(handle, function(h) unlink(h$dir, recursive = TRUE), onexit = TRUE)
  handle
}

snapshot_file <- function(dir, what, s, k = NULL) {
  file.path(dir, paste(c(what, sprintf("%05d", s), if (!is.null(k)) sprintf("%03d", k)), collapse = "-"))
}

# A snapshot read by a process that does not see it (a worker on another
# machine, or a fit whose session has ended) cannot be used.
check_snapshot_dir <- function(dir) {
  if (!dir.exists(dir)) {
    abort("source", "The snapshot of the rows (", dir, ") is not there: a fit to a source keeps its rows in ",
          "that directory while its session runs, and workers must see it (on another machine, set ",
          "options(", snapshot_option, " = ) to a directory that the workers share). Refit the model.")
  }
}

# ---------------------------------------------------------------------------
# The first pass

# Reads every shard once, writing its snapshot into `dir`, and returns the
# model completed with what the pass found: the formula's terms, the kinds
# of its variables, the factor levels (`xlev`, over every row), the
# coefficient names, the rows taking part in each shard (`counts`), their
# number `n`, the sorted clusters and the snapshot's shards (`snapshot`).
snapshot_source <- function(rows, model, dir) {
  shards <- rows$shards
  progress <- progress_steps(length(shards), "first pass over the source")
  parts <- vector("list", length(shards))
  map_shards(shards, with_only(function(shard, s, start) first_pass_shard(shard, s, model, dir, start, progress),
                              model = model, dir = dir, progress = progress),
             function(s, part) parts[[s]] <<- part)
  total <- Reduce(function(total, s) merge_scans(total, parts[[s]], shards[[s]]), seq_along(parts), NULL)
  if (is.null(total$example)) abort("source", "The source has no rows that take part in the model.")
  model$terms <- total$terms
  model$kinds <- total$kinds
  model$xlev <- lapply(total$levels, function(l) if (l$sorted) sort(l$values) else l$values)
  model$coef_names <- design_names(model, total$example)
  model$counts <- vapply(parts, `[[`, 0, "count")
  model$n <- sum(model$counts)
  model$snapshot <- list(dir = dir, shards = lapply(seq_along(shards), function(s) {
    list(kind = "snapshot", index = s, label = shards[[s]]$label, records = parts[[s]]$records)
  }), clusters = list())
  for (s in seq_along(parts)) {
    if (!is.null(parts[[s]]$design_names) && !identical(parts[[s]]$design_names, model$coef_names)) {
      abort("source", "The design of ", shards[[s]]$label, " has other columns than the rest of the source.")
    }
  }
  if (!is.null(model$cluster)) {
    model$snapshot <- add_snapshot_cluster(model$snapshot, model$cluster, lapply(parts, `[[`, "clusters"), 1L)
    model$clusters <- model$snapshot$clusters[[model$cluster]]$values
  }
  align_snapshot(model, vapply(parts, `[[`, NA, "aligned"))
}

# The model with the records of the shards whose first pass did not know the
# rows before them (`aligned` FALSE: read on a worker) rewritten to end at
# the block boundaries of the whole source, on the workers: one more read
# and write of those shards' rows, so that every later pass reads a block
# as one record (it would join two records for every block of them). The
# cluster codes, a column of their own in row order, are not touched.
align_snapshot <- function(model, aligned) {
  if (all(aligned)) return(model)
  starts <- c(0, cumsum(model$counts))[seq_along(model$counts)]
  shards <- model$snapshot$shards
  redo <- which(!aligned & starts %% block_size != 0)
  if (!length(redo)) return(model)
  map_shards(shards[redo], with_only(function(shard, i, start) align_shard(model, shard, starts[i]),
                                     model = model, starts = starts[redo]),
             function(i, records) model$snapshot$shards[[redo[i]]]$records <<- records)
  model
}

align_shard <- function(model, shard, start) {
  dir <- model$snapshot$dir
  check_snapshot_dir(dir)
  rows_file <- snapshot_file(dir, "rows", shard$index)
  aligned <- paste0(rows_file, ".aligned")
  writer <- record_writer(dir, shard$index, start, FALSE, aligned)
  on.exit(writer$close())
  con <- file(rows_file, "rb")
  on.exit(close(con), add = TRUE)
  for (m in shard$records$rows) writer$add(unserialize(con)[c("X", "frame", "y", "w", "offset")], NULL)
  records <- writer$finish()
  records$count <- sum(records$rows)
  if (!file.rename(aligned, rows_file)) abort("source", "Cannot write the snapshot of the rows to ", dir, ".")
  records
}

# One shard's part of the first pass: its snapshot written, and what the
# pass found in it (as scan_chunk() collects it) with its records. `start`
# is the number of rows taking part before the shard, NA when not known.
first_pass_shard <- function(shard, s, model, dir, start, progress) {
  check_snapshot_dir(dir)
  state <- new.env(parent = emptyenv())
  state$levels <- list()
  state$count <- 0
  state$clusters <- NULL
  state$read <- 0
  writer <- record_writer(dir, s, start, !is.null(model$cluster))
  on.exit(writer$close())
  read_shard(shard, function(chunk) {
    taking <- first_pass_chunk(state, model, shard, chunk)
    if (!is.null(taking)) writer$add(taking$rows, taking$names)
    state$read <- state$read + nrow(chunk)
    progress(0, sprintf("%s: %.0f rows read", shard$label, state$read))
  }, "the first pass")
  progress()
  c(as.list(state), list(records = writer$finish(), design_names = writer$design_names(), aligned = !is.na(start)))
}

# One chunk of the first pass: the variables' kinds checked, levels and
# clusters collected (scan_chunk()), and the rows taking part as a set of
# rows to write, or NULL when none do.
first_pass_chunk <- function(state, model, shard, chunk) {
  attr(chunk, "row.names") <- .set_row_names(nrow(chunk))
  mf <- scan_chunk(state, model, shard, chunk)
  if (is.null(mf) || !any(mf$taking)) return(NULL)
  taking_rows(model, state$terms, mf, shard)
}

# The rows taking part in a chunk (`rows`): their design (or, when the
# model frame has a factor or a text column, whose levels the whole source
# decides, the frame's columns), outcome, weights, offset and cluster
# values; and the design's column names (`names`).
taking_rows <- function(model, terms, mf, shard) {
  taking <- mf$taking
  every <- all(taking)
  cut <- function(v) if (is.null(v) || every) v else if (is.matrix(v)) v[taking, , drop = FALSE] else v[taking]
  y <- stats::model.response(mf$frame)
  names(y) <- NULL
  y <- outcome_values(cut(y))
  check_outcome_range(y, NULL)
  off <- cut(added_offsets(stats::model.offset(mf$frame), mf$offset))
  discrete <- any(vapply(mf$frame, function(v) is.factor(v) || is.character(v), NA))
  X <- frame <- NULL
  if (discrete) {
    frame <- lapply(mf$frame, cut)  # (a list: a data frame's row names would cost more than the rows)
  } else {
    X <- with_shard(shard, stats::model.matrix(terms, mf$frame, contrasts.arg = model$contrasts))
    names <- colnames(X)
    if (!every) X <- X[taking, , drop = FALSE]
    X <- plain_matrix(X)
  }
  list(rows = list(X = X, frame = frame, y = y, w = if (!is.null(mf$weights)) as.double(cut(mf$weights)),
                   offset = if (!is.null(off)) as.double(off), values = cut(mf$cluster)),
       names = if (!discrete) names)
}

# Writes sets of rows (taking_rows()) to shard s's records (add(d, names),
# names those of the design's columns), cut at the block
# boundaries of the whole source (the first record ends where the rows
# before the shard, `start`, leave off) or, with `start` NA, at multiples of
# block_size from the shard's first row. finish() writes the last record,
# closes the files and returns the records' numbers of rows and byte
# offsets; close() closes them (after a failure). (`rows_file`: where the
# records go.)
record_writer <- function(dir, s, start, clustered, rows_file = snapshot_file(dir, "rows", s)) {
  rows_con <- file(rows_file, "wb")
  values_con <- if (clustered) file(snapshot_file(dir, "values", s, 1L), "wb")
  open <- TRUE
  on_error <- function(e) {
    close_all()
    abort("source", "Cannot write the snapshot of the rows to ", dir, ": ", conditionMessage(e))
  }
  close_all <- function() {
    if (open) {
      close(rows_con)
      if (clustered) close(values_con)
    }
    open <<- FALSE
  }
  first <- if (is.na(start)) block_size else block_size - start %% block_size
  sizes <- integer(0)
  offsets <- numeric(0)
  held <- list()
  held_n <- 0
  names <- NULL
  write_record <- function(d) {
    tryCatch({
      offsets[length(offsets) + 1L] <<- seek(rows_con, rw = "write")
      serialize(list(X = d$X, frame = d$frame, y = d$y, w = d$w, offset = d$offset), rows_con, xdr = FALSE)
      if (clustered) serialize(plain_cluster_values(d$values), values_con, xdr = FALSE)
    }, error = on_error)
    sizes[length(sizes) + 1L] <<- n_rows(d)
  }
  flush <- function(all) {
    repeat {
      size <- if (length(sizes)) block_size else first
      if (held_n < size && !(all && held_n > 0)) break
      d <- bind_designs(held)
      m <- min(size, held_n)
      write_record(design_rows(d, 1L, m))
      held <<- if (m < held_n) list(design_rows(d, m + 1L, held_n)) else list()
      held_n <<- held_n - m
    }
  }
  list(
    add = function(d, columns) {
      names <<- names %||% columns
      held[[length(held) + 1L]] <<- d
      held_n <<- held_n + n_rows(d)
      flush(FALSE)
    },
    finish = function() {
      flush(TRUE)
      close_all()
      list(rows = sizes, offsets = offsets)
    },
    close = close_all,
    design_names = function() names)
}

# ---------------------------------------------------------------------------
# Clusters

# Clustering variable `name` added to a snapshot as its variable k: its
# sorted values (the union of each shard's, which `found` lists) and each
# shard's codes file k, written from its values file k. Returns the
# snapshot with the variable in its `clusters`.
add_snapshot_cluster <- function(snap, name, found, k) {
  values <- sort(distinct_values(found), method = "radix")
  for (shard in snap$shards) code_cluster_values(snap$dir, shard, k, values)
  snap$clusters[[name]] <- list(k = k, values = values)
  snap
}

# A vector's values as clusters compare them: factors by their labels,
# classed vectors (dates, times) by their values.
plain_cluster_values <- function(v) if (is.factor(v)) as.character(v) else as.vector(v)

# Collects distinct values chunk by chunk: held in a list until they are as
# many as those already merged, then merged (so that a merge costs about
# what finding the values held cost). distinct_values() gives them all, from
# one such collection or a list of them.
add_distinct <- function(known, v) {
  known <- known %||% list(merged = NULL, held = list(), n_held = 0)
  u <- unique(plain_cluster_values(v))
  known$held[[length(known$held) + 1L]] <- u
  known$n_held <- known$n_held + length(u)
  if (known$n_held >= max(length(known$merged), 65536)) known <- list(merged = distinct_values(known), held = list(), n_held = 0)
  known
}

distinct_values <- function(known) {
  if (!is.list(known)) return(unique(known))
  parts <- if ("held" %in% names(known)) c(list(known$merged), known$held) else lapply(known, distinct_values)
  parts <- Filter(length, parts)
  if (!length(parts)) return(NULL)
  unique(if (length(parts) == 1L) parts[[1L]] else unlist(parts, use.names = FALSE))
}

# Shard s's values file k turned into its codes file k (indices into
# `values`), reading and matching up to 2^22 rows at a time; the values file
# is removed.
code_cluster_values <- function(dir, shard, k, values) {
  sizes <- shard$records$rows
  input <- file(snapshot_file(dir, "values", shard$index, k), "rb")
  output <- file(snapshot_file(dir, "codes", shard$index, k), "wb")
  on.exit({
    close(input)
    close(output)
  })
  held <- list()
  held_n <- 0
  flush <- function() {
    if (!length(held)) return()
    writeBin(match(unlist_values(held), values), output)
    held <<- list()
    held_n <<- 0
  }
  for (m in sizes) {
    held[[length(held) + 1L]] <- unserialize(input)
    held_n <- held_n + m
    if (held_n >= 2^22) flush()
  }
  flush()
  unlink(snapshot_file(dir, "values", shard$index, k))
}

unlist_values <- function(parts) if (length(parts) == 1L) parts[[1L]] else do.call(c, unname(parts))

# ---------------------------------------------------------------------------
# Reading

# Calls each(d) on the design of each record of a snapshot shard, in order:
# X (no dimnames), y, w, offset, `cluster` (the codes of the fit's
# clustering variable, or NULL) and `clusters` (the codes of the clustering
# variables named in `columns`, a list).
read_snapshot <- function(shard, model, each, columns = NULL) {
  snap <- model$snapshot
  check_snapshot_dir(snap$dir)
  rows_con <- file(snapshot_file(snap$dir, "rows", shard$index), "rb")
  on.exit(close(rows_con))
  wanted <- unique(c(model$cluster, columns))
  code_cons <- lapply(stats::setNames(nm = wanted), function(name) {
    file(snapshot_file(snap$dir, "codes", shard$index, snap$clusters[[name]]$k), "rb")
  })
  on.exit(for (con in code_cons) close(con), add = TRUE)
  for (m in shard$records$rows) {
    record <- unserialize(rows_con)
    codes <- lapply(code_cons, readBin, what = "integer", n = m)
    each(record_design(model, record, codes, columns))
  }
}

# The design of a record: its X as written, or built from its frame with
# the source's levels, with the cluster codes.
record_design <- function(model, record, codes, columns) {
  X <- record$X %||% frame_design(model, record$frame, length(record$y))
  list(X = X, y = record$y, w = record$w, offset = record$offset,
       cluster = if (!is.null(model$cluster)) codes[[model$cluster]],
       clusters = if (length(columns)) codes[columns])
}

# The design matrix of a record's model frame columns, its factors and text
# columns given every level of the source (as model.frame() does with
# `xlev`).
frame_design <- function(model, columns, m) {
  for (nm in intersect(names(model$xlev), names(columns))) {
    columns[[nm]] <- factor(columns[[nm]], levels = model$xlev[[nm]], exclude = NULL)
  }
  frame <- structure(columns, class = "data.frame", row.names = .set_row_names(m), terms = model$terms)
  X <- stats::model.matrix(model$terms, frame, contrasts.arg = model$contrasts)
  if (!identical(colnames(X), model$coef_names)) {
    abort("source", "The snapshot of the rows does not give the model's columns; refit the model.")
  }
  X <- plain_matrix(X)
  X
}

# Rows from..to (positions among all rows taking part, in order) of the
# snapshot, reading only the records that hold them, with the codes of the
# clustering variables `columns`.
snapshot_rows <- function(model, from, to, columns = NULL) {
  snap <- model$snapshot
  check_snapshot_dir(snap$dir)
  wanted <- unique(c(model$cluster, columns))
  got <- list()
  first <- 0  # the position before the shard's first row
  for (shard in snap$shards) {
    sizes <- shard$records$rows
    starts <- first + cumsum(sizes) - sizes
    for (r in which(starts + sizes >= from & starts < to)) {
      record <- read_record(snap$dir, shard, r)
      codes <- lapply(stats::setNames(nm = wanted), function(name) {
        con <- file(snapshot_file(snap$dir, "codes", shard$index, snap$clusters[[name]]$k), "rb")
        on.exit(close(con))
        seek(con, 4 * (starts[r] - first))
        readBin(con, "integer", sizes[r])
      })
      d <- record_design(model, record, codes, columns)
      got[[length(got) + 1L]] <- design_rows(d, max(1, from - starts[r]), min(sizes[r], to - starts[r]))
    }
    first <- first + sum(sizes)
  }
  bind_designs(got)
}

read_record <- function(dir, shard, r) {
  con <- file(snapshot_file(dir, "rows", shard$index), "rb")
  on.exit(close(con))
  seek(con, shard$records$offsets[r])
  unserialize(con)
}

# Reads a snapshot shard's rows in order, any number at a time: take(m)
# gives the design of the next m rows (NULL past its last row), as
# read_snapshot() gives them; close() closes its files.
snapshot_cursor <- function(shard, model) {
  snap <- model$snapshot
  rows_con <- file(snapshot_file(snap$dir, "rows", shard$index), "rb")
  codes_con <- if (!is.null(model$cluster)) {
    file(snapshot_file(snap$dir, "codes", shard$index, snap$clusters[[model$cluster]]$k), "rb")
  }
  sizes <- shard$records$rows
  next_record <- 1L
  held <- NULL
  list(
    take = function(m) {
      while (n_rows(held) < m && next_record <= length(sizes)) {
        record <- unserialize(rows_con)
        codes <- if (!is.null(codes_con)) {
          stats::setNames(list(readBin(codes_con, "integer", sizes[next_record])), model$cluster)
        }
        held <<- bind_designs(list(held, record_design(model, record, codes, NULL)))
        next_record <<- next_record + 1L
      }
      got <- min(m, n_rows(held))
      if (got == 0L) return(NULL)
      out <- design_rows(held, 1L, got)
      held <<- design_rows(held, got + 1L, n_rows(held))
      out
    },
    close = function() {
      close(rows_con)
      if (!is.null(codes_con)) close(codes_con)
    })
}

# ---------------------------------------------------------------------------
# Another clustering variable

# The snapshot with clustering variable `name` (a column of the source) added
# to it: the source is read once more, in this session or on the workers;
# each chunk's rows taking part are checked against the snapshot's, row by
# row (their design, outcome, weights, offset and clusters, to the bit),
# and the column's values of those rows written as the snapshot's variable
# k. A source whose rows differ from those the model was fitted to stops
# with an error naming the shard and the block; nothing is added.
snapshot_cluster <- function(model, rows, name) {
  snap <- model$snapshot
  progress <- progress_steps(length(rows$shards), paste("reading", name, "from the source"))
  k <- max(0L, vapply(snap$clusters, `[[`, 0L, "k")) + 1L
  shards <- rows$shards
  starts <- c(0, cumsum(model$counts))[seq_along(model$counts)]
  found <- vector("list", length(shards))
  map_shards(shards, with_only(function(shard, s, start) {
    reread_shard(shard, snap$shards[[s]], model, name, k, starts[s], progress)
  }, snap = snap, model = model, name = name, k = k, starts = starts, progress = progress),
  function(s, part) found[[s]] <<- part$values)
  add_snapshot_cluster(snap, name, found, k)
}

# One shard read again for snapshot_cluster(): its rows taking part compared
# with its snapshot's, and column `name`'s values of those rows written
# record by record as values file k. Returns the distinct values and the
# number of rows.
reread_shard <- function(shard, snap_shard, model, name, k, start, progress) {
  check_snapshot_dir(model$snapshot$dir)
  cursor <- snapshot_cursor(snap_shard, model)
  on.exit(cursor$close(), add = TRUE)
  out <- file(snapshot_file(model$snapshot$dir, "values", snap_shard$index, k), "wb")
  on.exit(close(out), add = TRUE)
  sizes <- snap_shard$records$rows
  written <- 0L
  held <- list()
  held_n <- 0
  found <- NULL
  count <- 0
  read <- 0
  read_shard(shard, function(chunk) {
    d <- chunk_design(model, chunk, shard, name)
    d$at <- read + d$at  # the rows' positions in the shard
    read <<- read + nrow(chunk)
    m <- n_rows(d)
    if (m) {
      check_cluster_values(d$column, name, shard, d$at, "of the shard")
      expected <- cursor$take(m)
      if (!same_rows(d, expected, model)) report_changed_rows(shard, start, count, d, expected, model)
      found <<- add_distinct(found, d$column)
      held[[length(held) + 1L]] <<- plain_cluster_values(d$column)
      held_n <<- held_n + m
      while (written < length(sizes) && held_n >= sizes[written + 1L]) {
        values <- unlist_values(held)
        size <- sizes[written + 1L]
        serialize(values[seq_len(size)], out, xdr = FALSE)
        held <<- if (held_n > size) list(values[-seq_len(size)]) else list()
        held_n <<- held_n - size
        written <<- written + 1L
      }
    }
    count <<- count + m
    progress(0, sprintf("%s: %.0f rows taking part read", shard$label, count))
  }, paste0("reading column '", name, "' again"))
  progress()
  if (count != sum(sizes) || !is.null(cursor$take(1L))) {
    abort("source", shard$label, " has ", count, " rows that take part, but had ", sum(sizes),
          " when the model was fitted: the source changed since the fit. Refit the model to use it as it is now.")
  }
  list(values = distinct_values(found), count = count)
}

# Whether rows read again from the source (`d`, from chunk_design()) are the
# snapshot's (`expected`), to the bit.
same_rows <- function(d, expected, model) {
  if (is.null(expected) || n_rows(expected) != n_rows(d)) return(FALSE)
  same <- identical(d$X, expected$X) && identical(d$y, expected$y) && identical(d$w, expected$w) &&
    identical(d$offset, expected$offset)
  if (same && !is.null(model$cluster)) {
    same <- identical(plain_cluster_values(d$values), model$clusters[expected$cluster])
  }
  same
}

# The first row of `d` that is not `expected`'s, named by its position in
# the shard (among all its rows) and the block that holds it.
report_changed_rows <- function(shard, start, before, d, expected, model) {
  if (is.null(expected) || n_rows(expected) < n_rows(d)) {
    abort("source", shard$label, " has more rows that take part than when the model was fitted: the source ",
          "changed since the fit. Refit the model to use it as it is now.")
  }
  row <- first_changed_row(d, expected, model)
  abort("source", "Row ", format(d$at[row], scientific = FALSE), " of ", shard$label, " (in block ",
        format(ceiling((start + before + row) / block_size), scientific = FALSE), " of the rows taking part) ",
        "is not the row the model was fitted to: the source changed since the fit. Refit the model to use it ",
        "as it is now.")
}

first_changed_row <- function(d, expected, model) {
  differs <- function(a, b) if (is.null(a) && is.null(b)) FALSE else !(a == b) | xor(is.na(a), is.na(b))
  changed <- rowSums(differs(d$X, expected$X), na.rm = TRUE) > 0 | differs(d$y, expected$y) %in% TRUE |
    differs(d$w, expected$w) %in% TRUE | differs(d$offset, expected$offset) %in% TRUE
  if (!is.null(model$cluster)) {
    changed <- changed | !(plain_cluster_values(d$values) == model$clusters[expected$cluster]) %in% TRUE
  }
  which(changed)[1L] %||% 1L
}

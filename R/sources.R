# Row sources: where the rows of a model come from when they are not a data
# frame in memory. A source is a list of shards, each read as consecutive
# chunks of rows in a fixed order; the source's rows are the shards' rows
# one shard after the other. Only one chunk of a shard is held at a time.
#
# A shard is a list with `kind` ("frame", "parquet" or "db"), `label` (how
# errors name it) and what reading it needs. A database shard holds either
# a connection (read in this session only) or a function that opens one
# (which a worker process can call for itself).

#' Rows from Parquet files, databases and shards
#'
#' These functions describe rows that [logit_ls()] reads chunk by chunk
#' instead of holding them in memory: Parquet files, a table or query of a
#' DBI connection, or several such parts ("shards") read as one table in
#' their order. Pass the result as `data`; a dbplyr lazy table
#' (`dplyr::tbl(con, "t")`) may be passed as `data` directly.
#'
#' The rows of a source are its shards' rows one shard after the other,
#' each shard's in its own order: the files' rows in the order of their row
#' groups, a query's in the order the database returns them. A SQL table has
#' no order of its own: give `order_by`, a column (or columns) that orders
#' its rows, or the results may vary with the order the database chooses (a
#' warning says so). A query whose text has an `ORDER BY` is taken as
#' ordered.
#'
#' @param files Paths of Parquet files, read as one table in this order, or
#'   of directories, whose `.parquet` files are taken in the order of their
#'   names. Each file is a shard; it is read one row group at a time (a
#'   row group that takes more than 256 MB in memory is warned of first).
#' @param con A DBI connection, or a function of no arguments that returns
#'   one (and that a worker process can call: see [logit_ls()]'s section on
#'   workers). A connection that the function opens is closed after each
#'   pass.
#' @param table The name of a table (or view) of `con`.
#' @param sql A query, instead of `table`.
#' @param order_by The columns that order the rows of `table` or `sql`: their
#'   names, in order of precedence, each optionally followed by `ASC` or
#'   `DESC` (`c("day", "time DESC")`).
#' @param chunk_rows Rows fetched at a time from the database.
#' @param ... Sources, data frames or lazy tables, as shards in this order.
#' @return An object of class `quorvantis_rows`.
#' @seealso [logit_ls()], whose section "Rows from files, databases and
#'   workers" says how fits from such rows are formed.
#' @examples
#' d <- data.frame(y = rep(c(0, 1, 1, 0), 25), x = seq_len(100) / 100)
#' path <- tempfile(fileext = ".parquet")
#' if (requireNamespace("nanoparquet", quietly = TRUE)) {
#'   nanoparquet::write_parquet(d, path)
#'   fit <- logit_ls(y ~ x, data = parquet_rows(path))
#'   identical(coef(fit), coef(logit_ls(y ~ x, data = shard_rows(d))))
#' }
#' @name row-sources
NULL

#' @rdname row-sources
#' @export
parquet_rows <- function(files) {
  need_package("nanoparquet", "read Parquet files")
  if (!is.character(files) || !length(files) || anyNA(files)) {
    abort("bad_input", "files must be the paths of one or more Parquet files or directories.")
  }
  missing <- files[!file.exists(files)]
  if (length(missing)) abort("source", "Parquet file(s) not found: ", name_list(missing), ".")
  files <- unlist(lapply(files, parquet_files), use.names = FALSE)
  new_rows(lapply(normalizePath(files), function(f) list(kind = "parquet", file = f, label = f)))
}

# A file, or a directory's .parquet files in the order of their names (as
# C sorts them: the same in every locale).
parquet_files <- function(path) {
  if (!dir.exists(path)) return(path)
  files <- list.files(path, pattern = "[.]parquet$", full.names = TRUE)
  files <- files[!dir.exists(files)]
  if (!length(files)) abort("source", "The directory ", path, " holds no .parquet files.")
  files[order(basename(files), method = "radix")]
}

#' @rdname row-sources
#' @export
db_rows <- function(con, table = NULL, sql = NULL, order_by = NULL, chunk_rows = 262144L) {
  need_package("DBI", "read from a database")
  if (!is.function(con) && !methods::is(con, "DBIConnection")) {
    abort("bad_input", "con must be a DBI connection or a function that returns one.")
  }
  if (is.null(table) == is.null(sql)) abort("bad_input", "Give one of table and sql.")
  if (!is.numeric(chunk_rows) || length(chunk_rows) != 1L || !(chunk_rows >= 1)) {
    abort("bad_input", "chunk_rows must be a positive whole number.")
  }
  if (!is.null(order_by)) order_keys(order_by)
  label <- if (is.null(table)) paste0("query '", one_line(sql), "'") else paste0("table '", table, "'")
  ordered <- !is.null(order_by) || (!is.null(sql) && grepl("order\\s+by", sql, ignore.case = TRUE))
  if (!ordered) {
    warn("unordered", "The rows of ", label, " have no defined order: results can vary in their ",
         "last bits with the order the database returns them. Give order_by, or a query with ORDER BY.")
  }
  new_rows(list(list(kind = "db", con = con, table = table, sql = sql, order_by = order_by,
                     chunk_rows = as.integer(chunk_rows), label = label)))
}

#' @rdname row-sources
#' @export
shard_rows <- function(...) {
  parts <- list(...)
  if (!length(parts)) abort("bad_input", "shard_rows() needs at least one shard.")
  new_rows(do.call(c, lapply(parts, function(p) as_rows(p)$shards)))
}

new_rows <- function(shards) structure(list(shards = shards), class = "quorvantis_rows")

#' @export
print.quorvantis_rows <- function(x, ...) {
  cat("Rows from ", length(x$shards), " shard(s):\n", sep = "")
  for (s in x$shards) cat("  ", s$label, "\n", sep = "")
  invisible(x)
}

# Whether `data` is a source of rows rather than a data frame or list:
# a source, or a dbplyr lazy table.
is_row_source <- function(data) inherits(data, c("quorvantis_rows", "tbl_lazy"))

# A source for a source, a data frame (one shard, read in chunks) or a lazy
# table (its connection and rendered query).
as_rows <- function(data) {
  if (inherits(data, "quorvantis_rows")) return(data)
  if (inherits(data, "tbl_lazy")) {
    need_package("dbplyr", "read a lazy table")
    return(db_rows(dbplyr::remote_con(data), sql = as.character(dbplyr::sql_render(data))))
  }
  if (is.data.frame(data)) {
    return(new_rows(list(list(kind = "frame", frame = data, label = "data frame"))))
  }
  abort("bad_input", "A shard must be a data frame, a lazy table or rows from parquet_rows() or db_rows().")
}

one_line <- function(text) {
  text <- gsub("\\s+", " ", trimws(text))
  if (nchar(text) > 60L) paste0(substr(text, 1L, 57L), "...") else text
}

need_package <- function(pkg, what) {
  if (!requireNamespace(pkg, quietly = TRUE)) {
    abort("missing_package", "Package '", pkg, "' is needed to ", what, "; install it with ",
          "install.packages(\"", pkg, "\").")
  }
}

# ---------------------------------------------------------------------------
# Reading

# Calls each(chunk) on the consecutive chunks of a shard's rows, as data
# frames of at most slice_size rows (a larger chunk, such as a large row
# group, is cut into slices: what is built from a chunk then takes the
# memory of a slice), in order. Any failure to read is an error of class
# quorvantis_source that names the shard and says in what (`what`, e.g.
# "the first pass") it happened; nothing read before it is kept by the
# callers (they return no result from a pass that fails).
read_shard <- function(shard, each, what = "a pass over the source") {
  reader <- switch(shard$kind, frame = read_frame, parquet = read_parquet_groups, db = read_query)
  sliced <- function(chunk) {
    n <- nrow(chunk)
    if (n <= slice_size) return(each(chunk))
    visit_rows(n, slice_size, function(at, rows) each(chunk[rows, , drop = FALSE]))
  }
  tryCatch(reader(shard, sliced), error = function(e) {
    if (inherits(e, "quorvantis_error")) stop(e)
    abort("source", "Cannot read ", shard$label, " in ", what, ": ", conditionMessage(e))
  })
}

slice_size <- 65536L

read_frame <- function(shard, each) each(shard$frame)

# A Parquet file row group by row group (nanoparquet reads a row group
# whole), warning first of a row group that takes more than
# large_group_bytes in memory.
read_parquet_groups <- function(shard, each) {
  groups <- parquet_row_groups(shard$file)
  options <- nanoparquet::parquet_options(class = "data.frame")
  warn_large_groups(shard$file, groups)
  if (!length(groups$rows)) return(each(nanoparquet::read_parquet(shard$file, options = options)))
  read_group <- parquet_group_reader()
  for (g in seq_along(groups$rows) - 1L) each(read_group(shard$file, g, options))
}

large_group_bytes <- 2^28

warn_large_groups <- function(file, groups) {
  bytes <- groups$rows * groups$row_bytes
  big <- which(bytes > large_group_bytes)
  if (!length(big)) return(invisible())
  warn("large_row_group", "Row group(s) ", name_list(big, quote = FALSE), " of ", file, " hold up to ",
       format(max(groups$rows[big]), big.mark = ",", scientific = FALSE), " rows, which are read whole: about ",
       format(max(bytes[big]) / 2^30, digits = 2), " GB in memory. Write the file in smaller row groups ",
       "(e.g. nanoparquet::write_parquet(data, file, options = nanoparquet::parquet_options(",
       "num_rows_per_row_group = 65536L))) to read it in less.")
}

# The rows of each row group of a file and an estimate of a row's size in
# memory (8 bytes a column; 16 for text), read from its metadata once per
# version of the file (its path, size and modification time): reading the
# metadata costs more than a pass over a small file. A file changed
# without a new size or time still has its row groups read anew.
parquet_row_groups <- function(file) {
  info <- file.info(file)
  key <- paste(file, info$size, as.numeric(info$mtime))
  known <- parquet_groups_seen[[key]]
  if (!is.null(known)) return(known)
  meta <- nanoparquet::read_parquet_metadata(file)
  leaves <- meta$schema[!is.na(meta$schema$type), , drop = FALSE]
  groups <- list(rows = as.numeric(meta$row_groups$num_rows),
                 row_bytes = sum(ifelse(leaves$type %in% c("BYTE_ARRAY", "FIXED_LEN_BYTE_ARRAY"), 16, 8)))
  shrink_collector(info$size)
  assign(key, groups, envir = parquet_groups_seen)
  groups
}

# nanoparquet's metadata reader allocates a vector the size of the file;
# R's collector then lets that much garbage build up between collections
# (a file of 475 MB made every later pass hold about 500 MB). Each full
# collection shrinks its trigger by about a third, back to R's start size
# of 64 MB after log(size / 64 MB) / log(1.5) of them.
shrink_collector <- function(bytes) {
  times <- ceiling(log(bytes / 2^26) / log(1.5))
  for (i in seq_len(max(0, times))) gc(verbose = FALSE)
}
parquet_groups_seen <- new.env(parent = emptyenv())

# nanoparquet reads one row group with read_parquet_row_group(), which its
# version 0.5 does not export.
parquet_group_reader <- function() {
  reader <- tryCatch(utils::getFromNamespace("read_parquet_row_group", "nanoparquet"),
                     error = function(e) NULL)
  if (is.null(reader)) {
    abort("missing_package", "This version of nanoparquet (", utils::packageVersion("nanoparquet"),
          ") cannot read one row group at a time.")
  }
  reader
}

read_query <- function(shard, each) {
  con <- shard$con
  if (is.function(con)) {
    con <- con()
    on.exit(DBI::dbDisconnect(con), add = TRUE)
  }
  query <- shard_query(shard, con)
  if (is_postgres(con)) return(read_cursor(con, query, shard$chunk_rows, each))
  res <- DBI::dbSendQuery(con, query)
  on.exit(DBI::dbClearResult(res), add = TRUE, after = FALSE)
  first <- TRUE
  repeat {
    chunk <- DBI::dbFetch(res, n = shard$chunk_rows)
    if (nrow(chunk) || first) each(chunk)
    first <- FALSE
    if (DBI::dbHasCompleted(res)) break
  }
}

# PostgreSQL's client library holds a query's whole result in memory: its
# rows are read through a cursor instead, chunk_rows at a time, in a
# read-only transaction. A connection lost during the pass is an error that
# says so, with the rows read before and the server's message.
is_postgres <- function(con) inherits(con, c("PostgreSQLConnection", "PqConnection"))

read_cursor <- function(con, query, chunk_rows, each) {
  DBI::dbBegin(con)
  on.exit(suppressWarnings(try(DBI::dbRollback(con), silent = TRUE)), add = TRUE)
  DBI::dbExecute(con, paste("DECLARE quorvantis_rows NO SCROLL CURSOR FOR", query))
  fetch <- paste("FETCH FORWARD", chunk_rows, "FROM quorvantis_rows")
  first <- TRUE
  read <- 0
  repeat {
    chunk <- fetch_chunk(con, fetch, read)
    if (nrow(chunk) || first) each(chunk)
    first <- FALSE
    read <- read + nrow(chunk)
    if (nrow(chunk) < chunk_rows) break
  }
}

# One FETCH of a cursor: a data frame, or an error when the connection was
# lost (RPostgreSQL then returns NULL with warnings, not an error).
fetch_chunk <- function(con, fetch, read) {
  lost <- function(message) {
    stop("the connection was lost after ", format(read, scientific = FALSE), " rows",
         if (nzchar(message)) paste0(" (", trimws(gsub("\\s+", " ", message)), ")"), call. = FALSE)
  }
  quiet <- file(nullfile(), "w")  # (RPostgreSQL prints the error of its own try() when the server is gone)
  old <- options(try.outFile = quiet)
  on.exit({
    options(old)
    close(quiet)
  })
  chunk <- tryCatch(suppressWarnings(DBI::dbGetQuery(con, fetch)), error = function(e) lost(conditionMessage(e)))
  if (!is.data.frame(chunk)) {
    message <- tryCatch(DBI::dbGetException(con)$errorMsg, error = function(e) "")
    lost(if (is.character(message)) paste(message, collapse = " ") else "")
  }
  chunk
}

# The query of a shard: its SQL, or its table, ordered by `order_by`.
shard_query <- function(shard, con) {
  from <- if (is.null(shard$table)) paste0("(", shard$sql, ") AS quorvantis_rows")
          else DBI::dbQuoteIdentifier(con, shard$table)
  order <- if (length(shard$order_by)) paste(" ORDER BY", order_clause(con, shard$order_by))
  if (is.null(shard$table) && is.null(order)) return(shard$sql)
  paste0("SELECT * FROM ", from, order)
}

# The ORDER BY keys: each a column name, quoted, optionally followed by ASC
# or DESC ("date DESC").
order_clause <- function(con, keys) {
  parsed <- order_keys(keys)
  paste(paste0(DBI::dbQuoteIdentifier(con, parsed$column), parsed$direction), collapse = ", ")
}

order_keys <- function(keys) {
  if (!is.character(keys) || !length(keys) || anyNA(keys)) {
    abort("bad_input", "order_by must be column names, each optionally followed by ASC or DESC.")
  }
  direction <- toupper(sub("^.*?(\\s+(asc|desc))?\\s*$", "\\2", keys, ignore.case = TRUE, perl = TRUE))
  column <- sub("\\s+(asc|desc)\\s*$", "", trimws(keys), ignore.case = TRUE)
  if (any(!nzchar(column))) abort("bad_input", "order_by must be column names, each optionally followed by ASC or DESC.")
  list(column = column, direction = ifelse(nzchar(direction), paste0(" ", direction), ""))
}

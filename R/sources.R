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
#' @param files Paths of Parquet files, read as one table in this order.
#'   Each file is a shard; it is read one row group at a time.
#' @param con A DBI connection, or a function of no arguments that returns
#'   one (and that a worker process can call: see [logit_ls()]'s section on
#'   workers). A connection that the function opens is closed after each
#'   pass.
#' @param table The name of a table (or view) of `con`.
#' @param sql A query, instead of `table`.
#' @param order_by Column names that order the rows of `table` or `sql`.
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
    abort("bad_input", "files must be the paths of one or more Parquet files.")
  }
  missing <- files[!file.exists(files)]
  if (length(missing)) abort("source", "Parquet file(s) not found: ", name_list(missing), ".")
  new_rows(lapply(normalizePath(files), function(f) list(kind = "parquet", file = f, label = f)))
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
# frames, in order. Any failure to read is an error of class
# quorvantis_source that names the shard; nothing read before it is kept by
# the callers (they return no result from a pass that fails).
read_shard <- function(shard, each) {
  reader <- switch(shard$kind, frame = read_frame, parquet = read_parquet_groups, db = read_query)
  tryCatch(reader(shard, each), error = function(e) {
    if (inherits(e, "quorvantis_error")) stop(e)
    abort("source", "Cannot read ", shard$label, ": ", conditionMessage(e))
  })
}

# A data frame in chunks of 262144 rows: the chunks only bound the size of
# the temporaries; results do not depend on them.
read_frame <- function(shard, each) {
  n <- nrow(shard$frame)
  if (n == 0L) return(each(shard$frame))
  visit_rows(n, 262144L, function(at, rows) each(shard$frame[rows, , drop = FALSE]))
}

read_parquet_groups <- function(shard, each) {
  groups <- parquet_row_groups(shard$file)
  options <- nanoparquet::parquet_options(class = "data.frame")
  if (!groups) return(each(nanoparquet::read_parquet(shard$file, options = options)))
  read_group <- parquet_group_reader()
  for (g in seq_len(groups) - 1L) each(read_group(shard$file, g, options))
}

# The number of row groups of a file, read from its metadata once per
# version of the file (its path, size and modification time): reading the
# metadata costs more than a pass over a small file. A file changed without
# a new size or time still has its row groups read anew; a changed number
# of rows is found by the passes' row counts.
parquet_row_groups <- function(file) {
  info <- file.info(file)
  key <- paste(file, info$size, as.numeric(info$mtime))
  known <- parquet_groups_seen[[key]]
  if (!is.null(known)) return(known)
  groups <- nrow(nanoparquet::read_parquet_metadata(file)$row_groups)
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
# read-only transaction.
is_postgres <- function(con) inherits(con, c("PostgreSQLConnection", "PqConnection"))

read_cursor <- function(con, query, chunk_rows, each) {
  DBI::dbBegin(con)
  on.exit(try(DBI::dbRollback(con), silent = TRUE), add = TRUE)
  DBI::dbExecute(con, paste("DECLARE quorvantis_rows NO SCROLL CURSOR FOR", query))
  fetch <- paste("FETCH FORWARD", chunk_rows, "FROM quorvantis_rows")
  first <- TRUE
  repeat {
    chunk <- DBI::dbGetQuery(con, fetch)
    if (nrow(chunk) || first) each(chunk)
    first <- FALSE
    if (nrow(chunk) < chunk_rows) break
  }
}

shard_query <- function(shard, con) {
  from <- if (is.null(shard$table)) paste0("(", shard$sql, ") AS quorvantis_rows")
          else DBI::dbQuoteIdentifier(con, shard$table)
  order <- if (length(shard$order_by)) {
    paste(" ORDER BY", paste(DBI::dbQuoteIdentifier(con, shard$order_by), collapse = ", "))
  }
  if (is.null(shard$table) && is.null(order)) return(shard$sql)
  paste0("SELECT * FROM ", from, order)
}

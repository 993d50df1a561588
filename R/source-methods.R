# Methods of fits to rows read from a source ("logit_ls_rows", "logit_ml_rows"): what needs
# only the coefficients and the p x p and per-cluster sums the fit keeps.
# Their summaries print as those of in-memory fits.

# Methods of fits to rows read from a source that differ
# from those of fits in memory: printing, predictions and the values of
# the source's rows written to a file, and glance(). Their inference
# (vcov(), summary(), confint(), tidy(), coeftest(), the tests) is that of
# every fit of the package (R/inference-methods.R).

#' Methods for fits to rows read from a source
#'
#' A [logit_ls()] fit to rows read from Parquet files, a database or shards
#' ([row-sources]) keeps its coefficients, the bread and meat of its last
#' pass and a snapshot of its rows on local disk (see [logit_ls()]), not the
#' rows in memory. Its inference is that of every fit of the package, with
#' the same arguments and meanings ([vcov.logit_ls()]): `vcov()`,
#' `summary()`, `confint()`, `tidy()`, `lmtest::coeftest()`, [vcov_hc()],
#' [vcov_cl()], [robust_table()], [robust_coef_test()] and
#' [robust_wald_test()] take `type` (HC0-HC5, CR0-CR3) and `cluster`
#' (`NULL` for none, the fit's clustering column by default, or other
#' columns of the source: `cluster = ~ firm` or, for two-way clustering,
#' `~ firm + year`). A clustering the fit does not hold yet reads the
#' source once more, for that column, and checks that its rows are those
#' the model was fitted to.
#'
#' @param x,object A fit from [logit_ls()] on a source.
#' @param digits Significant digits to print.
#' @param ... Unused.
#' @name logit_ls_rows-methods
NULL

#' @rdname logit_ls_rows-methods
#' @export
print.quorvantis_source_fit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("\nCall:\n", paste(deparse(x$call), sep = "\n", collapse = "\n"), "\n\n", sep = "")
  model <- model_of(x)
  cat(model$title, ", from ", length(x$rows$shards), " shard(s)\n\nCoefficients:\n", sep = "")
  print.default(format(x$coefficients, digits = digits), print.gap = 2L, quote = FALSE)
  cat(sprintf("\n%.0f rows, %s %s; %s after %d iterations\n", x$nobs, tolower(model$objective_label),
              format(deviance.quorvantis_fit(x), digits = digits), fit_status(x), x$iter))
  invisible(x)
}

#' @rdname logit_ls_rows-methods
#' @param newdata The rows to predict for: a data frame, or rows from files,
#'   databases or shards (by default the fit's own rows).
#' @param type For `predict()`: `"response"` (the fitted means) or `"link"`
#'   (the linear predictor).
#' @param file For rows that are not a data frame: the Parquet file that the
#'   values are written to, one row (column `fit`, or `residual`) per row of
#'   the rows in their order (`NA` where a variable is `NA`), chunk by chunk.
#'   It is written under a temporary name and renamed when complete, so a
#'   pass that fails leaves no file.
#' @return `predict()`, `fitted()` and `residuals()`: the values for a data
#'   frame; for other rows, invisibly, the written file as rows
#'   ([parquet_rows()]).
#' @export
predict.quorvantis_source_fit <- function(object, newdata = object$rows, type = c("response", "link"), file = NULL, ...) {
  type <- match.arg(type)
  if (is.data.frame(newdata) && is.null(file)) {
    return(chunk_predictions(object, newdata, list(label = "newdata"), type))
  }
  write_chunks(newdata, file, "fit", function(chunk, shard) chunk_predictions(object, chunk, shard, type))
}

#' @rdname logit_ls_rows-methods
#' @export
fitted.quorvantis_source_fit <- function(object, file = NULL, ...) predict.quorvantis_source_fit(object, file = file)

#' @rdname logit_ls_rows-methods
#' @export
residuals.quorvantis_source_fit <- function(object, file = NULL, ...) {
  write_chunks(object$rows, file, "residual", function(chunk, shard) {
    y <- with_shard(shard, eval(object$formula[[2L]], chunk, object$source_model$env))
    as.double(y) - chunk_predictions(object, chunk, shard, "response")
  })
}

# Writes value(chunk, shard), a vector per chunk, as column `name` of a
# Parquet file, chunk by chunk in the rows' order: under a temporary name,
# renamed when every chunk is written.
write_chunks <- function(rows, file, name, value) {
  rows <- as_rows(rows)
  if (is.null(file)) {
    abort("bad_input", "Values for rows read from a source are written to a file: give file, ",
          "the path of a Parquet file.")
  }
  need_package("nanoparquet", "write Parquet files")
  partial <- tempfile(".partial-", tmpdir = dirname(file), fileext = ".parquet")
  on.exit(unlink(partial))
  first <- TRUE
  for (shard in rows$shards) {
    read_shard(shard, function(chunk) {
      out <- stats::setNames(data.frame(value(chunk, shard)), name)
      if (first) nanoparquet::write_parquet(out, partial) else nanoparquet::append_parquet(out, partial)
      first <<- FALSE
    })
  }
  if (!file.rename(partial, file)) abort("source", "Cannot write ", file, ".")
  invisible(parquet_rows(file))
}

# The predictions for every row of a chunk, in order (NA where the design
# has an NA), at the fit's coefficients, with the fitted means' arithmetic.
chunk_predictions <- function(fit, chunk, shard, type) {
  model <- fit$source_model
  terms <- stats::delete.response(model$terms)
  attr(chunk, "row.names") <- .set_row_names(nrow(chunk))
  frame <- with_shard(shard, stats::model.frame(terms, chunk, na.action = stats::na.pass, xlev = model$xlev))
  checked_kinds(model$kinds, frame_kinds(frame), shard, "in the rows the model was fitted to")
  X <- chunk_matrix(model, terms, frame, shard, "the fit's")
  off <- added_offsets(stats::model.offset(frame), if (!is.null(model$offset)) eval(model$offset, chunk, model$env))
  d <- list(X = X, offset = if (!is.null(off)) as.double(off))
  beta <- unname(fit$coefficients)
  if (type == "link") ordered_predictor(d$X, beta, d$offset) else block_means(d, beta)
}

#' @rdname logit_ls_rows-methods
#' @exportS3Method generics::glance
glance.quorvantis_source_fit <- function(x, ...) {
  out <- data.frame(nobs = x$nobs, df.residual = x$df.residual, deviance = deviance.quorvantis_fit(x),
                    sigma = sigma.quorvantis_fit(x), converged = x$converged, iter = x$iter,
                    vcov.type = x$type,
                    clusters = if (is.null(x$cluster_label)) NA_integer_ else length(x$source_model$clusters),
                    shards = length(x$rows$shards))
  with_ml_statistics(x, out)
}

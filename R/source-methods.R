# Methods of fits to rows read from a source ("logit_ls_rows"): what needs
# only the coefficients and the p x p and per-cluster sums the fit keeps.
# Their summaries print as those of in-memory fits.

#' Methods for fits to rows read from a source
#'
#' A [logit_ls()] fit to rows read from Parquet files, a database or shards
#' ([row-sources]) keeps its coefficients, the bread and meat of its last
#' pass and, with clusters, each cluster's score sums, but not the rows.
#' `vcov()` gives HC0-HC5 (HC2-HC5 read the source once more, HC5 twice) and,
#' with the fit's clusters, CR0-CR3 (CR2 and CR3 read it once more);
#' [robust_coef_test()] and [robust_wald_test()] take such fits too (the HTZ
#' test with the fit's clusters only). `summary()` and `confint()`
#' use it, with t tests on Satterthwaite's degrees of freedom for CR2, G - 1
#' for the other cluster-robust types and n - k without clusters, as for
#' in-memory fits.
#'
#' @param object,x A fit from [logit_ls()] on a source.
#' @param type The covariance type; by default the fit's (HC3, or CR2 with
#'   clusters). An HC type on a fit with clusters ignores them.
#' @param cadjust With clusters: whether to multiply by G / (G - 1) (NULL:
#'   the type's own choice).
#' @param parm,level As for [confint()].
#' @param digits Significant digits to print.
#' @param ... Unused.
#' @name logit_ls_rows-methods
NULL

#' @rdname logit_ls_rows-methods
#' @export
vcov.logit_ls_rows <- function(object, type = NULL, cadjust = NULL, ...) {
  S <- source_vcov(object, type, cadjust)
  attr(S, "type") <- NULL
  S
}

#' @rdname logit_ls_rows-methods
#' @export
summary.logit_ls_rows <- function(object, type = NULL, cadjust = NULL, ...) {
  V <- source_vcov(object, type, cadjust)
  resolved <- attr(V, "type")
  attr(V, "type") <- NULL
  clustered <- resolved$record$clustered
  rule <- df_rule_of(resolved$record, as.integer(clustered))
  df <- switch(rule, Satterthwaite = robust_coef_test(object, type = resolved$record$name, cadjust = cadjust)$df,
               "G - 1" = object$G - 1, "n - k" = object$df.residual)
  structure(list(call = object$call, coefficients = coefficient_table(object$coefficients, V, df),
                 aliased = rep(FALSE, length(object$coefficients)), vcov = V,
                 inference = type_label(resolved), df_label = rule,
                 rss = object$rss, sigma = sqrt(object$rss / object$df.residual),
                 df.residual = object$df.residual, nobs = object$n, iter = object$iter,
                 converged = object$converged, relative_change = object$relative_change,
                 clusters = if (clustered) object$G),
            class = "summary.logit_ls")
}

#' @rdname logit_ls_rows-methods
#' @export
confint.logit_ls_rows <- function(object, parm, level = 0.95, type = NULL, ...) {
  table <- summary.logit_ls_rows(object, type)$coefficients
  if (!missing(parm)) table <- table[parm, , drop = FALSE]
  q <- stats::qt((1 + level) / 2, table[, "df"])
  ci <- cbind(table[, "Estimate"] - q * table[, "Std. Error"], table[, "Estimate"] + q * table[, "Std. Error"])
  dimnames(ci) <- list(rownames(table), sprintf("%s %%", format(100 * c(1 - level, 1 + level) / 2, trim = TRUE)))
  ci
}

#' @rdname logit_ls_rows-methods
#' @export
print.logit_ls_rows <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("\nCall:\n", paste(deparse(x$call), sep = "\n", collapse = "\n"), "\n\n", sep = "")
  cat("Least squares with a logistic mean, from ", length(x$rows$shards), " shard(s)\n\nCoefficients:\n", sep = "")
  print.default(format(x$coefficients, digits = digits), print.gap = 2L, quote = FALSE)
  cat(sprintf("\n%.0f rows, residual sum of squares %s; %s after %d iterations\n", x$n,
              format(x$rss, digits = digits), if (x$converged) "converged" else "NOT converged", x$iter))
  invisible(x)
}

#' @export
nobs.logit_ls_rows <- function(object, ...) object$n

#' @export
df.residual.logit_ls_rows <- function(object, ...) object$df.residual

#' @export
deviance.logit_ls_rows <- function(object, ...) object$rss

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
predict.logit_ls_rows <- function(object, newdata = object$rows, type = c("response", "link"), file = NULL, ...) {
  type <- match.arg(type)
  if (is.data.frame(newdata) && is.null(file)) {
    return(chunk_predictions(object, newdata, list(label = "newdata"), type))
  }
  write_chunks(newdata, file, "fit", function(chunk, shard) chunk_predictions(object, chunk, shard, type))
}

#' @rdname logit_ls_rows-methods
#' @export
fitted.logit_ls_rows <- function(object, file = NULL, ...) predict.logit_ls_rows(object, file = file)

#' @rdname logit_ls_rows-methods
#' @export
residuals.logit_ls_rows <- function(object, file = NULL, ...) {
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
  X <- chunk_matrix(model, terms, frame, shard, "the fit's")
  off <- added_offsets(stats::model.offset(frame), if (!is.null(model$offset)) eval(model$offset, chunk, model$env))
  d <- list(X = X, offset = if (!is.null(off)) as.double(off))
  beta <- unname(fit$coefficients)
  if (type == "link") ordered_predictor(d$X, beta, d$offset) else block_means(d, beta)
}

#' @rdname logit_ls_rows-methods
#' @param conf.int,conf.level For `tidy()`: whether to add confidence
#'   intervals, and their level.
#' @exportS3Method generics::tidy
tidy.logit_ls_rows <- function(x, conf.int = FALSE, conf.level = 0.95, type = NULL, ...) {
  table <- summary.logit_ls_rows(x, type)$coefficients
  out <- data.frame(term = rownames(table), estimate = unname(table[, 1L]), std.error = unname(table[, 2L]),
                    statistic = unname(table[, 3L]), df = unname(table[, 4L]), p.value = unname(table[, 5L]))
  if (conf.int) {
    ci <- confint.logit_ls_rows(x, level = conf.level, type = type)
    out$conf.low <- unname(ci[, 1L])
    out$conf.high <- unname(ci[, 2L])
  }
  out
}

#' @rdname logit_ls_rows-methods
#' @exportS3Method generics::glance
glance.logit_ls_rows <- function(x, ...) {
  data.frame(nobs = x$n, df.residual = x$df.residual, deviance = x$rss,
             sigma = sqrt(x$rss / x$df.residual), converged = x$converged, iter = x$iter,
             vcov.type = x$type, clusters = if (is.null(x$cluster_label)) NA_integer_ else x$G,
             shards = length(x$rows$shards))
}

# The fitter: least squares with a logistic mean. logit_ls() builds the
# model's data from a formula (R/model-frame.R), fit_design() fits it (the
# rows and columns that take part, the start, and the iteration of
# R/gauss-newton.R), and the fit object carries its robust covariance's
# type and clusters (R/choice.R).

#' Least-squares fit of a logistic-mean model, with robust inference
#'
#' `logit_ls()` fits the coefficients \eqn{\beta} of the model
#' \eqn{E(y_i) = \mathrm{plogis}(x_i^\top \beta)}{E(y_i) = plogis(x_i' beta)}
#' by (weighted) least squares, minimising
#' \deqn{S(\beta) = \sum_i w_i \{y_i - \mathrm{plogis}(x_i^\top \beta)\}^2,}{S(beta) = sum_i w_i (y_i - plogis(x_i' beta))^2,}
#' the model that `glm(family = gaussian(link = "logit"))` and
#' `nls(y ~ plogis(...))` fit. It needs no start values, and its methods
#' ([summary()][summary.logit_ls], [vcov()][vcov.logit_ls],
#' [confint()][confint.logit_ls], [predict()][predict.logit_ls], ...) use
#' the robust covariance of the `type` and `cluster` stored with the fit.
#'
#' The outcome may be binary (numeric, integer or logical) or fractional: any
#' values in \eqn{[0, 1]}. The formula is handled as [glm()] handles it:
#' factors, interactions, `offset()` terms, `contrasts`, `subset` and
#' `na.action` all work the same way. Rows of weight zero take no part in the
#' fit (they get fitted values all the same).
#'
#' @section Algorithm and convergence:
#' From the start, each iteration takes a Gauss-Newton step
#' \eqn{\delta = A^{-1} g} with
#' \eqn{A = \sum_i w_i d_i d_i^\top}{A = sum_i w_i d_i d_i'},
#' \eqn{d_i = x_i \mu_i (1 - \mu_i)} and
#' \eqn{g = \sum_i w_i (y_i - \mu_i) d_i}{g = sum_i w_i (y_i - mu_i) d_i}.
#' \eqn{A} is the bread that the package's native kernel computes (times
#' \eqn{n}), in its fixed order of operations. When a step does not lower
#' \eqn{S}, it is damped (Levenberg-Marquardt:
#' \eqn{(A + \lambda\, \mathrm{diag}(A)) \delta = g}{(A + lambda diag(A)) delta = g},
#' \eqn{\lambda} raised tenfold until \eqn{S} falls, and lowered again after
#' each success), so every accepted step lowers \eqn{S}. Where Gauss-Newton
#' steps contract the relative change (below) slowly, as on small data with
#' large residuals or fitted means near 0 and 1, the next step is Newton's,
#' with the full Hessian (its curvature term from two more calls of the same
#' kernel), when that is positive definite.
#'
#' The default start is all coefficients 0 (fitted means of 1/2, or
#' `plogis(offset)`). On large data (from 160000 rows, or 4000 per
#' coefficient) the full fit starts instead from the estimates of fits to
#' every 64th and then every 8th row, which cost a fraction of one pass over
#' all rows and leave a few iterations on all of them; a subsample that does
#' not identify every coefficient, or whose fit does not converge, is not
#' used.
#'
#' The fit has converged when the relative change
#' \deqn{c = \sqrt{\delta^\top A \delta / S(\beta)}}{c = sqrt(delta' A delta / S(beta))}
#' of the undamped step is at most `tol` (default \eqn{10^{-10}}): \eqn{c}
#' is the size of the change in the (linearised) fitted means that one more
#' step would make, relative to the residuals (the "relative offset" of
#' Bates and Watts, which [nls()] also uses). It is zero exactly where the
#' gradient is, does not depend on the scale of the columns of the design,
#' and the coefficients' relative error is of its order. Below about
#' \eqn{6 \times 10^{-8}} the change is beyond what double precision resolves
#' in \eqn{S}: steps there are taken without comparing \eqn{S}, and when
#' \eqn{c} stops falling (by at least half per step) the fit has converged as
#' far as the arithmetic allows. The coefficients returned are those of the
#' last evaluation, at which \eqn{c} was computed, so that they, the fitted
#' values and the covariance belong together.
#'
#' \eqn{A} is computed afresh at each iteration until steps are small and
#' fast: once \eqn{c} is at most \eqn{10^{-3}} and fell tenfold or more
#' over the last step, the \eqn{A} of the last computation is kept (it
#' differs from the current one by about \eqn{c} relative, so the steps
#' still contract fast, and the \eqn{c} it gives is within a factor
#' \eqn{1 \pm c}{1 +- c} of the current one's); a kept \eqn{A} whose step
#' does not contract \eqn{c} tenfold is replaced at once. On large data this
#' spares all but two or three of the passes that compute \eqn{A}.
#'
#' A fit that does not converge within `maxit` iterations warns, with the
#' number of iterations and the last relative change, and has
#' `converged = FALSE`. A fit whose fitted means reach 0 or 1 in floating
#' point (to within the machine epsilon: a linear predictor beyond about
#' \eqn{\pm 36}) warns that it is saturated: those rows carry no information
#' on the coefficients (their score vanishes), and the coefficients may be
#' infinite, as when the linear predictor separates the outcomes.
#'
#' @section Quasi-separation:
#' When a combination of the columns is at least 0 on every row with
#' \eqn{y = 1}, at most 0 on every row with \eqn{y = 0} and not 0 on some
#' (as when a cell of a factor, or of an interaction, has outcomes all 0 or
#' all 1), the sum of squares falls without bound along it: the
#' least-squares estimates are infinite (glm's too, which reports finite
#' standard errors and confident tests of them). The iterations then move the
#' linear predictor of those rows by about 1 a step towards their outcomes
#' while the relative change falls, so that it can fall below `tol` (or
#' below what the arithmetic resolves) although the fit is not at a
#' minimum. A fit is therefore not called converged, and warns of
#' quasi-separation (a warning of class `quorvantis_separation`, which names
#' the cells of the model frame's factors or the rows concerned and the
#' coefficients that grow), when at its last coefficients the next step
#' would still move the linear predictor of rows whose fitted means are
#' within \eqn{10^{-3}} of their outcome (0 or 1) by 0.1 or more towards
#' it, and those moves have not shrunk to half their size in four
#' iterations (at a minimum they shrink; under quasi-separation they stay
#' near 1 a step). A fit that runs out of iterations with such rows (as
#' under complete separation, where \eqn{S} falls to 0 and the relative
#' change stays near 1) warns that it did not converge, naming them. The
#' rows and coefficients are kept in the fit's `separation` component, with
#' the coefficients that the other rows do not identify (`unidentified`:
#' those whose direction does not lie in the span of the other rows; they
#' run to infinity with the rest of the fit finite). Such a fit refuses its
#' inference on every route, with an error of class
#' `quorvantis_separation` that names those coefficients and the cells or
#' rows: `vcov()`, `summary()`, `confint()`, `predict()` with standard
#' errors, `tidy()`, `lmtest::coeftest()`, the tests, `robust_table()`,
#' `vcov_hc()`, `vcov_cl()`, sandwich's estimators (through `bread()`),
#' clubSandwich's and marginaleffects'. Fits to sources of several blocks
#' check their rows running to 0 or 1 as fits in memory do, in the pass that
#' evaluates them (one more pass when more than 65536 rows are near 0 or 1).
#'
#' @section Rank-deficient designs and extreme scales:
#' Columns of the design that are linear combinations of earlier columns on
#' the rows of non-zero weight are aliased: their coefficients are `NA`, as
#' in [glm()], and the fit uses the other columns. The check is a pivoted QR
#' decomposition (LINPACK's limited pivoting, as [glm()] uses) of the
#' first Gauss-Newton matrix (the weighted cross-product of the scores at
#' the start) scaled to unit diagonal, with tolerance \eqn{10^{-13}}; when
#' that matrix is not regular, the weighted cross-product of the design
#' itself decides. On the design that is a relative tolerance of about
#' \eqn{3 \times 10^{-7}} (glm's is \eqn{10^{-11}}), so columns that are
#' collinear to within that are aliased here and not by glm. Centre and
#' scale such columns.
#'
#' A column whose squares overflow or underflow in the cross-products (values
#' beyond about \eqn{10^{38}}, or all below about \eqn{10^{-38}}) is fitted
#' on a scale changed by a power of two, which changes no bit of the
#' linear predictor or the fitted means, and its coefficient is scaled back
#' (exactly, where it is a double). The robust covariance of such a
#' coefficient is usually beyond the range of doubles: [vcov()][vcov.logit_ls]
#' and the methods built on it then stop with an error that says so.
#' Rescale the variable (say, to thousands or millions) to have both.
#'
#' @section Reproducibility:
#' The bread \eqn{A} comes from the native kernel, identical to the last bit
#' on every instruction-set path, compiler and set of flags. The rest of an
#' iteration is R arithmetic: the linear predictor and the gradient through
#' BLAS (`%*%`, `crossprod()`, always the BLAS routines whatever
#' `options("matprod")` says), \eqn{S} through `sum()`, the step through
#' LAPACK on a \eqn{p \times p}{p x p} matrix and the fitted means through
#' [plogis()] (the platform's `exp()`). All of it is deterministic on one
#' machine: a fit's coefficients, fitted values and covariances are identical
#' bit for bit on every instruction-set path and build of the package there.
#' Across machines they are as reproducible as R's BLAS, LAPACK, `sum()` and
#' `exp()` are: in practice they agree to about \eqn{10^{-15}} relative.
#'
#' @section Rows from files, databases and workers:
#' `data` may also be rows that are not in memory: Parquet files or
#' directories of them ([parquet_rows()]), a table or query of a DBI
#' connection ([db_rows()], or a dbplyr lazy table such as
#' `dplyr::tbl(con, "t")`), or several such shards ([shard_rows()]). The
#' formula works as on a data frame: factors (their levels collected from
#' every row of the source, not from the first chunk; a text column's levels
#' are sorted, as [factor()] sorts them), interactions, `offset()` terms,
#' `weights`, `subset` and `na.action` (`na.omit`, `na.exclude` or
#' `na.fail`) given as expressions in the source's columns, and `cluster` as
#' one column (`cluster = ~ id`; as in memory, a row that takes part must
#' have one: an `NA` is an error naming the shard), in any order of rows.
#' The result is a fit of class `"logit_ls_rows"` ([logit_ls_rows-methods])
#' whose inference takes the arguments of in-memory fits with the same
#' meanings: `vcov()`, `summary()`, `confint()`, `tidy()`,
#' `lmtest::coeftest()`, [vcov_hc()], [vcov_cl()], [robust_table()],
#' [robust_coef_test()] and [robust_wald_test()] take any `type` and
#' `cluster` (`NULL`, the fit's column, or other columns of the source such as
#' `~ firm + year`).
#'
#' \strong{A source is read once.} The first pass reads every shard, chunk by
#' chunk (a Parquet row group, or `chunk_rows` rows of a query, in slices of
#' at most 65536 rows), collects the levels, the rows that take part and the
#' clusters, and writes the design of the rows that take part (with their
#' outcomes, weights, offsets and clusters) to a snapshot on local disk: a
#' directory in the session's temporary directory (or in
#' `getOption("quorvantis.snapshot_dir")`), removed when the fit is garbage
#' collected or the session ends. Every later pass (the fit's iterations,
#' HC2-HC5, CR2, CR3, the small-sample tests) reads the snapshot, never the
#' source: a file rewritten, a table updated or a connection closed after the
#' fit changes nothing the fit computes, and a database is read once. The
#' snapshot takes \eqn{8 (p + 1)} bytes per row taking part for the design
#' and outcome, 8 more each for weights and an offset and 4 per clustering
#' column (920 MB for \eqn{10^7} rows, 10 coefficients and a clustering
#' column); writing it costs about a fifth of the first pass (1 s of 4.5 s
#' at \eqn{10^7} rows from 16 Parquet files). A clustering the fit does not hold yet
#' (`vcov(fit, cluster = ~ firm)`) reads the source once more, for that
#' column, and checks that every row taking part is the one the model was
#' fitted to (its design, outcome, weight, offset and cluster, to the bit):
#' a source that changed since the fit stops the call with an error that
#' names the shard, the first row that differs and its block. A fit saved
#' and read in another session no longer has its snapshot: what it computed
#' before it was saved is kept in it, anything else is an error that says
#' so. `predict()`, `fitted()` and `residuals()` read the rows as they are
#' when called, as new data.
#'
#' The fit starts from the fit to 16 pieces of 4096 rows spread evenly over
#' the rows that take part (read from the snapshot), and takes the
#' iterations of in-memory fits (see "Algorithm and convergence" and
#' "Quasi-separation"): each evaluation is one pass giving the
#' Gauss-Newton matrix, the gradient, \eqn{S} and the meat in one call of
#' the native kernel; a Newton step makes one more pass; a few passes in
#' all. A source of no more than 65536 rows taking part is one block: it is
#' fitted, and its covariances and tests computed, as the same rows in a
#' data frame in memory, and gives their bits (the fit, HC0-HC5, CR0-CR3,
#' Satterthwaite and HTZ), whatever source or chunks deliver it.
#'
#' Every sum over rows is formed in one fixed order: the rows that take part,
#' in the source's order, are cut into blocks of 65536 from the first; each
#' block's sums are the kernel's (or, per cluster, [rowsum()]'s, in row
#' order), and blocks are added in block order. The chunks a source
#' delivers, the files or queries it is cut into and the workers that read
#' them do not move a block, so the coefficients, \eqn{S} and every covariance
#' are identical bit for bit for the same rows in the same order, from a data
#' frame (as `shard_rows(df)`), SQLite, PostgreSQL, duckdb or Parquet, and
#' for any number of workers. The linear predictor is summed column by
#' column per row, not by BLAS. What can differ across machines is the
#' platform's `exp()`, the LAPACK solve of each \eqn{p \times p}{p x p}
#' step and the start (an in-memory fit, through BLAS), as for in-memory
#' fits (see "Reproducibility"); workers on other machines change no bit,
#' since the leader takes the steps. A data frame of more than one block
#' passed as itself is fitted in memory by the iterations above, which end at
#' the same minimum (to the tolerance) by a different, faster path: its bits
#' are then not those of `shard_rows(df)`.
#'
#' A SQL table has no order of its own: give `order_by` to [db_rows()] (or
#' `dplyr::arrange()` a lazy table), or the last bits can vary with the order
#' the database returns rows in (a warning says so). RPostgreSQL's
#' `dbWriteTable()` writes doubles as text of 15 significant digits, which
#' changes their last bits; the rows read back are then not the same rows.
#' A connection lost during a pass is an error that says in which pass and
#' after how many rows.
#'
#' Speed (`bench/results-sources.md`): fit + CR2 from 16 Parquet files of
#' \eqn{10^7} rows takes about 1.5 times the fit + CR2 of the same rows in a
#' data frame, and a fit from a PostgreSQL table in place about as long as
#' `DBI::dbGetQuery()` of the table followed by the fit in memory. A pass
#' makes R allocate tens of MB per block of rows; in a session that holds
#' little else, starting R with a larger vector heap (`R_VSIZE=1G` in the
#' environment, or `R --min-vsize=1G`) spares some of its garbage
#' collections; future's workers inherit the setting from the environment.
#'
#' Memory: a chunk, a block of rows and what is \eqn{p \times p}{p x p} or
#' per cluster. A Parquet row group is read whole (nanoparquet reads no less),
#' so a file of large row groups costs their size: a row group that takes
#' more than 256 MB is warned of first, with its size (one row group of
#' \eqn{10^7} rows of 11 columns: 1.2 GB at the peak, against 0.24 GB in row
#' groups of 65536 rows). For CR0, CR1 and CR1S \eqn{G p} doubles of
#' per-cluster scores; for CR2, CR3 and the small-sample tests with clusters
#' \eqn{G (p (p + 1) / 2 + p)} doubles, which the pass that fills them takes
#' about twice of at its peak (measured with \eqn{G = 10^6} clusters and
#' \eqn{p = 10} at \eqn{10^7} rows: 1.2 GB in all, of which 0.52 GB the
#' sums). That array is made before the pass that fills it: when it does not
#' fit, R's "cannot allocate vector" error comes before any row is read, and
#' nothing is returned.
#'
#' Workers: with the future package and a [future::plan()] of more than one
#' worker (multisession, a cluster of machines, or a scheduler through
#' future.batchtools), the shards are cut into one run of consecutive shards
#' per worker (of about as many rows each), and each run's part of a pass is
#' a future; the package never sets a plan. In the first pass each worker
#' reads its own shards and writes their snapshot into the fit's snapshot
#' directory, which the workers must therefore see: on one machine they do;
#' workers on other machines need a directory they share with the session,
#' given as `options(quorvantis.snapshot_dir = )` (a worker that cannot see
#' it stops the fit with an error that says so). In the later passes each
#' worker reads its runs' snapshot and completes the blocks that straddle
#' two of its shards, so rows pass through the leader only at the run's two
#' ends (fewer than 65536 rows each); it returns its blocks' sums, which the
#' leader adds in block order. A run's block sums wait on the leader until it
#' is collected, with at most one run per worker in flight; where they are
#' per cluster (up to min(G, 65536) rows per block, for the clusters' sums of
#' CR0-CR3), runs are cut so that one holds at most 64 MB of them, or a
#' single shard's (one session holds one block's). A database shard for
#' workers needs a function that opens its connection
#' (`db_rows(function() DBI::dbConnect(...), ...)`), carrying any variable it
#' needs (a function that reads a variable of the global environment, which
#' a worker does not have, is refused before the pass, naming it). A shard
#' that cannot be read or fails on its worker stops the fit with an error
#' that names it, and nothing partial is returned. The same blocks would run
#' as Spark tasks through sparklyr's `spark_apply()` over partitions: an
#' ordered first pass giving each partition's number of rows, then each
#' task returning its blocks' sums and its two ends, added in partition
#' order as here (not provided: Spark cannot be installed where this package
#' is built and tested).
#'
#' @section Progress:
#' Long work reports its progress through the progressr package, when it is
#' installed: every pass over a source (the first by shard, with the rows
#' read so far; every later one by block, also on future's workers), the
#' iterations of a fit of a million rows or more in memory, CR2 and CR3 with
#' more than 16384 clusters of several rows, and the small-sample tests' rows
#' alone in their cluster when there are a million or more. Nothing is shown
#' unless the user asks for it, as progressr's users do:
#' `progressr::handlers(global = TRUE)` for the session, or
#' `progressr::with_progress(logit_ls(...))` around a call.
#'
#' @param formula A model formula, as for [glm()]: the outcome on the left,
#'   the linear predictor on the right (with `offset()` terms if needed).
#' @param data A data frame (or anything [model.frame()] takes) holding the
#'   variables of the formula, the weights and the clusters; or rows from
#'   files, databases or shards (see "Rows from files, databases and
#'   workers").
#' @param weights Optional prior weights: finite and non-negative; rows of
#'   weight zero take no part in the fit.
#' @param subset,na.action As for [glm()]: the rows to use, and what to do
#'   with rows with `NA`s (by default `getOption("na.action")`).
#' @param cluster `NULL` (default) for heteroskedasticity-robust inference, or
#'   the clusters, in any form [vcov_cl()] accepts (a vector, a factor, a
#'   one-sided formula such as `~ id` looked up in `data`, or a data frame of
#'   several clustering variables; for rows from a source, one of its
#'   columns). Stored with the fit and used by its methods.
#' @param type The type of robust covariance the methods use by default:
#'   with a cluster `"CR2"` (default), `"CR0"`, `"CR1"`, `"CR1S"` or `"CR3"`
#'   (see [vcov.logit_ls()]); without one `"HC3"` (default) or any of
#'   `"HC0"` to `"HC5"`. An HC name with a cluster is an error: the fit's
#'   methods read HC names as heteroskedasticity-robust, and would set the
#'   clusters aside; sandwich's clustered `"HC0"` to `"HC3"` are `"CR1"`,
#'   `"CR1S"`, `"CR2"` and `"CR3"`.
#' @param start Optional start values, one per column of the design matrix
#'   (those of aliased columns are not used). By default all zero, or on
#'   large data fits to subsamples (see "Algorithm and convergence").
#' @param control A list of settings: `tol` (default `1e-10`), the
#'   convergence tolerance on the relative change; `maxit` (default 100), the
#'   maximum number of iterations; `trace` (default `FALSE`), `TRUE` to report
#'   each iteration. See [logit_ls_control()].
#' @param offset Optional offset on the scale of the linear predictor, as for
#'   [glm()] (added to any `offset()` terms of the formula).
#' @param contrasts Optional list of contrasts for factors, as for [glm()].
#' @return An object of class `"logit_ls"`, a list with (among others)
#'   `coefficients` (`NA` for aliased columns), `fitted.values`,
#'   `linear.predictors`, `rss` (the residual sum of squares \eqn{S}),
#'   `df.residual`, `rank`, `iter`, `converged`, `relative_change`, `type`
#'   and `cluster` (the clusters lined up with the model's rows, or `NULL`),
#'   `x` (the design matrix), `y`, `prior.weights` (`NULL` without weights),
#'   `model` (the model frame), `terms`, `call`, `na.action` and `separation`
#'   (`NULL`, or the rows that run to 0 or 1 and the coefficients that grow,
#'   with `confirmed` `TRUE` for a quasi-separation and `FALSE` for a fit
#'   that ran out of iterations with such rows). Per-row
#'   vectors are named by the data's row names, except when those are the
#'   automatic `1..n` (unlike [glm()], which names them `"1"`, `"2"`, ...: a
#'   string per row); `x` has the row names [model.matrix()] gives it.
#' @seealso [logit_ml()] for logistic regression by maximum likelihood;
#'   [logit_ls.fit()] to fit from a design matrix; [logit_ls_control()];
#'   the methods [summary.logit_ls()],
#'   [vcov.logit_ls()], [predict.logit_ls()], [confint.logit_ls()];
#'   [vcov_hc()] and [vcov_cl()], which accept the fit.
#' @examples
#' if (requireNamespace("MASS", quietly = TRUE)) {
#'   b <- MASS::bacteria
#'   b$infected <- b$y == "y"
#'   # no start values; CR2 standard errors by child
#'   fit <- logit_ls(infected ~ trt + week, data = b, cluster = ~ ID)
#'   fit
#'   summary(fit)
#'   vcov(fit, type = "CR1")         # another type, the same clusters
#'   vcov(fit, cluster = NULL)       # heteroskedasticity-robust HC3
#'   predict(fit, newdata = data.frame(trt = "drug", week = c(0, 11)),
#'           type = "response", se.fit = TRUE)
#' }
#'
#' # a fractional outcome
#' set.seed(1)
#' d <- data.frame(x = rnorm(300), g = gl(3, 100, labels = c("a", "b", "c")))
#' d$share <- plogis(0.5 * d$x + (d$g == "b") + rnorm(300, sd = 0.3))
#' summary(logit_ls(share ~ x + g, data = d))
#' @export
logit_ls <- function(formula, data, weights, subset, na.action, cluster = NULL, type = NULL,
                     start = NULL, control = list(), offset, contrasts = NULL) {
  fit_call(model_records$logit_ls, match.call(), parent.frame(), formula,
           if (missing(data)) environment(formula) else data,
           if (missing(na.action)) getOption("na.action") else na.action, contrasts, cluster, type, start,
           control)
}

# The fit of `model` that a call of logit_ls() or logit_ml() asks for
# (`call` its match.call(), made from `env`): to rows from a source, or to
# the model frame of `data`.
fit_call <- function(model, call, env, formula, data, na_action, contrasts, cluster, type, start, control) {
  control <- fit_control(control)
  if (is_row_source(data)) {
    source <- source_model(formula, call$weights, call$subset, call$offset, cluster, na_action, contrasts,
                           environment(formula))
    return(fit_source(as_rows(data), formula, source, cluster, type, start, control, call, model))
  }
  md <- model_data_of_call(call, env, na_action, contrasts)
  fit_frame(model, md, call, formula, data, cluster, type, start, control)
}

# The fit of `model` to the model data `md` of a call (model_data_of_call()),
# with its type and clusters: the object logit_ls() and logit_ml() return.
fit_frame <- function(model, md, call, formula, data, cluster, type, start, control) {
  outcome <- model$outcome(md$y, md$weights)
  est <- fit_design(md$X, outcome$y, outcome$weights, md$offset, start, control, model)
  est <- model$finish(est, md$X, md$offset, attr(md$terms, "intercept") == 1L, control)
  fit <- structure(c(est, list(
    x = md$X, model = md$frame, terms = md$terms, formula = formula, call = call, data = data,
    control = control, contrasts = attr(md$X, "contrasts"),
    xlevels = stats::.getXlevels(md$terms, md$frame), na.action = attr(md$frame, "na.action"),
    cluster = NULL, cluster_label = NULL, type = NULL, cache = new.env(parent = emptyenv()))),
    class = c(model$class, "quorvantis_memory_fit", "quorvantis_fit"))
  fit <- name_rows(fit, md$frame)
  fit <- set_inference(fit, cluster, type)
  report_fit_problems(fit, paste0(model$name, "() fit"), control$tol, md$frame)
  fit
}

#' Fit a logistic-mean model by least squares from a design matrix
#'
#' `logit_ls.fit()` is the fitter behind [logit_ls()], for a design matrix
#' and an outcome, as [glm.fit()] and [lm.fit()] are for [glm()] and [lm()]:
#' the same algorithm, checks and warnings (see [logit_ls()]), without a
#' formula or a model frame.
#'
#' Its robust covariance comes from [vcov_logit()] on the columns that are
#' not aliased: `vcov_logit(x[, !fit$aliased], fit$fitted.values, y, weights,
#' cluster = , type = )`.
#'
#' @param x The design matrix: numeric, one row per observation, one column
#'   per coefficient (an intercept is a column of ones).
#' @param y The outcome: numeric, integer or logical, with values in
#'   \eqn{[0, 1]}, one per row of `x`.
#' @param weights `NULL` or the prior weights, finite and non-negative, one
#'   per row of `x`.
#' @param offset `NULL` or an offset on the scale of the linear predictor,
#'   one per row of `x`.
#' @inheritParams logit_ls
#' @return A list with `coefficients` (named by the columns of `x`, `NA` for
#'   aliased columns), `fitted.values`, `linear.predictors`, `rss`, `rank`,
#'   `df.residual`, `nobs` (the rows of non-zero weight), `iter`,
#'   `converged`, `relative_change`, `aliased`, `y`, `prior.weights`,
#'   `offset` and `separation`, as in [logit_ls()].
#' @seealso [logit_ls()], [vcov_logit()].
#' @examples
#' set.seed(1)
#' X <- cbind("(Intercept)" = 1, x1 = rnorm(500), x2 = rnorm(500))
#' y <- rbinom(500, 1, plogis(drop(X %*% c(-0.5, 1, 0.5))))
#' fit <- logit_ls.fit(X, y)
#' fit$coefficients
#' vcov_logit(X, fit$fitted.values, y, type = "HC3")
#' @export
logit_ls.fit <- function(x, y, weights = NULL, offset = NULL, start = NULL, control = list()) {
  control <- fit_control(control)
  y <- outcome_values(y)
  est <- fit_design(design_values(x, length(y)), y, weights, offset, start, control)
  report_fit_problems(est, "logit_ls.fit() fit", control$tol)
  est
}

# ---------------------------------------------------------------------------
# The fit

# Fits the design X to y (prior weights w and offset, either NULL) after
# checking them, on the rows of non-zero weight and the columns that are
# not aliased on them, and returns the estimates: the coefficients (NA for
# aliased columns) with the linear predictor and fitted means of every row,
# and what the fit object keeps of its data.
fit_design <- function(X, y, w, offset, start, control, model = model_records$logit_ls) {
  n_rows <- length(y)
  w <- prior_weight_values(w, n_rows)
  offset <- offset_values(offset, n_rows)
  keep <- contributing_rows(w)
  check_outcome_range(y, keep)
  start <- check_start(start, X)
  est <- fit_by_model(X, y, w, offset, keep, start, control, model)
  c(est, list(y = y, prior.weights = w, offset = offset))
}

# The problem of the rows of non-zero weight (`keep`, NULL for all): their
# design, outcome, weights (NULL when all are 1: the unweighted sums) and
# offset, which must be finite there, and the model (R/models.R).
fit_problem <- function(X, y, w, offset, keep, model = model_records$logit_ls) {
  rows <- if (is.null(keep)) NULL else which(keep)
  n_kept <- if (is.null(rows)) nrow(X) else length(rows)
  if (n_kept == 0L) abort("too_few_rows", "No row has a non-zero weight.")
  if (!is.null(offset) && !all(is.finite(if (is.null(rows)) offset else offset[rows]))) {
    abort("bad_input", "The offset must be finite on every row of non-zero weight.")
  }
  problem <- list(X = if (is.null(rows)) X else X[rows, , drop = FALSE],
                  y = if (is.null(rows)) y else y[rows],
                  w = if (is.null(rows)) w else w[rows],
                  offset = if (is.null(rows) || is.null(offset)) offset else offset[rows], rows = rows,
                  model = model)
  if (!is.null(problem$w) && all(problem$w == 1)) problem$w <- NULL
  problem
}

# The fit of fit_design(), by `model`. The columns are checked on the first
# Gauss-Newton matrix (regular_first_matrix()); only when it is not regular
# are they examined further (usable_columns(): aliased columns, columns to
# rescale, a design that is not finite), and the fit made again on the
# columns that can be used.
fit_by_model <- function(X, y, w, offset, keep, start, control, model) {
  problem <- fit_problem(X, y, w, offset, keep, model)
  old <- options(matprod = "blas")  # no scan for NaN per product: X is finite
  on.exit(options(old))
  columns <- list(aliased = rep(FALSE, ncol(X)), scale = NULL)
  beta <- if (is.null(start)) warm_start(problem, control) else start
  res <- first_matrix_regular(gauss_newton(problem, beta, control, check_first = regular_first_matrix))
  if (is.null(res)) {
    columns <- usable_columns(problem)
    problem <- columns_problem(problem, columns)
    beta <- if (is.null(start)) warm_start(problem, control)
            else scale_down(start[!columns$aliased], columns$scale)
    res <- gauss_newton(problem, beta, control)
  }
  fit_estimates(X, y, offset, problem, columns, res)
}

# The coefficients, linear predictors and fitted means of every row from
# the result `res` on the problem's rows and columns.
fit_estimates <- function(X, y, offset, problem, columns, res) {
  aliased <- columns$aliased
  beta <- scale_up(res$beta, columns$scale)
  coefficients <- rep(NA_real_, ncol(X))
  names(coefficients) <- colnames(X)
  coefficients[!aliased] <- beta
  eta <- res$eta
  fitted <- res$mu
  rows <- problem$rows
  if (!is.null(rows)) {  # rows of weight zero: their linear predictor and fitted means too
    eta <- linear_predictor(X[-rows, !aliased, drop = FALSE], beta,
                            if (is.null(offset)) NULL else offset[-rows])
    eta_all <- numeric(length(y))
    eta_all[rows] <- res$eta
    eta_all[-rows] <- eta
    eta <- eta_all
    fitted <- stats::plogis(eta)
    fitted[rows] <- res$mu
  }
  n <- nrow(problem$X)
  rank <- sum(!aliased)
  c(list(coefficients = coefficients, fitted.values = fitted, linear.predictors = eta),
    stats::setNames(list(res$rss), problem_model(problem)$objective),  # rss, or deviance
    list(rank = rank, df.residual = n - rank, nobs = n, iter = res$iter, converged = res$converged,
         relative_change = res$relative_change, aliased = aliased,
         separation = separation_of(problem, res, colnames(X)[!aliased])))
}

# The rows (of the model) that run to 0 or 1, the coefficients that grow
# and those the other rows do not identify (`unidentified`), when the fit
# stopped for quasi-separation (`confirmed`) or ran out of iterations with
# such rows; NULL otherwise.
separation_of <- function(problem, res, coef_names) {
  if (!length(res$runaway)) return(NULL)
  rows <- if (is.null(problem$rows)) res$runaway else problem$rows[res$runaway]
  rest <- problem$X[-res$runaway, , drop = FALSE]
  list(rows = rows, coefficients = coef_names[runaway_coefficients(problem$X, res$runaway, res$step)],
       unidentified = coef_names[unidentified_columns(crossprod(rest))], confirmed = res$separated)
}

# ---------------------------------------------------------------------------
# The columns

# The first Gauss-Newton matrix is regular when it is finite, every score
# is non-zero somewhere and a pivoted QR of it scaled to unit diagonal
# (tolerance 1e-13, as for the bread) finds no column dependent on the
# others. At start values of 0 without an offset every fitted mean is 1/2,
# and it is the weighted cross-product of the design (times 1/16).
regular_first_matrix <- function(J) {
  if (!is_regular_bread(J)) {
    signalCondition(structure(class = c("quorvantis_irregular_design", "condition"),
                              list(message = "irregular first matrix", call = NULL)))
  }
  invisible()
}

# The result of a fit whose first matrix is regular, or NULL.
first_matrix_regular <- function(expr) tryCatch(expr, quorvantis_irregular_design = function(e) NULL)

# The columns of the problem that the fit can use: those that are not
# aliased on its rows, and the power-of-two factors of columns too large or
# too small for their squares (NULL when none), from the weighted
# cross-product of the design (the kernel's J with every fitted mean 1/2,
# X'WX / (16 n)). Stops when the design is not finite.
usable_columns <- function(problem) {
  X <- problem$X
  C <- design_cross_product(X, problem$y, problem$w)
  scale <- NULL
  if (!all(is.finite(C)) || any(diag(C) == 0 & column_nonzero(X))) {
    if (!all_finite(X)) {
      abort("bad_input", "The design matrix must be finite on every row of non-zero weight.")
    }
    scale <- power_of_two_scales(X)
    if (!is.null(scale)) C <- design_cross_product(scale_columns(X, scale), problem$y, problem$w)
    if (!all(is.finite(C)) || any(diag(C) == 0 & column_nonzero(X))) report_unusable_scale(X, problem)
  }
  list(aliased = aliased_columns(C), scale = scale)
}

# Columns of the cross-product C that are aliased: zero, or found dependent
# on earlier columns by a pivoted QR of C scaled to unit diagonal.
aliased_columns <- function(C) {
  p <- ncol(C)
  if (p == 0L) return(logical(0))
  scale <- sqrt(diag(C))
  aliased <- scale == 0
  idx <- which(!aliased)
  if (length(idx) > 1L) {
    Cs <- C[idx, idx] / outer(scale[idx], scale[idx])
    q <- qr(Cs, tol = 1e-13, LAPACK = FALSE)
    if (q$rank < length(idx)) aliased[idx[q$pivot[seq.int(q$rank + 1L, length(idx))]]] <- TRUE
  }
  aliased
}

column_nonzero <- function(X) vapply(seq_len(ncol(X)), function(j) any(X[, j] != 0), logical(1))

# For each column, 2^-e with 2^(e - 1) <= max |x| < 2^e when max |x| lies
# beyond 2^+-128 (1 otherwise); NULL when no column does. Multiplying by a
# power of two is exact, so the scaled columns give the same linear
# predictor, bit for bit.
power_of_two_scales <- function(X) {
  largest <- vapply(seq_len(ncol(X)), function(j) max(abs(X[, j])), numeric(1))
  extreme <- largest > 0 & (largest > 2^128 | largest < 2^-128)
  if (!any(extreme)) return(NULL)
  e <- floor(log2(largest[extreme])) + 1
  scale <- rep(1, ncol(X))
  scale[extreme] <- 2^(-e)
  scale
}

scale_columns <- function(X, scale) if (is.null(scale)) X else sweep(X, 2L, scale, "*")
scale_down <- function(beta, scale) if (is.null(scale)) beta else beta / scale
scale_up <- function(beta, scale) if (is.null(scale)) beta else beta * scale

report_unusable_scale <- function(X, problem) {
  abort("bad_input", "The design matrix, times the square roots of the weights, is beyond what the ",
        "fit's cross-products can hold in double precision even with its columns rescaled ",
        "(largest |x|: ", format(max(abs(X)), digits = 3),
        if (!is.null(problem$w)) paste0("; largest weight: ", format(max(problem$w), digits = 3)),
        "). Rescale the variables or the weights.")
}

# The problem on the usable columns (scaled where they must be).
columns_problem <- function(problem, columns) {
  X <- problem$X
  if (any(columns$aliased)) X <- X[, !columns$aliased, drop = FALSE]
  if (!is.null(columns$scale)) {
    columns$scale <- columns$scale[!columns$aliased]
    X <- scale_columns(X, columns$scale)
  }
  problem$X <- X
  problem
}

# ---------------------------------------------------------------------------
# The start

# The default start: all coefficients 0 on small data. On large data, the
# estimates of fits to every 64th and then every 8th row (as far as those
# hold enough rows): Gauss-Newton's first steps, far from the minimum, are
# the slow ones, and on a subsample they cost a fraction of a pass over all
# rows; the fit of the last subsample is within sampling error of the full
# fit, a few fast steps away. When a subsample's first matrix is not
# regular (a column that it does not identify), or its fit does not
# converge or saturates, the fit starts from 0 instead.
warm_start <- function(problem, control) {
  p <- ncol(problem$X)
  n <- nrow(problem$X)
  beta <- numeric(p)
  strides <- c(64L, 8L)
  for (k in strides[n %/% strides >= max(20000L, 500L * p)]) {
    rows <- seq.int(1L, n, by = k)
    sub <- list(X = problem$X[rows, , drop = FALSE], y = problem$y[rows],
                w = if (is.null(problem$w)) NULL else problem$w[rows],
                offset = if (is.null(problem$offset)) NULL else problem$offset[rows], model = problem$model)
    res <- first_matrix_regular(
      gauss_newton(sub, beta, list(tol = 1e-4, maxit = 50L, trace = control$trace),
                   label = sprintf("every %dth row: ", k), check_first = regular_first_matrix))
    if (is.null(res) || !res$converged || length(saturated_rows(res$mu))) return(numeric(p))
    beta <- res$beta
  }
  beta
}

# ---------------------------------------------------------------------------
# What the fit carries besides the estimates

# The clusters (lined up with the model's rows and checked on its rows of
# non-zero weight) and the type of the robust covariance the methods use by
# default: "CR2" with clusters, "HC3" without, or `type` (with clusters also
# as sandwich::vcovCL() names them: HC0 is CR1, HC1 CR1S, HC2 CR2, HC3 CR3).
set_inference <- function(fit, cluster, type) {
  if (!is.null(cluster)) {
    cols <- cluster_columns(cluster, length(fit$y), fit, fit$na.action)
    cluster_terms(cols, contributing_rows(fit$prior.weights))  # stops on NA clusters of rows of non-zero weight
    fit$cluster <- cols
    fit$cluster_label <- cluster_label(cluster, cols)
  }
  fit$type <- fit_type(type, !is.null(cluster))
  fit
}

# Warnings for a fit that has not converged, is saturated or separates the
# outcomes; `mf` the model frame, whose factors describe the cells;
# `saturated` its saturated rows (the first of them, and their number).
report_fit_problems <- function(fit, what, tol, mf = NULL, saturated = fit_saturation(fit),
                                model = model_of(fit)) {
  sep <- fit$separation
  cells <- if (!is.null(sep)) {
    if (is.null(mf)) paste0("row(s) ", name_list(sep$rows, max = 8L, quote = FALSE))
    else describe_cells(mf, sep$rows, fit$y)
  }
  if (isTRUE(sep$confirmed)) {
    warn("separation", separation_message(what, cells, sep$coefficients, length(sep$rows), model$estimates))
  } else if (!fit$converged) {
    warn("not_converged",
         sprintf(paste0("%s did not converge in %d iterations: the last relative change ",
                        "was %.2e (tol = %g). Its estimates and covariance are not reliable; ",
                        "see ?logit_ls_control."),
                 sub(" fit$", "", what), fit$iter, fit$relative_change, tol),
         if (!is.null(sep)) {
           paste0(" The fitted means of ", length(sep$rows), " row(s) still run to 0 or 1 while ",
                  "coefficient(s) ", name_list(sep$coefficients), " grow, as under quasi-separation: ",
                  cells, ".")
         })
  }
  if (!is.null(saturated) && saturated$count) {
    warn("saturated", saturation_message(saturated$rows, what, saturated$count))
  }
}

# The saturated rows of non-zero weight of a fit in memory.
fit_saturation <- function(fit) {
  sat <- saturated_rows(fit$fitted.values)
  if (!is.null(fit$prior.weights)) sat <- sat[fit$prior.weights[sat] != 0]
  list(rows = sat, count = length(sat))
}

# What the small-sample tests share: their set-up (which covariance, and
# whether its degrees of freedom are defined), the covariance's pass with
# the degrees of freedom accumulated alongside (R/small-sample-df.R), and
# the covariance kept for several tests (vcov_small_sample()).
#
# Reproducibility: the covariance is robust_vcov()'s to the last bit; the
# degrees of freedom come from the same pass. Everything is identical on
# every instruction-set path and build; across machines as reproducible as
# R's LAPACK, BLAS and distribution functions (pt(), pf()) are.

#' A robust covariance kept for several small-sample tests
#'
#' `vcov_small_sample()` computes the covariance that [robust_coef_test()]
#' and [robust_wald_test()] use (for a [logit_ls()] fit its own type and
#' clusters; otherwise CR2 with a cluster and HC2 without, by default) and
#' keeps with it what their degrees of freedom need, so that any number of
#' tests on the fit, given `vcov =`, cost one pass over the data between
#' them, as `clubSandwich::vcovCR()` and its tests do.
#'
#' The matrix is [vcov_cl()]'s (or [vcov_hc()]'s) to the last bit, and the
#' tests given it return the bits they return when they make the pass
#' themselves. What is kept is the root of the bread, each cluster's
#' \eqn{p \times p}{p x p} eigen-decomposition (\eqn{O(G p^2)} memory, `G`
#' the number of clusters of more than one row) and, for rows alone in
#' their cluster (every row without a cluster), the fit's design and
#' per-row data, which the tests read again (\eqn{O(n p^2)} per test), and
#' their leverages. The matrix is also a covariance for any function that
#' takes one, such as `lmtest::coeftest(fit, vcov = V)` or
#' `tidy(fit, vcov = V)`.
#'
#' @inheritParams robust_coef_test
#' @param type `NULL` (default) for the fit's own type (a [logit_ls()] fit)
#'   or CR2 with a cluster and HC2 without, or one of the types whose
#'   degrees of freedom are defined (see [robust_coef_test()]): `"CR0"` to
#'   `"CR3"` with a cluster, `"HC0"` to `"HC3"` without. A fit's own HC4 or
#'   HC5, which have none, is replaced by HC2, and the covariance says so.
#' @return The covariance matrix, of class `quorvantis_vcov`, with the
#'   attribute `kept` that the tests read; `as.matrix()` gives the plain
#'   matrix.
#' @seealso [robust_coef_test()], [robust_wald_test()], [vcov_cl()].
#' @examples
#' if (requireNamespace("MASS", quietly = TRUE)) {
#'   b <- MASS::bacteria
#'   b$infected <- b$y == "y"
#'   fit <- logit_ls(infected ~ trt + week, data = b, cluster = ~ ID)
#'   V <- vcov_small_sample(fit)            # CR2 by child, kept
#'   robust_coef_test(fit, vcov = V)
#'   robust_wald_test(fit, c("trtdrug", "trtdrug+"), vcov = V)
#' }
#' @export
vcov_small_sample <- function(x, cluster = NULL, type = NULL, cadjust = NULL) {
  if (inherits(x, "quorvantis_source_fit")) {
    abort("bad_input", "vcov_small_sample() keeps a covariance of a fit in memory. A fit to rows ",
          "read from a source keeps its per-cluster sums itself: its robust_coef_test() and ",
          "robust_wald_test() calls share them.")
  }
  setup <- test_setup(x, cluster, !missing(cluster), type, cadjust, NULL, NULL, TRUE, TRUE)
  d <- setup$d
  record <- NULL
  pass <- covariance_pass(setup, function(root) record <<- new_pass_record(root))
  beta <- stats::coef(x)
  kept <- list(type = setup$choice$type, label = setup$choice$label, note = setup$note, G = pass$G,
               coef_names = d$coef_names, aliased = d$aliased, all_names = names(beta),
               coefficients = unname(beta[d$coef_names]), pass = record$kept())
  structure(pass$vcov, class = "quorvantis_vcov", kept = kept)
}

#' @export
print.quorvantis_vcov <- function(x, ...) {
  kept <- attr(x, "kept")
  cat(sprintf("%s covariance%s, kept for robust_coef_test() and robust_wald_test()\n",
              kept$type$name, clusters_text(kept$G)))
  if (!is.null(kept$note)) cat("(", kept$note, ")\n", sep = "")
  print(as.matrix(x), ...)
  invisible(x)
}

# The covariance alone: a plain matrix, without what the tests keep.
#' @export
as.matrix.quorvantis_vcov <- function(x, ...) {
  m <- unclass(x)
  attr(m, "kept") <- NULL
  m
}

# ---------------------------------------------------------------------------
# Set-up

# One of `choices`, matched without regard to case; the whole vector (the
# default) means its first.
check_test <- function(test, choices) {
  if (identical(test, choices)) return(choices[1L])
  if (!is.character(test) || length(test) != 1L || is.na(test)) {
    abort("bad_input", "test must be one of ", name_list(choices), ".")
  }
  hit <- choices[tolower(choices) == tolower(test)]
  if (!length(hit)) abort("bad_input", "test must be one of ", name_list(choices), "; got '", test, "'.")
  hit
}

# The set-up of a test, or of vcov_small_sample() (test NULL): from a kept
# covariance `vcov` when one is given, which fixes the clusters, the type
# and cadjust; otherwise the covariance_choice() of the call (for a
# logit_ls fit its own type and clusters when the call gives none; CR2 with
# a cluster and HC2 without otherwise). `needs_df`: the test takes the
# small-sample degrees of freedom; `test_given`: the call chose the test.
#
# Where the degrees of freedom are not defined for a type the call did not
# choose (a fit's own HC4 or HC5), the set-up takes the same adjustment's
# nearest type that has them (HC2), and where they are not defined for the
# clusters (several clustering variables) a test the call did not choose
# becomes the naive one; `note` says so, for the output.
test_setup <- function(x, cluster, cluster_given, type, cadjust, vcov, test, needs_df, test_given) {
  if (!is.null(vcov)) {
    return(kept_setup(x, vcov, c(cluster = cluster_given, type = !is.null(type), cadjust = !is.null(cadjust))))
  }
  d <- model_data(x)
  choice <- covariance_choice(x, d, type, cluster, cluster_given, cadjust,
                              defaults = c(clustered = "CR2", plain = "HC2"))
  note <- NULL
  naive <- FALSE
  if (needs_df && is.null(choice$type$record$test)) {
    if (!is.null(type)) report_undefined_df(choice, test, "type")
    note <- sprintf("HC2 standard errors: the small-sample degrees of freedom are not defined for the fit's %s",
                    choice$type$name)
    choice$type <- resolve_type("HC2", FALSE)
  }
  if (needs_df && length(choice$cluster) > 1L) {
    if (test_given || is.null(test)) report_undefined_df(choice, test, "clusters")
    naive <- TRUE
    note <- sprintf("%s: the small-sample degrees of freedom are not defined for %d clustering variables",
                    if (test == "HTZ") "naive-F" else "naive-t", length(choice$cluster))
  }
  list(d = d, choice = choice, needs_df = needs_df && !naive, naive = naive, note = note)
}

report_undefined_df <- function(choice, test, why) {
  what <- if (is.null(test)) "The small-sample degrees of freedom are" else paste0("test = \"", test, "\" is")
  others <- if (is.null(test)) {
    "the tests \"naive-t\", \"z\", \"naive-F\" or \"chi-squared\" (without vcov)"
  } else if (test == "HTZ") "test = \"naive-F\" or \"chi-squared\"" else "test = \"naive-t\" or \"z\""
  if (why == "type") {
    abort("test_type", what, " not defined for type ", choice$type$name, ": the ",
          "degrees of freedom need a covariance whose adjusted residuals are a fixed linear map ",
          "of the residuals (HC0-HC3, CR0-CR3). Use type = \"HC2\" (Imbens and Kolesar's ",
          "recommendation), or ", others, " with ", choice$type$name, ".")
  }
  abort("test_type", what, " defined for one clustering variable; got ",
        length(choice$cluster), " (", name_list(names(choice$cluster)), "). Use ", others,
        " (smallest G - 1 for the naive tests) with a multi-way covariance.")
}

# The set-up of a test from a covariance kept by vcov_small_sample(), which
# must come from the fit x; `given` says which of cluster, type and cadjust
# the call gave as well (they belong to the kept covariance).
kept_setup <- function(x, vcov, given) {
  if (!inherits(vcov, "quorvantis_vcov") || is.null(attr(vcov, "kept"))) {
    abort("bad_input", "vcov must be a covariance kept for the tests by vcov_small_sample(); got ",
          if (is.matrix(vcov)) "a plain matrix" else paste("an object of class", name_list(class(vcov))),
          ". Give the type and clusters instead, or make vcov with vcov_small_sample().")
  }
  if (any(given)) {
    abort("bad_input", "vcov already fixes ", name_list(names(given)[given]), "; give either vcov or ",
          name_list(names(given)[given]), ", not both.")
  }
  kept <- attr(vcov, "kept")
  check_kept_fit(x, kept)
  kept$vcov <- as.matrix(vcov)
  list(d = list(coef_names = kept$coef_names, aliased = kept$aliased),
       choice = list(type = kept$type, label = kept$label), needs_df = TRUE, naive = FALSE,
       note = kept$note, kept = kept)
}

check_kept_fit <- function(x, kept) {
  beta <- stats::coef(x)
  same <- identical(names(beta), kept$all_names) &&
    identical(unname(beta[kept$coef_names]), kept$coefficients)
  if (!same) {
    abort("bad_input", "vcov was made by vcov_small_sample() from another fit (its coefficients ",
          "differ from this fit's).")
  }
}

# ---------------------------------------------------------------------------
# The computation

# The covariance (the bits of vcov_cl() / vcov_hc()), the number of
# clusters `G` (one per clustering variable; the number of rows of non-zero
# weight, with attribute "rows", without a cluster) and, when `C` is given,
# the Satterthwaite degrees of freedom `df` of each of its rows or (joint)
# the HTZ `nu` of all of them.
inference_parts <- function(setup, C = NULL, joint = FALSE) {
  if (!is.null(setup$kept)) return(kept_parts(setup, C, joint))
  if (!is.null(setup$d$source)) return(source_inference_parts(setup, C, joint))
  kept <- if (!is.null(C)) fit_pass(setup)
  if (!is.null(kept)) return(kept_parts(list(kept = kept), C, joint))
  acc <- NULL
  start_tests <- if (!is.null(C)) {
    function(root) acc <<- new_df_accumulator(C, root, setup$choice$type$record$test, joint)
  }
  out <- covariance_pass(setup, start_tests)
  if (!is.null(acc)) {
    if (joint) out$nu <- acc$nu() else out$df <- acc$df()
  }
  out
}

# The covariance's pass of a fit of the package, recorded as
# vcov_small_sample() records it and kept in the fit's cache, so that its
# tests (summary(), robust_coef_test(), robust_wald_test(), robust_table())
# share one pass; NULL for other models, and when the record would take more
# than run_results_bytes (each cluster's decomposition: G (p + p^2)
# doubles), whose tests make the pass themselves.
fit_pass <- function(setup) {
  fit <- setup$d$fit
  if (!is_package_fit(fit)) return(NULL)
  G <- cluster_counts(setup$d, setup$choice$cluster)
  p <- length(setup$d$coef_names)
  if (is.null(attr(G, "rows")) && 8 * sum(G) * (p + p * p) > run_results_bytes) return(NULL)
  cached(fit, setup$choice, "pass", function(have) {
    record <- NULL
    pass <- covariance_pass(setup, function(root) record <<- new_pass_record(root))
    list(vcov = pass$vcov, pass = list(vcov = pass$vcov, G = pass$G, type = setup$choice$type, pass = record$kept()))
  })$pass
}

# The covariance of the set-up and its number(s) of clusters; `tests`, when
# given, is robust_vcov()'s hook for the tests' sums over the clusters.
covariance_pass <- function(setup, tests = NULL) {
  V <- robust_vcov(setup$d, setup$choice, tests = tests)
  list(vcov = V, G = cluster_counts(setup$d, setup$choice$cluster))
}

# The number of clusters of each clustering variable over the rows of
# non-zero weight; without a cluster, the number of those rows (attribute
# "rows").
cluster_counts <- function(d, cols) {
  if (!is.null(d$source)) return(source_cluster_counts(d$source, cols))
  keep <- contributing_rows(prior_weights_of(d))
  if (is.null(cols)) {
    return(structure(if (is.null(keep)) nrow(d$X) else sum(keep), rows = TRUE))
  }
  terms <- cluster_terms(cols, keep)
  vapply(terms[seq_along(cols)], function(term) term$G, integer(1))
}

clusters_text <- function(G) {
  if (is.null(G)) return("")
  if (!is.null(attr(G, "rows"))) return(sprintf(" (%s rows, each its own cluster)", format(G)))
  if (length(G) > 1L) return(sprintf(" (%s clusters)", paste(G, collapse = " x ")))
  sprintf(" (%s clusters)", format(G))
}

# ---------------------------------------------------------------------------
# The covariance kept for the tests

# Records, during the covariance's pass, what the tests' accumulators read:
# the bread's root, the decomposition of each cluster of several rows in
# the order the pass visits them (in a list whose length doubles as it
# fills), and the rows alone in their cluster. kept() returns the record.
new_pass_record <- function(root) {
  clusters <- vector("list", 64L)
  used <- 0L
  single <- list()
  list(
    cluster = function(e) {
      used <<- used + 1L
      if (used > length(clusters)) length(clusters) <<- 2L * length(clusters)
      clusters[[used]] <<- list(values = e$values, vectors = e$vectors)
    },
    rows = function(prep, rows, h) single[[length(single) + 1L]] <<- list(prep = prep, rows = rows, h = h),
    kept = function() list(root = root, clusters = clusters[seq_len(used)], single = single))
}

# The parts of inference_parts() from a kept covariance: the recorded pass
# replayed into the accumulator, in the order it was made, so that every
# result is the bits of the tests' own pass.
kept_parts <- function(setup, C, joint) {
  kept <- setup$kept
  out <- list(vcov = kept$vcov, G = kept$G)
  if (is.null(C)) return(out)
  acc <- new_df_accumulator(C, kept$pass$root, kept$type$record$test, joint)
  for (e in kept$pass$clusters) acc$cluster(e)
  for (s in kept$pass$single) acc$rows(s$prep, s$rows, s$h)
  if (joint) out$nu <- acc$nu() else out$df <- acc$df()
  out
}

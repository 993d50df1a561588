# The small-sample tests (robust_coef_test(), robust_wald_test()) of fits
# to rows read from a source. With the fit's clusters, every cluster's
# decomposition comes from the per-cluster sums of one pass (the sums CR2
# and CR3 use), handed to the tests' accumulator in cluster order: a
# cluster of one row is one more cluster, whose decomposition has its
# leverage as the eigenvalue. Without clusters, Satterthwaite's degrees of
# freedom take the rows block by block in this session.

# The set-up of a test of a fit to a source: the fit's clusters (or none,
# for an HC type), the type (CR2 or HC2 by default) and no kept covariance.
source_test_setup <- function(x, cluster_given, type, cadjust, vcov, test, needs_df) {
  if (is.null(test)) {
    abort("bad_input", "vcov_small_sample() keeps a covariance of a fit in memory. A fit to rows ",
          "read from a source keeps its per-cluster sums itself: its robust_coef_test() and ",
          "robust_wald_test() calls share them.")
  }
  if (cluster_given || !is.null(vcov)) {
    abort("bad_input", "A fit to rows read from a source has its clusters fixed by the fit: give ",
          "neither cluster nor vcov.")
  }
  clustered <- !is.null(x$cluster_label) && !isTRUE(type %in% hc_type_names)
  resolved <- resolve_type(type, clustered, cadjust, default = if (clustered) "CR2" else "HC2")
  choice <- list(type = resolved, cluster = if (clustered) stats::setNames(list(NULL), x$cluster_label))
  if (needs_df && is.null(resolved$record$test)) report_undefined_df(choice, test, "type")
  list(d = list(coef_names = names(x$coefficients), aliased = rep(FALSE, length(x$coefficients))),
       choice = choice, needs_df = needs_df, naive = FALSE, note = NULL, source = x)
}

# The covariance, the number of clusters and, given C, the degrees of
# freedom, as inference_parts() returns them.
source_inference_parts <- function(setup, C, joint) {
  fit <- setup$source
  resolved <- setup$choice$type
  clustered <- !is.null(setup$choice$cluster)
  if (!several_blocks(fit$n)) {
    rows <- one_block_data(fit)
    setup$d <- rows$d
    setup$choice$cluster <- if (clustered) rows$cluster
    setup$source <- NULL
    return(inference_parts(setup, C, joint))
  }
  V <- source_vcov(fit, resolved$record$name, if (clustered) resolved$cadjust)
  attr(V, "type") <- NULL
  out <- list(vcov = V, G = if (clustered) fit$G else structure(fit$n, rows = TRUE))
  if (is.null(C)) return(out)
  root <- bread_root(fit$J, fit$n, names(fit$coefficients), NULL)
  acc <- new_df_accumulator(C, root, resolved$record$test, joint)
  if (clustered) {
    sums <- source_cluster_sums(fit)
    layout <- cluster_sum_layout(length(fit$coefficients))
    for (g in seq_len(nrow(sums))) acc$cluster(cluster_eigen(sums[g, ], layout, root$L, root$n))
  } else {
    if (joint) {
      abort("test_type", "The HTZ test of a fit to rows read from a source needs the fit's clusters; ",
            "without them use test = \"naive-F\" or \"chi-squared\".")
    }
    beta <- unname(fit$coefficients)
    source_pass(fit$rows, fit$source_model, function(d) {
      prep <- list(X = d$X, fitted = block_means(d, beta), y = d$y, weights = d$w)
      list(prep = prep, h = row_leverages(prep, root))
    }, function(total, b) acc$rows(b$prep, NULL, b$h), run_shards_here)
  }
  if (joint) out$nu <- acc$nu() else out$df <- acc$df()
  out
}

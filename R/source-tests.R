# The small-sample tests (robust_coef_test(), robust_wald_test()) of fits
# to rows read from a source. With one clustering variable, every cluster's
# decomposition comes from the per-cluster sums of one pass (the sums CR2
# and CR3 use), handed to the tests' accumulator in cluster order: a
# cluster of one row is one more cluster, whose decomposition has its
# leverage as the eigenvalue. Without clusters, Satterthwaite's degrees of
# freedom take the rows block by block in this session. A source of one
# block is its rows in memory, and takes the tests of rows in memory.

# The covariance, the number of clusters and, given C, the degrees of
# freedom, as inference_parts() returns them.
source_inference_parts <- function(setup, C, joint) {
  fit <- setup$d$source
  choice <- setup$choice
  vars <- names(choice$cluster)
  if (!several_blocks(fit$nobs)) {
    rows <- one_block_data(fit, vars)
    setup$d <- rows$d
    setup$choice$cluster <- rows$clusters
    return(inference_parts(setup, C, joint))
  }
  out <- list(vcov = fit_vcov(fit, choice), G = cluster_counts(setup$d, choice$cluster))
  if (is.null(C)) return(out)
  root <- bread_root(fit$J, fit$nobs, names(fit$coefficients), NULL)
  acc <- new_df_accumulator(C, root, choice$type$record$test, joint)
  if (length(vars)) {
    terms <- source_terms(fit, vars)
    sums <- source_cluster_sums(fit, terms)[[1L]]
    layout <- cluster_sum_layout(length(fit$coefficients))
    for (g in seq_len(nrow(sums))) acc$cluster(cluster_eigen(sums[g, ], layout, root$L, root$n))
  } else {
    if (joint) {
      abort("test_type", "The HTZ test of a fit to rows read from a source needs clusters; ",
            "without them use test = \"naive-F\" or \"chi-squared\".")
    }
    beta <- unname(fit$coefficients)
    kernel_weights <- model_of(fit)$kernel_weights
    source_pass(fit_model(fit), function(d) {
      mu <- block_means(d, beta)
      prep <- list(X = d$X, fitted = mu, y = d$y, weights = kernel_weights(d$w, mu))
      list(prep = prep, h = row_leverages(prep, root))
    }, function(total, b) acc$rows(b$prep, NULL, b$h), run_shards_here, label = "Satterthwaite degrees of freedom")
  }
  if (joint) out$nu <- acc$nu() else out$df <- acc$df()
  out
}

# Thin wrappers around the two native routines. They pass their arguments on
# unchanged: every conversion and every check is the routine's own, so the
# errors users see are the same whichever way the kernel is reached.

sandwich_hc0_logit_accumulate <- function(X, fitted_values, outcome, prior_weights = NULL) {
  .Call("_Quorvantis_sandwich_hc0_logit_accumulate", X, fitted_values, outcome, prior_weights,
        PACKAGE = "Quorvantis")
}

sandwich_cluster_logit_accumulate <- function(X, cluster_index, n_clusters, fitted_values,
                                              outcome, prior_weights = NULL) {
  .Call("_Quorvantis_sandwich_cluster_logit_accumulate", X, cluster_index, n_clusters,
        fitted_values, outcome, prior_weights, PACKAGE = "Quorvantis")
}

// The two sandwich kernels as R sees them: their checks and messages, in
// their order, the prior weights and the J/V result list. The arithmetic is
// the core's (core.h), which sees only raw pointers, after every check.
#include "kernels.h"
#include "cluster_layout.h"
#include "core.h"
#include "hc0_layout.h"

#include <algorithm>

namespace {

void check_vector_lengths(int n, const Rcpp::NumericVector& fitted_values,
                          const Rcpp::NumericVector& outcome) {
    const R_xlen_t n_fitted = fitted_values.size(), n_outcome = outcome.size();
    if (n_fitted != n || n_outcome != n) {
        Rcpp::stop("sandwich kernel: fitted_values and outcome must have length nrow(X) (%d); "
                   "got %d and %d.",
                   n, static_cast<int>(n_fitted), static_cast<int>(n_outcome));
    }
}

// A zero-filled p x p matrix. R reports a failed allocation (say, p in the
// hundreds of thousands) by a long jump; it is carried through the C++
// frames as an exception, so that they are unwound before R sees the error.
Rcpp::NumericMatrix zero_matrix(int p) {
    Rcpp::NumericMatrix m(Rcpp::unwindProtect([p]() -> SEXP { return Rf_allocMatrix(REALSXP, p, p); }));
    std::fill(m.begin(), m.end(), 0.0);
    return m;
}

Rcpp::List make_result(const Rcpp::NumericMatrix& J, const Rcpp::NumericMatrix& V) {
    return Rcpp::List::create(Rcpp::Named("J") = J, Rcpp::Named("V") = V);
}

}  // namespace

Rcpp::List sandwich_hc0_logit_accumulate(Rcpp::NumericMatrix X, Rcpp::NumericVector fitted_values,
                                         Rcpp::NumericVector outcome,
                                         Rcpp::Nullable<Rcpp::NumericVector> prior_weights) {
    const int n = X.nrow();
    const int p = X.ncol();
    check_vector_lengths(n, fitted_values, outcome);
    Rcpp::NumericMatrix J = zero_matrix(p);
    Rcpp::NumericMatrix V = zero_matrix(p);
    qv::hc0_workspace workspace(p);  // the staging of score directions
    const bool weighted = prior_weights.isNotNull();
    Rcpp::NumericVector w = resolve_prior_weights(prior_weights, n);

    // From here on every index is in range: fitted_values, outcome and (when
    // weighted) w hold n elements, X holds n * p.
    const qv::rows_input in = {X.begin(), fitted_values.begin(), outcome.begin(),
                               weighted ? w.begin() : nullptr, n, p};
    qv::hc0_accumulate(in, workspace, J.begin(), V.begin());
    return make_result(J, V);
}

Rcpp::List sandwich_cluster_logit_accumulate(Rcpp::NumericMatrix X,
                                             Rcpp::IntegerVector cluster_index, int n_clusters,
                                             Rcpp::NumericVector fitted_values,
                                             Rcpp::NumericVector outcome,
                                             Rcpp::Nullable<Rcpp::NumericVector> prior_weights) {
    const int n = X.nrow();
    const int p = X.ncol();
    check_vector_lengths(n, fitted_values, outcome);
    const R_xlen_t n_index = cluster_index.size();
    if (n_index != n) {
        Rcpp::stop("sandwich kernel: cluster_index must have length nrow(X) (%d); got %d.", n,
                   static_cast<int>(n_index));
    }
    if (n_clusters < 1) Rcpp::stop("sandwich kernel: n_clusters must be >= 1; got %d.", n_clusters);
    const int* cluster = cluster_index.begin();
    for (R_xlen_t i = 0; i < n; ++i) {
        const int c = cluster[i];
        if (c < 0 || c >= n_clusters) {
            Rcpp::stop("sandwich kernel: cluster_index[%d] = %d is out of range [0, n_clusters) "
                       "= [0, %d).",
                       static_cast<int>(i), c, n_clusters);
        }
    }
    qv::check_cluster_scratch_size(n_clusters, p);
    qv::cluster_layout layout(n, n_clusters, p);  // scratch, made before the weights are looked at
    const bool weighted = prior_weights.isNotNull();
    Rcpp::NumericVector w = resolve_prior_weights(prior_weights, n);

    // Every index below is in range: the vectors hold n elements, X holds
    // n * p, and every cluster index lies in [0, G).
    const qv::rows_input in = {X.begin(), fitted_values.begin(), outcome.begin(),
                               weighted ? w.begin() : nullptr, n, p};
    Rcpp::NumericMatrix J = zero_matrix(p);
    Rcpp::NumericMatrix V = zero_matrix(p);
    qv::cluster_accumulate(in, cluster, n_clusters, layout, J.begin(), V.begin());
    return make_result(J, V);
}

// The two sandwich kernels and the pieces they share.
//
// Every floating-point step is rounded on its own, in a fixed order; the unit
// is compiled with contraction of multiply-add pairs switched off (see
// configure), and nothing here may reassociate a sum or fuse a product into
// one. The order *between* matrix elements is free, the order of the terms
// *within* one element is not: each element is a sum, started at +0.0, of its
// terms in ascending row order (and, in the cluster kernel, ascending cluster
// order), each term divided by the divisor before it is added.
#include "kernels.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#if defined(__FAST_MATH__)
#error "Quorvantis must not be compiled with -ffast-math: its results are defined to the last bit."
#endif
#if defined(__clang__)
#pragma clang fp contract(off)
#endif

namespace {

// ---------------------------------------------------------------------------
// Shared pieces

// The largest element count of a scratch array (8-byte elements): 2^60 - 1.
const std::uint64_t max_scratch_elements = (std::uint64_t(1) << 60) - 1;

void check_vector_lengths(int n, const Rcpp::NumericVector& fitted_values,
                          const Rcpp::NumericVector& outcome) {
    const R_xlen_t n_fitted = fitted_values.size(), n_outcome = outcome.size();
    if (n_fitted != n || n_outcome != n) {
        Rcpp::stop("sandwich kernel: fitted_values and outcome must have length nrow(X) (%d); "
                   "got %d and %d.",
                   n, static_cast<int>(n_fitted), static_cast<int>(n_outcome));
    }
}

Rcpp::List make_result(const Rcpp::NumericMatrix& J, const Rcpp::NumericMatrix& V) {
    return Rcpp::List::create(Rcpp::Named("J") = J, Rcpp::Named("V") = V);
}

// Logistic slope s = (1 - mu) * mu, the derivative of the logistic function
// written through its value.
inline double logistic_slope(double mu) { return (1.0 - mu) * mu; }

// Score direction d_j = X(i, j) * s. `x_row` points at X(i, 0); `n` is the
// leading dimension, so X(i, j) is x_row[j * n] with a 64-bit product.
inline void fill_score_direction(const double* x_row, R_xlen_t n, int p, double s, double* d) {
    for (int j = 0; j < p; ++j) d[j] = x_row[static_cast<R_xlen_t>(j) * n] * s;
}

// The strictly lower triangle of the column-major p x p matrix `a` is copied
// to the upper one.
void mirror_lower_to_upper(double* a, int p) {
    const R_xlen_t pp = p;
    for (R_xlen_t l = 0; l < pp; ++l)
        for (R_xlen_t k = l + 1; k < pp; ++k) a[l + k * pp] = a[k + l * pp];
}

// ---------------------------------------------------------------------------
// HC0 kernel: one row's terms added to J and V.
//
// With the hoisted h_k (q * d_k, or ((w * w) * d_k) * q when weighted) the
// terms are exactly those of the definition:
//   J(k, l) += (d_l * d_k) [* w] / nd,     V(k, l) += (h_k * d_l) / nd.
// J's term is symmetric in (k, l), so only k >= l is formed here and the
// upper triangle is mirrored after the pass.
template <bool Weighted>
inline void hc0_add_row(const double* d, const double* h, double w, double nd, int p, double* J,
                        double* V) {
    const R_xlen_t pp = p;
    for (R_xlen_t l = 0; l < pp; ++l) {
        const double dl = d[l];
        double* Jl = J + l * pp;
        double* Vl = V + l * pp;
        for (R_xlen_t k = l; k < pp; ++k) {
            double t = dl * d[k];
            if (Weighted) t = t * w;
            Jl[k] = t / nd + Jl[k];
        }
        for (R_xlen_t k = 0; k < pp; ++k) Vl[k] = (h[k] * dl) / nd + Vl[k];
    }
}

template <bool Weighted>
void hc0_pass(const double* x, const double* mu, const double* y, const double* w, int n, int p,
              double* d, double* h, double* J, double* V) {
    const double nd = static_cast<double>(n);
    for (R_xlen_t i = 0; i < n; ++i) {
        double wi = 1.0;
        if (Weighted) {
            wi = w[i];
            if (wi == 0.0) continue;  // rows of weight zero (either sign) add nothing
        }
        const double s = logistic_slope(mu[i]);
        const double r = y[i] - mu[i];
        const double q = r * r;
        fill_score_direction(x + i, n, p, s, d);
        if (Weighted) {
            const double ww = wi * wi;
            for (int k = 0; k < p; ++k) h[k] = (ww * d[k]) * q;
        } else {
            for (int k = 0; k < p; ++k) h[k] = q * d[k];
        }
        hc0_add_row<Weighted>(d, h, wi, nd, p, J, V);
    }
    mirror_lower_to_upper(J, p);
}

// ---------------------------------------------------------------------------
// Cluster kernel.
//
// Rather than one p x p block per cluster, the contributing rows are grouped
// by cluster with a stable sort, so each cluster's sums are formed in
// ascending row order in one p x p buffer and added into J and V before the
// next cluster starts. Clusters are visited in ascending order; a cluster
// without contributing rows would add +0.0 to every element, which changes
// no bit (no element of J or V is ever -0.0), so it is not visited.

// Refuses, like a growable array would, scratch counts of 2^60 or more. The
// count G * p * p is the exact product (both factors below 2^31).
void check_cluster_scratch_size(int n_clusters, int p) {
    const std::uint64_t g = static_cast<std::uint64_t>(n_clusters);
    const std::uint64_t pp = static_cast<std::uint64_t>(p);
    const std::uint64_t gp = g * pp;  // < 2^62, exact
    const bool too_large = gp > max_scratch_elements || (pp != 0 && gp > max_scratch_elements / pp);
    if (too_large) throw std::length_error("cannot create std::vector larger than max_size()");
}

// Stable LSD radix sort of `rows` (ascending on entry) by cluster index, in
// 16-bit digits; `tmp` has the size of `rows`. Every key lies in [0, G).
void sort_rows_by_cluster(std::vector<int>& rows, std::vector<int>& tmp, const int* cluster,
                          int n_clusters) {
    const std::uint32_t max_key = static_cast<std::uint32_t>(n_clusters) - 1;
    std::vector<R_xlen_t> count;
    for (int shift = 0;; shift += 16) {
        const std::uint32_t high = max_key >> shift;
        const std::size_t buckets = std::min<std::uint32_t>(high, 0xFFFFu) + 1;
        count.assign(buckets + 1, 0);
        for (int i : rows) ++count[((static_cast<std::uint32_t>(cluster[i]) >> shift) & 0xFFFFu) + 1];
        for (std::size_t b = 1; b <= buckets; ++b) count[b] += count[b - 1];
        for (int i : rows) tmp[count[(static_cast<std::uint32_t>(cluster[i]) >> shift) & 0xFFFFu]++] = i;
        rows.swap(tmp);
        if (high <= 0xFFFFu) break;
    }
}

// Adds one row's terms to its cluster's sums: u_a += (w * d_a) * r and
// S(a, b) += (w * d_a) * d_b, S column-major. With w = 1 the products are
// those of the unweighted definition bit for bit (a product by 1 is exact).
inline void cluster_add_row(const double* d, double* wd, double w, double r, int p, double* S,
                            double* u) {
    const R_xlen_t pp = p;
    for (R_xlen_t a = 0; a < pp; ++a) {
        wd[a] = w * d[a];
        u[a] = wd[a] * r + u[a];
    }
    for (R_xlen_t b = 0; b < pp; ++b) {
        const double db = d[b];
        double* Sb = S + b * pp;
        for (R_xlen_t a = 0; a < pp; ++a) Sb[a] = wd[a] * db + Sb[a];
    }
}

// J(a, b) += S(a, b) / G and V(a, b) += (u_a * u_b) / G. V's term is
// symmetric, so only a >= b is formed; the caller mirrors V at the end.
inline void cluster_combine(const double* S, const double* u, double gd, int p, double* J,
                            double* V) {
    const R_xlen_t pp = p, ppp = pp * pp;
    for (R_xlen_t e = 0; e < ppp; ++e) J[e] = S[e] / gd + J[e];
    for (R_xlen_t b = 0; b < pp; ++b)
        for (R_xlen_t a = b; a < pp; ++a) V[a + b * pp] = (u[a] * u[b]) / gd + V[a + b * pp];
}

}  // namespace

// ---------------------------------------------------------------------------
// Entry points of the kernel unit.

Rcpp::NumericVector resolve_prior_weights(Rcpp::Nullable<Rcpp::NumericVector> prior_weights,
                                          int n) {
    if (prior_weights.isNull()) return Rcpp::NumericVector(0);
    Rcpp::NumericVector w(prior_weights.get());  // Rcpp's conversion and its errors
    const R_xlen_t len = w.size();
    if (len != n) {
        Rcpp::stop("sandwich kernel: prior_weights must have length nrow(X) (%d); got %d.", n,
                   static_cast<int>(len));
    }
    const double* pw = w.begin();
    for (R_xlen_t i = 0; i < len; ++i) {
        if (!R_finite(pw[i]) || pw[i] < 0.0)
            Rcpp::stop("sandwich kernel: prior_weights must be finite and nonnegative.");
    }
    return w;
}

Rcpp::List sandwich_hc0_logit_accumulate(Rcpp::NumericMatrix X, Rcpp::NumericVector fitted_values,
                                         Rcpp::NumericVector outcome,
                                         Rcpp::Nullable<Rcpp::NumericVector> prior_weights) {
    const int n = X.nrow();
    const int p = X.ncol();
    check_vector_lengths(n, fitted_values, outcome);
    Rcpp::NumericMatrix J(p, p);
    Rcpp::NumericMatrix V(p, p);
    std::vector<double> d(p), h(p);
    const bool weighted = prior_weights.isNotNull();
    Rcpp::NumericVector w = resolve_prior_weights(prior_weights, n);

    // From here on every index is in range: fitted_values, outcome and (when
    // weighted) w hold n elements, X holds n * p.
    if (weighted) {
        hc0_pass<true>(X.begin(), fitted_values.begin(), outcome.begin(), w.begin(), n, p,
                       d.data(), h.data(), J.begin(), V.begin());
    } else {
        hc0_pass<false>(X.begin(), fitted_values.begin(), outcome.begin(), nullptr, n, p,
                        d.data(), h.data(), J.begin(), V.begin());
    }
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
    check_cluster_scratch_size(n_clusters, p);

    const R_xlen_t pp = p;
    std::vector<double> S(pp * pp), u(pp), d(pp), wd(pp);
    std::vector<int> rows, tmp;
    rows.reserve(n);
    tmp.resize(n);
    const bool weighted = prior_weights.isNotNull();
    Rcpp::NumericVector w = resolve_prior_weights(prior_weights, n);

    // Contributing rows, ascending, then grouped by cluster (stable).
    const double* pw = weighted ? w.begin() : nullptr;
    for (int i = 0; i < n; ++i)
        if (!weighted || pw[i] != 0.0) rows.push_back(i);
    tmp.resize(rows.size());
    sort_rows_by_cluster(rows, tmp, cluster, n_clusters);

    Rcpp::NumericMatrix J(p, p);
    Rcpp::NumericMatrix V(p, p);
    const double gd = static_cast<double>(n_clusters);
    const double* x = X.begin();
    const double* mu = fitted_values.begin();
    const double* y = outcome.begin();
    double* pJ = J.begin();
    double* pV = V.begin();
    const std::size_t m = rows.size();
    for (std::size_t start = 0; start < m;) {
        const int g = cluster[rows[start]];
        std::fill(S.begin(), S.end(), 0.0);
        std::fill(u.begin(), u.end(), 0.0);
        std::size_t pos = start;
        for (; pos < m && cluster[rows[pos]] == g; ++pos) {
            const R_xlen_t i = rows[pos];
            const double s = logistic_slope(mu[i]);
            fill_score_direction(x + i, n, p, s, d.data());
            const double r = y[i] - mu[i];
            cluster_add_row(d.data(), wd.data(), weighted ? pw[i] : 1.0, r, p, S.data(),
                            u.data());
        }
        cluster_combine(S.data(), u.data(), gd, p, pJ, pV);
        start = pos;
    }
    mirror_lower_to_upper(pV, p);
    return make_result(J, V);
}

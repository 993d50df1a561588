// The two sandwich kernels and the pieces they share.
//
// Every floating-point step is rounded on its own, in a fixed order; the unit
// is compiled with contraction of multiply-add pairs switched off (see
// configure), and nothing here may reassociate a sum or fuse a product into
// one. The order *between* matrix elements is free, the order of the terms
// *within* one element is not: each element is a sum, started at +0.0, of its
// terms in ascending row order (and, in the cluster kernel, ascending cluster
// order), each term divided by the divisor before it is added.
//
// Two implementations of each pass give the same bits: a portable one, and
// one for x86-64 CPUs with AVX-512 chosen at run time. The latter works on
// eight matrix elements at a time, adds many rows' (or clusters') terms per
// load of an element, reads X eight rows at a time down its columns, and
// replaces each division by the exact reciprocal method of exact_division.h
// wherever that method provably returns the same quotient.
#include "kernels.h"
#include <quorvantis/exact_division.h>

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>
#if defined(__linux__)
#include <stdlib.h>
#include <sys/mman.h>
#endif

#if defined(__FAST_MATH__)
#error "Quorvantis must not be compiled with -ffast-math: its results are defined to the last bit."
#endif
#if defined(__clang__)
#pragma clang fp contract(off)
#endif

#if !defined(QUORVANTIS_PORTABLE_ONLY) && defined(__x86_64__) && \
    (defined(__GNUC__) || defined(__clang__))
#define QUORVANTIS_HAVE_AVX512 1
#include <immintrin.h>
#define QV_AVX512 __attribute__((target("avx512f,avx2,fma")))
#else
#define QUORVANTIS_HAVE_AVX512 0
#endif

namespace {

// ---------------------------------------------------------------------------
// Shared pieces

// Allocator of the large scratch arrays. On Linux an array of 2 MB or more
// is aligned to 2 MB and marked for transparent huge pages: a fresh array is
// then mapped in a few faults instead of one per 4 KB page, which on
// virtual machines costs more than the pass that fills it. Elsewhere, or if
// the hint is refused, it is an ordinary allocation.
template <class T>
struct scratch_allocator {
    using value_type = T;
    static constexpr std::size_t huge = std::size_t(1) << 21;
    scratch_allocator() = default;
    template <class U>
    scratch_allocator(const scratch_allocator<U>&) {}
    T* allocate(std::size_t count) {
#if defined(__linux__)
        const std::size_t bytes = count * sizeof(T);
        if (bytes >= huge) {
            void* p = nullptr;
            const std::size_t rounded = (bytes + huge - 1) / huge * huge;
            if (posix_memalign(&p, huge, rounded) != 0) throw std::bad_alloc();
            madvise(p, rounded, MADV_HUGEPAGE);  // advice only: failure changes nothing
            return static_cast<T*>(p);
        }
#endif
        return std::allocator<T>().allocate(count);
    }
    void deallocate(T* p, std::size_t count) {
#if defined(__linux__)
        if (count * sizeof(T) >= huge) {
            free(p);
            return;
        }
#endif
        std::allocator<T>().deallocate(p, count);
    }
    // An element made without a value is left uninitialised (resize() then
    // costs no pass over the array); arrays that need zeros are filled
    // explicitly, with assign(count, 0).
    template <class U>
    void construct(U* p) noexcept { ::new (static_cast<void*>(p)) U; }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) { ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...); }
};
template <class T, class U>
bool operator==(const scratch_allocator<T>&, const scratch_allocator<U>&) { return true; }
template <class T, class U>
bool operator!=(const scratch_allocator<T>&, const scratch_allocator<U>&) { return false; }

template <class T>
using scratch = std::vector<T, scratch_allocator<T>>;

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

bool cpu_has_avx512() {
#if QUORVANTIS_HAVE_AVX512
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f");
#else
    return false;
#endif
}

// Columns padded to a whole number of 8-double vectors.
inline R_xlen_t padded(int p) { return (static_cast<R_xlen_t>(p) + 7) / 8 * 8; }

// The inputs of one pass over the rows, as raw pointers. Every index used
// below is in range: the kernels check that mu, y and (when weighted) w hold
// n elements and X holds n * p, before a pass starts.
struct rows_input {
    const double* x;   // X, column-major, X(i, j) = x[i + j * n]
    const double* mu;  // fitted values
    const double* y;   // outcomes
    const double* w;   // weights, or nullptr on the unweighted path
    R_xlen_t n;
    int p;
};

// Logistic slope s = (1 - mu) * mu, the derivative of the logistic function
// written through its value.
inline double logistic_slope(double mu) { return (1.0 - mu) * mu; }

// Score direction d_j = X(i, j) * s, for j < p.
inline void fill_score_direction(const rows_input& in, R_xlen_t i, double s, double* d) {
    const double* xi = in.x + i;
    for (R_xlen_t j = 0; j < in.p; ++j) d[j] = xi[j * in.n] * s;
}

// The strictly lower triangle of the column-major p x p matrix `a` is copied
// to the upper one.
void mirror_lower_to_upper(double* a, int p) {
    const R_xlen_t pp = p;
    for (R_xlen_t l = 0; l < pp; ++l)
        for (R_xlen_t k = l + 1; k < pp; ++k) a[l + k * pp] = a[k + l * pp];
}

// Magnitude bounds [low, high) within which nonzero factors of numerators
// keep those numerators where the reciprocal quotient (exact_division.h)
// equals true division. NaN, infinities and subnormals fall outside.
struct factor_range {
    double low, high;
};

// HC0: when every factor of a row's numerators is zero or within 2^-300 ..
// 2^300, a product of up to three of them is zero or lies in
// [2^-900, 2^900], where the reciprocal quotient is exact (the kernel checks
// that 2^-900 is above the reciprocal's bound). Rows outside are divided
// truly.
const factor_range hc0_factors = {std::ldexp(1.0, -300), std::ldexp(1.0, 300)};
const double hc0_numerator_floor = std::ldexp(1.0, -900);

// Cluster: when every w, d_a and r of a cluster's rows is zero or within
// 2^-250 .. 2^250, every term (w d_a) d_b or (w d_a) r is zero or a double of
// magnitude in [2^-750, 2^750], so a multiple of 2^-802; so is every partial
// sum of them, which is therefore zero or of magnitude at least 2^-802, and
// (at most 2^31 terms) below 2^782. J's numerators then qualify when the
// reciprocal's bound is at most 2^-802. V's numerators u_a u_b qualify when
// every u_a is zero or within 2^-450 .. 2^450 (products in [2^-900, 2^900]).
const factor_range cluster_factors = {std::ldexp(1.0, -250), std::ldexp(1.0, 250)};
const double cluster_sum_floor = std::ldexp(1.0, -802);
const factor_range cluster_score_sums = {std::ldexp(1.0, -450), std::ldexp(1.0, 450)};

inline bool zero_or_within(double v, factor_range r) {
    const double mag = std::fabs(v);
    return v == 0.0 || (mag >= r.low && mag < r.high);
}

// ---------------------------------------------------------------------------
// HC0 kernel.
//
// Per contributing row: s = (1 - mu) mu, q = (y - mu)(y - mu), d_k = X(i,k) s
// and the hoisted h_k = q * d_k, or ((w * w) * d_k) * q when weighted. Then
//   J(k, l) = (d_l * d_k) [* w] / nd + J(k, l),
//   V(k, l) = (h_k * d_l) / nd + V(k, l).
// J's term is symmetric in (k, l), so only k >= l is kept (the vector pass
// may also form some k < l, with the same values); the upper triangle is
// mirrored after the pass.

// Fills d and h for row i and returns its weight (1 on the unweighted path).
template <bool Weighted>
inline double stage_hc0_row(const rows_input& in, R_xlen_t i, double* d, double* h) {
    const double w = Weighted ? in.w[i] : 1.0;
    const double mu = in.mu[i];
    const double s = logistic_slope(mu);
    const double r = in.y[i] - mu;
    const double q = r * r;
    fill_score_direction(in, i, s, d);
    if (Weighted) {
        const double ww = w * w;
        for (int k = 0; k < in.p; ++k) h[k] = (ww * d[k]) * q;
    } else {
        for (int k = 0; k < in.p; ++k) h[k] = q * d[k];
    }
    return w;
}

template <bool Weighted>
void hc0_add_row_portable(const double* d, const double* h, double w, double nd, int p,
                          double* J, double* V) {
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
void hc0_pass_portable(const rows_input& in, double* J, double* V) {
    const double nd = static_cast<double>(in.n);
    std::vector<double> d(in.p), h(in.p);
    for (R_xlen_t i = 0; i < in.n; ++i) {
        if (Weighted && in.w[i] == 0.0) continue;  // weight zero (either sign): row unread
        const double w = stage_hc0_row<Weighted>(in, i, d.data(), h.data());
        hc0_add_row_portable<Weighted>(d.data(), h.data(), w, nd, in.p, J, V);
    }
}

#if QUORVANTIS_HAVE_AVX512

// Rows staged together (one transpose) by the AVX-512 passes, and the least
// number of rows whose terms the HC0 pass adds per load of an element of J
// or V.
const int simd_rows = 8;
const int hc0_flush_rows = 16;

inline QV_AVX512 __mmask8 tail_mask(R_xlen_t remaining) {
    return remaining >= 8 ? 0xFF : static_cast<__mmask8>((1u << remaining) - 1u);
}

inline QV_AVX512 __mmask8 zero_lanes(__m512d v) {
    return _mm512_cmp_pd_mask(v, _mm512_setzero_pd(), _CMP_EQ_OQ);
}
// Lanes where zero_or_within(v, r) holds.
inline QV_AVX512 __mmask8 zero_or_within_lanes(__m512d v, factor_range r) {
    const __m512d mag = _mm512_abs_pd(v);
    return (_mm512_cmp_pd_mask(mag, _mm512_set1_pd(r.low), _CMP_GE_OQ) &
            _mm512_cmp_pd_mask(mag, _mm512_set1_pd(r.high), _CMP_LT_OQ)) |
           zero_lanes(v);
}

// X(i, j0 + lane) * s for the lanes of `m`, 0 elsewhere: one gather down the
// row, positions i + j * n formed in 64 bits.
inline QV_AVX512 __m512d scaled_row_block(const rows_input& in, const double* xi, R_xlen_t j0,
                                          __mmask8 m, __m512d s) {
    const R_xlen_t n = in.n;
    const __m512i lane = _mm512_set_epi64(7 * n, 6 * n, 5 * n, 4 * n, 3 * n, 2 * n, n, 0);
    const __m512i idx = _mm512_add_epi64(lane, _mm512_set1_epi64(j0 * n));
    const __m512d x = _mm512_mask_i64gather_pd(_mm512_setzero_pd(), m, idx, xi, 8);
    return _mm512_maskz_mul_pd(m, x, s);
}

// a / b, either as a true division or, when every numerator of the rows at
// hand qualifies, through the exact reciprocal (zh, zl) of b.
template <bool Exact>
inline QV_AVX512 __m512d quotient(__m512d a, __m512d b, __m512d zh, __m512d zl) {
    if (Exact) return _mm512_fmadd_pd(a, zh, _mm512_mul_pd(a, zl));
    return _mm512_div_pd(a, b);
}

// Stages the score direction of row i: d = X(i, j) * s at d[j], zero
// beyond p (up to the next multiple of 8).
inline QV_AVX512 void stage_scores_row_avx512(const rows_input& in, R_xlen_t i, double* d) {
    const __m512d s = _mm512_set1_pd(logistic_slope(in.mu[i]));
    for (R_xlen_t j = 0; j < in.p; j += 8)
        _mm512_storeu_pd(d + j, scaled_row_block(in, in.x + i, j, tail_mask(in.p - j), s));
}

// h = ((w w) d) q, or q d unweighted, for a staged row d (q and w w
// broadcast). When Checked, returns whether every d_k and h_k is zero or
// within hc0_factors (otherwise true).
template <bool Weighted, bool Checked>
inline QV_AVX512 bool stage_h_row(const double* d, __m512d q, __m512d ww, R_xlen_t p, double* h) {
    __mmask8 bad = 0;
    for (R_xlen_t j = 0; j < p; j += 8) {
        const __m512d dv = _mm512_loadu_pd(d + j);
        const __m512d hv = Weighted ? _mm512_mul_pd(_mm512_mul_pd(ww, dv), q)  // ((w w) d) q
                                    : _mm512_mul_pd(q, dv);                    // q d
        if (Checked)
            bad |= tail_mask(p - j) & ~(zero_or_within_lanes(dv, hc0_factors) &
                                        zero_or_within_lanes(hv, hc0_factors));
        _mm512_storeu_pd(h + j, hv);
    }
    return bad == 0;
}

// Completes the HC0 staging of row i from its staged d: h and the weight;
// returns whether every numerator the row forms is zero or within the range
// where the reciprocal quotient is exact.
template <bool Weighted>
inline QV_AVX512 bool finish_hc0_row_avx512(const rows_input& in, R_xlen_t i, const double* d,
                                            double* h, double* w_out) {
    const double w = Weighted ? in.w[i] : 1.0;
    const double r = in.y[i] - in.mu[i];
    *w_out = w;
    const bool row_ok = stage_h_row<Weighted, true>(d, _mm512_set1_pd(r * r), _mm512_set1_pd(w * w), in.p, h);
    return row_ok && (!Weighted || zero_or_within(w, hc0_factors));
}

// Transposes the 8 x 8 block whose columns are c[0..7] (lane = row): on
// return c[r] holds row r (lane = column).
inline QV_AVX512 void transpose8(__m512d c[8]) {
    const __m512d t0 = _mm512_unpacklo_pd(c[0], c[1]), t1 = _mm512_unpackhi_pd(c[0], c[1]),
                  t2 = _mm512_unpacklo_pd(c[2], c[3]), t3 = _mm512_unpackhi_pd(c[2], c[3]),
                  t4 = _mm512_unpacklo_pd(c[4], c[5]), t5 = _mm512_unpackhi_pd(c[4], c[5]),
                  t6 = _mm512_unpacklo_pd(c[6], c[7]), t7 = _mm512_unpackhi_pd(c[6], c[7]);
    const __m512i even = _mm512_set_epi64(11, 10, 3, 2, 9, 8, 1, 0);
    const __m512i odd = _mm512_set_epi64(15, 14, 7, 6, 13, 12, 5, 4);
    const __m512d u0 = _mm512_permutex2var_pd(t0, even, t2), u2 = _mm512_permutex2var_pd(t0, odd, t2),
                  u1 = _mm512_permutex2var_pd(t1, even, t3), u3 = _mm512_permutex2var_pd(t1, odd, t3),
                  u4 = _mm512_permutex2var_pd(t4, even, t6), u6 = _mm512_permutex2var_pd(t4, odd, t6),
                  u5 = _mm512_permutex2var_pd(t5, even, t7), u7 = _mm512_permutex2var_pd(t5, odd, t7);
    const __m512i low = _mm512_set_epi64(11, 10, 9, 8, 3, 2, 1, 0);
    const __m512i high = _mm512_set_epi64(15, 14, 13, 12, 7, 6, 5, 4);
    c[0] = _mm512_permutex2var_pd(u0, low, u4);
    c[2] = _mm512_permutex2var_pd(u0, high, u4);
    c[1] = _mm512_permutex2var_pd(u1, low, u5);
    c[3] = _mm512_permutex2var_pd(u1, high, u5);
    c[4] = _mm512_permutex2var_pd(u2, low, u6);
    c[6] = _mm512_permutex2var_pd(u2, high, u6);
    c[5] = _mm512_permutex2var_pd(u3, low, u7);
    c[7] = _mm512_permutex2var_pd(u3, high, u7);
}

// Logistic slopes of the 8 rows from i0 (lane = row).
inline QV_AVX512 __m512d logistic_slopes(__m512d mu) {
    return _mm512_mul_pd(_mm512_sub_pd(_mm512_set1_pd(1.0), mu), mu);
}

// The magnitudes of the score directions of 8 rows (lane = row): the
// largest, the smallest non-zero one (+Inf when all are zero), and the rows
// where all are finite and below hc0_factors.high.
struct scores_range {
    __m512d max, min_nonzero;
    __mmask8 below_high;
};

// Stages the score directions of the 8 consecutive rows i0..: reads each
// column of X as one vector down the rows, forms d = X(i, j) * s there and
// transposes the result, so row k's d lands at d + k * P (zero beyond p,
// up to the next multiple of 8). When Compacting, only the rows in `keep`
// are kept, consecutively and in order: row k's d lands at d + m * P, m the
// number of kept rows before it; a row not kept is written where the next
// kept row then overwrites it, or past the last kept row (d has room for 8
// rows in any case). Same values as a row-by-row staging. When `range` is
// given, it receives the 8 rows' scores_range (lane = row, kept or not).
// Kept out of line: inlined into the passes it made them slower (measured).
template <bool WithRange, bool Compacting>
__attribute__((noinline)) QV_AVX512 void stage_scores_block_avx512(const rows_input& in,
                                                                    R_xlen_t i0, __mmask8 keep,
                                                                    R_xlen_t P, double* d,
                                                                    scores_range* range) {
    const __m512d s = logistic_slopes(_mm512_loadu_pd(in.mu + i0));
    const __m512d zero = _mm512_setzero_pd(), high = _mm512_set1_pd(hc0_factors.high);
    __m512d mx = zero, mn = _mm512_set1_pd(HUGE_VAL);
    __mmask8 below = 0xFF;
    const R_xlen_t p = in.p, n = in.n;
    R_xlen_t at[8];  // where row k is stored when Compacting
    for (int k = 0, m = 0; Compacting && k < 8; ++k) {
        at[k] = m * P;
        m += keep >> k & 1;
    }
    // Each column of X is a stream read 64 bytes at a time; fetch well ahead.
    const R_xlen_t ahead = 128;
    if (i0 + ahead < n)
        for (R_xlen_t j = 0; j < p; ++j) __builtin_prefetch(in.x + i0 + ahead + j * n);
    for (R_xlen_t j0 = 0; j0 < p; j0 += 8) {
        __m512d c[8];
#pragma GCC unroll 8
        for (int t = 0; t < 8; ++t) {
            if (j0 + t >= p) {
                c[t] = zero;
                continue;
            }
            c[t] = _mm512_mul_pd(_mm512_loadu_pd(in.x + i0 + (j0 + t) * n), s);
            if (WithRange) {
                const __m512d mag = _mm512_abs_pd(c[t]);
                below = _mm512_mask_cmp_pd_mask(below, mag, high, _CMP_LT_OQ);  // NaN fails
                mx = _mm512_max_pd(mx, mag);
                mn = _mm512_mask_min_pd(mn, _mm512_cmp_pd_mask(mag, zero, _CMP_NEQ_OQ), mn, mag);
            }
        }
        transpose8(c);
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k) _mm512_storeu_pd(d + (Compacting ? at[k] : k * P) + j0, c[k]);
    }
    if (WithRange) *range = {mx, mn, below};
}

// The rows among the 8 from i0 (which all exist) that contribute: all on
// the unweighted path, those of non-zero weight otherwise. The passes stage
// the 8 rows together and then keep only these: a row of weight zero is
// loaded with its neighbours, but none of its values enters any sum.
template <bool Weighted>
inline QV_AVX512 __mmask8 live_rows(const rows_input& in, R_xlen_t i0) {
    if (!Weighted) return 0xFF;
    return _mm512_cmp_pd_mask(_mm512_loadu_pd(in.w + i0), _mm512_setzero_pd(), _CMP_NEQ_UQ);
}

// Calls fn(i, d) for every contributing row i of [c0, c1), in ascending
// order, with d its staged score direction (padded to P, in buf, which holds
// 8 rows): eight rows at a time are staged together, the last ones alone.
// (A lambda passed as fn is marked QV_AVX512 so that it is compiled, and
// inlined, for the same target.)
template <bool Weighted, class Fn>
inline QV_AVX512 void for_each_staged_row(const rows_input& in, R_xlen_t c0, R_xlen_t c1,
                                          R_xlen_t P, double* buf, Fn fn) {
    R_xlen_t i = c0;
    for (; i + simd_rows <= c1; i += simd_rows) {
        const __mmask8 live = live_rows<Weighted>(in, i);
        if (live == 0) continue;
        stage_scores_block_avx512<false, false>(in, i, 0xFF, P, buf, nullptr);
        for (int k = 0; k < simd_rows; ++k)
            if (live >> k & 1) fn(i + k, buf + k * P);
    }
    for (; i < c1; ++i) {
        if (Weighted && in.w[i] == 0.0) continue;  // weight zero (either sign): row unread
        stage_scores_row_avx512(in, i, buf);
        fn(i, buf);
    }
}

// What stage_hc0_block_avx512 staged: `rows` rows, and bit m set when the
// m-th of them may use the reciprocal quotient.
struct staged_block {
    std::uint32_t exact;
    int rows;
};

// HC0 staging of the contributing rows (`live`) among the 8 consecutive
// rows i0..: their d, h and weights, consecutively and in order, as
// row-by-row staging gives them (d and h need room for 8 rows). A row
// qualifies for the reciprocal quotient when all its numerators do (see
// finish_hc0_row_avx512).
template <bool Weighted>
inline QV_AVX512 staged_block stage_hc0_block_avx512(const rows_input& in, R_xlen_t i0,
                                                     __mmask8 live, R_xlen_t P, double* d,
                                                     double* h, double* w) {
    const __m512d mu = _mm512_loadu_pd(in.mu + i0);
    const __m512d r = _mm512_sub_pd(_mm512_loadu_pd(in.y + i0), mu);
    const __m512d q = _mm512_mul_pd(r, r);
    const __m512d wv = Weighted ? _mm512_loadu_pd(in.w + i0) : _mm512_set1_pd(1.0);
    const __m512d ww = _mm512_mul_pd(wv, wv);
    scores_range range;
    stage_scores_block_avx512<true, Weighted>(in, i0, live, P, d, &range);
    // The rows' checks, in lanes, from the range of their d: every d_k is
    // zero or within hc0_factors when all are finite, below its high end and
    // the smallest non-zero one reaches its low end. Every h_k is then zero
    // or within hc0_factors when c = (w w) q (q unweighted) keeps
    // min_nonzero * c >= 2 low and max * c < high / 2: c is then normal, so
    // h_k lies within |d_k| c (1 +- 2^-51). (With q = 0 every h_k is zero but
    // the test fails: such a row is merely divided truly.)
    const __m512d low = _mm512_set1_pd(hc0_factors.low), high = _mm512_set1_pd(hc0_factors.high);
    const __m512d c = Weighted ? _mm512_mul_pd(ww, q) : q;
    __mmask8 exact = range.below_high;
    if (Weighted) exact &= zero_or_within_lanes(wv, hc0_factors);
    exact = _mm512_mask_cmp_pd_mask(exact, range.min_nonzero, low, _CMP_GE_OQ);
    exact = _mm512_mask_cmp_pd_mask(exact, _mm512_mul_pd(range.min_nonzero, c),
                                    _mm512_add_pd(low, low), _CMP_GE_OQ);
    exact = _mm512_mask_cmp_pd_mask(exact, _mm512_mul_pd(range.max, c),
                                    _mm512_mul_pd(high, _mm512_set1_pd(0.5)), _CMP_LT_OQ);
    // h row by row from the staged d, with each row's q and w w broadcast
    alignas(64) double qs[8], wws[8];
    // The contributing rows' values, packed to the front (compressed in a
    // register: a compressing store is slow on some CPUs).
    if (!Weighted) live = 0xFF;  // known when compiling
    _mm512_store_pd(qs, Weighted ? _mm512_maskz_compress_pd(live, q) : q);
    _mm512_store_pd(wws, Weighted ? _mm512_maskz_compress_pd(live, ww) : ww);
    _mm512_storeu_pd(w, Weighted ? _mm512_maskz_compress_pd(live, wv) : wv);
    staged_block out = {0, 0};
    for (int k = 0; k < simd_rows; ++k) {
        if (!(live >> k & 1)) continue;
        out.exact |= static_cast<std::uint32_t>(exact >> k & 1) << out.rows;
        ++out.rows;
    }
    for (int m = 0; m < out.rows; ++m)
        stage_h_row<Weighted, false>(d + m * P, _mm512_set1_pd(qs[m]), _mm512_set1_pd(wws[m]),
                                     in.p, h + m * P);
    return out;
}

// Where a flush adds its terms. Rows k < M (M = p rounded down to a
// multiple of 8) are taken eight at a time, a block-row k0..k0+7:
// - V's columns are added in place, column by column, eight rows per vector;
// - J's columns right of the block (l >= k0 + 8) likewise, in J's upper
//   triangle; J is symmetric, so they are its rows k0..k0+7 to the left of
//   the diagonal as well;
// - J's 8 x 8 diagonal block has 36 distinct elements. They are formed in
//   five vectors, vector m holding J(k0 + j, k0 + (j + m) mod 8) in lane j
//   (for m = 4 the lanes j and j + 4 hold the same element), accumulated in
//   TD.
// The last t = p - M rows would fill only part of a vector: their V columns
// l < M are accumulated row-major in TV (row k - M at (k - M) * P), and the
// rest, V(k, l) for l >= M and J(k, l) for M <= l <= k, is packed eight
// elements to a vector (tail_pack) and accumulated in TP. Every element
// still receives its terms in the rows' order; after the pass they are put
// in place (hc0_place_elements).
struct hc0_tail_pack {
    static const int max_vectors = 10;  // (49 + 28) / 8 rounded up, for t = 7
    int vectors = 0, lanes = 0;
    // Lane e's operands: a = index into (d_M .. d_M+7, h_M .. h_M+7), b =
    // index into d_M .. d_M+7; J's lanes are also multiplied by the weight.
    alignas(64) std::int64_t a[max_vectors][8], b[max_vectors][8];
    __mmask8 j_lanes[max_vectors];
    int row[8 * max_vectors], col[8 * max_vectors];  // lane e: element (M + row, M + col)
    bool is_J[8 * max_vectors];

    explicit hc0_tail_pack(int t) {
        for (int v = 0; v < max_vectors; ++v) {
            j_lanes[v] = 0;
            for (int e = 0; e < 8; ++e) a[v][e] = b[v][e] = 0;  // padding lanes: d_M d_M, unused
        }
        auto add = [&](bool J, int k, int l) {
            const int v = lanes / 8, e = lanes % 8;
            a[v][e] = J ? k : 8 + k;
            b[v][e] = l;
            if (J) j_lanes[v] |= static_cast<__mmask8>(1u << e);
            row[lanes] = k;
            col[lanes] = l;
            is_J[lanes] = J;
            ++lanes;
        };
        for (int k = 0; k < t; ++k)
            for (int l = 0; l < t; ++l) add(false, k, l);
        for (int k = 0; k < t; ++k)
            for (int l = 0; l <= k; ++l) add(true, k, l);
        vectors = (lanes + 7) / 8;
    }
};

struct hc0_target {
    double* J;
    double* V;
    double* TD;  // (M / 8) blocks x 5 vectors x 8 lanes
    double* TV;  // (p - M) rows x P
    double* TP;  // pack.vectors x 8 lanes
    const hc0_tail_pack* pack;
    R_xlen_t p, M, P;
};

struct divisor_avx512 {
    __m512d nd, zh, zl;  // the divisor and its exact reciprocal zh + zl
};

// One row's terms of eight elements, from their operands (broadcast or
// not): J's ((d_l d_k) [w]) / n and V's (h_k d_l) / n.
template <bool Weighted, bool Exact>
inline QV_AVX512 __m512d hc0_J_term(__m512d dl, __m512d dk, __m512d w, const divisor_avx512& q) {
    __m512d t = _mm512_mul_pd(dl, dk);        // d_l d_k
    if (Weighted) t = _mm512_mul_pd(t, w);   // (d_l d_k) w
    return quotient<Exact>(t, q.nd, q.zh, q.zl);
}
template <bool Exact>
inline QV_AVX512 __m512d hc0_V_term(__m512d hk, __m512d dl, const divisor_avx512& q) {
    return quotient<Exact>(_mm512_mul_pd(hk, dl), q.nd, q.zh, q.zl);  // h_k d_l
}

// Adds one row's terms of eight elements to their sums: V's and, when
// WithJ, J's.
template <bool Weighted, bool Exact, bool WithJ>
inline QV_AVX512 void hc0_add_terms(__m512d dl, __m512d dk, __m512d hk, __m512d w,
                                    const divisor_avx512& q, __m512d& aJ, __m512d& aV) {
    if (WithJ) aJ = _mm512_add_pd(hc0_J_term<Weighted, Exact>(dl, dk, w, q), aJ);
    aV = _mm512_add_pd(hc0_V_term<Exact>(hk, dl, q), aV);
}

// Adds R staged rows' terms to rows k0..k0+7 of NC consecutive columns l0..
// of V and, when WithJ, of J. Each element receives its terms in the rows'
// order; the NC (or 2 NC) accumulators are independent chains.
template <bool Weighted, bool Exact, int NC, bool WithJ>
inline QV_AVX512 void hc0_tile(const double* d, const double* h, const double* w, int R,
                               R_xlen_t P, const hc0_target& T, R_xlen_t k0, R_xlen_t l0,
                               const divisor_avx512& q) {
    const R_xlen_t p = T.p;
    __m512d aJ[NC] = {}, aV[NC];
#pragma GCC unroll 8
    for (int c = 0; c < NC; ++c) {
        if (WithJ) aJ[c] = _mm512_loadu_pd(T.J + k0 + (l0 + c) * p);
        aV[c] = _mm512_loadu_pd(T.V + k0 + (l0 + c) * p);
    }
#pragma GCC unroll 1
    for (int r = 0; r < R; ++r) {  // a loop: unrolling it only spills the accumulators
        const double* dr = d + r * P;
        const __m512d dk = _mm512_loadu_pd(dr + k0);
        const __m512d hk = _mm512_loadu_pd(h + r * P + k0);
        const __m512d wr = _mm512_set1_pd(w[r]);
#pragma GCC unroll 8
        for (int c = 0; c < NC; ++c)
            hc0_add_terms<Weighted, Exact, WithJ>(_mm512_set1_pd(dr[l0 + c]), dk, hk, wr, q, aJ[c], aV[c]);
    }
#pragma GCC unroll 8
    for (int c = 0; c < NC; ++c) {
        if (WithJ) _mm512_storeu_pd(T.J + k0 + (l0 + c) * p, aJ[c]);
        _mm512_storeu_pd(T.V + k0 + (l0 + c) * p, aV[c]);
    }
}

template <bool Weighted, bool Exact, bool WithJ>
inline QV_AVX512 void hc0_tiles(const double* d, const double* h, const double* w, int R,
                                R_xlen_t P, const hc0_target& T, R_xlen_t k0, R_xlen_t l_begin,
                                R_xlen_t l_end, const divisor_avx512& q) {
    R_xlen_t l = l_begin;
    for (; l + 4 <= l_end; l += 4) hc0_tile<Weighted, Exact, 4, WithJ>(d, h, w, R, P, T, k0, l, q);
    switch (l_end - l) {
        case 3: hc0_tile<Weighted, Exact, 3, WithJ>(d, h, w, R, P, T, k0, l, q); break;
        case 2: hc0_tile<Weighted, Exact, 2, WithJ>(d, h, w, R, P, T, k0, l, q); break;
        case 1: hc0_tile<Weighted, Exact, 1, WithJ>(d, h, w, R, P, T, k0, l, q); break;
        default: break;
    }
}

// v with its lanes rotated down by Shift: lane j holds v[(j + Shift) mod 8].
template <int Shift>
inline QV_AVX512 __m512d rotate_lanes(__m512d v) {
    const __m512i x = _mm512_castpd_si512(v);
    return _mm512_castsi512_pd(_mm512_alignr_epi64(x, x, Shift));
}

// Adds R staged rows' terms to J's diagonal block at k0, held as five
// rotated vectors at TDb (see hc0_target).
template <bool Weighted, bool Exact>
inline QV_AVX512 void hc0_diagonal_tile(const double* d, const double* w, int R, R_xlen_t P,
                                        R_xlen_t k0, double* TDb, const divisor_avx512& q) {
    __m512d a0 = _mm512_loadu_pd(TDb), a1 = _mm512_loadu_pd(TDb + 8),
            a2 = _mm512_loadu_pd(TDb + 16), a3 = _mm512_loadu_pd(TDb + 24),
            a4 = _mm512_loadu_pd(TDb + 32);
#pragma GCC unroll 1
    for (int r = 0; r < R; ++r) {
        const __m512d dk = _mm512_loadu_pd(d + r * P + k0);
        const __m512d wr = _mm512_set1_pd(w[r]);
        a0 = _mm512_add_pd(hc0_J_term<Weighted, Exact>(dk, dk, wr, q), a0);
        a1 = _mm512_add_pd(hc0_J_term<Weighted, Exact>(rotate_lanes<1>(dk), dk, wr, q), a1);
        a2 = _mm512_add_pd(hc0_J_term<Weighted, Exact>(rotate_lanes<2>(dk), dk, wr, q), a2);
        a3 = _mm512_add_pd(hc0_J_term<Weighted, Exact>(rotate_lanes<3>(dk), dk, wr, q), a3);
        a4 = _mm512_add_pd(hc0_J_term<Weighted, Exact>(rotate_lanes<4>(dk), dk, wr, q), a4);
    }
    _mm512_storeu_pd(TDb, a0);
    _mm512_storeu_pd(TDb + 8, a1);
    _mm512_storeu_pd(TDb + 16, a2);
    _mm512_storeu_pd(TDb + 24, a3);
    _mm512_storeu_pd(TDb + 32, a4);
}

// Adds R staged rows' terms to tail row k of V (held row-major at TVk),
// columns l0 .. l0 + 8 NB - 1, all below M.
template <bool Exact, int NB>
inline QV_AVX512 void hc0_tail_tile(const double* d, const double* h, int R, R_xlen_t P,
                                    R_xlen_t k, R_xlen_t l0, double* TVk,
                                    const divisor_avx512& q) {
    __m512d aV[NB];
#pragma GCC unroll 8
    for (int b = 0; b < NB; ++b) aV[b] = _mm512_loadu_pd(TVk + l0 + 8 * b);
#pragma GCC unroll 1
    for (int r = 0; r < R; ++r) {
        const double* dr = d + r * P;
        const __m512d hk = _mm512_set1_pd(h[r * P + k]);
#pragma GCC unroll 8
        for (int b = 0; b < NB; ++b)
            aV[b] = _mm512_add_pd(hc0_V_term<Exact>(hk, _mm512_loadu_pd(dr + l0 + 8 * b), q), aV[b]);
    }
#pragma GCC unroll 8
    for (int b = 0; b < NB; ++b) _mm512_storeu_pd(TVk + l0 + 8 * b, aV[b]);
}

// Adds R staged rows' terms to the packed tail vectors v0 .. v0 + NC - 1.
// Lane e forms a * b from the row's last eight values of d and h: h_k d_l
// (V) or (d_k d_l) [w] (J), then divides and adds as everywhere else.
template <bool Weighted, bool Exact, int NC>
inline QV_AVX512 void hc0_packed_tile(const double* d, const double* h, const double* w, int R,
                                      R_xlen_t P, const hc0_target& T, int v0,
                                      const divisor_avx512& q) {
    const hc0_tail_pack& pk = *T.pack;
    __m512d acc[NC];
    __m512i ia[NC], ib[NC];
#pragma GCC unroll 8
    for (int c = 0; c < NC; ++c) {
        acc[c] = _mm512_loadu_pd(T.TP + (v0 + c) * 8);
        ia[c] = _mm512_load_si512(pk.a[v0 + c]);
        ib[c] = _mm512_load_si512(pk.b[v0 + c]);
    }
#pragma GCC unroll 1
    for (int r = 0; r < R; ++r) {
        const __m512d dt = _mm512_loadu_pd(d + r * P + T.M);
        const __m512d ht = _mm512_loadu_pd(h + r * P + T.M);
        const __m512d wr = _mm512_set1_pd(w[r]);
#pragma GCC unroll 8
        for (int c = 0; c < NC; ++c) {
            const __m512d a = _mm512_permutex2var_pd(dt, ia[c], ht);
            const __m512d b = _mm512_permutexvar_pd(ib[c], dt);
            __m512d t = _mm512_mul_pd(a, b);                                    // h_k d_l or d_k d_l
            if (Weighted) t = _mm512_mask_mul_pd(t, pk.j_lanes[v0 + c], t, wr);  // (d_k d_l) w
            acc[c] = _mm512_add_pd(quotient<Exact>(t, q.nd, q.zh, q.zl), acc[c]);
        }
    }
#pragma GCC unroll 8
    for (int c = 0; c < NC; ++c) _mm512_storeu_pd(T.TP + (v0 + c) * 8, acc[c]);
}

// Adds `rows` staged rows (FixedRows of them, when not 0: a count known
// when compiling makes the tiles' loops cheaper).
template <bool Weighted, bool Exact, int FixedRows>
QV_AVX512 void hc0_add_rows_avx512(const double* d, const double* h, const double* w, int rows,
                                   R_xlen_t P, const hc0_target& T, const divisor_avx512& q) {
    const int R = FixedRows ? FixedRows : rows;
    for (R_xlen_t k0 = 0; k0 < T.M; k0 += 8) {
        hc0_tiles<Weighted, Exact, false>(d, h, w, R, P, T, k0, 0, k0 + 8, q);
        hc0_diagonal_tile<Weighted, Exact>(d, w, R, P, k0, T.TD + k0 / 8 * 40, q);
        hc0_tiles<Weighted, Exact, true>(d, h, w, R, P, T, k0, k0 + 8, T.p, q);
    }
    if (T.M == T.p) return;
    const R_xlen_t blocks = T.M / 8;
    for (R_xlen_t k = T.M; k < T.p; ++k) {
        double* TVk = T.TV + (k - T.M) * P;
        R_xlen_t b = 0;
        for (; b + 4 <= blocks; b += 4)
            hc0_tail_tile<Exact, 4>(d, h, R, P, k, 8 * b, TVk, q);
        switch (blocks - b) {
            case 3: hc0_tail_tile<Exact, 3>(d, h, R, P, k, 8 * b, TVk, q); break;
            case 2: hc0_tail_tile<Exact, 2>(d, h, R, P, k, 8 * b, TVk, q); break;
            case 1: hc0_tail_tile<Exact, 1>(d, h, R, P, k, 8 * b, TVk, q); break;
            default: break;
        }
    }
    const int vectors = T.pack->vectors;
    int v = 0;
    for (; v + 4 <= vectors; v += 4) hc0_packed_tile<Weighted, Exact, 4>(d, h, w, R, P, T, v, q);
    switch (vectors - v) {
        case 3: hc0_packed_tile<Weighted, Exact, 3>(d, h, w, R, P, T, v, q); break;
        case 2: hc0_packed_tile<Weighted, Exact, 2>(d, h, w, R, P, T, v, q); break;
        case 1: hc0_packed_tile<Weighted, Exact, 1>(d, h, w, R, P, T, v, q); break;
        default: break;
    }
}

// Puts the elements held aside (TD, TV, TP) in place and fills J's lower
// triangle left of the diagonal blocks from the upper one: afterwards all
// of V and J's lower triangle are complete.
void hc0_place_elements(const hc0_target& T) {
    const R_xlen_t p = T.p, M = T.M;
    for (R_xlen_t k0 = 0; k0 < M; k0 += 8) {
        const double* TDb = T.TD + k0 / 8 * 40;
        for (int m = 0; m <= 4; ++m)
            for (int j = 0; j < 8; ++j) {
                const R_xlen_t a = k0 + j, c = k0 + (j + m) % 8;
                T.J[std::max(a, c) + std::min(a, c) * p] = TDb[m * 8 + j];
            }
        for (R_xlen_t k = k0; k < k0 + 8; ++k)
            for (R_xlen_t l = k0 + 8; l < p; ++l) T.J[l + k * p] = T.J[k + l * p];
    }
    for (R_xlen_t k = M; k < p; ++k)
        for (R_xlen_t l = 0; l < M; ++l) T.V[k + l * p] = T.TV[(k - M) * T.P + l];
    const hc0_tail_pack& pk = *T.pack;
    for (int e = 0; e < pk.lanes; ++e) {
        const R_xlen_t k = M + pk.row[e], l = M + pk.col[e];
        (pk.is_J[e] ? T.J : T.V)[k + l * p] = T.TP[e];
    }
}

// Adds the `filled` staged rows: all at once when the reciprocal is exact
// for every one of them (bit r of `exact` for row r), otherwise one by one.
template <bool Weighted>
QV_AVX512 void hc0_flush_avx512(const double* d, const double* h, const double* w,
                                std::uint32_t exact, int filled, R_xlen_t P, const hc0_target& T,
                                const divisor_avx512& q) {
    if (filled == 0) return;
    if (exact == (std::uint32_t(1) << filled) - 1) {
        if (filled == hc0_flush_rows)  // always so on the unweighted path, but for the last rows
            hc0_add_rows_avx512<Weighted, true, hc0_flush_rows>(d, h, w, filled, P, T, q);
        else
            hc0_add_rows_avx512<Weighted, true, 0>(d, h, w, filled, P, T, q);
        return;
    }
    for (int r = 0; r < filled; ++r) {
        if (exact >> r & 1u)
            hc0_add_rows_avx512<Weighted, true, 1>(d + r * P, h + r * P, w + r, 1, P, T, q);
        else
            hc0_add_rows_avx512<Weighted, false, 1>(d + r * P, h + r * P, w + r, 1, P, T, q);
    }
}

// Staged rows waiting to be added: they are added once there are at least
// hc0_flush_rows, so there are never more than hc0_flush_rows - 1 before a
// block of 8 is staged, and room for 8 more (fewer than 32 rows in all, one
// bit each in `exact`).
struct hc0_staging {
    static const int capacity = hc0_flush_rows - 1 + simd_rows;
    std::vector<double> d, h;
    double w[capacity];
    std::uint32_t exact = 0;  // bit r: staged row r may use the reciprocal
    int filled = 0;

    explicit hc0_staging(R_xlen_t P) : d(capacity * P, 0.0), h(capacity * P, 0.0) {}
};

template <bool Weighted>
QV_AVX512 void hc0_pass_avx512(const rows_input& in, double* J, double* V) {
    const double ndd = static_cast<double>(in.n);
    const exact_reciprocal rec = make_exact_reciprocal(ndd);
    const std::uint32_t usable = rec.usable && rec.min_numerator <= hc0_numerator_floor ? ~0u : 0u;
    const divisor_avx512 q = {_mm512_set1_pd(ndd), _mm512_set1_pd(rec.zh), _mm512_set1_pd(rec.zl)};
    const R_xlen_t p = in.p, P = padded(in.p), M = p / 8 * 8;
    const hc0_tail_pack pack(static_cast<int>(p - M));
    std::vector<double> TD(M / 8 * 40, 0.0), TV((p - M) * P, 0.0), TP(pack.vectors * 8, 0.0);
    const hc0_target T = {J, V, TD.data(), TV.data(), TP.data(), &pack, p, M, P};
    hc0_staging st(P);
    auto flush = [&]() {
        hc0_flush_avx512<Weighted>(st.d.data(), st.h.data(), st.w, st.exact & usable, st.filled, P,
                                   T, q);
        st.exact = 0;
        st.filled = 0;
    };
    R_xlen_t i = 0;
    for (; i + simd_rows <= in.n; i += simd_rows) {  // 8 rows at a time, staged together
        const __mmask8 live = live_rows<Weighted>(in, i);
        if (live == 0) continue;
        const int at = st.filled;
        const staged_block b = stage_hc0_block_avx512<Weighted>(
            in, i, live, P, st.d.data() + at * P, st.h.data() + at * P, st.w + at);
        st.exact |= b.exact << at;
        st.filled += b.rows;
        if (st.filled >= hc0_flush_rows) flush();
    }
    for (; i < in.n; ++i) {  // the last rows, one by one
        if (Weighted && in.w[i] == 0.0) continue;  // weight zero (either sign): row unread
        double* d = st.d.data() + st.filled * P;
        stage_scores_row_avx512(in, i, d);
        const bool exact = finish_hc0_row_avx512<Weighted>(in, i, d, st.h.data() + st.filled * P,
                                                           st.w + st.filled);
        st.exact |= static_cast<std::uint32_t>(exact) << st.filled;
        if (++st.filled >= hc0_flush_rows) flush();
    }
    flush();
    hc0_place_elements(T);
    _mm256_zeroupper();  // leave no wide state behind for the SSE code that follows
}

#endif  // QUORVANTIS_HAVE_AVX512

template <bool Weighted>
void hc0_pass(const rows_input& in, double* J, double* V) {
#if QUORVANTIS_HAVE_AVX512
    if (cpu_has_avx512()) {
        hc0_pass_avx512<Weighted>(in, J, V);
    } else {
        hc0_pass_portable<Weighted>(in, J, V);
    }
#else
    hc0_pass_portable<Weighted>(in, J, V);
#endif
    mirror_lower_to_upper(J, in.p);
}

// ---------------------------------------------------------------------------
// Cluster kernel.
//
// Each cluster's sums S (p x p, column-major) and u (p) are formed from its
// rows in ascending row order; where they are kept and in which order the
// rows are visited depends on the layout (see cluster_layout). J and V then
// take the clusters in ascending order. A cluster without contributing rows
// adds +0.0 to every element, which changes no bit (no element of J or V is
// ever -0.0, since sums start at +0.0), so the grouped layouts skip it.
//
// Per row: u_a = (w * d_a) * r + u_a and S(a, b) = (w * d_a) * d_b + S(a, b);
// with w = 1 these are the unweighted products bit for bit (a product by 1
// is exact). Per cluster: J(a, b) = S(a, b) / G + J(a, b) and
// V(a, b) = (u_a * u_b) / G + V(a, b); V's term is symmetric, so only a >= b
// is kept and V is mirrored at the end.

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
void sort_rows_by_cluster(scratch<int>& rows, scratch<int>& tmp, const int* cluster,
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

// Three layouts give the same bits.
// - blocks: one p x p block and one p-vector per cluster, rows visited in
//   storage order (X is read as it is stored);
// - chunked blocks: the same blocks, too many to stay in a core's cache.
//   Rows are taken in chunks of consecutive rows; a chunk's score directions
//   are staged grouped by cluster (a stable counting sort) and each
//   cluster's run is added with its block loaded once. Each cluster still
//   receives its rows in ascending order;
// - grouped: when the blocks would take more memory than a share of X, the
//   contributing rows are grouped by cluster with a stable sort and each
//   cluster is summed on its own, so memory grows with n, not G p^2. The
//   rows are staged in storage order into their places in cluster order
//   while that takes little memory (grouped_staged), else read from X in
//   cluster order.
const std::uint64_t min_block_budget = std::uint64_t(1) << 20;  // elements: 8 MB
const std::uint64_t cached_block_bytes = std::uint64_t(1) << 19;  // a share of a core's L2
const std::uint64_t max_chunk_stage_bytes = std::uint64_t(40) << 20;
const std::uint64_t max_grouped_stage_bytes = std::uint64_t(1) << 26;

// Blocks are kept while they take at most 8 MB or half the size of X.
inline bool blocks_fit(R_xlen_t n, int n_clusters, int p) {
    const std::uint64_t pp = static_cast<std::uint64_t>(p);
    const std::uint64_t x_half = static_cast<std::uint64_t>(n) * pp / 2;
    return pp > 0 &&  // (with no columns there is nothing to keep per cluster, whatever G)
           static_cast<std::uint64_t>(n_clusters) * pp * pp <= std::max(min_block_budget, x_half);
}

// A staged row of the cluster kernel is a record of p + 3 doubles: d_0 ..
// d_(p-1), then r, w and the row's cluster (a whole number below 2^31, exact
// as a double), padded to whole 64-byte lines. Kept together, a row written
// to a slot anywhere in the staging touches as few cache lines as it can.
struct row_records {
    // Where r, w and the cluster lie, counted from the end of d.
    static const int r_at = 0, w_at = 1, cluster_at = 2, after_d = 3;
    static R_xlen_t length(int p) { return padded(p + after_d); }

    double* base;
    R_xlen_t p, Q;
    row_records(double* b, int p_) : base(b), p(p_), Q(length(p_)) {}
    double* d(R_xlen_t k) const { return base + k * Q; }
    double* r(R_xlen_t k) const { return base + k * Q + p + r_at; }
    double* w(R_xlen_t k) const { return base + k * Q + p + w_at; }
    R_xlen_t cluster(R_xlen_t k) const {
        return static_cast<R_xlen_t>(base[k * Q + p + cluster_at]);
    }
};

struct cluster_layout {
    enum kind_t { blocks, chunked, grouped, grouped_staged } kind;
    scratch<double> S, u;        // blocks: G p x p sums (column-major), G p-vectors
    scratch<int> rows, tmp;      // grouped: contributing rows, ascending within a cluster
    // chunked: one chunk's staged rows (row_records) and, per cluster, where
    // its next row goes
    R_xlen_t chunk_rows = 0;
    scratch<double> stage;
    scratch<double> block;  // eight rows staged together before they go to their slots
    scratch<R_xlen_t> next;
    scratch<int> slot_of;  // grouped, staged: row i's position in cluster order

    // Allocates the scratch of the chosen layout (before the weights are
    // resolved, so a failed allocation is reported first).
    cluster_layout(int n, int n_clusters, int p, bool simd) {
        const std::uint64_t pp = static_cast<std::uint64_t>(p);
        kind = grouped;
        if (blocks_fit(n, n_clusters, p)) {
            S.assign(static_cast<std::size_t>(n_clusters) * pp * pp, 0.0);
            u.assign(static_cast<std::size_t>(n_clusters) * pp, 0.0);
            const std::uint64_t block_bytes = (pp * pp + pp) * 8 * static_cast<std::uint64_t>(n_clusters);
            kind = simd && block_bytes > cached_block_bytes ? chunked : blocks;
            if (kind == chunked) reserve_chunk(n, n_clusters, p);
        } else {
            rows.reserve(n);
            tmp.reserve(n);
            if (simd && staging_fits(n, p)) {
                kind = grouped_staged;
                reserve_stage(n, p);
                slot_of.assign(static_cast<std::size_t>(n), 0);
            }
        }
    }

    // Staging every row (its record and its slot) is allowed up to 64 MB or
    // half the size of X.
    static bool staging_fits(int n, int p) {
        const std::uint64_t Q = static_cast<std::uint64_t>(row_records::length(p));
        const std::uint64_t bytes = static_cast<std::uint64_t>(n) * (Q * 8 + 4);
        const std::uint64_t x_half = static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(p) * 4;
        return bytes <= std::max(max_grouped_stage_bytes, x_half);
    }

    // The staged records, from the first 64-byte boundary of `stage`.
    row_records records(int p) {
        const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(stage.data());
        return row_records(stage.data() + (64 - at % 64) % 64 / sizeof(double), p);
    }

    void reserve_stage(R_xlen_t rows_staged, int p) {
        // every record is written before it is read; 8 more values leave room
        // to start the records on a 64-byte boundary
        stage.resize(rows_staged * row_records::length(p) + 8);
        block.assign(8 * padded(p), 0.0);
    }

    // Chunks of about 16 rows per cluster (so that each load of a block serves
    // several rows, and the blocks are swept once per 16 G rows), at least
    // 2^12 rows, at most 40 MB of staging.
    void reserve_chunk(int n, int n_clusters, int p) {
        const R_xlen_t cap = static_cast<R_xlen_t>(max_chunk_stage_bytes / (row_records::length(p) * 8));
        chunk_rows = std::max<R_xlen_t>(16 * R_xlen_t(n_clusters), 4096);
        chunk_rows = std::max<R_xlen_t>(std::min(chunk_rows, cap), 8);
        chunk_rows = std::min<R_xlen_t>(chunk_rows, std::max(n, 1));
        reserve_stage(chunk_rows, p);
        next.assign(static_cast<std::size_t>(n_clusters) + 1, 0);
    }

    // Lists the contributing rows and groups them by cluster (grouped layout).
    void group_rows(const rows_input& in, const int* cluster, int n_clusters) {
        for (R_xlen_t i = 0; i < in.n; ++i)
            if (!in.w || in.w[i] != 0.0) rows.push_back(static_cast<int>(i));
        tmp.resize(rows.size());
        sort_rows_by_cluster(rows, tmp, cluster, n_clusters);
    }
};

// Fills d and wd = w * d for row i and returns r = y - mu.
inline double stage_cluster_row(const rows_input& in, R_xlen_t i, double w, double* d, double* wd) {
    const double mu = in.mu[i];
    fill_score_direction(in, i, logistic_slope(mu), d);
    for (int a = 0; a < in.p; ++a) wd[a] = w * d[a];
    return in.y[i] - mu;
}

void cluster_add_row_portable(const double* d, const double* wd, double r, int p, double* S,
                              double* u) {
    const R_xlen_t pp = p;
    for (R_xlen_t a = 0; a < pp; ++a) u[a] = wd[a] * r + u[a];
    for (R_xlen_t b = 0; b < pp; ++b) {
        const double db = d[b];
        double* Sb = S + b * pp;
        for (R_xlen_t a = 0; a < pp; ++a) Sb[a] = wd[a] * db + Sb[a];
    }
}

void cluster_combine_portable(const double* S, const double* u, double gd, int p, double* J,
                              double* V) {
    const R_xlen_t pp = p, ppp = pp * pp;
    for (R_xlen_t e = 0; e < ppp; ++e) J[e] = S[e] / gd + J[e];
    for (R_xlen_t b = 0; b < pp; ++b)
        for (R_xlen_t a = b; a < pp; ++a) V[a + b * pp] = (u[a] * u[b]) / gd + V[a + b * pp];
}

void cluster_pass_portable(const rows_input& in, const int* cluster, const scratch<int>& rows,
                           int n_clusters, double* J, double* V) {
    const int p = in.p;
    const R_xlen_t pp = p;
    const double gd = static_cast<double>(n_clusters);
    std::vector<double> S(pp * pp), u(pp), d(pp), wd(pp);
    const std::size_t m = rows.size();
    for (std::size_t start = 0; start < m;) {
        const int g = cluster[rows[start]];
        std::fill(S.begin(), S.end(), 0.0);
        std::fill(u.begin(), u.end(), 0.0);
        std::size_t pos = start;
        for (; pos < m && cluster[rows[pos]] == g; ++pos) {
            const R_xlen_t i = rows[pos];
            const double w = in.w ? in.w[i] : 1.0;
            const double r = stage_cluster_row(in, i, w, d.data(), wd.data());
            cluster_add_row_portable(d.data(), wd.data(), r, p, S.data(), u.data());
        }
        cluster_combine_portable(S.data(), u.data(), gd, p, J, V);
        start = pos;
    }
}

void cluster_pass_blocks_portable(const rows_input& in, const int* cluster, int n_clusters,
                                  double* S, double* u, double* J, double* V) {
    const R_xlen_t pp = in.p;
    const double gd = static_cast<double>(n_clusters);
    std::vector<double> d(pp), wd(pp);
    for (R_xlen_t i = 0; i < in.n; ++i) {
        if (in.w && in.w[i] == 0.0) continue;
        const R_xlen_t g = cluster[i];
        const double r = stage_cluster_row(in, i, in.w ? in.w[i] : 1.0, d.data(), wd.data());
        cluster_add_row_portable(d.data(), wd.data(), r, in.p, S + g * pp * pp, u + g * pp);
    }
    for (R_xlen_t g = 0; g < n_clusters; ++g)
        cluster_combine_portable(S + g * pp * pp, u + g * pp, gd, in.p, J, V);
}

#if QUORVANTIS_HAVE_AVX512

// a / b with a per-lane guard: the reciprocal quotient where it is exact
// (zero, or finite with |a| >= lo), true division elsewhere.
inline QV_AVX512 __m512d guarded_quotient(__m512d a, __m512d b, __m512d zh, __m512d zl,
                                          __m512d lo) {
    const __m512d q = _mm512_fmadd_pd(a, zh, _mm512_mul_pd(a, zl));
    const __m512d mag = _mm512_abs_pd(a);
    const __mmask8 fast =
        (_mm512_cmp_pd_mask(mag, lo, _CMP_GE_OQ) &
         _mm512_cmp_pd_mask(mag, _mm512_set1_pd(DBL_MAX), _CMP_LE_OQ)) | zero_lanes(a);
    if (fast == 0xFF) return q;
    return _mm512_mask_div_pd(q, static_cast<__mmask8>(~fast), a, b);
}

// S(a0.., b0 + c) += (w d_a) * d_(b0+c) over `count` staged rows of one
// cluster (row k's d at d + k * stride, its weight w[k * stride] when
// weighted), NC columns at once, the rows in order. Lanes outside `m` are
// neither loaded nor stored (a row's d may be followed by other values).
template <bool Weighted, int NC>
inline QV_AVX512 void cluster_tile(const double* d, const double* w, R_xlen_t stride,
                                   R_xlen_t count, R_xlen_t p, R_xlen_t a0, R_xlen_t b0,
                                   __mmask8 m, double* S) {
    __m512d acc[NC];
#pragma GCC unroll 8
    for (int c = 0; c < NC; ++c) acc[c] = _mm512_maskz_loadu_pd(m, S + a0 + (b0 + c) * p);
#pragma GCC unroll 1
    for (R_xlen_t k = 0; k < count; ++k) {
        const double* dk = d + k * stride;
        __m512d wda = _mm512_maskz_loadu_pd(m, dk + a0);
        if (Weighted) wda = _mm512_mul_pd(_mm512_set1_pd(w[k * stride]), wda);  // w d_a
#pragma GCC unroll 8
        for (int c = 0; c < NC; ++c)
            acc[c] = _mm512_add_pd(_mm512_mul_pd(wda, _mm512_set1_pd(dk[b0 + c])), acc[c]);
    }
#pragma GCC unroll 8
    for (int c = 0; c < NC; ++c) _mm512_mask_storeu_pd(S + a0 + (b0 + c) * p, m, acc[c]);
}

// Adds `count` staged rows of one cluster (d and w as in cluster_tile,
// residuals r[k * stride]) to its sums S and u, the rows in order.
template <bool Weighted>
QV_AVX512 void cluster_add_rows_avx512(const double* d, const double* w, const double* r,
                                       R_xlen_t stride, R_xlen_t count, int p, double* S,
                                       double* u) {
    const R_xlen_t pp = p;
    for (R_xlen_t a0 = 0; a0 < pp; a0 += 8) {
        const __mmask8 m = tail_mask(pp - a0);
        __m512d acc = _mm512_maskz_loadu_pd(m, u + a0);
        for (R_xlen_t k = 0; k < count; ++k) {
            __m512d wda = _mm512_maskz_loadu_pd(m, d + k * stride + a0);
            if (Weighted) wda = _mm512_mul_pd(_mm512_set1_pd(w[k * stride]), wda);
            acc = _mm512_add_pd(_mm512_mul_pd(wda, _mm512_set1_pd(r[k * stride])), acc);
        }
        _mm512_mask_storeu_pd(u + a0, m, acc);
        R_xlen_t b = 0;
        for (; b + 8 <= pp; b += 8) cluster_tile<Weighted, 8>(d, w, stride, count, pp, a0, b, m, S);
        switch (pp - b) {
            case 7: cluster_tile<Weighted, 7>(d, w, stride, count, pp, a0, b, m, S); break;
            case 6: cluster_tile<Weighted, 6>(d, w, stride, count, pp, a0, b, m, S); break;
            case 5: cluster_tile<Weighted, 5>(d, w, stride, count, pp, a0, b, m, S); break;
            case 4: cluster_tile<Weighted, 4>(d, w, stride, count, pp, a0, b, m, S); break;
            case 3: cluster_tile<Weighted, 3>(d, w, stride, count, pp, a0, b, m, S); break;
            case 2: cluster_tile<Weighted, 2>(d, w, stride, count, pp, a0, b, m, S); break;
            case 1: cluster_tile<Weighted, 1>(d, w, stride, count, pp, a0, b, m, S); break;
            default: break;
        }
    }
}

// Adds the `count` records of one cluster from record k to its sums.
template <bool Weighted>
inline QV_AVX512 void cluster_add_records_avx512(const row_records& rec, R_xlen_t k,
                                                 R_xlen_t count, double* S, double* u) {
    cluster_add_rows_avx512<Weighted>(rec.d(k), rec.w(k), rec.r(k), rec.Q, count,
                                      static_cast<int>(rec.p), S, u);
}

// The divisor G as the combination uses it: the reciprocal quotient is
// taken without a guard for the clusters flagged as qualifying (possible
// only when the reciprocal's bound is low enough), with a per-lane guard
// otherwise.
struct cluster_divisor {
    __m512d gd, zh, zl, lo;
    bool unguarded_J, unguarded_V;  // whether flagged clusters may skip the guard

    explicit QV_AVX512 cluster_divisor(int n_clusters) {
        const double g = static_cast<double>(n_clusters);
        const exact_reciprocal rec = make_exact_reciprocal(g);
        // Without a usable reciprocal, lo = +Inf sends every lane to true division.
        gd = _mm512_set1_pd(g);
        zh = _mm512_set1_pd(rec.zh);
        zl = _mm512_set1_pd(rec.zl);
        lo = _mm512_set1_pd(rec.min_numerator);
        unguarded_J = rec.usable && rec.min_numerator <= cluster_sum_floor;
        unguarded_V = rec.usable && rec.min_numerator <= hc0_numerator_floor;
    }
    QV_AVX512 __m512d quotient(__m512d a, bool unguarded) const {
        if (unguarded) return _mm512_fmadd_pd(a, zh, _mm512_mul_pd(a, zl));
        return guarded_quotient(a, gd, zh, zl, lo);
    }
};

// Sums held for consecutive clusters: cluster k's p x p sums (column-major)
// at S + k * s_stride, its score sums at u + k * u_stride, and whether
// its numerators qualify for the unguarded quotient (fast_J, fast_V; null
// when none is flagged).
struct cluster_sums {
    const double* S;
    const double* u;
    R_xlen_t s_stride, u_stride;
    const bool* fast_J;
    const bool* fast_V;
};

// Whether every one of `count` clusters is flagged.
inline bool all_flagged(const bool* flags, int count) {
    if (!flags) return false;
    for (int k = 0; k < count; ++k)
        if (!flags[k]) return false;
    return true;
}

// J(a, b) += S_k(a, b) / G for the clusters k < count, in order. When
// AllFast, every cluster's numerators qualify for the unguarded quotient.
template <bool AllFast>
QV_AVX512 void combine_J_avx512(const cluster_sums& c, int count, R_xlen_t pp,
                                const cluster_divisor& q, double* J) {
    const R_xlen_t ppp = pp * pp;
    for (R_xlen_t e = 0; e < ppp; e += 8) {
        const __mmask8 m = tail_mask(ppp - e);
        __m512d acc = _mm512_maskz_loadu_pd(m, J + e);
        for (int k = 0; k < count; ++k) {
            const __m512d a = _mm512_maskz_loadu_pd(m, c.S + k * c.s_stride + e);
            const bool fast = AllFast || (q.unguarded_J && c.fast_J && c.fast_J[k]);
            acc = _mm512_add_pd(q.quotient(a, fast), acc);
        }
        _mm512_mask_storeu_pd(J + e, m, acc);
    }
}

// V(a, b) += (u_a u_b) / G for the clusters k < count, in order, for a >= b
// (some a < b too, with the same values).
template <bool AllFast>
QV_AVX512 void combine_V_avx512(const cluster_sums& c, int count, R_xlen_t pp,
                                const cluster_divisor& q, double* V) {
    for (R_xlen_t b = 0; b < pp; ++b) {
        double* Vb = V + b * pp;
        for (R_xlen_t a = b & ~R_xlen_t(7); a < pp; a += 8) {
            const __mmask8 m = tail_mask(pp - a);
            __m512d acc = _mm512_maskz_loadu_pd(m, Vb + a);
            for (int k = 0; k < count; ++k) {
                const double* uk = c.u + k * c.u_stride;
                const __m512d t = _mm512_mul_pd(_mm512_maskz_loadu_pd(m, uk + a), _mm512_set1_pd(uk[b]));
                const bool fast = AllFast || (q.unguarded_V && c.fast_V && c.fast_V[k]);
                acc = _mm512_add_pd(q.quotient(t, fast), acc);
            }
            _mm512_mask_storeu_pd(Vb + a, m, acc);
        }
    }
}

// Adds `count` clusters' terms to J and V, the clusters in order, each
// element of J and V loaded and stored once for all of them.
QV_AVX512 void combine_clusters_avx512(const cluster_sums& c, int count, int p,
                                       const cluster_divisor& q, double* J, double* V) {
    const R_xlen_t pp = p;
    if (q.unguarded_J && all_flagged(c.fast_J, count)) combine_J_avx512<true>(c, count, pp, q, J);
    else combine_J_avx512<false>(c, count, pp, q, J);
    if (q.unguarded_V && all_flagged(c.fast_V, count)) combine_V_avx512<true>(c, count, pp, q, V);
    else combine_V_avx512<false>(c, count, pp, q, V);
}

// Clusters combined together (their sums are read once per element of J).
const int combine_batch = 8;

// Whether every factor of the staged row (d, w, r) lies in cluster_factors.
inline QV_AVX512 bool cluster_row_qualifies(const double* d, double w, double r, R_xlen_t p) {
    __mmask8 bad = 0;
    for (R_xlen_t j = 0; j < p; j += 8) {
        const __mmask8 m = tail_mask(p - j);
        bad |= m & ~zero_or_within_lanes(_mm512_maskz_loadu_pd(m, d + j), cluster_factors);
    }
    return bad == 0 && zero_or_within(w, cluster_factors) && zero_or_within(r, cluster_factors);
}

// Whether every score sum of a cluster lies in cluster_score_sums.
inline QV_AVX512 bool score_sums_qualify(const double* u, R_xlen_t p) {
    __mmask8 bad = 0;
    for (R_xlen_t j = 0; j < p; j += 8) {
        const __mmask8 m = tail_mask(p - j);
        bad |= m & ~zero_or_within_lanes(_mm512_maskz_loadu_pd(m, u + j), cluster_score_sums);
    }
    return bad == 0;
}

// Grouped layout: each cluster's rows are summed into a fresh block of a
// batch; a full batch is combined into J and V at once.
struct cluster_batch {
    R_xlen_t pp;
    std::vector<double> S, u;
    bool fast_J[combine_batch], fast_V[combine_batch];
    int held = 0;

    explicit cluster_batch(int p) : pp(p), S(combine_batch * pp * pp), u(combine_batch * pp) {}

    // Starts the next cluster: zeroes its sums and returns them.
    double* open_cluster() {
        double* Sg = S.data() + held * pp * pp;
        std::fill(Sg, Sg + pp * pp, 0.0);
        std::fill(u.begin() + held * pp, u.begin() + (held + 1) * pp, 0.0);
        return Sg;
    }
    double* score_sums() { return u.data() + held * pp; }

    // Closes the cluster being summed; `qualifies` when all its rows'
    // factors lie in cluster_factors (J's condition; V's is on u alone).
    QV_AVX512 void close(bool qualifies, const cluster_divisor& q, double* J, double* V) {
        fast_J[held] = qualifies;
        fast_V[held] = score_sums_qualify(score_sums(), pp);
        if (++held == combine_batch) flush(q, J, V);
    }
    QV_AVX512 void flush(const cluster_divisor& q, double* J, double* V) {
        const cluster_sums c = {S.data(), u.data(), pp * pp, pp, fast_J, fast_V};
        combine_clusters_avx512(c, held, static_cast<int>(pp), q, J, V);
        held = 0;
    }
};

// Rows gathered from X in cluster order (when staging all rows would take
// too much memory).
template <bool Weighted>
QV_AVX512 void cluster_pass_avx512(const rows_input& in, const int* cluster,
                                   const scratch<int>& rows, int n_clusters, double* J,
                                   double* V) {
    const int p = in.p;
    const R_xlen_t pp = p;
    const cluster_divisor q(n_clusters);
    cluster_batch batch(p);
    // records of 8 rows (a record is at least as long as a row's d staged
    // to a multiple of 8, which stays within it)
    std::vector<double> buf(simd_rows * row_records::length(p), 0.0);
    const row_records rec(buf.data(), p);
    const std::size_t m = rows.size();
    const std::size_t lookahead = 8;  // rows ahead whose X entries are prefetched
    for (std::size_t start = 0; start < m;) {
        const int g = cluster[rows[start]];
        double* Sg = batch.open_cluster();
        double* ug = batch.score_sums();
        bool qualifies = true;
        std::size_t pos = start;
        int filled = 0;
        for (; pos < m && cluster[rows[pos]] == g; ++pos) {
            if (pos + lookahead < m) {
                const double* ahead = in.x + rows[pos + lookahead];
                for (R_xlen_t j = 0; j < pp; ++j) __builtin_prefetch(ahead + j * in.n);
            }
            const R_xlen_t i = rows[pos];
            stage_scores_row_avx512(in, i, rec.d(filled));  // before r and w: it writes P wide
            const double w = Weighted ? in.w[i] : 1.0, r = in.y[i] - in.mu[i];
            *rec.r(filled) = r;
            *rec.w(filled) = w;
            qualifies = qualifies && cluster_row_qualifies(rec.d(filled), w, r, pp);
            if (++filled == simd_rows) {
                cluster_add_records_avx512<Weighted>(rec, 0, filled, Sg, ug);
                filled = 0;
            }
        }
        cluster_add_records_avx512<Weighted>(rec, 0, filled, Sg, ug);
        batch.close(qualifies, q, J, V);
        start = pos;
    }
    batch.flush(q, J, V);
    _mm256_zeroupper();
}

// Fetches the sums of cluster g ahead of their update.
inline QV_AVX512 void prefetch_cluster_sums(const double* S, const double* u, R_xlen_t g,
                                            R_xlen_t p) {
    const char* Sg = reinterpret_cast<const char*>(S + g * p * p);
    for (R_xlen_t b = 0; b < p * p * 8; b += 64) __builtin_prefetch(Sg + b, 1);
    __builtin_prefetch(u + g * p, 1);
}

// J and V from the blocks of all clusters, in ascending cluster order.
QV_AVX512 void combine_blocks_avx512(const double* S, const double* u, int n_clusters, int p,
                                     double* J, double* V) {
    const R_xlen_t pp = p;
    const cluster_divisor q(n_clusters);
    for (R_xlen_t g = 0; g < n_clusters; g += combine_batch) {
        const cluster_sums c = {S + g * pp * pp, u + g * pp, pp * pp, pp, nullptr, nullptr};
        combine_clusters_avx512(c, static_cast<int>(std::min<R_xlen_t>(combine_batch, n_clusters - g)),
                                p, q, J, V);
    }
}

template <bool Weighted>
QV_AVX512 void cluster_pass_blocks_avx512(const rows_input& in, const int* cluster,
                                          int n_clusters, double* S, double* u, double* J,
                                          double* V) {
    const int p = in.p;
    const R_xlen_t pp = p, P = padded(p);
    std::vector<double> d(simd_rows * P, 0.0);
    const R_xlen_t lookahead = 16;
    // Adds row i, staged at di, to the sums of its cluster, while the sums
    // of a row ahead are fetched.
    for_each_staged_row<Weighted>(in, 0, in.n, P, d.data(), [&](R_xlen_t i, const double* di) QV_AVX512 {
        if (i + lookahead < in.n) prefetch_cluster_sums(S, u, cluster[i + lookahead], pp);
        const double w = Weighted ? in.w[i] : 1.0, r = in.y[i] - in.mu[i];
        const R_xlen_t g = cluster[i];
        cluster_add_rows_avx512<Weighted>(di, &w, &r, P, 1, p, S + g * pp * pp, u + g * pp);
    });
    combine_blocks_avx512(S, u, n_clusters, p, J, V);
    _mm256_zeroupper();
}

// v with lane `lane` set to x, or v itself when the lane lies outside it.
inline QV_AVX512 __m512d with_lane(__m512d v, R_xlen_t lane, double x) {
    if (lane < 0 || lane >= 8) return v;
    return _mm512_mask_mov_pd(v, static_cast<__mmask8>(1u << lane), _mm512_set1_pd(x));
}

// Writes the record (d_0 .. d_(p-1), r, w, g, then zeros) of Q values at
// `to` (64-byte aligned: records are whole lines from a line boundary) with
// streaming stores, which do not first read the lines they fill; d is staged
// P wide, zero beyond p.
inline QV_AVX512 void stream_record(double* to, const double* d, R_xlen_t p, R_xlen_t P,
                                    R_xlen_t Q, double r, double w, double g) {
    for (R_xlen_t j = 0; j < Q; j += 8) {
        __m512d v = j < P ? _mm512_loadu_pd(d + j) : _mm512_setzero_pd();
        v = with_lane(v, p + row_records::r_at - j, r);
        v = with_lane(v, p + row_records::w_at - j, w);
        v = with_lane(v, p + row_records::cluster_at - j, g);
        _mm512_stream_pd(to + j, v);
    }
}

// Stages the contributing rows of [c0, c1), read in storage order, into
// L's records: row i into record k = slot_of(i). Distinct rows take
// distinct slots.
template <bool Weighted, class SlotOf>
QV_AVX512 void stage_rows_to_slots(const rows_input& in, const int* cluster, R_xlen_t c0,
                                   R_xlen_t c1, SlotOf slot_of, cluster_layout& L) {
    const R_xlen_t p = in.p, P = padded(in.p);
    const row_records rec = L.records(in.p);
    for_each_staged_row<Weighted>(in, c0, c1, P, L.block.data(), [&](R_xlen_t i, const double* d) QV_AVX512 {
        const double r = in.y[i] - in.mu[i], w = Weighted ? in.w[i] : 1.0;
        stream_record(rec.d(slot_of(i)), d, p, P, rec.Q, r, w, static_cast<double>(cluster[i]));
    });
    _mm_sfence();  // the streamed records are complete before they are read
}

// Stages the contributing rows of [c0, c1) grouped by cluster in ascending
// cluster order, ascending rows within a cluster (a stable counting sort
// over the G clusters). Returns the number staged.
template <bool Weighted>
QV_AVX512 R_xlen_t stage_chunk_by_cluster(const rows_input& in, const int* cluster, R_xlen_t c0,
                                          R_xlen_t c1, cluster_layout& L) {
    R_xlen_t* next = L.next.data();
    const std::size_t n_clusters = L.next.size() - 1;
    std::fill(L.next.begin(), L.next.end(), 0);
    for (R_xlen_t i = c0; i < c1; ++i)
        if (!Weighted || in.w[i] != 0.0) ++next[cluster[i] + 1];
    for (std::size_t g = 1; g <= n_clusters; ++g) next[g] += next[g - 1];
    const R_xlen_t staged = next[n_clusters];
    // Row i's slot: the next free one of its cluster (next[g] ends at the
    // start of cluster g + 1, so slots stay below `staged`).
    stage_rows_to_slots<Weighted>(in, cluster, c0, c1, [=](R_xlen_t i) { return next[cluster[i]]++; }, L);
    return staged;
}

// Length of the run of records from k that belong to one cluster.
inline R_xlen_t run_length(const row_records& rec, R_xlen_t k, R_xlen_t staged) {
    const R_xlen_t g = rec.cluster(k);
    R_xlen_t end = k + 1;
    while (end < staged && rec.cluster(end) == g) ++end;
    return end - k;
}

template <bool Weighted>
QV_AVX512 void cluster_pass_chunks_avx512(const rows_input& in, const int* cluster,
                                          int n_clusters, cluster_layout& L, double* J,
                                          double* V) {
    const int p = in.p;
    const R_xlen_t pp = p;
    double* S = L.S.data();
    double* u = L.u.data();
    const row_records rec = L.records(p);
    for (R_xlen_t c0 = 0; c0 < in.n; c0 += L.chunk_rows) {
        const R_xlen_t c1 = std::min(in.n, c0 + L.chunk_rows);
        const R_xlen_t staged = stage_chunk_by_cluster<Weighted>(in, cluster, c0, c1, L);
        for (R_xlen_t k = 0; k < staged;) {  // one run of records per cluster
            const R_xlen_t g = rec.cluster(k), count = run_length(rec, k, staged);
            if (k + 64 < staged) prefetch_cluster_sums(S, u, rec.cluster(k + 64), pp);
            cluster_add_records_avx512<Weighted>(rec, k, count, S + g * pp * pp, u + g * pp);
            k += count;
        }
    }
    combine_blocks_avx512(S, u, n_clusters, p, J, V);
    _mm256_zeroupper();
}

// Rows staged in storage order, each into its slot of the cluster order.
template <bool Weighted>
QV_AVX512 void cluster_pass_staged_avx512(const rows_input& in, const int* cluster,
                                          int n_clusters, cluster_layout& L, double* J,
                                          double* V) {
    const int p = in.p;
    const R_xlen_t pp = p;
    const R_xlen_t m = static_cast<R_xlen_t>(L.rows.size());
    int* slot = L.slot_of.data();
    for (R_xlen_t k = 0; k < m; ++k) slot[L.rows[k]] = static_cast<int>(k);
    stage_rows_to_slots<Weighted>(in, cluster, 0, in.n, [slot](R_xlen_t i) { return slot[i]; }, L);
    const cluster_divisor q(n_clusters);
    cluster_batch batch(p);
    const row_records rec = L.records(p);
    for (R_xlen_t k = 0; k < m;) {  // one run of records per cluster
        const R_xlen_t count = run_length(rec, k, m);
        bool qualifies = true;
        for (R_xlen_t t = k; t < k + count && qualifies; ++t)
            qualifies = cluster_row_qualifies(rec.d(t), *rec.w(t), *rec.r(t), pp);
        double* Sg = batch.open_cluster();
        cluster_add_records_avx512<Weighted>(rec, k, count, Sg, batch.score_sums());
        batch.close(qualifies, q, J, V);
        k += count;
    }
    batch.flush(q, J, V);
    _mm256_zeroupper();
}

#endif  // QUORVANTIS_HAVE_AVX512

void cluster_pass(const rows_input& in, const int* cluster, int n_clusters,
                  cluster_layout& layout, double* J, double* V) {
    const bool simd = cpu_has_avx512();
    double* S = layout.S.data();
    double* u = layout.u.data();
    switch (layout.kind) {
        case cluster_layout::chunked:  // chosen only with AVX-512
#if QUORVANTIS_HAVE_AVX512
            if (in.w) cluster_pass_chunks_avx512<true>(in, cluster, n_clusters, layout, J, V);
            else cluster_pass_chunks_avx512<false>(in, cluster, n_clusters, layout, J, V);
            break;
#endif
            // fall through (never reached without AVX-512)
        case cluster_layout::blocks:
#if QUORVANTIS_HAVE_AVX512
            if (simd && in.w) cluster_pass_blocks_avx512<true>(in, cluster, n_clusters, S, u, J, V);
            else if (simd) cluster_pass_blocks_avx512<false>(in, cluster, n_clusters, S, u, J, V);
            else
#endif
                cluster_pass_blocks_portable(in, cluster, n_clusters, S, u, J, V);
            break;
        case cluster_layout::grouped_staged:  // chosen only with AVX-512
#if QUORVANTIS_HAVE_AVX512
            layout.group_rows(in, cluster, n_clusters);
            if (in.w) cluster_pass_staged_avx512<true>(in, cluster, n_clusters, layout, J, V);
            else cluster_pass_staged_avx512<false>(in, cluster, n_clusters, layout, J, V);
            break;
#endif
            // fall through (never reached without AVX-512)
        case cluster_layout::grouped:
            layout.group_rows(in, cluster, n_clusters);
#if QUORVANTIS_HAVE_AVX512
            if (simd && in.w) cluster_pass_avx512<true>(in, cluster, layout.rows, n_clusters, J, V);
            else if (simd) cluster_pass_avx512<false>(in, cluster, layout.rows, n_clusters, J, V);
            else
#endif
                cluster_pass_portable(in, cluster, layout.rows, n_clusters, J, V);
            break;
    }
    mirror_lower_to_upper(V, in.p);
}

}  // namespace

// ---------------------------------------------------------------------------
// Entry points of the kernel unit.

SEXP coerce_like_rcpp(SEXP x, int rtype) {
    switch (TYPEOF(x)) {
        case LGLSXP: case INTSXP: case REALSXP: case CPLXSXP: case RAWSXP:
            if (TYPEOF(x) == rtype) return x;
            return Rcpp::unwindProtect([x, rtype]() -> SEXP { return Rf_coerceVector(x, rtype); });
        default:
            return x;
    }
}

Rcpp::NumericVector resolve_prior_weights(Rcpp::Nullable<Rcpp::NumericVector> prior_weights,
                                          int n) {
    if (prior_weights.isNull()) return Rcpp::NumericVector(0);
    Rcpp::NumericVector w(coerce_like_rcpp(prior_weights.get(), REALSXP));  // Rcpp's errors
    const R_xlen_t len = w.size();
    if (len != n) {
        Rcpp::stop("sandwich kernel: prior_weights must have length nrow(X) (%d); got %d.", n,
                   static_cast<int>(len));
    }
    const double* pw = w.begin();
    bool all_ok = true;  // finite and nonnegative; NaN fails both comparisons
    for (R_xlen_t i = 0; i < len; ++i) all_ok &= (pw[i] >= 0.0) & (pw[i] < HUGE_VAL);
    if (!all_ok) Rcpp::stop("sandwich kernel: prior_weights must be finite and nonnegative.");
    return w;
}

Rcpp::List sandwich_hc0_logit_accumulate(Rcpp::NumericMatrix X, Rcpp::NumericVector fitted_values,
                                         Rcpp::NumericVector outcome,
                                         Rcpp::Nullable<Rcpp::NumericVector> prior_weights) {
    const int n = X.nrow();
    const int p = X.ncol();
    check_vector_lengths(n, fitted_values, outcome);
    Rcpp::NumericMatrix J = zero_matrix(p);
    Rcpp::NumericMatrix V = zero_matrix(p);
    const bool weighted = prior_weights.isNotNull();
    Rcpp::NumericVector w = resolve_prior_weights(prior_weights, n);

    // From here on every index is in range: fitted_values, outcome and (when
    // weighted) w hold n elements, X holds n * p.
    const rows_input in = {X.begin(), fitted_values.begin(), outcome.begin(),
                           weighted ? w.begin() : nullptr, n, p};
    if (weighted) {
        hc0_pass<true>(in, J.begin(), V.begin());
    } else {
        hc0_pass<false>(in, J.begin(), V.begin());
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

    cluster_layout layout(n, n_clusters, p, cpu_has_avx512());  // scratch, made before the weights are looked at
    const bool weighted = prior_weights.isNotNull();
    Rcpp::NumericVector w = resolve_prior_weights(prior_weights, n);

    // Every index below is in range: the vectors hold n elements, X holds
    // n * p, and every cluster index lies in [0, G).
    const rows_input in = {X.begin(), fitted_values.begin(), outcome.begin(),
                           weighted ? w.begin() : nullptr, n, p};
    Rcpp::NumericMatrix J = zero_matrix(p);
    Rcpp::NumericMatrix V = zero_matrix(p);
    cluster_pass(in, cluster, n_clusters, layout, J.begin(), V.begin());
    return make_result(J, V);
}

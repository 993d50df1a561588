// What both passes share: the score directions of rows staged `lanes` rows
// at a time, the exactness tests in lanes, and the divisor. Compiled once per
// instruction set, inside its namespace (target.h). No include guard.

// Logistic slope s = (1 - mu) * mu, the derivative of the logistic function
// written through its value; of one row, and of `lanes` rows at once.
QV_INLINE double logistic_slope(double mu) { return (1.0 - mu) * mu; }
QV_INLINE vec logistic_slopes(const vec& mu) { return mul(sub(set1(1.0), mu), mu); }

const unsigned all_lanes = (1u << lanes) - 1u;

// Lanes where zero_or_within(v, r) holds.
QV_INLINE mask zero_or_within_lanes(const vec& v, factor_range r) {
    const vec mag = vabs(v);
    return mask_or(mask_and(ge(mag, set1(r.low)), lt(mag, set1(r.high))), eq(v, zero()));
}

// The exact reciprocal of b where this instruction set can use one; where it
// cannot, none is formed (that takes a fused multiply-add of its own).
inline exact_reciprocal reciprocal_of(double b) {
    return has_exact_quotient ? make_exact_reciprocal(b) : exact_reciprocal();
}

// A divisor b (n or G) with its exact reciprocal zh + zl, in every lane.
struct divisor {
    vec b, zh, zl;
};
QV_INLINE divisor make_divisor(double b, const exact_reciprocal& r) {
    return divisor{set1(b), set1(r.zh), set1(r.zl)};
}

// a / b, as a true division or, where every numerator of the rows at hand is
// known to qualify, through the exact reciprocal.
template <bool Exact>
QV_INLINE vec quotient(const vec& a, const divisor& q) {
    if (Exact) return exact_quotient(a, q.b, q.zh, q.zl);
    return div(a, q.b);
}

// Row i's score direction at d: d_j = X(i, j) * s for j < p, zero from p up
// to the next whole vector.
QV_INLINE void stage_scores_row(const rows_input& in, index_t i, double* d) {
    const vec s = set1(logistic_slope(in.mu[i]));
    const index_t p = in.p;
    for (index_t j = 0; j < p; j += lanes) {
        const vec x = load_strided(in.x + i + j * in.n, in.n, p - j);
        store(d + j, select(first_lanes(p - j), mul(x, s), zero()));
    }
}

// The magnitudes of the score directions of `lanes` rows (lane = row): the
// largest, the smallest non-zero one (+Inf when all are zero), and the rows
// where all are finite and below hc0_factors.high. Which lane wins max and
// min with a NaN is left open: such a row fails below_high.
struct scores_range {
    vec max, min_nonzero;
    mask below_high;
};

// The transposition that staging is built on, for `lanes` consecutive rows:
// for the column groups j0 = 0, lanes, ... below `width`, column(j) gives
// the rows' values of column j (lane = row), and put(k, j0, v) receives row
// k's values of the columns j0 .. j0 + lanes - 1. (The callables, lambdas
// with QV_TARGET_ATTR, are inlined.)
template <class Column, class Put>
QV_INLINE void transpose_rows(index_t width, Column column, Put put) {
    for (index_t j0 = 0; j0 < width; j0 += lanes) {
        vec c[lanes];
#pragma GCC unroll 8
        for (int t = 0; t < lanes; ++t) c[t] = column(j0 + t);
        transpose(c);
#pragma GCC unroll 8
        for (int k = 0; k < lanes; ++k) put(k, j0, c[k]);
    }
}

// Each column of X is a stream read one cache line (8 rows) at a time:
// fetches the lines `ahead` rows past i0, once per line.
QV_INLINE void prefetch_rows_ahead(const rows_input& in, index_t i0) {
    const index_t ahead = 128;
    if ((i0 & 7) < lanes && i0 + ahead < in.n)
        for (index_t j = 0; j < in.p; ++j) QV_PREFETCH(in.x + i0 + ahead + j * in.n);
}

// Stages the score directions of the `lanes` consecutive rows from i0: reads
// each column of X as one vector down the rows, forms d = X(i, j) * s there
// and transposes, so that row k's d lands at d + k * P (zero from p up to the
// next whole vector). When Compacting, only the rows in `keep` are kept,
// consecutively and in order: row k's d lands at d + m * P, m the number of
// kept rows before it; a row not kept is written where the next kept row
// then overwrites it, or past the last kept row (d has room for `lanes`
// rows in any case). Same values as a row-by-row staging. When WithRange,
// `range` receives the rows' scores_range (lane = row, kept or not).
// Kept out of line: inlined into the passes it made them slower (measured).
template <bool WithRange, bool Compacting>
QV_NOINLINE void stage_scores_block(const rows_input& in, index_t i0, unsigned keep, index_t P,
                                    double* d, scores_range* range) {
    const vec s = logistic_slopes(load(in.mu + i0));
    const vec high = set1(hc0_factors.high);
    vec mx = zero(), mn = set1(HUGE_VAL);
    mask below = lanes_of(all_lanes);
    const index_t p = in.p, n = in.n;
    index_t at[lanes];  // where row k is stored
    for (int k = 0, m = 0; k < lanes; ++k) {
        at[k] = (Compacting ? m : k) * P;
        m += keep >> k & 1;
    }
    prefetch_rows_ahead(in, i0);
    auto column = [&](index_t j) QV_TARGET_ATTR {
        if (j >= p) return zero();
        const vec c = mul(load(in.x + i0 + j * n), s);
        if (WithRange) {
            const vec mag = vabs(c);
            below = mask_and(below, lt(mag, high));  // NaN fails
            mx = vmax(mx, mag);
            mn = select(lt(zero(), mag), vmin(mn, mag), mn);
        }
        return c;
    };
    auto put = [&](int k, index_t j0, const vec& v) QV_TARGET_ATTR { store(d + at[k] + j0, v); };
    transpose_rows(p, column, put);
    if (WithRange) *range = scores_range{mx, mn, below};
}

// The rows among the `lanes` from i0 (which all exist) that contribute: all
// on the unweighted path, those of non-zero weight otherwise. The passes stage
// these rows together and then keep only the contributing ones: a row of
// weight zero is loaded with its neighbours, but none of its values enters
// any sum.
template <bool Weighted>
QV_INLINE unsigned live_rows(const rows_input& in, index_t i0) {
    if (!Weighted) return all_lanes;
    return bits(ne(load(in.w + i0), zero()));
}

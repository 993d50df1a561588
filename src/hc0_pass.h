// The HC0 pass, over the vector type of simd.h; compiled once per
// instruction set, inside its namespace (target.h). No include guard.
//
// Per contributing row: s = (1 - mu) mu, q = (y - mu)(y - mu), d_k = X(i,k) s
// and the hoisted h_k = q * d_k, or ((w * w) * d_k) * q when weighted. Then
//   J(k, l) = (d_l * d_k) [* w] / nd + J(k, l),
//   V(k, l) = (h_k * d_l) / nd + V(k, l).
// J's term is symmetric in (k, l), so only one triangle is formed; the other
// is filled after the pass (hc0_layout.cpp, dispatch.cpp).
//
// Rows are staged `lanes` at a time and their terms added to J and V once at
// least hc0_flush_rows are staged, each element of J and V loaded once per
// flush. Where the flush adds its terms, in place or held in the workspace
// (TD, TV and the packed tail TP), is the workspace's layout (hc0_layout.h).

// Completes the staging of row i from its staged d: h and the weight; returns
// whether every numerator the row forms qualifies for the reciprocal
// quotient (every d_k, h_k and the weight zero or within hc0_factors).
template <bool Weighted, bool Checked>
QV_INLINE bool stage_h_row(const double* d, const vec& q, const vec& ww, index_t p, double* h) {
    mask bad = lanes_of(0);
    for (index_t j = 0; j < p; j += lanes) {
        const vec dv = load(d + j);
        const vec hv = Weighted ? mul(mul(ww, dv), q)  // ((w w) d) q
                                : mul(q, dv);          // q d
        if (Checked)
            bad = mask_or(bad, mask_andnot(first_lanes(p - j),
                                           mask_and(zero_or_within_lanes(dv, hc0_factors),
                                                    zero_or_within_lanes(hv, hc0_factors))));
        store(h + j, hv);
    }
    return bits(bad) == 0;
}

template <bool Weighted>
QV_INLINE bool finish_hc0_row(const rows_input& in, index_t i, const double* d, double* h,
                              double* w_out) {
    const double w = Weighted ? in.w[i] : 1.0;
    const double r = in.y[i] - in.mu[i];
    *w_out = w;
    const bool row_ok = stage_h_row<Weighted, true>(d, set1(r * r), set1(w * w), in.p, h);
    return row_ok && (!Weighted || zero_or_within(w, hc0_factors));
}

// What stage_hc0_block staged: `rows` rows, bit m set when the m-th of them
// may use the reciprocal quotient.
struct staged_block {
    std::uint32_t exact;
    int rows;
};

// HC0 staging of the contributing rows (`live`) among the `lanes`
// consecutive rows from i0: their d, h and weights, consecutively and in
// order, as row-by-row staging gives them (d, h and w need room for `lanes`
// rows).
template <bool Weighted>
QV_INLINE staged_block stage_hc0_block(const rows_input& in, index_t i0, unsigned live, index_t P,
                                       double* d, double* h, double* w) {
    const vec mu = load(in.mu + i0);
    const vec r = sub(load(in.y + i0), mu);
    const vec q = mul(r, r);
    const vec wv = Weighted ? load(in.w + i0) : set1(1.0);
    const vec ww = mul(wv, wv);
    scores_range range;
    stage_scores_block<true, Weighted>(in, i0, live, P, d, &range);
    // The rows' checks, in lanes, from the range of their d: every d_k is
    // zero or within hc0_factors when all are finite, below its high end and
    // the smallest non-zero one reaches its low end. Every h_k is then zero
    // or within hc0_factors when c = (w w) q (q unweighted) keeps
    // min_nonzero * c >= 2 low and max * c < high / 2: c is then normal, so
    // h_k lies within |d_k| c (1 +- 2^-51). (With q = 0 every h_k is zero but
    // the test fails: such a row is merely divided truly.)
    const vec low = set1(hc0_factors.low), high = set1(hc0_factors.high);
    const vec c = Weighted ? mul(ww, q) : q;
    mask exact = range.below_high;
    if (Weighted) exact = mask_and(exact, zero_or_within_lanes(wv, hc0_factors));
    exact = mask_and(exact, ge(range.min_nonzero, low));
    exact = mask_and(exact, ge(mul(range.min_nonzero, c), add(low, low)));
    exact = mask_and(exact, lt(mul(range.max, c), mul(high, set1(0.5))));
    // The contributing rows' q, w w and w, packed to the front.
    double qs[lanes], wws[lanes];
    if (!Weighted) live = all_lanes;  // known when compiling
    store(qs, Weighted ? compress(live, q) : q);
    store(wws, Weighted ? compress(live, ww) : ww);
    store(w, Weighted ? compress(live, wv) : wv);
    const unsigned exact_bits = bits(exact);
    staged_block out = {0, 0};
    for (int k = 0; k < lanes; ++k) {
        if (!(live >> k & 1)) continue;
        out.exact |= static_cast<std::uint32_t>(exact_bits >> k & 1) << out.rows;
        ++out.rows;
    }
    for (int m = 0; m < out.rows; ++m)
        stage_h_row<Weighted, false>(d + m * P, set1(qs[m]), set1(wws[m]), in.p, h + m * P);
    return out;
}

// Where a flush adds its terms (see hc0_layout.h), as raw pointers into the
// workspace.
struct hc0_target {
    double* J;
    double* V;
    double* TD;  // (M / lanes) blocks x (lanes / 2 + 1) vectors
    double* TV;  // (p - M) rows x P
    double* TP;  // pack_vectors vectors
    const std::int64_t* pack_a;
    const std::int64_t* pack_b;
    const unsigned* pack_j_bits;
    int pack_vectors;
    index_t p, M, P;
};

const int diagonal_vectors = lanes / 2 + 1;

// One row's terms of `lanes` elements, from their operands (broadcast or
// not): J's ((d_l d_k) [w]) / n and V's (h_k d_l) / n.
template <bool Weighted, bool Exact>
QV_INLINE vec hc0_J_term(const vec& dl, const vec& dk, const vec& w, const divisor& q) {
    vec t = mul(dl, dk);           // d_l d_k
    if (Weighted) t = mul(t, w);  // (d_l d_k) w
    return quotient<Exact>(t, q);
}
template <bool Exact>
QV_INLINE vec hc0_V_term(const vec& hk, const vec& dl, const divisor& q) {
    return quotient<Exact>(mul(hk, dl), q);  // h_k d_l
}

// Adds R staged rows' terms to rows k0 .. k0 + lanes - 1 of NC consecutive
// columns l0 .. of V and, when WithJ, of J. Each element receives its terms
// in the rows' order; the NC (or 2 NC) accumulators are independent chains.
template <bool Weighted, bool Exact, int NC, bool WithJ>
QV_INLINE void hc0_tile(const double* d, const double* h, const double* w, int R, index_t P,
                        const hc0_target& T, index_t k0, index_t l0, const divisor& q) {
    const index_t p = T.p;
    vec aJ[NC], aV[NC];
#pragma GCC unroll 8
    for (int c = 0; c < NC; ++c) {
        aJ[c] = WithJ ? load(T.J + k0 + (l0 + c) * p) : zero();
        aV[c] = load(T.V + k0 + (l0 + c) * p);
    }
#pragma GCC unroll 1
    for (int r = 0; r < R; ++r) {  // a loop: unrolling it only spills the accumulators
        const double* dr = d + r * P;
        const vec dk = load(dr + k0);
        const vec hk = load(h + r * P + k0);
        const vec wr = set1(w[r]);
#pragma GCC unroll 8
        for (int c = 0; c < NC; ++c) {
            const vec dl = set1(dr[l0 + c]);
            if (WithJ) aJ[c] = add(hc0_J_term<Weighted, Exact>(dl, dk, wr, q), aJ[c]);
            aV[c] = add(hc0_V_term<Exact>(hk, dl, q), aV[c]);
        }
    }
#pragma GCC unroll 8
    for (int c = 0; c < NC; ++c) {
        if (WithJ) store(T.J + k0 + (l0 + c) * p, aJ[c]);
        store(T.V + k0 + (l0 + c) * p, aV[c]);
    }
}

template <bool Weighted, bool Exact, bool WithJ>
QV_INLINE void hc0_tiles(const double* d, const double* h, const double* w, int R, index_t P,
                         const hc0_target& T, index_t k0, index_t l_begin, index_t l_end,
                         const divisor& q) {
    index_t l = l_begin;
    for (; l + 4 <= l_end; l += 4) hc0_tile<Weighted, Exact, 4, WithJ>(d, h, w, R, P, T, k0, l, q);
    switch (l_end - l) {
        case 3: hc0_tile<Weighted, Exact, 3, WithJ>(d, h, w, R, P, T, k0, l, q); break;
        case 2: hc0_tile<Weighted, Exact, 2, WithJ>(d, h, w, R, P, T, k0, l, q); break;
        case 1: hc0_tile<Weighted, Exact, 1, WithJ>(d, h, w, R, P, T, k0, l, q); break;
        default: break;
    }
}

// Adds R staged rows' terms to J's diagonal block at k0, held as rotated
// vectors at TDb.
template <bool Weighted, bool Exact>
QV_INLINE void hc0_diagonal_tile(const double* d, const double* w, int R, index_t P, index_t k0,
                                 double* TDb, const divisor& q) {
    vec a[diagonal_vectors];
#pragma GCC unroll 8
    for (int m = 0; m < diagonal_vectors; ++m) a[m] = load(TDb + m * lanes);
#pragma GCC unroll 1
    for (int r = 0; r < R; ++r) {
        const vec dk = load(d + r * P + k0);
        const vec wr = set1(w[r]);
#pragma GCC unroll 8
        for (int m = 0; m < diagonal_vectors; ++m)
            a[m] = add(hc0_J_term<Weighted, Exact>(rotate(dk, m), dk, wr, q), a[m]);
    }
#pragma GCC unroll 8
    for (int m = 0; m < diagonal_vectors; ++m) store(TDb + m * lanes, a[m]);
}

// Adds R staged rows' terms to tail row k of V (held row-major at TVk),
// columns l0 .. l0 + NB lanes - 1, all below M.
template <bool Exact, int NB>
QV_INLINE void hc0_tail_tile(const double* d, const double* h, int R, index_t P, index_t k,
                             index_t l0, double* TVk, const divisor& q) {
    vec aV[NB];
#pragma GCC unroll 8
    for (int b = 0; b < NB; ++b) aV[b] = load(TVk + l0 + lanes * b);
#pragma GCC unroll 1
    for (int r = 0; r < R; ++r) {
        const double* dr = d + r * P;
        const vec hk = set1(h[r * P + k]);
#pragma GCC unroll 8
        for (int b = 0; b < NB; ++b)
            aV[b] = add(hc0_V_term<Exact>(hk, load(dr + l0 + lanes * b), q), aV[b]);
    }
#pragma GCC unroll 8
    for (int b = 0; b < NB; ++b) store(TVk + l0 + lanes * b, aV[b]);
}

// Adds R staged rows' terms to the packed tail vectors v0 .. v0 + NC - 1.
// Lane e forms a * b from the row's last `lanes` values of d and h: h_k d_l
// (V) or (d_k d_l) [w] (J), then divides and adds as everywhere else.
template <bool Weighted, bool Exact, int NC>
QV_INLINE void hc0_packed_tile(const double* d, const double* h, const double* w, int R,
                               index_t P, const hc0_target& T, int v0, const divisor& q) {
    vec acc[NC];
    lane_index ia[NC], ib[NC];
    mask j_lanes[NC];
#pragma GCC unroll 8
    for (int c = 0; c < NC; ++c) {
        acc[c] = load(T.TP + (v0 + c) * lanes);
        ia[c] = make_lane_index(T.pack_a + (v0 + c) * lanes);
        ib[c] = make_lane_index(T.pack_b + (v0 + c) * lanes);
        j_lanes[c] = lanes_of(T.pack_j_bits[v0 + c]);
    }
#pragma GCC unroll 1
    for (int r = 0; r < R; ++r) {
        const vec dt = load(d + r * P + T.M);
        const vec ht = load(h + r * P + T.M);
        const vec wr = set1(w[r]);
#pragma GCC unroll 8
        for (int c = 0; c < NC; ++c) {
            vec t = mul(table2(dt, ht, ia[c]), table1(dt, ib[c]));  // h_k d_l or d_k d_l
            if (Weighted) t = select(j_lanes[c], mul(t, wr), t);    // (d_k d_l) w
            acc[c] = add(quotient<Exact>(t, q), acc[c]);
        }
    }
#pragma GCC unroll 8
    for (int c = 0; c < NC; ++c) store(T.TP + (v0 + c) * lanes, acc[c]);
}

// Adds `rows` staged rows (FixedRows of them, when not 0: a count known when
// compiling makes the tiles' loops cheaper).
template <bool Weighted, bool Exact, int FixedRows>
void hc0_add_rows(const double* d, const double* h, const double* w, int rows, index_t P,
                  const hc0_target& T, const divisor& q) {
    const int R = FixedRows ? FixedRows : rows;
    for (index_t k0 = 0; k0 < T.M; k0 += lanes) {
        hc0_tiles<Weighted, Exact, false>(d, h, w, R, P, T, k0, 0, k0 + lanes, q);
        hc0_diagonal_tile<Weighted, Exact>(d, w, R, P, k0,
                                           T.TD + k0 / lanes * diagonal_vectors * lanes, q);
        hc0_tiles<Weighted, Exact, true>(d, h, w, R, P, T, k0, k0 + lanes, T.p, q);
    }
    if (T.M == T.p) return;
    const index_t blocks = T.M / lanes;
    for (index_t k = T.M; k < T.p; ++k) {
        double* TVk = T.TV + (k - T.M) * P;
        index_t b = 0;
        for (; b + 4 <= blocks; b += 4) hc0_tail_tile<Exact, 4>(d, h, R, P, k, lanes * b, TVk, q);
        switch (blocks - b) {
            case 3: hc0_tail_tile<Exact, 3>(d, h, R, P, k, lanes * b, TVk, q); break;
            case 2: hc0_tail_tile<Exact, 2>(d, h, R, P, k, lanes * b, TVk, q); break;
            case 1: hc0_tail_tile<Exact, 1>(d, h, R, P, k, lanes * b, TVk, q); break;
            default: break;
        }
    }
    int v = 0;
    for (; v + 4 <= T.pack_vectors; v += 4) hc0_packed_tile<Weighted, Exact, 4>(d, h, w, R, P, T, v, q);
    switch (T.pack_vectors - v) {
        case 3: hc0_packed_tile<Weighted, Exact, 3>(d, h, w, R, P, T, v, q); break;
        case 2: hc0_packed_tile<Weighted, Exact, 2>(d, h, w, R, P, T, v, q); break;
        case 1: hc0_packed_tile<Weighted, Exact, 1>(d, h, w, R, P, T, v, q); break;
        default: break;
    }
}

template <bool Weighted, bool Exact>
void hc0_add_all_rows(const double* d, const double* h, const double* w, int filled, index_t P,
                      const hc0_target& T, const divisor& q) {
    if (filled == hc0_flush_rows)  // always so on the unweighted path, but for the last rows
        hc0_add_rows<Weighted, Exact, hc0_flush_rows>(d, h, w, filled, P, T, q);
    else
        hc0_add_rows<Weighted, Exact, 0>(d, h, w, filled, P, T, q);
}

// Adds the `filled` staged rows: through the reciprocal when it is exact for
// every one of them (bit r of `exact` for row r), otherwise by true division
// (the same quotients; rows outside the reciprocal's range are rare, and where
// the reciprocal does not exist it is every flush, whose row count is then
// also fixed when compiling).
template <bool Weighted>
void hc0_add_inexact_rows(std::true_type, const double* d, const double* h, const double* w,
                          int filled, index_t P, const hc0_target& T, const divisor& q) {
    hc0_add_rows<Weighted, false, 0>(d, h, w, filled, P, T, q);
}
template <bool Weighted>
void hc0_add_inexact_rows(std::false_type, const double* d, const double* h, const double* w,
                          int filled, index_t P, const hc0_target& T, const divisor& q) {
    hc0_add_all_rows<Weighted, false>(d, h, w, filled, P, T, q);
}
template <bool Weighted>
void hc0_flush(const double* d, const double* h, const double* w, std::uint32_t exact, int filled,
               index_t P, const hc0_target& T, const divisor& q) {
    if (filled == 0) return;
    if (exact == (std::uint32_t(1) << filled) - 1)
        hc0_add_all_rows<Weighted, has_exact_quotient>(d, h, w, filled, P, T, q);
    else
        hc0_add_inexact_rows<Weighted>(std::integral_constant<bool, has_exact_quotient>(), d, h, w,
                                       filled, P, T, q);
}

// Staged rows wait until there are at least hc0_flush_rows; a block of
// `lanes` more may be staged on top of hc0_flush_rows - 1 waiting ones, so
// the workspace holds hc0_flush_rows - 1 + lanes rows (at most 23: one bit
// each in `exact`).
template <bool Weighted>
void hc0_rows(const rows_input& in, hc0_workspace& ws, double* J, double* V) {
    const double nd = static_cast<double>(in.n);
    const exact_reciprocal rec = reciprocal_of(nd);
    const std::uint32_t usable =
        rec.usable && rec.min_numerator <= hc0_numerator_floor ? ~0u : 0u;
    const divisor q = make_divisor(nd, rec);
    const index_t P = ws.P;
    const hc0_target T = {J, V, ws.TD.data(), ws.TV.data(), ws.TP.data(),
                          ws.pack_a.data(), ws.pack_b.data(), ws.pack_j_bits.data(),
                          ws.pack_vectors, ws.p, ws.M, P};
    double* sd = ws.d.data();
    double* sh = ws.h.data();
    double* sw = ws.w.data();
    std::uint32_t exact = 0;  // bit r: staged row r may use the reciprocal
    int filled = 0;
    index_t i = 0;
    for (; i + lanes <= in.n; i += lanes) {  // `lanes` rows at a time, staged together
        const unsigned live = live_rows<Weighted>(in, i);
        if (live == 0) continue;
        const staged_block b =
            stage_hc0_block<Weighted>(in, i, live, P, sd + filled * P, sh + filled * P, sw + filled);
        exact |= b.exact << filled;
        filled += b.rows;
        if (filled >= hc0_flush_rows) {
            hc0_flush<Weighted>(sd, sh, sw, exact & usable, filled, P, T, q);
            exact = 0;
            filled = 0;
        }
    }
    for (; i < in.n; ++i) {  // the last rows, one by one
        if (Weighted && in.w[i] == 0.0) continue;  // weight zero (either sign): row unread
        double* d = sd + filled * P;
        stage_scores_row(in, i, d);
        const bool row_exact = finish_hc0_row<Weighted>(in, i, d, sh + filled * P, sw + filled);
        exact |= static_cast<std::uint32_t>(row_exact) << filled;
        if (++filled >= hc0_flush_rows) {
            hc0_flush<Weighted>(sd, sh, sw, exact & usable, filled, P, T, q);
            exact = 0;
            filled = 0;
        }
    }
    hc0_flush<Weighted>(sd, sh, sw, exact & usable, filled, P, T, q);
    end_of_pass();  // leave no wide state behind for the code that follows
}

void hc0_pass(const rows_input& in, hc0_workspace& ws, double* J, double* V) {
    if (in.w) hc0_rows<true>(in, ws, J, V);
    else hc0_rows<false>(in, ws, J, V);
}

// The cluster passes, over the vector type of simd.h; compiled once per
// instruction set, inside its namespace (target.h). No include guard.
//
// Per row: u_a = (w * d_a) * r + u_a and S(a, b) = (w * d_a) * d_b + S(a, b);
// with w = 1 these are the unweighted products bit for bit (a product by 1
// is exact). Unweighted, S(a, b) = d_a * d_b + S(a, b) is symmetric (a
// product does not depend on the order of its operands), so only a >= b is
// formed, here and in J, and J is mirrored after the pass; NaN payloads are
// the exception (dispatch.cpp). Per cluster: J(a, b) = S(a, b) / G + J(a, b) and
// V(a, b) = (u_a * u_b) / G + V(a, b); V's term is symmetric, so only a >= b
// is kept and V is mirrored after the pass (dispatch.cpp). A cluster without
// contributing rows adds +0.0 to every element, which changes no bit (no
// element of J or V is ever -0.0, since sums start at +0.0), so the grouped
// layouts skip it.

// A load or store of the lanes [0, rem) when Partial, of whole vectors
// otherwise.
template <bool Partial>
QV_INLINE vec load_part(const double* p, index_t rem) {
    return Partial ? load_first(p, rem) : load(p);
}
template <bool Partial>
QV_INLINE void store_part(double* p, const vec& v, index_t rem) {
    if (Partial) store_first(p, v, rem);
    else store(p, v);
}

// S(a0.., b0 + c) += (w d_a) * d_(b0+c) over `count` staged rows of one
// cluster (row k's d at d + k * stride, its weight w[k * stride] when
// weighted), NC columns at once, the rows in order. When Partial, only the
// rows a0 .. p - 1 (rem of them, fewer than a vector) are loaded or stored:
// a row's d may be followed by other values.
template <bool Weighted, bool Partial, int NC>
QV_INLINE void cluster_tile(const double* d, const double* w, index_t stride, index_t count,
                            index_t p, index_t a0, index_t rem, index_t b0, double* S) {
    vec acc[NC];
#pragma GCC unroll 8
    for (int c = 0; c < NC; ++c) acc[c] = load_part<Partial>(S + a0 + (b0 + c) * p, rem);
#pragma GCC unroll 1
    for (index_t k = 0; k < count; ++k) {
        const double* dk = d + k * stride;
        vec wda = load_part<Partial>(dk + a0, rem);
        if (Weighted) wda = mul(set1(w[k * stride]), wda);  // w d_a
#pragma GCC unroll 8
        for (int c = 0; c < NC; ++c) acc[c] = add(mul(wda, set1(dk[b0 + c])), acc[c]);
    }
#pragma GCC unroll 8
    for (int c = 0; c < NC; ++c) store_part<Partial>(S + a0 + (b0 + c) * p, acc[c], rem);
}

// The tiles of the columns [b, end) of rows a0 .. of S.
template <bool Weighted, bool Partial>
QV_INLINE void cluster_tiles(const double* d, const double* w, index_t stride, index_t count,
                             index_t p, index_t a0, index_t rem, index_t b, index_t end, double* S) {
    for (; b + 8 <= end; b += 8) cluster_tile<Weighted, Partial, 8>(d, w, stride, count, p, a0, rem, b, S);
    switch (end - b) {
        case 7: cluster_tile<Weighted, Partial, 7>(d, w, stride, count, p, a0, rem, b, S); break;
        case 6: cluster_tile<Weighted, Partial, 6>(d, w, stride, count, p, a0, rem, b, S); break;
        case 5: cluster_tile<Weighted, Partial, 5>(d, w, stride, count, p, a0, rem, b, S); break;
        case 4: cluster_tile<Weighted, Partial, 4>(d, w, stride, count, p, a0, rem, b, S); break;
        case 3: cluster_tile<Weighted, Partial, 3>(d, w, stride, count, p, a0, rem, b, S); break;
        case 2: cluster_tile<Weighted, Partial, 2>(d, w, stride, count, p, a0, rem, b, S); break;
        case 1: cluster_tile<Weighted, Partial, 1>(d, w, stride, count, p, a0, rem, b, S); break;
        default: break;
    }
}

// Rows a0 .. a0 + lanes - 1 (or up to p - 1, when Partial) of a cluster's
// sums S, p x (p + 1): S(a, b) for b < p, and u_a as column p, whose factor
// (w d_a) * r is the tile's with r in place of d_p (a record holds r right
// after d). Weighted, every column; unweighted, the columns b < a0 + lanes,
// and column p.
template <bool Weighted, bool Partial>
QV_INLINE void cluster_add_rows_at(const double* d, const double* w, index_t stride, index_t count,
                                   index_t p, index_t a0, double* S) {
    const index_t rem = p - a0;
    const index_t lower_end = std::min(p, a0 + lanes);
    const index_t end = Weighted || lower_end == p ? p + 1 : lower_end;
    cluster_tiles<Weighted, Partial>(d, w, stride, count, p, a0, rem, 0, end, S);
    if (end <= p) cluster_tile<Weighted, Partial, 1>(d, w, stride, count, p, a0, rem, p, S);
}

// Adds `count` staged rows of one cluster (row k's d and r at d + k * stride,
// r at position p; its weight at w[k * stride] when weighted) to its sums S
// (p x (p + 1), u in column p), the rows in order.
template <bool Weighted>
void cluster_add_rows(const double* d, const double* w, index_t stride, index_t count, int p,
                      double* S) {
    const index_t pp = p;
    for (index_t a0 = 0; a0 < pp; a0 += lanes) {
        if (pp - a0 >= lanes) cluster_add_rows_at<Weighted, false>(d, w, stride, count, pp, a0, S);
        else cluster_add_rows_at<Weighted, true>(d, w, stride, count, pp, a0, S);
    }
}

// Adds the `count` records of one cluster from record k to its sums.
template <bool Weighted>
QV_INLINE void cluster_add_records(const row_records& rec, index_t k, index_t count, double* S) {
    cluster_add_rows<Weighted>(rec.d(k), rec.w(k), rec.Q, count, static_cast<int>(rec.p), S);
}

// The divisor G as the combination uses it: the reciprocal quotient is taken
// without a guard for the clusters flagged as qualifying (possible only when
// the reciprocal's bound is low enough), with a per-lane guard otherwise
// (true division wherever the numerator is not zero or at least the bound).
struct cluster_divisor {
    vec gd, zh, zl, lo;
    bool unguarded_J, unguarded_V;  // whether flagged clusters may skip the guard

    explicit cluster_divisor(int n_clusters) {
        const double g = static_cast<double>(n_clusters);
        const exact_reciprocal rec = reciprocal_of(g);
        // Without a usable reciprocal, lo = +Inf sends every lane to true division.
        gd = set1(g);
        zh = set1(rec.zh);
        zl = set1(rec.zl);
        lo = set1(rec.min_numerator);
        unguarded_J = rec.usable && rec.min_numerator <= cluster_sum_floor;
        unguarded_V = rec.usable && rec.min_numerator <= hc0_numerator_floor;
    }
    QV_INLINE vec quotient(const vec& a, bool unguarded) const {
        if (!has_exact_quotient) return div(a, gd);
        const vec fast_q = exact_quotient(a, gd, zh, zl);
        if (unguarded) return fast_q;
        const vec mag = vabs(a);
        const mask fast = mask_or(mask_and(ge(mag, lo), le(mag, set1(DBL_MAX))), eq(a, zero()));
        if (bits(fast) == all_lanes) return fast_q;
        return select(fast, fast_q, div(a, gd));
    }
};

// Sums held for consecutive clusters: cluster k's p x p sums (column-major)
// at S + k * stride, its score sums right after them, and whether its
// numerators qualify for the unguarded quotient (fast_J, fast_V; null when
// none is flagged).
struct cluster_sums {
    const double* S;
    index_t stride, u_at;  // (u_at = p * p)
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

// The lanes of J (or V) from element e, as a sum over the clusters k < count
// in order of their numerators: S_k(e ..) for J, u_k(a ..) u_k(b) for V.
template <bool AllFast, bool Partial>
QV_INLINE void combine_J_at(const cluster_sums& c, int count, index_t e, index_t rem,
                            const cluster_divisor& q, double* J) {
    vec acc = load_part<Partial>(J + e, rem);
    for (int k = 0; k < count; ++k) {
        const vec a = load_part<Partial>(c.S + k * c.stride + e, rem);
        const bool fast = AllFast || (q.unguarded_J && c.fast_J && c.fast_J[k]);
        acc = add(q.quotient(a, fast), acc);
    }
    store_part<Partial>(J + e, acc, rem);
}
template <bool AllFast, bool Partial>
QV_INLINE void combine_V_at(const cluster_sums& c, int count, index_t a, index_t b, index_t rem,
                            const cluster_divisor& q, double* Vb) {
    vec acc = load_part<Partial>(Vb + a, rem);
    const double* u = c.S + c.u_at;
    for (int k = 0; k < count; ++k) {
        const double* uk = u + k * c.stride;
        const vec t = mul(load_part<Partial>(uk + a, rem), set1(uk[b]));
        const bool fast = AllFast || (q.unguarded_V && c.fast_V && c.fast_V[k]);
        acc = add(q.quotient(t, fast), acc);
    }
    store_part<Partial>(Vb + a, acc, rem);
}

// J(a, b) += S_k(a, b) / G for the clusters k < count, in order, each element
// loaded and stored once for all of them: every element, or (Lower) those
// with a >= b (and some a < b).
template <bool AllFast, bool Lower>
void combine_J(const cluster_sums& c, int count, index_t pp, const cluster_divisor& q, double* J) {
    if (Lower) {
        for (index_t b = 0; b < pp; ++b) {
            index_t a = b / lanes * lanes;
            for (; a + lanes <= pp; a += lanes) combine_J_at<AllFast, false>(c, count, a + b * pp, lanes, q, J);
            if (a < pp) combine_J_at<AllFast, true>(c, count, a + b * pp, pp - a, q, J);
        }
        return;
    }
    const index_t ppp = pp * pp;
    index_t e = 0;
    for (; e + lanes <= ppp; e += lanes) combine_J_at<AllFast, false>(c, count, e, lanes, q, J);
    if (e < ppp) combine_J_at<AllFast, true>(c, count, e, ppp - e, q, J);
}

// V(a, b) += (u_a u_b) / G for the clusters k < count, in order, for a >= b
// (some a < b too, with the same values).
template <bool AllFast>
void combine_V(const cluster_sums& c, int count, index_t pp, const cluster_divisor& q, double* V) {
    for (index_t b = 0; b < pp; ++b) {
        double* Vb = V + b * pp;
        index_t a = b / lanes * lanes;
        for (; a + lanes <= pp; a += lanes) combine_V_at<AllFast, false>(c, count, a, b, lanes, q, Vb);
        if (a < pp) combine_V_at<AllFast, true>(c, count, a, b, pp - a, q, Vb);
    }
}

// Vectors that combine_J takes for the lower triangle, column by column.
inline index_t lower_triangle_vectors(index_t pp) {
    index_t v = 0;
    for (index_t b = 0; b < pp; ++b) v += (pp - b / lanes * lanes + lanes - 1) / lanes;
    return v;
}

// Adds `count` clusters' terms to J and V, the clusters in order. When the
// sums are only complete in their lower triangle (`lower`: unweighted), J's
// lower triangle alone is formed where that takes fewer vectors than all of
// J (p large against the lanes); else all of it (S's upper triangle holds
// zeros or the same values; J is mirrored from its lower triangle anyway).
void combine_clusters(const cluster_sums& c, int count, int p, const cluster_divisor& q, bool lower,
                      double* J, double* V) {
    const index_t pp = p;
    const bool all_fast = q.unguarded_J && all_flagged(c.fast_J, count);
    if (lower && lower_triangle_vectors(pp) < (pp * pp + lanes - 1) / lanes) {
        if (all_fast) combine_J<true, true>(c, count, pp, q, J);
        else combine_J<false, true>(c, count, pp, q, J);
    } else {
        if (all_fast) combine_J<true, false>(c, count, pp, q, J);
        else combine_J<false, false>(c, count, pp, q, J);
    }
    if (q.unguarded_V && all_flagged(c.fast_V, count)) combine_V<true>(c, count, pp, q, V);
    else combine_V<false>(c, count, pp, q, V);
}

// Whether every factor of the staged row (d, w, r) lies in cluster_factors.
QV_INLINE bool cluster_row_qualifies(const double* d, double w, double r, index_t p) {
    mask bad = lanes_of(0);
    for (index_t j = 0; j < p; j += lanes)
        bad = mask_or(bad, mask_andnot(first_lanes(p - j),
                                       zero_or_within_lanes(load_first(d + j, p - j), cluster_factors)));
    return bits(bad) == 0 && zero_or_within(w, cluster_factors) && zero_or_within(r, cluster_factors);
}

// Whether every score sum of a cluster lies in cluster_score_sums.
QV_INLINE bool score_sums_qualify(const double* u, index_t p) {
    mask bad = lanes_of(0);
    for (index_t j = 0; j < p; j += lanes)
        bad = mask_or(bad, mask_andnot(first_lanes(p - j),
                                       zero_or_within_lanes(load_first(u + j, p - j), cluster_score_sums)));
    return bits(bad) == 0;
}

// Grouped layouts: each cluster's rows are summed into a fresh block of a
// batch (the layout's batch_S, of at most combine_batch clusters); a full
// batch is combined into J and V at once.
struct cluster_batch {
    index_t pp, stride;
    bool lower;
    double* S;
    int capacity;
    bool fast_J[combine_batch], fast_V[combine_batch];
    int held = 0;

    cluster_batch(cluster_layout& L, int p, bool lower_only)
        : pp(p), stride(sums_length(p)), lower(lower_only), S(L.batch_S.data()),
          capacity(L.batch_clusters) {}

    // Starts the next cluster: zeroes its sums (S, then u) and returns them.
    double* open_cluster() {
        double* Sg = S + held * stride;
        std::fill(Sg, Sg + stride, 0.0);
        return Sg;
    }
    double* score_sums() { return S + held * stride + pp * pp; }

    // Closes the cluster being summed; `qualifies` when all its rows'
    // factors lie in cluster_factors (J's condition; V's is on u alone).
    void close(bool qualifies, const cluster_divisor& q, double* J, double* V) {
        fast_J[held] = qualifies;
        fast_V[held] = score_sums_qualify(score_sums(), pp);
        if (++held == capacity) flush(q, J, V);
    }
    void flush(const cluster_divisor& q, double* J, double* V) {
        const cluster_sums c = {S, stride, pp * pp, fast_J, fast_V};
        combine_clusters(c, held, static_cast<int>(pp), q, lower, J, V);
        held = 0;
    }
};

// J and V from the sums of all clusters (S, sums_length(p) values each), in
// ascending cluster order.
void combine_blocks(const double* S, int n_clusters, int p, bool lower, double* J, double* V) {
    const index_t pp = p, stride = sums_length(p);
    const cluster_divisor q(n_clusters);
    for (index_t g = 0; g < n_clusters; g += combine_batch) {
        const cluster_sums c = {S + g * stride, stride, pp * pp, nullptr, nullptr};
        combine_clusters(c, static_cast<int>(std::min<index_t>(combine_batch, n_clusters - g)), p, q,
                         lower, J, V);
    }
}

// Stages the `lanes` consecutive rows from i0 into records: row k into
// record slot[k], the record d_0 .. d_(p-1), r, w, then zeros (w = 1
// unweighted), transposed from columns formed down the rows (r = y - mu in
// lanes, as row by row). When Stream, with streaming stores, which do not
// first read the lines they fill (records are whole lines from a line
// boundary) and leave them out of the caches.
template <bool Weighted, bool Stream>
QV_INLINE void stage_records_block(const rows_input& in, index_t i0, const index_t* slot,
                                   const row_records& rec) {
    const vec mu = load(in.mu + i0);
    const vec s = logistic_slopes(mu);
    const vec r = sub(load(in.y + i0), mu);
    const vec w = Weighted ? load(in.w + i0) : set1(1.0);
    const index_t p = in.p;
    prefetch_rows_ahead(in, i0);
    auto column = [&](index_t j) QV_TARGET_ATTR {
        if (j < p) return mul(load(in.x + i0 + j * in.n), s);
        if (j == p + row_records::r_at) return r;
        if (j == p + row_records::w_at) return w;
        return zero();
    };
    auto put = [&](int k, index_t j0, const vec& v) QV_TARGET_ATTR {
        double* to = rec.d(slot[k]) + j0;
        if (Stream) stream(to, v);
        else store(to, v);
    };
    transpose_rows(rec.Q, column, put);
}

// Stages rows of [c0, c1), read in storage order, into L's records: row i
// (of non-zero weight: live) into record slot_of(i, true), distinct rows into
// distinct records, or nowhere when that is the layout's spare record;
// slot_of(i, false) is the spare record (where a row of weight zero staged
// with its neighbours goes).
template <bool Weighted, bool Stream, class SlotOf>
void stage_rows_to_slots(const rows_input& in, index_t c0, index_t c1, SlotOf slot_of,
                         cluster_layout& L) {
    const row_records rec = L.records();
    index_t slot[lanes];
    index_t i = c0;
    for (; i + lanes <= c1; i += lanes) {
        const unsigned live = live_rows<Weighted>(in, i);
        if (live == 0) continue;
        bool any = false;
        for (int k = 0; k < lanes; ++k) {
            slot[k] = slot_of(i + k, (live >> k & 1) != 0);
            any = any || slot[k] != L.spare_record;
        }
        if (any) stage_records_block<Weighted, Stream>(in, i, slot, rec);
    }
    for (; i < c1; ++i) {
        if (Weighted && in.w[i] == 0.0) continue;  // weight zero (either sign): row unread
        const index_t k = slot_of(i, true);
        if (k == L.spare_record) continue;
        stage_scores_row(in, i, rec.d(k));  // before r and w: it writes whole vectors
        *rec.r(k) = in.y[i] - in.mu[i];
        *rec.w(k) = Weighted ? in.w[i] : 1.0;
    }
    if (Stream) stream_fence();  // the streamed records are complete before they are read
}

// Stages the contributing rows of [c0, c1) grouped by cluster in ascending
// cluster order, ascending rows within a cluster (a stable counting sort over
// the G clusters); afterwards L.next[g] is where cluster g's run of records
// ends (and g + 1's starts).
template <bool Weighted>
void stage_chunk_by_cluster(const rows_input& in, const int* cluster, index_t c0, index_t c1,
                            cluster_layout& L) {
    index_t* next = L.next.data();
    const std::size_t n_clusters = L.next.size() - 1;
    std::fill(L.next.begin(), L.next.end(), 0);
    for (index_t i = c0; i < c1; ++i) next[cluster[i] + 1] += !Weighted || in.w[i] != 0.0;
    for (std::size_t g = 1; g <= n_clusters; ++g) next[g] += next[g - 1];
    // Row i's slot: the next free one of its cluster (next[g] ends at the
    // start of cluster g + 1, so slots stay below the number staged).
    const index_t spare = L.spare_record;
    auto slot_of = [=](index_t i, bool live) QV_TARGET_ATTR {
        const index_t at = next[cluster[i]];
        next[cluster[i]] = at + live;
        return live ? at : spare;
    };
    if (L.stream_chunk) stage_rows_to_slots<Weighted, true>(in, c0, c1, slot_of, L);
    else stage_rows_to_slots<Weighted, false>(in, c0, c1, slot_of, L);
}

// Chunked layout.
template <bool Weighted>
void cluster_pass_chunks(const rows_input& in, const int* cluster, int n_clusters,
                         cluster_layout& L, double* J, double* V) {
    const int p = in.p;
    const index_t stride = sums_length(p);
    double* S = L.S.data();
    const index_t* end = L.next.data();  // after the staging, the end of each cluster's run
    const row_records rec = L.records();
    for (index_t c0 = 0; c0 < in.n; c0 += L.chunk_rows) {
        const index_t c1 = std::min(in.n, c0 + L.chunk_rows);
        stage_chunk_by_cluster<Weighted>(in, cluster, c0, c1, L);
        for (index_t g = 0, k = 0; g < n_clusters; k = end[g++]) {
            if (end[g] > k) cluster_add_records<Weighted>(rec, k, end[g] - k, S + g * stride);
        }
    }
    combine_blocks(S, n_clusters, p, !Weighted, J, V);
}

// Whether every factor of the `count` records from k lies in cluster_factors.
QV_INLINE bool records_qualify(const row_records& rec, index_t k, index_t count) {
    for (index_t t = k; t < k + count; ++t)
        if (!cluster_row_qualifies(rec.d(t), *rec.w(t), *rec.r(t), rec.p)) return false;
    return true;
}

// Grouped layout: the contributing rows in cluster order (L.rows), staged a
// range of positions at a time, each range by a pass over the rows in
// storage order; a cluster whose rows straddle two ranges stays open in the
// batch from one to the next.
template <bool Weighted>
void cluster_pass_grouped(const rows_input& in, const int* /*cluster*/, int n_clusters,
                          cluster_layout& L, double* J, double* V) {
    const int p = in.p;
    const index_t m = static_cast<index_t>(L.rows.size());
    const std::uint64_t* rows = L.rows.data();
    int* slot = L.slot_of.data();
    for (index_t k = 0; k < m; ++k) slot[entry_row(rows[k])] = static_cast<int>(k);
    const cluster_divisor q(n_clusters);
    cluster_batch batch(L, p, !Weighted);
    const row_records rec = L.records();
    const index_t spare = L.spare_record;
    int open = -1;  // the cluster being summed
    double* Sg = nullptr;
    bool qualifies = true;
    for (index_t k0 = 0; k0 < m; k0 += L.range_rows) {
        const index_t k1 = std::min(m, k0 + L.range_rows);
        auto slot_of = [=](index_t i, bool live) QV_TARGET_ATTR {
            const index_t at = slot[i];
            return live && at >= k0 && at < k1 ? at - k0 : spare;
        };
        stage_rows_to_slots<Weighted, true>(in, 0, in.n, slot_of, L);
        for (index_t k = k0; k < k1;) {  // one run of records per cluster
            const int g = entry_cluster(rows[k]);
            index_t end = k + 1;
            while (end < k1 && entry_cluster(rows[end]) == g) ++end;
            if (g != open) {
                if (open >= 0) batch.close(qualifies, q, J, V);
                Sg = batch.open_cluster();
                qualifies = true;
                open = g;
            }
            qualifies = qualifies && records_qualify(rec, k - k0, end - k);
            cluster_add_records<Weighted>(rec, k - k0, end - k, Sg);
            k = end;
        }
    }
    if (open >= 0) batch.close(qualifies, q, J, V);
    batch.flush(q, J, V);
}

template <bool Weighted>
void cluster_rows(const rows_input& in, const int* cluster, int n_clusters, cluster_layout& L,
                  double* J, double* V) {
    switch (L.kind) {
        case cluster_layout::chunked:
            cluster_pass_chunks<Weighted>(in, cluster, n_clusters, L, J, V);
            break;
        case cluster_layout::grouped:
            L.group_rows(in, cluster, n_clusters);
            cluster_pass_grouped<Weighted>(in, cluster, n_clusters, L, J, V);
            break;
    }
    end_of_pass();
}

void cluster_pass(const rows_input& in, const int* cluster, int n_clusters, cluster_layout& L,
                  double* J, double* V) {
    if (in.w) cluster_rows<true>(in, cluster, n_clusters, L, J, V);
    else cluster_rows<false>(in, cluster, n_clusters, L, J, V);
}

// The cluster passes, over the vector type of simd.h; compiled once per
// instruction set, inside its namespace (target.h). No include guard.
//
// Per row: u_a = (w * d_a) * r + u_a and S(a, b) = (w * d_a) * d_b + S(a, b);
// with w = 1 these are the unweighted products bit for bit (a product by 1
// is exact). Per cluster: J(a, b) = S(a, b) / G + J(a, b) and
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

// Rows a0 .. a0 + lanes - 1 (or up to p - 1, when Partial) of the sums.
template <bool Weighted, bool Partial>
QV_INLINE void cluster_add_rows_at(const double* d, const double* w, const double* r,
                                   index_t stride, index_t count, index_t p, index_t a0,
                                   double* S, double* u) {
    const index_t rem = p - a0;
    vec acc = load_part<Partial>(u + a0, rem);
    for (index_t k = 0; k < count; ++k) {
        vec wda = load_part<Partial>(d + k * stride + a0, rem);
        if (Weighted) wda = mul(set1(w[k * stride]), wda);
        acc = add(mul(wda, set1(r[k * stride])), acc);
    }
    store_part<Partial>(u + a0, acc, rem);
    index_t b = 0;
    for (; b + 8 <= p; b += 8) cluster_tile<Weighted, Partial, 8>(d, w, stride, count, p, a0, rem, b, S);
    switch (p - b) {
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

// Adds `count` staged rows of one cluster (d and w as in cluster_tile,
// residuals r[k * stride]) to its sums S and u, the rows in order. When
// OneRow, count is 1, known when compiling (the tiles are inlined, so their
// loops over the rows go).
template <bool Weighted, bool OneRow = false>
void cluster_add_rows(const double* d, const double* w, const double* r, index_t stride,
                      index_t count, int p, double* S, double* u) {
    if (OneRow) count = 1;
    const index_t pp = p;
    for (index_t a0 = 0; a0 < pp; a0 += lanes) {
        if (pp - a0 >= lanes) cluster_add_rows_at<Weighted, false>(d, w, r, stride, count, pp, a0, S, u);
        else cluster_add_rows_at<Weighted, true>(d, w, r, stride, count, pp, a0, S, u);
    }
}

// Adds the `count` records of one cluster from record k to its sums.
template <bool Weighted>
QV_INLINE void cluster_add_records(const row_records& rec, index_t k, index_t count, double* S,
                                   double* u) {
    cluster_add_rows<Weighted>(rec.d(k), rec.w(k), rec.r(k), rec.Q, count,
                               static_cast<int>(rec.p), S, u);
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
// at S + k * s_stride, its score sums at u + k * u_stride, and whether its
// numerators qualify for the unguarded quotient (fast_J, fast_V; null when
// none is flagged).
struct cluster_sums {
    const double* S;
    const double* u;
    index_t s_stride, u_stride;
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
        const vec a = load_part<Partial>(c.S + k * c.s_stride + e, rem);
        const bool fast = AllFast || (q.unguarded_J && c.fast_J && c.fast_J[k]);
        acc = add(q.quotient(a, fast), acc);
    }
    store_part<Partial>(J + e, acc, rem);
}
template <bool AllFast, bool Partial>
QV_INLINE void combine_V_at(const cluster_sums& c, int count, index_t a, index_t b, index_t rem,
                            const cluster_divisor& q, double* Vb) {
    vec acc = load_part<Partial>(Vb + a, rem);
    for (int k = 0; k < count; ++k) {
        const double* uk = c.u + k * c.u_stride;
        const vec t = mul(load_part<Partial>(uk + a, rem), set1(uk[b]));
        const bool fast = AllFast || (q.unguarded_V && c.fast_V && c.fast_V[k]);
        acc = add(q.quotient(t, fast), acc);
    }
    store_part<Partial>(Vb + a, acc, rem);
}

// J(a, b) += S_k(a, b) / G for the clusters k < count, in order, each element
// loaded and stored once for all of them.
template <bool AllFast>
void combine_J(const cluster_sums& c, int count, index_t pp, const cluster_divisor& q, double* J) {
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

// Adds `count` clusters' terms to J and V, the clusters in order.
void combine_clusters(const cluster_sums& c, int count, int p, const cluster_divisor& q, double* J,
                      double* V) {
    const index_t pp = p;
    if (q.unguarded_J && all_flagged(c.fast_J, count)) combine_J<true>(c, count, pp, q, J);
    else combine_J<false>(c, count, pp, q, J);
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
// batch (the layout's batch_S and batch_u, of at most combine_batch
// clusters); a full batch is combined into J and V at once.
struct cluster_batch {
    index_t pp;
    double* S;
    double* u;
    int capacity;
    bool fast_J[combine_batch], fast_V[combine_batch];
    int held = 0;

    cluster_batch(cluster_layout& L, int p)
        : pp(p), S(L.batch_S.data()), u(L.batch_u.data()), capacity(L.batch_clusters) {}

    // Starts the next cluster: zeroes its sums and returns them.
    double* open_cluster() {
        double* Sg = S + held * pp * pp;
        std::fill(Sg, Sg + pp * pp, 0.0);
        std::fill(u + held * pp, u + (held + 1) * pp, 0.0);
        return Sg;
    }
    double* score_sums() { return u + held * pp; }

    // Closes the cluster being summed; `qualifies` when all its rows'
    // factors lie in cluster_factors (J's condition; V's is on u alone).
    void close(bool qualifies, const cluster_divisor& q, double* J, double* V) {
        fast_J[held] = qualifies;
        fast_V[held] = score_sums_qualify(score_sums(), pp);
        if (++held == capacity) flush(q, J, V);
    }
    void flush(const cluster_divisor& q, double* J, double* V) {
        const cluster_sums c = {S, u, pp * pp, pp, fast_J, fast_V};
        combine_clusters(c, held, static_cast<int>(pp), q, J, V);
        held = 0;
    }
};

// Grouped layout, rows read from X in cluster order (when staging all rows
// would take too much memory), 8 at a time into records.
template <bool Weighted>
void cluster_pass_grouped(const rows_input& in, const int* cluster, int n_clusters,
                          cluster_layout& L, double* J, double* V) {
    const int p = in.p;
    const index_t pp = p;
    const cluster_divisor q(n_clusters);
    cluster_batch batch(L, p);
    // (a record is at least as long as a row's d staged to whole vectors,
    // which therefore stays within it)
    const row_records rec(L.gathered.data(), p);
    const scratch<int>& rows = L.rows;
    const std::size_t m = rows.size();
    const std::size_t lookahead = 8;  // rows ahead whose X entries are fetched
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
                for (index_t j = 0; j < pp; ++j) QV_PREFETCH(ahead + j * in.n);
            }
            const index_t i = rows[pos];
            stage_scores_row(in, i, rec.d(filled));  // before r and w: it writes whole vectors
            const double w = Weighted ? in.w[i] : 1.0, r = in.y[i] - in.mu[i];
            *rec.r(filled) = r;
            *rec.w(filled) = w;
            qualifies = qualifies && cluster_row_qualifies(rec.d(filled), w, r, pp);
            if (++filled == 8) {
                cluster_add_records<Weighted>(rec, 0, filled, Sg, ug);
                filled = 0;
            }
        }
        cluster_add_records<Weighted>(rec, 0, filled, Sg, ug);
        batch.close(qualifies, q, J, V);
        start = pos;
    }
    batch.flush(q, J, V);
}

// J and V from the blocks of all clusters, in ascending cluster order.
void combine_blocks(const double* S, const double* u, int n_clusters, int p, double* J, double* V) {
    const index_t pp = p;
    const cluster_divisor q(n_clusters);
    for (index_t g = 0; g < n_clusters; g += combine_batch) {
        const cluster_sums c = {S + g * pp * pp, u + g * pp, pp * pp, pp, nullptr, nullptr};
        combine_clusters(c, static_cast<int>(std::min<index_t>(combine_batch, n_clusters - g)), p, q,
                         J, V);
    }
}

// Blocks layout: rows in storage order, each added to its cluster's block.
template <bool Weighted>
void cluster_pass_blocks(const rows_input& in, const int* cluster, int n_clusters,
                         cluster_layout& L, double* J, double* V) {
    const int p = in.p;
    const index_t pp = p, P = whole_lines(p);
    double* S = L.S.data();
    double* u = L.u.data();
    // Adds row i, staged at di, to the sums of its cluster (all of which fit
    // a share of the cache: see cluster_layout.h).
    for_each_staged_row<Weighted>(in, 0, in.n, P, L.block.data(), [&](index_t i, const double* di) QV_TARGET_ATTR {
        const double w = Weighted ? in.w[i] : 1.0, r = in.y[i] - in.mu[i];
        const index_t g = cluster[i];
        cluster_add_rows<Weighted, true>(di, &w, &r, P, 1, p, S + g * pp * pp, u + g * pp);
    });
    combine_blocks(S, u, n_clusters, p, J, V);
}

// v with lane `lane` set to x, or v itself when the lane lies outside it.
QV_INLINE vec with_lane(const vec& v, index_t lane, double x) {
    if (lane < 0 || lane >= lanes) return v;
    return select(lanes_of(1u << lane), set1(x), v);
}

// Writes the record (d_0 .. d_(p-1), r, w, g, then zeros) of Q values at `to`
// (64-byte aligned: records are whole lines from a line boundary) with
// streaming stores, which do not first read the lines they fill; d is staged
// P wide, zero from p on.
QV_INLINE void stream_record(double* to, const double* d, index_t p, index_t P, index_t Q, double r,
                             double w, double g) {
    for (index_t j = 0; j < Q; j += lanes) {
        vec v = j < P ? load(d + j) : zero();
        v = with_lane(v, p + row_records::r_at - j, r);
        v = with_lane(v, p + row_records::w_at - j, w);
        v = with_lane(v, p + row_records::cluster_at - j, g);
        stream(to + j, v);
    }
}

// Stages the contributing rows of [c0, c1), read in storage order, into L's
// records: row i into record k = slot_of(i). Distinct rows take distinct
// slots.
template <bool Weighted, class SlotOf>
void stage_rows_to_slots(const rows_input& in, const int* cluster, index_t c0, index_t c1,
                         SlotOf slot_of, cluster_layout& L) {
    const index_t p = in.p, P = whole_lines(in.p);
    const row_records rec = L.records();
    for_each_staged_row<Weighted>(in, c0, c1, P, L.block.data(), [&](index_t i, const double* d) QV_TARGET_ATTR {
        const double r = in.y[i] - in.mu[i], w = Weighted ? in.w[i] : 1.0;
        stream_record(rec.d(slot_of(i)), d, p, P, rec.Q, r, w, static_cast<double>(cluster[i]));
    });
    stream_fence();  // the streamed records are complete before they are read
}

// Stages the contributing rows of [c0, c1) grouped by cluster in ascending
// cluster order, ascending rows within a cluster (a stable counting sort over
// the G clusters). Returns the number staged.
template <bool Weighted>
index_t stage_chunk_by_cluster(const rows_input& in, const int* cluster, index_t c0, index_t c1,
                               cluster_layout& L) {
    index_t* next = L.next.data();
    const std::size_t n_clusters = L.next.size() - 1;
    std::fill(L.next.begin(), L.next.end(), 0);
    for (index_t i = c0; i < c1; ++i)
        if (!Weighted || in.w[i] != 0.0) ++next[cluster[i] + 1];
    for (std::size_t g = 1; g <= n_clusters; ++g) next[g] += next[g - 1];
    const index_t staged = next[n_clusters];
    // Row i's slot: the next free one of its cluster (next[g] ends at the
    // start of cluster g + 1, so slots stay below `staged`).
    stage_rows_to_slots<Weighted>(
        in, cluster, c0, c1, [=](index_t i) QV_TARGET_ATTR { return next[cluster[i]]++; }, L);
    return staged;
}

// Chunked layout.
template <bool Weighted>
void cluster_pass_chunks(const rows_input& in, const int* cluster, int n_clusters,
                         cluster_layout& L, double* J, double* V) {
    const int p = in.p;
    const index_t pp = p;
    double* S = L.S.data();
    double* u = L.u.data();
    const row_records rec = L.records();
    for (index_t c0 = 0; c0 < in.n; c0 += L.chunk_rows) {
        const index_t c1 = std::min(in.n, c0 + L.chunk_rows);
        const index_t staged = stage_chunk_by_cluster<Weighted>(in, cluster, c0, c1, L);
        for (index_t k = 0; k < staged;) {  // one run of records per cluster
            const index_t g = rec.cluster(k), count = run_length(rec, k, staged);
            cluster_add_records<Weighted>(rec, k, count, S + g * pp * pp, u + g * pp);
            k += count;
        }
    }
    combine_blocks(S, u, n_clusters, p, J, V);
}

// Grouped layout, rows staged in storage order, each into its slot of the
// cluster order.
template <bool Weighted>
void cluster_pass_staged(const rows_input& in, const int* cluster, int n_clusters,
                         cluster_layout& L, double* J, double* V) {
    const int p = in.p;
    const index_t pp = p;
    const index_t m = static_cast<index_t>(L.rows.size());
    int* slot = L.slot_of.data();
    for (index_t k = 0; k < m; ++k) slot[L.rows[k]] = static_cast<int>(k);
    stage_rows_to_slots<Weighted>(in, cluster, 0, in.n, [slot](index_t i) QV_TARGET_ATTR { return slot[i]; }, L);
    const cluster_divisor q(n_clusters);
    cluster_batch batch(L, p);
    const row_records rec = L.records();
    for (index_t k = 0; k < m;) {  // one run of records per cluster
        const index_t count = run_length(rec, k, m);
        bool qualifies = true;
        for (index_t t = k; t < k + count && qualifies; ++t)
            qualifies = cluster_row_qualifies(rec.d(t), *rec.w(t), *rec.r(t), pp);
        double* Sg = batch.open_cluster();
        cluster_add_records<Weighted>(rec, k, count, Sg, batch.score_sums());
        batch.close(qualifies, q, J, V);
        k += count;
    }
    batch.flush(q, J, V);
}

template <bool Weighted>
void cluster_rows(const rows_input& in, const int* cluster, int n_clusters, cluster_layout& L,
                  double* J, double* V) {
    switch (L.kind) {
        case cluster_layout::blocks:
            cluster_pass_blocks<Weighted>(in, cluster, n_clusters, L, J, V);
            break;
        case cluster_layout::chunked:
            cluster_pass_chunks<Weighted>(in, cluster, n_clusters, L, J, V);
            break;
        case cluster_layout::grouped_staged:
            L.group_rows(in, cluster, n_clusters);
            cluster_pass_staged<Weighted>(in, cluster, n_clusters, L, J, V);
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

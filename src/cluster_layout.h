// Where the cluster kernel keeps its per-cluster sums, and in which order it
// visits the rows. Every layout gives the same bits: each cluster's sums S
// (p x p, column-major) and u (p) are formed from its rows in ascending row
// order, and J and V take the clusters in ascending order.
// - blocks: one p x p block and one p-vector per cluster, rows visited in
//   storage order (X is read as it is stored), while all blocks fit a share
//   of a core's cache;
// - chunked: the same blocks, too many to stay in the cache. Rows are taken
//   in chunks of consecutive rows; a chunk's score directions are staged
//   grouped by cluster (a stable counting sort) and each cluster's run is
//   added with its block loaded once. Each cluster still receives its rows
//   in ascending order;
// - grouped: when the blocks would take more memory than a share of X, the
//   contributing rows are grouped by cluster with a stable sort and each
//   cluster is summed on its own, so memory grows with n, not G p^2. The
//   rows are staged in storage order into their places in cluster order
//   while that takes little memory (grouped_staged), else read from X in
//   cluster order.
#ifndef QUORVANTIS_CLUSTER_LAYOUT_H
#define QUORVANTIS_CLUSTER_LAYOUT_H

#include "core.h"

namespace qv {

// p rounded up to whole cache lines of doubles (8).
inline index_t whole_lines(index_t p) { return (p + 7) / 8 * 8; }

// A staged row of the cluster kernel is a record of p + 3 doubles: d_0 ..
// d_(p-1), then r, w and the row's cluster (a whole number below 2^31, exact
// as a double), padded to whole 64-byte lines. Kept together, a row written
// to a slot anywhere in the staging touches as few cache lines as it can.
struct row_records {
    // Where r, w and the cluster lie, counted from the end of d.
    static const int r_at = 0, w_at = 1, cluster_at = 2, after_d = 3;
    static index_t length(int p) { return whole_lines(p + after_d); }

    double* base;
    index_t p, Q;
    row_records(double* b, int p_) : base(b), p(p_), Q(length(p_)) {}
    double* d(index_t k) const { return base + k * Q; }
    double* r(index_t k) const { return base + k * Q + p + r_at; }
    double* w(index_t k) const { return base + k * Q + p + w_at; }
    index_t cluster(index_t k) const { return static_cast<index_t>(base[k * Q + p + cluster_at]); }
};

// Length of the run of records from k that belong to one cluster.
inline index_t run_length(const row_records& rec, index_t k, index_t staged) {
    const index_t g = rec.cluster(k);
    index_t end = k + 1;
    while (end < staged && rec.cluster(end) == g) ++end;
    return end - k;
}

// Clusters whose sums are combined into J and V together (their sums are
// read once per element of J and V).
const int combine_batch = 8;

struct cluster_layout {
    enum kind_t { blocks, chunked, grouped, grouped_staged } kind;
    int p;
    scratch<double> S, u;        // blocks, chunked: G p x p sums (column-major), G p-vectors
    scratch<int> rows, tmp;      // grouped: contributing rows, ascending within a cluster
    index_t chunk_rows = 0;      // chunked: rows per chunk
    scratch<double> stage;       // chunked, grouped_staged: row records
    scratch<index_t> next;       // chunked: per cluster, the slot of its next row
    scratch<int> slot_of;        // grouped_staged: row i's position in cluster order
    scratch<double> block;       // up to 8 rows' d, staged together (whole lines each)
    int batch_clusters = 0;            // grouped: clusters summed before they are combined
    scratch<double> batch_S, batch_u;  // grouped: their sums
    scratch<double> gathered;          // grouped: 8 row records

    // Chooses the layout and allocates its scratch (before the weights are
    // resolved, so that a failed allocation is reported first).
    cluster_layout(index_t n, int n_clusters, int p);

    // The staged records, from the first 64-byte boundary of `stage`.
    row_records records() {
        const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(stage.data());
        return row_records(stage.data() + (64 - at % 64) % 64 / sizeof(double), p);
    }

    // Lists the contributing rows and groups them by cluster (grouped layouts).
    void group_rows(const rows_input& in, const int* cluster, int n_clusters);

private:
    void reserve_stage(index_t rows_staged);
    void reserve_chunk(index_t n, int n_clusters);
};

}  // namespace qv

#endif

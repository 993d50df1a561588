// Where the cluster kernel keeps its per-cluster sums, and in which order it
// visits the rows. Every layout gives the same bits: each cluster's sums S
// (p x p, column-major) and u (p) are formed from its rows in ascending row
// order, and J and V take the clusters in ascending order.
// - chunked: one p x p block and one p-vector of sums per cluster. Rows are
//   taken in chunks of consecutive rows (X is read as it is stored); a
//   chunk's score directions are staged grouped by cluster (a stable
//   counting sort) and each cluster's run is added with its sums held in
//   registers over the run, its block loaded and stored once per chunk.
//   Each cluster still receives its rows in ascending order. With few
//   clusters the chunk is small enough for its records to stay in a core's
//   cache between being written and read;
// - grouped: when the blocks would take more memory than a share of X, the
//   contributing rows are grouped by cluster with a stable sort and each
//   cluster is summed on its own, so memory grows with n, not G p^2. The
//   rows are staged in storage order into their places in cluster order, a
//   range of those places at a time (all of them while that takes little
//   memory; else one pass over the rows per range).
#ifndef QUORVANTIS_CLUSTER_LAYOUT_H
#define QUORVANTIS_CLUSTER_LAYOUT_H

#include "core.h"
#include "scratch.h"

#include <cstdint>

namespace qv {

// p rounded up to whole cache lines of doubles (8).
inline index_t whole_lines(index_t p) { return (p + 7) / 8 * 8; }

// A cluster's sums: the p x p sums S (column-major), then its p score sums u
// (S's column p, as the passes see it).
inline index_t sums_length(index_t p) { return p * (p + 1); }

// A staged row of the cluster kernel is a record of p + 2 doubles: d_0 ..
// d_(p-1), then r and w, padded to whole 64-byte lines. Kept together, a row
// written to a slot anywhere in the staging touches as few cache lines as it
// can.
struct row_records {
    // Where r and w lie, counted from the end of d.
    static const int r_at = 0, w_at = 1, after_d = 2;
    static index_t length(int p) { return whole_lines(p + after_d); }

    double* base;
    index_t p, Q;
    row_records(double* b, int p_) : base(b), p(p_), Q(length(p_)) {}
    double* d(index_t k) const { return base + k * Q; }
    double* r(index_t k) const { return base + k * Q + p + r_at; }
    double* w(index_t k) const { return base + k * Q + p + w_at; }
};

// A row and its cluster in one value: the cluster in the high 32 bits, so
// that a pass over rows in cluster order reads the clusters in order too.
inline std::uint64_t cluster_entry(int cluster, index_t row) {
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(cluster)) << 32 |
           static_cast<std::uint32_t>(row);
}
inline int entry_cluster(std::uint64_t e) { return static_cast<int>(e >> 32); }
inline index_t entry_row(std::uint64_t e) { return static_cast<index_t>(e & 0xFFFFFFFFu); }

// Clusters whose sums are combined into J and V together (their sums are
// read once per element of J and V).
const int combine_batch = 8;

struct cluster_layout {
    enum kind_t { chunked, grouped } kind;
    int p;
    scratch<double> S;           // chunked: the sums of every cluster, sums_length(p) each
    // grouped: the contributing rows as cluster entries, in cluster order,
    // ascending rows within a cluster
    scratch<std::uint64_t> rows, tmp;
    index_t chunk_rows = 0;      // chunked: rows per chunk
    bool stream_chunk = false;   // chunked: records bypass the caches (they would not stay there)
    scratch<double> stage;       // row records
    index_t spare_record = 0;    // a record past those in use
    scratch<index_t> next;       // chunked: per cluster, the slot of its next row
    scratch<int> slot_of;        // grouped: row i's position in cluster order
    index_t range_rows = 0;      // grouped: positions staged at once
    int batch_clusters = 0;            // grouped: clusters summed before they are combined
    scratch<double> batch_S;           // grouped: their sums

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

    // Makes the layout ready for another pass over the same rows.
    void restart();

private:
    void reserve_stage(index_t rows_staged);
    void reserve_chunk(index_t n, int n_clusters);
};

}  // namespace qv

#endif

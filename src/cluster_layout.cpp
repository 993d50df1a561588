// The choice of the cluster kernel's layout, its scratch, and the grouping
// of rows by cluster (see cluster_layout.h).
#include "cluster_layout.h"

#include <algorithm>
#include <stdexcept>

namespace qv {

namespace {

const std::uint64_t min_block_budget = std::uint64_t(1) << 20;      // elements: 8 MB
const std::uint64_t cached_stage_bytes = std::uint64_t(1) << 19;    // a share of a core's L2
const std::uint64_t max_chunk_stage_bytes = std::uint64_t(40) << 20;
const std::uint64_t max_grouped_stage_bytes = std::uint64_t(1) << 26;

// Blocks are kept while they take at most 8 MB or half the size of X.
bool blocks_fit(index_t n, int n_clusters, int p) {
    const std::uint64_t pp = static_cast<std::uint64_t>(p);
    const std::uint64_t x_half = static_cast<std::uint64_t>(n) * pp / 2;
    return pp > 0 &&  // (with no columns there is nothing to keep per cluster, whatever G)
           static_cast<std::uint64_t>(n_clusters) * pp * (pp + 1) <= std::max(min_block_budget, x_half);
}

// Rows staged at once by the grouped layout: all of them while their
// records take at most 64 MB or half the size of X, else as many as fit.
index_t grouped_range_rows(index_t n, int p) {
    const std::uint64_t record_bytes = static_cast<std::uint64_t>(row_records::length(p)) * 8;
    const std::uint64_t x_half = static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(p) * 4;
    const std::uint64_t fit = std::max(max_grouped_stage_bytes, x_half) / record_bytes;
    return static_cast<index_t>(std::max<std::uint64_t>(std::min<std::uint64_t>(fit, n), 1));
}

// Stable LSD radix sort of `rows` (cluster entries, see cluster_layout.h) by
// cluster, in 16-bit digits; `tmp` has the size of `rows`. Every cluster lies
// in [0, G).
void sort_by_cluster(scratch<std::uint64_t>& rows, scratch<std::uint64_t>& tmp, int n_clusters) {
    const std::uint32_t max_key = static_cast<std::uint32_t>(n_clusters) - 1;
    std::vector<index_t> count;
    for (int shift = 32;; shift += 16) {
        const std::uint32_t high = max_key >> (shift - 32);
        const std::size_t buckets = std::min<std::uint32_t>(high, 0xFFFFu) + 1;
        count.assign(buckets + 1, 0);
        for (std::uint64_t e : rows) ++count[(e >> shift & 0xFFFFu) + 1];
        for (std::size_t b = 1; b <= buckets; ++b) count[b] += count[b - 1];
        for (std::uint64_t e : rows) tmp[count[e >> shift & 0xFFFFu]++] = e;
        rows.swap(tmp);
        if (high <= 0xFFFFu) break;
    }
}

}  // namespace

void check_cluster_scratch_size(int n_clusters, int p) {
    const std::uint64_t max_elements = (std::uint64_t(1) << 60) - 1;  // of 8-byte elements
    const std::uint64_t g = static_cast<std::uint64_t>(n_clusters);
    const std::uint64_t pp = static_cast<std::uint64_t>(p);
    const std::uint64_t gp = g * pp;  // < 2^62, exact
    const bool too_large = gp > max_elements / (pp + 1);  // g p (p + 1) > max_elements
    if (too_large) throw std::length_error("cannot create std::vector larger than max_size()");
}

cluster_layout::cluster_layout(index_t n, int n_clusters, int p_) : kind(grouped), p(p_) {
    if (blocks_fit(n, n_clusters, p)) {
        kind = chunked;
        S.assign(static_cast<std::size_t>(n_clusters) * sums_length(p), 0.0);
        reserve_chunk(n, n_clusters);
        return;
    }
    rows.reserve(static_cast<std::size_t>(n));
    tmp.reserve(static_cast<std::size_t>(n));
    slot_of.assign(static_cast<std::size_t>(n), 0);
    range_rows = grouped_range_rows(n, p);
    reserve_stage(range_rows);
    // (no more clusters hold rows than there are rows)
    batch_clusters = static_cast<int>(std::min<index_t>(combine_batch, n));
    batch_S.assign(static_cast<std::size_t>(batch_clusters) * sums_length(p), 0.0);
}

void cluster_layout::reserve_stage(index_t rows_staged) {
    // every record is written before it is read; one spare record, and 8 more
    // values to start the records on a 64-byte boundary
    spare_record = rows_staged;
    stage.resize(static_cast<std::size_t>((rows_staged + 1) * row_records::length(p) + 8));
}

// Chunks of about 16 rows per cluster, so that each load of a block serves
// several rows and the blocks are swept once per 16 G rows. While such a
// chunk's records fit a share of a core's cache, the chunk is as large as
// that share allows (longer runs; the records are written and read back in
// the cache); beyond it, records are streamed past the caches, at most 40 MB
// of them or a third of the size of X (fewer chunks, fewer sweeps of the
// blocks).
void cluster_layout::reserve_chunk(index_t n, int n_clusters) {
    const index_t record_bytes = row_records::length(p) * 8;
    const index_t cached = static_cast<index_t>(cached_stage_bytes) / record_bytes;
    const index_t x_third = n * p * 8 / 3;  // (X is in memory: no overflow)
    const index_t cap = std::max(static_cast<index_t>(max_chunk_stage_bytes), x_third) / record_bytes;
    const index_t wanted = 16 * index_t(n_clusters);
    chunk_rows = wanted > cached ? std::min(wanted, cap) : cached;
    chunk_rows = std::max<index_t>(std::min(chunk_rows, std::max<index_t>(n, 1)) / 8 * 8, 8);
    stream_chunk = chunk_rows > cached;
    reserve_stage(chunk_rows);
    next.assign(static_cast<std::size_t>(n_clusters) + 1, 0);
}

void cluster_layout::restart() {
    std::fill(S.begin(), S.end(), 0.0);
    rows.clear();
}

void cluster_layout::group_rows(const rows_input& in, const int* cluster, int n_clusters) {
    for (index_t i = 0; i < in.n; ++i)
        if (!in.w || in.w[i] != 0.0) rows.push_back(cluster_entry(cluster[i], i));
    tmp.resize(rows.size());
    sort_by_cluster(rows, tmp, n_clusters);
}

}  // namespace qv

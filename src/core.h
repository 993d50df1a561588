// The numerical core of the two sandwich kernels: plain C++ over raw
// pointers, with no R or Rcpp header, so that it builds and runs on its own
// (tools/standalone/ does that to compare bits across platforms).
//
// Contract of every pass: each element of J and V is a sum, started at +0.0,
// of its terms in ascending row order (the cluster kernel: of its clusters'
// terms in ascending cluster order, each cluster's sums formed from its rows
// in ascending order), every term divided by the divisor before it is added,
// every operation rounded on its own. How the work is laid out, and how many
// elements are handled at once, is free; the order within an element is not.
//
// The passes are compiled once per instruction set (see target.h) and the one
// to use is chosen once, when the library is loaded (select_path).
#ifndef QUORVANTIS_CORE_H
#define QUORVANTIS_CORE_H

#include <cstddef>
#include <string>
#include <vector>

namespace qv {

typedef std::ptrdiff_t index_t;  // element positions: 64 bits wherever R has long vectors

// The inputs of one pass over the rows. The caller guarantees that mu, y and
// (when weighted) w hold n elements and x holds n * p, every weight finite
// and not negative.
struct rows_input {
    const double* x;   // X, column-major: X(i, j) = x[i + j * n]
    const double* mu;  // fitted values
    const double* y;   // outcomes
    const double* w;   // prior weights, or nullptr on the unweighted path
    index_t n;
    int p;
};

// ---------------------------------------------------------------------------
// Instruction-set paths

enum class simd_path { avx512, avx2, neon, fallback };

// Chooses the path once, from `requested` (the value of QUORVANTIS_SIMD, or
// null or "" for the best one this CPU has). Returns false, with a message in
// `error`, when the name is unknown or the CPU or the build lacks that path;
// the previous choice then stays.
bool select_path(const char* requested, std::string& error);
simd_path active_path();
// The doubles per vector of the active path (the HC0 workspace is laid out
// in its vectors).
int active_lanes();
const char* path_name(simd_path path);
// The paths this build has and this CPU can run, best first.
std::vector<simd_path> available_paths();

// Whether each of the n weights is finite and not negative (a NaN is
// neither; -0.0 is a zero weight). One pass on the active path.
bool weights_valid(const double* w, index_t n);

// ---------------------------------------------------------------------------
// HC0

struct hc0_workspace;  // hc0_layout.h

// Adds the HC0 terms of every contributing row to J and V (p x p,
// column-major, zero on entry).
void hc0_accumulate(const rows_input& in, hc0_workspace& ws, double* J, double* V);

// ---------------------------------------------------------------------------
// Cluster

struct cluster_layout;  // cluster_layout.h

// Refuses, like a growable array would, a per-cluster scratch of 2^60 or more
// elements: throws std::length_error.
void check_cluster_scratch_size(int n_clusters, int p);

// Adds the cluster terms to J and V (p x p, column-major, zero on entry):
// every cluster index lies in [0, n_clusters).
void cluster_accumulate(const rows_input& in, const int* cluster, int n_clusters,
                        cluster_layout& layout, double* J, double* V);

}  // namespace qv

#endif

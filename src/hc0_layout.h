// Where the HC0 kernel stages its rows, and where it keeps J's and V's
// elements that its tiles cannot add in place. With L = lanes and M = p
// rounded down to a multiple of L, rows k < M of J and V are taken L at a
// time, a block-row k0 .. k0 + L - 1, and
// - V's columns are added in place, column by column, L rows per vector;
// - J's columns right of the block (l >= k0 + L) likewise, in J's upper
//   triangle, which J's symmetry makes its rows k0 .. k0 + L - 1 left of the
//   diagonal as well;
// - J's L x L diagonal block has L (L + 1) / 2 distinct elements, formed in
//   L / 2 + 1 vectors: vector m holds J(k0 + j, k0 + (j + m) mod L) in lane j
//   (for m = L / 2 the lanes j and j + L / 2 hold the same element), held in TD.
// The last t = p - M rows would fill only part of a vector: their V columns
// l < M are held row-major in TV (row k - M at (k - M) * P), and the rest,
// V(k, l) for l >= M and J(k, l) for M <= l <= k, is packed L elements to a
// vector (the pack) and held in TP. Every element still receives its terms
// in the rows' order, wherever it is held; after the pass
// hc0_place_elements copies the held ones to their places.
#ifndef QUORVANTIS_HC0_LAYOUT_H
#define QUORVANTIS_HC0_LAYOUT_H

#include "core.h"
#include "scratch.h"

#include <cstdint>
#include <vector>

namespace qv {

// The staging of the active path (P values per staged row, room for
// hc0_flush_rows - 1 + lanes rows), and where J's and V's elements that the
// tiles cannot add in place are held during the pass. Made before the
// weights are looked at, so that a failed allocation is reported first.
struct hc0_workspace {
    int lanes;
    index_t p, P, M;  // columns; row stride of the staging; p rounded down to whole vectors
    scratch<double> d, h, w;            // staged rows: score directions, h = (w w) q d, weights
    scratch<double> TD, TV, TP;         // held elements: diagonal blocks, tail rows, packed tail
    // The packed tail (the last t = p - M rows' elements that lie right of
    // column M), lane e of vector v at v * lanes + e: its operands a (0 .. t-1:
    // d_M+a; lanes .. lanes+t-1: h_M+a-lanes) and b (d_M+b), whether it is an
    // element of J, and which element (row and column after M).
    int pack_vectors, pack_lanes;
    std::vector<std::int64_t> pack_a, pack_b;
    std::vector<unsigned> pack_j_bits;  // per vector: the lanes of J
    std::vector<int> pack_row, pack_col;
    std::vector<char> pack_is_J;

    explicit hc0_workspace(int p);
};

// Puts the HC0 elements held aside (TD, TV, TP) in place and fills J's lower
// triangle left of the diagonal blocks from the upper one: afterwards all of V
// and J's lower triangle are complete.
void hc0_place_elements(const hc0_workspace& ws, double* J, double* V);

}  // namespace qv

#endif

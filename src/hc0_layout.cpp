// The HC0 workspace of the active path, and the placing of the elements it
// held during the pass (see hc0_layout.h).
#include "hc0_layout.h"
#include "passes.h"

#include <algorithm>
#include <cstddef>

namespace qv {

// The sizes follow the path active now, so that path must stay chosen until the pass has run: its
// vector width is fixed when compiled. With p = 10 and 4 lanes, P = 12, M = 8, TD holds 2 blocks
// of 3 vectors and TV 2 rows of 12.
hc0_workspace::hc0_workspace(int p_) : lanes(active_lanes()), p(p_) {
    const index_t L = lanes;
    P = (p + L - 1) / L * L;
    M = p / L * L;
    const index_t rows = hc0_flush_rows - 1 + L;  // see hc0_rows in hc0_pass.h
    d.assign(static_cast<std::size_t>(rows * P), 0.0);
    h.assign(static_cast<std::size_t>(rows * P), 0.0);
    w.assign(static_cast<std::size_t>(rows), 0.0);
    TD.assign(static_cast<std::size_t>(M / L * (L / 2 + 1) * L), 0.0);
    TV.assign(static_cast<std::size_t>((p - M) * P), 0.0);
    // The packed tail: V(k, l) for all k, l >= M, then J(k, l) for M <= l <= k.
    const int t = static_cast<int>(p - M);
    pack_lanes = 0;
    auto add = [&](bool is_J, int k, int l) {
        pack_a.push_back(is_J ? k : lanes + k);
        pack_b.push_back(l);
        pack_row.push_back(k);
        pack_col.push_back(l);
        pack_is_J.push_back(is_J);
        ++pack_lanes;
    };
    for (int k = 0; k < t; ++k)
        for (int l = 0; l < t; ++l) add(false, k, l);
    for (int k = 0; k < t; ++k)
        for (int l = 0; l <= k; ++l) add(true, k, l);
    pack_vectors = (pack_lanes + lanes - 1) / lanes;
    pack_a.resize(static_cast<std::size_t>(pack_vectors * lanes), 0);  // padding lanes: d_M d_M, unused
    pack_b.resize(static_cast<std::size_t>(pack_vectors * lanes), 0);
    pack_j_bits.assign(static_cast<std::size_t>(pack_vectors), 0u);
    // With t = 2 and 4 lanes, elements 0 to 3 are V's and 4 to 6 J's, so vector 1 gets the bits
    // 0b111.
    for (int e = 0; e < pack_lanes; ++e)
        if (pack_is_J[e]) pack_j_bits[e / lanes] |= 1u << (e % lanes);
    TP.assign(static_cast<std::size_t>(pack_vectors * lanes), 0.0);
}

// Held sums are assigned, not added, and never reset here, so a workspace serves one pass.
void hc0_place_elements(const hc0_workspace& ws, double* J, double* V) {
    const index_t p = ws.p, M = ws.M, L = ws.lanes;
    const int diagonal = ws.lanes / 2 + 1;
    for (index_t k0 = 0; k0 < M; k0 += L) {
        const double* TDb = ws.TD.data() + k0 / L * diagonal * L;
        for (index_t m = 0; m < diagonal; ++m)
            for (index_t j = 0; j < L; ++j) {
                // For 4 lanes, m = 1 and j = 3 wrap to c = k0; max and min then turn the pair into
                // the lower-triangle element (k0 + 3, k0).
                const index_t a = k0 + j, c = k0 + (j + m) % L;
                J[std::max(a, c) + std::min(a, c) * p] = TDb[m * L + j];
            }
        // The tiles summed these in the upper triangle; they must move down before the caller
        // mirrors the lower triangle over it.
        for (index_t k = k0; k < k0 + L; ++k)
            for (index_t l = k0 + L; l < p; ++l) J[l + k * p] = J[k + l * p];
    }
    for (index_t k = M; k < p; ++k)
        for (index_t l = 0; l < M; ++l) V[k + l * p] = ws.TV[(k - M) * ws.P + l];
    // Stopping at pack_lanes leaves the padding lanes' sums behind.
    for (int e = 0; e < ws.pack_lanes; ++e) {
        const index_t k = M + ws.pack_row[e], l = M + ws.pack_col[e];
        (ws.pack_is_J[e] ? J : V)[k + l * p] = ws.TP[e];
    }
}

}  // namespace qv

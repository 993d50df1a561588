// What each instruction set's code gives the dispatcher: its passes.
#ifndef QUORVANTIS_PASSES_H
#define QUORVANTIS_PASSES_H

#include "core.h"

namespace qv {

struct cluster_layout;

// The HC0 pass adds its rows' terms to J and V once at least this many rows
// are staged (hc0_pass.h); the workspace holds lanes - 1 more.
const int hc0_flush_rows = 16;

struct target_passes {
    simd_path path;
    int lanes;
    // Adds the terms to J and V; placing the elements held aside
    // (hc0_layout.cpp), mirroring and the NaN signs are the caller's
    // (dispatch.cpp).
    void (*hc0)(const rows_input& in, hc0_workspace& ws, double* J, double* V);
    void (*cluster)(const rows_input& in, const int* cluster, int n_clusters,
                    cluster_layout& layout, double* J, double* V);
    bool (*weights_valid)(const double* w, index_t n);
};

}  // namespace qv

#endif

// The choice of instruction set, and the two kernels as the core's callers
// see them: the active path's pass, then what every pass shares after the
// arithmetic (the mirrored triangle and the sign of NaNs). Where each kernel
// keeps its work is its layout's (hc0_layout.cpp, cluster_layout.cpp).
#include "core.h"
#include "cluster_layout.h"
#include "hc0_layout.h"
#include "passes.h"
#include "platform.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace qv {

#if QV_X86_TARGETS
namespace avx512 { extern const target_passes passes; }
namespace avx2 { extern const target_passes passes; }
#endif
#if QV_NEON_TARGET
namespace neon { extern const target_passes passes; }
#endif
namespace fallback { extern const target_passes passes; }

namespace {

const target_passes* passes_of(simd_path path) {
    switch (path) {
#if QV_X86_TARGETS
        case simd_path::avx512: return &avx512::passes;
        case simd_path::avx2: return &avx2::passes;
#endif
#if QV_NEON_TARGET
        case simd_path::neon: return &neon::passes;
#endif
        case simd_path::fallback: return &fallback::passes;
        default: return nullptr;  // not in this build
    }
}

bool cpu_has(simd_path path) {
    switch (path) {
#if QV_X86_TARGETS
        case simd_path::avx512:
            __builtin_cpu_init();
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx2") &&
                   __builtin_cpu_supports("fma");
        case simd_path::avx2:
            __builtin_cpu_init();
            return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#endif
#if QV_NEON_TARGET
        case simd_path::neon: return true;
#endif
        case simd_path::fallback: return true;
        default: return false;
    }
}

// Whether this build has the path and this CPU can run it.
bool runs_here(simd_path path) { return passes_of(path) && cpu_has(path); }

const simd_path all_paths[] = {simd_path::avx512, simd_path::avx2, simd_path::neon,
                               simd_path::fallback};

// The chosen passes: set by select_path, or on first use to the best ones.
const target_passes* chosen = nullptr;

const target_passes& active() {
    if (!chosen) chosen = passes_of(available_paths().front());
    return *chosen;
}

bool any_nan(const double* a, index_t count) {
    for (index_t i = 0; i < count; ++i)
        if (a[i] != a[i]) return true;
    return false;
}

// The strictly lower triangle of the column-major p x p matrix `a` is copied
// to the upper one.
void mirror_lower_to_upper(double* a, index_t p) {
    for (index_t l = 0; l < p; ++l)
        for (index_t k = l + 1; k < p; ++k) a[l + k * p] = a[k + l * p];
}

// NaNs come out of the arithmetic with a sign that depends on the CPU (an
// invalid operation gives x86-64 a NaN with the sign bit set, ARM64 one
// without): every NaN of J and V leaves with its sign bit clear, its payload
// (R's NA among them) kept.
void clear_nan_signs(double* J, double* V, index_t p) {
    for (double* a : {J, V}) {
        for (index_t i = 0; i < p * p; ++i) {
            if (a[i] == a[i]) continue;
            std::uint64_t b;
            std::memcpy(&b, a + i, sizeof b);
            b &= ~(std::uint64_t(1) << 63);
            std::memcpy(a + i, &b, sizeof b);
        }
    }
}

}  // namespace

const char* path_name(simd_path path) {
    switch (path) {
        case simd_path::avx512: return "avx512";
        case simd_path::avx2: return "avx2";
        case simd_path::neon: return "neon";
        case simd_path::fallback: return "fallback";
    }
    return "?";
}

std::vector<simd_path> available_paths() {
    std::vector<simd_path> out;
    for (simd_path path : all_paths)
        if (runs_here(path)) out.push_back(path);
    return out;
}

bool select_path(const char* requested, std::string& error) {
    const std::vector<simd_path> available = available_paths();
    if (!requested || !*requested) {
        chosen = passes_of(available.front());
        return true;
    }
    std::string names, have;
    for (simd_path path : all_paths)
        names += std::string(names.empty() ? "" : ", ") + "\"" + path_name(path) + "\"";
    for (simd_path path : available) have += std::string(have.empty() ? "" : ", ") + path_name(path);
    for (simd_path path : all_paths) {
        if (std::strcmp(requested, path_name(path)) != 0) continue;
        if (!runs_here(path)) {
            error = std::string("QUORVANTIS_SIMD = \"") + requested + "\": " +
                    (passes_of(path) ? "this CPU lacks that instruction set"
                                     : "this build has no such path (not compiled for this CPU type)") +
                    "; the paths available here are " + have + ".";
            return false;
        }
        chosen = passes_of(path);
        return true;
    }
    error = std::string("QUORVANTIS_SIMD = \"") + requested + "\" is not a known path; use one of " +
            names + ", or leave it unset for the best one this CPU has.";
    return false;
}

simd_path active_path() { return active().path; }

int active_lanes() { return active().lanes; }

bool weights_valid(const double* w, index_t n) { return active().weights_valid(w, n); }

void hc0_accumulate(const rows_input& in, hc0_workspace& ws, double* J, double* V) {
    active().hc0(in, ws, J, V);
    hc0_place_elements(ws, J, V);
    mirror_lower_to_upper(J, in.p);
    clear_nan_signs(J, V, in.p);
}

// The unweighted pass forms J's lower triangle only: d_a d_b and d_b d_a are
// the same number, so J(a, b) = J(b, a), except when both d_a and d_b of a
// row are NaNs with different payloads (the product keeps its first
// operand's). A J with a NaN is therefore made again by the weighted pass
// with unit weights, which forms every element in its own order and gives
// the unweighted sums bit for bit.
void cluster_accumulate(const rows_input& in, const int* cluster, int n_clusters,
                        cluster_layout& layout, double* J, double* V) {
    const index_t p = in.p;
    active().cluster(in, cluster, n_clusters, layout, J, V);
    if (!in.w && any_nan(J, p * p)) {
        std::fill(J, J + p * p, 0.0);
        std::fill(V, V + p * p, 0.0);
        layout.restart();
        const std::vector<double> ones(static_cast<std::size_t>(in.n), 1.0);
        rows_input unit = in;
        unit.w = ones.data();
        active().cluster(unit, cluster, n_clusters, layout, J, V);
    } else if (!in.w) {
        mirror_lower_to_upper(J, p);
    }
    mirror_lower_to_upper(V, p);
    clear_nan_signs(J, V, p);
}

}  // namespace qv

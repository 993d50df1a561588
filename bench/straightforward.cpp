// Straightforward versions of the two sandwich kernels, for bench/bench.R.
//
// Plain loops over raw pointers that perform every floating-point operation
// one at a time, in the order the package defines: ascending rows, k then l
// (HC0) or j then k (cluster), true division of every term, and one p x p
// block of sums per cluster. They are the baseline any honest implementation
// starts from, and the bitwise reference the package's kernels are checked
// against on every benchmark case.
//
// bench.R compiles this file with Rcpp::sourceCpp() after setting
// PKG_CXXFLAGS = -ffp-contract=off, so R's own compiler flags apply and no
// multiply-add pair is fused. `contraction_probe()` lets the script confirm
// that at run time.
#include <Rcpp.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define QV_BENCH_X86 1
#include <cpuid.h>
#endif

#if defined(__FAST_MATH__)
#error "bench/straightforward.cpp must not be compiled with -ffast-math."
#endif
#if defined(__clang__)
#pragma clang fp contract(off)
#endif

// a * b + c, rounded twice. With a = 1 + 2^-30, b = 1 - 2^-30, c = -1 this is
// 0 when the product is rounded before the addition and -2^-60 when the two
// are fused.
// [[Rcpp::export]]
double contraction_probe(double a, double b, double c) {
    volatile double va = a, vb = b, vc = c;
    const double x = va, y = vb, z = vc;
    return x * y + z;
}

// [[Rcpp::export]]
Rcpp::List straight_hc0(Rcpp::NumericMatrix X, Rcpp::NumericVector fitted_values,
                        Rcpp::NumericVector outcome,
                        Rcpp::Nullable<Rcpp::NumericVector> prior_weights) {
    const std::size_t n = X.nrow(), p = X.ncol();
    const double nd = static_cast<double>(n);
    const double* x = X.begin();
    const double* mu = fitted_values.begin();
    const double* y = outcome.begin();
    const bool weighted = prior_weights.isNotNull();
    Rcpp::NumericVector wv = weighted ? Rcpp::NumericVector(prior_weights.get())
                                      : Rcpp::NumericVector(0);
    const double* w = wv.begin();

    Rcpp::NumericMatrix Jm(p, p), Vm(p, p);
    double* J = Jm.begin();
    double* V = Vm.begin();
    std::vector<double> dv(p);
    double* d = dv.data();

    for (std::size_t i = 0; i < n; ++i) {
        if (weighted && w[i] == 0.0) continue;
        const double s = (1.0 - mu[i]) * mu[i];
        const double q = (y[i] - mu[i]) * (y[i] - mu[i]);
        for (std::size_t j = 0; j < p; ++j) d[j] = x[i + j * n] * s;
        if (weighted) {
            const double wi = w[i];
            for (std::size_t k = 0; k < p; ++k) {
                for (std::size_t l = 0; l < p; ++l) {
                    const double tJ = ((d[l] * d[k]) * wi) / nd;
                    const double tV = ((((wi * wi) * d[k]) * q) * d[l]) / nd;
                    J[k + l * p] = tJ + J[k + l * p];
                    V[k + l * p] = tV + V[k + l * p];
                }
            }
        } else {
            for (std::size_t k = 0; k < p; ++k) {
                for (std::size_t l = 0; l < p; ++l) {
                    const double tJ = (d[l] * d[k]) / nd;
                    const double tV = ((q * d[k]) * d[l]) / nd;
                    J[k + l * p] = tJ + J[k + l * p];
                    V[k + l * p] = tV + V[k + l * p];
                }
            }
        }
    }
    return Rcpp::List::create(Rcpp::Named("J") = Jm, Rcpp::Named("V") = Vm);
}

// [[Rcpp::export]]
Rcpp::List straight_cluster(Rcpp::NumericMatrix X, Rcpp::IntegerVector cluster_index,
                            int n_clusters, Rcpp::NumericVector fitted_values,
                            Rcpp::NumericVector outcome,
                            Rcpp::Nullable<Rcpp::NumericVector> prior_weights) {
    const std::size_t n = X.nrow(), p = X.ncol(), G = n_clusters, pp = p * p;
    const double* x = X.begin();
    const int* cl = cluster_index.begin();
    const double* mu = fitted_values.begin();
    const double* y = outcome.begin();
    const bool weighted = prior_weights.isNotNull();
    Rcpp::NumericVector wv = weighted ? Rcpp::NumericVector(prior_weights.get())
                                      : Rcpp::NumericVector(0);
    const double* w = wv.begin();

    // One p x p block (column-major) and one p-vector of sums per cluster.
    std::vector<double> S(G * pp), u(G * p), dv(p);
    double* d = dv.data();

    for (std::size_t i = 0; i < n; ++i) {
        if (weighted && w[i] == 0.0) continue;
        const double s = (1.0 - mu[i]) * mu[i];
        for (std::size_t j = 0; j < p; ++j) d[j] = x[i + j * n] * s;
        const double r = y[i] - mu[i];
        const std::size_t g = static_cast<std::size_t>(cl[i]);
        double* Sg = S.data() + g * pp;
        double* ug = u.data() + g * p;
        if (weighted) {
            const double wi = w[i];
            for (std::size_t j = 0; j < p; ++j) {
                ug[j] = (wi * d[j]) * r + ug[j];
                for (std::size_t k = 0; k < p; ++k) Sg[j + k * p] = (wi * d[j]) * d[k] + Sg[j + k * p];
            }
        } else {
            for (std::size_t j = 0; j < p; ++j) {
                ug[j] = d[j] * r + ug[j];
                for (std::size_t k = 0; k < p; ++k) Sg[j + k * p] = d[j] * d[k] + Sg[j + k * p];
            }
        }
    }

    const double Gd = static_cast<double>(n_clusters);
    Rcpp::NumericMatrix Jm(p, p), Vm(p, p);
    double* J = Jm.begin();
    double* V = Vm.begin();
    for (std::size_t g = 0; g < G; ++g) {
        const double* Sg = S.data() + g * pp;
        const double* ug = u.data() + g * p;
        for (std::size_t a = 0; a < p; ++a) {
            for (std::size_t b = 0; b < p; ++b) {
                J[a + b * p] = (Sg[a + b * p] / Gd) + J[a + b * p];
                V[a + b * p] = ((ug[a] * ug[b]) / Gd) + V[a + b * p];
            }
        }
    }
    return Rcpp::List::create(Rcpp::Named("J") = Jm, Rcpp::Named("V") = Vm);
}

// One pass over X that only reads it: the memory-bandwidth floor for any
// kernel that must look at every element of X once. Eight independent partial
// sums, so the loop is bound by loads rather than by the latency of one chain
// of additions (the order of this sum is irrelevant: it is only a floor).
// [[Rcpp::export]]
double read_x_once(Rcpp::NumericMatrix X) {
    const std::size_t len = static_cast<std::size_t>(X.nrow()) * static_cast<std::size_t>(X.ncol());
    const double* x = X.begin();
    double a0 = 0, a1 = 0, a2 = 0, a3 = 0, a4 = 0, a5 = 0, a6 = 0, a7 = 0;
    std::size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        a0 += x[i];
        a1 += x[i + 1];
        a2 += x[i + 2];
        a3 += x[i + 3];
        a4 += x[i + 4];
        a5 += x[i + 5];
        a6 += x[i + 6];
        a7 += x[i + 7];
    }
    for (; i < len; ++i) a0 += x[i];
    return ((a0 + a1) + (a2 + a3)) + ((a4 + a5) + (a6 + a7));
}

// ---------------------------------------------------------------------------
// The upper halves of the AVX registers. Code compiled for plain x86-64 uses
// SSE instructions without the VEX prefix; on some CPUs those run several
// times slower while a routine that used 256- or 512-bit registers has left
// their upper halves "dirty" (returned without `vzeroupper`). bench.R clears
// that state before every timed run, so that each method starts from the same
// state, and reports whether the kernels leave it dirty.

// Is the AVX or AVX-512 upper state of registers 0-15 in use (XINUSE bits 2
// and 6, read with XGETBV(1))? NA where this cannot be read.
// [[Rcpp::export]]
Rcpp::LogicalVector upper_state_dirty() {
#ifdef QV_BENCH_X86
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & (1u << 27))) return Rcpp::LogicalVector(1, NA_LOGICAL);
    if (!__get_cpuid_count(0xD, 1, &a, &b, &c, &d) || !(a & (1u << 2)))
        return Rcpp::LogicalVector(1, NA_LOGICAL);
    std::uint32_t lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(1));
    return Rcpp::LogicalVector(1, (lo & ((1u << 2) | (1u << 6))) != 0);
#else
    return Rcpp::LogicalVector(1, NA_LOGICAL);
#endif
}

// Zeroes the upper halves (`vzeroupper`) where the CPU has AVX; else nothing.
// [[Rcpp::export]]
bool clear_upper_state() {
#ifdef QV_BENCH_X86
    if (__builtin_cpu_supports("avx")) {
        __asm__ volatile("vzeroupper" ::: "memory");
        return true;
    }
#endif
    return false;
}

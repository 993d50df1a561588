// corpus_bits: computes the two sandwich kernels of Quorvantis's core (no R)
// on a corpus of cases and writes the bits of every result, so that builds on
// different systems and compilers can be compared with the R package by md5.
//
//   corpus_bits CORPUS OUTPUT
//
// The instruction-set path comes from QUORVANTIS_SIMD (avx512, avx2, neon,
// fallback; unset or empty: the best one available) through qv::select_path,
// exactly as the package chooses it. A path this build or CPU lacks: message,
// exit status 3.
//
// Corpus file (written by write-corpus.R; every number little-endian):
//   header: the 8 bytes "QVCORPUS", int32 version (1), int32 number of cases
//   per case:
//     int32 routine     0 = HC0, 1 = cluster
//     int32 weighted    1 when prior weights follow, 0 when there are none
//     int32 n, int32 p  rows and columns of X
//     int32 n_clusters  (0 for HC0)
//     double X[n * p]   column-major
//     double fitted[n], double outcome[n]
//     double weights[n]          only when weighted
//     int32  cluster_index[n]    only for the cluster routine, in [0, n_clusters)
// Output file: for each case in order, J then V, p * p doubles each,
// column-major, raw little-endian; nothing else.
//
// The whole corpus is computed four times, from call sites whose stack
// pointer is moved by 0, 16, 32 and 48 bytes: vector code that wrongly
// assumes a 32- or 64-byte aligned stack (a known fault of GCC for 64-bit
// Windows) would crash or differ in some of these phases. The program checks
// that the four runs saw four different stack phases mod 64 and gave the same
// bits, and exits with status 1 otherwise (status 2: unreadable input,
// unwritable output or an exception from the core).
#include "cluster_layout.h"
#include "core.h"
#include "hc0_layout.h"
#include "platform.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <set>
#include <string>
#include <vector>

namespace {

struct test_case {
    int routine, n, p, n_clusters;
    bool weighted;
    std::vector<double> x, mu, y, w;
    std::vector<int> cluster;
};

[[noreturn]] void fail(const std::string& message, int status) {
    std::fprintf(stderr, "corpus_bits: %s\n", message.c_str());
    std::exit(status);
}

// Reads the corpus; the host must be little-endian like the file.
std::vector<test_case> read_corpus(const char* path) {
    const std::uint16_t probe = 1;
    if (*reinterpret_cast<const unsigned char*>(&probe) != 1) fail("big-endian host not supported", 2);
    std::FILE* f = std::fopen(path, "rb");
    if (!f) fail(std::string("cannot open ") + path, 2);
    auto get = [&](void* to, std::size_t bytes) {
        if (bytes && std::fread(to, 1, bytes, f) != bytes) fail(std::string("truncated corpus ") + path, 2);
    };
    auto get_int = [&]() { std::int32_t v; get(&v, 4); return int(v); };
    char magic[8];
    get(magic, 8);
    if (std::memcmp(magic, "QVCORPUS", 8) != 0 || get_int() != 1) fail("not a version 1 corpus", 2);
    const int count = get_int();
    std::vector<test_case> cases(count < 0 ? 0 : count);
    for (test_case& c : cases) {
        c.routine = get_int();
        c.weighted = get_int() != 0;
        c.n = get_int();
        c.p = get_int();
        c.n_clusters = get_int();
        if (c.routine < 0 || c.routine > 1 || c.n < 0 || c.p < 0) fail("corrupt case header", 2);
        const std::size_t n = c.n, np = std::size_t(c.n) * c.p;
        c.x.resize(np), c.mu.resize(n), c.y.resize(n);
        get(c.x.data(), np * 8), get(c.mu.data(), n * 8), get(c.y.data(), n * 8);
        if (c.weighted) c.w.resize(n), get(c.w.data(), n * 8);
        if (c.routine == 1) c.cluster.resize(n), get(c.cluster.data(), n * 4);
    }
    std::fclose(f);
    return cases;
}

// One case through the core, as src/kernels.cpp calls it after its checks.
void compute(const test_case& c, std::vector<double>& out) {
    const std::size_t pp = std::size_t(c.p) * c.p;
    std::vector<double> J(pp, 0.0), V(pp, 0.0);  // zero-filled p x p on entry
    const qv::rows_input in = {c.x.data(), c.mu.data(), c.y.data(), c.weighted ? c.w.data() : nullptr,
                               c.n, c.p};
    if (c.routine == 0) {
        qv::hc0_workspace workspace(c.p);
        qv::hc0_accumulate(in, workspace, J.data(), V.data());
    } else {
        qv::check_cluster_scratch_size(c.n_clusters, c.p);
        qv::cluster_layout layout(c.n, c.n_clusters, c.p);
        qv::cluster_accumulate(in, c.cluster.data(), c.n_clusters, layout, J.data(), V.data());
    }
    out.insert(out.end(), J.begin(), J.end());
    out.insert(out.end(), V.begin(), V.end());
}

// The whole corpus; records the stack phase (mod 64) it was called with.
QV_NOINLINE void run_corpus(const std::vector<test_case>& cases, std::vector<double>& out,
                            unsigned& phase) {
    volatile char marker = 0;
    phase = unsigned(reinterpret_cast<std::uintptr_t>(&marker) % 64);
    for (const test_case& c : cases) compute(c, out);
}

// Calls run_corpus with the stack pointer moved down by `shift` bytes.
QV_NOINLINE void run_shifted(unsigned shift, const std::vector<test_case>& cases,
                             std::vector<double>& out, unsigned& phase) {
    char* pad = static_cast<char*>(__builtin_alloca(shift));
    __asm__ __volatile__("" : : "r"(pad) : "memory");  // the allocation must stay
    run_corpus(cases, out, phase);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) fail("usage: corpus_bits CORPUS OUTPUT", 2);
    std::string error;
    if (!qv::select_path(std::getenv("QUORVANTIS_SIMD"), error)) fail(error, 3);
    const char* path = qv::path_name(qv::active_path());
    const std::vector<test_case> cases = read_corpus(argv[1]);

    const unsigned shifts[4] = {0, 16, 32, 48};
    std::vector<double> out[4];
    std::set<unsigned> phases;
    try {
        for (int k = 0; k < 4; ++k) {
            unsigned phase = 0;
            run_shifted(shifts[k], cases, out[k], phase);
            phases.insert(phase);
        }
    } catch (const std::exception& e) {
        fail(std::string("exception from the core: ") + e.what(), 2);
    }

    std::FILE* f = std::fopen(argv[2], "wb");
    if (!f || std::fwrite(out[0].data(), 8, out[0].size(), f) != out[0].size() || std::fclose(f) != 0)
        fail(std::string("cannot write ") + argv[2], 2);

    bool same = true;
    for (int k = 1; k < 4; ++k)
        same = same && out[k].size() == out[0].size() &&
               std::memcmp(out[k].data(), out[0].data(), out[0].size() * 8) == 0;
    std::printf("corpus_bits: path %s, %zu cases, %zu doubles; stack phases mod 64:", path,
                cases.size(), out[0].size());
    for (unsigned ph : phases) std::printf(" %u", ph);
    std::printf("; shifted runs %s\n", same ? "identical" : "DIFFER");
    if (phases.size() != 4) fail("the shifted calls did not reach four stack phases", 1);
    return same ? 0 : 1;
}

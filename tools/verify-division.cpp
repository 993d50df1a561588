// Checks the quotient one instruction-set path of the kernels forms in place
// of a division (exact_quotient of src/simd.h, compiled for that path exactly
// as the kernels are) against true division, bit for bit.
//
//   1. For every integer divisor b in [1, 2^31) (every n and G the kernels can
//      see), the reciprocal is usable and its bound is at most 2^-900, the
//      smallest numerator the kernels' row guard lets through.
//   2. For a set of divisors (1..2000, 2000 random integers below 2^31, powers
//      of two, 2^31 - 1), random numerators of every class (raw bit patterns:
//      all exponents, subnormals, infinities, NaNs; [1, 2) scaled over every
//      exponent; values near the bound): whenever min_numerator <= |a| <= DBL_MAX,
//      the path's vector quotient must equal a / b in every bit, in every lane.
//
// Compile with one of -DQV_TARGET_AVX512, -DQV_TARGET_AVX2, -DQV_TARGET_NEON,
// -DQV_TARGET_FALLBACK and -Isrc -Iinst/include; run with the numerators per
// divisor (default 250000: about 10^9 over the 4033 divisors) and optionally
// --skip-divisors to leave out part 1. sh tools/verify-division.sh does both
// for every path this machine has.
#include "target_begin.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#if QV_TARGET_COMPILED
namespace qv {
namespace QV_TARGET_NAMESPACE {

// Mismatches between the path's quotient and a / b over the numerators a
// (count a multiple of lanes), which all lie where the quotient is claimed
// exact; the first few are printed.
std::uint64_t mismatches(const double* a, std::size_t count, double b, const exact_reciprocal& r) {
    const vec bv = set1(b), zh = set1(r.zh), zl = set1(r.zl);
    std::uint64_t bad = 0;
    double q[lanes];
    for (std::size_t k = 0; k < count; k += lanes) {
        store(q, exact_quotient(load(a + k), bv, zh, zl));
        for (int e = 0; e < lanes; ++e) {
            const double want = a[k + e] / b;
            if (std::memcmp(&q[e], &want, sizeof want) != 0 && ++bad <= 10)
                std::printf("MISMATCH a=%a b=%.17g path=%a true=%a\n", a[k + e], b, q[e], want);
        }
    }
    return bad;
}

}  // namespace QV_TARGET_NAMESPACE
}  // namespace qv
#define PATH_BUILT 1
#else
#define PATH_BUILT 0
#endif

#include "target_end.h"

#if defined(QV_TARGET_AVX512)
#define PATH_NAME "avx512"
#define PATH_CHECK qv::avx512::mismatches
#define PATH_LANES qv::avx512::lanes
#elif defined(QV_TARGET_AVX2)
#define PATH_NAME "avx2"
#define PATH_CHECK qv::avx2::mismatches
#define PATH_LANES qv::avx2::lanes
#elif defined(QV_TARGET_NEON)
#define PATH_NAME "neon"
#define PATH_CHECK qv::neon::mismatches
#define PATH_LANES qv::neon::lanes
#else
#define PATH_NAME "fallback"
#define PATH_CHECK qv::fallback::mismatches
#define PATH_LANES qv::fallback::lanes
#endif

static double from_bits(std::uint64_t b) {
    double x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

int main(int argc, char** argv) {
    long per_divisor = 250000;
    bool skip_divisors = false;
    for (int k = 1; k < argc; ++k) {
        if (std::strcmp(argv[k], "--skip-divisors") == 0) skip_divisors = true;
        else per_divisor = std::atol(argv[k]);
    }
#if !PATH_BUILT
    std::printf("path %s: not built for this CPU type\n", PATH_NAME);
    return 2;
#else
    std::mt19937_64 rng(20261213);

    // 1. every divisor the kernels can meet
    std::uint64_t unusable = 0;
    double worst_bound = 0.0;
    if (!skip_divisors) {
        for (std::uint32_t b = 1; b < 0x80000000u; ++b) {
            const exact_reciprocal r = make_exact_reciprocal(static_cast<double>(b));
            if (!r.usable) ++unusable;
            else if (r.min_numerator > worst_bound) worst_bound = r.min_numerator;
        }
        std::printf("divisors 1..2^31-1: %" PRIu64 " unusable, largest bound 2^%d (needs <= 2^-900)\n",
                    unusable, std::ilogb(worst_bound));
    }

    // 2. random numerators, through the path's vector quotient
    std::vector<double> divisors;
    for (int b = 1; b <= 2000; ++b) divisors.push_back(b);
    for (int k = 0; k < 2000; ++k) divisors.push_back(static_cast<double>(1 + rng() % 0x7FFFFFFFu));
    for (int e = 0; e <= 31; ++e) divisors.push_back(std::ldexp(1.0, e));
    divisors.push_back(2147483647.0);

    std::uniform_real_distribution<double> unit(1.0, 2.0);
    std::uint64_t checked = 0, in_range = 0, bad = 0;
    std::vector<double> batch;
    batch.reserve(4096 + PATH_LANES);
    for (double b : divisors) {
        const exact_reciprocal r = make_exact_reciprocal(b);
        if (!r.usable) continue;
        const int lo_exp = std::ilogb(r.min_numerator);
        batch.clear();
        for (long k = 0; k < per_divisor; ++k) {
            double a;
            switch (k % 4) {
                case 0: a = from_bits(rng()); break;                                              // any class
                case 1: a = std::ldexp(unit(rng), static_cast<int>(rng() % 2046) - 1022); break;  // every binade
                case 2: a = std::ldexp(unit(rng), lo_exp + static_cast<int>(rng() % 8) - 2); break;  // near the bound
                default: a = std::ldexp(unit(rng), static_cast<int>(rng() % 1801) - 900); break;  // kernel range
            }
            if (rng() & 1) a = -a;
            ++checked;
            const double mag = std::fabs(a);
            if (!(mag >= r.min_numerator && mag <= DBL_MAX)) continue;
            batch.push_back(a);
            if (batch.size() == 4096) {  // a multiple of every path's lanes
                in_range += batch.size();
                bad += PATH_CHECK(batch.data(), batch.size(), b, r);
                batch.clear();
            }
        }
        if (!batch.empty()) {  // the last ones, padded to whole vectors with repeats
            while (batch.size() % PATH_LANES) batch.push_back(batch.front());
            in_range += batch.size();
            bad += PATH_CHECK(batch.data(), batch.size(), b, r);
        }
    }
    std::printf("path %s (%d lanes): %zu divisors, %" PRIu64 " numerators, %" PRIu64
                " quotients in the exact range, %" PRIu64 " mismatches\n",
                PATH_NAME, PATH_LANES, divisors.size(), checked, in_range, bad);
    return (unusable || (!skip_divisors && worst_bound > std::ldexp(1.0, -900)) || bad) ? 1 : 0;
#endif
}

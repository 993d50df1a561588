// Checks the exact reciprocal quotient of inst/include/quorvantis/exact_division.h
// against true division, bit for bit.
//
//   1. For every integer divisor b in [1, 2^31) (every n and G the kernels can
//      see), the reciprocal is usable and its bound is at most 2^-900, the
//      smallest numerator the kernels' row guard lets through.
//   2. For a set of divisors (1..2000, 2000 random integers below 2^31, powers
//      of two, 2^31 - 1), random numerators of every class (raw bit patterns:
//      all exponents, subnormals, infinities, NaNs; [1, 2) scaled over every
//      exponent; values near the bound): whenever min_numerator <= |a| <= DBL_MAX,
//      fma(a, zh, a * zl) must equal a / b in every bit.
//
// Build and run: sh tools/verify-division.sh [numerators_per_divisor]
#include <quorvantis/exact_division.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

static std::uint64_t bits_of(double x) {
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}
static double from_bits(std::uint64_t b) {
    double x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

int main(int argc, char** argv) {
    const long per_divisor = argc > 1 ? std::atol(argv[1]) : 250000;
    std::mt19937_64 rng(20261213);

    // 1. every divisor the kernels can meet
    std::uint64_t unusable = 0;
    double worst_bound = 0.0;
    for (std::uint32_t b = 1; b < 0x80000000u; ++b) {
        const exact_reciprocal r = make_exact_reciprocal(static_cast<double>(b));
        if (!r.usable) ++unusable;
        else if (r.min_numerator > worst_bound) worst_bound = r.min_numerator;
    }
    std::printf("divisors 1..2^31-1: %" PRIu64 " unusable, largest bound 2^%d (needs <= 2^-900)\n",
                unusable, std::ilogb(worst_bound));

    // 2. random numerators
    std::vector<double> divisors;
    for (int b = 1; b <= 2000; ++b) divisors.push_back(b);
    for (int k = 0; k < 2000; ++k) divisors.push_back(static_cast<double>(1 + rng() % 0x7FFFFFFFu));
    for (int e = 0; e <= 31; ++e) divisors.push_back(std::ldexp(1.0, e));
    divisors.push_back(2147483647.0);

    std::uniform_real_distribution<double> unit(1.0, 2.0);
    std::uint64_t checked = 0, in_range = 0, mismatches = 0;
    for (double b : divisors) {
        const exact_reciprocal r = make_exact_reciprocal(b);
        if (!r.usable) continue;
        const int lo_exp = std::ilogb(r.min_numerator);
        for (long k = 0; k < per_divisor; ++k) {
            double a;
            switch (k % 4) {
                case 0: a = from_bits(rng()); break;                                        // any class
                case 1: a = std::ldexp(unit(rng), static_cast<int>(rng() % 2046) - 1022); break;  // every binade
                case 2: a = std::ldexp(unit(rng), lo_exp + static_cast<int>(rng() % 8) - 2); break;  // near the bound
                default: a = std::ldexp(unit(rng), static_cast<int>(rng() % 1801) - 900); break;  // kernel range
            }
            if (rng() & 1) a = -a;
            ++checked;
            const double mag = std::fabs(a);
            if (!(mag >= r.min_numerator && mag <= DBL_MAX)) continue;
            ++in_range;
            const double fast = exact_quotient(a, r), slow = a / b;
            if (bits_of(fast) != bits_of(slow)) {
                if (++mismatches <= 10)
                    std::printf("MISMATCH a=%a b=%.17g fast=%a true=%a\n", a, b, fast, slow);
            }
        }
    }
    std::printf("%zu divisors, %" PRIu64 " numerators, %" PRIu64 " in the exact range, %" PRIu64 " mismatches\n",
                divisors.size(), checked, in_range, mismatches);
    return (unusable || worst_bound > std::ldexp(1.0, -900) || mismatches) ? 1 : 0;
}

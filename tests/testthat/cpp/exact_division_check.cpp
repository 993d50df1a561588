// [[Rcpp::depends(Quorvantis)]]
#include <Rcpp.h>
#include <quorvantis/exact_division.h>
#include <cstdint>
#include <cstring>
#include <random>

// Mismatches between the reciprocal quotient and true division over
// `count` random numerators per divisor, counting only numerators in the
// range where the quotient is claimed exact. Returns c(checked, mismatches).
// [[Rcpp::export]]
Rcpp::NumericVector reciprocal_mismatches(Rcpp::NumericVector divisors, int count, double seed) {
    std::mt19937_64 rng(static_cast<std::uint64_t>(seed));
    std::uniform_real_distribution<double> unit(1.0, 2.0);
    double checked = 0, mismatches = 0;
    for (double b : divisors) {
        const exact_reciprocal r = make_exact_reciprocal(b);
        if (!r.usable) continue;
        for (int k = 0; k < count; ++k) {
            double a;
            if (k % 2) {
                std::uint64_t u = rng();
                std::memcpy(&a, &u, sizeof a);
            } else {
                a = std::ldexp(unit(rng), static_cast<int>(rng() % 2046) - 1022);
            }
            const double mag = std::fabs(a);
            if (!(mag >= r.min_numerator && mag <= DBL_MAX)) continue;
            ++checked;
            const double fast = exact_quotient(a, r), slow = a / b;
            if (std::memcmp(&fast, &slow, sizeof fast) != 0) ++mismatches;
        }
    }
    return Rcpp::NumericVector::create(checked, mismatches);
}

// c(usable, bound) for divisor b.
// [[Rcpp::export]]
Rcpp::NumericVector reciprocal_bound(double b) {
    const exact_reciprocal r = make_exact_reciprocal(b);
    return Rcpp::NumericVector::create(r.usable, r.min_numerator);
}

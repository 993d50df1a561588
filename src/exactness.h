// Where the quotient from the exact reciprocal (quorvantis/exact_division.h)
// may replace a true division: the ranges of the factors of a numerator
// within which every numerator the passes form is zero or lies at or above
// the reciprocal's bound, and finite.
#ifndef QUORVANTIS_EXACTNESS_H
#define QUORVANTIS_EXACTNESS_H

#include <quorvantis/exact_division.h>

#include <cmath>

namespace qv {

// Magnitude bounds [low, high): NaN, infinities and subnormals fall outside.
struct factor_range {
    double low, high;
};

// HC0: when every factor of a row's numerators (each d_k and h_k, and the
// weight) is zero or within 2^-300 .. 2^300, a product of up to three of
// them is zero or lies in [2^-900, 2^900], where the reciprocal quotient is
// exact when its bound is at most 2^-900. Rows outside are divided truly.
const factor_range hc0_factors = {std::ldexp(1.0, -300), std::ldexp(1.0, 300)};
const double hc0_numerator_floor = std::ldexp(1.0, -900);

// Cluster: when every w, d_a and r of a cluster's rows is zero or within
// 2^-250 .. 2^250, every term (w d_a) d_b or (w d_a) r is zero or a double of
// magnitude in [2^-750, 2^750], so a multiple of 2^-802; so is every partial
// sum of them, which is therefore zero or of magnitude at least 2^-802, and
// (at most 2^31 terms) below 2^782. J's numerators then qualify when the
// reciprocal's bound is at most 2^-802. V's numerators u_a u_b qualify when
// every u_a is zero or within 2^-450 .. 2^450 (products in [2^-900, 2^900]).
const factor_range cluster_factors = {std::ldexp(1.0, -250), std::ldexp(1.0, 250)};
const double cluster_sum_floor = std::ldexp(1.0, -802);
const factor_range cluster_score_sums = {std::ldexp(1.0, -450), std::ldexp(1.0, 450)};

inline bool zero_or_within(double v, factor_range r) {
    const double mag = std::fabs(v);
    return v == 0.0 || (mag >= r.low && mag < r.high);
}

}  // namespace qv

#endif

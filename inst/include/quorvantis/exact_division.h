// Division by a divisor known in advance, exactly as a true division would
// round it.
//
// For b > 0 let zh = RN(1/b) and zl = RN((1 - zh*b) / b), the residual being
// exact through one fused multiply-add. For an even-significand b (every
// integer b < 2^52), fma(a, zh, RN(a * zl)) equals RN(a / b) for every finite
// a with |a| >= min_numerator (Brisebarre, Muller and Raina, IEEE Trans.
// Computers 2004). Below that bound the product a*zl loses bits to
// underflow; zero, infinite and NaN numerators also need true division.
// The callers only use the quotient when they know every numerator is zero
// or lies in [min_numerator, DBL_MAX]; a zero numerator may then come out as
// -0 instead of +0, which changes no sum started at +0.
#ifndef QUORVANTIS_EXACT_DIVISION_H
#define QUORVANTIS_EXACT_DIVISION_H

#include <cmath>
#include <cfloat>

struct exact_reciprocal {
    double zh = 0.0, zl = 0.0;
    double min_numerator = INFINITY;  // no numerator qualifies unless usable
    bool usable = false;
};

// Only integers b in [1, 2^52) qualify: their significands are even (or b is
// a power of two), which the exactness argument needs.
inline exact_reciprocal make_exact_reciprocal(double b) {
    exact_reciprocal r;
    if (!(b >= 1.0 && b < 4503599627370496.0) || b != std::floor(b)) return r;
    r.zh = 1.0 / b;
    r.zl = std::fma(-r.zh, b, 1.0) / b;
    if (std::fpclassify(r.zh) != FP_NORMAL) return r;
    if (r.zl != 0.0 && std::fpclassify(r.zl) != FP_NORMAL) return r;
    r.min_numerator = r.zl == 0.0 ? DBL_MIN : std::ldexp(1.0, -1021 - std::ilogb(r.zl));
    r.usable = true;
    return r;
}

// The quotient a / b for a numerator that qualifies (see above).
inline double exact_quotient(double a, const exact_reciprocal& r) {
    return std::fma(a, r.zh, a * r.zl);
}

#endif

// Checks of the inputs that read every row, over the vector type of simd.h;
// compiled once per instruction set, inside its namespace (target.h). No
// include guard.

// Whether each of the n weights is finite and not negative: w >= 0 and
// w < +Inf, both false for a NaN. Lanes past the end read as zeros.
bool weights_valid(const double* w, index_t n) {
    const vec infinity = set1(HUGE_VAL);
    mask ok = lanes_of(all_lanes);
    index_t i = 0;
    for (; i + lanes <= n; i += lanes) {
        const vec v = load(w + i);
        ok = mask_and(ok, mask_and(ge(v, zero()), lt(v, infinity)));
    }
    if (i < n) {
        const vec v = load_first(w + i, n - i);
        ok = mask_and(ok, mask_and(ge(v, zero()), lt(v, infinity)));
    }
    return bits(ok) == all_lanes;
}

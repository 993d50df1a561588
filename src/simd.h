// The instruction-set layer: for each instruction set, a vector `vec` of
// `lanes` doubles and the operations the passes use on it. The passes
// (hc0_pass.h, cluster_pass.h) are written once against these names and
// compiled once per instruction set; target_begin.h includes this file inside
// the namespace of one instruction set, with exactly one QV_TARGET_* defined.
// No include guard.
//
// Every operation rounds like its scalar counterpart, lane by lane:
// add, sub, mul and div are single IEEE operations, and exact_quotient is the
// only place a fused multiply-add is used (see exact_division.h). Memory is
// always accessed with unaligned loads and stores, except for `stream`,
// whose target the caller aligns; no operation depends on the alignment of
// the stack.
//
// The operations:
//   zero(), set1(x), load(p), store(p, v)         whole vectors, any alignment
//   first_lanes(count)                             mask of lanes [0, count)
//   load_first(p, count), store_first(p, v, count) lanes [0, count) only; other
//                                                  memory is not touched, other lanes are 0
//   add, sub, mul, div, vabs
//   vmax, vmin                                     of lanes that are not NaN (which
//                                                  lane wins with a NaN is not fixed)
//   exact_quotient(a, b, zh, zl)                   a / b through fma(a, zh, a * zl) where
//                                                  the FMA exists, a true division elsewhere
//   lt, le, ge, eq (false on NaN), ne (true on NaN)
//   mask_and, mask_or, mask_andnot(a, b) = a & ~b, bits(m), lanes_of(bits)
//   select(m, a, b)                                m ? a : b
//   transpose(c)                                   c[0 .. lanes-1] as rows of a square
//   rotate(v, m)                                   lane j takes lane (j + m) mod lanes
//   compress(bits, v)                              the lanes in bits, in order, moved to
//                                                  the front; the rest unspecified
//   make_lane_index(idx), table2(a, b, i), table1(a, i)
//                                                  lane e takes lane idx[e] of a:b (a's
//                                                  lanes first) or of a
//   load_strided(p, stride, count)                 p[k * stride] for k < count, else 0
//   stream(p, v), stream_fence()                   store that bypasses the caches (p
//                                                  aligned to the vector's size)
//   end_of_pass()                                  leaves no wide state behind
// and two constants: lanes, and has_exact_quotient (a hardware fused
// multiply-add, without which every quotient is a true division).

#if defined(QV_TARGET_AVX512)

// ---------------------------------------------------------------------------
// AVX-512 (with AVX2 and FMA): 8 lanes, masks in mask registers.

const int lanes = 8;
const bool has_exact_quotient = true;
typedef __m512d vec;
typedef __mmask8 mask;
struct lane_index {
    __m512i i;
};

QV_INLINE vec zero() { return _mm512_setzero_pd(); }
QV_INLINE vec set1(double x) { return _mm512_set1_pd(x); }
QV_INLINE vec load(const double* p) { return _mm512_loadu_pd(p); }
QV_INLINE void store(double* p, vec v) { _mm512_storeu_pd(p, v); }
QV_INLINE mask first_lanes(index_t count) {
    return count >= 8 ? mask(0xFF) : count <= 0 ? mask(0) : static_cast<mask>((1u << count) - 1u);
}
QV_INLINE vec load_first(const double* p, index_t count) {
    return _mm512_maskz_loadu_pd(first_lanes(count), p);
}
QV_INLINE void store_first(double* p, vec v, index_t count) {
    _mm512_mask_storeu_pd(p, first_lanes(count), v);
}
QV_INLINE vec add(vec a, vec b) { return _mm512_add_pd(a, b); }
QV_INLINE vec sub(vec a, vec b) { return _mm512_sub_pd(a, b); }
QV_INLINE vec mul(vec a, vec b) { return _mm512_mul_pd(a, b); }
QV_INLINE vec div(vec a, vec b) { return _mm512_div_pd(a, b); }
QV_INLINE vec vabs(vec a) { return _mm512_abs_pd(a); }
QV_INLINE vec vmax(vec a, vec b) { return _mm512_max_pd(a, b); }
QV_INLINE vec vmin(vec a, vec b) { return _mm512_min_pd(a, b); }
QV_INLINE vec exact_quotient(vec a, vec, vec zh, vec zl) {
    return _mm512_fmadd_pd(a, zh, _mm512_mul_pd(a, zl));
}
QV_INLINE mask lt(vec a, vec b) { return _mm512_cmp_pd_mask(a, b, _CMP_LT_OQ); }
QV_INLINE mask le(vec a, vec b) { return _mm512_cmp_pd_mask(a, b, _CMP_LE_OQ); }
QV_INLINE mask ge(vec a, vec b) { return _mm512_cmp_pd_mask(a, b, _CMP_GE_OQ); }
QV_INLINE mask eq(vec a, vec b) { return _mm512_cmp_pd_mask(a, b, _CMP_EQ_OQ); }
QV_INLINE mask ne(vec a, vec b) { return _mm512_cmp_pd_mask(a, b, _CMP_NEQ_UQ); }
QV_INLINE mask mask_and(mask a, mask b) { return static_cast<mask>(a & b); }
QV_INLINE mask mask_or(mask a, mask b) { return static_cast<mask>(a | b); }
QV_INLINE mask mask_andnot(mask a, mask b) { return static_cast<mask>(a & ~b); }
QV_INLINE unsigned bits(mask m) { return m; }
QV_INLINE mask lanes_of(unsigned b) { return static_cast<mask>(b); }
QV_INLINE vec select(mask m, vec a, vec b) { return _mm512_mask_blend_pd(m, b, a); }

// On return c[r] holds what was lane r of every c[k] (lane k).
QV_INLINE void transpose(vec c[8]) {
    const __m512d t0 = _mm512_unpacklo_pd(c[0], c[1]), t1 = _mm512_unpackhi_pd(c[0], c[1]),
                  t2 = _mm512_unpacklo_pd(c[2], c[3]), t3 = _mm512_unpackhi_pd(c[2], c[3]),
                  t4 = _mm512_unpacklo_pd(c[4], c[5]), t5 = _mm512_unpackhi_pd(c[4], c[5]),
                  t6 = _mm512_unpacklo_pd(c[6], c[7]), t7 = _mm512_unpackhi_pd(c[6], c[7]);
    const __m512i even = _mm512_set_epi64(11, 10, 3, 2, 9, 8, 1, 0);
    const __m512i odd = _mm512_set_epi64(15, 14, 7, 6, 13, 12, 5, 4);
    const __m512d u0 = _mm512_permutex2var_pd(t0, even, t2), u2 = _mm512_permutex2var_pd(t0, odd, t2),
                  u1 = _mm512_permutex2var_pd(t1, even, t3), u3 = _mm512_permutex2var_pd(t1, odd, t3),
                  u4 = _mm512_permutex2var_pd(t4, even, t6), u6 = _mm512_permutex2var_pd(t4, odd, t6),
                  u5 = _mm512_permutex2var_pd(t5, even, t7), u7 = _mm512_permutex2var_pd(t5, odd, t7);
    const __m512i low = _mm512_set_epi64(11, 10, 9, 8, 3, 2, 1, 0);
    const __m512i high = _mm512_set_epi64(15, 14, 13, 12, 7, 6, 5, 4);
    c[0] = _mm512_permutex2var_pd(u0, low, u4);
    c[2] = _mm512_permutex2var_pd(u0, high, u4);
    c[1] = _mm512_permutex2var_pd(u1, low, u5);
    c[3] = _mm512_permutex2var_pd(u1, high, u5);
    c[4] = _mm512_permutex2var_pd(u2, low, u6);
    c[6] = _mm512_permutex2var_pd(u2, high, u6);
    c[5] = _mm512_permutex2var_pd(u3, low, u7);
    c[7] = _mm512_permutex2var_pd(u3, high, u7);
}

QV_INLINE vec rotate(vec v, int m) {
    const __m512i x = _mm512_castpd_si512(v);
    switch (m & 7) {
        case 1: return _mm512_castsi512_pd(_mm512_alignr_epi64(x, x, 1));
        case 2: return _mm512_castsi512_pd(_mm512_alignr_epi64(x, x, 2));
        case 3: return _mm512_castsi512_pd(_mm512_alignr_epi64(x, x, 3));
        case 4: return _mm512_castsi512_pd(_mm512_alignr_epi64(x, x, 4));
        case 5: return _mm512_castsi512_pd(_mm512_alignr_epi64(x, x, 5));
        case 6: return _mm512_castsi512_pd(_mm512_alignr_epi64(x, x, 6));
        case 7: return _mm512_castsi512_pd(_mm512_alignr_epi64(x, x, 7));
        default: return v;
    }
}

// In a register: a compressing store to memory is slow on some CPUs.
QV_INLINE vec compress(unsigned b, vec v) { return _mm512_maskz_compress_pd(static_cast<mask>(b), v); }

QV_INLINE lane_index make_lane_index(const std::int64_t* idx) {
    return lane_index{_mm512_loadu_si512(idx)};
}
QV_INLINE vec table2(vec a, vec b, const lane_index& i) { return _mm512_permutex2var_pd(a, i.i, b); }
QV_INLINE vec table1(vec a, const lane_index& i) { return _mm512_permutexvar_pd(i.i, a); }

QV_INLINE vec load_strided(const double* p, index_t stride, index_t count) {
    const index_t s = stride;
    const __m512i idx = _mm512_set_epi64(7 * s, 6 * s, 5 * s, 4 * s, 3 * s, 2 * s, s, 0);
    return _mm512_mask_i64gather_pd(_mm512_setzero_pd(), first_lanes(count), idx, p, 8);
}
QV_INLINE void stream(double* p, vec v) { _mm512_stream_pd(p, v); }
QV_INLINE void stream_fence() { _mm_sfence(); }
QV_INLINE void end_of_pass() { _mm256_zeroupper(); }

#elif defined(QV_TARGET_AVX2)

// ---------------------------------------------------------------------------
// AVX2 with FMA: 4 lanes, masks as vectors of all-ones or all-zeros lanes.

const int lanes = 4;
const bool has_exact_quotient = true;
typedef __m256d vec;
typedef __m256d mask;
struct lane_index {
    __m256i idx;    // 32-bit lane numbers: double lane e is float lanes 2 s, 2 s + 1
    __m256d from_b;  // lanes taken from the second vector
};

QV_INLINE vec zero() { return _mm256_setzero_pd(); }
QV_INLINE vec set1(double x) { return _mm256_set1_pd(x); }
QV_INLINE vec load(const double* p) { return _mm256_loadu_pd(p); }
QV_INLINE void store(double* p, vec v) { _mm256_storeu_pd(p, v); }
QV_INLINE mask first_lanes(index_t count) {
    const __m256i lane = _mm256_set_epi64x(3, 2, 1, 0);
    return _mm256_castsi256_pd(_mm256_cmpgt_epi64(_mm256_set1_epi64x(count), lane));
}
QV_INLINE vec load_first(const double* p, index_t count) {
    if (count >= 4) return _mm256_loadu_pd(p);
    return _mm256_maskload_pd(p, _mm256_castpd_si256(first_lanes(count)));
}
QV_INLINE void store_first(double* p, vec v, index_t count) {
    if (count >= 4) _mm256_storeu_pd(p, v);
    else _mm256_maskstore_pd(p, _mm256_castpd_si256(first_lanes(count)), v);
}
QV_INLINE vec add(vec a, vec b) { return _mm256_add_pd(a, b); }
QV_INLINE vec sub(vec a, vec b) { return _mm256_sub_pd(a, b); }
QV_INLINE vec mul(vec a, vec b) { return _mm256_mul_pd(a, b); }
QV_INLINE vec div(vec a, vec b) { return _mm256_div_pd(a, b); }
QV_INLINE vec vabs(vec a) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), a); }
QV_INLINE vec vmax(vec a, vec b) { return _mm256_max_pd(a, b); }
QV_INLINE vec vmin(vec a, vec b) { return _mm256_min_pd(a, b); }
QV_INLINE vec exact_quotient(vec a, vec, vec zh, vec zl) {
    return _mm256_fmadd_pd(a, zh, _mm256_mul_pd(a, zl));
}
QV_INLINE mask lt(vec a, vec b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
QV_INLINE mask le(vec a, vec b) { return _mm256_cmp_pd(a, b, _CMP_LE_OQ); }
QV_INLINE mask ge(vec a, vec b) { return _mm256_cmp_pd(a, b, _CMP_GE_OQ); }
QV_INLINE mask eq(vec a, vec b) { return _mm256_cmp_pd(a, b, _CMP_EQ_OQ); }
QV_INLINE mask ne(vec a, vec b) { return _mm256_cmp_pd(a, b, _CMP_NEQ_UQ); }
QV_INLINE mask mask_and(mask a, mask b) { return _mm256_and_pd(a, b); }
QV_INLINE mask mask_or(mask a, mask b) { return _mm256_or_pd(a, b); }
QV_INLINE mask mask_andnot(mask a, mask b) { return _mm256_andnot_pd(b, a); }
QV_INLINE unsigned bits(mask m) { return static_cast<unsigned>(_mm256_movemask_pd(m)); }
QV_INLINE mask lanes_of(unsigned b) {
    const __m256i bit = _mm256_set_epi64x(8, 4, 2, 1);
    const __m256i set = _mm256_and_si256(_mm256_set1_epi64x(static_cast<long long>(b)), bit);
    return _mm256_castsi256_pd(_mm256_cmpeq_epi64(set, bit));
}
QV_INLINE vec select(mask m, vec a, vec b) { return _mm256_blendv_pd(b, a, m); }

QV_INLINE void transpose(vec c[4]) {
    const __m256d t0 = _mm256_unpacklo_pd(c[0], c[1]), t1 = _mm256_unpackhi_pd(c[0], c[1]),
                  t2 = _mm256_unpacklo_pd(c[2], c[3]), t3 = _mm256_unpackhi_pd(c[2], c[3]);
    c[0] = _mm256_permute2f128_pd(t0, t2, 0x20);
    c[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
    c[2] = _mm256_permute2f128_pd(t0, t2, 0x31);
    c[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
}

QV_INLINE vec rotate(vec v, int m) {
    switch (m & 3) {
        case 1: return _mm256_permute4x64_pd(v, 0x39);  // lanes 1, 2, 3, 0
        case 2: return _mm256_permute4x64_pd(v, 0x4E);  // lanes 2, 3, 0, 1
        case 3: return _mm256_permute4x64_pd(v, 0x93);  // lanes 3, 0, 1, 2
        default: return v;
    }
}

QV_INLINE vec permute_lanes(vec v, __m256i idx) {
    return _mm256_castps_pd(_mm256_permutevar8x32_ps(_mm256_castpd_ps(v), idx));
}

QV_INLINE vec compress(unsigned b, vec v) {
    // for each set of lanes, the float lanes that bring them to the front
    static const int order[16][8] = {
        {0, 1, 0, 1, 0, 1, 0, 1}, {0, 1, 0, 1, 0, 1, 0, 1}, {2, 3, 0, 1, 0, 1, 0, 1},
        {0, 1, 2, 3, 0, 1, 0, 1}, {4, 5, 0, 1, 0, 1, 0, 1}, {0, 1, 4, 5, 0, 1, 0, 1},
        {2, 3, 4, 5, 0, 1, 0, 1}, {0, 1, 2, 3, 4, 5, 0, 1}, {6, 7, 0, 1, 0, 1, 0, 1},
        {0, 1, 6, 7, 0, 1, 0, 1}, {2, 3, 6, 7, 0, 1, 0, 1}, {0, 1, 2, 3, 6, 7, 0, 1},
        {4, 5, 6, 7, 0, 1, 0, 1}, {0, 1, 4, 5, 6, 7, 0, 1}, {2, 3, 4, 5, 6, 7, 0, 1},
        {0, 1, 2, 3, 4, 5, 6, 7}};
    return permute_lanes(v, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(order[b & 15])));
}

QV_INLINE lane_index make_lane_index(const std::int64_t* idx) {
    const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(idx));
    const __m256i first = _mm256_slli_epi64(_mm256_and_si256(s, _mm256_set1_epi64x(3)), 1);
    const __m256i second = _mm256_add_epi64(first, _mm256_set1_epi64x(1));
    lane_index li;
    li.idx = _mm256_or_si256(first, _mm256_slli_epi64(second, 32));
    li.from_b = _mm256_castsi256_pd(_mm256_cmpgt_epi64(s, _mm256_set1_epi64x(3)));
    return li;
}
QV_INLINE vec table2(vec a, vec b, const lane_index& i) {
    return _mm256_blendv_pd(permute_lanes(a, i.idx), permute_lanes(b, i.idx), i.from_b);
}
QV_INLINE vec table1(vec a, const lane_index& i) { return permute_lanes(a, i.idx); }

QV_INLINE vec load_strided(const double* p, index_t stride, index_t count) {
    const __m256i idx = _mm256_set_epi64x(3 * stride, 2 * stride, stride, 0);
    return _mm256_mask_i64gather_pd(_mm256_setzero_pd(), p, idx, first_lanes(count), 8);
}
QV_INLINE void stream(double* p, vec v) { _mm256_stream_pd(p, v); }
QV_INLINE void stream_fence() { _mm_sfence(); }
QV_INLINE void end_of_pass() { _mm256_zeroupper(); }

#elif defined(QV_TARGET_NEON)

// ---------------------------------------------------------------------------
// ARM64 Advanced SIMD: 2 lanes, masks as vectors of all-ones or all-zeros
// lanes.

const int lanes = 2;
const bool has_exact_quotient = true;
typedef float64x2_t vec;
typedef uint64x2_t mask;
struct lane_index {
    uint8x16_t bytes;
};

QV_INLINE vec zero() { return vdupq_n_f64(0.0); }
QV_INLINE vec set1(double x) { return vdupq_n_f64(x); }
QV_INLINE vec load(const double* p) { return vld1q_f64(p); }
QV_INLINE void store(double* p, vec v) { vst1q_f64(p, v); }
QV_INLINE mask first_lanes(index_t count) {
    const std::uint64_t all = ~std::uint64_t(0);
    return vcombine_u64(vcreate_u64(count >= 1 ? all : 0), vcreate_u64(count >= 2 ? all : 0));
}
QV_INLINE vec load_first(const double* p, index_t count) {
    if (count >= 2) return vld1q_f64(p);
    if (count == 1) return vld1q_lane_f64(p, vdupq_n_f64(0.0), 0);
    return vdupq_n_f64(0.0);
}
QV_INLINE void store_first(double* p, vec v, index_t count) {
    if (count >= 2) vst1q_f64(p, v);
    else if (count == 1) vst1q_lane_f64(p, v, 0);
}
QV_INLINE vec add(vec a, vec b) { return vaddq_f64(a, b); }
QV_INLINE vec sub(vec a, vec b) { return vsubq_f64(a, b); }
QV_INLINE vec mul(vec a, vec b) { return vmulq_f64(a, b); }
QV_INLINE vec div(vec a, vec b) { return vdivq_f64(a, b); }
QV_INLINE vec vabs(vec a) { return vabsq_f64(a); }
QV_INLINE vec vmax(vec a, vec b) { return vmaxq_f64(a, b); }
QV_INLINE vec vmin(vec a, vec b) { return vminq_f64(a, b); }
QV_INLINE vec exact_quotient(vec a, vec, vec zh, vec zl) {
    return vfmaq_f64(vmulq_f64(a, zl), a, zh);  // (a zl) + a zh, fused
}
QV_INLINE mask lt(vec a, vec b) { return vcltq_f64(a, b); }
QV_INLINE mask le(vec a, vec b) { return vcleq_f64(a, b); }
QV_INLINE mask ge(vec a, vec b) { return vcgeq_f64(a, b); }
QV_INLINE mask eq(vec a, vec b) { return vceqq_f64(a, b); }
QV_INLINE mask ne(vec a, vec b) {
    return vreinterpretq_u64_u32(vmvnq_u32(vreinterpretq_u32_u64(vceqq_f64(a, b))));
}
QV_INLINE mask mask_and(mask a, mask b) { return vandq_u64(a, b); }
QV_INLINE mask mask_or(mask a, mask b) { return vorrq_u64(a, b); }
QV_INLINE mask mask_andnot(mask a, mask b) { return vbicq_u64(a, b); }
QV_INLINE unsigned bits(mask m) {
    return static_cast<unsigned>(vgetq_lane_u64(m, 0) & 1u) |
           static_cast<unsigned>(vgetq_lane_u64(m, 1) & 1u) << 1;
}
QV_INLINE mask lanes_of(unsigned b) {
    const std::uint64_t all = ~std::uint64_t(0);
    return vcombine_u64(vcreate_u64(b & 1u ? all : 0), vcreate_u64(b & 2u ? all : 0));
}
QV_INLINE vec select(mask m, vec a, vec b) { return vbslq_f64(m, a, b); }

QV_INLINE void transpose(vec c[2]) {
    const vec r0 = vzip1q_f64(c[0], c[1]), r1 = vzip2q_f64(c[0], c[1]);
    c[0] = r0;
    c[1] = r1;
}
QV_INLINE vec rotate(vec v, int m) { return (m & 1) ? vextq_f64(v, v, 1) : v; }
QV_INLINE vec compress(unsigned b, vec v) { return (b & 3u) == 2u ? vdupq_laneq_f64(v, 1) : v; }

QV_INLINE lane_index make_lane_index(const std::int64_t* idx) {
    std::uint8_t b[16];
    for (int e = 0; e < 2; ++e)
        for (int k = 0; k < 8; ++k) b[8 * e + k] = static_cast<std::uint8_t>(8 * (idx[e] & 3) + k);
    return lane_index{vld1q_u8(b)};
}
QV_INLINE vec table2(vec a, vec b, const lane_index& i) {
    uint8x16x2_t t;
    t.val[0] = vreinterpretq_u8_f64(a);
    t.val[1] = vreinterpretq_u8_f64(b);
    return vreinterpretq_f64_u8(vqtbl2q_u8(t, i.bytes));
}
QV_INLINE vec table1(vec a, const lane_index& i) {
    return vreinterpretq_f64_u8(vqtbl1q_u8(vreinterpretq_u8_f64(a), i.bytes));
}

QV_INLINE vec load_strided(const double* p, index_t stride, index_t count) {
    vec v = vdupq_n_f64(0.0);
    if (count >= 1) v = vld1q_lane_f64(p, v, 0);
    if (count >= 2) v = vld1q_lane_f64(p + stride, v, 1);
    return v;
}
QV_INLINE void stream(double* p, vec v) { vst1q_f64(p, v); }
QV_INLINE void stream_fence() {}
QV_INLINE void end_of_pass() {}

#elif defined(QV_TARGET_FALLBACK) && QV_FALLBACK_SSE2

// ---------------------------------------------------------------------------
// Any x86-64 CPU: SSE2, 2 lanes, true division everywhere (without a
// hardware fused multiply-add there is no exact reciprocal quotient).

const int lanes = 2;
const bool has_exact_quotient = false;
typedef __m128d vec;
typedef __m128d mask;
struct lane_index {
    int i[2];
};

QV_INLINE vec zero() { return _mm_setzero_pd(); }
QV_INLINE vec set1(double x) { return _mm_set1_pd(x); }
QV_INLINE vec load(const double* p) { return _mm_loadu_pd(p); }
QV_INLINE void store(double* p, vec v) { _mm_storeu_pd(p, v); }
QV_INLINE mask first_lanes(index_t count) {
    return _mm_castsi128_pd(_mm_set_epi64x(count >= 2 ? -1 : 0, count >= 1 ? -1 : 0));
}
QV_INLINE vec load_first(const double* p, index_t count) {
    if (count >= 2) return _mm_loadu_pd(p);
    return count == 1 ? _mm_load_sd(p) : _mm_setzero_pd();
}
QV_INLINE void store_first(double* p, vec v, index_t count) {
    if (count >= 2) _mm_storeu_pd(p, v);
    else if (count == 1) _mm_store_sd(p, v);
}
QV_INLINE vec add(vec a, vec b) { return _mm_add_pd(a, b); }
QV_INLINE vec sub(vec a, vec b) { return _mm_sub_pd(a, b); }
QV_INLINE vec mul(vec a, vec b) { return _mm_mul_pd(a, b); }
QV_INLINE vec div(vec a, vec b) { return _mm_div_pd(a, b); }
QV_INLINE vec vabs(vec a) { return _mm_andnot_pd(_mm_set1_pd(-0.0), a); }
QV_INLINE vec vmax(vec a, vec b) { return _mm_max_pd(a, b); }
QV_INLINE vec vmin(vec a, vec b) { return _mm_min_pd(a, b); }
QV_INLINE vec exact_quotient(vec a, vec b, vec, vec) { return _mm_div_pd(a, b); }
QV_INLINE mask lt(vec a, vec b) { return _mm_cmplt_pd(a, b); }
QV_INLINE mask le(vec a, vec b) { return _mm_cmple_pd(a, b); }
QV_INLINE mask ge(vec a, vec b) { return _mm_cmpge_pd(a, b); }
QV_INLINE mask eq(vec a, vec b) { return _mm_cmpeq_pd(a, b); }
QV_INLINE mask ne(vec a, vec b) { return _mm_cmpneq_pd(a, b); }
QV_INLINE mask mask_and(mask a, mask b) { return _mm_and_pd(a, b); }
QV_INLINE mask mask_or(mask a, mask b) { return _mm_or_pd(a, b); }
QV_INLINE mask mask_andnot(mask a, mask b) { return _mm_andnot_pd(b, a); }
QV_INLINE unsigned bits(mask m) { return static_cast<unsigned>(_mm_movemask_pd(m)); }
QV_INLINE mask lanes_of(unsigned b) {
    return _mm_castsi128_pd(_mm_set_epi64x(b & 2u ? -1 : 0, b & 1u ? -1 : 0));
}
QV_INLINE vec select(mask m, vec a, vec b) { return _mm_or_pd(_mm_and_pd(m, a), _mm_andnot_pd(m, b)); }
QV_INLINE void transpose(vec c[2]) {
    const vec r0 = _mm_unpacklo_pd(c[0], c[1]), r1 = _mm_unpackhi_pd(c[0], c[1]);
    c[0] = r0;
    c[1] = r1;
}
QV_INLINE vec rotate(vec v, int m) { return (m & 1) ? _mm_shuffle_pd(v, v, 1) : v; }
QV_INLINE vec compress(unsigned b, vec v) { return (b & 3u) == 2u ? _mm_unpackhi_pd(v, v) : v; }
QV_INLINE lane_index make_lane_index(const std::int64_t* idx) {
    return lane_index{{static_cast<int>(idx[0] & 3), static_cast<int>(idx[1] & 3)}};
}
QV_INLINE vec table2(vec a, vec b, const lane_index& i) {
    double t[4];
    _mm_storeu_pd(t, a);
    _mm_storeu_pd(t + 2, b);
    return _mm_set_pd(t[i.i[1]], t[i.i[0]]);
}
QV_INLINE vec table1(vec a, const lane_index& i) {
    double t[2];
    _mm_storeu_pd(t, a);
    return _mm_set_pd(t[i.i[1] & 1], t[i.i[0] & 1]);
}
QV_INLINE vec load_strided(const double* p, index_t stride, index_t count) {
    if (count >= 2) return _mm_set_pd(p[stride], p[0]);
    return count == 1 ? _mm_load_sd(p) : _mm_setzero_pd();
}
QV_INLINE void stream(double* p, vec v) { _mm_stream_pd(p, v); }
QV_INLINE void stream_fence() { _mm_sfence(); }
QV_INLINE void end_of_pass() {}

#elif defined(QV_TARGET_FALLBACK)

// ---------------------------------------------------------------------------
// Any other CPU: one lane, true division everywhere (a fused multiply-add may
// be a slow library call here, so there is no exact reciprocal quotient).

const int lanes = 1;
const bool has_exact_quotient = false;
typedef double vec;
typedef bool mask;
struct lane_index {
    std::int64_t i;
};

QV_INLINE vec zero() { return 0.0; }
QV_INLINE vec set1(double x) { return x; }
QV_INLINE vec load(const double* p) { return *p; }
QV_INLINE void store(double* p, vec v) { *p = v; }
QV_INLINE mask first_lanes(index_t count) { return count >= 1; }
QV_INLINE vec load_first(const double* p, index_t count) { return count >= 1 ? *p : 0.0; }
QV_INLINE void store_first(double* p, vec v, index_t count) {
    if (count >= 1) *p = v;
}
QV_INLINE vec add(vec a, vec b) { return a + b; }
QV_INLINE vec sub(vec a, vec b) { return a - b; }
QV_INLINE vec mul(vec a, vec b) { return a * b; }
QV_INLINE vec div(vec a, vec b) { return a / b; }
QV_INLINE vec vabs(vec a) { return std::fabs(a); }
QV_INLINE vec vmax(vec a, vec b) { return a > b ? a : b; }
QV_INLINE vec vmin(vec a, vec b) { return a < b ? a : b; }
QV_INLINE vec exact_quotient(vec a, vec b, vec, vec) { return a / b; }
QV_INLINE mask lt(vec a, vec b) { return a < b; }
QV_INLINE mask le(vec a, vec b) { return a <= b; }
QV_INLINE mask ge(vec a, vec b) { return a >= b; }
QV_INLINE mask eq(vec a, vec b) { return a == b; }
QV_INLINE mask ne(vec a, vec b) { return !(a == b); }
QV_INLINE mask mask_and(mask a, mask b) { return a && b; }
QV_INLINE mask mask_or(mask a, mask b) { return a || b; }
QV_INLINE mask mask_andnot(mask a, mask b) { return a && !b; }
QV_INLINE unsigned bits(mask m) { return m ? 1u : 0u; }
QV_INLINE mask lanes_of(unsigned b) { return (b & 1u) != 0; }
QV_INLINE vec select(mask m, vec a, vec b) { return m ? a : b; }
QV_INLINE void transpose(vec*) {}
QV_INLINE vec rotate(vec v, int) { return v; }
QV_INLINE vec compress(unsigned, vec v) { return v; }
QV_INLINE lane_index make_lane_index(const std::int64_t* idx) { return lane_index{idx[0]}; }
QV_INLINE vec table2(vec a, vec b, const lane_index& i) { return i.i == 0 ? a : b; }
QV_INLINE vec table1(vec a, const lane_index&) { return a; }
QV_INLINE vec load_strided(const double* p, index_t, index_t count) { return count >= 1 ? *p : 0.0; }
QV_INLINE void stream(double* p, vec v) { *p = v; }
QV_INLINE void stream_fence() {}
QV_INLINE void end_of_pass() {}

#else
#error "simd.h: define one QV_TARGET_* before including target_begin.h"
#endif

// Opens the code of one instruction set: with exactly one QV_TARGET_*
// defined (AVX512, AVX2, NEON or FALLBACK), every function defined between
// this file and target_end.h is compiled for that instruction set and lives
// in its own namespace, qv::avx512, qv::avx2, qv::neon or qv::fallback, with
// the vector type and operations of simd.h. QV_TARGET_COMPILED says whether
// this build has the instruction set at all; when it is 0 the code between
// the two files must be left out (#if QV_TARGET_COMPILED).
//
// The instruction set is given to the functions by a target pragma, not by
// compiler flags for the whole file: inline functions of the standard library
// that the file instantiates stay compiled for the baseline CPU, so that no
// copy of them with wider instructions can be picked by the linker for code
// that runs on any CPU. A lambda in this code needs QV_TARGET_ATTR after its
// parameter list (the pragma does not reach lambdas on every compiler).
// No include guard: included once per instruction set.

#include "core.h"
#include "cluster_layout.h"
#include "exactness.h"
#include "hc0_layout.h"
#include "passes.h"
#include "platform.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>
#if QV_X86_TARGETS
#include <immintrin.h>
#elif QV_FALLBACK_SSE2
#include <emmintrin.h>
#endif
#if QV_NEON_TARGET
#include <arm_neon.h>
#endif

#if defined(__clang__)
#pragma clang fp contract(off)
#endif

#if defined(QV_TARGET_AVX512)
#define QV_TARGET_COMPILED QV_X86_TARGETS
#define QV_TARGET_NAMESPACE avx512
#define QV_TARGET_ATTR __attribute__((target("avx512f,avx2,fma")))
#if QV_TARGET_COMPILED && defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx2,fma"))), apply_to = function)
#elif QV_TARGET_COMPILED
#pragma GCC push_options
#pragma GCC target("avx512f,avx2,fma")
#endif

#elif defined(QV_TARGET_AVX2)
#define QV_TARGET_COMPILED QV_X86_TARGETS
#define QV_TARGET_NAMESPACE avx2
#define QV_TARGET_ATTR __attribute__((target("avx2,fma")))
#if QV_TARGET_COMPILED && defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma"))), apply_to = function)
#elif QV_TARGET_COMPILED
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#endif

#elif defined(QV_TARGET_NEON)
#define QV_TARGET_COMPILED QV_NEON_TARGET
#define QV_TARGET_NAMESPACE neon
#define QV_TARGET_ATTR  // part of the baseline: no attribute needed

#elif defined(QV_TARGET_FALLBACK)
#define QV_TARGET_COMPILED 1
#define QV_TARGET_NAMESPACE fallback
#define QV_TARGET_ATTR

#else
#error "target_begin.h: define one of QV_TARGET_AVX512, QV_TARGET_AVX2, QV_TARGET_NEON, QV_TARGET_FALLBACK"
#endif

#if QV_TARGET_COMPILED
namespace qv {
namespace QV_TARGET_NAMESPACE {
#include "simd.h"
}  // namespace QV_TARGET_NAMESPACE
}  // namespace qv
#endif

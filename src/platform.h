// Which instruction sets this build compiles passes for, and the few
// compiler-specific words the core uses.
#ifndef QUORVANTIS_PLATFORM_H
#define QUORVANTIS_PLATFORM_H

#if defined(__FAST_MATH__)
#error "Quorvantis must not be compiled with -ffast-math: its results are defined to the last bit."
#endif

#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(_M_X64))
#define QV_X86_TARGETS 1  // AVX-512 and AVX2 + FMA, chosen at run time
#else
#define QV_X86_TARGETS 0
#endif

#if defined(__aarch64__) && defined(__ARM_NEON)
#define QV_NEON_TARGET 1  // Advanced SIMD is part of every ARM64 CPU
#else
#define QV_NEON_TARGET 0
#endif

// The fallback: SSE2 (2 lanes) wherever the compiler has it on by default,
// which every x86-64 compiler does; one lane elsewhere, or when
// QUORVANTIS_ONE_LANE_FALLBACK is defined (to test that build here).
#if defined(__SSE2__) && !defined(QUORVANTIS_ONE_LANE_FALLBACK)
#define QV_FALLBACK_SSE2 1
#else
#define QV_FALLBACK_SSE2 0
#endif

#if defined(__GNUC__) || defined(__clang__)
#define QV_INLINE inline __attribute__((always_inline))
#define QV_NOINLINE __attribute__((noinline))
#define QV_PREFETCH(p) __builtin_prefetch(p)
#else
#define QV_INLINE inline
#define QV_NOINLINE
#define QV_PREFETCH(p) ((void)0)
#endif

#endif

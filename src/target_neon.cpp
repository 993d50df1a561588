// The passes compiled for ARM64 CPUs, with Advanced SIMD (2 lanes).
#define QV_TARGET_NEON
#include "target.h"

// The passes compiled for x86-64 CPUs with AVX-512 (8 lanes; chosen at run time).
#define QV_TARGET_AVX512
#include "target.h"

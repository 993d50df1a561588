// The passes compiled for x86-64 CPUs with AVX2 and FMA (4 lanes; chosen at run time).
#define QV_TARGET_AVX2
#include "target.h"

// The passes compiled for any CPU: 2 lanes of SSE2 on x86-64, one lane elsewhere (platform.h); true division.
#define QV_TARGET_FALLBACK
#include "target.h"

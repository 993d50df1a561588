// The passes compiled for any CPU: one lane, true division.
#define QV_TARGET_FALLBACK
#include "target.h"

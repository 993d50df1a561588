// The passes of one instruction set: target_avx512.cpp, target_avx2.cpp,
// target_neon.cpp and target_fallback.cpp each define their QV_TARGET_* and
// include this file, which compiles the passes of hc0_pass.h and
// cluster_pass.h and the checks of checks.h for that instruction set and
// describes them to the dispatcher (passes.h). No include guard.
#include "target_begin.h"

#if QV_TARGET_COMPILED
namespace qv {
namespace QV_TARGET_NAMESPACE {

#include "staging.h"
#include "hc0_pass.h"
#include "cluster_pass.h"
#include "checks.h"

extern const target_passes passes;
const target_passes passes = {simd_path::QV_TARGET_NAMESPACE, lanes, &hc0_pass, &cluster_pass,
                               &weights_valid};

}  // namespace QV_TARGET_NAMESPACE
}  // namespace qv
#endif

#include "target_end.h"

// Closes the code of the instruction set that target_begin.h opened.
// No include guard: included once per instruction set.
#if QV_TARGET_COMPILED && (defined(QV_TARGET_AVX512) || defined(QV_TARGET_AVX2))
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif
#undef QV_TARGET_COMPILED
#undef QV_TARGET_NAMESPACE
#undef QV_TARGET_ATTR

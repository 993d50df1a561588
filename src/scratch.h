// Scratch arrays of the core: growable arrays whose large instances are
// mapped on huge pages where the system allows it.
#ifndef QUORVANTIS_SCRATCH_H
#define QUORVANTIS_SCRATCH_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>
#if defined(__linux__)
#include <stdlib.h>
#include <sys/mman.h>
#endif

namespace qv {

// On Linux an array of 2 MB or more is aligned to 2 MB and marked for
// transparent huge pages: a fresh array is then mapped in a few faults
// instead of one per 4 KB page, which on virtual machines costs more than
// the pass that fills it. Elsewhere, or if the hint is refused, it is an
// ordinary allocation. Either way the memory is at least 16-byte aligned;
// code that needs more (streaming stores) aligns its own start within it.
template <class T>
struct scratch_allocator {
    using value_type = T;
    static constexpr std::size_t huge = std::size_t(1) << 21;
    scratch_allocator() = default;
    template <class U>
    scratch_allocator(const scratch_allocator<U>&) {}
    T* allocate(std::size_t count) {
#if defined(__linux__)
        const std::size_t bytes = count * sizeof(T);
        if (bytes >= huge) {
            void* p = nullptr;
            const std::size_t rounded = (bytes + huge - 1) / huge * huge;
            if (posix_memalign(&p, huge, rounded) != 0) throw std::bad_alloc();
            madvise(p, rounded, MADV_HUGEPAGE);  // advice only: failure changes nothing
            return static_cast<T*>(p);
        }
#endif
        return std::allocator<T>().allocate(count);
    }
    void deallocate(T* p, std::size_t count) {
#if defined(__linux__)
        if (count * sizeof(T) >= huge) {
            free(p);
            return;
        }
#endif
        std::allocator<T>().deallocate(p, count);
    }
    // An element made without a value is left uninitialised (resize() then
    // costs no pass over the array); arrays that need zeros are filled
    // explicitly, with assign(count, 0).
    template <class U>
    void construct(U* p) noexcept { ::new (static_cast<void*>(p)) U; }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) { ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...); }
};
template <class T, class U>
bool operator==(const scratch_allocator<T>&, const scratch_allocator<U>&) { return true; }
template <class T, class U>
bool operator!=(const scratch_allocator<T>&, const scratch_allocator<U>&) { return false; }

template <class T>
using scratch = std::vector<T, scratch_allocator<T>>;

}  // namespace qv

#endif

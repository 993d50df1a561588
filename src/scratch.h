// Scratch arrays of the core: growable arrays whose large instances are
// kept across calls (see scratch.cpp).
#ifndef QUORVANTIS_SCRATCH_H
#define QUORVANTIS_SCRATCH_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace qv {

// Large scratch arrays (at least large_scratch_bytes) come from
// scratch.cpp, which maps them on huge pages where the system allows it and
// keeps a few freed ones for the next call of the same shape: a fresh array
// is cleared page by page by the operating system, which on virtual
// machines can cost as much as the pass that fills it. Smaller arrays are
// ordinary allocations. Either way the memory is at least 16-byte aligned;
// code that needs more (streaming stores) aligns its own start within it.
const std::size_t large_scratch_bytes = std::size_t(1) << 18;
void* obtain_large_scratch(std::size_t bytes);        // throws std::bad_alloc
void return_large_scratch(void* p, std::size_t bytes) noexcept;

template <class T>
struct scratch_allocator {
    using value_type = T;
    scratch_allocator() = default;
    template <class U>
    scratch_allocator(const scratch_allocator<U>&) {}
    T* allocate(std::size_t count) {
        if (count > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
        if (count * sizeof(T) >= large_scratch_bytes) return static_cast<T*>(obtain_large_scratch(count * sizeof(T)));
        return std::allocator<T>().allocate(count);
    }
    void deallocate(T* p, std::size_t count) {
        if (count * sizeof(T) >= large_scratch_bytes) return return_large_scratch(p, count * sizeof(T));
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

// Large scratch arrays, and the few freed ones kept for the next call.
//
// A call of a given shape asks for the same sizes each time, so an array
// freed by one call is taken whole by the next call of that shape, and its
// pages are already mapped. Sizes are rounded (to 64 KB, or to whole 2 MB
// huge pages from 2 MB up) so that a returned array's size is known from
// the size that was asked for. At most kept_slots arrays and kept_bytes in
// all are kept; the oldest go first. An allocation that fails first frees
// everything kept, then tries again. What is kept is freed when the library
// is unloaded.
#include "scratch.h"

#include <atomic>
#include <cstdlib>
#if defined(_WIN32)
#include <malloc.h>
#endif
#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace qv {

namespace {

const std::size_t huge_page = std::size_t(1) << 21;
const std::size_t granule = std::size_t(1) << 16;
const std::size_t kept_bytes = std::size_t(32) << 20;
const int kept_slots = 8;

std::size_t rounded_size(std::size_t bytes) {
    const std::size_t unit = bytes >= huge_page ? huge_page : granule;
    return (bytes + unit - 1) / unit * unit;
}

// Memory aligned to 2 MB (64 bytes below that), on Linux marked for
// transparent huge pages: a fresh array is then mapped in a few faults
// instead of one per 4 KB page. nullptr when there is none.
void* map_fresh(std::size_t size) {
    const std::size_t align = size >= huge_page ? huge_page : 64;
#if defined(_WIN32)
    return _aligned_malloc(size, align);
#else
    void* p = nullptr;
    if (posix_memalign(&p, align, size) != 0) return nullptr;
#if defined(__linux__)
    if (size >= huge_page) madvise(p, size, MADV_HUGEPAGE);  // advice only: failure changes nothing
#endif
    return p;
#endif
}

void unmap(void* p) {
#if defined(_WIN32)
    _aligned_free(p);
#else
    std::free(p);
#endif
}

// A lock held only for a few loads and stores (R calls the kernels from one
// thread; the lock keeps the core safe elsewhere). Not std::mutex, which
// some MinGW-w64 toolchains lack.
class spin_lock {
public:
    void lock() {
        while (flag_.test_and_set(std::memory_order_acquire)) {
        }
    }
    void unlock() { flag_.clear(std::memory_order_release); }

private:
    std::atomic_flag flag_ = ATOMIC_FLAG_INIT;
};

struct holding {
    explicit holding(spin_lock& l) : lock(l) { lock.lock(); }
    ~holding() { lock.unlock(); }
    holding(const holding&) = delete;
    holding& operator=(const holding&) = delete;
    spin_lock& lock;
};

class kept_arrays {
public:
    ~kept_arrays() {
        for (int k = 0; k < count_; ++k) unmap(block_[k]);
    }
    // A kept array of exactly `size` bytes, or nullptr.
    void* take(std::size_t size) {
        holding hold(lock_);
        for (int k = count_ - 1; k >= 0; --k) {
            if (size_[k] != size) continue;
            void* p = block_[k];
            remove(k);
            return p;
        }
        return nullptr;
    }
    void keep(void* p, std::size_t size) {
        holding hold(lock_);
        if (size > kept_bytes) return unmap(p);
        while (count_ == kept_slots || total_ + size > kept_bytes) {
            unmap(block_[0]);
            remove(0);
        }
        block_[count_] = p;
        size_[count_] = size;
        ++count_;
        total_ += size;
    }
    void release_all() {
        holding hold(lock_);
        while (count_ > 0) {
            unmap(block_[0]);
            remove(0);
        }
    }

private:
    void remove(int k) {  // keeps the others in the order they were kept
        total_ -= size_[k];
        for (int j = k + 1; j < count_; ++j) {
            block_[j - 1] = block_[j];
            size_[j - 1] = size_[j];
        }
        --count_;
    }
    spin_lock lock_;
    void* block_[kept_slots] = {};
    std::size_t size_[kept_slots] = {};
    int count_ = 0;
    std::size_t total_ = 0;
};

kept_arrays& kept() {
    static kept_arrays arrays;
    return arrays;
}

}  // namespace

void* obtain_large_scratch(std::size_t bytes) {
    if (bytes > static_cast<std::size_t>(-1) - huge_page) throw std::bad_alloc();
    const std::size_t size = rounded_size(bytes);
    if (void* p = kept().take(size)) return p;
    void* p = map_fresh(size);
    if (!p) {
        kept().release_all();
        p = map_fresh(size);
    }
    if (!p) throw std::bad_alloc();
    return p;
}

void return_large_scratch(void* p, std::size_t bytes) noexcept {
    kept().keep(p, rounded_size(bytes));
}

}  // namespace qv

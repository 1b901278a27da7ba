// operator new and delete (plain and nothrow) on malloc and free, with a failure that a test can
// arm per thread.
// Kept apart from any code that allocates, so that no allocation is inlined beside them.
#include "failing_allocation.h"

#include <cstdlib>
#include <new>

namespace {

thread_local long t_allocations_left = 0;
thread_local bool (*t_counts)(const void *) = nullptr;
thread_local const void *t_counts_arg = nullptr;

}  // namespace

void fail_allocation_after(long n, bool (*counts)(const void *arg), const void *arg) {
    t_counts = counts;
    t_counts_arg = arg;
    t_allocations_left = n;
}

bool disarm_allocation_failure() {
    const bool pending = t_allocations_left > 0;
    t_allocations_left = 0;
    return pending;
}

void *operator new(std::size_t size) {
    if (t_allocations_left > 0 && t_counts(t_counts_arg) && --t_allocations_left == 0) throw std::bad_alloc();
    if (void *memory = std::malloc(size != 0 ? size : 1)) return memory;
    throw std::bad_alloc();
}
void *operator new[](std::size_t size) { return operator new(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
    try {
        return operator new(size);
    } catch (std::bad_alloc &) {
        return nullptr;
    }
}
void *operator new[](std::size_t size, const std::nothrow_t &tag) noexcept { return operator new(size, tag); }
void operator delete(void *memory) noexcept { std::free(memory); }
void operator delete[](void *memory) noexcept { std::free(memory); }
void operator delete(void *memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void *memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void *memory, const std::nothrow_t &) noexcept { std::free(memory); }
void operator delete[](void *memory, const std::nothrow_t &) noexcept { std::free(memory); }

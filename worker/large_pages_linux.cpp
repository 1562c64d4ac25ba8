#include "worker/large_pages.hpp"

#include <cstdint>

#include <sys/mman.h>

namespace kesto {

void preferLargePages(void* data, std::size_t size) noexcept {
    constexpr std::uintptr_t hugePage = 2 << 20;
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const auto first = (start + hugePage - 1) & ~(hugePage - 1);
    const auto last = (start + size) & ~(hugePage - 1);
    if (last > first) {
        (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
}

} // namespace kesto

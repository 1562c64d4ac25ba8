#include "worker/large_pages.hpp"

namespace kesto {

// Superpages on macOS come only from mmap with their own flags; ordinary pages serve.
void preferLargePages(void*, std::size_t) noexcept {}

} // namespace kesto

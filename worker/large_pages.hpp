#pragma once

#include <cstddef>

namespace kesto {

// Asks for the buffer to be backed by large pages where the system offers them: a request of
// several megabytes then costs a handful of page faults instead of thousands. Only advice; the
// buffer works the same without it.
void preferLargePages(void* data, std::size_t size) noexcept;

} // namespace kesto

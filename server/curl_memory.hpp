#pragma once

#include <curl/curl.h>

namespace kesto {

// curl_global_init with memory that is zeroed before it goes back to the allocator: libcurl
// builds the request headers, the device credential among them, in buffers it grows and frees.
[[nodiscard]] CURLcode initialiseCurlWithWipedMemory();

} // namespace kesto

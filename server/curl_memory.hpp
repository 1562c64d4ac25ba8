#pragma once

#include <curl/curl.h>

namespace kesto {

// curl_global_init with memory that is zeroed before it goes back to the allocator: libcurl
// builds the request headers, the device credential among them, in buffers it grows and frees.
[[nodiscard]] CURLcode initialiseCurlWithWipedMemory();

// libcurl set up once for the process, with the wiping allocator; every user of libcurl in the
// product calls this first. Throws std::bad_alloc when libcurl cannot start.
void initialiseCurl();

} // namespace kesto

#include "server/tls_trust.hpp"

namespace kesto {

// OpenSSL's default store is the system's (ca-certificates), which libcurl already uses.
std::vector<X509*> platformAnchors() {
    return {};
}

} // namespace kesto

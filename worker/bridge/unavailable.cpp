// Placeholder until the CryptoAPI binding is built: every operation fails through the error
// state, never with a fake success.
#include "worker/bridge/error_state.hpp"
#include "worker/bridge/kst_crypto.h"

#include "core/bytes.hpp"

namespace {

template <class Body> int32_t guarded(Body body) noexcept {
    try {
        body();
        return 1;
    } catch (...) {
        return 0;
    }
}

[[noreturn]] void unavailable() { kesto::bridge::fail("CSP_RUNTIME_UNAVAILABLE", 0); }

} // namespace

extern "C" {

int32_t kst_crypto_ready(void) { return guarded(unavailable); }

int32_t kst_crypto_certificates(kst_crypto_certificate_callback, void*) {
    return guarded(unavailable);
}

int32_t kst_crypto_sign(const uint8_t*, size_t, const char*, uint8_t* pin, size_t pin_length,
                        const uint8_t*, size_t, uint8_t** signature, size_t* signature_length) {
    if (signature != nullptr) {
        *signature = nullptr;
    }
    if (signature_length != nullptr) {
        *signature_length = 0;
    }
    kesto::wipe(pin, pin_length);
    return guarded(unavailable);
}

int32_t kst_crypto_verify(const uint8_t*, size_t, const uint8_t*, size_t, const char*) {
    return guarded(unavailable);
}

} // extern "C"

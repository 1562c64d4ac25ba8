#include "worker/bridge/error_state.hpp"

#include <cstdlib>

#include "core/bytes.hpp"
#include "worker/bridge/kst_crypto.h"

namespace kesto::bridge {
namespace {

// Never cleared by a later success: the state always describes the most recent failure.
thread_local const char* lastCode = "CRYPTO_FAILED";
thread_local std::uint32_t lastNative = 0;

} // namespace

void fail(const char* code, std::uint32_t native) {
    lastCode = code;
    lastNative = native;
    throw Failure{};
}

const char* errorCode() noexcept {
    return lastCode;
}
std::uint32_t nativeCode() noexcept {
    return lastNative;
}

} // namespace kesto::bridge

extern "C" {

const char* kst_crypto_error(void) {
    return kesto::bridge::errorCode();
}

uint32_t kst_crypto_native_error(void) {
    return kesto::bridge::nativeCode();
}

void kst_crypto_free(uint8_t* buffer, size_t length) {
    if (buffer == nullptr) {
        return;
    }
    kesto::wipe(buffer, length);
    std::free(buffer);
}

} // extern "C"

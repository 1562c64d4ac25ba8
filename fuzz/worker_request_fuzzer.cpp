// The worker's handling of one request, from the bytes on standard input to the reply bytes,
// with no CSP present.
#include <cstddef>
#include <cstdint>

#include "worker/crypto_reply.hpp"
#include "worker/crypto_worker.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kesto;
    const Bytes request(data, data + size);
    CryptoReply reply;
    try {
        reply = CryptoWorker::dispatch(request);
    } catch (...) {
        reply = CryptoWorker::failureReply(std::current_exception());
    }
    const auto encoded = CryptoWorker::encodeOrFallback(reply);
    const auto decoded = decodeReply(encoded);
    // Without a CSP nothing can succeed, and a failure carries a code and nothing else.
    if (decoded.ok || !decoded.code || decoded.signature || decoded.certificates) {
        __builtin_trap();
    }
    return 0;
}

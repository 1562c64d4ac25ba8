// The worker's handling of one request, from the bytes on standard input to the reply bytes,
// with no CSP present; and its reader of the request against the library's parser.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/base64.hpp"
#include "core/failure.hpp"
#include "core/json_reader.hpp"
#include "worker/crypto_reply.hpp"
#include "worker/crypto_worker.hpp"

namespace {

using namespace kesto;

std::optional<std::string> textOf(const Json& json, const char* key) {
    const auto found = json.find(key);
    if (found == json.end() || !found->is_string()) {
        return std::nullopt;
    }
    return found->get<std::string>();
}

std::optional<Bytes> decodedOf(const Json& json, const char* key) {
    const auto text = textOf(json, key);
    return text ? base64Decode(*text) : std::nullopt;
}

// Whatever the reader makes of the text, the library's parser (with the same depth bound)
// makes the same of it. The one difference: the library takes a NUL byte outside a text for the
// end of the input, where the reader refuses the text as JSON.
void compareWithLibrary(const Bytes& request) {
    const std::string_view text(reinterpret_cast<const char*>(request.data()), request.size());
    const bool holdsNul = text.find('\0') != std::string_view::npos;
    const auto json = readJSON(text);
    const bool scalar = !json.is_discarded() && !json.is_object() && !json.is_array();
    try {
        const auto read = CryptoWorker::parseRequest(request);
        if (json.is_discarded() || !json.is_object() || read.action != textOf(json, "action") ||
            read.sha256 != textOf(json, "sha256") ||
            read.thumbprint != textOf(json, "thumbprint") || read.pin != textOf(json, "pin") ||
            read.xml != decodedOf(json, "xml") ||
            read.certificate != decodedOf(json, "certificate")) {
            __builtin_trap();
        }
    } catch (const DecodingError&) {
        if (!json.is_discarded() && !scalar && !holdsNul) {
            __builtin_trap();
        }
    } catch (const SignerFailure&) {
        if (!json.is_array()) {
            __builtin_trap();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Bytes request(data, data + size);
    compareWithLibrary(request);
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

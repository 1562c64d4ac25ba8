#include "worker/crypto_worker.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <unistd.h>

#include "core/base64.hpp"
#include "worker/bridge/kst_crypto.h"
#include "worker/certificate_collector.hpp"

namespace kesto::CryptoWorker {
namespace {

constexpr std::string_view fallbackReply = R"({"ok":false,"code":"CRYPTO_FAILED"})";

void writeAll(int output, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto written = ::write(output, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return; // nobody is left to tell
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

} // namespace

std::string formatNative(std::uint32_t native) {
    char text[11];
    std::snprintf(text, sizeof text, "0x%08X", native);
    return text;
}

SignerFailure failure() {
    return SignerFailure(kst_crypto_error(), formatNative(kst_crypto_native_error()));
}

void readRequest(int input, Bytes& buffer) {
    buffer.clear();
    Bytes chunk(readChunkSize);
    WipeOnExit wipeChunk(chunk);
    for (;;) {
        const auto count = ::read(input, chunk.data(), chunk.size());
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::generic_category(), "read request");
        }
        if (count == 0) {
            return;
        }
        // Growing must not leave copies of the request behind in freed memory.
        if (buffer.size() + static_cast<std::size_t>(count) > buffer.capacity()) {
            Bytes larger;
            larger.reserve(
                std::max(buffer.capacity() * 2, buffer.size() + static_cast<std::size_t>(count)));
            larger.assign(buffer.begin(), buffer.end());
            wipe(buffer);
            buffer.swap(larger);
        }
        buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + count);
        if (buffer.size() > maximumRequestSize) {
            throw SignerFailure("REQUEST_TOO_LARGE");
        }
    }
}

CryptoReply dispatch(const Bytes& request) {
    auto json = Json::parse(request.begin(), request.end(), nullptr, false);
    if (json.is_discarded() || !(json.is_object() || json.is_array())) {
        throw DecodingError("request is not JSON");
    }
    if (!json.is_object()) {
        throw SignerFailure("REQUEST_FORMAT");
    }
    const auto action = json.find("action");
    if (action != json.end() && action->is_string()) {
        const auto& name = action->get_ref<const std::string&>();
        if (name == "certificates") {
            return CryptoReply{.ok = true, .certificates = certificates()};
        }
        if (name == "sign") {
            auto signature = sign(json);
            WipeOnExit wipeSignature(signature);
            return CryptoReply{.ok = true, .signature = base64Encode(signature)};
        }
    }
    throw SignerFailure("REQUEST_FORMAT");
}

CryptoReply failureReply(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const SignerFailure& failure) {
        return CryptoReply{.ok = false, .code = failure.code(), .native = failure.native()};
    } catch (...) {
        return CryptoReply{.ok = false, .code = "CRYPTO_FAILED"};
    }
}

std::string encodeOrFallback(const CryptoReply& reply) noexcept {
    try {
        return encodeReply(reply);
    } catch (...) {
        return std::string(fallbackReply);
    }
}

int serve(int input, int output) {
    Bytes request;
    CryptoReply reply;
    try {
        readRequest(input, request);
        reply = dispatch(request);
    } catch (...) {
        reply = failureReply(std::current_exception());
    }
    wipe(request);
    request.clear();
    request.shrink_to_fit();
    writeAll(output, encodeOrFallback(reply));
    return reply.ok ? 0 : 1;
}

void run() {
    std::exit(serve(STDIN_FILENO, STDOUT_FILENO));
}

std::vector<CertificateInfo> certificates() {
    if (kst_crypto_ready() != 1) {
        throw failure();
    }
    CertificateCollector collector;
    if (kst_crypto_certificates(collectCertificate, &collector) != 1) {
        throw failure();
    }
    if (collector.incomplete) {
        throw SignerFailure("CRYPTO_FAILED");
    }
    return std::move(collector.values);
}

Bytes sign(const Json&) {
    if (kst_crypto_ready() != 1) {
        throw failure();
    }
    throw failure();
}

} // namespace kesto::CryptoWorker

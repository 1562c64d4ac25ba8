#include "worker/crypto_worker.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "core/base64.hpp"
#include "core/digest.hpp"
#include "worker/bes_profile.hpp"
#include "worker/bridge/kst_crypto.h"
#include "worker/certificate_collector.hpp"
#include "worker/large_pages.hpp"
#include "worker/memory_guard.hpp"
#include "worker/parent_watch.hpp"

namespace kesto::CryptoWorker {
namespace {

constexpr std::string_view fallbackReply = R"({"ok":false,"code":"CRYPTO_FAILED"})";
constexpr std::size_t maximumCertificateSize = 65'536;

// A malformed sign request is reported as a document mismatch, whatever member is wrong.
template <class Value> const Value& member(const std::optional<Value>& value) {
    if (!value) {
        throw SignerFailure("DOCUMENT_HASH_MISMATCH");
    }
    return *value;
}

// The signature buffer the bridge hands over; kst_crypto_free also zeroes it.
struct BridgeBuffer {
    std::uint8_t* data = nullptr;
    std::size_t size = 0;

    BridgeBuffer() = default;
    BridgeBuffer(const BridgeBuffer&) = delete;
    BridgeBuffer& operator=(const BridgeBuffer&) = delete;
    ~BridgeBuffer() { kst_crypto_free(data, size); }
};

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
    // Reserved once for the largest request: the buffer never moves, so no copy of the request
    // is left behind in freed memory, and pages never written are never resident.
    // Chunks are read straight into it.
    buffer.reserve(maximumRequestSize + readChunkSize);
    preferLargePages(buffer.data(), buffer.capacity());
    for (;;) {
        const auto filled = buffer.size();
        buffer.resize(filled + readChunkSize);
        const auto count = ::read(input, buffer.data() + filled, readChunkSize);
        buffer.resize(filled + static_cast<std::size_t>(std::max<ssize_t>(count, 0)));
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::generic_category(), "read request");
        }
        if (count == 0) {
            return;
        }
        if (buffer.size() > maximumRequestSize) {
            throw SignerFailure("REQUEST_TOO_LARGE");
        }
    }
}

WorkerRequest parseRequest(const Bytes& request) {
    return readWorkerRequest(
        std::string_view(reinterpret_cast<const char*>(request.data()), request.size()));
}

CryptoReply dispatch(WorkerRequest& request) {
    struct WipePin {
        WorkerRequest& request;
        ~WipePin() {
            if (request.pin) {
                wipe(*request.pin);
            }
        }
    } wipePin{request};
    if (request.action) {
        const auto& name = *request.action;
        if (name == "certificates") {
            return CryptoReply{.ok = true, .certificates = certificates()};
        }
        if (name == "inspect") {
            return CryptoReply{.ok = true, .inspection = inspect()};
        }
        if (name == "sign") {
            auto signature = sign(request);
            WipeOnExit wipeSignature(signature);
            return CryptoReply{.ok = true, .signature = base64Encode(signature)};
        }
    }
    throw SignerFailure("REQUEST_FORMAT");
}

CryptoReply dispatch(const Bytes& request) {
    auto json = parseRequest(request);
    return dispatch(json);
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
    const auto release = [&request] {
        wipe(request);
        request.clear();
        request.shrink_to_fit();
    };
    CryptoReply reply;
    try {
        readRequest(input, request);
        auto members = parseRequest(request);
        // The request text is no longer needed: wiped and released before the operation, so
        // that it does not add to the worker's peak memory.
        release();
        reply = dispatch(members);
    } catch (...) {
        reply = failureReply(std::current_exception());
    }
    release();
    writeAll(output, encodeOrFallback(reply));
    return reply.ok ? 0 : 1;
}

void run() {
    refuseInspection(); // before the request, and its PIN, is read
    endWithParent();
    // The reply goes out on a descriptor of its own: what the CSP library writes to standard
    // output lands on standard error, and the reply ends (the reader sees its end) before the
    // library's destructors run, however long they take.
    int reply = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (reply < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        reply = STDOUT_FILENO;
    }
    const int status = serve(STDIN_FILENO, reply);
    ::close(reply);
    std::exit(status);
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

Json inspect() {
    if (kst_crypto_ready() != 1) {
        throw failure();
    }
    InspectionCollector collector;
    if (kst_crypto_inspect(collectInspection, &collector) != 1) {
        throw failure();
    }
    if (collector.incomplete) {
        throw SignerFailure("CRYPTO_FAILED");
    }
    return std::move(collector.values);
}

Bytes sign(const WorkerRequest& request) {
    const auto& document = member(request.xml);
    // Hashed once: the same digest is the bridge's expected one.
    const auto documentHash = sha256(document.data(), document.size());
    if (member(request.sha256) != toHex(documentHash.data(), documentHash.size(), false)) {
        throw SignerFailure("DOCUMENT_HASH_MISMATCH");
    }
    const auto& thumbprint = member(request.thumbprint);
    const auto& pinText = member(request.pin);
    const auto& certificate = member(request.certificate);
    if (certificate.empty() || certificate.size() > maximumCertificateSize) {
        throw SignerFailure("DOCUMENT_HASH_MISMATCH");
    }
    const auto certificateHash = sha1(certificate.data(), certificate.size());
    if (toHex(certificateHash.data(), certificateHash.size(), true) != thumbprint) {
        throw SignerFailure("SIGNER_MISMATCH");
    }

    Bytes pin(pinText.begin(), pinText.end());
    WipeOnExit wipePin(pin);
    BridgeBuffer produced;
    if (kst_crypto_sign(document.data(), document.size(), thumbprint.c_str(), pin.data(),
                        pin.size(), documentHash.data(), documentHash.size(), &produced.data,
                        &produced.size) != 1) {
        throw failure();
    }
    if (produced.data == nullptr || produced.size < 1 ||
        produced.size > BESProfile::maximumSignatureSize) {
        throw failure();
    }
    Bytes signature(produced.data, produced.data + produced.size);
    BESProfile::verify(signature, certificate);
    if (kst_crypto_verify(document.data(), document.size(), signature.data(), signature.size(),
                          thumbprint.c_str()) != 1) {
        throw failure();
    }
    return signature;
}

} // namespace kesto::CryptoWorker

#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/records.hpp"
#include "worker/crypto_reply.hpp"
#include "worker/local_signer.hpp"
#include "worker/own_executable.hpp"

namespace kesto {

// Runs every CSP operation in a short-lived worker: the given executable started with
// "--crypto", one JSON request on its standard input, one reply on its standard output.
class NativeSigner : public LocalSigner {
public:
    static constexpr std::size_t maximumReplySize = 4'194'304;
    static constexpr std::size_t readChunkSize = 65'536;

    // Sees the request buffer (it holds the PIN) right before it is released, on every path.
    using RequestProbe = std::function<void(const std::string& request)>;

    explicit NativeSigner(std::filesystem::path executable = ownExecutable(),
                          std::chrono::milliseconds timeLimit = std::chrono::seconds(45),
                          std::chrono::milliseconds grace = std::chrono::milliseconds(300),
                          std::chrono::milliseconds pollInterval = std::chrono::milliseconds(100),
                          RequestProbe probe = {});

    [[nodiscard]] std::vector<CertificateInfo> certificates(std::stop_token stop) override;
    [[nodiscard]] std::string sign(const Bytes& document, const CertificateInfo& certificate,
                                   const std::string& pin, std::stop_token stop) override;
    // Through the worker's inspection: the certificate listed without a key problem.
    [[nodiscard]] bool keyReachable(const CertificateInfo& certificate,
                                    std::stop_token stop) override;

    // One worker run; returns a reply whose ok is true, throws SignerFailure for a failure
    // reply, CRYPTO_TIMEOUT or RESPONSE_FORMAT, Cancelled, and the platform's errors as they are.
    [[nodiscard]] CryptoReply run(const Json& request, std::stop_token stop) const;

    [[nodiscard]] const std::filesystem::path& executable() const noexcept { return executable_; }

    class RequestStream;
    using RequestWriter = std::function<void(RequestStream&)>;

private:
    struct WipeRequest;

    // Bytes of the document encoded and written at a time (a multiple of three).
    static constexpr std::size_t documentChunk = 3 * 65'536;

    // One worker run with the request written by `writeTo` on the writer's thread.
    [[nodiscard]] CryptoReply exchange(const RequestWriter& writeTo, std::stop_token stop) const;

    const std::filesystem::path executable_;
    const std::chrono::milliseconds timeLimit_;
    const std::chrono::milliseconds grace_;
    const std::chrono::milliseconds pollInterval_;
    const RequestProbe probe_;
};

} // namespace kesto

#pragma once

#include <exception>
#include <string>
#include <vector>

#include "core/failure.hpp"
#include "core/records.hpp"
#include "worker/crypto_reply.hpp"
#include "worker/request_reader.hpp"

namespace kesto::CryptoWorker {

// Largest request the worker reads; a sign request carries an 8 MiB document in Base64.
inline constexpr std::size_t maximumRequestSize = 12'582'912;
inline constexpr std::size_t readChunkSize = 65'536;

// Serves one request from standard input and exits: 0 when the reply is a success, 1 when not.
[[noreturn]] void run();

// The loop without the exit: reads `input` to its end, writes the reply to `output`, returns
// the exit status.
int serve(int input, int output);

// Reads to end of input into `buffer`; throws "REQUEST_TOO_LARGE" once the buffer exceeds the
// limit, std::system_error on a read error.
void readRequest(int input, Bytes& buffer);

// The members of the request; throws DecodingError for text that is not JSON (or a bare
// scalar) and REQUEST_FORMAT for JSON that is not an object.
[[nodiscard]] WorkerRequest parseRequest(const Bytes& request);

// Serves a parsed request; a PIN it carries is wiped on the way out. Throws on every failure.
[[nodiscard]] CryptoReply dispatch(WorkerRequest& request);

// Parses and dispatches one request; throws on every failure.
[[nodiscard]] CryptoReply dispatch(const Bytes& request);

// The failure reply for an error thrown while reading or dispatching.
[[nodiscard]] CryptoReply failureReply(std::exception_ptr error);

// Encodes the reply; a reply that cannot be encoded becomes the fixed CRYPTO_FAILED text.
[[nodiscard]] std::string encodeOrFallback(const CryptoReply& reply) noexcept;

// The bridge's error state of the calling thread as a failure (native always formatted).
[[nodiscard]] SignerFailure failure();

[[nodiscard]] std::vector<CertificateInfo> certificates();
[[nodiscard]] Bytes sign(const WorkerRequest& request);
// Every GOST certificate with a key and why it could not sign now; nothing is signed.
[[nodiscard]] Json inspect();

[[nodiscard]] std::string formatNative(std::uint32_t native);

} // namespace kesto::CryptoWorker

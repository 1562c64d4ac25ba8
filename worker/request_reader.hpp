#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.hpp"

namespace kesto {

// The members of a worker request that the worker reads. A member that is missing, not a text
// or (for the two Base64 members) not strict Base64 is absent. When a key repeats, the last
// one counts, as with any JSON object.
struct WorkerRequest {
    std::optional<std::string> action;
    std::optional<Bytes> xml; // the document, decoded
    std::optional<std::string> sha256;
    std::optional<std::string> thumbprint;
    std::optional<std::string> pin;
    std::optional<Bytes> certificate; // DER, decoded

    WorkerRequest() = default;
    WorkerRequest(WorkerRequest&&) = default;
    WorkerRequest& operator=(WorkerRequest&&) = default;
    WorkerRequest(const WorkerRequest&) = delete;
    WorkerRequest& operator=(const WorkerRequest&) = delete;
    ~WorkerRequest(); // wipes the PIN
};

// Reads the request in one pass without building a JSON tree: the whole text is checked as
// JSON exactly as the library's parser checks it (nesting deeper than maximumJSONDepth
// included), the members above are taken from the top-level object and the Base64 ones are
// decoded straight into their buffers. No block is freed holding a text member (the PIN).
// Throws DecodingError for text that is not JSON or a bare scalar, REQUEST_FORMAT for JSON
// that is not an object.
[[nodiscard]] WorkerRequest readWorkerRequest(std::string_view text);

} // namespace kesto

#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace kesto {

// A failure of the system, identified by a stable upper-case code. Codes cross process and
// module boundaries; the Russian text is chosen from the code only when it is shown.
class SignerFailure : public std::exception {
public:
    explicit SignerFailure(std::string code, std::optional<std::string> native = std::nullopt,
                           std::optional<std::string> detail = std::nullopt);

    const std::string& code() const noexcept { return code_; }
    const std::optional<std::string>& native() const noexcept { return native_; }
    const std::optional<std::string>& detail() const noexcept { return detail_; }

    [[nodiscard]] std::string errorDescription() const;
    const char* what() const noexcept override { return code_.c_str(); }

private:
    std::string code_;
    std::optional<std::string> native_;
    std::optional<std::string> detail_;
};

// A reply of the service with a status outside 200...299.
class APIError : public std::exception {
public:
    APIError(int status, nlohmann::json body);

    int status() const noexcept { return status_; }
    const nlohmann::json& body() const noexcept { return body_; }

    [[nodiscard]] std::string errorDescription() const;
    const char* what() const noexcept override { return "APIError"; }

private:
    int status_;
    nlohmann::json body_; // always an object
};

// The operation was cancelled; it ends silently.
class Cancelled : public std::exception {
public:
    const char* what() const noexcept override { return "cancelled"; }
};

// A record could not be decoded from JSON (missing key, wrong type, bad encoding).
class DecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The user message of a code from the message table, or the generic fallback with the code.
[[nodiscard]] std::string messageForCode(const std::string& code);

// The text the notice line shows for a failure; nullopt for a cancellation.
[[nodiscard]] std::optional<std::string> noticeText(std::exception_ptr error);

// True when the failure is temporary and worth trying again later.
[[nodiscard]] bool transient(std::exception_ptr error);

} // namespace kesto

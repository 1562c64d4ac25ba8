#pragma once

#include <optional>
#include <string>

#include "core/records.hpp"
#include "devkit/devservice/service_state.hpp"

namespace kesto::devservice {

// The string member of a request, or nothing when it is missing or not a string.
[[nodiscard]] inline std::optional<std::string> textField(const Json& request, const char* key) {
    const auto member = request.find(key);
    if (member == request.end() || !member->is_string()) {
        return std::nullopt;
    }
    return member->get<std::string>();
}

[[nodiscard]] inline Reply refusal(int status, std::string error, std::string subject = {}) {
    return Reply{status, Json{{"error", std::move(error)}}, std::move(subject), {}};
}

} // namespace kesto::devservice

#include "agent/computer_name.hpp"

namespace kesto {
namespace {

// Shell-like quoting as systemd writes it: "..." with backslash escapes, or '...' verbatim.
std::string unquote(std::string_view value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
        const char quote = value.front();
        value = value.substr(1, value.size() - 2);
        if (quote == '\'') {
            return std::string(value);
        }
        std::string text;
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (value[i] == '\\' && i + 1 < value.size()) {
                ++i;
            }
            text += value[i];
        }
        return text;
    }
    return std::string(value);
}

} // namespace

std::optional<std::string> prettyHostname(std::string_view machineInfo) {
    constexpr std::string_view key = "PRETTY_HOSTNAME=";
    std::optional<std::string> found;
    while (!machineInfo.empty()) {
        const auto end = machineInfo.find('\n');
        auto line = machineInfo.substr(0, end);
        machineInfo =
            end == std::string_view::npos ? std::string_view{} : machineInfo.substr(end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line.starts_with(key)) {
            found = unquote(line.substr(key.size()));
        }
    }
    if (found && found->empty()) {
        return std::nullopt;
    }
    return found;
}

} // namespace kesto

#pragma once

#include <optional>
#include <string_view>

namespace kesto::devservice {

struct WebFile {
    std::string_view type; // Content-Type
    std::string_view content;
};

// A file of web/ built into the service, by its name ("index.html", "page.js").
[[nodiscard]] std::optional<WebFile> webFile(std::string_view name);

} // namespace kesto::devservice

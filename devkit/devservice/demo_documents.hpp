#pragma once

#include <string>

#include "core/bytes.hpp"

namespace kesto::devservice {

// A small XML document for the demo, naming the device it was sent to.
[[nodiscard]] Bytes demoDocument(int number, const std::string& deviceName);
// "Демонстрационный документ N".
[[nodiscard]] std::string demoDocumentTitle(int number);

} // namespace kesto::devservice

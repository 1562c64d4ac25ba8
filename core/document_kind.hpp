#pragma once

#include <string>

#include "core/bytes.hpp"

namespace kesto {

// The name of an XML document's root element, as written (prefix included), and nothing else
// of its content; empty when the bytes do not start like XML or the name is not UTF-8 text.
[[nodiscard]] std::string documentKind(const Bytes& document);

} // namespace kesto

#pragma once

#include <cstddef>

namespace kesto::bridge {

inline constexpr std::size_t maximumDocumentSize = 8'388'608;
inline constexpr std::size_t maximumSignatureSize = 2'097'152;
inline constexpr std::size_t maximumPinLength = 256;

} // namespace kesto::bridge

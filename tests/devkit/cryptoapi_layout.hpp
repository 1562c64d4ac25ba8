// Constants, sizes and field offsets of the CryptoAPI declarations the bridge and the soft CSP
// each keep, measured in a translation unit of their own (the two cannot share one).
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace kesto::test {

using Layout = std::map<std::string, std::uint64_t>;

Layout bridgeLayout();
Layout softCSPLayout();

} // namespace kesto::test

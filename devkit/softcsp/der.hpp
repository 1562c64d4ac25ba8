// Just enough DER writing for a SignedData.
#pragma once

#include <initializer_list>
#include <string>

#include "devkit/softcsp/soft_csp.hpp"

namespace softcsp::der {

Bytes element(std::uint8_t tag, const Bytes& content);
Bytes sequence(std::initializer_list<Bytes> parts);
// A SET OF, its members sorted by their encodings as DER requires.
Bytes set(std::vector<Bytes> members, std::uint8_t tag = 0x31);
Bytes oid(const std::string& dotted);
Bytes octets(const std::uint8_t* data, std::size_t size);
Bytes integer(long value);

} // namespace softcsp::der

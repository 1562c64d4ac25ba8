#pragma once

#include <string>
#include <vector>

namespace kesto::testing {

// The credential is only ever held masked in a test, so the search cannot find the test's own
// copy.
inline constexpr unsigned char mask = 0x5A;

// A fresh credential-like text, made masked so that it never exists in the clear here.
[[nodiscard]] std::string maskedCredential();

// Copies of the masked text anywhere in the process's writable memory, read through
// /proc/self/mem so that freed blocks can be read as well.
[[nodiscard]] int copiesInMemory(const std::string& hidden);

// The Authorization header line with the masked credential unmasked: the one clear copy.
[[nodiscard]] std::vector<std::string> authorisation(const std::string& hidden);

} // namespace kesto::testing

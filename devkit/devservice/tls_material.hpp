#pragma once

#include <filesystem>

namespace kesto::devservice {

struct TlsMaterial {
    std::filesystem::path caCertificate; // what clients must trust
    std::filesystem::path certificate;   // the server's certificate (PEM)
    std::filesystem::path privateKey;    // the server's key (PEM, owner-only)
};

// Uses the CA and server certificate kept in the directory, making them first when any is
// missing: a CA of its own and a server certificate for 127.0.0.1 and localhost signed by it.
// Keys are written owner-only. Throws std::runtime_error when the material cannot be made.
[[nodiscard]] TlsMaterial prepareTlsMaterial(const std::filesystem::path& directory);

} // namespace kesto::devservice

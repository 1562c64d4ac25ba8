#pragma once

#include <string>

namespace kesto::settings {

// Built-in values; each can be overridden through the environment variable named beside it,
// for development and tests only.

// The service origin, "https://" and a host, no trailing slash (KESTO_SERVICE_ORIGIN).
[[nodiscard]] std::string serviceOrigin();
// An extra trusted CA file for a development service, empty when none (KESTO_CA_FILE).
[[nodiscard]] std::string extraCAFile();
// The vendor's CryptoAPI library (KESTO_CSP_LIBRARY); the file-trust check still applies.
[[nodiscard]] std::string cspLibraryPath();
// Reverse-DNS application identifier, the secret store's service name (KESTO_APP_ID).
[[nodiscard]] std::string applicationIdentifier();
// The seven characters the service puts before every identity credential
// (KESTO_IDENTITY_PREFIX).
[[nodiscard]] std::string identityCredentialPrefix();
// The CSP vendor's download page (KESTO_CSP_DOWNLOAD_URL).
[[nodiscard]] std::string cspDownloadAddress();

} // namespace kesto::settings

#pragma once

#include <string>

namespace kesto::settings {

// Built-in values; each can be overridden through the environment variable named beside it,
// for development and tests only.

// The service origin, "https://" and a host, no trailing slash (KESTO_SERVICE_ORIGIN).
[[nodiscard]] std::string serviceOrigin();
// The organisation's CA file, trusted besides the platform's store: a TLS-inspecting gateway's
// root, or a development service's CA (KESTO_CA_FILE). Without the variable, the built-in
// path below is used when such a file exists there.
[[nodiscard]] std::string extraCAFile();
// Whether the organisation's CA file was named through KESTO_CA_FILE, so that its absence is a
// fault rather than the ordinary case.
[[nodiscard]] bool extraCAFileNamed();
// The built-in place of the organisation's CA file.
[[nodiscard]] std::string defaultOrganisationCAFile();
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

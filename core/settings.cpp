#include "core/settings.hpp"

#include <cstdlib>

#include "core/application_id.hpp"

namespace kesto::settings {
namespace {

std::string valueOr(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    return (value != nullptr && *value != '\0') ? value : fallback;
}

#if defined(__APPLE__)
constexpr const char* organisationCAFile =
    "/Library/Application Support/KESTO Signer/organisation-ca.pem";
constexpr const char* defaultCSPLibrary = "/opt/cprocsp/lib/libcapi20.dylib";
constexpr const char* defaultCSPDownload =
    "https://www.cryptopro.ru/products/csp/downloads#latest_csp50r3_mac";
#elif defined(__aarch64__)
constexpr const char* organisationCAFile = "/etc/kesto-signer/organisation-ca.pem";
constexpr const char* defaultCSPLibrary = "/opt/cprocsp/lib/aarch64/libcapi20.so";
constexpr const char* defaultCSPDownload = "https://www.cryptopro.ru/products/csp/downloads";
#else
constexpr const char* organisationCAFile = "/etc/kesto-signer/organisation-ca.pem";
constexpr const char* defaultCSPLibrary = "/opt/cprocsp/lib/amd64/libcapi20.so";
constexpr const char* defaultCSPDownload = "https://www.cryptopro.ru/products/csp/downloads";
#endif

} // namespace

std::string serviceOrigin() {
    return valueOr("KESTO_SERVICE_ORIGIN", "https://kesto.ru");
}
std::string extraCAFile() {
    return valueOr("KESTO_CA_FILE", organisationCAFile);
}
bool extraCAFileNamed() {
    const char* value = std::getenv("KESTO_CA_FILE");
    return value != nullptr && *value != '\0';
}
std::string defaultOrganisationCAFile() {
    return organisationCAFile;
}
std::string cspLibraryPath() {
    return valueOr("KESTO_CSP_LIBRARY", defaultCSPLibrary);
}
std::string applicationIdentifier() {
    return valueOr("KESTO_APP_ID", kApplicationId);
}
std::string identityCredentialPrefix() {
    return valueOr("KESTO_IDENTITY_PREFIX", "kstid1_");
}
std::string cspDownloadAddress() {
    return valueOr("KESTO_CSP_DOWNLOAD_URL", defaultCSPDownload);
}

} // namespace kesto::settings

#include "server/tls_trust.hpp"

#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

namespace kesto {
namespace {

struct Released {
    CFTypeRef object;
    ~Released() {
        if (object != nullptr) {
            CFRelease(object);
        }
    }
};

void appendCertificate(SecCertificateRef certificate, std::vector<X509*>& anchors) {
    CFDataRef der = SecCertificateCopyData(certificate);
    if (der == nullptr) {
        return;
    }
    Released keep{der};
    const unsigned char* bytes = CFDataGetBytePtr(der);
    if (X509* parsed = d2i_X509(nullptr, &bytes, CFDataGetLength(der))) {
        anchors.push_back(parsed);
    }
}

// A root an administrator or the user marked as trusted: no settings at all mean "trust as
// root"; otherwise one of the settings must say so. Denials and policy-limited entries are not
// taken, since OpenSSL could not keep their limits.
bool trustedAsRoot(SecCertificateRef certificate, SecTrustSettingsDomain domain) {
    CFArrayRef settings = nullptr;
    if (SecTrustSettingsCopyTrustSettings(certificate, domain, &settings) != errSecSuccess ||
        settings == nullptr) {
        return false;
    }
    Released keep{settings};
    const CFIndex count = CFArrayGetCount(settings);
    if (count == 0) {
        return true;
    }
    for (CFIndex i = 0; i < count; ++i) {
        auto entry = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(settings, i));
        if (CFDictionaryContainsKey(entry, kSecTrustSettingsPolicy)) {
            continue;
        }
        auto result =
            static_cast<CFNumberRef>(CFDictionaryGetValue(entry, kSecTrustSettingsResult));
        SInt32 value = kSecTrustSettingsResultTrustRoot; // the default when absent
        if (result != nullptr) {
            CFNumberGetValue(result, kCFNumberSInt32Type, &value);
        }
        if (value == kSecTrustSettingsResultTrustRoot ||
            value == kSecTrustSettingsResultTrustAsRoot) {
            return true;
        }
    }
    return false;
}

} // namespace

// The Keychain's anchors as the platform's own evaluation sees them: the system's roots and the
// roots an administrator or the user installed and trusted.
std::vector<X509*> platformAnchors() {
    std::vector<X509*> anchors;
    CFArrayRef system = nullptr;
    if (SecTrustCopyAnchorCertificates(&system) == errSecSuccess && system != nullptr) {
        Released keep{system};
        for (CFIndex i = 0; i < CFArrayGetCount(system); ++i) {
            appendCertificate(static_cast<SecCertificateRef>(
                                  const_cast<void*>(CFArrayGetValueAtIndex(system, i))),
                              anchors);
        }
    }
    for (const auto domain : {kSecTrustSettingsDomainAdmin, kSecTrustSettingsDomainUser}) {
        CFArrayRef installed = nullptr;
        if (SecTrustSettingsCopyCertificates(domain, &installed) != errSecSuccess ||
            installed == nullptr) {
            continue;
        }
        Released keep{installed};
        for (CFIndex i = 0; i < CFArrayGetCount(installed); ++i) {
            auto certificate = static_cast<SecCertificateRef>(
                const_cast<void*>(CFArrayGetValueAtIndex(installed, i)));
            if (trustedAsRoot(certificate, domain)) {
                appendCertificate(certificate, anchors);
            }
        }
    }
    return anchors;
}

} // namespace kesto

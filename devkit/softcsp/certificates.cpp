// Store handles, enumeration, search, properties and display names.
#include <cstring>
#include <string>
#include <strings.h>

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include "devkit/softcsp/soft_csp.hpp"

using namespace softcsp;

namespace {

// Every flag the reference gives CertOpenStore: the open flags, one location, and the two
// system-store flags at the top.
constexpr DWORD storeOpenFlags = 0x0000FFF7u;
constexpr DWORD systemStoreFlags = 0xC0000000u;
constexpr DWORD nameFlags = CERT_NAME_ISSUER_FLAG | 0x00000002u /* search all names */ |
                            CERT_NAME_DISABLE_IE4_UTF8_FLAG | 0x00200000u /* punycode */;

// Where the next search starts: after `previous`, which the caller hands back to be released.
std::size_t startAfter(Store& store, PCCERT_CONTEXT previous) {
    if (previous == nullptr) {
        return 0;
    }
    const Certificate& certificate = certificateOf(previous);
    std::size_t index = 0;
    while (index < store.certificates.size() && store.certificates[index].get() != &certificate) {
        ++index;
    }
    releaseContext(previous);
    return index + 1;
}

// The first of common name, unit, organisation, e-mail in the subject; then an e-mail from the
// alternative names; else nothing.
std::string simpleDisplayName(X509* x509) {
    const X509_NAME* subject = X509_get_subject_name(x509);
    for (const int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName,
                          NID_pkcs9_emailAddress}) {
        const int index = X509_NAME_get_index_by_NID(subject, nid, -1);
        if (index < 0) {
            continue;
        }
        unsigned char* utf8 = nullptr;
        const int length = ASN1_STRING_to_UTF8(
            &utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
        if (length < 0) {
            continue;
        }
        std::string text(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length));
        OPENSSL_free(utf8);
        return text;
    }
    auto* names =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x509, NID_subject_alt_name, nullptr, nullptr));
    std::string text;
    for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        if (name->type == GEN_EMAIL) {
            text.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.rfc822Name)),
                        static_cast<std::size_t>(ASN1_STRING_length(name->d.rfc822Name)));
            break;
        }
    }
    GENERAL_NAMES_free(names);
    return text;
}

std::u32string decodeUTF8(const std::string& text) {
    std::u32string result;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const int extra = lead < 0x80 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
        char32_t value = extra == 0 ? lead : lead & (0x3F >> extra);
        ++i;
        for (int k = 0; k < extra && i < text.size(); ++k, ++i) {
            value = (value << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
        }
        result += value;
    }
    return result;
}

} // namespace

// The encoding type is not used by a system store, whatever it holds.
SOFTCSP_EXPORT HCERTSTORE CertOpenStore(LPCSTR provider, DWORD, HCRYPTPROV_LEGACY legacyProvider,
                                        DWORD flags, const void* parameter) {
    HCERTSTORE result = nullptr;
    guarded([&] {
        if (provider != CERT_STORE_PROV_SYSTEM_A || parameter == nullptr || legacyProvider != 0 ||
            (flags & CERT_SYSTEM_STORE_LOCATION_MASK) != CERT_SYSTEM_STORE_CURRENT_USER ||
            (flags & ~(storeOpenFlags | CERT_SYSTEM_STORE_LOCATION_MASK | systemStoreFlags)) != 0 ||
            (flags & (CERT_STORE_DELETE_FLAG | CERT_STORE_CREATE_NEW_FLAG)) != 0) {
            throw Error{invalidArgument};
        }
        if (strcasecmp(static_cast<const char*>(parameter), "MY") != 0) {
            throw Error{errorFileNotFound};
        }
        result = openDirectory(storeDirectory());
        return true;
    });
    return result;
}

SOFTCSP_EXPORT BOOL CertCloseStore(HCERTSTORE handle, DWORD flags) {
    return guarded([&] {
        if ((flags & ~(CERT_CLOSE_STORE_FORCE_FLAG | CERT_CLOSE_STORE_CHECK_FLAG)) != 0) {
            throw Error{invalidArgument};
        }
        releaseStore(&storeOf(handle));
        return true;
    });
}

SOFTCSP_EXPORT PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE handle,
                                                          PCCERT_CONTEXT previous) {
    PCCERT_CONTEXT result = nullptr;
    guarded([&] {
        Store& store = storeOf(handle);
        const std::size_t index = startAfter(store, previous);
        if (index >= store.certificates.size()) {
            throw Error{notFound};
        }
        // A token taken out while its certificates are read.
        if (const DWORD fault = store.certificates[index]->settings.enumError; fault != 0) {
            throw Error{fault};
        }
        result = handOut(*store.certificates[index]);
        return true;
    });
    return result;
}

SOFTCSP_EXPORT PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE handle, DWORD encoding,
                                                         DWORD findFlags, DWORD findType,
                                                         const void* parameter,
                                                         PCCERT_CONTEXT previous) {
    PCCERT_CONTEXT result = nullptr;
    guarded([&] {
        Store& store = storeOf(handle);
        const auto* hash = static_cast<const CRYPT_HASH_BLOB*>(parameter);
        // A hash search takes no find flags and needs the certificate encoding.
        if (findType != CERT_FIND_SHA1_HASH || hash == nullptr || findFlags != 0 ||
            (encoding & X509_ASN_ENCODING) == 0) {
            if (previous != nullptr) {
                releaseContext(previous);
            }
            throw Error{invalidArgument};
        }
        for (std::size_t index = startAfter(store, previous); index < store.certificates.size();
             ++index) {
            const auto& certificate = *store.certificates[index];
            if (hash->cbData == certificate.sha1.size() &&
                std::memcmp(hash->pbData, certificate.sha1.data(), hash->cbData) == 0) {
                result = handOut(*store.certificates[index]);
                return true;
            }
        }
        throw Error{notFound};
    });
    return result;
}

SOFTCSP_EXPORT BOOL CertFreeCertificateContext(PCCERT_CONTEXT context) {
    if (context != nullptr) {
        releaseContext(context);
    }
    return 1;
}

SOFTCSP_EXPORT BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT context, DWORD property,
                                                      void* data, DWORD* size) {
    return guarded([&] {
        const Certificate& certificate = certificateOf(context);
        if (size == nullptr) {
            throw Error{invalidArgument};
        }
        Bytes value;
        if (property == CERT_SHA1_HASH_PROP_ID) {
            value.assign(certificate.sha1.begin(), certificate.sha1.end());
        } else if (property == CERT_KEY_PROV_INFO_PROP_ID && !certificate.keyPath.empty()) {
            // One block: the record, then its two names as wide text.
            const std::wstring container(certificate.name.begin(), certificate.name.end());
            const std::wstring provider = L"Soft CSP";
            const std::size_t names = (container.size() + provider.size() + 2) * sizeof(WCHAR);
            value.resize(sizeof(CRYPT_KEY_PROV_INFO) + names);
            if (data != nullptr && *size >= value.size()) {
                auto* info = static_cast<CRYPT_KEY_PROV_INFO*>(data);
                auto* text = reinterpret_cast<WCHAR*>(static_cast<BYTE*>(data) +
                                                      sizeof(CRYPT_KEY_PROV_INFO));
                *info = CRYPT_KEY_PROV_INFO{};
                info->pwszContainerName = text;
                std::wmemcpy(text, container.c_str(), container.size() + 1);
                info->pwszProvName = text + container.size() + 1;
                std::wmemcpy(info->pwszProvName, provider.c_str(), provider.size() + 1);
                info->dwProvType = 80;
                info->dwKeySpec = certificate.settings.keySpec;
                *size = static_cast<DWORD>(value.size());
                return true;
            }
        } else {
            throw Error{notFound};
        }
        if (data == nullptr) {
            *size = static_cast<DWORD>(value.size());
            return true;
        }
        if (*size < value.size()) {
            *size = static_cast<DWORD>(value.size());
            throw Error{errorMoreData};
        }
        std::memcpy(data, value.data(), value.size());
        *size = static_cast<DWORD>(value.size());
        return true;
    });
}

SOFTCSP_EXPORT DWORD CertGetNameStringW(PCCERT_CONTEXT context, DWORD type, DWORD flags, void*,
                                        LPWSTR buffer, DWORD capacity) {
    DWORD result = 1;
    const BOOL named = guarded([&] {
        const Certificate& certificate = certificateOf(context);
        std::u32string name;
        if ((flags & ~nameFlags) != 0) {
            throw Error{invalidArgument};
        }
        if ((flags & CERT_NAME_ISSUER_FLAG) != 0) {
            throw Error{invalidArgument}; // the stand-in names subjects only
        }
        if (type == CERT_NAME_SIMPLE_DISPLAY_TYPE) {
            name = decodeUTF8(simpleDisplayName(certificate.x509));
        }
        const auto needed = static_cast<DWORD>(name.size() + 1);
        if (buffer == nullptr || capacity == 0) {
            result = needed;
            return true;
        }
        // A short buffer receives what fits, still terminated.
        const DWORD count = std::min(needed, capacity);
        for (DWORD i = 0; i + 1 < count; ++i) {
            buffer[i] = static_cast<WCHAR>(name[i]);
        }
        buffer[count - 1] = 0;
        result = count;
        return true;
    });
    // A failure still answers with an empty, terminated name.
    if (!named && buffer != nullptr && capacity != 0) {
        buffer[0] = 0;
    }
    return result;
}

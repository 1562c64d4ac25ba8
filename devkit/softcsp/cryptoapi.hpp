// What the soft CSP exports, declared from the public CryptoAPI reference as a 64-bit Unix
// provider lays it out: DWORD and BOOL of 32 bits, pointers and handles of 64, wchar_t of 32.
// Deliberately not shared with the bridge: a wrong constant or field on one side must make the
// two disagree, not cancel out.
#pragma once

#include <cstddef>
#include <cstdint>

namespace softcsp::capi {

using DWORD = std::uint32_t;
using BOOL = std::int32_t;
using LONG = std::int32_t;
using BYTE = std::uint8_t;
using WCHAR = wchar_t;
using LPCSTR = const char*;
using LPWSTR = WCHAR*;
using HCERTSTORE = void*;
using HCERTCHAINENGINE = void*;
// Provider handles are pointer-sized integers, not pointers.
using HCRYPTPROV = std::uintptr_t;
using HCRYPTPROV_LEGACY = HCRYPTPROV;
using HCRYPTPROV_OR_NCRYPT_KEY_HANDLE = HCRYPTPROV;

// One 64-bit tick count split into halves, joined as (high << 32) | low. The halves keep the
// alignment at 4, so the structure may sit where a 64-bit integer could not.
struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};
using LPFILETIME = FILETIME*;

// CRYPT_INTEGER_BLOB, CERT_NAME_BLOB, CRYPT_HASH_BLOB, CRYPT_OBJID_BLOB, CRYPT_ATTR_BLOB.
struct CRYPTOAPI_BLOB {
    // Counts bytes, not elements. Four bytes of padding follow it, so that the pointer lands at
    // offset 8 and the blob takes 16 bytes.
    DWORD cbData;
    BYTE* pbData;
};

using CRYPT_HASH_BLOB = CRYPTOAPI_BLOB;
using CRYPT_ATTR_BLOB = CRYPTOAPI_BLOB;

struct CRYPT_BIT_BLOB {
    DWORD cbData;
    BYTE* pbData;
    // How many low bits of the last byte do not belong to the bit string: 0 when the length is a
    // whole number of bytes.
    DWORD cUnusedBits;
};

struct CRYPT_ALGORITHM_IDENTIFIER {
    char* pszObjId;
    // The parameters in encoded form, as they stand in the certificate or message.
    CRYPTOAPI_BLOB Parameters;
};

struct CERT_PUBLIC_KEY_INFO {
    CRYPT_ALGORITHM_IDENTIFIER Algorithm;
    CRYPT_BIT_BLOB PublicKey;
};

struct CERT_EXTENSION {
    char* pszObjId;
    BOOL fCritical;
    CRYPTOAPI_BLOB Value;
};

// Field order and widths are the binary contract with the caller. Here Issuer starts at 48, the
// two times at 64 and 72, Subject at 80, the key at 96 and cExtension at 192, for 208 bytes in
// all; an inserted or resized field shifts everything behind it.
struct CERT_INFO {
    DWORD dwVersion;
    // CryptoAPI keeps integers least significant byte first, the reverse of their DER content.
    CRYPTOAPI_BLOB SerialNumber;
    CRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm;
    CRYPTOAPI_BLOB Issuer;
    FILETIME NotBefore;
    FILETIME NotAfter;
    CRYPTOAPI_BLOB Subject;
    CERT_PUBLIC_KEY_INFO SubjectPublicKeyInfo;
    CRYPT_BIT_BLOB IssuerUniqueId;
    CRYPT_BIT_BLOB SubjectUniqueId;
    DWORD cExtension;
    CERT_EXTENSION* rgExtension;
};

// Callers hold a pointer to this structure as their certificate handle, and certificateOf turns it
// back into the provider's own Certificate.
struct CERT_CONTEXT {
    DWORD dwCertEncodingType;
    BYTE* pbCertEncoded;
    DWORD cbCertEncoded;
    CERT_INFO* pCertInfo;
    HCERTSTORE hCertStore;
};
using PCCERT_CONTEXT = const CERT_CONTEXT*;

// cbData and dwFlags share one eight-byte slot after the pointer, giving 24 bytes without tail
// padding.
struct CRYPT_KEY_PROV_PARAM {
    DWORD dwParam;
    BYTE* pbData;
    DWORD cbData;
    DWORD dwFlags;
};

struct CRYPT_KEY_PROV_INFO {
    // With WCHAR at 32 bits, each character of these names takes four bytes, not the two of a
    // Windows build.
    WCHAR* pwszContainerName;
    WCHAR* pwszProvName;
    DWORD dwProvType;
    DWORD dwFlags;
    DWORD cProvParam;
    CRYPT_KEY_PROV_PARAM* rgProvParam;
    DWORD dwKeySpec;
};

struct CERT_TRUST_STATUS {
    // A set of CERT_TRUST bits combined with OR, so several errors can be present at once; 0 means
    // none.
    DWORD dwErrorStatus;
    DWORD dwInfoStatus;
};

struct CERT_ENHKEY_USAGE {
    DWORD cUsageIdentifier;
    char** rgpszUsageIdentifier;
};

struct CERT_USAGE_MATCH {
    // How the listed usages combine: 0 for AND, 1 for OR. Chain building refuses larger values.
    DWORD dwType;
    CERT_ENHKEY_USAGE Usage;
};

// The reference's two forms: the first two fields, or all of them.
struct CERT_CHAIN_PARA {
    // Tells which form the caller passed, so it has to be checked before a field beyond
    // RequestedUsage is read.
    DWORD cbSize;
    CERT_USAGE_MATCH RequestedUsage;
    CERT_USAGE_MATCH RequestedIssuancePolicy;
    DWORD dwUrlRetrievalTimeout; // milliseconds; 0: the provider's default
    BOOL fCheckRevocationFreshnessTime;
    DWORD dwRevocationFreshnessTime;
    FILETIME* pftCacheResync;
    void* pStrongSignPara;
    DWORD dwStrongSignFlags;
};
// Comes to 32 bytes: cbSize and its padding take 8, and RequestedUsage takes 24. The full form is
// 96, so the two sizes cannot be confused.
inline constexpr DWORD chainParaShortSize = offsetof(CERT_CHAIN_PARA, RequestedIssuancePolicy);

// Chain building fills the size, the context and the error status; the remaining fields stay zero
// or null from value-initialisation.
struct CERT_CHAIN_ELEMENT {
    DWORD cbSize;
    PCCERT_CONTEXT pCertContext;
    CERT_TRUST_STATUS TrustStatus;
    void* pRevocationInfo;
    CERT_ENHKEY_USAGE* pIssuanceUsage;
    CERT_ENHKEY_USAGE* pApplicationUsage;
    const WCHAR* pwszExtendedErrorInfo;
};

struct CERT_SIMPLE_CHAIN {
    DWORD cbSize;
    CERT_TRUST_STATUS TrustStatus;
    DWORD cElement;
    // An array of cElement pointers, not of elements. The end certificate comes first and its
    // issuers follow.
    CERT_CHAIN_ELEMENT** rgpElement;
    void* pTrustListInfo;
    BOOL fHasRevocationFreshnessTime;
    DWORD dwRevocationFreshnessTime;
};

struct GUID {
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];
};

// The trust status needs only 4-byte alignment, so it follows cbSize directly and rgpChain falls
// at 16. ChainId ends at 68 and tail padding brings the size to 72.
struct CERT_CHAIN_CONTEXT {
    DWORD cbSize;
    CERT_TRUST_STATUS TrustStatus;
    DWORD cChain;
    CERT_SIMPLE_CHAIN** rgpChain;
    DWORD cLowerQualityChainContext;
    const CERT_CHAIN_CONTEXT** rgpLowerQualityChainContext;
    BOOL fHasRevocationFreshnessTime;
    DWORD dwRevocationFreshnessTime;
    DWORD dwCreateFlags;
    GUID ChainId;
};
using PCCERT_CHAIN_CONTEXT = const CERT_CHAIN_CONTEXT*;

struct CERT_CHAIN_POLICY_PARA {
    DWORD cbSize;
    // The policy check accepts only 0 here.
    DWORD dwFlags;
    void* pvExtraPolicyPara;
};

struct CERT_CHAIN_POLICY_STATUS {
    // Set by the caller before the call; a size other than that of the whole structure is refused.
    DWORD cbSize;
    DWORD dwError;
    // Signed because -1 stands for no particular chain or element.
    LONG lChainIndex;
    LONG lElementIndex;
    void* pvExtraPolicyStatus;
};

struct CRYPT_ATTRIBUTE {
    char* pszObjId;
    DWORD cValue;
    // An array of cValue blobs, each one encoded attribute value.
    CRYPTOAPI_BLOB* rgValue;
};

// The reference's two forms: without or with the CMS fields from HashEncryptionAlgorithm on.
struct CRYPT_SIGN_MESSAGE_PARA {
    DWORD cbSize;
    DWORD dwMsgEncodingType;
    PCCERT_CONTEXT pSigningCert;
    CRYPT_ALGORITHM_IDENTIFIER HashAlgorithm;
    void* pvHashAuxInfo;
    DWORD cMsgCert;
    PCCERT_CONTEXT* rgpMsgCert;
    DWORD cMsgCrl;
    const void** rgpMsgCrl;
    DWORD cAuthAttr;
    CRYPT_ATTRIBUTE* rgAuthAttr;
    DWORD cUnauthAttr;
    CRYPT_ATTRIBUTE* rgUnauthAttr;
    DWORD dwFlags;
    DWORD dwInnerContentType;
    CRYPT_ALGORITHM_IDENTIFIER HashEncryptionAlgorithm;
    void* pvHashEncryptionAuxInfo;
};
// Comes to 120 bytes: dwFlags and dwInnerContentType fill 112 to 120 exactly, so no padding
// separates the two forms. The full form is 152.
inline constexpr DWORD signParaShortSize =
    offsetof(CRYPT_SIGN_MESSAGE_PARA, HashEncryptionAlgorithm);

using GetSignerCertificate = PCCERT_CONTEXT (*)(void* argument, DWORD encoding, CERT_INFO* signerId,
                                                void* messageStore);

// The reference's two forms: without or with the strong-signature parameters.
struct CRYPT_VERIFY_MESSAGE_PARA {
    DWORD cbSize;
    DWORD dwMsgAndCertEncodingType;
    HCRYPTPROV_LEGACY hCryptProv;
    GetSignerCertificate pfnGetSignerCertificate;
    void* pvGetArg;
    const void* pStrongSignPara;
};
// Comes to 32 bytes against 40 for the full form, the difference being the one trailing pointer.
inline constexpr DWORD verifyParaShortSize = offsetof(CRYPT_VERIFY_MESSAGE_PARA, pStrongSignPara);

// Encodings.
inline constexpr DWORD X509_ASN_ENCODING = 0x00000001;
// Lies in the upper half, so both encodings fit in one DWORD: 0x00000001 | 0x00010000 =
// 0x00010001.
inline constexpr DWORD PKCS_7_ASN_ENCODING = 0x00010000;

// Stores.
inline const char* const CERT_STORE_PROV_SYSTEM_A = reinterpret_cast<const char*>(9);
inline constexpr DWORD CERT_STORE_NO_CRYPT_RELEASE_FLAG = 0x00000001;
inline constexpr DWORD CERT_STORE_SET_LOCALIZED_NAME_FLAG = 0x00000002;
inline constexpr DWORD CERT_STORE_DEFER_CLOSE_UNTIL_LAST_FREE_FLAG = 0x00000004;
inline constexpr DWORD CERT_STORE_DELETE_FLAG = 0x00000010;
inline constexpr DWORD CERT_STORE_UNSAFE_PHYSICAL_FLAG = 0x00000020;
inline constexpr DWORD CERT_STORE_SHARE_STORE_FLAG = 0x00000040;
inline constexpr DWORD CERT_STORE_SHARE_CONTEXT_FLAG = 0x00000080;
inline constexpr DWORD CERT_STORE_MANIFOLD_FLAG = 0x00000100;
inline constexpr DWORD CERT_STORE_ENUM_ARCHIVED_FLAG = 0x00000200;
inline constexpr DWORD CERT_STORE_UPDATE_KEYID_FLAG = 0x00000400;
inline constexpr DWORD CERT_STORE_BACKUP_RESTORE_FLAG = 0x00000800;
inline constexpr DWORD CERT_STORE_MAXIMUM_ALLOWED_FLAG = 0x00001000;
inline constexpr DWORD CERT_STORE_CREATE_NEW_FLAG = 0x00002000;
inline constexpr DWORD CERT_STORE_OPEN_EXISTING_FLAG = 0x00004000;
inline constexpr DWORD CERT_STORE_READONLY_FLAG = 0x00008000;
// Separates the store location from the option bits: 0x00014000 & 0x00FF0000 gives CURRENT_USER,
// and the 0x4000 left over is OPEN_EXISTING.
inline constexpr DWORD CERT_SYSTEM_STORE_LOCATION_MASK = 0x00FF0000;
inline constexpr DWORD CERT_SYSTEM_STORE_CURRENT_USER = 0x00010000;
// Belongs to the flags for closing a store. The value equals CERT_STORE_NO_CRYPT_RELEASE_FLAG, so
// the two sets must not be mixed.
inline constexpr DWORD CERT_CLOSE_STORE_FORCE_FLAG = 0x00000001;
inline constexpr DWORD CERT_CLOSE_STORE_CHECK_FLAG = 0x00000002;

// Properties, searches, names.
inline constexpr DWORD CERT_KEY_PROV_INFO_PROP_ID = 2;
// Property identifiers are plain numbers, not bits, and cannot be combined with OR.
inline constexpr DWORD CERT_SHA1_HASH_PROP_ID = 3;
inline constexpr DWORD CERT_FIND_SHA1_HASH = 0x00010000;
inline constexpr DWORD CERT_NAME_SIMPLE_DISPLAY_TYPE = 4;
inline constexpr DWORD CERT_NAME_ISSUER_FLAG = 0x00000001;
inline constexpr DWORD CERT_NAME_DISABLE_IE4_UTF8_FLAG = 0x00010000;

// Chains.
inline constexpr DWORD CERT_CHAIN_CACHE_END_CERT = 0x00000001;
inline constexpr DWORD CERT_CHAIN_THREAD_STORE_SYNC = 0x00000002;
inline constexpr DWORD CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL = 0x00000004;
inline constexpr DWORD CERT_CHAIN_USE_LOCAL_MACHINE_STORE = 0x00000008;
inline constexpr DWORD CERT_CHAIN_ENABLE_CACHE_AUTO_UPDATE = 0x00000010;
inline constexpr DWORD CERT_CHAIN_ENABLE_SHARE_STORE = 0x00000020;
inline constexpr DWORD CERT_CHAIN_DISABLE_PASS1_QUALITY_FILTERING = 0x00000040;
inline constexpr DWORD CERT_CHAIN_RETURN_LOWER_QUALITY_CONTEXTS = 0x00000080;
inline constexpr DWORD CERT_CHAIN_DISABLE_AUTH_ROOT_AUTO_UPDATE = 0x00000100;
inline constexpr DWORD CERT_CHAIN_TIMESTAMP_TIME = 0x00000200;
inline constexpr DWORD CERT_CHAIN_DISABLE_AIA = 0x00002000;
inline constexpr DWORD CERT_CHAIN_REVOCATION_CHECK_OCSP_CERT = 0x04000000;
inline constexpr DWORD CERT_CHAIN_REVOCATION_ACCUMULATIVE_TIMEOUT = 0x08000000;
// This and the next two flags choose which certificates are checked for revocation. They are
// separate bits, yet chain building accepts at most one.
inline constexpr DWORD CERT_CHAIN_REVOCATION_CHECK_END_CERT = 0x10000000;
inline constexpr DWORD CERT_CHAIN_REVOCATION_CHECK_CHAIN = 0x20000000;
inline constexpr DWORD CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT = 0x40000000;
inline constexpr DWORD CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY = 0x80000000;
// A small integer in a string pointer's place: it must be compared by value and not read as text.
inline const char* const CERT_CHAIN_POLICY_BASE = reinterpret_cast<const char*>(1);
inline constexpr void* HCCE_CURRENT_USER = nullptr;
// const rather than constexpr, because casting an integer to a pointer is not a constant
// expression; the null engine above needs no such cast.
inline void* const HCCE_LOCAL_MACHINE = reinterpret_cast<void*>(1);

inline constexpr DWORD CERT_TRUST_NO_ERROR = 0x00000000;
inline constexpr DWORD CERT_TRUST_IS_NOT_TIME_VALID = 0x00000001;
inline constexpr DWORD CERT_TRUST_IS_REVOKED = 0x00000004;
inline constexpr DWORD CERT_TRUST_IS_NOT_SIGNATURE_VALID = 0x00000008;
inline constexpr DWORD CERT_TRUST_IS_UNTRUSTED_ROOT = 0x00000020;
inline constexpr DWORD CERT_TRUST_REVOCATION_STATUS_UNKNOWN = 0x00000040;
inline constexpr DWORD CERT_TRUST_IS_PARTIAL_CHAIN = 0x00010000;
// Set together with CERT_TRUST_REVOCATION_STATUS_UNKNOWN when a revocation check gets no answer:
// 0x01000000 | 0x40 = 0x01000040.
inline constexpr DWORD CERT_TRUST_IS_OFFLINE_REVOCATION = 0x01000000;

// The flags of CERT_CHAIN_POLICY_PARA: the reference's ignore flags.
inline constexpr DWORD CERT_CHAIN_POLICY_KNOWN_FLAGS = 0x0000FFFF;

// Keys and messages.
inline constexpr DWORD CRYPT_ACQUIRE_CACHE_FLAG = 0x00000001;
inline constexpr DWORD CRYPT_ACQUIRE_USE_PROV_INFO_FLAG = 0x00000002;
inline constexpr DWORD CRYPT_ACQUIRE_COMPARE_KEY_FLAG = 0x00000004;
inline constexpr DWORD CRYPT_ACQUIRE_NO_HEALING = 0x00000008;
inline constexpr DWORD CRYPT_ACQUIRE_SILENT_FLAG = 0x00000040;
inline constexpr DWORD CRYPT_ACQUIRE_WINDOW_HANDLE_FLAG = 0x00000080;
// Covers three bits, 0x10000, 0x20000 and 0x40000.
inline constexpr DWORD CRYPT_ACQUIRE_NCRYPT_KEY_FLAGS_MASK = 0x00070000;
// Key kinds are plain values, not flags, so they are tested for equality.
inline constexpr DWORD AT_KEYEXCHANGE = 1;
inline constexpr DWORD AT_SIGNATURE = 2;
inline constexpr DWORD PP_KEYEXCHANGE_PIN = 32;
inline constexpr DWORD PP_SIGNATURE_PIN = 33;
inline constexpr DWORD CRYPT_MESSAGE_BARE_CONTENT_OUT_FLAG = 0x00000001;
inline constexpr DWORD CRYPT_MESSAGE_ENCAPSULATED_CONTENT_OUT_FLAG = 0x00000002;
inline constexpr DWORD CRYPT_MESSAGE_KEYID_SIGNER_FLAG = 0x00000004;
inline constexpr DWORD CRYPT_MESSAGE_SILENT_KEYSET_FLAG = 0x00000040;
inline constexpr DWORD CMSG_HASHED = 5; // the highest inner content type the reference names

} // namespace softcsp::capi

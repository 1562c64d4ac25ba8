/* The part of CryptoAPI the bridge calls, declared from the public documentation with the
 * layouts the vendor uses on 64-bit macOS and Linux: 32-bit DWORD and BOOL, 64-bit pointers and
 * handles, 32-bit wchar_t. Only what the sixteen functions take is declared. */
#ifndef KESTO_CAPI_H
#define KESTO_CAPI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Fixed widths matter because `long` has 64 bits on these platforms; a wider DWORD would shift the
   fields of the structures below and the library would read them wrongly. */
typedef uint32_t DWORD;
typedef int32_t BOOL;
typedef int32_t LONG;
typedef uint8_t BYTE;
typedef char* LPSTR;
typedef const char* LPCSTR;
/* Four bytes per character here, not two as on Windows, so character counts must be multiplied by
   sizeof(WCHAR) to get bytes. */
typedef wchar_t WCHAR;
typedef WCHAR* LPWSTR;
typedef uintptr_t ULONG_PTR;

typedef void* HCERTSTORE;
typedef void* HCERTCHAINENGINE;
typedef ULONG_PTR HCRYPTPROV;
typedef ULONG_PTR HCRYPTPROV_LEGACY;
typedef ULONG_PTR HCRYPTPROV_OR_NCRYPT_KEY_HANDLE;

/* Together the halves count 100-nanosecond steps since 1601, as (high << 32) | low. The structure
   is only 4-byte aligned, so join the halves by arithmetic rather than by casting the pointer. */
typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME, *LPFILETIME;

/* The pointer needs 8-byte alignment, so four bytes of padding follow the count and the structure
   takes 16 bytes. As an integer, such as a serial number, the data runs from the least significant
   byte. */
typedef struct _CRYPTOAPI_BLOB {
    DWORD cbData;
    BYTE* pbData;
} CRYPT_INTEGER_BLOB, CRYPT_OBJID_BLOB, CERT_NAME_BLOB, CRYPT_HASH_BLOB, CRYPT_ATTR_BLOB,
    CRYPT_DATA_BLOB;

typedef struct _CRYPT_BIT_BLOB {
    DWORD cbData;
    BYTE* pbData;
    /* Counts the bits to ignore at the end: two bytes with three unused bits hold 13. */
    DWORD cUnusedBits;
} CRYPT_BIT_BLOB;

typedef struct _CRYPT_ALGORITHM_IDENTIFIER {
    /* A dotted decimal string, not the DER form that BESProfile compares. */
    LPSTR pszObjId;
    CRYPT_OBJID_BLOB Parameters;
} CRYPT_ALGORITHM_IDENTIFIER;

typedef struct _CERT_PUBLIC_KEY_INFO {
    CRYPT_ALGORITHM_IDENTIFIER Algorithm;
    CRYPT_BIT_BLOB PublicKey;
} CERT_PUBLIC_KEY_INFO;

typedef struct _CERT_EXTENSION {
    LPSTR pszObjId;
    BOOL fCritical;
    CRYPT_OBJID_BLOB Value;
} CERT_EXTENSION;

/* The pointers inside lead into memory of the owning certificate context, so copy whatever must
   outlive it. */
typedef struct _CERT_INFO {
    DWORD dwVersion;
    CRYPT_INTEGER_BLOB SerialNumber;
    CRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm;
    CERT_NAME_BLOB Issuer;
    FILETIME NotBefore;
    FILETIME NotAfter;
    CERT_NAME_BLOB Subject;
    CERT_PUBLIC_KEY_INFO SubjectPublicKeyInfo;
    CRYPT_BIT_BLOB IssuerUniqueId;
    CRYPT_BIT_BLOB SubjectUniqueId;
    DWORD cExtension;
    CERT_EXTENSION* rgExtension;
} CERT_INFO;

typedef struct _CERT_CONTEXT {
    DWORD dwCertEncodingType;
    BYTE* pbCertEncoded;
    DWORD cbCertEncoded;
    CERT_INFO* pCertInfo;
    HCERTSTORE hCertStore;
} CERT_CONTEXT;
/* Contexts are reference counted by the library: release them with CertFreeCertificateContext, not
   with free(). */
typedef const CERT_CONTEXT* PCCERT_CONTEXT;

/* Left incomplete, as it is only named through pointers. */
typedef struct _CRL_CONTEXT CRL_CONTEXT;
typedef const CRL_CONTEXT* PCCRL_CONTEXT;

typedef struct _CRYPT_KEY_PROV_PARAM {
    DWORD dwParam;
    BYTE* pbData;
    DWORD cbData;
    DWORD dwFlags;
} CRYPT_KEY_PROV_PARAM;

/* When read as a certificate property, the strings and parameters lie in the same buffer behind
   the structure. Allocate the size the library reports, not sizeof, and keep the buffer as long as
   the pointers are used. */
typedef struct _CRYPT_KEY_PROV_INFO {
    LPWSTR pwszContainerName;
    LPWSTR pwszProvName;
    DWORD dwProvType;
    DWORD dwFlags;
    DWORD cProvParam;
    CRYPT_KEY_PROV_PARAM* rgProvParam;
    DWORD dwKeySpec;
} CRYPT_KEY_PROV_INFO;

typedef struct _CERT_TRUST_STATUS {
    /* A bit mask: 0x01000040 means both an unknown revocation status and an offline revocation
       check, so test bits instead of comparing the whole value. */
    DWORD dwErrorStatus;
    DWORD dwInfoStatus;
} CERT_TRUST_STATUS;

typedef struct _CERT_ENHKEY_USAGE {
    DWORD cUsageIdentifier;
    LPSTR* rgpszUsageIdentifier;
} CERT_ENHKEY_USAGE;

typedef struct _CERT_USAGE_MATCH {
    DWORD dwType;
    CERT_ENHKEY_USAGE Usage;
} CERT_USAGE_MATCH;

/* The longer form, which carries the time the revocation checks may take. */
typedef struct _CERT_CHAIN_PARA {
    /* The caller sets this to sizeof the structure; the library uses it to tell which fields are
       present. Zero the rest before filling it in. */
    DWORD cbSize;
    CERT_USAGE_MATCH RequestedUsage;
    CERT_USAGE_MATCH RequestedIssuancePolicy;
    /* In milliseconds. */
    DWORD dwUrlRetrievalTimeout;
    BOOL fCheckRevocationFreshnessTime;
    DWORD dwRevocationFreshnessTime;
    LPFILETIME pftCacheResync;
    void* pStrongSignPara;
    DWORD dwStrongSignFlags;
} CERT_CHAIN_PARA;

typedef struct _CERT_CHAIN_ELEMENT {
    DWORD cbSize;
    PCCERT_CONTEXT pCertContext;
    CERT_TRUST_STATUS TrustStatus;
    void* pRevocationInfo;
    CERT_ENHKEY_USAGE* pIssuanceUsage;
    CERT_ENHKEY_USAGE* pApplicationUsage;
    const WCHAR* pwszExtendedErrorInfo;
} CERT_CHAIN_ELEMENT;

typedef struct _CERT_SIMPLE_CHAIN {
    DWORD cbSize;
    CERT_TRUST_STATUS TrustStatus;
    DWORD cElement;
    /* Runs from the end certificate at index 0 towards the root. */
    CERT_CHAIN_ELEMENT** rgpElement;
    void* pTrustListInfo;
    BOOL fHasRevocationFreshnessTime;
    DWORD dwRevocationFreshnessTime;
} CERT_SIMPLE_CHAIN;

/* Named ahead of its definition because the structure holds pointers to its own type. */
typedef struct _CERT_CHAIN_CONTEXT CERT_CHAIN_CONTEXT;
typedef const CERT_CHAIN_CONTEXT* PCCERT_CHAIN_CONTEXT;
struct _CERT_CHAIN_CONTEXT {
    DWORD cbSize;
    CERT_TRUST_STATUS TrustStatus;
    DWORD cChain;
    CERT_SIMPLE_CHAIN** rgpChain;
    DWORD cLowerQualityChainContext;
    PCCERT_CHAIN_CONTEXT* rgpLowerQualityChainContext;
    BOOL fHasRevocationFreshnessTime;
    DWORD dwRevocationFreshnessTime;
};

typedef struct _CERT_CHAIN_POLICY_PARA {
    DWORD cbSize;
    DWORD dwFlags;
    void* pvExtraPolicyPara;
} CERT_CHAIN_POLICY_PARA;

typedef struct _CERT_CHAIN_POLICY_STATUS {
    DWORD cbSize;
    /* Carries the verdict; zero means the policy is met. The indexes below are signed because -1
       says that no single chain or element is to blame. */
    DWORD dwError;
    LONG lChainIndex;
    LONG lElementIndex;
    void* pvExtraPolicyStatus;
} CERT_CHAIN_POLICY_STATUS;

typedef struct _CRYPT_ATTRIBUTE {
    LPSTR pszObjId;
    DWORD cValue;
    CRYPT_ATTR_BLOB* rgValue;
} CRYPT_ATTRIBUTE;

/* The signing certificate is not embedded by itself: it must also be listed in rgpMsgCert.
   BESProfile::verify() wants exactly one embedded certificate and no unsigned attributes, which
   corresponds to cMsgCert 1 and cUnauthAttr 0. */
typedef struct _CRYPT_SIGN_MESSAGE_PARA {
    DWORD cbSize;
    DWORD dwMsgEncodingType;
    PCCERT_CONTEXT pSigningCert;
    CRYPT_ALGORITHM_IDENTIFIER HashAlgorithm;
    void* pvHashAuxInfo;
    DWORD cMsgCert;
    PCCERT_CONTEXT* rgpMsgCert;
    DWORD cMsgCrl;
    PCCRL_CONTEXT* rgpMsgCrl;
    DWORD cAuthAttr;
    CRYPT_ATTRIBUTE* rgAuthAttr;
    DWORD cUnauthAttr;
    CRYPT_ATTRIBUTE* rgUnauthAttr;
    DWORD dwFlags;
    DWORD dwInnerContentType;
    /* The CMS fields, always present in this layout. */
    CRYPT_ALGORITHM_IDENTIFIER HashEncryptionAlgorithm;
    void* pvHashEncryptionAuxInfo;
} CRYPT_SIGN_MESSAGE_PARA;

typedef PCCERT_CONTEXT (*PFN_CRYPT_GET_SIGNER_CERTIFICATE)(void* pvGetArg, DWORD dwCertEncodingType,
                                                           CERT_INFO* pSignerId,
                                                           HCERTSTORE hMsgCertStore);

typedef struct _CRYPT_VERIFY_MESSAGE_PARA {
    DWORD cbSize;
    DWORD dwMsgAndCertEncodingType;
    HCRYPTPROV_LEGACY hCryptProv;
    PFN_CRYPT_GET_SIGNER_CERTIFICATE pfnGetSignerCertificate;
    void* pvGetArg;
} CRYPT_VERIFY_MESSAGE_PARA;

/* Constants the bridge passes or reads. */
#define X509_ASN_ENCODING 0x00000001u
/* Combined with the X.509 value where both encodings are meant, giving 0x00010001. */
#define PKCS_7_ASN_ENCODING 0x00010000u
/* A small number in a pointer's place, not a string; it must not be dereferenced. */
#define CERT_STORE_PROV_SYSTEM_A ((LPCSTR)9)
#define CERT_SYSTEM_STORE_CURRENT_USER 0x00010000u
#define CERT_STORE_READONLY_FLAG 0x00008000u
#define CERT_KEY_PROV_INFO_PROP_ID 2u
#define CERT_SHA1_HASH_PROP_ID 3u
/* Shares its value with unrelated constants above; only the parameter it is passed in gives it
   meaning. The search value is a CRYPT_HASH_BLOB. */
#define CERT_FIND_SHA1_HASH 0x00010000u
#define CERT_NAME_SIMPLE_DISPLAY_TYPE 4u
#define CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT 0x40000000u
/* Makes the retrieval timeout cover the whole chain instead of each fetch. */
#define CERT_CHAIN_REVOCATION_ACCUMULATIVE_TIMEOUT 0x08000000u
#define CERT_CHAIN_POLICY_BASE ((LPCSTR)1)
/* With caching the handle belongs to the certificate context, and the caller must not release it. */
#define CRYPT_ACQUIRE_CACHE_FLAG 0x00000001u
#define CRYPT_ACQUIRE_SILENT_FLAG 0x00000040u
#define AT_KEYEXCHANGE 1u
#define AT_SIGNATURE 2u
/* Goes with AT_KEYEXCHANGE, as the next one goes with AT_SIGNATURE; choose by the key spec
   returned with the handle. */
#define PP_KEYEXCHANGE_PIN 0x20u
#define PP_SIGNATURE_PIN 0x21u
#define CRYPT_MESSAGE_SILENT_KEYSET_FLAG 0x00000040u

/* Native codes the bridge tells apart. */
#define ERROR_NO_MORE_FILES 0x00000012u
/* The buffer was too small, and the size argument now holds the length needed. */
#define ERROR_MORE_DATA 0x000000EAu
#define CRYPT_E_NOT_FOUND 0x80092004u

/* Trust status bits of a chain. */
#define CERT_TRUST_NO_ERROR 0x00000000u
#define CERT_TRUST_IS_NOT_TIME_VALID 0x00000001u
#define CERT_TRUST_IS_REVOKED 0x00000004u
#define CERT_TRUST_IS_NOT_SIGNATURE_VALID 0x00000008u
#define CERT_TRUST_IS_UNTRUSTED_ROOT 0x00000020u
#define CERT_TRUST_REVOCATION_STATUS_UNKNOWN 0x00000040u
#define CERT_TRUST_IS_PARTIAL_CHAIN 0x00010000u
#define CERT_TRUST_IS_OFFLINE_REVOCATION 0x01000000u

/* The sixteen functions, as pointer types for run-time binding. */
typedef DWORD (*PFN_GetLastError)(void);
typedef HCERTSTORE (*PFN_CertOpenStore)(LPCSTR lpszStoreProvider, DWORD dwEncodingType,
                                        HCRYPTPROV_LEGACY hCryptProv, DWORD dwFlags,
                                        const void* pvPara);
typedef BOOL (*PFN_CertCloseStore)(HCERTSTORE hCertStore, DWORD dwFlags);
/* Frees pPrevCertContext on every call, so a full loop leaves nothing to release, but leaving it
   early means freeing the current context. */
typedef PCCERT_CONTEXT (*PFN_CertEnumCertificatesInStore)(HCERTSTORE hCertStore,
                                                          PCCERT_CONTEXT pPrevCertContext);
typedef BOOL (*PFN_CertFreeCertificateContext)(PCCERT_CONTEXT pCertContext);
/* Call with a null pvData first to learn the size, then again with a buffer of that size. */
typedef BOOL (*PFN_CertGetCertificateContextProperty)(PCCERT_CONTEXT pCertContext, DWORD dwPropId,
                                                      void* pvData, DWORD* pcbData);
/* Also frees pPrevCertContext, even when nothing more is found. */
typedef PCCERT_CONTEXT (*PFN_CertFindCertificateInStore)(HCERTSTORE hCertStore,
                                                         DWORD dwCertEncodingType,
                                                         DWORD dwFindFlags, DWORD dwFindType,
                                                         const void* pvFindPara,
                                                         PCCERT_CONTEXT pPrevCertContext);
/* The count returned includes the terminating null, so 1 means an empty name. */
typedef DWORD (*PFN_CertGetNameStringW)(PCCERT_CONTEXT pCertContext, DWORD dwType, DWORD dwFlags,
                                        void* pvTypePara, LPWSTR pszNameString,
                                        DWORD cchNameString);
/* Success means that a chain was built, not that it is trusted: read TrustStatus, then release the
   chain with CertFreeCertificateChain. */
typedef BOOL (*PFN_CertGetCertificateChain)(HCERTCHAINENGINE hChainEngine,
                                            PCCERT_CONTEXT pCertContext, LPFILETIME pTime,
                                            HCERTSTORE hAdditionalStore,
                                            CERT_CHAIN_PARA* pChainPara, DWORD dwFlags,
                                            void* pvReserved, PCCERT_CHAIN_CONTEXT* ppChainContext);
typedef void (*PFN_CertFreeCertificateChain)(PCCERT_CHAIN_CONTEXT pChainContext);
/* A true result says only that the check ran; the outcome is in pPolicyStatus->dwError. */
typedef BOOL (*PFN_CertVerifyCertificateChainPolicy)(LPCSTR pszPolicyOID,
                                                     PCCERT_CHAIN_CONTEXT pChainContext,
                                                     CERT_CHAIN_POLICY_PARA* pPolicyPara,
                                                     CERT_CHAIN_POLICY_STATUS* pPolicyStatus);
/* Release the handle only when pfCallerFreeProvOrNCryptKey comes back true. */
typedef BOOL (*PFN_CryptAcquireCertificatePrivateKey)(
    PCCERT_CONTEXT pCert, DWORD dwFlags, void* pvParameters,
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE* phCryptProvOrNCryptKey, DWORD* pdwKeySpec,
    BOOL* pfCallerFreeProvOrNCryptKey);
typedef BOOL (*PFN_CryptSetProvParam)(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData,
                                      DWORD dwFlags);
typedef BOOL (*PFN_CryptReleaseContext)(HCRYPTPROV hProv, DWORD dwFlags);
/* The two arrays run in parallel, one pointer and one length per piece. A null pbSignedBlob asks
   for the size, which may be an overestimate, so trim the result to the length written by the
   second call. */
typedef BOOL (*PFN_CryptSignMessage)(CRYPT_SIGN_MESSAGE_PARA* pSignPara, BOOL fDetachedSignature,
                                     DWORD cToBeSigned, const BYTE* rgpbToBeSigned[],
                                     DWORD rgcbToBeSigned[], BYTE* pbSignedBlob,
                                     DWORD* pcbSignedBlob);
/* When ppSignerCert is given, the certificate it receives is the caller's to free. */
typedef BOOL (*PFN_CryptVerifyDetachedMessageSignature)(
    CRYPT_VERIFY_MESSAGE_PARA* pVerifyPara, DWORD dwSignerIndex, const BYTE* pbDetachedSignBlob,
    DWORD cbDetachedSignBlob, DWORD cToBeSigned, const BYTE* rgpbToBeSigned[],
    DWORD rgcbToBeSigned[], PCCERT_CONTEXT* ppSignerCert);

#ifdef __cplusplus
}
#endif

#endif

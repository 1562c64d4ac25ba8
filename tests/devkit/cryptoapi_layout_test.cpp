// The CryptoAPI values both sides of the vendor boundary rely on, written down from the public
// reference for a 64-bit Unix provider (LP64: 32-bit DWORD, 64-bit pointers, 32-bit wchar_t),
// and compared with what the bridge and the soft CSP each declare.
#include <gtest/gtest.h>

#include "tests/devkit/cryptoapi_layout.hpp"

using namespace kesto::test;

namespace {

const Layout documented{
    {"sizeof DWORD", 4},
    {"sizeof BOOL", 4},
    {"sizeof WCHAR", 4},
    {"sizeof HCRYPTPROV", 8},
    {"sizeof HCERTSTORE", 8},
    {"sizeof FILETIME", 8},
    {"sizeof CRYPT_HASH_BLOB", 16},
    {"CRYPT_HASH_BLOB.pbData", 8},
    {"sizeof CRYPT_BIT_BLOB", 24},
    {"CRYPT_BIT_BLOB.cUnusedBits", 16},
    {"sizeof CRYPT_ALGORITHM_IDENTIFIER", 24},
    {"CRYPT_ALGORITHM_IDENTIFIER.Parameters", 8},
    {"sizeof CERT_PUBLIC_KEY_INFO", 48},
    {"CERT_PUBLIC_KEY_INFO.PublicKey", 24},
    {"sizeof CERT_INFO", 208},
    {"CERT_INFO.SerialNumber", 8},
    {"CERT_INFO.SignatureAlgorithm", 24},
    {"CERT_INFO.Issuer", 48},
    {"CERT_INFO.NotBefore", 64},
    {"CERT_INFO.NotAfter", 72},
    {"CERT_INFO.Subject", 80},
    {"CERT_INFO.SubjectPublicKeyInfo", 96},
    {"CERT_INFO.IssuerUniqueId", 144},
    {"CERT_INFO.SubjectUniqueId", 168},
    {"CERT_INFO.cExtension", 192},
    {"CERT_INFO.rgExtension", 200},
    {"sizeof CERT_CONTEXT", 40},
    {"CERT_CONTEXT.pbCertEncoded", 8},
    {"CERT_CONTEXT.cbCertEncoded", 16},
    {"CERT_CONTEXT.pCertInfo", 24},
    {"CERT_CONTEXT.hCertStore", 32},
    {"sizeof CRYPT_KEY_PROV_INFO", 48},
    {"CRYPT_KEY_PROV_INFO.dwProvType", 16},
    {"CRYPT_KEY_PROV_INFO.rgProvParam", 32},
    {"CRYPT_KEY_PROV_INFO.dwKeySpec", 40},
    {"sizeof CERT_CHAIN_PARA", 32},
    {"CERT_CHAIN_PARA.RequestedUsage", 8},
    {"full CERT_CHAIN_PARA", 96},
    {"CERT_CHAIN_PARA.dwUrlRetrievalTimeout", 56},
    {"sizeof CERT_CHAIN_ELEMENT", 56},
    {"CERT_CHAIN_ELEMENT.pCertContext", 8},
    {"CERT_CHAIN_ELEMENT.TrustStatus", 16},
    {"sizeof CERT_SIMPLE_CHAIN", 40},
    {"CERT_SIMPLE_CHAIN.TrustStatus", 4},
    {"CERT_SIMPLE_CHAIN.rgpElement", 16},
    {"sizeof CERT_CHAIN_CONTEXT", 72},
    {"CERT_CHAIN_CONTEXT.TrustStatus", 4},
    {"CERT_CHAIN_CONTEXT.cChain", 12},
    {"CERT_CHAIN_CONTEXT.rgpChain", 16},
    {"sizeof CERT_CHAIN_POLICY_PARA", 16},
    {"CERT_CHAIN_POLICY_PARA.pvExtraPolicyPara", 8},
    {"sizeof CERT_CHAIN_POLICY_STATUS", 24},
    {"CERT_CHAIN_POLICY_STATUS.dwError", 4},
    {"CERT_CHAIN_POLICY_STATUS.pvExtraPolicyStatus", 16},
    {"sizeof CRYPT_ATTRIBUTE", 24},
    {"CRYPT_ATTRIBUTE.cValue", 8},
    {"CRYPT_ATTRIBUTE.rgValue", 16},
    {"sizeof CRYPT_SIGN_MESSAGE_PARA", 152},
    {"short CRYPT_SIGN_MESSAGE_PARA", 120},
    {"CRYPT_SIGN_MESSAGE_PARA.pSigningCert", 8},
    {"CRYPT_SIGN_MESSAGE_PARA.HashAlgorithm", 16},
    {"CRYPT_SIGN_MESSAGE_PARA.pvHashAuxInfo", 40},
    {"CRYPT_SIGN_MESSAGE_PARA.cMsgCert", 48},
    {"CRYPT_SIGN_MESSAGE_PARA.rgpMsgCert", 56},
    {"CRYPT_SIGN_MESSAGE_PARA.cMsgCrl", 64},
    {"CRYPT_SIGN_MESSAGE_PARA.rgpMsgCrl", 72},
    {"CRYPT_SIGN_MESSAGE_PARA.cAuthAttr", 80},
    {"CRYPT_SIGN_MESSAGE_PARA.rgAuthAttr", 88},
    {"CRYPT_SIGN_MESSAGE_PARA.cUnauthAttr", 96},
    {"CRYPT_SIGN_MESSAGE_PARA.rgUnauthAttr", 104},
    {"CRYPT_SIGN_MESSAGE_PARA.dwFlags", 112},
    {"CRYPT_SIGN_MESSAGE_PARA.dwInnerContentType", 116},
    {"CRYPT_SIGN_MESSAGE_PARA.HashEncryptionAlgorithm", 120},
    {"CRYPT_SIGN_MESSAGE_PARA.pvHashEncryptionAuxInfo", 144},
    {"sizeof CRYPT_VERIFY_MESSAGE_PARA", 32},
    {"full CRYPT_VERIFY_MESSAGE_PARA", 40},
    {"CRYPT_VERIFY_MESSAGE_PARA.hCryptProv", 8},
    {"CRYPT_VERIFY_MESSAGE_PARA.pfnGetSignerCertificate", 16},
    {"CRYPT_VERIFY_MESSAGE_PARA.pvGetArg", 24},
    {"X509_ASN_ENCODING", 0x1},
    {"PKCS_7_ASN_ENCODING", 0x10000},
    {"CERT_STORE_PROV_SYSTEM_A", 9},
    {"CERT_SYSTEM_STORE_CURRENT_USER", 0x10000},
    {"CERT_STORE_READONLY_FLAG", 0x8000},
    {"CERT_KEY_PROV_INFO_PROP_ID", 2},
    {"CERT_SHA1_HASH_PROP_ID", 3},
    {"CERT_FIND_SHA1_HASH", 0x10000},
    {"CERT_NAME_SIMPLE_DISPLAY_TYPE", 4},
    {"CERT_CHAIN_REVOCATION_CHECK_END_CERT", 0x10000000},
    {"CERT_CHAIN_REVOCATION_CHECK_CHAIN", 0x20000000},
    {"CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT", 0x40000000},
    {"CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY", 0x80000000},
    {"CERT_CHAIN_REVOCATION_ACCUMULATIVE_TIMEOUT", 0x08000000},
    {"CERT_CHAIN_POLICY_BASE", 1},
    {"CRYPT_ACQUIRE_CACHE_FLAG", 0x1},
    {"CRYPT_ACQUIRE_SILENT_FLAG", 0x40},
    {"AT_KEYEXCHANGE", 1},
    {"AT_SIGNATURE", 2},
    {"PP_KEYEXCHANGE_PIN", 32},
    {"PP_SIGNATURE_PIN", 33},
    {"CRYPT_MESSAGE_SILENT_KEYSET_FLAG", 0x40},
    {"CERT_TRUST_IS_NOT_TIME_VALID", 0x1},
    {"CERT_TRUST_IS_REVOKED", 0x4},
    {"CERT_TRUST_IS_NOT_SIGNATURE_VALID", 0x8},
    {"CERT_TRUST_IS_UNTRUSTED_ROOT", 0x20},
    {"CERT_TRUST_REVOCATION_STATUS_UNKNOWN", 0x40},
    {"CERT_TRUST_IS_PARTIAL_CHAIN", 0x10000},
    {"CERT_TRUST_IS_OFFLINE_REVOCATION", 0x1000000},
    {"ERROR_NO_MORE_FILES", 18},
    {"ERROR_MORE_DATA", 234},
    {"CRYPT_E_NOT_FOUND", 0x80092004},
};

void expectDocumented(const Layout& measured) {
    for (const auto& [name, value] : measured) {
        const auto entry = documented.find(name);
        if (entry == documented.end()) {
            ADD_FAILURE() << name << " is declared but not in the documented table";
            continue;
        }
        EXPECT_EQ(value, entry->second) << name;
    }
}

TEST(CryptoAPILayout, TheBridgeDeclaresTheDocumentedValues) {
    expectDocumented(bridgeLayout());
}

TEST(CryptoAPILayout, TheSoftCSPDeclaresTheDocumentedValues) {
    expectDocumented(softCSPLayout());
}

} // namespace

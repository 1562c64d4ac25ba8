#include <cstddef>

#include "devkit/softcsp/cryptoapi.hpp"
#include "tests/devkit/cryptoapi_layout.hpp"

namespace kesto::test {

using namespace softcsp::capi;

Layout softCSPLayout() {
    return Layout{
#include "tests/devkit/cryptoapi_layout_probe.inc"
        {"sizeof CERT_CHAIN_PARA", chainParaShortSize},
        {"sizeof CRYPT_VERIFY_MESSAGE_PARA", verifyParaShortSize},
        {"full CERT_CHAIN_PARA", sizeof(CERT_CHAIN_PARA)},
        {"full CRYPT_VERIFY_MESSAGE_PARA", sizeof(CRYPT_VERIFY_MESSAGE_PARA)},
        {"short CRYPT_SIGN_MESSAGE_PARA", signParaShortSize},
        {"sizeof CERT_CHAIN_CONTEXT", sizeof(CERT_CHAIN_CONTEXT)},
        {"CERT_CHAIN_REVOCATION_CHECK_END_CERT", CERT_CHAIN_REVOCATION_CHECK_END_CERT},
        {"CERT_CHAIN_REVOCATION_CHECK_CHAIN", CERT_CHAIN_REVOCATION_CHECK_CHAIN},
        {"CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY", CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY},
    };
}

} // namespace kesto::test

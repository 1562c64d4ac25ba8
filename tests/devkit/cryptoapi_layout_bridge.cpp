#include <cstddef>

#include "tests/devkit/cryptoapi_layout.hpp"
#include "worker/bridge/capi.h"

namespace kesto::test {

Layout bridgeLayout() {
    return Layout{
#include "tests/devkit/cryptoapi_layout_probe.inc"
        {"ERROR_MORE_DATA", ERROR_MORE_DATA},
        {"CRYPT_E_NOT_FOUND", CRYPT_E_NOT_FOUND},
        {"ERROR_NO_MORE_FILES", ERROR_NO_MORE_FILES},
        {"full CERT_CHAIN_PARA", sizeof(CERT_CHAIN_PARA)},
        // The bridge fills only the shorter form of this one.
        {"sizeof CRYPT_VERIFY_MESSAGE_PARA", sizeof(CRYPT_VERIFY_MESSAGE_PARA)},
    };
}

} // namespace kesto::test

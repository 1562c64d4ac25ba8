#pragma once

#include "worker/bridge/capi.h"

namespace kesto::bridge {

// The vendor's library and the sixteen functions the bridge calls, loaded once per process
// and never unloaded.
struct API {
    void* library = nullptr;
    PFN_GetLastError GetLastError = nullptr;
    PFN_CertOpenStore CertOpenStore = nullptr;
    PFN_CertCloseStore CertCloseStore = nullptr;
    PFN_CertEnumCertificatesInStore CertEnumCertificatesInStore = nullptr;
    PFN_CertFreeCertificateContext CertFreeCertificateContext = nullptr;
    PFN_CertGetCertificateContextProperty CertGetCertificateContextProperty = nullptr;
    PFN_CertFindCertificateInStore CertFindCertificateInStore = nullptr;
    PFN_CertGetNameStringW CertGetNameStringW = nullptr;
    PFN_CertGetCertificateChain CertGetCertificateChain = nullptr;
    PFN_CertFreeCertificateChain CertFreeCertificateChain = nullptr;
    PFN_CertVerifyCertificateChainPolicy CertVerifyCertificateChainPolicy = nullptr;
    PFN_CryptAcquireCertificatePrivateKey CryptAcquireCertificatePrivateKey = nullptr;
    PFN_CryptSetProvParam CryptSetProvParam = nullptr;
    PFN_CryptReleaseContext CryptReleaseContext = nullptr;
    PFN_CryptSignMessage CryptSignMessage = nullptr;
    PFN_CryptVerifyDetachedMessageSignature CryptVerifyDetachedMessageSignature = nullptr;
};

// The process's API, loaded on first use. A failed load raises Failure and leaves nothing
// behind, so the next call tries again from the start.
const API& api();

} // namespace kesto::bridge

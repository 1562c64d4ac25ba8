// Chain building against the store's roots/*.cer, and the base chain policy.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <type_traits>

#include <openssl/x509_vfy.h>

#include "devkit/softcsp/soft_csp.hpp"

namespace fs = std::filesystem;
using namespace softcsp;

namespace {

struct Chain {
    CERT_CHAIN_CONTEXT context{};
    CERT_SIMPLE_CHAIN simple{};
    CERT_SIMPLE_CHAIN* simples[1]{};
    std::vector<CERT_CHAIN_ELEMENT> elements;
    std::vector<CERT_CHAIN_ELEMENT*> pointers;
    std::vector<PCCERT_CONTEXT> held;
};
static_assert(std::is_standard_layout_v<Chain>);

DWORD trustBit(int error) {
    switch (error) {
    case X509_V_OK:
    case X509_V_ERR_INVALID_PURPOSE: // no usage is requested
        return 0;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return CERT_TRUST_IS_NOT_TIME_VALID;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
        return CERT_TRUST_IS_NOT_SIGNATURE_VALID;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        return CERT_TRUST_IS_UNTRUSTED_ROOT;
    case X509_V_ERR_CERT_REVOKED:
        return CERT_TRUST_IS_REVOKED;
    default:
        return CERT_TRUST_IS_PARTIAL_CHAIN;
    }
}

int collectErrors(int, X509_STORE_CTX* context) {
    auto* status = static_cast<DWORD*>(X509_STORE_CTX_get_app_data(context));
    *status |= trustBit(X509_STORE_CTX_get_error(context));
    return 1; // keep going, so that every error is seen
}

std::vector<Bytes> rootsOf(const std::string& directory) {
    std::vector<Bytes> roots;
    const fs::path folder = fs::path(directory) / "roots";
    if (directory.empty() || !fs::is_directory(folder)) {
        return roots;
    }
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() == ".cer") {
            std::ifstream in(entry.path(), std::ios::binary);
            roots.emplace_back(std::istreambuf_iterator<char>(in),
                               std::istreambuf_iterator<char>());
        }
    }
    return roots;
}

} // namespace

SOFTCSP_EXPORT BOOL CertGetCertificateChain(HCERTCHAINENGINE, PCCERT_CONTEXT context,
                                            LPFILETIME time, HCERTSTORE additional,
                                            CERT_CHAIN_PARA* parameters, DWORD, void*,
                                            PCCERT_CHAIN_CONTEXT* result) {
    return guarded([&] {
        if (result == nullptr || parameters == nullptr || parameters->cbSize < sizeof(DWORD)) {
            throw Error{invalidArgument};
        }
        *result = nullptr;
        Certificate& certificate = certificateOf(context);
        const auto directory = storeDirectory();

        std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> trusted(X509_STORE_new(),
                                                                        X509_STORE_free);
        Store* roots = storeOfCertificates(rootsOf(directory));
        for (const auto& root : roots->certificates) {
            X509_STORE_add_cert(trusted.get(), root->x509);
        }
        std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> untrusted(
            sk_X509_new_null(), [](STACK_OF(X509) * stack) { sk_X509_free(stack); });
        for (Store* store : {certificate.store, static_cast<Store*>(additional)}) {
            for (std::size_t i = 0; store != nullptr && i < store->certificates.size(); ++i) {
                sk_X509_push(untrusted.get(), store->certificates[i]->x509);
            }
        }
        std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> verify(X509_STORE_CTX_new(),
                                                                               X509_STORE_CTX_free);
        DWORD status = 0;
        X509_STORE_CTX_init(verify.get(), trusted.get(), certificate.x509, untrusted.get());
        X509_STORE_CTX_set_app_data(verify.get(), &status);
        X509_STORE_CTX_set_verify_cb(verify.get(), collectErrors);
        if (time != nullptr) {
            const auto ticks =
                (static_cast<std::uint64_t>(time->dwHighDateTime) << 32) | time->dwLowDateTime;
            X509_STORE_CTX_set_time(verify.get(), 0,
                                    static_cast<time_t>(ticks / 10'000'000 - 11'644'473'600ULL));
        }
        X509_verify_cert(verify.get());

        // What the token's revocation service would answer for this certificate.
        const Settings settings = settingsFor(certificate);
        if (settings.chain == "untrusted") {
            status |= CERT_TRUST_IS_UNTRUSTED_ROOT;
        } else if (settings.chain == "revoked") {
            status |= CERT_TRUST_IS_REVOKED;
        } else if (settings.chain == "offline") {
            status |= CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;
        }

        auto chain = std::make_unique<Chain>();
        chain->held.push_back(handOut(certificate));
        STACK_OF(X509)* built = X509_STORE_CTX_get0_chain(verify.get());
        for (int i = 1; built != nullptr && i < sk_X509_num(built); ++i) {
            for (const auto& root : roots->certificates) {
                if (X509_cmp(root->x509, sk_X509_value(built, i)) == 0) {
                    chain->held.push_back(handOut(*root));
                }
            }
        }
        releaseStore(roots);
        chain->elements.resize(chain->held.size());
        for (std::size_t i = 0; i < chain->held.size(); ++i) {
            chain->elements[i].cbSize = sizeof(CERT_CHAIN_ELEMENT);
            chain->elements[i].pCertContext = chain->held[i];
            chain->pointers.push_back(&chain->elements[i]);
        }
        chain->elements[0].TrustStatus.dwErrorStatus = status;
        chain->simple.cbSize = sizeof(CERT_SIMPLE_CHAIN);
        chain->simple.TrustStatus.dwErrorStatus = status;
        chain->simple.cElement = static_cast<DWORD>(chain->pointers.size());
        chain->simple.rgpElement = chain->pointers.data();
        chain->simples[0] = &chain->simple;
        chain->context.cbSize = sizeof(CERT_CHAIN_CONTEXT);
        chain->context.TrustStatus.dwErrorStatus = status;
        chain->context.cChain = 1;
        chain->context.rgpChain = chain->simples;
        ++liveChains;
        *result = &chain.release()->context;
        return true;
    });
}

SOFTCSP_EXPORT void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT context) {
    if (context == nullptr) {
        return;
    }
    // The context is the first member of its Chain.
    auto* chain = reinterpret_cast<Chain*>(const_cast<CERT_CHAIN_CONTEXT*>(context));
    for (PCCERT_CONTEXT held : chain->held) {
        releaseContext(held);
    }
    --liveChains;
    delete chain;
}

SOFTCSP_EXPORT BOOL CertVerifyCertificateChainPolicy(LPCSTR policy, PCCERT_CHAIN_CONTEXT chain,
                                                     CERT_CHAIN_POLICY_PARA* parameters,
                                                     CERT_CHAIN_POLICY_STATUS* status) {
    return guarded([&] {
        if (policy != CERT_CHAIN_POLICY_BASE || chain == nullptr || parameters == nullptr ||
            status == nullptr) {
            throw Error{invalidArgument};
        }
        const DWORD trust = chain->TrustStatus.dwErrorStatus;
        DWORD error = 0;
        if (trust & CERT_TRUST_IS_REVOKED) {
            error = revoked;
        } else if (trust & CERT_TRUST_IS_NOT_SIGNATURE_VALID) {
            error = certSignature;
        } else if (trust & CERT_TRUST_IS_NOT_TIME_VALID) {
            error = certExpired;
        } else if (trust & CERT_TRUST_IS_UNTRUSTED_ROOT) {
            error = untrustedRoot;
        } else if (trust & CERT_TRUST_IS_PARTIAL_CHAIN) {
            error = chaining;
        } else if (trust & CERT_TRUST_REVOCATION_STATUS_UNKNOWN) {
            error = revocationOffline;
        }
        status->dwError = error;
        status->lChainIndex = error == 0 ? -1 : 0;
        status->lElementIndex = error == 0 ? -1 : 0;
        return true;
    });
}

// Chain building against the store's roots/*.cer, and the base chain policy.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

#include <openssl/x509_vfy.h>

#include "devkit/softcsp/soft_csp.hpp"

namespace fs = std::filesystem;
using namespace softcsp;

namespace {

// Keeps one returned chain and the storage its public structures point into: context leads to
// simples, then simple, pointers and elements. These addresses lie inside the object and its
// vectors, so a filled Chain must not be copied or moved.
struct Chain {
    CERT_CHAIN_CONTEXT context{};
    CERT_SIMPLE_CHAIN simple{};
    CERT_SIMPLE_CHAIN* simples[1]{};
    std::vector<CERT_CHAIN_ELEMENT> elements;
    std::vector<CERT_CHAIN_ELEMENT*> pointers;
    std::vector<PCCERT_CONTEXT> held;
};
// CertFreeCertificateChain casts the context's address back to a Chain, which needs context to
// stay the first member of a standard-layout type.
static_assert(std::is_standard_layout_v<Chain>);

// Folds OpenSSL's many verification errors into a few trust bits. An error without its own case,
// such as a missing issuer, counts as a partial chain (0x00010000) rather than passing as 0.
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
    // Points to the status variable of the CertGetCertificateChain call that started the
    // verification. OR keeps earlier bits: an expired certificate under an untrusted root ends as
    // 0x1 | 0x20 = 0x21.
    auto* status = static_cast<DWORD*>(X509_STORE_CTX_get_app_data(context));
    *status |= trustBit(X509_STORE_CTX_get_error(context));
    return 1; // keep going, so that every error is seen
}

std::vector<Bytes> rootsOf(const std::string& directory) {
    std::vector<Bytes> roots;
    const fs::path folder = fs::path(directory) / "roots";
    // An empty directory name would make the folder the relative path "roots", so it is ruled out
    // first. A missing folder means no roots, not an error.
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

constexpr DWORD revocationFlags = CERT_CHAIN_REVOCATION_CHECK_END_CERT |
                                  CERT_CHAIN_REVOCATION_CHECK_CHAIN |
                                  CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT;
// Being listed makes a flag accepted, not effective: after the argument check, only the three
// revocation scopes, cache-only and the accumulative timeout are read here.
constexpr DWORD chainFlags =
    CERT_CHAIN_CACHE_END_CERT | CERT_CHAIN_THREAD_STORE_SYNC | CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL |
    CERT_CHAIN_USE_LOCAL_MACHINE_STORE | CERT_CHAIN_ENABLE_CACHE_AUTO_UPDATE |
    CERT_CHAIN_ENABLE_SHARE_STORE | CERT_CHAIN_DISABLE_PASS1_QUALITY_FILTERING |
    CERT_CHAIN_RETURN_LOWER_QUALITY_CONTEXTS | CERT_CHAIN_DISABLE_AUTH_ROOT_AUTO_UPDATE |
    CERT_CHAIN_TIMESTAMP_TIME | CERT_CHAIN_DISABLE_AIA | CERT_CHAIN_REVOCATION_CHECK_OCSP_CERT |
    CERT_CHAIN_REVOCATION_ACCUMULATIVE_TIMEOUT | revocationFlags |
    CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY;

void checkChainArguments(HCERTCHAINENGINE engine, const CERT_CHAIN_PARA* parameters, DWORD flags,
                         const void* reserved) {
    // Subtracting 1 and masking clears the lowest set bit, so at most one scope leaves 0. END_CERT
    // with CHAIN gives 0x30000000 & 0x2FFFFFFF = 0x20000000 and is refused.
    const DWORD revocation = flags & revocationFlags;
    if ((engine != HCCE_CURRENT_USER && engine != HCCE_LOCAL_MACHINE) || reserved != nullptr ||
        parameters == nullptr ||
        (parameters->cbSize != chainParaShortSize &&
         parameters->cbSize != sizeof(CERT_CHAIN_PARA)) ||
        parameters->RequestedUsage.dwType > 1 /* AND, OR */ ||
        (parameters->RequestedUsage.Usage.cUsageIdentifier != 0 &&
         parameters->RequestedUsage.Usage.rgpszUsageIdentifier == nullptr) ||
        (flags & ~chainFlags) != 0 || (revocation & (revocation - 1)) != 0) {
        throw Error{invalidArgument};
    }
}

constexpr DWORD offline = CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;

// Answers the revocation source gave in this process, by store and certificate: fetched once,
// as a provider caches the lists it downloads.
std::mutex answersLock;
// Guarded by answersLock. Entries stay for the life of the process, so a later change of the chain
// setting does not alter them.
std::map<std::string, DWORD> answers;

// How long the caller lets revocation checks take: per check, or for the whole chain.
struct Budget {
    DWORD perCheck = 0; // milliseconds; 0: no limit
    bool accumulative = false;
    DWORD spent = 0;

    // Milliseconds the next check may take. With perCheck 1000 and accumulation on, spent 400
    // leaves 600; spent 1000 gives 1, because 0 would mean no limit.
    DWORD allowed() const {
        if (perCheck == 0) {
            return 0;
        }
        return accumulative ? (spent < perCheck ? perCheck - spent : 1) : perCheck;
    }
};

// What the revocation source answers for one certificate, after as long as it takes; a source
// slower than the caller allows, or one the caller does not allow to be asked, is offline.
DWORD revocationStatus(const Certificate& certificate, const Settings& settings, DWORD flags,
                       Budget& budget) {
    DWORD answer = 0;
    if (settings.chain == "revoked") {
        answer = CERT_TRUST_IS_REVOKED;
    } else if (settings.chain == "offline") {
        answer = offline;
    }
    // Without a delay the answer is immediate, so the cache, the cache-only flag and the budget
    // play no part.
    if (settings.revocationDelayMs == 0) {
        return answer;
    }
    const std::string key =
        storeDirectory() + "/" + hexOf(certificate.sha1.data(), certificate.sha1.size(), true);
    {
        // Held for the lookup but not during the sleep, so slow checks on several threads can
        // overlap. If two fetch the same key, emplace keeps the first answer.
        std::lock_guard lock(answersLock);
        if (const auto cached = answers.find(key); cached != answers.end()) {
            return cached->second;
        }
    }
    if ((flags & CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY) != 0) {
        return offline;
    }
    const DWORD allowed = budget.allowed();
    // With an accumulative limit of 1000 and a delay of 600, the first certificate is answered
    // after 600, the second goes offline after the remaining 400, and a third gets 1. A timeout is
    // not cached, so a later call may ask again.
    if (allowed != 0 && allowed < settings.revocationDelayMs) {
        std::this_thread::sleep_for(std::chrono::milliseconds(allowed));
        budget.spent += allowed;
        return offline;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(settings.revocationDelayMs));
    budget.spent += settings.revocationDelayMs;
    std::lock_guard lock(answersLock);
    answers.emplace(key, answer);
    return answer;
}

// The store's certificate, a root, or nothing, for one certificate of a built chain.
Certificate* known(X509* x509, std::initializer_list<Store*> stores) {
    // Stores are tried in the order given, and the first match by content wins. The result is
    // borrowed, so it must be handed out before its store is released.
    for (Store* store : stores) {
        for (std::size_t i = 0; store != nullptr && i < store->certificates.size(); ++i) {
            if (X509_cmp(store->certificates[i]->x509, x509) == 0) {
                return store->certificates[i].get();
            }
        }
    }
    return nullptr;
}

} // namespace

// An expired, revoked or untrusted certificate does not make this call fail: the chain is still
// returned, with the findings in TrustStatus. The caller gives it back through
// CertFreeCertificateChain.
SOFTCSP_EXPORT BOOL CertGetCertificateChain(HCERTCHAINENGINE engine, PCCERT_CONTEXT context,
                                            LPFILETIME time, HCERTSTORE additional,
                                            CERT_CHAIN_PARA* parameters, DWORD flags,
                                            void* reserved, PCCERT_CHAIN_CONTEXT* result) {
    return guarded([&] {
        if (result == nullptr) {
            throw Error{invalidArgument};
        }
        // Runs before the output is cleared, so refused arguments leave the caller's variable
        // untouched, while a later failure leaves it null.
        checkChainArguments(engine, parameters, flags, reserved);
        *result = nullptr;
        Certificate& certificate = certificateOf(context);
        const auto directory = storeDirectory();

        std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> trusted(X509_STORE_new(),
                                                                        X509_STORE_free);
        Store* roots = storeOfCertificates(rootsOf(directory));
        // X509_STORE_add_cert takes its own reference on each certificate, so roots can be
        // released while trusted still exists.
        for (const auto& root : roots->certificates) {
            X509_STORE_add_cert(trusted.get(), root->x509);
        }
        // Borrows its certificates: sk_X509_free drops the stack but not what it points to.
        std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> untrusted(
            sk_X509_new_null(), [](STACK_OF(X509) * stack) { sk_X509_free(stack); });
        // Issuers also come from the user's store, as a provider searches its system stores:
        // a certificate taken from a message brings no intermediate of its own.
        Store* personal = nullptr;
        // A user's store that cannot be opened is no error; personal stays null and the searches
        // skip it.
        try {
            personal = openDirectory(directory);
        } catch (const Error&) {
        }
        for (Store* store : {certificate.store, static_cast<Store*>(additional), personal}) {
            for (std::size_t i = 0; store != nullptr && i < store->certificates.size(); ++i) {
                sk_X509_push(untrusted.get(), store->certificates[i]->x509);
            }
        }
        std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> verify(X509_STORE_CTX_new(),
                                                                               X509_STORE_CTX_free);
        DWORD status = 0;
        X509_STORE_CTX_init(verify.get(), trusted.get(), certificate.x509, untrusted.get());
        // Must follow X509_STORE_CTX_init, which sets the application data and the callback
        // afresh.
        X509_STORE_CTX_set_app_data(verify.get(), &status);
        X509_STORE_CTX_set_verify_cb(verify.get(), collectErrors);
        if (time != nullptr) {
            // FILETIME counts 100-nanosecond ticks from an older epoch: 116,444,736,000,000,000 /
            // 10,000,000 = 11,644,473,600 seconds, and subtracting that same number gives time_t
            // 0.
            const auto ticks =
                (static_cast<std::uint64_t>(time->dwHighDateTime) << 32) | time->dwLowDateTime;
            X509_STORE_CTX_set_time(verify.get(), 0,
                                    static_cast<time_t>(ticks / 10'000'000 - 11'644'473'600ULL));
        }
        // The return value is not needed, since collectErrors has already put the errors into
        // status.
        X509_verify_cert(verify.get());

        if (settingsFor(certificate).chain == "untrusted") {
            status |= CERT_TRUST_IS_UNTRUSTED_ROOT;
        }

        // The elements: the certificate, then each issuer found among the store's certificates
        // and the roots.
        auto chain = std::make_unique<Chain>();
        chain->held.push_back(handOut(certificate));
        // Kept in step with held, index for index. The end certificate is not marked as a root
        // even when self-signed, so excluding the root still checks it.
        std::vector<bool> isRoot{false};
        STACK_OF(X509)* built = X509_STORE_CTX_get0_chain(verify.get());
        for (int i = 1; built != nullptr && i < sk_X509_num(built); ++i) {
            X509* issuer = sk_X509_value(built, i);
            // Roots are searched first, so a root that also lies in another store is still marked
            // as one. An issuer found in no store gets no element.
            if (Certificate* root = known(issuer, {roots})) {
                chain->held.push_back(handOut(*root));
                isRoot.push_back(true);
            } else if (Certificate* found =
                           known(issuer,
                                 {certificate.store, static_cast<Store*>(additional), personal})) {
                chain->held.push_back(handOut(*found));
                isRoot.push_back(false);
            }
        }
        releaseStore(roots);
        releaseStore(personal);

        // Revocation, where the flags ask for it: the end certificate only, the whole chain, or
        // the whole chain but its root.
        Budget budget;
        // The short form ends before dwUrlRetrievalTimeout, so reading it there would run past the
        // caller's structure. The budget then stays at 0, no limit.
        if (parameters->cbSize == sizeof(CERT_CHAIN_PARA)) {
            budget.perCheck = parameters->dwUrlRetrievalTimeout;
            budget.accumulative = (flags & CERT_CHAIN_REVOCATION_ACCUMULATIVE_TIMEOUT) != 0;
        }
        // Sized once before the loop, because pointers keeps addresses of elements and later
        // growth would leave them dangling.
        chain->elements.resize(chain->held.size());
        for (std::size_t i = 0; i < chain->held.size(); ++i) {
            // For an end certificate, an intermediate and a root, END_CERT checks index 0, CHAIN
            // checks 0 to 2, and CHAIN_EXCLUDE_ROOT checks 0 and 1.
            const bool checked =
                ((flags & CERT_CHAIN_REVOCATION_CHECK_END_CERT) != 0 && i == 0) ||
                (flags & CERT_CHAIN_REVOCATION_CHECK_CHAIN) != 0 ||
                ((flags & CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT) != 0 && !isRoot[i]);
            const Certificate& element = certificateOf(chain->held[i]);
            const DWORD revocation =
                checked ? revocationStatus(element, settingsFor(element), flags, budget) : 0;
            chain->elements[i].cbSize = sizeof(CERT_CHAIN_ELEMENT);
            chain->elements[i].pCertContext = chain->held[i];
            chain->elements[i].TrustStatus.dwErrorStatus = revocation;
            chain->pointers.push_back(&chain->elements[i]);
            status |= revocation;
        }
        // OpenSSL's errors are not recorded per element, so the end certificate carries the whole
        // status. If only its issuer is revoked, elements 0 and 1 both show 0x4.
        chain->elements[0].TrustStatus.dwErrorStatus |= status;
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
    // Gives back the references taken by handOut while the chain was built; the list lives in the
    // chain, so this precedes the delete.
    for (PCCERT_CONTEXT held : chain->held) {
        releaseContext(held);
    }
    --liveChains;
    delete chain;
}

// A true result means the policy was evaluated, not that the chain passed; the verdict is in
// status->dwError.
SOFTCSP_EXPORT BOOL CertVerifyCertificateChainPolicy(LPCSTR policy, PCCERT_CHAIN_CONTEXT chain,
                                                     CERT_CHAIN_POLICY_PARA* parameters,
                                                     CERT_CHAIN_POLICY_STATUS* status) {
    return guarded([&] {
        // The parameters are optional; the ignore flags are not offered by the stand-in.
        if (policy != CERT_CHAIN_POLICY_BASE || chain == nullptr || status == nullptr ||
            status->cbSize != sizeof(CERT_CHAIN_POLICY_STATUS) ||
            (parameters != nullptr &&
             (parameters->cbSize != sizeof(CERT_CHAIN_POLICY_PARA) || parameters->dwFlags != 0))) {
            throw Error{invalidArgument};
        }
        const DWORD trust = chain->TrustStatus.dwErrorStatus;
        DWORD error = 0;
        // One error is reported, so the order ranks them: 0x21, expired and untrusted, gives
        // certExpired. Unknown revocation shows only when no earlier test matches.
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
        // -1 means no element is at fault. Otherwise element 0 of chain 0 is named, whichever
        // certificate caused the error.
        status->lChainIndex = error == 0 ? -1 : 0;
        status->lElementIndex = error == 0 ? -1 : 0;
        return true;
    });
}

// The store directory: NAME.cer certificates in file-name order, NAME.key private keys,
// NAME.json container settings, roots/*.cer trusted roots.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string_view>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/sha.h>

#include <fcntl.h>
#include <unistd.h>

#include "devkit/softcsp/soft_csp.hpp"

namespace fs = std::filesystem;

namespace softcsp {

// Loads certificates into reference-counted stores, hands out contexts to them and provides the
// helpers shared by the library: last error, prompts, hex text and the table of hashes. Opening a
// directory parses every .cer file and attaches its key path and settings; a store made from a
// message's certificates has neither. Each context handed out holds both its certificate and its
// store, so a store stays alive until its opener and the last context have let go. Failures are
// thrown as Error, and the exported functions turn them into a last error.
std::atomic<long> liveStores{0};
std::atomic<long> liveContexts{0};
std::atomic<long> liveProviders{0};
std::atomic<long> liveChains{0};

namespace {

// Static TLS: the sanitizers' leak checker crashes scanning the dynamic TLS of a dlopen'ed
// library on this glibc.
thread_local DWORD lastError __attribute__((tls_model("initial-exec"))) = 0;
// Written once while the library loads and only read afterwards, so it needs no lock. It stays
// false when any step of the registration fails.
bool engineReady = false;

// The GOST engine's signatures work only through the ENGINE interface in this OpenSSL; it is
// registered once, when the library is loaded and before the caller starts using it.
__attribute__((constructor)) void loadEngine() {
    ENGINE_load_builtin_engines();
    ENGINE* engine = ENGINE_by_id("gost");
    if (engine == nullptr) {
        // A missing engine is not reported at load time; requireEngine fails later with
        // providerFailed.
        return;
    }
    if (ENGINE_init(engine) == 1) {
        engineReady = ENGINE_set_default(engine, ENGINE_METHOD_ALL) == 1;
        // ENGINE_finish gives back the reference from ENGINE_init, and ENGINE_free the one from
        // ENGINE_by_id. The defaults set above keep references of their own, so the engine stays
        // usable.
        ENGINE_finish(engine);
    }
    ENGINE_free(engine);
}

Bytes readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw Error{errorFileNotFound};
    }
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Counts 100-nanosecond ticks from the start of 1601, which lies 11,644,473,600 seconds before the
// Unix epoch. Unix time 0 therefore becomes 116,444,736,000,000,000. timegm reads the parts as
// UTC; mktime would shift them by the local time zone.
std::uint64_t fileTime(const ASN1_TIME* time) {
    struct tm parts {};
    if (ASN1_TIME_to_tm(time, &parts) != 1) {
        throw Error{badTag};
    }
    const auto seconds = static_cast<std::int64_t>(timegm(&parts));
    return static_cast<std::uint64_t>(seconds + 11'644'473'600LL) * 10'000'000ULL;
}

// The low half comes first: 0x019DB1DED53E8000 gives 0xD53E8000 and 0x019DB1DE.
FILETIME split(std::uint64_t value) {
    return FILETIME{static_cast<DWORD>(value & 0xFFFFFFFFu), static_cast<DWORD>(value >> 32)};
}

std::string objectText(const ASN1_OBJECT* object) {
    char text[128];
    // The last argument forces dotted numbers even for objects OpenSSL has a name for; hashFor
    // compares that form. The result is the full length needed, so 128 or more means the text was
    // cut and is refused.
    const int length = OBJ_obj2txt(text, sizeof text, object, 1);
    if (length <= 0 || length >= static_cast<int>(sizeof text)) {
        throw Error{badTag};
    }
    return text;
}

// A missing file means default settings, while a file that is not a JSON object is an error.
// Unknown keys are ignored.
Settings readSettings(const fs::path& path) {
    Settings settings;
    if (!fs::exists(path)) {
        return settings;
    }
    // Parsed from a character view: libc++ has no char_traits for unsigned char, which the
    // byte-container overload needs.
    const auto bytes = readFile(path);
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
        throw Error{errorInvalidData};
    }
    try {
        // value() falls back to the default for an absent key but throws for a wrong type, so a
        // PIN written as a number instead of a string ends as errorInvalidData.
        settings.pin = json.value("pin", settings.pin);
        settings.keySpec = json.value("keySpec", settings.keySpec);
        settings.pinLocked = json.value("pinLocked", false);
        settings.keyMissing = json.value("keyMissing", false);
        settings.delayMs = json.value("delayMs", 0u);
        settings.chain = json.value("chain", std::string());
        settings.signature = json.value("signature", std::string());
        settings.signError = json.value("signError", 0u);
        settings.pinParameter = json.value("pinParameter", 0u);
        const auto check = json.value("pinCheck", std::string("set"));
        // A misspelt mode is refused instead of silently meaning "set". This Error passes the
        // handler below, which catches only JSON exceptions.
        if (check != "set" && check != "use") {
            throw Error{errorInvalidData};
        }
        settings.pinCheckedOnUse = check == "use";
        settings.enumError = json.value("enumError", 0u);
        settings.revocationDelayMs = json.value("revocationDelayMs", 0u);
    } catch (const nlohmann::json::exception&) {
        throw Error{errorInvalidData};
    }
    return settings;
}

} // namespace

void setLastError(DWORD code) noexcept {
    lastError = code;
}

void prompt(const char* function, const char* reason, bool silent) {
    // Logging is best effort: whatever happens to the file, the function ends by throwing.
    if (const char* path = std::getenv("SOFTCSP_PROMPT_LOG"); path != nullptr && *path != 0) {
        const std::string line = std::string(function) + " " + reason + "\n";
        const int file = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (file >= 0) {
            [[maybe_unused]] const auto written = ::write(file, line.data(), line.size());
            ::close(file);
        }
    }
    // Nobody is there to answer a window: it ends as if dismissed.
    throw Error{silent ? silentContext : cancelledByUser};
}

void requireEngine() {
    if (!engineReady) {
        throw Error{providerFailed};
    }
}

std::string hexOf(const std::uint8_t* data, std::size_t size, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        text += digits[data[i] >> 4];
        text += digits[data[i] & 0x0F];
    }
    return text;
}

// Keys and hashes are matched as dotted text. CryptSignMessage treats the empty result as an
// unsupported key.
std::string hashFor(const std::string& keyOID) {
    if (keyOID == "1.2.643.7.1.1.1.1") {
        return "1.2.643.7.1.1.2.2";
    }
    if (keyOID == "1.2.643.7.1.1.1.2") {
        return "1.2.643.7.1.1.2.3";
    }
    if (keyOID == "1.2.643.2.2.19") {
        return "1.2.643.2.2.9";
    }
    return {};
}

// An unset variable and an empty one look the same to callers, and both count as no directory.
std::string storeDirectory() {
    const char* directory = std::getenv("SOFTCSP_STORE");
    return directory == nullptr ? std::string() : std::string(directory);
}

// The context holds pointers into this object's own der, info and OID strings, so the object must
// stay at one address and these members must not change after construction.
Certificate::Certificate(Bytes encoded, Store* owner) : store(owner), der(std::move(encoded)) {
    const unsigned char* cursor = der.data();
    x509 = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
    // The input must be exactly one certificate: d2i_X509 moves cursor past what it parsed, and
    // leftover bytes are refused.
    if (x509 == nullptr || cursor != der.data() + der.size()) {
        // The destructor does not run when a constructor throws, so the parsed certificate is
        // freed by hand. X509_free accepts null.
        X509_free(x509);
        throw Error{badTag};
    }
    SHA1(der.data(), der.size(), sha1.data());
    ASN1_OBJECT* keyObject = nullptr;
    // The key and signature objects found here belong to x509 and must not be freed.
    X509_PUBKEY_get0_param(&keyObject, nullptr, nullptr, nullptr, X509_get_X509_PUBKEY(x509));
    keyOID = objectText(keyObject);
    const X509_ALGOR* algorithm = nullptr;
    X509_get0_signature(nullptr, &algorithm, x509);
    const ASN1_OBJECT* signatureObject = nullptr;
    X509_ALGOR_get0(&signatureObject, nullptr, nullptr, algorithm);
    signatureOID = objectText(signatureObject);

    // Only the fields callers read are filled; the blobs point into the DER held here.
    info.dwVersion = static_cast<DWORD>(X509_get_version(x509));
    info.SignatureAlgorithm.pszObjId = signatureOID.data();
    info.SubjectPublicKeyInfo.Algorithm.pszObjId = keyOID.data();
    info.NotBefore = split(fileTime(X509_get0_notBefore(x509)));
    info.NotAfter = split(fileTime(X509_get0_notAfter(x509)));
    block.context.dwCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    block.context.pbCertEncoded = der.data();
    block.context.cbCertEncoded = static_cast<DWORD>(der.size());
    block.context.pCertInfo = &info;
    // A plain pointer that does not count as a reference; handOut does the counting.
    block.context.hCertStore = store;
    block.owner = this;
}

Certificate::~Certificate() {
    // A provider still cached goes first, while the certificate it points to still exists.
    delete cached;
    X509_free(x509);
}

Provider::~Provider() {
    forgetProvider(this);
    // The PIN is wiped before the string gives its memory back.
    OPENSSL_cleanse(enteredPin.data(), enteredPin.size());
    EVP_PKEY_free(key);
    --liveProviders;
}

Store* openDirectory(const std::string& directory) {
    requireEngine();
    if (directory.empty() || !fs::is_directory(directory)) {
        throw Error{errorFileNotFound};
    }
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(directory)) {
        // The match is case-sensitive and subdirectories are not entered, so neither NAME.CER nor
        // the files in roots are taken.
        if (entry.is_regular_file() && entry.path().extension() == ".cer") {
            files.push_back(entry.path());
        }
    }
    // Directory iteration has no defined order; sorting makes enumeration the same on every run.
    std::sort(files.begin(), files.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
    // Owned by a smart pointer until the end, so one bad certificate or settings file fails the
    // whole opening and frees what was read so far.
    auto store = std::make_unique<Store>();
    store->directory = directory;
    for (const auto& file : files) {
        auto certificate = std::make_unique<Certificate>(readFile(file), store.get());
        auto base = file;
        certificate->name = file.stem().string();
        // replace_extension changes base itself: a.cer becomes a.key here and a.json further down.
        // The key path therefore has to be stored between the two.
        if (fs::exists(base.replace_extension(".key"))) {
            certificate->keyPath = base.string();
        }
        certificate->settings = readSettings(base.replace_extension(".json"));
        store->certificates.push_back(std::move(certificate));
    }
    ++liveStores;
    return store.release();
}

// directory stays empty, which is how settingsFor recognises certificates that came from a
// message.
Store* storeOfCertificates(std::vector<Bytes> encoded) {
    auto store = std::make_unique<Store>();
    for (auto& der : encoded) {
        store->certificates.push_back(std::make_unique<Certificate>(std::move(der), store.get()));
    }
    ++liveStores;
    return store.release();
}

void releaseStore(Store* store) noexcept {
    // The count starts at 1 for the opener, and each context adds one. With two contexts out it is
    // 3, and closing the store leaves it alive at 2. Decrement and test are one atomic step, so
    // only one caller deletes.
    if (store != nullptr && --store->references == 0) {
        --liveStores;
        delete store;
    }
}

PCCERT_CONTEXT handOut(Certificate& certificate) noexcept {
    ++certificate.references;
    ++certificate.store->references;
    ++liveContexts;
    return &certificate.block.context;
}

void releaseContext(PCCERT_CONTEXT context) noexcept {
    auto& certificate = *reinterpret_cast<const ContextBlock*>(context)->owner;
    // Saved first and released last, because releasing the store may delete the certificate along
    // with it.
    Store* store = certificate.store;
    if (--certificate.references == 0) {
        // The provider cached on a context lives as long as somebody holds the context.
        delete certificate.cached;
        // The certificate may be handed out again, and its destructor deletes cached too, so the
        // old pointer must not remain.
        certificate.cached = nullptr;
    }
    --liveContexts;
    releaseStore(store);
}

Certificate& certificateOf(PCCERT_CONTEXT context) {
    if (context == nullptr) {
        throw Error{invalidArgument};
    }
    // The cast works because context is the first member of ContextBlock. The pointer must be one
    // from handOut; a caller's own copy of the structure has no owner behind it.
    return *reinterpret_cast<const ContextBlock*>(context)->owner;
}

Store& storeOf(HCERTSTORE handle) {
    if (handle == nullptr) {
        throw Error{invalidArgument};
    }
    return *static_cast<Store*>(handle);
}

// A certificate taken from a message has no container of its own; the store's file with the
// same DER, when there is one, supplies its settings.
Settings settingsFor(const Certificate& certificate) {
    // Certificates from a directory keep the settings read at opening; for the others the
    // directory is searched again on each call.
    if (!certificate.store->directory.empty()) {
        return certificate.settings;
    }
    const auto directory = storeDirectory();
    if (directory.empty() || !fs::is_directory(directory)) {
        return {};
    }
    for (const auto& entry : fs::directory_iterator(directory)) {
        // Certificates are compared byte for byte, and the first match supplies the settings from
        // the .json file of the same name.
        if (entry.path().extension() == ".cer" && readFile(entry.path()) == certificate.der) {
            auto json = entry.path();
            return readSettings(json.replace_extension(".json"));
        }
    }
    // With no match the defaults apply, so no fault is injected.
    return {};
}

} // namespace softcsp

// The value belongs to the calling thread. guarded sets it only on failure and does not clear it
// on success, so it has meaning only right after a call that returned FALSE.
SOFTCSP_EXPORT softcsp::DWORD GetLastError(void) {
    return softcsp::lastError;
}

// Not part of CryptoAPI: what callers still hold, so tests can find leaked handles.
SOFTCSP_EXPORT long softcsp_open_handles(void) {
    return softcsp::liveStores + softcsp::liveContexts + softcsp::liveProviders +
           softcsp::liveChains;
}

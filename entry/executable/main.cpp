#include <openssl/crypto.h>

#include "entry/executable/application_loader.hpp"
#include "worker/crypto_worker.hpp"
#include "worker/process_entry.hpp"

int main(int argc, char** argv) {
    kesto::disableCoreDumps();
    if (kesto::wantsWorkerMode(argc, argv)) {
        kesto::CryptoWorker::run();
    }
    // Qt's pooled threads may still be ending when the process exits (their join returns before
    // their thread-local destructors run). OpenSSL's exit-time clean-up would free what they
    // still use, so it is left to the end of the process.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    return kesto::runApplicationModule(argc, argv);
}

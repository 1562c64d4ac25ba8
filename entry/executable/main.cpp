#include "entry/executable/application_loader.hpp"
#include "worker/crypto_worker.hpp"
#include "worker/process_entry.hpp"

int main(int argc, char** argv) {
    kesto::disableCoreDumps();
    if (kesto::wantsWorkerMode(argc, argv)) {
        kesto::CryptoWorker::run();
    }
    return kesto::runApplicationModule(argc, argv);
}

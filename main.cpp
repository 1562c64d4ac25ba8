#include "cli/cli.hpp"
#include "ui/application.hpp"
#include "worker/crypto_worker.hpp"
#include "worker/process_entry.hpp"

int main(int argc, char** argv) {
    kesto::disableCoreDumps();
    if (kesto::wantsWorkerMode(argc, argv)) {
        kesto::CryptoWorker::run();
    }
    if (kesto::cli::wantsCommand(argc, argv)) {
        return kesto::cli::runCommand(argc, argv);
    }
    return kesto::runApplication(argc, argv);
}

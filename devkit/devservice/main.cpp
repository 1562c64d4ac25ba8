// kesto-devservice: a local KESTO service on 127.0.0.1 for tests, development and the demo.
#include <csignal>
#include <iostream>
#include <mutex>
#include <pthread.h>

#include "devkit/devservice/http_service.hpp"
#include "devkit/devservice/options.hpp"

int main(int argc, char** argv) {
    using namespace kesto::devservice;
    Options options;
    try {
        options = parseOptions(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::invalid_argument& error) {
        std::cerr << "kesto-devservice: " << error.what() << "\n" << usage();
        return 2;
    }
    if (options.help) {
        std::cout << usage();
        return 0;
    }

    // Serving threads inherit the blocked set, so only this thread takes the stop signals.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    try {
        const TlsMaterial tls = prepareTlsMaterial(options.tlsDirectory);
        std::mutex output;
        DevService service(options.service, tls, [&output](const std::string& line) {
            std::lock_guard lock(output);
            std::cout << line << std::endl;
        });
        const int port = service.start(options.port);
        {
            std::lock_guard lock(output);
            std::cout << "kesto-devservice: CA certificate " << tls.caCertificate.string() << "\n"
                      << "kesto-devservice: listening on https://127.0.0.1:" << port << std::endl;
        }
        int received = 0;
        sigwait(&signals, &received);
        service.stop();
    } catch (const std::exception& error) {
        std::cerr << "kesto-devservice: " << error.what() << std::endl;
        return 1;
    }
    return 0;
}

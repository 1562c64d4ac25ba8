#include "devkit/devservice/gost_engine.hpp"

#include <mutex>
#include <stdexcept>

#include <openssl/engine.h>

namespace kesto::devservice {

void loadGostEngine() {
    static std::once_flag once;
    std::call_once(once, [] {
        ENGINE_load_builtin_engines();
        ENGINE* engine = ENGINE_by_id("gost");
        if (engine == nullptr) {
            throw std::runtime_error("the GOST engine for OpenSSL is not installed");
        }
        const bool ready = ENGINE_init(engine) == 1;
        // The functional reference taken by ENGINE_init stays for the life of the process.
        const bool defaulted = ready && ENGINE_set_default(engine, ENGINE_METHOD_ALL) == 1;
        ENGINE_free(engine);
        if (!defaulted) {
            throw std::runtime_error("the GOST engine for OpenSSL cannot be initialised");
        }
    });
}

} // namespace kesto::devservice

// The noisy switch (SOFTCSP_NOISY=MILLISECONDS): the library talks on standard output and
// standard error, as some vendor libraries do, and takes that long to unload. Built into the
// single library, and as the helper the split library finds beside itself.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <unistd.h>

namespace {

const char* noisy() {
    const char* value = std::getenv("SOFTCSP_NOISY");
    return value != nullptr && *value != 0 ? value : nullptr;
}

void sayEverywhere(const char* text) {
    const auto length = std::strlen(text);
    [[maybe_unused]] auto out = ::write(STDOUT_FILENO, text, length);
    [[maybe_unused]] auto error = ::write(STDERR_FILENO, text, length);
}

__attribute__((constructor)) void loaded() {
    if (noisy() != nullptr) {
        sayEverywhere("softcsp: loaded\n");
    }
}

__attribute__((destructor)) void unloading() {
    if (const char* value = noisy()) {
        sayEverywhere("softcsp: unloading\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(std::strtoul(value, nullptr, 10)));
        sayEverywhere("softcsp: unloaded\n");
    }
}

} // namespace

extern "C" __attribute__((visibility("default"))) void softcsp_noise(const char* what) {
    if (noisy() != nullptr) {
        sayEverywhere(what);
    }
}

#include "ui/application.hpp"

#include <cstdio>

namespace kesto {

int runApplication(int, char**) {
    std::puts("KESTO Signer: the application window is not built yet; only --crypto works.");
    return 0;
}

} // namespace kesto

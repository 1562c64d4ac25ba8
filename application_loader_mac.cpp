#include "application_module.hpp"

namespace kesto {

// Linked into the executable: a bundle keeps one binary.
int runApplicationModule(int argc, char** argv) {
    return kesto_application_main(argc, argv);
}

} // namespace kesto

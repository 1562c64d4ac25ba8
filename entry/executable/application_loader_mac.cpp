#include "entry/application/application_main.hpp"
#include "entry/executable/application_loader.hpp"

namespace kesto {

// Linked into the executable: a bundle keeps one binary.
int runApplicationModule(int argc, char** argv) {
    return kesto_application_main(argc, argv);
}

} // namespace kesto

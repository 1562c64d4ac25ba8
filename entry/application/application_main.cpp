#include "entry/application/application_main.hpp"

#include "cli/cli.hpp"
#include "ui/desktop/window_mode.hpp"

extern "C" __attribute__((visibility("default"))) int kesto_application_main(int argc,
                                                                             char** argv) {
    if (kesto::cli::wantsCommand(argc, argv)) {
        return kesto::cli::runCommand(argc, argv);
    }
    return kesto::ui::runWindowMode(argc, argv);
}

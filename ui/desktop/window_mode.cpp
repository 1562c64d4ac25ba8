/*
 * Runs the desktop shell with a factory that builds the model by makeAppModel.
 */
#include "ui/desktop/window_mode.hpp"

#include "app/app_factory.hpp"
#include "ui/desktop/shell.hpp"

namespace kesto::ui {

int runWindowMode(int argc, char** argv) {
    return runShell(argc, argv,
                    [](const std::filesystem::path& root) { return makeAppModel(root); });
}

} // namespace kesto::ui

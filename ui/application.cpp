#include "ui/application.hpp"

#include "app/app_factory.hpp"
#include "ui/shell.hpp"

namespace kesto {

int runApplication(int argc, char** argv) {
    return ui::runShell(argc, argv,
                        [](const std::filesystem::path& root) { return makeAppModel(root); });
}

} // namespace kesto

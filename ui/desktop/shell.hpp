#pragma once

#include <filesystem>
#include <functional>
#include <memory>

namespace kesto {
class AppModel;
}

namespace kesto::ui {

using ModelFactory = std::function<std::unique_ptr<AppModel>(const std::filesystem::path& root)>;

// Window mode: the support directory and the single-instance lock before any window,
// then the model, the window and the tray item until the user quits. A second start asks the
// running copy to show its window. Returns the exit status (0 also after a start-up failure,
// which the user has been shown).
int runShell(int argc, char** argv, const ModelFactory& makeModel);

} // namespace kesto::ui

#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "app/app_model.hpp"
#include "cli/terminal.hpp"
#include "storage/app_lock.hpp"

namespace kesto::cli {

// Turns the event loop until the model's running action ends, showing `progress` meanwhile;
// then prints the notice the window would show, if the action left one.
void waitIdle(Terminal& terminal, AppModel& model, std::string_view progress);
// Prints the model's notice as the window would show it.
void printNotice(Terminal& terminal, const AppModel& model);

// The product's model for one command, with the single-instance lock when the command changes
// the connection or signs. Needs a QCoreApplication.
class ModelSession {
public:
    // Throws what the support directory and the lock throw ("ALREADY_RUNNING" and the like).
    // Only a command that stays to sign (`run`) starts the signing agent.
    explicit ModelSession(bool takeLock, bool signInBackground = false);
    ~ModelSession(); // awaits the model's shutdown
    ModelSession(const ModelSession&) = delete;
    ModelSession& operator=(const ModelSession&) = delete;

    AppModel& model() noexcept { return *model_; }

    // Ends the model's work now (the agent, the identity, the status task).
    void shutdown();

private:
    std::filesystem::path root_;
    std::optional<AppLock> lock_;
    std::unique_ptr<AppModel> model_;
    bool shutDown_ = false;
};

} // namespace kesto::cli

#pragma once

#include <optional>
#include <string>

#include "cli/command_line.hpp"
#include "cli/terminal.hpp"

namespace kesto {
class AppModel;
}

namespace kesto::cli {

// Each returns the process's exit status: 0 done, 1 failed.
int runConnect(Terminal& terminal);
// The wizard of `connect` over a model the caller owns and shuts down.
int connectWizard(Terminal& terminal, AppModel& model);
int runStatus(Terminal& terminal, bool json);
int runAgent(Terminal& terminal);
int runLogout(Terminal& terminal, bool yes);
int runDoctor(Terminal& terminal, bool json);
int runHistory(Terminal& terminal, const Invocation& invocation);

} // namespace kesto::cli

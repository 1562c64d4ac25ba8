#pragma once

#include <optional>
#include <string>

#include "cli/command_line.hpp"
#include "cli/terminal.hpp"

namespace kesto::cli {

// Each returns the process's exit status: 0 done, 1 failed.
int runConnect(Terminal& terminal);
int runStatus(Terminal& terminal, bool json);
int runAgent(Terminal& terminal);
int runLogout(Terminal& terminal, bool yes);
int runDoctor(Terminal& terminal, bool json);
int runHistory(Terminal& terminal, bool json, const std::optional<std::string>& since);

} // namespace kesto::cli

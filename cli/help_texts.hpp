#pragma once

#include <string>

#include "cli/command_line.hpp"

namespace kesto::cli {

// The --help text of a command (Command::help: the program's overview).
[[nodiscard]] std::string helpText(Command command);

} // namespace kesto::cli

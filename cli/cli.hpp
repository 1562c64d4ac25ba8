#pragma once

#include "cli/command_line.hpp"

namespace kesto::cli {

// Runs the subcommand; returns the exit status (0 done, 1 failed, 2 wrong command line).
int runCommand(int argc, char** argv);

} // namespace kesto::cli

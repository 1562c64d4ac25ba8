#pragma once

namespace kesto::cli {

// For commands that only read from the user: SIGINT, SIGTERM, SIGHUP or SIGQUIT restores the
// terminal and ends the process with 128 + the signal.
void leaveOnSignal();

} // namespace kesto::cli

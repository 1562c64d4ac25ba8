#pragma once

namespace kesto {

// Application mode: the window, the menu-bar item and the background agent.
int runApplication(int argc, char** argv);

} // namespace kesto

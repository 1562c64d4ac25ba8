#pragma once

namespace kesto::ui {

// Window mode: the window, the menu-bar item and the background agent, over the real model.
int runWindowMode(int argc, char** argv);

} // namespace kesto::ui

#pragma once

// The application, as opposed to the worker: the window, the tray and the terminal commands.
// It lives in a module of its own that the executable loads only when it is not a worker, so
// that a worker starts without the application's libraries.
extern "C" int kesto_application_main(int argc, char** argv);

namespace kesto {

// Finds, loads and runs the application module; returns its exit status (1 when it cannot be
// loaded, said on standard error).
int runApplicationModule(int argc, char** argv);

} // namespace kesto

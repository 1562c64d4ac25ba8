#pragma once

// The executable's side of the split: kesto-signer holds the worker and starts the application
// (entry/application) only when it is not a worker.
namespace kesto {

// Finds, loads and runs the application module (on macOS: calls the application linked in);
// returns its exit status (1 when it cannot be loaded, said on standard error).
int runApplicationModule(int argc, char** argv);

} // namespace kesto

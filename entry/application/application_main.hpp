#pragma once

// The application, as opposed to the worker: the window, the tray and the terminal commands.
// On Linux it is a module of its own that the executable loads only when it is not a worker,
// so that a worker starts without the application's libraries; a macOS bundle links it in.
// Declares nothing from those libraries: the executable includes this to call it.
extern "C" int kesto_application_main(int argc, char** argv);

namespace kesto {

// The name the loader looks the entry up by.
inline constexpr const char* kApplicationMainSymbol = "kesto_application_main";

} // namespace kesto

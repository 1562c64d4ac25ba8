#pragma once

namespace kesto::devservice {

// Loads OpenSSL's GOST engine once per process and makes it the default for the algorithms it
// provides; throws std::runtime_error when the engine is not installed.
void loadGostEngine();

} // namespace kesto::devservice

// Shared by the bridge tests: fixture paths, files, a child-process runner and the soft CSP's
// count of handles still held.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "core/bytes.hpp"

namespace kesto::test {

namespace fs = std::filesystem;

inline const fs::path fixtures = KESTO_FIXTURES_DIR;
inline const fs::path softCSP = SOFTCSP_LIBRARY_PATH;

Bytes readBytes(const fs::path& path);
void writeBytes(const fs::path& path, const Bytes& bytes);
std::string thumbprintOf(const fs::path& certificate);

// A fresh directory under the build tree, removed on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A store with the named certificates (and keys) of the fixture store, the CA as root, and
// optionally NAME.json settings.
fs::path makeStore(const fs::path& directory, const std::string& name,
                   const std::optional<std::string>& settings = std::nullopt);

struct Outcome {
    int status = -1;
    std::string out;
};

// Runs a program with the given environment changes (empty value: unset), input on stdin.
Outcome run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::string& input = {});

// Handles the soft CSP's callers still hold (stores, contexts, providers, chains).
long openHandles();

// Points the bridge at the soft CSP and the fixture store.
void useSoftCSP(const fs::path& store = fixtures / "store");

} // namespace kesto::test

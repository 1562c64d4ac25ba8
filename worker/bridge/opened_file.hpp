#pragma once

#include <optional>
#include <string>

#include <sys/stat.h>

namespace kesto::bridge {

// Where an open file really is, every symbolic link resolved; nothing when the system cannot
// tell.
[[nodiscard]] std::optional<std::string> openedFilePath(int fd);

// The name the loader is given for the checked open file `fd` found at `located`: the very
// file that was checked where the system can name it through the descriptor, else its place.
[[nodiscard]] std::string loadableName(int fd, const std::string& located);

// Whether the library the loader mapped for `library` is the file `expected` describes.
[[nodiscard]] bool loadedFileIs(void* library, const struct stat& expected);

} // namespace kesto::bridge

#include "devkit/devservice/web_files.hpp"

#include <cstddef>

namespace kesto::devservice {
namespace generated {

struct EmbeddedFile {
    const char* name;
    const char* type;
    const unsigned char* bytes;
    std::size_t size;
};
extern const EmbeddedFile webFiles[]; // web_files_data.cpp, made at build time

} // namespace generated

std::optional<WebFile> webFile(std::string_view name) {
    for (const auto* file = generated::webFiles; file->name != nullptr; ++file) {
        if (name == file->name) {
            return WebFile{file->type, {reinterpret_cast<const char*>(file->bytes), file->size}};
        }
    }
    return std::nullopt;
}

} // namespace kesto::devservice

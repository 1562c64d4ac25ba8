#include "app/history_search.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "core/bytes.hpp"
#include "core/digest.hpp"
#include "storage/file_descriptor.hpp"

namespace kesto {
namespace {

[[noreturn]] void failed(const std::filesystem::path& path) {
    throw std::filesystem::filesystem_error("cannot read file", path,
                                            std::error_code(errno, std::generic_category()));
}

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

} // namespace

std::string fileSha256(const std::filesystem::path& path) {
    const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        failed(path);
    }
    Sha256 hash;
    std::array<std::uint8_t, 64 * 1024> chunk{};
    for (;;) {
        const auto count = ::read(file.get(), chunk.data(), chunk.size());
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            failed(path);
        }
        if (count == 0) {
            break;
        }
        hash.update(chunk.data(), static_cast<std::size_t>(count));
    }
    const auto value = hash.final();
    return toHex(value.data(), value.size(), false);
}

std::vector<HistoryEntry> withDigest(const std::vector<HistoryEntry>& entries,
                                     const std::string& sha256) {
    const auto wanted = lowered(sha256);
    std::vector<HistoryEntry> found;
    std::copy_if(entries.begin(), entries.end(), std::back_inserter(found),
                 [&](const HistoryEntry& entry) { return lowered(entry.sha256) == wanted; });
    return found;
}

std::vector<HistoryEntry> withJob(const std::vector<HistoryEntry>& entries, const Uuid& job) {
    std::vector<HistoryEntry> found;
    std::copy_if(entries.begin(), entries.end(), std::back_inserter(found),
                 [&](const HistoryEntry& entry) { return entry.jobId == job; });
    return found;
}

} // namespace kesto

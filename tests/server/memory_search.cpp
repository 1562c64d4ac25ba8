#include "tests/server/memory_search.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>

namespace kesto::testing {

std::string maskedCredential() {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    std::string result;
    for (int i = 0; i < 43; ++i) {
        result += static_cast<char>(alphabet[random() % (sizeof alphabet - 1)] ^ mask);
    }
    return result;
}

namespace {

bool matchesAt(const unsigned char* bytes, const std::string& hidden) {
    for (std::size_t j = 0; j < hidden.size(); ++j) {
        if ((bytes[j] ^ mask) != static_cast<unsigned char>(hidden[j])) {
            return false;
        }
    }
    return true;
}

} // namespace

int copiesInMemory(const std::string& hidden) {
    const int memory = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(memory, 0);
    std::ifstream maps("/proc/self/maps");
    std::vector<unsigned char> chunk(1 << 20);
    // The buffer lies in the memory searched; what it holds is only what was just read.
    const auto own = reinterpret_cast<std::uintptr_t>(chunk.data());
    const auto ownEnd = own + chunk.size();
    int copies = 0;
    for (std::string line; std::getline(maps, line);) {
        std::istringstream fields(line);
        std::string range;
        std::string permissions;
        fields >> range >> permissions;
        const auto dash = range.find('-');
        const auto start = std::stoull(range.substr(0, dash), nullptr, 16);
        const auto end = std::stoull(range.substr(dash + 1), nullptr, 16);
        // Sanitizer shadow and reserved address space are huge and hold no copies.
        if (!permissions.starts_with("rw") || end - start > (512ull << 20)) {
            continue;
        }
        for (auto offset = start; offset < end;) {
            const auto wanted = std::min<unsigned long long>(chunk.size(), end - offset);
            const auto got = ::pread(memory, chunk.data(), wanted, static_cast<off_t>(offset));
            if (got < static_cast<ssize_t>(hidden.size())) {
                break;
            }
            for (std::size_t i = 0; i + hidden.size() <= static_cast<std::size_t>(got); ++i) {
                const auto address = offset + i;
                if (matchesAt(chunk.data() + i, hidden) && !(address >= own && address < ownEnd)) {
                    ++copies;
                }
            }
            // Overlap so that a copy across two reads is still seen, once.
            const auto step = static_cast<unsigned long long>(got) - hidden.size() + 1;
            offset += step;
        }
    }
    ::close(memory);
    return copies;
}

std::vector<std::string> authorisation(const std::string& hidden) {
    std::vector<std::string> headers(1);
    headers[0].reserve(64 + hidden.size());
    headers[0] = "Authorization: Bearer ";
    for (const char c : hidden) {
        headers[0] += static_cast<char>(c ^ mask);
    }
    return headers;
}

} // namespace kesto::testing

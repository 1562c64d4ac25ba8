// After an authorised request the HTTPS client leaves no copy of the device credential in the
// process's memory: neither in its header lines nor in the buffers libcurl grows and frees.
// The service runs in a process of its own, so that only the client's memory is searched.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <stop_token>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "server/https_transport.hpp"
#include "tests/agent/devservice_process.hpp"
#include "tests/support/temporary_directory.hpp"

using namespace kesto;

namespace {

// The credential is only ever held masked here, so the search cannot find the test's own copy.
constexpr unsigned char mask = 0x5A;

// A fresh credential-like text, made masked so that it never exists in the clear here.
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

bool matchesAt(const unsigned char* bytes, const std::string& hidden) {
    for (std::size_t j = 0; j < hidden.size(); ++j) {
        if ((bytes[j] ^ mask) != static_cast<unsigned char>(hidden[j])) {
            return false;
        }
    }
    return true;
}

// Copies of the masked text anywhere in the process's writable memory, read through
// /proc/self/mem so that freed blocks can be read as well.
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

TEST(CredentialCopies, NoneIsLeftAfterAnAuthorisedRequest) {
    kesto::testing::TemporaryDirectory folder;
    test::DevServiceProcess service(folder.path());
    HttpsTransport transport(service.configuration());

    const auto hidden = maskedCredential();
    ASSERT_EQ(copiesInMemory(hidden), 0);
    std::vector<std::string> headers(1);
    headers[0].reserve(64 + hidden.size());
    headers[0] = "Authorization: Bearer ";
    for (const char c : hidden) {
        headers[0] += static_cast<char>(c ^ mask);
    }
    ASSERT_EQ(copiesInMemory(hidden), 1) << "the search does not see the header line";

    for (int call = 0; call < 3; ++call) {
        const auto reply =
            transport.post(service.origin() + "/api/remote-signing",
                           R"({"action":"device_status"})", headers, std::stop_token());
        EXPECT_GT(reply.status, 0);
    }
    wipe(headers[0]);
    EXPECT_EQ(copiesInMemory(hidden), 0);
}

} // namespace

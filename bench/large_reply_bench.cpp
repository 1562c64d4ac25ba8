// Peak memory of reading one reply at the client's size limit: a poll whose job carries a
// document just under 16 MiB of Base64. The poll runs in a forked child so that the loopback
// server's own copies of the body do not count; the child reports how far its peak resident
// size (VmHWM) rose over the call.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "core/base64.hpp"
#include "core/digest.hpp"
#include "core/random.hpp"
#include "server/https_transport.hpp"
#include "server/protocol.hpp"
#include "tests/server/service_fixture.hpp"

namespace {

long peakKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:")) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

std::string pollReply(const kesto::Connection& connection) {
    // Base64 grows by 4/3; leave room for the rest of the reply.
    const std::size_t documentSize = (kesto::HttpsTransport::maximumReplySize - 4096) / 4 * 3;
    const auto document = kesto::randomBytes(documentSize);
    const kesto::Json reply{{"paused", false},
                            {"job",
                             {{"id", "0b7e6f6a-8f4e-4d8e-9a8b-5c1d2e3f4a5b"},
                              {"lease", "Ls_-0123456789abcdefghijklmnopqrstuvwxyzABC"},
                              {"xml", kesto::base64Encode(document)},
                              {"sha256", kesto::digest(document)},
                              {"thumbprint", connection.certificate.thumbprint},
                              {"expiresAt", "2030-01-02T03:04:05Z"}}}};
    return reply.dump();
}

} // namespace

int main() {
    kesto::testing::ServiceFixture service;
    const auto connection = kesto::testing::sampleConnection();
    const auto body = pollReply(connection);
    service.server.reply(200, body);
    const auto configuration = service.configuration();

    int report[2];
    if (::pipe(report) != 0) {
        std::perror("pipe");
        return 1;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        long result[2] = {peakKiB(), -1};
        try {
            kesto::APIClient client(configuration);
            const auto reply = kesto::protocol::poll(client, connection, {});
            result[1] = reply.job ? peakKiB() : -1;
        } catch (const std::exception& error) {
            std::fprintf(stderr, "poll failed: %s\n", error.what());
        }
        (void)!::write(report[1], result, sizeof result);
        ::_exit(0);
    }
    ::close(report[1]);
    long result[2] = {-1, -1};
    const bool read = ::read(report[0], result, sizeof result) == sizeof result;
    ::waitpid(child, nullptr, 0);
    if (!read || result[1] < 0) {
        std::fprintf(stderr, "the child did not read the reply\n");
        return 1;
    }
    const double replyMiB = static_cast<double>(body.size()) / (1 << 20);
    const double grownMiB = static_cast<double>(result[1] - result[0]) / 1024;
    std::printf("reply of %.1f MiB: peak memory grew by %.1f MiB, %.1fx the reply\n", replyMiB,
                grownMiB, grownMiB / replyMiB);
    return 0;
}

// Peak memory of reading one reply at the client's size limit, for replies of a few large values
// and of many small ones. Each poll runs in a forked child so that the loopback server's own
// copies of the body do not count; the child reports how far its peak resident size (VmHWM)
// rose over the call, and how long the call took.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "core/base64.hpp"
#include "core/digest.hpp"
#include "core/failure.hpp"
#include "core/json_reader.hpp"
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

constexpr std::size_t limit = kesto::HttpsTransport::maximumReplySize;

// A poll whose job carries a document just under 16 MiB of Base64.
std::string documentReply(const kesto::Connection& connection) {
    // Base64 grows by 4/3; leave room for the rest of the reply.
    const std::size_t documentSize = (limit - 4096) / 4 * 3;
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

// A reply at the size limit made of `count` equal items, each `item` padded to share the size.
std::string listReply(std::size_t count, const std::string& item) {
    std::string body = R"({"paused":false,"job":[)";
    for (std::size_t i = 0; i < count; ++i) {
        body += i == 0 ? "" : ",";
        body += item;
    }
    return body + "]}";
}

// Strings that fill the size limit with as many values as a reply may hold.
std::string valuesAtTheBound() {
    const std::size_t count = kesto::maximumJSONValues - 4;
    const std::size_t length = limit / count - 4;
    return listReply(count, '"' + std::string(length, 'x') + '"');
}

struct Outcome {
    long before = -1;
    long after = -1;
    long milliseconds = -1;
    bool failedCleanly = false;
};

Outcome measure(const std::string& body) {
    kesto::testing::ServiceFixture service;
    const auto connection = kesto::testing::sampleConnection();
    service.server.reply(200, body);
    const auto configuration = service.configuration();
    int report[2];
    if (::pipe(report) != 0) {
        std::perror("pipe");
        return {};
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        Outcome outcome;
        outcome.before = peakKiB();
        const auto started = std::chrono::steady_clock::now();
        try {
            kesto::APIClient client(configuration);
            (void)client.agent(connection, kesto::Json{{"action", "poll"}}, {});
        } catch (const kesto::SignerFailure& failure) {
            outcome.failedCleanly = failure.code() == "RESPONSE_FORMAT";
        } catch (const std::exception& error) {
            std::fprintf(stderr, "poll failed: %s\n", error.what());
        }
        outcome.milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - started)
                                   .count();
        outcome.after = peakKiB();
        (void)!::write(report[1], &outcome, sizeof outcome);
        ::_exit(0);
    }
    ::close(report[1]);
    Outcome outcome;
    const bool read = ::read(report[0], &outcome, sizeof outcome) == sizeof outcome;
    ::close(report[0]);
    ::waitpid(child, nullptr, 0);
    if (!read) {
        outcome = {};
    }
    return outcome;
}

} // namespace

int main() {
    const auto connection = kesto::testing::sampleConnection();
    const std::pair<const char*, std::string> cases[] = {
        {"one document", documentReply(connection)},
        {"values at the bound", valuesAtTheBound()},
        {"empty lists", listReply((limit - 40) / 3, "[]")},
        {"zeros", listReply((limit - 40) / 2, "0")},
    };
    int status = 0;
    for (const auto& [name, body] : cases) {
        const auto outcome = measure(body);
        if (outcome.after < 0) {
            std::fprintf(stderr, "%s: the child did not report\n", name);
            status = 1;
            continue;
        }
        const double replyMiB = static_cast<double>(body.size()) / (1 << 20);
        const double grownMiB = static_cast<double>(outcome.after - outcome.before) / 1024;
        std::printf("%-20s reply %.1f MiB: %s in %ld ms, peak memory grew by %.1f MiB, %.1fx the "
                    "reply\n",
                    name, replyMiB, outcome.failedCleanly ? "refused" : "read",
                    outcome.milliseconds, grownMiB, grownMiB / replyMiB);
    }
    return status;
}

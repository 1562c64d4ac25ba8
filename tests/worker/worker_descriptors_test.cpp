// A worker starts with its two pipes and standard error only, whatever the application holds
// open when it starts one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stop_token>
#include <thread>

#include "server/https_transport.hpp"
#include "tests/server/service_fixture.hpp"
#include "worker/child_process.hpp"

using namespace kesto;
namespace fs = std::filesystem;

namespace {

// Descriptor number to what it refers to ("pipe:[…]", "socket:[…]", a path).
std::map<int, std::string> descriptorsOf(const fs::path& folder) {
    std::map<int, std::string> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
        found[std::stoi(entry.path().filename().string())] =
            fs::read_symlink(entry.path()).string();
    }
    return found;
}

std::string readAll(const fs::path& path) {
    std::ifstream file(path);
    return {std::istreambuf_iterator<char>(file), {}};
}

std::string pipeName(int fd) {
    struct stat status {};
    EXPECT_EQ(::fstat(fd, &status), 0);
    return "pipe:[" + std::to_string(status.st_ino) + "]";
}

bool holdsSocket(const std::map<int, std::string>& descriptors) {
    for (const auto& [number, target] : descriptors) {
        if (target.starts_with("socket:")) {
            return true;
        }
    }
    return false;
}

TEST(WorkerDescriptors, OnlyThePipesAndStandardErrorReachTheWorker) {
    kesto::testing::ServiceFixture service;
    HttpsTransport transport(service.configuration());
    const auto reply = transport.post(service.server.origin() + "/api/remote", "{}",
                                      {"Authorization: Bearer x"}, std::stop_token());
    ASSERT_EQ(reply.status, 200);
    // Left open on purpose, as a launching shell or a careless library would.
    const int inheritable = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(inheritable, 0);
    ASSERT_TRUE(holdsSocket(descriptorsOf("/proc/self/fd"))) << "no kept-alive connection";

    auto input = makePipe();
    auto output = makePipe();
    // The worker waits for the end of its request, so it stays up while it is looked at.
    ChildProcess worker(KESTO_SIGNER_PATH, {"--crypto"}, input.read.get(), output.write.get());
    const auto folder = fs::path("/proc") / std::to_string(worker.pid());
    // Listed once it is started and waits for its request: while the loader works, it holds the
    // libraries it opens.
    const auto readingInput = std::to_string(SYS_read) + " 0x0 ";
    for (int i = 0; i < 200 && !readAll(folder / "syscall").starts_with(readingInput); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const auto listed = descriptorsOf(folder / "fd");
    ::close(inheritable);

    // The reply pipe is moved off standard output before anything is loaded: what a library
    // writes there lands on standard error.
    const std::map<int, std::string> expected{{0, pipeName(input.read.get())},
                                              {1, "/dev/null"},
                                              {2, "/dev/null"},
                                              {3, pipeName(output.write.get())}};
    EXPECT_EQ(listed, expected);
}

} // namespace

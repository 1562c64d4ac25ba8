#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include "core/records.hpp"
#include "worker/crypto_reply.hpp"
#include "worker/crypto_worker.hpp"

extern char** environ;

using namespace kesto;

namespace {

struct Run {
    std::string out;
    std::string err;
    int status = -1;
    std::size_t written = 0; // bytes of the input the worker took before closing its end
};

std::string drain(int fd) {
    std::string data;
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
        data.append(buffer, static_cast<std::size_t>(n));
    }
    return data;
}

// Runs the real executable with the input on its standard input.
Run runSigner(std::vector<std::string> args, const std::string& input,
              const std::vector<std::string>& extraEnvironment = {}) {
    signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    args.insert(args.begin(), KESTO_SIGNER_PATH);
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
        environment.emplace_back(*e);
    }
    environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
    std::vector<char*> envp;
    for (auto& e : environment) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    Run run;
    std::thread writer([&] {
        std::size_t offset = 0;
        while (offset < input.size()) {
            const auto n = ::write(in[1], input.data() + offset, input.size() - offset);
            if (n <= 0) {
                break;
            }
            offset += static_cast<std::size_t>(n);
        }
        run.written = offset;
        ::close(in[1]);
    });
    std::thread errReader([&] { run.err = drain(err[0]); });
    run.out = drain(out[0]);
    writer.join();
    errReader.join();
    ::close(out[0]);
    ::close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

TEST(WorkerProcessTest, AnswersEachMalformedRequestWithItsCode) {
    struct Case {
        std::vector<std::string> args;
        std::string input;
        std::string code;
    };
    const Case cases[] = {
        {{"--crypto"}, "", "CRYPTO_FAILED"},
        {{"--crypto"}, "not json", "CRYPTO_FAILED"},
        {{"--crypto"}, "42", "CRYPTO_FAILED"},
        {{"x", "--crypto"}, "[]", "REQUEST_FORMAT"},
        {{"--crypto", "y"}, R"({"action":"Sign"})", "REQUEST_FORMAT"},
        {{"--crypto"}, R"({"action":7})", "REQUEST_FORMAT"},
        {{"--crypto"}, R"({"other":"sign"})", "REQUEST_FORMAT"},
    };
    for (const auto& c : cases) {
        const auto run = runSigner(c.args, c.input);
        const auto json = Json::parse(run.out);
        EXPECT_EQ(json, (Json{{"ok", false}, {"code", c.code}})) << c.input;
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(run.err.empty());
        EXPECT_NE(run.out.back(), '\n');
    }
}

TEST(WorkerProcessTest, EmptyInputGivesTheFixedFailureText) {
    const auto run = runSigner({"--crypto"}, "");
    EXPECT_EQ(decodeReply(run.out), (CryptoReply{.ok = false, .code = "CRYPTO_FAILED"}));
}

TEST(WorkerProcessTest, RequestSizeLimitIsExact) {
    // Padding with spaces keeps the request valid JSON of the exact size.
    const std::string body = R"({"action":"Sign"})";
    const auto exact = body + std::string(CryptoWorker::maximumRequestSize - body.size(), ' ');
    auto run = runSigner({"--crypto"}, exact);
    EXPECT_EQ(Json::parse(run.out)["code"], "REQUEST_FORMAT");
    EXPECT_EQ(run.written, exact.size());

    run = runSigner({"--crypto"}, exact + " ");
    EXPECT_EQ(Json::parse(run.out), (Json{{"ok", false}, {"code", "REQUEST_TOO_LARGE"}}));

    // Far more than the limit: the worker stops reading and the writer sees the pipe close.
    run = runSigner({"--crypto"}, std::string(4 * CryptoWorker::maximumRequestSize, ' '));
    EXPECT_EQ(Json::parse(run.out)["code"], "REQUEST_TOO_LARGE");
    EXPECT_LT(run.written, 2 * CryptoWorker::maximumRequestSize);
}

TEST(WorkerProcessTest, BridgeFailuresCarryTheirNativeCode) {
    const auto run = runSigner({"--crypto"}, R"({"action":"certificates"})",
                               {"KESTO_CSP_LIBRARY=/nonexistent/libcapi20.so"});
    const auto reply = decodeReply(run.out);
    EXPECT_EQ(reply,
              (CryptoReply{.ok = false, .code = "CSP_NOT_INSTALLED", .native = "0x00000000"}));
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.err.empty());
}

// A sign request is checked before the CSP is touched: a malformed one is a document mismatch
// raised by the worker itself, with no native code.
TEST(WorkerProcessTest, MalformedSignRequestNeverReachesTheBridge) {
    const auto run = runSigner({"--crypto"}, Json{{"action", "sign"}}.dump(),
                               {"KESTO_CSP_LIBRARY=/nonexistent/libcapi20.so"});
    EXPECT_EQ(decodeReply(run.out), (CryptoReply{.ok = false, .code = "DOCUMENT_HASH_MISMATCH"}));
    EXPECT_EQ(run.status, 1);
}

TEST(WorkerProcessTest, CoreFileLimitIsZeroInBothModes) {
    // The worker blocks reading standard input while its limits are read.
    int in[2], out[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    char path[] = KESTO_SIGNER_PATH;
    char flag[] = "--crypto";
    char* argv[] = {path, flag, nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, path, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // The soft limit may already be 0 in the test environment; wait for the hard one.
    const std::string zero = "Max core file size        0                    0";
    std::string limits;
    for (int attempt = 0; attempt < 200 && limits.find(zero) == std::string::npos; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream file("/proc/" + std::to_string(pid) + "/limits");
        limits.assign(std::istreambuf_iterator<char>(file), {});
    }
    EXPECT_NE(limits.find(zero), std::string::npos) << limits;
    ::close(in[1]);
    (void)drain(out[0]);
    ::close(out[0]);
    waitpid(pid, nullptr, 0);

    // Outside the worker the program still starts cleanly; the running application's limit is
    // checked by the terminal test.
    const auto app = runSigner({"--version"}, "");
    EXPECT_EQ(app.status, 0);
}

TEST(CryptoReplyTest, EncodesOnlyPresentFieldsAndDecodesBack) {
    const CryptoReply cases[] = {
        {.ok = true, .certificates = std::vector<CertificateInfo>{}},
        {.ok = true,
         .certificates =
             std::vector<CertificateInfo>{
                 {"AB", "Иванов", "MAA=", dateFromReference(1.5), dateFromReference(2)}}},
        {.ok = true, .signature = "MAA="},
        {.ok = false, .code = "TOKEN_PIN_REJECTED", .native = "0x8010006B"},
        {.ok = false, .code = "REQUEST_FORMAT"},
    };
    for (const auto& reply : cases) {
        const auto text = encodeReply(reply);
        EXPECT_EQ(decodeReply(text), reply) << text;
        const auto json = Json::parse(text);
        EXPECT_EQ(json.contains("code"), !reply.ok);
        EXPECT_EQ(json.contains("certificates"), reply.certificates.has_value());
    }
    EXPECT_EQ(encodeReply({.ok = true, .certificates = std::vector<CertificateInfo>{}}),
              R"({"certificates":[],"ok":true})");
    EXPECT_THROW((void)decodeReply(R"({"code":"X"})"), DecodingError);
    EXPECT_THROW((void)decodeReply(R"({"ok":"true"})"), DecodingError);
    EXPECT_EQ(decodeReply(R"({"ok":true,"extra":1})").ok, true);
}

TEST(CryptoReplyTest, UnencodableReplyFallsBackToTheFixedText) {
    CryptoReply reply{.ok = true,
                      .certificates = std::vector<CertificateInfo>{
                          {"AB", "\xff\xfe", "MAA=", dateFromReference(0), dateFromReference(1)}}};
    EXPECT_EQ(CryptoWorker::encodeOrFallback(reply), R"({"ok":false,"code":"CRYPTO_FAILED"})");
}

TEST(CryptoWorkerTest, FailureAlwaysFormatsTheNativeCode) {
    EXPECT_EQ(CryptoWorker::formatNative(0), "0x00000000");
    EXPECT_EQ(CryptoWorker::formatNative(0x8010006B), "0x8010006B");
    const auto failure = CryptoWorker::failure();
    EXPECT_EQ(failure.code(), "CRYPTO_FAILED"); // nothing failed on this thread yet
    EXPECT_EQ(failure.native(), "0x00000000");
    EXPECT_FALSE(failure.detail());
}

} // namespace

namespace {

bool processGone(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("State:")) {
            return line.find('Z') != std::string::npos; // a zombie has ended
        }
    }
    return true;
}

TEST(WorkerProcessTest, WorkerEndsWhenTheApplicationDies) {
    // The test keeps the worker's input open, so only its parent's death can end it.
    int input[2], report[2];
    ASSERT_EQ(pipe(input), 0);
    ASSERT_EQ(pipe(report), 0);
    const pid_t application = fork();
    ASSERT_GE(application, 0);
    if (application == 0) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        char path[] = KESTO_SIGNER_PATH;
        char flag[] = "--crypto";
        char* argv[] = {path, flag, nullptr};
        pid_t worker = 0;
        if (posix_spawn(&worker, path, &actions, nullptr, argv, environ) != 0) {
            _exit(2);
        }
        (void)!::write(report[1], &worker, sizeof worker);
        pause();
        _exit(0);
    }
    ::close(report[1]);
    pid_t worker = 0;
    ASSERT_EQ(::read(report[0], &worker, sizeof worker), static_cast<ssize_t>(sizeof worker));
    ::close(report[0]);
    // The parent goes only once the worker reads its request, on a loaded machine too.
    const auto reading = std::to_string(SYS_read) + " 0x0 ";
    for (int attempt = 0; attempt < 200; ++attempt) {
        std::ifstream syscall("/proc/" + std::to_string(worker) + "/syscall");
        std::string text;
        std::getline(syscall, text);
        if (text.starts_with(reading)) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_FALSE(processGone(worker));
    ::kill(application, SIGKILL);
    waitpid(application, nullptr, 0);
    bool gone = false;
    for (int attempt = 0; attempt < 500 && !gone; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        gone = processGone(worker);
    }
    EXPECT_TRUE(gone);
    if (!gone) {
        ::kill(worker, SIGKILL);
    }
    ::close(input[0]);
    ::close(input[1]);
}

} // namespace

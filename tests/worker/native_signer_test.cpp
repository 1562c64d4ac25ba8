#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <unistd.h>

#include "core/base64.hpp"
#include "core/digest.hpp"
#include "core/failure.hpp"
#include "worker/native_signer.hpp"

using namespace kesto;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Short durations keep the time-out cases quick; the behaviour is the product's.
constexpr auto testTimeLimit = 1500ms;
constexpr auto testGrace = 300ms;
constexpr auto testPoll = 100ms;

class NativeSignerTest : public ::testing::Test {
protected:
    void SetUp() override {
        directory_ = fs::temp_directory_path() /
                     ("native-signer-" + std::to_string(::getpid()) + "-" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(directory_);
        fs::create_directories(directory_);
        pidFile_ = directory_ / "pid";
        recordFile_ = directory_ / "request.json";
        ::setenv("KESTO_FAKE_WORKER_PIDFILE", pidFile_.c_str(), 1);
        ::setenv("KESTO_FAKE_WORKER_RECORD", recordFile_.c_str(), 1);
    }

    void TearDown() override {
        // Whatever the outcome, the worker is gone and reaped, and the request was wiped.
        if (const auto pid = workerPid()) {
            EXPECT_EQ(::kill(*pid, 0), -1) << "worker " << *pid << " is still there";
            EXPECT_EQ(errno, ESRCH);
        }
        EXPECT_EQ(probeCalls_, 1);
        EXPECT_GT(probedSize_, 0u);
        EXPECT_TRUE(probedZero_) << "request buffer not wiped";
        fs::remove_all(directory_);
    }

    NativeSigner signer(const std::string& behaviour,
                        std::chrono::milliseconds limit = testTimeLimit) {
        const auto link = directory_ / ("fake-worker-" + behaviour);
        fs::create_symlink(KESTO_FAKE_WORKER_PATH, link);
        return NativeSigner(link, limit, testGrace, testPoll, [this](const std::string& request) {
            ++probeCalls_;
            probedSize_ = request.size();
            probedZero_ =
                std::all_of(request.begin(), request.end(), [](char c) { return c == '\0'; });
        });
    }

    std::optional<pid_t> workerPid() const {
        std::ifstream in(pidFile_);
        pid_t pid = 0;
        if (in >> pid) {
            return pid;
        }
        return std::nullopt;
    }

    fs::path directory_;
    fs::path pidFile_;
    fs::path recordFile_;
    int probeCalls_ = 0;
    std::size_t probedSize_ = 0;
    bool probedZero_ = false;
};

CertificateInfo someCertificate() {
    const Bytes der{0x30, 0x03, 0x02, 0x01, 0x01};
    const auto hash = sha1(der.data(), der.size());
    return CertificateInfo{.thumbprint = toHex(hash.data(), hash.size(), true),
                           .subject = "Иванов",
                           .certificate = base64Encode(der)};
}

std::string failureCode(const std::function<void()>& call) {
    try {
        call();
    } catch (const SignerFailure& failure) {
        return failure.code();
    }
    return "no failure";
}

struct FailureCase {
    std::string behaviour;
    bool sign;
    std::string code;
};

void PrintTo(const FailureCase& c, std::ostream* out) {
    *out << c.behaviour << (c.sign ? " sign" : " certificates") << " -> " << c.code;
}

class NativeSignerFailures : public NativeSignerTest,
                             public ::testing::WithParamInterface<FailureCase> {};

TEST_P(NativeSignerFailures, EndsWithTheCode) {
    const auto& c = GetParam();
    auto subject = signer(c.behaviour);
    EXPECT_EQ(failureCode([&] {
                  if (c.sign) {
                      (void)subject.sign(Bytes(1024, 'd'), someCertificate(), "12345678", {});
                  } else {
                      (void)subject.certificates({});
                  }
              }),
              c.code);
}

INSTANTIATE_TEST_SUITE_P(Workers, NativeSignerFailures,
                         ::testing::Values(FailureCase{"silent", false, "CRYPTO_TIMEOUT"},
                                           FailureCase{"stubborn", true, "CRYPTO_TIMEOUT"},
                                           FailureCase{"flood", false, "RESPONSE_FORMAT"},
                                           FailureCase{"over-limit", false, "RESPONSE_FORMAT"},
                                           FailureCase{"no-code", false, "CRYPTO_FAILED"},
                                           FailureCase{"bare-ok", true, "CMS_FORMAT_INVALID"},
                                           FailureCase{"bad-base64", true, "CMS_FORMAT_INVALID"},
                                           FailureCase{"not-cms", true,
                                                       "CADES_BES_PROFILE_INVALID"}),
                         [](const auto& info) {
                             auto name = info.param.behaviour +
                                         (info.param.sign ? "_sign" : "_certificates");
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

TEST_F(NativeSignerTest, NativeCodeTravelsWithTheFailure) {
    auto subject = signer("native");
    try {
        (void)subject.certificates({});
        FAIL() << "no failure";
    } catch (const SignerFailure& failure) {
        EXPECT_EQ(failure.code(), "TOKEN_PIN_REJECTED");
        EXPECT_EQ(failure.native(), "0x8010006B");
        EXPECT_FALSE(failure.detail());
    }
}

TEST_F(NativeSignerTest, ReplyDecidesNotTheExitStatus) {
    auto subject = signer("ok-exit-1");
    EXPECT_TRUE(subject.certificates({}).empty());
}

TEST_F(NativeSignerTest, ReplyWithoutCertificatesIsAnEmptyList) {
    auto subject = signer("bare-ok");
    EXPECT_TRUE(subject.certificates({}).empty());
}

TEST_F(NativeSignerTest, ReplyOfExactlyTheLimitIsRead) {
    auto subject = signer("exact-limit");
    const auto reply = subject.run(Json{{"action", "certificates"}}, {});
    EXPECT_TRUE(reply.ok);
}

TEST_F(NativeSignerTest, EmptyOrTruncatedReplyIsADecodingError) {
    for (const std::string behaviour : {"empty", "truncated"}) {
        probeCalls_ = 0;
        auto subject = signer(behaviour);
        EXPECT_THROW((void)subject.certificates({}), DecodingError) << behaviour;
    }
    probeCalls_ = 1;
}

TEST_F(NativeSignerTest, SignSendsExactlyTheSixMembers) {
    auto subject = signer("record");
    const Bytes document{'<', 'x', '/', '>'};
    const auto certificate = someCertificate();
    EXPECT_EQ(failureCode([&] { (void)subject.sign(document, certificate, "12345678", {}); }),
              "RECORDED");
    std::ifstream in(recordFile_);
    const auto request = Json::parse(in);
    EXPECT_EQ(request, (Json{{"action", "sign"},
                             {"xml", base64Encode(document)},
                             {"sha256", digest(document)},
                             {"thumbprint", certificate.thumbprint},
                             {"certificate", certificate.certificate},
                             {"pin", "12345678"}}));
}

// The worker leaves without reading: the write fails with EPIPE, and SIGPIPE must not end the
// application (this test process would die with it).
TEST_F(NativeSignerTest, WorkerThatLeftDoesNotKillTheApplication) {
    auto subject = signer("gone");
    EXPECT_THROW((void)subject.sign(Bytes(2 << 20, 'd'), someCertificate(), "12345678", {}),
                 std::system_error);
}

TEST_F(NativeSignerTest, CancellationKillsTheWorkerAtOnce) {
    auto subject = signer("stubborn", 10min);
    std::stop_source stop;
    std::jthread canceller([&] {
        while (!workerPid()) {
            std::this_thread::sleep_for(10ms);
        }
        stop.request_stop();
    });
    EXPECT_THROW((void)subject.certificates(stop.get_token()), Cancelled);
}

TEST_F(NativeSignerTest, AlreadyCancelledCallStillCleansUp) {
    auto subject = signer("silent", 10min);
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW((void)subject.certificates(stop.get_token()), Cancelled);
}

TEST_F(NativeSignerTest, StartFailureIsThrownAsIs) {
    NativeSigner subject(directory_ / "missing", testTimeLimit, testGrace, testPoll,
                         [this](const std::string& request) {
                             ++probeCalls_;
                             probedSize_ = request.size();
                             probedZero_ = std::all_of(request.begin(), request.end(),
                                                       [](char c) { return c == '\0'; });
                         });
    EXPECT_THROW((void)subject.certificates({}), std::system_error);
}

} // namespace

// The connect wizard in this process, over a pseudo-terminal, driving the model on fakes.
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "cli/commands.hpp"
#include "cli/terminal.hpp"
#include "core/failure.hpp"
#include "tests/support/model_test.hpp"

namespace kesto::test {
namespace {

// One exchange of the user with the terminal: wait for `prompt`, then type `typed` (if any).
struct Exchange {
    std::string prompt;
    std::string typed;
};

// The user's side of a pseudo-terminal: reads what the program shows and answers each prompt
// as it appears, on a thread of its own while the wizard runs on this one.
class User {
public:
    User() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
            throw std::runtime_error("no pseudo-terminal");
        }
        slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
        if (slave_ < 0) {
            throw std::runtime_error("no pseudo-terminal");
        }
    }
    ~User() {
        finish();
        ::close(slave_);
    }
    User(const User&) = delete;
    User& operator=(const User&) = delete;

    // The program's side.
    int descriptor() const { return slave_; }

    void follow(std::vector<Exchange> script) {
        reader_ = std::thread([this, script = std::move(script)] { run(script); });
    }

    // Stops answering; what the program printed so far. A prompt that never came ends the
    // program's input, so a wizard still waiting for an answer ends too.
    std::string finish() {
        done_ = true;
        if (reader_.joinable()) {
            reader_.join();
        }
        if (master_ >= 0) {
            ::close(master_);
            master_ = -1;
        }
        std::lock_guard lock(mutex_);
        return shown_;
    }

    // The prompt waited for in vain, if any.
    std::string missed() const {
        std::lock_guard lock(mutex_);
        return missed_;
    }

private:
    void run(const std::vector<Exchange>& script) {
        std::size_t next = 0;
        std::size_t seen = 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done_) {
            pollfd waiting{master_, POLLIN, 0};
            if (::poll(&waiting, 1, 50) > 0) {
                char bytes[512];
                const auto count = ::read(master_, bytes, sizeof bytes);
                if (count > 0) {
                    std::lock_guard lock(mutex_);
                    shown_.append(bytes, static_cast<std::size_t>(count));
                }
            }
            if (next == script.size()) {
                continue;
            }
            std::unique_lock lock(mutex_);
            const auto found = shown_.find(script[next].prompt, seen);
            if (found == std::string::npos) {
                if (std::chrono::steady_clock::now() > deadline) {
                    missed_ = script[next].prompt;
                    lock.unlock();
                    ::close(master_);
                    master_ = -1;
                    return;
                }
                continue;
            }
            seen = found + script[next].prompt.size();
            lock.unlock();
            const auto& typed = script[next].typed;
            if (!typed.empty() && ::write(master_, typed.data(), typed.size()) < 0) {
                return;
            }
            ++next;
            deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        }
    }

    int master_ = -1;
    int slave_ = -1;
    std::thread reader_;
    std::atomic<bool> done_{false};
    mutable std::mutex mutex_;
    std::string shown_;
    std::string missed_;
};

class ConnectWizardTest : public ModelTest {
protected:
    void SetUp() override {
        // The PIN is read from the controlling terminal when the process has one: in a session
        // of its own it has none, and the wizard reads the PIN from the pseudo-terminal.
        if (::setsid() < 0) {
            const int controlling = ::open("/dev/tty", O_RDWR | O_NOCTTY);
            if (controlling >= 0) {
                ::close(controlling);
                GTEST_SKIP() << "a controlling terminal the test cannot leave";
            }
        }
        // A terminal command leaves signing to a front-end that stays.
        build(AppModelOptions{.signInBackground = false});
    }

    // Runs the wizard while the user follows the script; what the terminal showed.
    std::string converse(std::vector<Exchange> script) {
        cli::Terminal terminal(user.descriptor(), user.descriptor());
        user.follow(std::move(script));
        status = cli::connectWizard(terminal, *model);
        auto shown = user.finish();
        EXPECT_EQ(user.missed(), "") << shown;
        return shown;
    }

    // Pairing after the PIN: the service accepts the device and then reports it.
    void scriptPairing() {
        api->script("pair_code", {Reply::ok({{"code", newCredential()}})});
        api->script(
            "pair", {Reply::from([](const Json& request) {
                return Json{{"id", request.at("deviceId")}, {"token", request.at("deviceToken")}};
            })});
        api->script("device_status", {Reply::status(401), Reply::from([this](const Json&) {
                                          return deviceStatusReply(*vault->stored());
                                      })});
    }

    User user;
    int status = -1;
};

TEST_F(ConnectWizardTest, PairsFromPhoneToReadyAndShowsWhyAnAnswerIsRefused) {
    api->script("request_login", {Reply::ok({{"challengeId", Uuid::random().lower()}})});
    api->script("verify_login", {Reply::ok(identityReply())});
    const auto platforms = Json{{"supportedPlatforms", {"linux", "macos"}}};
    api->script("devices", {Reply::ok(platforms), Reply::ok(platforms)});
    scriptPairing();

    const std::string codePrompt = "Код из СМС (пустая строка — отправить код ещё раз): ";
    const auto shown = converse({
        {"Номер телефона: ", "9990000000\n"},
        {codePrompt, "12345\n"},
        {"Код из СМС — шесть цифр.", ""},
        {codePrompt, "123456\n"},
        // Only a number shown picks an item: "1x" is no "1".
        {"Сертификат [1]: ", "1x\n"},
        {"Выберите номер из списка.", ""},
        {"Сертификат [1]: ", "\n"},
        {"PIN токена: ", "1234\n"},
        {"[д/Н] ", "н\n"},
        {"Компьютер подключён к KESTO.", ""},
    });

    EXPECT_EQ(status, 0) << shown;
    EXPECT_EQ(model->step(), Step::ready);
    ASSERT_TRUE(vault->stored());
    EXPECT_FALSE(vault->stored()->enrollment);
    EXPECT_FALSE(vault->stored()->autoStart);
    // The refused code never left the model.
    const auto verified = api->requests("verify_login");
    ASSERT_EQ(verified.size(), 1u);
    EXPECT_EQ(verified[0].body.at("code"), "123456");
    const auto requested = api->requests("request_login");
    ASSERT_EQ(requested.size(), 1u);
    EXPECT_EQ(requested[0].body.at("phone"), "79990000000");
    EXPECT_EQ(shown.find("1234\r\n"), std::string::npos) << "the PIN was echoed";
}

TEST_F(ConnectWizardTest, AnEmptyPinIsRefusedWithTheModelsReasonBeforeAnyQuestion) {
    signIn();
    const auto reason = messageForCode("INVALID_PIN_FORMAT");
    const auto shown = converse({
        {"Сертификат [1]: ", "\n"},
        {"PIN токена: ", "\n"},
        {reason, ""},
        // Ctrl+D: the user gives up.
        {"PIN токена: ", "\x04"},
        {"Подключение прервано.", ""},
    });

    EXPECT_EQ(status, 1) << shown;
    EXPECT_EQ(shown.find("[д/Н]"), std::string::npos) << shown;
    EXPECT_TRUE(api->requests("pair_code").empty());
    EXPECT_EQ(model->step(), Step::pin);
}

} // namespace
} // namespace kesto::test

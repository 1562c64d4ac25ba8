#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <thread>

#include "agent/signing_agent.hpp"
#include "agent/token_watch.hpp"
#include "tests/agent/cycle_fixture.hpp"
#include "tests/agent/token_signer.hpp"
#include "tests/support/eventually.hpp"

namespace kesto::test {
namespace {

using namespace std::chrono_literals;

// A card in the virtual reader for as long as it lives: connected to the reader's port, it
// answers the reader's questions (length-prefixed: one byte for power and the ATR, else an
// APDU). Gone, the reader finds the slot empty.
class VirtualCard {
public:
    VirtualCard() {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!connected()) {
            if (std::chrono::steady_clock::now() > deadline) {
                throw std::runtime_error("the virtual reader does not listen");
            }
            std::this_thread::sleep_for(50ms);
        }
        thread_ = std::thread([this] { serve(); });
    }
    ~VirtualCard() {
        ::shutdown(socket_, SHUT_RDWR);
        thread_.join();
        ::close(socket_);
    }
    VirtualCard(const VirtualCard&) = delete;
    VirtualCard& operator=(const VirtualCard&) = delete;

private:
    static constexpr std::uint16_t readerPort = 35963;
    static constexpr unsigned char getAtr = 4;

    bool connected() {
        if (socket_ >= 0) {
            ::close(socket_);
        }
        socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(readerPort);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::connect(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }

    bool readExactly(unsigned char* data, std::size_t size) const {
        for (std::size_t done = 0; done < size;) {
            const auto got = ::recv(socket_, data + done, size - done, 0);
            if (got <= 0) {
                return false;
            }
            done += static_cast<std::size_t>(got);
        }
        return true;
    }

    void send(std::initializer_list<unsigned char> reply) const {
        std::array<unsigned char, 64> message{};
        message[0] = 0;
        message[1] = static_cast<unsigned char>(reply.size());
        std::copy(reply.begin(), reply.end(), message.begin() + 2);
        (void)::send(socket_, message.data(), reply.size() + 2, MSG_NOSIGNAL);
    }

    void serve() const {
        std::array<unsigned char, 65538> buffer{};
        for (;;) {
            if (!readExactly(buffer.data(), 2)) {
                return;
            }
            const std::size_t size = (std::size_t{buffer[0]} << 8U) | buffer[1];
            if (!readExactly(buffer.data(), size)) {
                return;
            }
            if (size == 1 && buffer[0] == getAtr) {
                send({0x3B, 0x80, 0x80, 0x01, 0x01});
            } else if (size > 1) {
                send({0x6D, 0x00}); // no command is known
            }
        }
    }

    int socket_ = -1;
    std::thread thread_;
};

// The agent with the smart-card service of tests/agent/with-private-pcscd.sh and a key that is
// reachable only while the card is in.
class TokenWatchTest : public CycleFixture {
protected:
    void SetUp() override {
        if (std::getenv("KESTO_PRIVATE_PCSCD") == nullptr) {
            GTEST_SKIP() << "no private pcscd with the virtual reader (needs root, unshare, "
                            "pcscd and vsmartcard-vpcd)";
        }
        CycleFixture::SetUp();
    }

    TokenSigner tokens;
};

TEST_F(TokenWatchTest, NoPollWhileTheCardIsOutAndSigningResumesWhenItIsBack) {
    tokens.present = false;
    SigningAgent agent{api, vault, tokens, root, SigningWaits{1h, 1h}};
    const auto watch = watchTokens(agent.holds());
    api.script("poll", {Reply::ok({{"job", jobReply(connection, documentBytes("<d/>"))}})});
    agent.start(connection);
    eventually([&] { return agent.holds().holds(Hold::tokenAbsent); }, "the key found absent");
    EXPECT_TRUE(api.requests("poll").empty());
    {
        tokens.present = true;
        const VirtualCard card;
        eventually([&] { return api.requests("complete").size() == 1; }, "the job signed");
        EXPECT_FALSE(agent.holds().any());
        tokens.present = false;
    }
    eventually([&] { return agent.holds().holds(Hold::tokenAbsent); }, "the card taken out");
    const auto polls = api.requests("poll").size();
    const int asked = tokens.asked;
    // Nothing changes in the reader: the watch wakes no one.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(tokens.asked, asked);
    EXPECT_EQ(api.requests("poll").size(), polls);
    agent.stop();

    EXPECT_EQ(api.requests("complete")[0].body["failed"], false);
    EXPECT_EQ(tokens.signedAbsent, 0);
    EXPECT_FALSE(vault.stored()->paused);
}

// The service stops while the card is out, and starts again: without it the key counts as present,
// so nothing is held; once it is back it is followed again.
TEST_F(TokenWatchTest, AServiceThatGoesAwayHoldsNothingAndIsFollowedAgainWhenBack) {
    const char* daemon = std::getenv("KESTO_PRIVATE_PCSCD_PID");
    const char* config = std::getenv("KESTO_PRIVATE_PCSCD_CONFIG");
    ASSERT_TRUE(daemon != nullptr && config != nullptr);
    tokens.present = false;
    SigningAgent agent{api, vault, tokens, root, SigningWaits{1h, 1h}};
    const auto watch = watchTokens(agent.holds(), 200ms);
    agent.start(connection);
    eventually([&] { return agent.holds().holds(Hold::tokenAbsent); }, "the key found absent");
    EXPECT_TRUE(api.requests("poll").empty());

    ASSERT_EQ(::kill(std::atoi(daemon), SIGTERM), 0);
    eventually([&] { return !api.requests("poll").empty(); }, "a poll once the service is gone");
    EXPECT_FALSE(agent.holds().any());

    const int asked = tokens.asked;
    char* const argv[] = {const_cast<char*>("pcscd"), const_cast<char*>("--foreground"),
                          const_cast<char*>("--config"), const_cast<char*>(config), nullptr};
    pid_t again = 0;
    ASSERT_EQ(::posix_spawn(&again, "/usr/sbin/pcscd", nullptr, nullptr, argv, environ), 0);
    eventually([&] { return agent.holds().holds(Hold::tokenAbsent); },
               "the service followed again");
    EXPECT_GT(tokens.asked, asked);
    agent.stop();
    ::kill(again, SIGTERM);
    ::waitpid(again, nullptr, 0);
    EXPECT_EQ(tokens.signedAbsent, 0);
}

} // namespace
} // namespace kesto::test

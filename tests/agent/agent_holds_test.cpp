#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/signing_agent.hpp"
#include "core/failure.hpp"
#include "tests/agent/cycle_fixture.hpp"
#include "tests/agent/token_signer.hpp"
#include "tests/support/eventually.hpp"

namespace kesto::test {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Writes down what the journal held when each lock was taken and when it was released.
class RecordingInhibitor : public SleepInhibitor {
public:
    explicit RecordingInhibitor(std::function<Strings()> journal) : journal_(std::move(journal)) {}

    std::unique_ptr<SleepLock> hold() noexcept override {
        record("hold");
        return std::make_unique<Lock>(*this);
    }

    Strings events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    struct Lock : SleepLock {
        explicit Lock(RecordingInhibitor& owner) : owner(owner) {}
        ~Lock() override { owner.record("release"); }
        RecordingInhibitor& owner;
    };

    void record(const std::string& what) {
        std::string line = what + ":";
        for (const auto& name : journal_()) {
            line += " " + name.substr(name.find('.'));
        }
        std::lock_guard lock(mutex_);
        events_.push_back(line);
    }

    std::function<Strings()> journal_;
    mutable std::mutex mutex_;
    Strings events_;
};

// Waits long enough that only a nudge or a cleared hold starts the next cycle.
class HoldsTest : public CycleFixture {
protected:
    SigningAgent agent{api, vault, signer, root, SigningWaits{1h, 1h}};
};

TEST_F(HoldsTest, AHeldAgentHandsInItsJournalButPollsOnlyOnceTheLastHoldClears) {
    const auto job =
        fromJSON<SigningJob>(jobReply(connection, documentBytes("<doc/>")), JsonForm::service);
    journal()->write(job, job.id, jobSuffix);
    journal()->write(SigningResult{.jobId = job.id, .lease = job.lease, .signature = "MIIB"},
                     job.id, resultSuffix);
    std::vector<AgentHolds::Set> seen;
    agent.holds().observe([&](AgentHolds::Set set) { seen.push_back(set); });
    agent.holds().set(Hold::sleeping, true);
    agent.holds().set(Hold::tokenAbsent, true);

    agent.start(connection);
    eventually([&] { return journalFiles().empty() && vault.loads() >= 2; });
    // The held cycle ends right after its second read of the vault.
    std::this_thread::sleep_for(50ms);
    agent.holds().set(Hold::sleeping, false);
    agent.holds().set(Hold::sleeping, false); // no change, no nudge
    EXPECT_EQ(api.actions(), Strings{"complete"});
    agent.holds().set(Hold::tokenAbsent, false);
    eventually([&] { return api.requests("poll").size() == 1; });
    agent.stop();

    EXPECT_EQ(api.actions(), (Strings{"complete", "poll"}));
    EXPECT_FALSE(vault.stored()->paused);
    EXPECT_EQ(seen, (std::vector<AgentHolds::Set>{1, 3, 2, 0}));
}

TEST_F(HoldsTest, ANudgeEndsTheWaitAndOneDuringACycleEndsTheNextWait) {
    auto held = std::make_shared<Gate>();
    api.script("poll", {Reply::ok().heldBy(held)});
    agent.start(connection);
    eventually([&] { return held->held() == 1; });
    agent.holds().nudge(); // while the poll is on its way
    held->open();
    eventually([&] { return api.requests("poll").size() == 2; });
    agent.holds().nudge();
    eventually([&] { return api.requests("poll").size() == 3; });
    agent.stop();
}

TEST_F(HoldsTest, TheSleepLockSpansTheSignatureUntilItsOutcomeIsJournaled) {
    struct Case {
        const char* name;
        Signature signature;
    };
    const Case cases[] = {
        {"signed", Signature{}},
        {"failed", Signature::fail(SignerFailure("PIN_INCORRECT"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vault.preset(connection);
        RecordingInhibitor inhibitor([&] { return journalFiles(); });
        ScriptedService service;
        SigningAgent signing(service, vault, signer, root, SigningWaits{1ms, 1ms});
        signing.inhibitSleepWith(&inhibitor);
        // The outcome stays journaled: the lock is released before it is handed in.
        service.script("poll",
                       {Reply::ok({{"job", jobReply(connection, documentBytes("<doc/>"))}})});
        service.script("complete", std::vector<Reply>(100, Reply::status(500)));
        signer.script({c.signature});
        signing.start(connection);
        eventually([&] { return service.requests("complete").size() >= 2; });
        signing.stop();
        // Idle cycles after the job took no lock.
        EXPECT_EQ(inhibitor.events(), (Strings{"hold:", "release: .job .result"}));
        std::filesystem::remove_all(root / connection.id.upper());
    }
}

TEST_F(HoldsTest, AnAbsentKeyHoldsPollingUntilASmartCardChangeFindsItBack) {
    struct Case {
        const char* name;
        bool followed; // a smart-card service is watched
    };
    for (const auto& c : {Case{"watched", true}, Case{"no smart-card service", false}}) {
        SCOPED_TRACE(c.name);
        TokenSigner tokens;
        tokens.present = false;
        ScriptedService service;
        SigningAgent signing(service, vault, tokens, root, SigningWaits{1h, 1h});
        signing.holds().followTokens(c.followed);
        service.script("poll", {Reply::ok({{"job", jobReply(connection, documentBytes("<d/>"))}})});
        signing.start(connection);
        if (!c.followed) {
            // Without a service the key counts as present and is never asked about.
            eventually([&] { return service.requests("complete").size() == 1; });
            EXPECT_EQ(tokens.asked, 0);
            signing.stop();
            continue;
        }
        eventually([&] { return signing.holds().holds(Hold::tokenAbsent); });
        const auto loads = vault.loads();
        signing.holds().nudge();
        eventually([&] { return vault.loads() >= loads + 2; }); // a cycle ran, held
        EXPECT_TRUE(service.requests("poll").empty());

        // Put back while the computer slept: the wake asks again.
        signing.holds().set(Hold::sleeping, true);
        tokens.present = true;
        signing.holds().woke();
        eventually([&] { return service.requests("complete").size() == 1; });
        signing.stop();
        EXPECT_EQ(tokens.asked, 2);
        EXPECT_EQ(tokens.calls().size(), 1U);
        EXPECT_EQ(tokens.signedAbsent, 0);
        EXPECT_EQ(service.requests("poll").size(), 1U);
        EXPECT_EQ(service.requests("complete")[0].body["failed"], false);
        EXPECT_FALSE(vault.stored()->paused);
    }
}

} // namespace
} // namespace kesto::test

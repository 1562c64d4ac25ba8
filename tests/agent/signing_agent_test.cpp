#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <thread>

#include "agent/signing_agent.hpp"
#include "core/failure.hpp"
#include "tests/agent/cycle_fixture.hpp"
#include "tests/support/eventually.hpp"

namespace kesto::test {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

class AgentTest : public CycleFixture {
protected:
    SigningAgent agent{api, vault, signer, root, SigningWaits{1ms, 2ms}};
};

TEST_F(AgentTest, StartRefusesAPendingConnection) {
    auto pending = connection;
    pending.enrollment = Enrollment{.code = "code", .name = "name"};
    vault.preset(pending);
    agent.start(pending);
    EXPECT_FALSE(agent.started());
    agent.stop(); // stopping a stopped agent returns at once
    EXPECT_EQ(vault.loads(), 0);
    EXPECT_TRUE(api.requests().empty());
}

// A locked store keeps the connection: the agent asks the service nothing until it can read it
// again, then goes on by itself.
TEST_F(AgentTest, ALockedStoreHoldsPollingUntilItIsUnlocked) {
    vault.preset(connection);
    vault.lock(true);
    api.script("poll", {Reply::ok({{"job", jobReply(connection, documentBytes("<doc/>"))}})});
    agent.start(connection);
    eventually([&] { return vault.loads() >= 5; });
    EXPECT_TRUE(api.requests().empty());
    EXPECT_TRUE(agent.started());

    vault.lock(false);
    eventually([&] { return api.requests("complete").size() == 1; });
    agent.stop();
    EXPECT_EQ(api.requests("complete")[0].body["failed"], false);
    EXPECT_TRUE(vault.pauseReasons().empty());
}

TEST_F(AgentTest, APausedConnectionStillHandsInItsJournalButNeverPolls) {
    // The process ended right after pausing for an interrupted job, before handing it in.
    const auto job =
        fromJSON<SigningJob>(jobReply(connection, documentBytes("<doc/>")), JsonForm::service);
    journal()->write(job, job.id, jobSuffix);
    auto paused = connection;
    paused.paused = true;
    paused.pauseReason = "SIGNING_PAUSED";
    vault.preset(paused);
    api.script("poll", {Reply::ok({{"job", jobReply(connection, documentBytes("x"))}})});

    agent.start(paused);
    eventually([&] { return journalFiles().empty(); });
    eventually([&] { return vault.loads() >= 10; });
    agent.stop();
    EXPECT_EQ(api.actions(), Strings{"complete"});
    EXPECT_EQ(api.requests("complete")[0].body["failed"], true);
    EXPECT_TRUE(signer.calls().empty());
}

TEST_F(AgentTest, StopEndsACycleWaitingOnTheService) {
    api.script("poll", {Reply::blocked()});
    agent.start(connection);
    agent.start(connection); // one loop only
    api.awaitBlocked();
    agent.stop();
    EXPECT_FALSE(agent.started());
    EXPECT_EQ(api.actions(), Strings{"poll"});
    EXPECT_TRUE(vault.saves().empty());
}

TEST_F(AgentTest, StopEndsACycleWaitingOnTheSigner) {
    const auto job = jobReply(connection, documentBytes("<doc/>"));
    const auto id = *Uuid::parse(job["id"].get<std::string>());
    api.script("poll", {Reply::ok({{"job", job}})});
    signer.script({Signature{.block = true}});
    agent.start(connection);
    signer.awaitBlocked();
    agent.stop();
    EXPECT_EQ(journalFiles(), Strings{id.upper() + ".job"});
    EXPECT_TRUE(api.requests("complete").empty());

    // The next start hands the interrupted job in as failed, pauses, and signs nothing more.
    SigningAgent restarted(api, vault, signer, root, SigningWaits{1ms, 2ms});
    restarted.start(connection);
    eventually([&] { return !api.requests("complete").empty() && journalFiles().empty(); });
    restarted.stop();
    EXPECT_EQ(api.requests("complete")[0].body["failed"], true);
    EXPECT_EQ(vault.pauseReasons(), Strings{"SIGNING_PAUSED"});
    EXPECT_EQ(signer.calls().size(), 1u);
}

// Shutdown and logout may stop the agent at the same moment; neither may go on to the journal
// while the loop still holds it.
TEST_F(AgentTest, AStopJoiningAnotherReturnsOnlyOnceTheLoopHasEnded) {
    const auto gate = std::make_shared<Gate>(false); // a reply already on its way
    api.script("poll", {Reply::ok().heldBy(gate)});
    agent.start(connection);
    eventually([&] { return gate->held() == 1; });
    std::atomic<bool> firstDone = false;
    std::thread first([&] {
        agent.stop();
        firstDone = true;
    });
    eventually([&] { return !agent.started(); }); // the first stop is joining
    std::atomic<bool> secondDone = false;
    std::thread second([&] {
        agent.stop();
        secondDone = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(secondDone) << "returned while the loop was still in its cycle";
    gate->open();
    second.join();
    first.join();
    EXPECT_TRUE(firstDone);
    EXPECT_EQ(gate->passed(), 1);
}

TEST_F(AgentTest, StopEndsTheWaitBetweenCycles) {
    SigningAgent slow(api, vault, signer, root); // the product's waits
    slow.start(connection);
    eventually([&] { return api.requests().size() == 1; });
    slow.stop();
    EXPECT_EQ(api.actions(), Strings{"poll"});
}

TEST_F(AgentTest, RevocationPausesAndEndsTheLoop) {
    for (const int status : {401, 403}) {
        SCOPED_TRACE(status);
        ScriptedService service;
        MemoryVault saved;
        saved.preset(connection);
        SigningAgent revoked(service, saved, signer, root, SigningWaits{1ms, 2ms});
        service.script("poll", {Reply::ok(), Reply::status(status)});
        revoked.start(connection);
        eventually([&] { return saved.stored()->paused; });
        EXPECT_EQ(saved.pauseReasons(), Strings{"CONNECTION_REVOKED"});

        // The ended loop keeps its place until stop: a new start does nothing.
        auto fresh = connection;
        saved.preset(fresh);
        revoked.start(fresh);
        EXPECT_TRUE(revoked.started());
        revoked.stop();
        EXPECT_EQ(service.actions(), (Strings{"poll", "poll"}));
    }
}

TEST_F(AgentTest, RevocationOnCompletePausesToo) {
    api.script("poll", {Reply::ok({{"job", jobReply(connection, documentBytes("<doc/>"))}})});
    api.script("complete", {Reply::status(401)});
    agent.start(connection);
    eventually([&] { return vault.stored()->paused; });
    agent.stop();
    EXPECT_EQ(vault.pauseReasons(), Strings{"CONNECTION_REVOKED"});
    EXPECT_EQ(api.actions(), (Strings{"poll", "complete"}));
    EXPECT_EQ(journalFiles().size(), 2u) << "the outcome stays for a later delivery";
}

TEST_F(AgentTest, FailedCyclesAreRetriedUntilTheOutcomeIsAccepted) {
    const auto job = jobReply(connection, documentBytes("<doc/>"));
    api.script("poll", {Reply::fail(SignerFailure("KESTO_NETWORK")), Reply::status(502),
                        Reply::ok({{"job", job}})});
    api.script("complete", {Reply::status(500), Reply::fail(SignerFailure("KESTO_TIMEOUT"))});
    agent.start(connection);
    eventually([&] { return api.requests("complete").size() == 3; });
    eventually([&] { return journalFiles().empty(); });
    agent.stop();
    EXPECT_EQ(signer.calls().size(), 1u);
    EXPECT_TRUE(vault.saves().empty());
}

TEST_F(AgentTest, AReplacedConnectionFailsEveryCycleUntilStopped) {
    auto replaced = connection;
    replaced.token = newCredential();
    vault.preset(replaced);
    agent.start(connection);
    eventually([&] { return vault.loads() >= 5; });
    agent.stop();
    EXPECT_TRUE(agent.started() == false);
    EXPECT_TRUE(api.requests().empty());
    EXPECT_TRUE(vault.saves().empty());
}

TEST_F(AgentTest, APausedConnectionKeepsDeliveringButNoLongerPolls) {
    const auto job = jobReply(connection, documentBytes("<doc/>"));
    api.script("poll", {Reply::ok({{"job", job}})});
    signer.script({Signature::fail(SignerFailure("TOKEN_PIN_REJECTED"))});
    api.script("complete", {Reply::status(503)});
    agent.start(connection);
    eventually([&] { return journalFiles().empty(); });
    eventually([&] { return vault.loads() >= 10; });
    agent.stop();
    EXPECT_EQ(api.actions(), (Strings{"poll", "complete", "complete"}));
    EXPECT_EQ(vault.stored()->pauseReason, "SIGNING_PAUSED");
    EXPECT_EQ(signer.calls().size(), 1u);
}

} // namespace
} // namespace kesto::test

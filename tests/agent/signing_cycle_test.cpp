#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

#include <sys/stat.h>

#include "core/failure.hpp"
#include "tests/agent/cycle_fixture.hpp"
#include "tests/support/failure_code.hpp"

namespace kesto::test {
namespace {

using Strings = std::vector<std::string>;
using kesto::testing::codeOf;

class CycleTest : public CycleFixture {
protected:
    void runCycle(std::stop_token stop = {}) { cycle.cycle(connection, stop); }

    SigningCycle cycle{api, vault, signer, root};
};

TEST_F(CycleTest, DoesNothingWithoutAJob) {
    for (const auto& reply : {Json::object(), Json{{"paused", false}}, Json{{"job", nullptr}},
                              Json{{"job", "text"}}, Json{{"paused", "true"}}}) {
        api.script("poll", {Reply::ok(reply)});
        EXPECT_NO_THROW(runCycle()) << reply;
    }
    EXPECT_EQ(api.actions(), Strings(5, "poll"));
    EXPECT_TRUE(signer.calls().empty());
    EXPECT_TRUE(vault.saves().empty());
}

TEST_F(CycleTest, SignsAJobAndHandsTheSignatureIn) {
    const auto document = documentBytes("<doc>подпись</doc>");
    const auto job = jobReply(connection, document);
    api.script("poll", {Reply::ok({{"job", job}})});
    signer.script({Signature{.text = "MIIBcms"}});

    runCycle();

    const auto calls = signer.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].document, document);
    EXPECT_EQ(calls[0].certificate, connection.certificate);
    EXPECT_EQ(calls[0].pin, connection.pin);
    const auto requests = api.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].body, (Json{{"action", "poll"}}));
    EXPECT_EQ(requests[1].body, (Json{{"action", "complete"},
                                      {"jobId", job["id"]},
                                      {"lease", job["lease"]},
                                      {"failed", false},
                                      {"signature", "MIIBcms"}}));
    for (const auto& request : requests) {
        EXPECT_EQ(request.endpoint, "remote");
        EXPECT_EQ(request.bearer, connection.token);
    }
    EXPECT_TRUE(journalFiles().empty());
    EXPECT_TRUE(vault.saves().empty());
}

TEST_F(CycleTest, AServicePauseLeavesTheJobUntouched) {
    api.script("poll",
               {Reply::ok({{"paused", true}, {"job", jobReply(connection, documentBytes("x"))}})});
    runCycle();
    EXPECT_EQ(vault.pauseReasons(), Strings{"SIGNING_PAUSED"});
    EXPECT_TRUE(signer.calls().empty());
    EXPECT_TRUE(journalFiles().empty());
    EXPECT_EQ(api.actions(), Strings{"poll"});

    runCycle(); // paused: hands nothing in, no longer polls
    EXPECT_EQ(api.actions(), Strings{"poll"});
}

TEST_F(CycleTest, ARefusedJobPausesAndIsNeitherJournaledNorAnswered) {
    const std::vector<std::pair<const char*, std::function<void(Json&)>>> faults{
        {"wrong digest", [](Json& job) { job["sha256"] = digest(documentBytes("other")); }},
        {"digest in upper case",
         [](Json& job) {
             auto text = job["sha256"].get<std::string>();
             std::transform(text.begin(), text.end(), text.begin(), ::toupper);
             job["sha256"] = text;
         }},
        {"expired",
         [](Json& job) { job["expiresAt"] = formatInternetDate(now() - std::chrono::seconds(1)); }},
        {"other certificate", [](Json& job) { job["thumbprint"] = std::string(40, 'F'); }},
        {"short lease", [](Json& job) { job["lease"] = newCredential().substr(1); }},
        {"line break in document",
         [](Json& job) {
             auto text = job["xml"].get<std::string>();
             job["xml"] = text.substr(0, 4) + "\n" + text.substr(4);
         }},
        {"empty document",
         [](Json& job) {
             job["xml"] = "";
             job["sha256"] = digest(Bytes{});
         }},
        {"missing id", [](Json& job) { job.erase("id"); }},
        {"id not a UUID", [](Json& job) { job["id"] = "job-1"; }},
        {"date without zone", [](Json& job) { job["expiresAt"] = "2099-01-02T03:04:05"; }},
        {"numeric date", [](Json& job) { job["expiresAt"] = 4102444800; }},
    };
    for (const auto& [label, fault] : faults) {
        SCOPED_TRACE(label);
        vault.preset(connection);
        auto job = jobReply(connection, documentBytes("<doc/>"));
        fault(job);
        api.script("poll", {Reply::ok({{"job", job}})});
        EXPECT_ANY_THROW(runCycle());
        ASSERT_TRUE(vault.stored());
        EXPECT_TRUE(vault.stored()->paused);
        EXPECT_EQ(vault.stored()->pauseReason, "DOCUMENT_HASH_MISMATCH");
    }
    EXPECT_EQ(api.actions(), Strings(faults.size(), "poll"));
    EXPECT_TRUE(signer.calls().empty());
    EXPECT_TRUE(journalFiles().empty());
}

TEST_F(CycleTest, ARefusedJobFailsWithItsOwnFailureOrThePauses) {
    auto job = jobReply(connection, documentBytes("<doc/>"));
    job["sha256"] = digest(documentBytes("other"));
    api.script("poll", {Reply::ok({{"job", job}}), Reply::ok({{"job", job}})});
    try {
        runCycle();
        FAIL();
    } catch (const SignerFailure& failure) {
        EXPECT_EQ(failure.code(), "DOCUMENT_HASH_MISMATCH");
    }
    vault.preset(connection);
    vault.failSaves(true);
    try {
        runCycle();
        FAIL();
    } catch (const SignerFailure& failure) {
        EXPECT_EQ(failure.code(), "KEYCHAIN_FAILED");
    }
}

TEST_F(CycleTest, ASignerFailurePausesAndHandsInAFailedOutcome) {
    struct Case {
        const char* label;
        Signature signature;
        std::string reason;
    };
    const std::vector<Case> cases{
        {"PIN rejected", Signature::fail(SignerFailure("TOKEN_PIN_REJECTED", "0x8010006B")),
         "TOKEN_PIN_REJECTED"},
        {"worker timed out", Signature::fail(SignerFailure("CRYPTO_TIMEOUT")), "CRYPTO_TIMEOUT"},
        {"profile", Signature::fail(SignerFailure("CADES_BES_PROFILE_INVALID")),
         "CADES_BES_PROFILE_INVALID"},
        {"not a signer failure", Signature::fail(std::runtime_error("broken pipe")),
         "SIGNATURE_FAILED"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ScriptedService service;
        MemoryVault saved;
        ScriptedSigner failing;
        saved.preset(connection);
        const auto job = jobReply(connection, documentBytes("<doc/>"));
        service.script("poll", {Reply::ok({{"job", job}})});
        failing.script({c.signature});

        SigningCycle(service, saved, failing, root).cycle(connection, {});

        EXPECT_EQ(failing.calls().size(), 1u);
        EXPECT_EQ(saved.pauseReasons(), (Strings{c.reason, "SIGNING_PAUSED"}));
        const auto completes = service.requests("complete");
        ASSERT_EQ(completes.size(), 1u);
        EXPECT_EQ(completes[0].body, (Json{{"action", "complete"},
                                           {"jobId", job["id"]},
                                           {"lease", job["lease"]},
                                           {"failed", true}}));
        EXPECT_TRUE(journalFiles().empty());
    }
}

TEST_F(CycleTest, ASignerFailureWhoseConnectionWasReplacedWritesNoOutcome) {
    const auto job = jobReply(connection, documentBytes("<doc/>"));
    api.script("poll", {Reply::ok({{"job", job}})});
    auto replaced = connection;
    replaced.token = newCredential();
    signer.script(
        {Signature{.failure = std::make_exception_ptr(SignerFailure("TOKEN_PIN_REJECTED")),
                   .during = [&] { vault.preset(replaced); }}});
    try {
        runCycle();
        FAIL();
    } catch (const SignerFailure& failure) {
        EXPECT_EQ(failure.code(), "SAVED_CONNECTION_CHANGED");
    }
    const auto id = *Uuid::parse(job["id"].get<std::string>());
    EXPECT_EQ(journalFiles(), Strings{id.upper() + ".job"});
    EXPECT_TRUE(api.requests("complete").empty());
}

TEST_F(CycleTest, CompleteAnswersDecideWhetherTheOutcomeStays) {
    struct Case {
        const char* label;
        Reply reply;
        bool delivered;
    };
    const std::vector<Case> cases{
        {"accepted", Reply::ok(), true},
        {"already has an outcome", Reply::status(409), true},
        {"server error", Reply::status(500), false},
        {"unavailable", Reply::status(503), false},
        {"revoked", Reply::status(401), false},
        {"forbidden", Reply::status(403), false},
        {"network", Reply::fail(SignerFailure("KESTO_NETWORK")), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ScriptedService service;
        ScriptedSigner signing;
        const auto job = jobReply(connection, documentBytes("<doc/>"));
        const auto id = *Uuid::parse(job["id"].get<std::string>());
        service.script("poll", {Reply::ok({{"job", job}})});
        service.script("complete", {c.reply});
        SigningCycle agentCycle(service, vault, signing, root);

        if (c.delivered) {
            agentCycle.cycle(connection, {});
            EXPECT_TRUE(journalFiles().empty());
            continue;
        }
        EXPECT_ANY_THROW(agentCycle.cycle(connection, {}));
        EXPECT_EQ(journalFiles(), filesOf(id));

        // The next cycle hands the same outcome in before it polls, and never signs again.
        agentCycle.cycle(connection, {});
        const auto requests = service.requests();
        ASSERT_EQ(requests.size(), 4u);
        EXPECT_EQ(requests[2].body, requests[1].body);
        EXPECT_EQ(requests[3].body, (Json{{"action", "poll"}}));
        EXPECT_EQ(signing.calls().size(), 1u);
        EXPECT_TRUE(journalFiles().empty());
    }
    EXPECT_TRUE(vault.saves().empty());
}

TEST_F(CycleTest, ADeliveryRefusedForGoodPausesAndKeepsTheOutcome) {
    for (const int status : {400, 404, 422}) {
        for (const bool signs : {true, false}) {
            SCOPED_TRACE(std::to_string(status) + (signs ? " signed" : " failed"));
            ScriptedService service;
            ScriptedSigner signing;
            MemoryVault saved;
            saved.preset(connection);
            const auto job = jobReply(connection, documentBytes("<doc/>"));
            const auto id = *Uuid::parse(job["id"].get<std::string>());
            service.script("poll", {Reply::ok({{"job", job}})});
            service.script("complete", {Reply::status(status), Reply::status(status)});
            signing.script({signs ? Signature{.text = "MIIBcms"}
                                  : Signature::fail(SignerFailure("TOKEN_PIN_REJECTED"))});
            SigningCycle agentCycle(service, saved, signing, root);

            EXPECT_THROW(agentCycle.cycle(connection, {}), APIError);
            ASSERT_TRUE(saved.stored());
            EXPECT_TRUE(saved.stored()->paused);
            EXPECT_EQ(saved.stored()->pauseReason, "DELIVERY_REFUSED");
            EXPECT_EQ(journalFiles(), filesOf(id));

            // Paused: the outcome is handed in again, nothing more is signed, and the reason
            // stays the refusal.
            EXPECT_THROW(agentCycle.cycle(connection, {}), APIError);
            EXPECT_EQ(service.actions(), (Strings{"poll", "complete", "complete"}));
            EXPECT_EQ(saved.stored()->pauseReason, "DELIVERY_REFUSED");
            EXPECT_EQ(journalFiles(), filesOf(id));
            EXPECT_EQ(signing.calls().size(), 1u);
            journal()->erase(id);
        }
    }
}

TEST_F(CycleTest, AnUnreadableJournalEntryIsSetAsideAndPauses) {
    const auto dir = root / connection.id.upper();
    const auto sealedJob = [&](const Connection& owner, const SigningJob& job) {
        const auto other = root / "elsewhere";
        JobJournal(other, owner).write(job, job.id, jobSuffix);
        return other / owner.id.upper() / (job.id.upper() + ".job");
    };
    struct Case {
        const char* label;
        // Damages the journal of a job with a signed outcome; returns the entry it spoiled.
        std::function<std::string(const SigningJob&)> damage;
    };
    const std::vector<Case> cases{
        {"not sealed",
         [&](const SigningJob& job) {
             std::ofstream(dir / (job.id.upper() + ".job")) << "garbage that does not decrypt";
             return job.id.upper() + ".job";
         }},
        {"sealed under another connection's key",
         [&](const SigningJob& job) {
             auto other = connection;
             other.journalKey = randomBytes(32);
             std::filesystem::copy_file(sealedJob(other, job), dir / (job.id.upper() + ".job"),
                                        std::filesystem::copy_options::overwrite_existing);
             return job.id.upper() + ".job";
         }},
        {"folder",
         [&](const SigningJob& job) {
             std::filesystem::remove(dir / (job.id.upper() + ".job"));
             std::filesystem::create_directory(dir / (job.id.upper() + ".job"));
             return job.id.upper() + ".job";
         }},
        {"symbolic link",
         [&](const SigningJob& job) {
             const auto target = sealedJob(connection, job);
             std::filesystem::remove(dir / (job.id.upper() + ".job"));
             std::filesystem::create_symlink(target, dir / (job.id.upper() + ".job"));
             return job.id.upper() + ".job";
         }},
        {"lower-case name",
         [&](const SigningJob& job) {
             std::filesystem::rename(dir / (job.id.upper() + ".job"),
                                     dir / (job.id.lower() + ".job"));
             return job.id.lower() + ".job";
         }},
        {"FIFO",
         [&](const SigningJob& job) {
             std::filesystem::remove(dir / (job.id.upper() + ".job"));
             EXPECT_EQ(::mkfifo((dir / (job.id.upper() + ".job")).c_str(), 0600), 0);
             return job.id.upper() + ".job";
         }},
        {"result folder",
         [&](const SigningJob& job) {
             std::filesystem::remove(dir / (job.id.upper() + ".result"));
             std::filesystem::create_directory(dir / (job.id.upper() + ".result"));
             return job.id.upper() + ".result";
         }},
        {"an older result of another job in its place",
         [&](const SigningJob& job) {
             const auto older = Uuid::random();
             journal()->write(
                 SigningResult{.jobId = older, .lease = job.lease, .signature = "MA=="}, job.id,
                 resultSuffix);
             return job.id.upper() + ".result";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        vault.preset(connection);
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root);
        const auto job =
            fromJSON<SigningJob>(jobReply(connection, documentBytes("<doc/>")), JsonForm::service);
        journal()->write(job, job.id, jobSuffix);
        journal()->write(SigningResult{.jobId = job.id, .lease = job.lease, .signature = "MIIB"},
                         job.id, resultSuffix);
        const auto spoiled = c.damage(job);
        ScriptedService service;
        SigningCycle agentCycle(service, vault, signer, root);

        try {
            agentCycle.cycle(connection, {});
            ADD_FAILURE() << "the cycle went on past the entry";
        } catch (const SignerFailure& failure) {
            EXPECT_EQ(failure.code(), "LOCAL_STORAGE_FAILED");
        }
        EXPECT_TRUE(service.requests().empty());
        ASSERT_TRUE(vault.stored());
        EXPECT_EQ(vault.stored()->pauseReason, "LOCAL_STORAGE_FAILED");
        const auto names = journalFiles();
        EXPECT_EQ(std::count(names.begin(), names.end(), spoiled), 0);
        EXPECT_EQ(std::count_if(names.begin(), names.end(),
                                [&](const std::string& name) {
                                    return name.starts_with(".unreadable-" + spoiled + "-");
                                }),
                  1)
            << "kept for diagnosis";

        // Paused, the next cycle hands in what is still readable and polls no more.
        EXPECT_NO_THROW(agentCycle.cycle(connection, {}));
        for (const auto& action : service.actions()) {
            EXPECT_EQ(action, "complete");
        }
    }
    EXPECT_TRUE(signer.calls().empty());
}

TEST_F(CycleTest, ARevokedConnectionHandsNothingIn) {
    const auto job =
        fromJSON<SigningJob>(jobReply(connection, documentBytes("<doc/>")), JsonForm::service);
    journal()->write(job, job.id, jobSuffix);
    journal()->write(SigningResult{.jobId = job.id, .lease = job.lease, .signature = "MIIB"},
                     job.id, resultSuffix);
    auto revoked = connection;
    revoked.paused = true;
    revoked.pauseReason = "CONNECTION_REVOKED";
    vault.preset(revoked);
    runCycle();
    EXPECT_TRUE(api.requests().empty());
    EXPECT_EQ(journalFiles(), filesOf(job.id));

    // Any other pause still hands the journal in.
    revoked.pauseReason = "SIGNING_PAUSED";
    vault.preset(revoked);
    runCycle();
    EXPECT_EQ(api.actions(), Strings{"complete"});
    EXPECT_TRUE(journalFiles().empty());
}

TEST_F(CycleTest, AJobInterruptedDuringSigningIsHandedInAsFailed) {
    const auto job =
        fromJSON<SigningJob>(jobReply(connection, documentBytes("<doc/>")), JsonForm::service);
    journal()->write(job, job.id, jobSuffix);

    runCycle();

    const auto requests = api.requests();
    ASSERT_EQ(requests.size(), 1u) << "a paused connection does not poll";
    EXPECT_EQ(requests[0].body, (Json{{"action", "complete"},
                                      {"jobId", job.id.lower()},
                                      {"lease", job.lease},
                                      {"failed", true}}));
    EXPECT_EQ(vault.pauseReasons(), Strings{"SIGNING_PAUSED"});
    EXPECT_TRUE(signer.calls().empty());
    EXPECT_TRUE(journalFiles().empty());
}

TEST_F(CycleTest, AnOutcomeAcceptedBeforeAKillInsideItsErasureIsNotHandedInAgain) {
    const auto job =
        fromJSON<SigningJob>(jobReply(connection, documentBytes("<doc/>")), JsonForm::service);
    {
        auto store = journal();
        store->write(job, job.id, jobSuffix);
        store->write(SigningResult{.jobId = job.id, .lease = job.lease, .signature = "MIIB"},
                     job.id, resultSuffix);
        // The service has accepted the outcome; the erasure stops after its first removal.
        store->onStep([](JournalStep step) {
            if (step == JournalStep::jobRemoved) {
                throw Cancelled();
            }
        });
        EXPECT_THROW(store->erase(job.id), Cancelled);
    }

    runCycle();

    EXPECT_EQ(api.actions(), Strings{"poll"}) << "nothing handed in, least of all as failed";
    EXPECT_TRUE(vault.saves().empty()) << "no pause";
    EXPECT_TRUE(journalFiles().empty());
}

TEST_F(CycleTest, DeliveryStopsAtTheFirstFailure) {
    auto store = journal();
    for (int i = 0; i < 2; ++i) {
        const auto job =
            fromJSON<SigningJob>(jobReply(connection, documentBytes("<doc/>")), JsonForm::service);
        store->write(job, job.id, jobSuffix);
        store->write(SigningResult{.jobId = job.id, .lease = job.lease, .signature = "MIIB"},
                     job.id, resultSuffix);
    }
    api.script("complete", {Reply::status(502)});
    EXPECT_THROW(runCycle(), APIError);
    EXPECT_EQ(api.actions(), Strings{"complete"});
    EXPECT_EQ(journalFiles().size(), 4u);

    runCycle();
    EXPECT_EQ(api.actions(), (Strings{"complete", "complete", "complete", "poll"}));
    EXPECT_TRUE(journalFiles().empty());
    EXPECT_TRUE(vault.saves().empty());
}

TEST_F(CycleTest, AChangedSavedConnectionFailsEveryCycle) {
    auto otherToken = connection;
    otherToken.token = newCredential();
    auto otherId = connection;
    otherId.id = Uuid::random();
    auto pending = connection;
    pending.enrollment = Enrollment{.code = "code", .name = "name"};
    for (const auto& saved : {std::optional<Connection>(), std::optional(otherToken),
                              std::optional(otherId), std::optional(pending)}) {
        vault.preset(saved);
        try {
            runCycle();
            FAIL();
        } catch (const SignerFailure& failure) {
            EXPECT_EQ(failure.code(), "SAVED_CONNECTION_CHANGED");
        }
        if (saved && !saved->enrollment) {
            EXPECT_THROW(cycle.pause(connection, "SIGNING_PAUSED"), SignerFailure);
        }
    }
    EXPECT_TRUE(api.requests().empty());
    EXPECT_TRUE(vault.saves().empty());
}

TEST_F(CycleTest, PauseKeepsEveryOtherMember) {
    auto saved = connection;
    saved.autoStart = true;
    vault.preset(saved);
    cycle.pause(connection, "CONNECTION_REVOKED");
    auto expected = saved;
    expected.paused = true;
    expected.pauseReason = "CONNECTION_REVOKED";
    EXPECT_EQ(vault.stored(), expected);
}

// Written only when it changes what is saved: an outcome that cannot be handed in pauses again
// every cycle.
TEST_F(CycleTest, APauseWritesTheStoreOnlyForANewReason) {
    struct Case {
        bool paused;
        std::optional<std::string> saved;
        std::string now;
        bool written;
    };
    const Case cases[] = {
        {false, std::nullopt, "SIGNING_PAUSED", true},
        {true, "SIGNING_PAUSED", "SIGNING_PAUSED", false},
        {true, "DELIVERY_REFUSED", "DELIVERY_REFUSED", false},
        {true, "TOKEN_PIN_REJECTED", "SIGNING_PAUSED", true},
        {true, "SIGNING_PAUSED", "DELIVERY_REFUSED", true},
        {true, std::nullopt, "SIGNING_PAUSED", true},
        {false, "SIGNING_PAUSED", "SIGNING_PAUSED", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.saved.value_or("none") + (c.paused ? " paused" : "") + " -> " + c.now);
        MemoryVault store;
        auto saved = connection;
        saved.paused = c.paused;
        saved.pauseReason = c.saved;
        store.preset(saved);
        SigningCycle pausing(api, store, signer, root);
        EXPECT_EQ(pausing.pause(connection, c.now), c.written);
        EXPECT_EQ(store.saves().size(), c.written ? 1u : 0u);
        EXPECT_TRUE(store.stored()->paused);
        EXPECT_EQ(store.stored()->pauseReason, c.now);
    }
}

TEST_F(CycleTest, AnOutcomeLeftUndeliveredWhileOfflinePausesOnce) {
    const auto job =
        fromJSON<SigningJob>(jobReply(connection, documentBytes("<doc/>")), JsonForm::service);
    journal()->write(job, job.id, jobSuffix);
    api.script("complete", {Reply::fail(SignerFailure("KESTO_NETWORK")),
                            Reply::fail(SignerFailure("KESTO_NETWORK")),
                            Reply::fail(SignerFailure("KESTO_NETWORK"))});
    for (int i = 0; i < 3; ++i) {
        EXPECT_THROW(runCycle(), SignerFailure);
    }
    EXPECT_EQ(api.actions(), Strings(3, "complete"));
    EXPECT_EQ(vault.pauseReasons(), Strings{"SIGNING_PAUSED"});
    EXPECT_EQ(journalFiles(), filesOf(job.id));
}

TEST_F(CycleTest, AVaultFailureIsPassedOn) {
    vault.failLoads(true);
    EXPECT_THROW(runCycle(), SignerFailure);
    EXPECT_TRUE(api.requests().empty());
}

TEST_F(CycleTest, AJournalFailureEndsTheCycleBeforeSigning) {
    const auto job = jobReply(connection, documentBytes("<doc/>"));
    const auto id = *Uuid::parse(job["id"].get<std::string>());
    // A directory where the job's file belongs makes the write fail; made after the journal
    // was read, which would set it aside.
    auto reply = Reply::ok({{"job", job}});
    reply.before = [&] {
        std::filesystem::create_directories(root / connection.id.upper() / (id.upper() + ".job"));
    };
    api.script("poll", {reply});
    EXPECT_ANY_THROW(runCycle());
    EXPECT_TRUE(signer.calls().empty());
    EXPECT_TRUE(api.requests("complete").empty());
    EXPECT_TRUE(vault.saves().empty());
}

// The journal stays open between cycles; a directory changed in between is walked again, as a
// journal opened afresh would be.
TEST_F(CycleTest, AJournalDirectoryChangedBetweenCyclesIsCheckedAgain) {
    const auto directory = root / connection.id.upper();
    const auto elsewhere = root / "elsewhere";
    api.script("poll",
               {Reply::ok(Json::object()), Reply::ok(Json::object()), Reply::ok(Json::object())});
    runCycle();

    std::filesystem::remove_all(directory);
    runCycle();
    struct stat status {};
    ASSERT_EQ(::lstat(directory.c_str(), &status), 0) << "made again";
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0700u);

    std::filesystem::rename(directory, elsewhere);
    std::filesystem::create_directory_symlink(elsewhere, directory);
    EXPECT_EQ(codeOf([&] { runCycle(); }), "LOCAL_STORAGE_FAILED");
    EXPECT_EQ(api.actions(), Strings(2, "poll"));
}

TEST_F(CycleTest, ACancellationDuringSigningLeavesTheJobWithoutOutcome) {
    for (const bool blockInSigner : {true, false}) {
        SCOPED_TRACE(blockInSigner ? "signer cancelled" : "cancelled after signing");
        ScriptedService service;
        ScriptedSigner signing;
        const auto job = jobReply(connection, documentBytes("<doc/>"));
        const auto id = *Uuid::parse(job["id"].get<std::string>());
        service.script("poll", {Reply::ok({{"job", job}})});
        std::stop_source source;
        signing.script({blockInSigner ? Signature{.block = true}
                                      : Signature{.during = [&] { source.request_stop(); }}});
        std::exception_ptr failure;
        std::thread agentThread([&] {
            try {
                SigningCycle(service, vault, signing, root).cycle(connection, source.get_token());
            } catch (...) {
                failure = std::current_exception();
            }
        });
        if (blockInSigner) {
            signing.awaitBlocked();
            source.request_stop();
        }
        agentThread.join();
        EXPECT_THROW(std::rethrow_exception(failure), Cancelled);
        EXPECT_EQ(journalFiles(), Strings{id.upper() + ".job"});
        EXPECT_TRUE(service.requests("complete").empty());
        EXPECT_TRUE(vault.saves().empty());
        journal()->erase(id);
    }
}

} // namespace
} // namespace kesto::test

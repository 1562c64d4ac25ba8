#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "agent/history_file.hpp"
#include "core/failure.hpp"
#include "tests/agent/cycle_fixture.hpp"

namespace kesto::test {
namespace {

class JobHistoryTest : public CycleFixture {
protected:
    void SetUp() override {
        connection.pin = "pin-5309"; // the sample PIN also appears inside the thumbprint
        CycleFixture::SetUp();
        cycle.recordTo(&file);
    }

    std::vector<HistoryEntry> entries() const { return SigningHistory(directory).read().entries; }

    std::string fileText() const {
        std::ifstream in(SigningHistory(directory).current());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    const std::filesystem::path directory = historyDirectory(root);
    HistoryFile file{directory};
    SigningCycle cycle{api, vault, signer, root};
};

// The members each kind of job must leave, and those it must not.
TEST_F(JobHistoryTest, EachOutcomeLeavesOneEntryWithWhatHappened) {
    struct Case {
        const char* label;
        std::function<void(const Json& job)> arrange;
        std::string outcome;
        std::string failure;
        std::string pause;
        bool signedAt;
        bool receivedAt;
        bool deliveredAt;
    };
    const std::vector<Case> cases{
        {"signed",
         [this](const Json& job) {
             api.script("poll", {Reply::ok({{"job", job}})});
             signer.script({Signature{.text = "MIIBsignaturetext"}});
         },
         "signed", "", "", true, true, true},
        {"failed",
         [this](const Json& job) {
             api.script("poll", {Reply::ok({{"job", job}})});
             signer.script({Signature::fail(SignerFailure("TOKEN_PIN_REJECTED"))});
         },
         "failed", "TOKEN_PIN_REJECTED", "TOKEN_PIN_REJECTED", false, true, true},
        {"interrupted",
         [this](const Json& job) {
             const auto leased = fromJSON<SigningJob>(job, JsonForm::service);
             journal()->write(leased, leased.id, jobSuffix);
         },
         "interrupted", "", "SIGNING_PAUSED", false, false, true},
        {"refused",
         [this](Json job) {
             job["sha256"] = digest(documentBytes("another document"));
             api.script("poll", {Reply::ok({{"job", job}})});
         },
         "refused", "DOCUMENT_HASH_MISMATCH", "DOCUMENT_HASH_MISMATCH", false, true, false},
    };
    const auto document =
        documentBytes("<?xml version=\"1.0\"?>\n<!-- накладная -->"
                      "<ns:Invoice xmlns:ns=\"urn:x\"><sum>10</sum></ns:Invoice>");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root);
        vault.preset(connection);
        const auto id = Uuid::random();
        const auto job = jobReply(connection, document, id);
        c.arrange(job);

        try {
            cycle.cycle(connection, {});
        } catch (const SignerFailure&) {
            EXPECT_EQ(c.outcome, "refused") << "only a refused job fails the cycle";
        }

        const auto read = entries();
        ASSERT_EQ(read.size(), 1u);
        const auto& entry = read[0];
        EXPECT_EQ(entry.jobId, id);
        EXPECT_EQ(outcomeWord(entry.outcome), c.outcome);
        EXPECT_EQ(entry.failure, c.failure);
        EXPECT_EQ(entry.pause, c.pause);
        EXPECT_EQ(entry.sha256, digest(document));
        EXPECT_EQ(entry.size, document.size());
        EXPECT_EQ(entry.documentKind, "ns:Invoice");
        EXPECT_EQ(entry.account, "+7 (***) ***-**-00");
        EXPECT_EQ(entry.deviceId, connection.id.lower());
        EXPECT_EQ(entry.certificateSubject, connection.certificate.subject);
        EXPECT_EQ(entry.certificateThumbprint, connection.certificate.thumbprint);
        EXPECT_EQ(entry.signedAt.has_value(), c.signedAt);
        EXPECT_EQ(entry.receivedAt.has_value(), c.receivedAt);
        EXPECT_EQ(entry.deliveredAt.has_value(), c.deliveredAt);

        const auto text = fileText();
        for (const auto& secret :
             {base64Encode(document), std::string("MIIBsignaturetext"), connection.pin,
              connection.token, job["lease"].get<std::string>(), std::string("79990000000"),
              std::string("<sum>")}) {
            EXPECT_EQ(text.find(secret), std::string::npos) << secret;
        }
        const auto mode = std::filesystem::status(directory).permissions();
        EXPECT_EQ(mode, std::filesystem::perms::owner_all);
        EXPECT_EQ(std::filesystem::status(SigningHistory(directory).current()).permissions(),
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
}

// An outcome handed in again after a crash between its delivery and the journal's erase is
// one job, not two.
TEST_F(JobHistoryTest, AnOutcomeHandedInTwiceIsOneEntry) {
    const auto job =
        fromJSON<SigningJob>(jobReply(connection, documentBytes("<doc/>")), JsonForm::service);
    const SigningResult result{.jobId = job.id, .lease = job.lease, .signature = "MIIB"};
    journal()->write(job, job.id, jobSuffix);
    journal()->write(result, job.id, resultSuffix);
    file.record(history::received(connection, job, documentBytes("<doc/>")));
    file.record(history::signatureMade(job.id));
    file.record(history::delivered(connection, job, result));
    api.script("complete", {Reply::status(409)});

    cycle.cycle(connection, {});

    const auto read = entries();
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].outcome, HistoryOutcome::signed_);
    EXPECT_EQ(read[0].documentKind, "doc");
    EXPECT_TRUE(journalFiles().empty());
}

// The history's folder taken by a plain file: nothing can be recorded, and signing goes on.
TEST_F(JobHistoryTest, AnUnwritableHistoryNeverStopsSigning) {
    std::ofstream(directory) << "not a folder";
    const auto job = jobReply(connection, documentBytes("<doc/>"));
    api.script("poll", {Reply::ok({{"job", job}})});

    ASSERT_NO_THROW(cycle.cycle(connection, {}));

    EXPECT_EQ(api.actions(), (std::vector<std::string>{"poll", "complete"}));
    EXPECT_EQ(api.requests("complete")[0].body["failed"], false);
    EXPECT_TRUE(vault.saves().empty());
}

} // namespace
} // namespace kesto::test

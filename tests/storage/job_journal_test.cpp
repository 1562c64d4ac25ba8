/*
 * Tests the on-disk journal of signing jobs and their results: sealed files in one directory per
 * connection, named by job UUID and suffix. Most tests write through a JobJournal, then look at or
 * damage the files directly and read them back through the same or a newly opened journal. Opening
 * matters in itself, since it clears what an interrupted run left behind. The crash tests fork a
 * child that exits at a chosen step, and the parent then opens the journal and checks what
 * survived.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/failure.hpp"
#include "storage/job_journal.hpp"
#include "storage/sealed_box.hpp"
#include "tests/support/failure_code.hpp"
#include "tests/support/sample_connection.hpp"
#include "tests/support/temporary_directory.hpp"

using namespace kesto;
using kesto::testing::sampleConnection;
using kesto::testing::TemporaryDirectory;

using kesto::testing::codeOf;

namespace {

// The reading limit, counted on the sealed file and not on the JSON inside it.
constexpr std::size_t sixteenMiB = 16 * 1024 * 1024;

// The id and lease are new on each call and the rest is fixed, so two samples are different jobs.
// The half second in the date makes a round trip that drops fractions fail the comparison.
SigningJob sampleJob() {
    return SigningJob{Uuid::random(),
                      newCredential(),
                      "PGE+PC9hPg==",
                      "3b2c2b1a0c1c8b55f6cd7b4a7d26f3e7a1e3b1b7d7a1a4c1d3c43a3e4e1f2a0b",
                      "0123456789abcdef0123456789abcdef01234567",
                      dateFromReference(8e8 + 0.5)};
}

// A file that can't be opened reads as empty bytes, with no error of its own.
Bytes readBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Overwrites in place, bypassing the journal's sealing and renaming, to plant damaged or unrelated
// files.
void writeBytes(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// lstat reports on a symbolic link itself, not its target. The mask keeps the setuid, setgid and
// sticky bits, so an unexpected one breaks a comparison with 0700 or 0600.
mode_t permissions(const std::filesystem::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// Lists one level only, folders and dot files included, so leftovers of every kind show up in the
// comparisons.
std::set<std::string> entries(const std::filesystem::path& directory) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// The order of the members matters: `journal` is built from `root` and `connection`, and is
// destroyed before them.
class JobJournalTest : public ::testing::Test {
protected:
    TemporaryDirectory root;
    Connection connection = sampleConnection();
    JobJournal journal{root.path(), connection};

    std::filesystem::path fileOf(const Uuid& id, std::string_view suffix) const {
        return journal.directory() / (id.upper() + std::string(suffix));
    }
};

TEST_F(JobJournalTest, JobReadsBackFromAFileTwentyEightBytesLongerThanItsJSON) {
    const auto job = sampleJob();
    journal.write(job, job.id, jobSuffix);
    const auto first = readBytes(fileOf(job.id, jobSuffix));
    EXPECT_EQ(journal.readJob(job.id), job);
    // The overhead is a 12-byte nonce in front and a 16-byte tag at the end: 12 + 16 = 28. The
    // ciphertext is as long as the JSON.
    EXPECT_EQ(first.size(), toJSON(job).dump().size() + 28);

    journal.write(job, job.id, jobSuffix);
    const auto second = readBytes(fileOf(job.id, jobSuffix));
    // Compares the first 12 bytes, the nonce. Job and key are the same in both writes, and AES-GCM
    // loses its protection if a nonce is repeated under one key.
    EXPECT_NE(Bytes(first.begin(), first.begin() + 12), Bytes(second.begin(), second.begin() + 12))
        << "every write takes a fresh nonce";
    EXPECT_EQ(journal.readJob(job.id), job);
}

TEST_F(JobJournalTest, AnIndependentAESGCMOpensTheFileUnderTheJournalKey) {
    const auto job = sampleJob();
    journal.write(job, job.id, jobSuffix);
    // The key goes to the script as hex on standard input and the file as an argument, so no
    // journal code takes part in opening it.
    const auto command = "printf %s " + toHex(connection.journalKey, false) + " | python3 '" +
                         std::string(KESTO_OPEN_SEALED_SCRIPT) + "' '" +
                         fileOf(job.id, jobSuffix).string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string plaintext;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        plaintext.append(buffer, n);
    }
    // The exit status is checked before the text, so a script that could not run is reported as
    // that and not as a mismatch.
    ASSERT_EQ(::pclose(pipe), 0) << "python3 with the cryptography package must open the file";
    EXPECT_EQ(plaintext, toJSON(job).dump());
}

TEST_F(JobJournalTest, RewritingReplacesTheRecordAndLeavesNoOtherFile) {
    auto job = sampleJob();
    journal.write(job, job.id, jobSuffix);
    job.lease = newCredential();
    journal.write(job, job.id, jobSuffix);
    const SigningResult result{job.id, job.lease, false, "MAA="};
    journal.write(result, job.id, resultSuffix);

    // Three writes leave two names: the second job write replaced the first, and no temporary file
    // stayed.
    EXPECT_EQ(entries(journal.directory()),
              (std::set<std::string>{job.id.upper() + ".job", job.id.upper() + ".result"}));
    EXPECT_EQ(journal.readJob(job.id), job);
    EXPECT_EQ(journal.result(job.id), result);
}

TEST_F(JobJournalTest, FilesArePrivateWhateverTheUmask) {
    // With a umask of 0 the system takes no bits away, so the private modes must come from the
    // journal itself. The umask belongs to the whole process and is put back before the checks.
    const auto previous = ::umask(0);
    const auto job = sampleJob();
    TemporaryDirectory otherRoot;
    JobJournal fresh(otherRoot.path() / "nested" / "root", connection);
    fresh.write(job, job.id, jobSuffix);
    ::umask(previous);

    EXPECT_EQ(permissions(fresh.directory()), 0700);
    // The missing parent folders the journal creates on the way must be private too, not just the
    // last one.
    EXPECT_EQ(permissions(otherRoot.path() / "nested"), 0700);
    EXPECT_EQ(permissions(fresh.directory() / (job.id.upper() + ".job")), 0600);
    EXPECT_EQ(fresh.directory(), otherRoot.path() / "nested" / "root" / connection.id.upper());
}

TEST_F(JobJournalTest, JobsListsEveryJobAndIgnoresOtherNames) {
    EXPECT_TRUE(journal.jobs().empty());
    const auto a = sampleJob();
    const auto b = sampleJob();
    journal.write(a, a.id, jobSuffix);
    journal.write(b, b.id, jobSuffix);
    journal.write(SigningResult{a.id, a.lease, true, std::nullopt}, a.id, resultSuffix);
    // Three names that must be passed over: another extension, the bare suffix with no id before
    // it, and the suffix in the wrong case.
    writeBytes(journal.directory() / "notes.txt", Bytes{'x'});
    writeBytes(journal.directory() / ".job", Bytes{'x'});
    writeBytes(journal.directory() / (a.id.upper() + ".JOB"), Bytes{'x'});

    const auto jobs = journal.jobs();
    // Compared as sets because the order of the listing is not part of the test. at() throws if
    // fewer than two jobs come back.
    EXPECT_EQ(std::set<Uuid>({jobs.at(0).id, jobs.at(1).id}), std::set<Uuid>({a.id, b.id}));
    EXPECT_EQ(jobs.size(), 2u);
}

TEST_F(JobJournalTest, AJobFileWithoutAUuidNameFailsTheWholeListing) {
    const auto job = sampleJob();
    journal.write(job, job.id, jobSuffix);
    // The contents are a validly sealed job, so the name alone causes the failure.
    std::filesystem::copy_file(fileOf(job.id, jobSuffix), journal.directory() / "not-a-uuid.job");
    EXPECT_EQ(codeOf([&] { (void)journal.jobs(); }), "LOCAL_STORAGE_FAILED");
}

TEST_F(JobJournalTest, AlteredShortOrForeignFilesFailAuthentication) {
    struct Case {
        const char* name;
        std::function<void(Bytes&)> change;
    };
    // Offsets follow the layout of nonce, ciphertext, tag: byte 3 lies in the nonce (0 to 11),
    // byte 20 in the ciphertext, the last byte in the tag. A length of 27 is one short of the 28
    // that even an empty record needs.
    const Case cases[] = {
        {"nonce byte", [](Bytes& b) { b[3] ^= 0x01; }},
        {"ciphertext byte", [](Bytes& b) { b[20] ^= 0x80; }},
        {"tag byte", [](Bytes& b) { b.back() ^= 0x01; }},
        {"last byte cut", [](Bytes& b) { b.pop_back(); }},
        {"27 bytes", [](Bytes& b) { b.resize(27); }},
        {"empty", [](Bytes& b) { b.clear(); }},
    };
    const auto job = sampleJob();
    journal.write(job, job.id, jobSuffix);
    const auto good = readBytes(fileOf(job.id, jobSuffix));
    for (const auto& c : cases) {
        // Each case starts from the intact bytes, so changes don't add up.
        auto bytes = good;
        c.change(bytes);
        writeBytes(fileOf(job.id, jobSuffix), bytes);
        // The same damage shows up in two ways: reading one job throws the cause itself, while the
        // listing throws an UnreadableJournalEntry.
        EXPECT_THROW((void)journal.readJob(job.id), AuthenticationError) << c.name;
        EXPECT_THROW((void)journal.jobs(), UnreadableJournalEntry) << c.name;
    }

    writeBytes(fileOf(job.id, jobSuffix), good);
    // Only the key differs. The directory is named after the connection id, which is kept, so the
    // foreign journal finds the file and fails on its key.
    auto other = connection;
    other.journalKey = randomBytes(32);
    TemporaryDirectory otherRoot;
    std::filesystem::create_directory(otherRoot.path() / connection.id.upper());
    std::filesystem::copy_file(fileOf(job.id, jobSuffix), otherRoot.path() / connection.id.upper() /
                                                              (job.id.upper() + ".job"));
    JobJournal foreign(otherRoot.path(), other);
    EXPECT_THROW((void)foreign.readJob(job.id), AuthenticationError);
    EXPECT_EQ(readBytes(fileOf(job.id, jobSuffix)), good) << "a failure deletes nothing";
}

TEST_F(JobJournalTest, ARecordOfTheWrongKindIsADecodingError) {
    const auto job = sampleJob();
    // The record is sealed correctly under a job's name, so it passes authentication and fails
    // only when its JSON is read as a job.
    journal.write(SigningResult{job.id, job.lease, true, std::nullopt}, job.id, jobSuffix);
    EXPECT_THROW((void)journal.readJob(job.id), DecodingError);
}

TEST_F(JobJournalTest, ARecordIsBoundToTheJobItsFileIsNamedAfter) {
    const auto a = sampleJob();
    const auto b = sampleJob();
    // Job a is stored under b's id. Seal and JSON are both good; what must be caught is that the
    // id inside differs from the file name.
    journal.write(a, b.id, jobSuffix);
    journal.write(SigningResult{a.id, a.lease, false, "MAA="}, b.id, resultSuffix);
    // readJob and readResult throw the decoding error itself; result() and jobs(), called below,
    // throw an UnreadableJournalEntry that carries the path a caller needs for setAside.
    EXPECT_THROW((void)journal.readJob(b.id), DecodingError);
    EXPECT_THROW((void)journal.readResult(b.id), DecodingError);
    try {
        (void)journal.result(b.id);
        // Reached only if the call above did not throw.
        ADD_FAILURE();
    } catch (const UnreadableJournalEntry& entry) {
        EXPECT_EQ(entry.path(), fileOf(b.id, resultSuffix));
        EXPECT_EQ(entry.code(), "LOCAL_STORAGE_FAILED");
    }
    try {
        (void)journal.jobs();
        ADD_FAILURE();
    } catch (const UnreadableJournalEntry& entry) {
        EXPECT_EQ(entry.path(), fileOf(b.id, jobSuffix));
    }

    // Setting aside renames the file within the same directory to a name jobs() skips, so one bad
    // entry stops blocking the listing and its bytes are kept.
    const auto aside = journal.setAside(fileOf(b.id, jobSuffix));
    EXPECT_EQ(aside.parent_path(), journal.directory());
    EXPECT_TRUE(journal.jobs().empty());
    EXPECT_FALSE(std::filesystem::exists(fileOf(b.id, jobSuffix)));
    EXPECT_TRUE(std::filesystem::is_regular_file(aside));
}

TEST_F(JobJournalTest, OpeningRemovesTemporariesAndResultsWithoutTheirJob) {
    const auto job = sampleJob();
    const SigningResult result{job.id, job.lease, false, "MAA="};
    journal.write(job, job.id, jobSuffix);
    journal.write(result, job.id, resultSuffix);
    const auto lone = sampleJob();
    // A result with no job file beside it, as an interrupted erase leaves it; opening must delete
    // it.
    journal.write(SigningResult{lone.id, lone.lease, false, "MAA="}, lone.id, resultSuffix);
    // Of the planted files only this one, named like a temporary, is to go. The set-aside file,
    // the note and the lower-case result name must stay.
    writeBytes(journal.directory() / ".journal-Ab12Cd", Bytes{'x'});
    writeBytes(journal.directory() / ".unreadable-x.job-00000000", Bytes{'x'});
    writeBytes(journal.directory() / "notes.txt", Bytes{'x'});
    const auto lowerCase = sampleJob().id.lower() + ".result";
    writeBytes(journal.directory() / lowerCase, Bytes{'x'});
    // A folder is kept even when its name matches a temporary or a lone result, as the two made
    // here do.
    std::filesystem::create_directory(journal.directory() / ".journal-folder");
    const auto loneFolder = sampleJob().id.upper() + ".result";
    std::filesystem::create_directory(journal.directory() / loneFolder);

    // The cleanup happens in this constructor; the fixture's journal was opened before these files
    // existed.
    JobJournal reopened(root.path(), connection);
    EXPECT_EQ(entries(journal.directory()),
              (std::set<std::string>{job.id.upper() + ".job", job.id.upper() + ".result",
                                     ".unreadable-x.job-00000000", "notes.txt", lowerCase,
                                     ".journal-folder", loneFolder}))
        << "only files the journal wrote and a kill left behind go";
    EXPECT_EQ(reopened.readJob(job.id), job);
    EXPECT_EQ(reopened.result(job.id), result);
}

// What `status` and the diagnosis report: zero only when delivery has nothing left to hand in.
TEST_F(JobJournalTest, ThePendingCountSeesEveryJobDeliveryWouldGoBy) {
    TemporaryDirectory elsewhere;
    // A connection with no journal directory counts as zero, and asking must not create the
    // directory as opening a journal would.
    EXPECT_EQ(pendingJobCount(elsewhere.path(), connection), 0u);
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path())) << "counting created a folder";

    const auto signedJob = sampleJob();
    const auto leased = sampleJob();
    journal.write(signedJob, signedJob.id, jobSuffix);
    journal.write(SigningResult{signedJob.id, signedJob.lease, false, "MAA="}, signedJob.id,
                  resultSuffix);
    journal.write(leased, leased.id, jobSuffix);
    writeBytes(journal.directory() / ".journal-Ab12Cd", Bytes{'x'});
    // Two job files are there. The one that already has a result still counts, while the result
    // and the temporary file do not.
    EXPECT_EQ(pendingJobCount(root.path(), connection), 2u);
    EXPECT_EQ(journal.jobs().size(), 2u);

    // An entry delivery stops at still waits.
    const auto unreadable = journal.directory() / "not-a-uuid.job";
    writeBytes(unreadable, Bytes{'x'});
    // Counting goes by the suffix and opens nothing here that could fail: the entry at which
    // jobs() throws adds one, making 2 + 1 = 3.
    EXPECT_EQ(pendingJobCount(root.path(), connection), 3u);
    EXPECT_THROW((void)journal.jobs(), UnreadableJournalEntry);

    (void)journal.setAside(unreadable);
    journal.erase(signedJob.id);
    // Setting the bad entry aside and erasing the signed job take the count from 3 to 1, leaving
    // the leased job.
    EXPECT_EQ(pendingJobCount(root.path(), connection), 1u);
    journal.erase(leased.id);
    EXPECT_EQ(pendingJobCount(root.path(), connection), 0u);
    EXPECT_TRUE(journal.jobs().empty());
}

// Each case runs an operation in a child process that is killed (_exit) at one step; the
// journal opened afterwards must show what the header's table promises.
TEST_F(JobJournalTest, AKillAtEveryStepLeavesWholeJobsOrNothingToHandIn) {
    const auto job = sampleJob();
    const SigningResult signedResult{job.id, job.lease, false, "MAA="};
    const auto other = sampleJob();
    // `before` runs to its end in the parent and sets the scene; `interrupted` runs in the child,
    // which exits at `step`. The last two fields are what a newly opened journal must show.
    struct Case {
        const char* label;
        JournalStep step;
        std::function<void(JobJournal&)> before;
        std::function<void(JobJournal&)> interrupted;
        std::vector<Uuid> jobs;              // what the next delivery finds
        std::optional<SigningResult> result; // the outcome it hands in for `job`
    };
    const auto writeJob = [&](JobJournal& j) { j.write(job, job.id, jobSuffix); };
    const auto writeBoth = [&](JobJournal& j) {
        j.write(job, job.id, jobSuffix);
        j.write(signedResult, job.id, resultSuffix);
    };
    // The cases pin down the order of the steps. The rename is the point at which a write counts:
    // killed before it, the record is absent; after it, the record is whole. Removals take jobs
    // first, so a kill can leave a result without its job, which the next opening deletes, but not
    // a job that has lost its result and looks unsigned.
    const std::vector<Case> cases{
        {"job write before its rename",
         JournalStep::temporaryWritten,
         [](JobJournal&) {},
         writeJob,
         {},
         std::nullopt},
        {"job write after its rename",
         JournalStep::renamed,
         [](JobJournal&) {},
         writeJob,
         {job.id},
         std::nullopt},
        {"result write before its rename",
         JournalStep::temporaryWritten,
         writeJob,
         [&](JobJournal& j) { j.write(signedResult, job.id, resultSuffix); },
         {job.id},
         std::nullopt},
        {"result write after its rename",
         JournalStep::renamed,
         writeJob,
         [&](JobJournal& j) { j.write(signedResult, job.id, resultSuffix); },
         {job.id},
         signedResult},
        {"erase between its removals",
         JournalStep::jobRemoved,
         writeBoth,
         [&](JobJournal& j) { j.erase(job.id); },
         {},
         std::nullopt},
        {"removeAll after the jobs",
         JournalStep::jobsRemoved,
         [&](JobJournal& j) {
             // One job with a result and one without, so the kill comes when both jobs are gone
             // and a result may remain.
             writeBoth(j);
             j.write(other, other.id, jobSuffix);
         },
         [](JobJournal& j) { j.removeAll(); },
         {},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case starts from no directory at all, so files of the previous case can't affect
        // it.
        std::filesystem::remove_all(journal.directory());
        {
            JobJournal fresh(root.path(), connection);
            c.before(fresh);
        }
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Exit codes tell the outcomes apart: 0 means the child stopped at the chosen step, 2
            // that the operation finished without reaching it, 3 that something threw.
            int code = 2; // the step was never reached
            try {
                JobJournal killed(root.path(), connection);
                // The hook leaves through _exit, which runs no destructors or exit handlers. The
                // child therefore cleans up nothing, as in a real kill, and can't delete the
                // temporary directory the parent still uses.
                killed.onStep([&](JournalStep step) {
                    if (step == c.step) {
                        ::_exit(0);
                    }
                });
                c.interrupted(killed);
            } catch (...) {
                code = 3;
            }
            ::_exit(code);
        }
        int status = 0;
        // Waiting for the child makes sure it has stopped touching the directory before the parent
        // opens it.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0);

        // Opening comes before every check because it does the recovery: it removes temporaries
        // and results whose job is gone.
        JobJournal next(root.path(), connection);
        std::vector<Uuid> found;
        for (const auto& listed : next.jobs()) {
            found.push_back(listed.id);
        }
        EXPECT_EQ(found, c.jobs);
        EXPECT_EQ(next.result(job.id), c.result);
        // Whatever the step, no temporary file may outlast the reopening.
        for (const auto& name : entries(next.directory())) {
            EXPECT_TRUE(name.ends_with(".job") || name.ends_with(".result")) << name;
        }
    }
}

TEST_F(JobJournalTest, AnUnreadableJobGoesAsideAfterItsResult) {
    const auto job = sampleJob();
    journal.write(job, job.id, jobSuffix);
    journal.write(SigningResult{job.id, job.lease, false, "MAA="}, job.id, resultSuffix);
    // Forty bytes is more than the 28-byte minimum, so the file is long enough to be a record and
    // fails on its contents.
    writeBytes(fileOf(job.id, jobSuffix), Bytes(40, 'x'));

    // Killed between the two renames, the job is still found unreadable and nothing is lost.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        JobJournal killed(root.path(), connection);
        killed.onStep([](JournalStep step) {
            // The result must move first. Were the job moved first, a kill in between would leave
            // a result without a job, and the next opening would delete it.
            if (step == JournalStep::resultSetAside) {
                ::_exit(0);
            }
        });
        (void)killed.setAside(fileOf(job.id, jobSuffix));
        ::_exit(2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    JobJournal reopened(root.path(), connection);
    // The job file is still in place after the kill, so the listing stops at it again and setAside
    // can be repeated.
    EXPECT_THROW((void)reopened.jobs(), UnreadableJournalEntry);

    // The result has already moved, so this second call finds the job file alone and must still
    // succeed.
    const auto aside = reopened.setAside(fileOf(job.id, jobSuffix));
    JobJournal again(root.path(), connection);
    EXPECT_TRUE(again.jobs().empty());
    const auto names = entries(again.directory());
    // The two files are the job and its result, both under set-aside names. Opening the journal
    // once more in between must not sweep them away.
    EXPECT_EQ(names.size(), 2u);
    EXPECT_TRUE(names.contains(aside.filename().string()));
    EXPECT_EQ(std::count_if(names.begin(), names.end(),
                            [&](const std::string& name) {
                                return name.starts_with(".unreadable-" + job.id.upper() +
                                                        ".result-");
                            }),
              1)
        << "the job's result is kept beside it";
}

TEST_F(JobJournalTest, ReadsUpToSixteenMebibytesAndNoMore) {
    auto job = sampleJob();
    job.xml.clear();
    // Pads the job so that its file is exactly 16,777,216 bytes: the limit, less the sealing
    // overhead, less the JSON with an empty xml. Each 'A' adds one byte, as JSON does not escape
    // it.
    job.xml.resize(sixteenMiB - sealOverhead - toJSON(job).dump().size(), 'A');
    journal.write(job, job.id, jobSuffix);
    ASSERT_EQ(std::filesystem::file_size(fileOf(job.id, jobSuffix)), sixteenMiB);
    EXPECT_EQ(journal.readJob(job.id), job);

    // One more character makes 16,777,217 bytes. Writing has no such limit; only the read refuses.
    job.xml.push_back('A');
    journal.write(job, job.id, jobSuffix);
    ASSERT_EQ(std::filesystem::file_size(fileOf(job.id, jobSuffix)), sixteenMiB + 1);
    EXPECT_EQ(codeOf([&] { (void)journal.readJob(job.id); }), "LOCAL_STORAGE_FAILED");
}

TEST_F(JobJournalTest, MissingFilesAreFileSystemErrorsOrNothing) {
    const auto job = sampleJob();
    // A missing job is an error, a missing result is an ordinary answer, and erasing what isn't
    // there does nothing.
    EXPECT_THROW((void)journal.readJob(job.id), std::filesystem::filesystem_error);
    EXPECT_EQ(journal.result(job.id), std::nullopt);
    EXPECT_NO_THROW(journal.erase(job.id));

    journal.write(job, job.id, jobSuffix);
    journal.write(SigningResult{job.id, job.lease, true, std::nullopt}, job.id, resultSuffix);
    writeBytes(journal.directory() / "other.txt", Bytes{'x'});
    journal.erase(job.id);
    EXPECT_EQ(entries(journal.directory()), std::set<std::string>{"other.txt"});

    // An erasure stopped after its first removal is finished by the next one.
    journal.write(SigningResult{job.id, job.lease, true, std::nullopt}, job.id, resultSuffix);
    // With no job file left, erase must still go on to the result and not stop at the first
    // missing file.
    journal.erase(job.id);
    EXPECT_EQ(entries(journal.directory()), std::set<std::string>{"other.txt"});
}

TEST_F(JobJournalTest, RemoveAllSucceedsOnceThenReportsTheMissingDirectory) {
    const auto job = sampleJob();
    journal.write(job, job.id, jobSuffix);
    journal.removeAll();
    EXPECT_FALSE(std::filesystem::exists(journal.directory()));
    // Unlike erase, a second removeAll throws, because the directory itself is gone.
    EXPECT_THROW(journal.removeAll(), std::filesystem::filesystem_error);
}

TEST(JobJournalDirectoryTest, AJournalDirectoryThatIsNotAPrivateDirectoryIsRefused) {
    TemporaryDirectory root;
    TemporaryDirectory elsewhere;
    const auto connection = sampleConnection();
    const auto directory = root.path() / connection.id.upper();

    // The link leads to a real directory, so a check that followed links would accept it and the
    // journal would write outside its root.
    std::filesystem::create_directory_symlink(elsewhere.path(), directory);
    EXPECT_EQ(codeOf([&] { JobJournal journal(root.path(), connection); }), "LOCAL_STORAGE_FAILED");

    // Removes the link and not its target, freeing the name for the second case, a regular file.
    std::filesystem::remove(directory);
    writeBytes(directory, Bytes{'x'});
    EXPECT_EQ(codeOf([&] { JobJournal journal(root.path(), connection); }), "LOCAL_STORAGE_FAILED");
}

} // namespace

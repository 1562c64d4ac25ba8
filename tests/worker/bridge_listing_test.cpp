// Certificate listing through the soft CSP: filters, limit, error state, and the worker reply.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include <openssl/x509.h>

#include "core/base64.hpp"
#include "core/date.hpp"
#include "core/records.hpp"
#include "tests/worker/bridge_support.hpp"
#include "worker/bridge/kst_crypto.h"
#include "worker/certificate_collector.hpp"
#include "worker/crypto_worker.hpp"

using namespace kesto;
using namespace kesto::test;

namespace {

class Listing : public testing::Test {
protected:
    void SetUp() override {
        useSoftCSP();
        ASSERT_EQ(kst_crypto_ready(), 1) << kst_crypto_error();
    }
    // Holds after failed listings as well: an error path that leaves a handle open fails its test
    // here.
    void TearDown() override { EXPECT_EQ(openHandles(), 0); }

    // Points the soft CSP at the store and returns what the callback collected. The expected value
    // is the bridge's result, 1 for success and 0 for failure; a mismatch is recorded, but the
    // collected values are still returned.
    static std::vector<CertificateInfo> list(const fs::path& store, int32_t expected = 1) {
        ::setenv("SOFTCSP_STORE", store.c_str(), 1);
        CryptoWorker::CertificateCollector collector;
        EXPECT_EQ(kst_crypto_certificates(CryptoWorker::collectCertificate, &collector), expected);
        return collector.values;
    }
};

// Reads the validity with OpenSSL directly, so the bridge's times are compared with a second
// reading of the same file.
std::pair<double, double> validityOf(const fs::path& certificate) {
    const auto der = readBytes(certificate);
    // d2i_X509 moves the pointer it is given, so it gets a separate cursor.
    const unsigned char* cursor = der.data();
    X509* x509 = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
    struct tm from {
    }, to{};
    // The get0 pointers belong to the certificate, so both times are converted before X509_free.
    ASN1_TIME_to_tm(X509_get0_notBefore(x509), &from);
    ASN1_TIME_to_tm(X509_get0_notAfter(x509), &to);
    X509_free(x509);
    // ASN1_TIME_to_tm yields UTC; timegm keeps it so, where mktime would shift it by the local
    // time zone.
    return {static_cast<double>(timegm(&from)), static_cast<double>(timegm(&to))};
}

TEST_F(Listing, ReportsOnlyValidGostCertificatesWithKeysInStoreOrder) {
    // rsa, expired, future and nokey are left out.
    const auto values = list(fixtures / "store");
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"emptysubject", ""},
        {"gost2001", "GOST 2001"},
        {"gost256", "Тестов Тест Тестович"},
        {"gost512", "GOST 2012 512"},
    };
    // Stops here on a wrong size, since the loop indexes expected by the positions in values.
    ASSERT_EQ(values.size(), expected.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        const auto file = fixtures / "store" / (expected[i].first + ".cer");
        EXPECT_EQ(values[i].thumbprint, thumbprintOf(file));
        EXPECT_EQ(values[i].subject, expected[i].second);
        EXPECT_EQ(values[i].certificate, base64Encode(readBytes(file)));
        const auto [from, to] = validityOf(file);
        EXPECT_EQ(unixSeconds(values[i].validFrom), from);
        EXPECT_EQ(unixSeconds(values[i].validTo), to);
    }
}

// The limit counts what the store holds and not what is reported: 512 certificates pass although
// only one gets through the filters.
TEST_F(Listing, AcceptsFiveHundredTwelveCertificatesAndRefusesOneMore) {
    EXPECT_EQ(list(fixtures / "store-512").size(), 1u);
    // Nothing may reach the collector either, so the caller never sees a partial list beside the
    // error.
    EXPECT_TRUE(list(fixtures / "store-513", 0).empty());
    EXPECT_STREQ(kst_crypto_error(), "TOO_MANY_CERTIFICATES");
    // The limit is the bridge's own refusal, so there is no native code to report.
    EXPECT_EQ(kst_crypto_native_error(), 0u);
}

TEST_F(Listing, StoreThatCannotBeOpenedCarriesTheNativeCode) {
    TempDir directory;
    list(directory.path() / "absent", 0);
    EXPECT_STREQ(kst_crypto_error(), "CERTIFICATE_STORE_UNAVAILABLE");
    EXPECT_EQ(kst_crypto_native_error(), 0x2u); // ERROR_FILE_NOT_FOUND
}

// A token taken out while the store is read: the listing fails with the CSP's code instead of
// ending early with what it had, whether the certificates read so far were usable or not.
TEST_F(Listing, EnumerationEndingInAFailureIsAFailure) {
    // The error is put on each of the two certificates in turn, so the failure does not depend on
    // which of them is met first.
    for (const char* failing : {"gost512", "gost256"}) {
        SCOPED_TRACE(failing);
        TempDir directory;
        const auto store = makeStore(directory.path(), "gost256");
        for (const char* extension : {".cer", ".key"}) {
            fs::copy_file(fixtures / "store" / (std::string("gost512") + extension),
                          store / (std::string("gost512") + extension));
        }
        // JSON has no hexadecimal numbers: 2148532329 is 0x80100069, the code expected below. The
        // temporary stream closes at the end of the statement, so the file is complete before the
        // listing.
        std::ofstream(store / (std::string(failing) + ".json"))
            << R"({"enumError":2148532329})"; // SCARD_W_REMOVED_CARD
        list(store, 0);
        EXPECT_STREQ(kst_crypto_error(), "CERTIFICATE_STORE_UNAVAILABLE");
        EXPECT_EQ(kst_crypto_native_error(), 0x80100069u);
    }
}

TEST_F(Listing, ErrorStateKeepsTheLastFailureAndIsPerThread) {
    // A failure followed by a success: the second call must leave the first one's code in place,
    // so callers may consult the error only after a call that failed.
    list(fixtures / "store-513", 0);
    list(fixtures / "store");
    EXPECT_STREQ(kst_crypto_error(), "TOO_MANY_CERTIFICATES");
    std::string otherCode;
    // Starts at 1 so that the 0 checked below must have come from the new thread's call.
    uint32_t otherNative = 1;
    std::thread([&] {
        otherCode = kst_crypto_error();
        otherNative = kst_crypto_native_error();
    }).join();
    // A thread without a failure of its own sees this default code, not the one left by the main
    // thread.
    EXPECT_EQ(otherCode, "CRYPTO_FAILED");
    EXPECT_EQ(otherNative, 0u);
}

// The pointer alone decides: null is ignored even with length 16, and a real block is released
// even with length 0.
TEST(BridgeFree, IgnoresNullAndReleasesEmptyLengths) {
    kst_crypto_free(nullptr, 16);
    kst_crypto_free(static_cast<uint8_t*>(std::malloc(8)), 0); // leak checkers see the release
}

TEST(Collector, SkipsIncompleteCallsAndReplacesInvalidCodeUnits) {
    CryptoWorker::CertificateCollector collector;
    const uint8_t der[] = {0x30, 0x00};
    // One valid letter, a lone surrogate, the first value past U+10FFFF and a character outside
    // the 16-bit range.
    const uint32_t name[] = {0x41, 0xD800, 0x110000, 0x1F600};
    // Each of the first four calls has one null pointer and must add nothing; only the fifth is
    // complete, hence the single value below.
    CryptoWorker::collectCertificate(nullptr, 2, "T", name, 4, 0, 1, &collector);
    CryptoWorker::collectCertificate(der, 2, nullptr, name, 4, 0, 1, &collector);
    CryptoWorker::collectCertificate(der, 2, "T", nullptr, 4, 0, 1, &collector);
    CryptoWorker::collectCertificate(der, 2, "T", name, 4, 0, 1, nullptr);
    CryptoWorker::collectCertificate(der, 2, "T", name, 4, 1.5e9, 1.6e9, &collector);
    ASSERT_EQ(collector.values.size(), 1u);
    // Each invalid unit becomes one U+FFFD, so the four units still give four characters.
    EXPECT_EQ(collector.values[0].subject, "A\uFFFD\uFFFD\U0001F600");
    // The bytes 30 00 in Base64: two bytes make three characters and one padding sign.
    EXPECT_EQ(collector.values[0].certificate, "MAA=");
    EXPECT_EQ(unixSeconds(collector.values[0].validFrom), 1.5e9);
}

struct WorkerCase {
    const char* store;
    const char* code; // null: success
    std::size_t count;
};

void PrintTo(const WorkerCase& value, std::ostream* out) {
    *out << value.store;
}

class WorkerListing : public testing::TestWithParam<WorkerCase> {};

// Runs the worker as a child process with its own environment, so library and store are chosen per
// case and the reply is read from its output.
TEST_P(WorkerListing, AnswersTheCertificatesAction) {
    const auto outcome = run({KESTO_SIGNER_PATH, "--crypto"},
                             {{"KESTO_CSP_LIBRARY", softCSP.string()},
                              {"SOFTCSP_STORE", (fixtures / GetParam().store).string()}},
                             R"({"action":"certificates"})");
    const auto reply = parseJSON(outcome.out);
    if (GetParam().code == nullptr) {
        EXPECT_EQ(outcome.status, 0);
        // Must stop on a wrong count, because the first element is read next.
        ASSERT_EQ(reply.at("certificates").size(), GetParam().count) << outcome.out;
        const auto first = fromJSON<CertificateInfo>(reply.at("certificates")[0], JsonForm::local);
        EXPECT_EQ(first.thumbprint, thumbprintOf(fixtures / GetParam().store / "gost256.cer"));
    } else {
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(reply.at("code"), GetParam().code);
    }
}

// The same limit as in the direct tests, now seen through the worker: 512 certificates answer with
// one entry, 513 with the error code.
INSTANTIATE_TEST_SUITE_P(Stores, WorkerListing,
                         testing::Values(WorkerCase{"single-256", nullptr, 1},
                                         WorkerCase{"store-512", nullptr, 1},
                                         WorkerCase{"store-513", "TOO_MANY_CERTIFICATES", 0}));

} // namespace

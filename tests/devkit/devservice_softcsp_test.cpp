// Signatures made by the soft CSP through the product's bridge, as a signing device makes
// them, are read by the service as verified: the two sides agree on the shape.
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "core/digest.hpp"
#include "tests/devkit/devservice_fixture.hpp"
#include "worker/bridge/kst_crypto.h"

namespace kesto::testing {
namespace {

Bytes readFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw std::runtime_error("cannot read " + path.string());
    }
    return Bytes(std::istreambuf_iterator<char>(file), {});
}

Bytes softCSPSignature(const Bytes& document, const Bytes& certificate) {
    const auto hash = sha1(certificate.data(), certificate.size());
    const std::string thumbprint = toHex(hash.data(), hash.size(), true);
    const auto expected = sha256(document.data(), document.size());
    std::string pin = "12345678";
    std::uint8_t* signature = nullptr;
    std::size_t length = 0;
    if (kst_crypto_sign(document.data(), document.size(), thumbprint.c_str(),
                        reinterpret_cast<std::uint8_t*>(pin.data()), pin.size(), expected.data(),
                        expected.size(), &signature, &length) != 1) {
        throw std::runtime_error(std::string("the soft CSP did not sign: ") + kst_crypto_error());
    }
    Bytes result(signature, signature + length);
    kst_crypto_free(signature, length);
    return result;
}

class DevServiceSoftCSPTest : public DevServiceTest {};

TEST_F(DevServiceSoftCSPTest, SoftCSPSignaturesAreVerified) {
    const char* store = std::getenv("SOFTCSP_STORE");
    ASSERT_NE(store, nullptr);
    const Json account = signIn("79991234567");
    const Bytes document{'<', 'x', 'm', 'l', '/', '>'};
    for (const char* name : {"gost256", "gost512", "gost2001"}) {
        SCOPED_TRACE(name);
        const Bytes certificate =
            readFile(std::filesystem::path(store) / (std::string(name) + ".cer"));
        const PairedDevice mac = pair(account, certificate);
        const std::string jobId = enqueue(mac, document);
        const Json job = device(mac, {{"action", "poll"}}).body["job"];
        ASSERT_EQ(job["id"], jobId);
        const Answer completed =
            device(mac, {{"action", "complete"},
                         {"jobId", jobId},
                         {"lease", job["lease"]},
                         {"failed", false},
                         {"signature", base64Encode(softCSPSignature(document, certificate))}});
        EXPECT_EQ(completed.status, 200);
        const Answer read = get("/dev/jobs/" + jobId);
        EXPECT_EQ(read.body["verified"], true) << read.body;
    }
}

} // namespace
} // namespace kesto::testing

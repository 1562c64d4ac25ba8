// The web page's side of the service: its files, uploads, downloads and what a delivered
// signature shows. The page itself runs in a browser in web_page_browser_test.py.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <httplib.h>

#include "core/base64.hpp"
#include "core/records.hpp"
#include "tests/devkit/devservice_fixture.hpp"

namespace kesto::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// What a client uploads as a form: renamed in cpp-httplib's later versions (Homebrew's), which
// also carry a numeric version macro.
#if defined(CPPHTTPLIB_VERSION_NUM)
using FormItems = httplib::UploadFormDataItems;
#else
using FormItems = httplib::MultipartFormDataItems;
#endif

const std::string phone = "79991234567";
const std::string documentText = "<doc>Договор</doc>";

FormItems upload(const std::string& deviceId, const std::string& content, const std::string& name) {
    return {{"deviceId", deviceId, "", ""}, {"document", content, name, "text/xml"}};
}

FormItems demo(const std::string& deviceId, const std::string& number) {
    return {{"deviceId", deviceId, "", ""}, {"demo", number, "", ""}};
}

class WebPageTest : public DevServiceTest {
protected:
    Answer send(const FormItems& form, const httplib::Headers& headers = {}) {
        const auto result = client()->Post("/dev/web/documents", headers, form);
        return result ? Answer{result->status, Json::parse(result->body, nullptr, false)}
                      : Answer{};
    }

    // Leases the job to the device and delivers the signature; returns the job as shown.
    Json deliver(const PairedDevice& device, const Bytes& signature) {
        const Answer polled = this->device(device, {{"action", "poll"}});
        const Json& job = polled.body["job"];
        EXPECT_EQ(this->device(device, {{"action", "complete"},
                                        {"jobId", job["id"]},
                                        {"lease", job["lease"]},
                                        {"failed", false},
                                        {"signature", base64Encode(signature)}})
                      .status,
                  200);
        return get("/dev/jobs/" + job["id"].get<std::string>()).body;
    }
};

TEST_F(WebPageTest, PageFilesComeWithTheirTypesAndAPolicyThatKeepsThemLocal) {
    const struct {
        const char* path;
        const char* type;
    } files[] = {
        {"/", "text/html"}, {"/web/page.js", "text/javascript"}, {"/web/page.css", "text/css"}};
    for (const auto& file : files) {
        SCOPED_TRACE(file.path);
        const auto result = client()->Get(file.path);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 200);
        EXPECT_THAT(result->get_header_value("Content-Type"), StartsWith(file.type));
        EXPECT_THAT(result->get_header_value("Content-Security-Policy"),
                    HasSubstr("default-src 'none'"));
        EXPECT_EQ(result->get_header_value("X-Content-Type-Options"), "nosniff");
        EXPECT_FALSE(result->body.empty());
    }
    EXPECT_EQ(client()->Get("/web/index.html")->status, 404);
}

TEST_F(WebPageTest, DocumentsArriveAsFilesOrFromTheDemoSet) {
    const PairedDevice mac = pair(signIn(phone), *signer_);

    const Answer file = send(upload(mac.id, documentText, "Договор <1>.xml"));
    ASSERT_EQ(file.status, 201) << file.body;
    EXPECT_EQ(file.body["name"], "Договор <1>.xml");
    EXPECT_EQ(file.body["state"], "queued");
    const Answer invalidName = send(upload(mac.id, documentText, "bad\xff\xfe.xml"));
    ASSERT_EQ(invalidName.status, 201);
    EXPECT_EQ(invalidName.body["name"], "bad\xEF\xBF\xBD\xEF\xBF\xBD.xml"); // U+FFFD twice

    const Answer demoJob = send(demo(mac.id, "3"));
    ASSERT_EQ(demoJob.status, 201) << demoJob.body;
    EXPECT_EQ(demoJob.body["name"], "Демонстрационный документ 3");
    const auto demoDocument =
        client()->Get("/dev/jobs/" + demoJob.body["id"].get<std::string>() + "/document");
    EXPECT_THAT(demoDocument->body, HasSubstr("<device>Test Mac</device>"));

    const Answer revokedDevice = [&] {
        const PairedDevice other = pair(signIn("79990000001"), *stranger_);
        post("/dev/devices/" + other.id + "/revoke", Json::object());
        return send(upload(other.id, documentText, "a.xml"));
    }();
    EXPECT_EQ(revokedDevice.status, 404);

    const struct {
        const char* name;
        FormItems form;
        int status;
    } refused[] = {
        {"empty file", upload(mac.id, "", "empty.xml"), 400},
        {"over 8 MiB", upload(mac.id, std::string(maximumDocumentSize + 1, 'x'), "big.xml"), 413},
        {"unknown device", upload("00000000-0000-4000-8000-000000000000", "x", "a.xml"), 404},
        {"demo 0", demo(mac.id, "0"), 400},
        {"demo past the set", demo(mac.id, "4"), 400},
        {"demo not a number", demo(mac.id, "1x"), 400},
        {"no document", {{"deviceId", mac.id, "", ""}}, 400},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        const Answer answer = send(c.form);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_TRUE(answer.body.contains("error"));
    }
    EXPECT_EQ(get("/dev/summary").body["jobs"].size(), 3U);
    EXPECT_EQ(get("/dev/web/demo-documents").body["documents"].size(), 3U);
}

TEST_F(WebPageTest, SignedJobOffersItsSignatureAndWhatTheCheckFound) {
    const PairedDevice mac = pair(signIn(phone), *signer_);
    const Answer sent = send(upload(mac.id, documentText, "Договор \"1\".xml"));
    const std::string id = sent.body["id"];
    EXPECT_EQ(client()->Get("/dev/jobs/" + id + "/signature")->status, 404);

    const Bytes document(documentText.begin(), documentText.end());
    const Bytes signature = signer_->sign(document);
    const Json job = deliver(mac, signature);
    EXPECT_EQ(job["verified"], true);
    const Json& shown = job["signature"];
    EXPECT_EQ(shown["size"], signature.size());
    EXPECT_EQ(shown["signer"], "CN=device");
    EXPECT_THAT(shown["keyAlgorithm"].get<std::string>(), HasSubstr("(1.2.643.7.1.1.1.1)"));
    EXPECT_THAT(shown["digestAlgorithm"].get<std::string>(), HasSubstr("(1.2.643.7.1.1.2.2)"));
    std::vector<std::string> attributes;
    for (const auto& attribute : shown["signedAttributes"]) {
        attributes.push_back(attribute["oid"]);
    }
    EXPECT_THAT(attributes,
                ::testing::UnorderedElementsAre("1.2.840.113549.1.9.3", "1.2.840.113549.1.9.4",
                                                "1.2.840.113549.1.9.16.2.47"));

    const auto p7s = client()->Get("/dev/jobs/" + id + "/signature");
    ASSERT_TRUE(p7s);
    EXPECT_EQ(p7s->status, 200);
    EXPECT_EQ(p7s->get_header_value("Content-Type"), "application/pkcs7-signature");
    EXPECT_EQ(Bytes(p7s->body.begin(), p7s->body.end()), signature);
    // The quote and the Cyrillic reach the header only percent-encoded (this client decodes
    // header values, so the UTF-8 name shows as it was).
    EXPECT_EQ(p7s->get_header_value("Content-Disposition"),
              "attachment; filename=\"________________1_.xml.p7s\"; "
              "filename*=UTF-8''Договор \"1\".xml.p7s");
    const auto original = client()->Get("/dev/jobs/" + id + "/document");
    EXPECT_EQ(original->get_header_value("Content-Type"), "application/octet-stream");
    EXPECT_EQ(original->body, documentText);

    // A signature that is no CMS at all is still offered, with nothing read from it.
    send(upload(mac.id, documentText, "b.xml"));
    const Json broken = deliver(mac, Bytes{0x30, 0x03, 0x02, 0x01, 0x01});
    EXPECT_EQ(broken["verified"], false);
    EXPECT_EQ(broken["signature"], Json({{"size", 5}}));
}

TEST_F(WebPageTest, AnotherSiteCannotUseTheControlInterface) {
    const PairedDevice mac = pair(signIn(phone), *signer_);
    const std::string own = "https://127.0.0.1:" + std::to_string(port_);
    const struct {
        const char* name;
        httplib::Headers headers;
        int status;
    } cases[] = {
        {"no browser headers", {}, 201},
        {"same origin", {{"Origin", own}, {"Sec-Fetch-Site", "same-origin"}}, 201},
        {"another origin", {{"Origin", "https://example.com"}}, 403},
        {"cross-site fetch", {{"Sec-Fetch-Site", "cross-site"}}, 403},
        {"same-site fetch", {{"Sec-Fetch-Site", "same-site"}}, 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(send(upload(mac.id, documentText, "a.xml"), c.headers).status, c.status);
    }
    const auto summary = client()->Get("/dev/summary", {{"Origin", "https://example.com"}});
    EXPECT_EQ(summary->status, 403);
    EXPECT_EQ(get("/dev/summary").body["jobs"].size(), 2U);
}

} // namespace
} // namespace kesto::testing

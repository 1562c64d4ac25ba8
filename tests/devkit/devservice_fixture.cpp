#include "tests/devkit/devservice_fixture.hpp"

#include <cstdlib>
#include <stdexcept>

#include <httplib.h>

#include "core/base64.hpp"
#include "core/random.hpp"
#include "core/uuid.hpp"

namespace kesto::testing {

DevServiceTest::Material::Material() {
    std::string pattern = (std::filesystem::temp_directory_path() / "devservice.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a temporary directory");
    }
    directory = pattern;
    tls = devservice::prepareTlsMaterial(directory / "tls");
    signer = std::make_unique<GostSigner>(directory, "device");
    stranger = std::make_unique<GostSigner>(directory, "stranger");
}

DevServiceTest::Material::~Material() {
    std::filesystem::remove_all(directory);
}

const DevServiceTest::Material& DevServiceTest::material() {
    static const Material made;
    return made;
}

void DevServiceTest::SetUp() {
    tls_ = material().tls;
    signer_ = material().signer.get();
    stranger_ = material().stranger.get();
    clock_ = std::make_shared<Date>(now());
    config_.clock = [clock = clock_] { return *clock; };
    startService();
}

void DevServiceTest::startService() {
    service_.reset();
    service_ = std::make_unique<devservice::DevService>(config_, tls_, [this](const auto& line) {
        std::lock_guard lock(logMutex_);
        log_.push_back(line);
    });
    port_ = service_->start(0);
}

void DevServiceTest::TearDown() {
    service_.reset();
}

namespace {

Answer answer(const httplib::Result& result) {
    if (!result) {
        return {};
    }
    return {result->status, Json::parse(result->body, nullptr, false)};
}

std::unique_ptr<httplib::SSLClient> tlsClient(int port, const devservice::TlsMaterial& tls) {
    auto client = std::make_unique<httplib::SSLClient>("127.0.0.1", port);
    client->set_ca_cert_path(tls.caCertificate.c_str());
    client->enable_server_certificate_verification(true);
    client->set_read_timeout(std::chrono::seconds(20));
    return client;
}

} // namespace

std::unique_ptr<httplib::SSLClient> DevServiceTest::client() {
    return tlsClient(port_, tls_);
}

Answer DevServiceTest::post(const std::string& path, const Json& body, const std::string& bearer) {
    httplib::Headers headers;
    if (!bearer.empty()) {
        headers.emplace("Authorization", "Bearer " + bearer);
    }
    return answer(
        tlsClient(port_, tls_)
            ->Post(path.c_str(), headers, body.dump(), "application/json; charset=utf-8"));
}

Answer DevServiceTest::get(const std::string& path) {
    return answer(tlsClient(port_, tls_)->Get(path.c_str()));
}

Answer DevServiceTest::remove(const std::string& path) {
    return answer(tlsClient(port_, tls_)->Delete(path.c_str()));
}

Json DevServiceTest::signIn(const std::string& phone) {
    const Answer challenge = identity({{"action", "request_login"}, {"phone", phone}});
    EXPECT_EQ(challenge.status, 200);
    const Answer sms = get("/dev/sms?phone=" + phone);
    const Answer login = identity({{"action", "verify_login"},
                                   {"challengeId", challenge.body.value("challengeId", "")},
                                   {"code", sms.body.value("code", "")}});
    EXPECT_EQ(login.status, 200) << login.body;
    return {{"login", login.body.value("login", "")},
            {"password", login.body.value("credential", "")}};
}

PairedDevice DevServiceTest::pair(const Json& identity, const Bytes& certificate) {
    Json request = identity;
    request["action"] = "pair_code";
    const Answer code = remote(request);
    EXPECT_EQ(code.status, 200);
    const PairedDevice device{Uuid::random().lower(), newCredential()};
    const Answer paired = remote({{"action", "pair"},
                                  {"code", code.body.value("code", "")},
                                  {"name", "Test Mac"},
                                  {"certificate", base64Encode(certificate)},
                                  {"deviceId", device.id},
                                  {"deviceToken", device.token},
                                  {"platform", "macos"}});
    EXPECT_EQ(paired.status, 200) << paired.body;
    return device;
}

std::string DevServiceTest::enqueue(const PairedDevice& device, const Bytes& document, Json extra) {
    extra["deviceId"] = device.id;
    extra["document"] = base64Encode(document);
    const Answer job = post("/dev/jobs", extra);
    EXPECT_EQ(job.status, 201) << job.body;
    return job.body.value("id", "");
}

std::vector<std::string> DevServiceTest::logLines() {
    std::lock_guard lock(logMutex_);
    return log_;
}

} // namespace kesto::testing

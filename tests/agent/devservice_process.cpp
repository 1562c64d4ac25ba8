#include "tests/agent/devservice_process.hpp"

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <httplib.h>

#include "core/base64.hpp"
#include "core/random.hpp"
#include "server/api_client.hpp"
#include "server/protocol.hpp"

extern char** environ;

namespace kesto::test {
namespace {

Answer answer(const httplib::Result& result) {
    if (!result) {
        return {};
    }
    return {result->status, Json::parse(result->body, nullptr, false)};
}

std::unique_ptr<httplib::SSLClient> client(int port, const std::filesystem::path& ca) {
    auto client = std::make_unique<httplib::SSLClient>("127.0.0.1", port);
    client->set_ca_cert_path(ca.c_str());
    client->enable_server_certificate_verification(true);
    client->set_read_timeout(std::chrono::seconds(20));
    return client;
}

} // namespace

DevServiceProcess::DevServiceProcess(const std::filesystem::path& directory,
                                     const std::vector<std::string>& arguments) {
    std::filesystem::create_directories(directory);
    const auto log = directory / "devservice.log";
    std::vector<std::string> words{KESTO_DEVSERVICE_PATH, "--port", "0", "--tls-dir",
                                   (directory / "tls").string()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int failed = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        throw std::runtime_error("cannot start kesto-devservice");
    }

    const std::regex listening("listening on (https://127\\.0\\.0\\.1:([0-9]+))");
    const std::regex ca("CA certificate (.+)");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (port_ == 0) {
        std::ifstream file(log);
        const std::string text{std::istreambuf_iterator<char>(file), {}};
        std::smatch found;
        if (std::regex_search(text, found, listening)) {
            origin_ = found[1];
            port_ = std::stoi(found[2]);
            std::smatch caFound;
            if (std::regex_search(text, caFound, ca)) {
                caFile_ = caFound[1].str();
            }
            break;
        }
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_ ||
            std::chrono::steady_clock::now() > deadline) {
            pid_ = -1;
            throw std::runtime_error("kesto-devservice did not start: " + text);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

DevServiceProcess::~DevServiceProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

ClientConfiguration DevServiceProcess::configuration() const {
    ClientConfiguration configuration;
    configuration.origin = origin_;
    configuration.extraCAFile = caFile_.string();
    return configuration;
}

Answer DevServiceProcess::get(const std::string& path) const {
    return answer(client(port_, caFile_)->Get(path.c_str()));
}

Answer DevServiceProcess::post(const std::string& path, const Json& body) const {
    return answer(client(port_, caFile_)->Post(path.c_str(), body.dump(), "application/json"));
}

Answer DevServiceProcess::remove(const std::string& path) const {
    return answer(client(port_, caFile_)->Delete(path.c_str()));
}

std::string DevServiceProcess::pairingCode() const {
    // A fresh account each time: the service refuses a second SMS to one phone within a minute.
    std::string national = "9";
    for (const auto byte : randomBytes(9)) {
        national += static_cast<char>('0' + byte % 10);
    }
    APIClient api(configuration());
    const auto challenge = protocol::requestLogin(api, national, {});
    const auto sms = get("/dev/sms?phone=7" + national);
    if (sms.status != 200) {
        throw std::runtime_error("no SMS code from the development service");
    }
    const auto identity = protocol::verifyLogin(
        api, protocol::LoginVerification{.challengeId = challenge.id, .code = sms.body.at("code")},
        {});
    protocol::devices(api, identity, {});
    return protocol::pairCode(api, identity, {});
}

std::string DevServiceProcess::enqueue(const Uuid& device, const Bytes& document) const {
    const auto created =
        post("/dev/jobs", Json{{"deviceId", device.lower()}, {"document", base64Encode(document)}});
    if (created.status != 201) {
        throw std::runtime_error("cannot queue a job: " + created.body.dump());
    }
    return created.body.at("id");
}

Json DevServiceProcess::job(const std::string& id) const {
    const auto found = get("/dev/jobs/" + id);
    if (found.status != 200) {
        throw std::runtime_error("no such job: " + id);
    }
    return found.body;
}

} // namespace kesto::test

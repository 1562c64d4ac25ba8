#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

#include "core/records.hpp"
#include "server/client_configuration.hpp"

namespace kesto::test {

struct Answer {
    int status = 0; // 0: no HTTP reply at all
    Json body;
};

// kesto-devservice as a child process on a free loopback port, its output in a log file in
// `directory`, reached through HTTPS that trusts only its own CA.
class DevServiceProcess {
public:
    DevServiceProcess(const std::filesystem::path& directory,
                      const std::vector<std::string>& arguments = {});
    ~DevServiceProcess();
    DevServiceProcess(const DevServiceProcess&) = delete;
    DevServiceProcess& operator=(const DevServiceProcess&) = delete;

    const std::string& origin() const noexcept { return origin_; }
    const std::filesystem::path& caFile() const noexcept { return caFile_; }
    [[nodiscard]] ClientConfiguration configuration() const;

    // The control interface (paths below /dev/).
    Answer get(const std::string& path) const;
    Answer post(const std::string& path, const Json& body) const;
    Answer remove(const std::string& path) const;

    // Signs a new account in through the protocol and returns a fresh pairing code.
    [[nodiscard]] std::string pairingCode() const;
    // Queues a document for the device; returns the job's id.
    std::string enqueue(const Uuid& device, const Bytes& document) const;
    // The job as the control interface shows it.
    [[nodiscard]] Json job(const std::string& id) const;

private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::string origin_;
    std::filesystem::path caFile_;
};

} // namespace kesto::test

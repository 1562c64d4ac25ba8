#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "storage/connection_vault.hpp"

namespace kesto {
namespace secret_service {
struct Session;
}

// The saved connection as one item of the freedesktop Secret Service (through libsecret),
// found by the attributes service = the application identifier and account =
// "device-connection". A locked store or item throws "KEYCHAIN_LOCKED", and no call but
// `unlock` raises the store's unlock prompt; every other failure of the store, a missing one
// included, throws "KEYCHAIN_FAILED"; a missing item is not a failure. One connection to the
// service, with its open session, serves every call for the vault's life; calls from several
// threads take turns.
//
// The last connection read or saved is kept, and reads are served from it while the service
// has announced nothing that may touch the item; an announcement, a failure, a lock or a
// restart of the service drops it, and so does reaching `keptFor` (a guard against a service
// that announces less than it should).
class SecretServiceVault final : public ConnectionVault {
public:
    explicit SecretServiceVault(std::string service,
                                std::chrono::milliseconds keptFor = std::chrono::minutes(1));
    ~SecretServiceVault() override;
    SecretServiceVault(const SecretServiceVault&) = delete;
    SecretServiceVault& operator=(const SecretServiceVault&) = delete;

    [[nodiscard]] std::optional<Connection> load() override;
    void save(const Connection& connection) override;
    void remove() override;
    [[nodiscard]] bool locked() override;
    // Runs on a connection of its own, so that the vault's other calls go on meanwhile.
    void unlock(std::stop_token stop) override;

    const std::string& service() const noexcept { return service_; }

private:
    template <class Call> auto withSession(Call call);
    // A change through the session: the kept copy goes, and a locked store refuses it.
    template <class Write> void write(Write write);

    std::string service_;
    std::chrono::milliseconds keptFor_;
    std::mutex mutex_;
    std::unique_ptr<secret_service::Session> session_;
};

} // namespace kesto

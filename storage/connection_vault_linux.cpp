#include "storage/connection_vault_linux.hpp"

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "core/failure.hpp"
#include "core/settings.hpp"
#include "storage/platform_vault.hpp"
#include "storage/secret_service_calls_linux.hpp"
#include "storage/secret_service_session_linux.hpp"

namespace kesto {

using namespace secret_service;

SecretServiceVault::SecretServiceVault(std::string service, std::chrono::milliseconds keptFor)
    : service_(std::move(service)), keptFor_(keptFor) {}

SecretServiceVault::~SecretServiceVault() = default;

// Runs one call on the kept session; a failure lets the session go, so that the next call
// connects afresh. So does a restart of the service, whose sessions died with it.
template <class Call> auto SecretServiceVault::withSession(Call call) {
    std::lock_guard lock(mutex_);
    if (!session_) {
        session_ = std::make_unique<Session>();
    }
    try {
        std::optional<Session::Turn> turn(std::in_place, *session_);
        if (session_->restarted) {
            turn.reset();
            session_ = std::make_unique<Session>();
            turn.emplace(*session_);
        }
        (void)session_->connected();
        return call(*session_);
    } catch (const SignerFailure&) {
        session_.reset();
        throw;
    }
}

std::optional<Connection> SecretServiceVault::load() {
    return withSession([&](Session& session) -> std::optional<Connection> {
        if (const auto* kept = session.current(keptFor_)) {
            return kept->connection;
        }
        session.forget();
        const auto attributes = attributesFor(service_);
        const auto since = session.announcements;
        const auto at = Clock::now();
        const auto value = [&]() -> Value {
            if (auto remembered = session.readRemembered()) {
                return remembered;
            }
            // Before the search: some stores answer a search of a locked collection only after
            // their own unlock dialog has closed.
            if (lockedStore(session.service.get())) {
                throw storeLocked();
            }
            bool locked = false;
            std::string path;
            auto found = readUnlocked(session.service.get(), attributes.get(), locked, path);
            if (found) {
                session.itemPath = std::move(path);
                return found;
            }
            if (locked) {
                throw storeLocked();
            }
            return nullptr;
        }();
        auto connection = value ? decode(value.get()) : std::nullopt;
        session.keep(connection, since, at);
        return connection;
    });
}

// Its own changes are announced like anybody's, so a save or a remove drops what is kept, and
// the next read asks the service.
template <class Write> void SecretServiceVault::write(Write write) {
    withSession([&](Session& session) {
        session.forget();
        session.itemPath.clear();
        if (lockedStore(session.service.get())) {
            throw storeLocked();
        }
        write(session.service.get());
    });
}

void SecretServiceVault::save(const Connection& connection) {
    const auto value = encode(connection);
    const auto attributes = attributesFor(service_);
    write([&](auto* service) { storeItem(service, attributes.get(), value.get()); });
}

void SecretServiceVault::remove() {
    const auto attributes = attributesFor(service_);
    write([&](auto* service) { clearItems(service, attributes.get()); });
}

bool SecretServiceVault::locked() {
    const OwnConnection connection;
    return lockedStore(connection.service());
}

void SecretServiceVault::unlock(std::stop_token stop) {
    const OwnConnection connection;
    const auto collections = lockedCollections(connection.service());
    if (collections) {
        unlockCollections(connection.service(), collections.get(), std::move(stop));
    }
}

std::unique_ptr<ConnectionVault> makeConnectionVault() {
    return std::make_unique<SecretServiceVault>(settings::applicationIdentifier());
}

} // namespace kesto

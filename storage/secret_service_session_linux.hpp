#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/records.hpp"
#include "storage/secret_service_calls_linux.hpp"

namespace kesto::secret_service {

// Time since boot, suspend included, so that a kept connection ages while the computer sleeps.
struct Clock {
    using duration = std::chrono::nanoseconds;
    static duration now() noexcept;
};

// The connection to the service with its open session, and the GLib main context its D-Bus
// subscriptions belong to. GLib hands the release of a subscription to the main context of the
// thread that made it, and the callers' threads run none: every call runs with this context as
// its thread's default and turns it before it returns, so nothing waits there between calls.
// GDBus's own thread only queues what the service announces here; nobody is woken to run it
// until the next call does.
//
// It keeps the last connection read and where the item was found. Any change the service
// announces to its items or collections, a lock, or a new owner of its name forgets both: the
// service sends those signals before it answers the call that made the change, so a read that
// finds none queued once the bus has caught up comes after no change it missed. One thread at
// a time.
struct Session {
    struct Kept {
        std::optional<Connection> connection;
        Clock::duration at;
    };

    Session();
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // One call's use of the context.
    class Turn {
    public:
        explicit Turn(Session& session);
        ~Turn();
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;

    private:
        Session& session_;
    };

    // Runs what the service announced meanwhile.
    void dispatch();
    // Drops the kept connection, its secrets wiped.
    void forget() noexcept;

    // The service, connected with a session on first use. Within a turn.
    SecretService* connected();

    // The kept connection, when it is younger than `keptFor` and nothing may have changed it:
    // once the bus has caught up, every announcement made before now is queued here and runs
    // before the kept connection is trusted.
    const Kept* current(std::chrono::milliseconds keptFor);

    // Keeps what a read that began at `at` found, unless the service announced a change
    // while it ran (the answer then may or may not hold that change).
    void keep(const std::optional<Connection>& connection, std::uint64_t since, Clock::duration at);

    // The secret at the remembered place, read in one round trip; nothing when there is no
    // such place, the read fails (the search will tell why) or a change came in meanwhile.
    Value readRemembered();

    GMainContext* context = g_main_context_new();
    Service service;
    std::vector<guint> subscriptions;
    std::string itemPath;
    std::optional<Kept> kept;
    std::uint64_t announcements = 0;
    bool restarted = false;

private:
    void announced();
    void watchChanges();

    static void onChange(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                         GVariant*, gpointer session);
    static void onNewOwner(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                           GVariant*, gpointer session);
    static void onProperties(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                             const gchar*, GVariant* parameters, gpointer session);
};

// A connection of its own to the service for one call, with a main context of its own, so that
// it neither waits for a session's turn nor leaves work for another thread's context.
class OwnConnection {
public:
    OwnConnection();
    ~OwnConnection();
    OwnConnection(const OwnConnection&) = delete;
    OwnConnection& operator=(const OwnConnection&) = delete;

    SecretService* service() const noexcept { return service_.get(); }

private:
    void release() noexcept;

    GMainContext* context_ = g_main_context_new();
    Service service_;
};

} // namespace kesto::secret_service

#include "storage/secret_service_session_linux.hpp"

#include <utility>

#include <time.h>

#include "core/bytes.hpp"
#include "storage/bus_daemon_linux.hpp"

namespace kesto::secret_service {
namespace {

// A bus daemon that does not answer within this long is taken as a change: the read goes to
// the service.
constexpr int busTimeoutMs = 5000;

} // namespace

Clock::duration Clock::now() noexcept {
    timespec time{};
    ::clock_gettime(CLOCK_BOOTTIME, &time);
    return std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec);
}

Session::Session() = default;

Session::~Session() {
    forget();
    {
        const Turn turn(*this);
        if (service) {
            auto* bus = g_dbus_proxy_get_connection(G_DBUS_PROXY(service.get()));
            for (const auto subscription : subscriptions) {
                g_dbus_connection_signal_unsubscribe(bus, subscription);
            }
        }
        service.reset();
    }
    g_main_context_unref(context);
}

Session::Turn::Turn(Session& session) : session_(session) {
    g_main_context_push_thread_default(session_.context);
    session_.dispatch();
}

Session::Turn::~Turn() {
    session_.dispatch();
    g_main_context_pop_thread_default(session_.context);
}

void Session::dispatch() {
    while (g_main_context_iteration(context, FALSE)) {
    }
}

void Session::forget() noexcept {
    if (kept && kept->connection) {
        wipe(kept->connection->token);
        wipe(kept->connection->pin);
        wipe(kept->connection->journalKey);
    }
    kept.reset();
}

void Session::announced() {
    ++announcements;
    itemPath.clear();
    forget();
}

void Session::onChange(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant*, gpointer session) {
    static_cast<Session*>(session)->announced();
}

void Session::onNewOwner(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                         GVariant*, gpointer session) {
    static_cast<Session*>(session)->restarted = true;
    static_cast<Session*>(session)->announced();
}

// A collection's properties: only its lock matters; its item list changes with the item
// signals.
void Session::onProperties(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                           GVariant* parameters, gpointer session) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) {
        static_cast<Session*>(session)->announced();
        return;
    }
    GVariant* changed = nullptr;
    const gchar** invalidated = nullptr;
    g_variant_get(parameters, "(&s@a{sv}^a&s)", nullptr, &changed, &invalidated);
    GVariant* locked = g_variant_lookup_value(changed, "Locked", nullptr);
    bool touched = locked != nullptr;
    for (auto* name = invalidated; !touched && name != nullptr && *name != nullptr; ++name) {
        touched = g_str_equal(*name, "Locked");
    }
    if (locked != nullptr) {
        g_variant_unref(locked);
    }
    g_variant_unref(changed);
    g_free(invalidated);
    if (touched) {
        static_cast<Session*>(session)->announced();
    }
}

// Subscribed within a turn, so that the signals are run by this context.
void Session::watchChanges() {
    auto* bus = g_dbus_proxy_get_connection(G_DBUS_PROXY(service.get()));
    const auto watch = [&](const char* sender, const char* interface, const char* member,
                           const char* argument, GDBusSignalCallback callback) {
        subscriptions.push_back(
            g_dbus_connection_signal_subscribe(bus, sender, interface, member, nullptr, argument,
                                               G_DBUS_SIGNAL_FLAGS_NONE, callback, this, nullptr));
    };
    watch(nullptr, "org.freedesktop.Secret.Collection", nullptr, nullptr, onChange);
    watch(nullptr, "org.freedesktop.Secret.Service", nullptr, nullptr, onChange);
    watch(nullptr, "org.freedesktop.DBus.Properties", "PropertiesChanged",
          "org.freedesktop.Secret.Collection", onProperties);
    watch("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
          "org.freedesktop.secrets", onNewOwner);
}

SecretService* Session::connected() {
    if (!service) {
        service = openService(SECRET_SERVICE_OPEN_SESSION);
        watchChanges();
    }
    return service.get();
}

const Session::Kept* Session::current(std::chrono::milliseconds keptFor) {
    if (!kept || Clock::now() - kept->at >= keptFor ||
        !busCaughtUp(g_dbus_proxy_get_connection(G_DBUS_PROXY(service.get())), busTimeoutMs)) {
        return nullptr;
    }
    dispatch();
    return kept ? &*kept : nullptr;
}

void Session::keep(const std::optional<Connection>& connection, std::uint64_t since,
                   Clock::duration at) {
    dispatch();
    if (announcements == since) {
        kept = Kept{connection, at};
    }
}

Value Session::readRemembered() {
    if (itemPath.empty()) {
        return nullptr;
    }
    auto value = readAt(service.get(), itemPath);
    dispatch();
    if (!value || itemPath.empty()) {
        itemPath.clear();
        return nullptr;
    }
    return value;
}

OwnConnection::OwnConnection() {
    g_main_context_push_thread_default(context_);
    try {
        service_ = openService(SECRET_SERVICE_NONE);
    } catch (...) {
        release();
        throw;
    }
}

OwnConnection::~OwnConnection() {
    service_.reset();
    release();
}

void OwnConnection::release() noexcept {
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
}

} // namespace kesto::secret_service

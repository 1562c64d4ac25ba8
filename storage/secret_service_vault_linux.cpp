#include "storage/secret_service_vault_linux.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <time.h>

// The D-Bus path calls read one item in two round trips, without an item proxy.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include "core/failure.hpp"
#include "core/settings.hpp"
#include "storage/connection_label.hpp"
#include "storage/platform_vault.hpp"

namespace kesto {
namespace {

// Items are matched by service and account alone, whatever schema wrote them.
const SecretSchema connectionSchema = {
    "org.freedesktop.Secret.Generic",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
};

// A bus daemon that does not answer within this long is taken as a change: the read goes to
// the service.
constexpr int busTimeoutMs = 5000;

struct Release {
    void operator()(GError* error) const noexcept { g_error_free(error); }
    void operator()(GHashTable* table) const noexcept { g_hash_table_unref(table); }
    void operator()(GList* items) const noexcept { g_list_free_full(items, g_object_unref); }
    void operator()(SecretValue* value) const noexcept { secret_value_unref(value); }
    void operator()(SecretService* service) const noexcept { g_object_unref(service); }
    void operator()(gchar** paths) const noexcept { g_strfreev(paths); }
    void operator()(GCancellable* cancellable) const noexcept { g_object_unref(cancellable); }
};
using Error = std::unique_ptr<GError, Release>;
using Attributes = std::unique_ptr<GHashTable, Release>;
using Items = std::unique_ptr<GList, Release>;
using Value = std::unique_ptr<SecretValue, Release>;
using Service = std::unique_ptr<SecretService, Release>;
using Paths = std::unique_ptr<gchar*, Release>;

// Time since boot, suspend included, so that a kept connection ages while the computer sleeps.
struct Clock {
    using duration = std::chrono::nanoseconds;
    static duration now() noexcept {
        timespec time{};
        ::clock_gettime(CLOCK_BOOTTIME, &time);
        return std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec);
    }
};

SignerFailure storeFailure() {
    return SignerFailure("KEYCHAIN_FAILED");
}

Attributes attributesFor(const std::string& service) {
    Attributes attributes(g_hash_table_new(g_str_hash, g_str_equal));
    // The table borrows the strings; both outlive it.
    g_hash_table_insert(attributes.get(), const_cast<char*>("service"),
                        const_cast<char*>(service.c_str()));
    g_hash_table_insert(attributes.get(), const_cast<char*>("account"),
                        const_cast<char*>(connectionAccount));
    return attributes;
}

SignerFailure storeLocked() {
    return SignerFailure("KEYCHAIN_LOCKED");
}

// The one item, locked or not; never the service's unlock prompt, which nobody may be there to
// answer.
Items search(SecretService* service, GHashTable* attributes, int flags) {
    GError* error = nullptr;
    Items items(secret_service_search_sync(service, &connectionSchema, attributes,
                                           static_cast<SecretSearchFlags>(flags), nullptr, &error));
    Error owned(error);
    if (error != nullptr) {
        throw storeFailure();
    }
    return items;
}

// The collections that keep what the store holds behind a lock: the default one when it is
// locked or, without one, every locked collection. A locked KeePassXC database shows no item at
// all, so finding none proves nothing saved only once this is empty.
Items lockedCollections(SecretService* service) {
    GError* error = nullptr;
    SecretCollection* collection = secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    Error owned(error);
    if (error != nullptr) {
        throw storeFailure();
    }
    if (collection != nullptr) {
        if (!secret_collection_get_locked(collection)) {
            g_object_unref(collection);
            return nullptr;
        }
        return Items(g_list_append(nullptr, collection));
    }
    GError* loadError = nullptr;
    const bool loaded = secret_service_load_collections_sync(service, nullptr, &loadError);
    Error ownedLoad(loadError);
    if (!loaded || loadError != nullptr) {
        throw storeFailure();
    }
    Items locked;
    const Items collections(secret_service_get_collections(service));
    for (auto* entry = collections.get(); entry != nullptr; entry = entry->next) {
        if (secret_collection_get_locked(static_cast<SecretCollection*>(entry->data))) {
            locked.reset(g_list_append(locked.release(), g_object_ref(entry->data)));
        }
    }
    return locked;
}

bool lockedStore(SecretService* service) {
    return lockedCollections(service) != nullptr;
}

} // namespace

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
// finds none queued once the bus has caught up comes after no change it missed.
struct SecretServiceVault::Session {
    struct Kept {
        std::optional<Connection> connection;
        Clock::duration at;
    };

    GMainContext* context = g_main_context_new();
    Service service;
    std::vector<guint> subscriptions;
    std::string itemPath;
    std::optional<Kept> kept;
    std::uint64_t announcements = 0;
    bool restarted = false;

    ~Session() {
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

    // Runs what the service announced meanwhile.
    void dispatch() {
        while (g_main_context_iteration(context, FALSE)) {
        }
    }

    // One call's use of the context.
    class Turn {
    public:
        explicit Turn(Session& session) : session_(session) {
            g_main_context_push_thread_default(session_.context);
            session_.dispatch();
        }
        ~Turn() {
            session_.dispatch();
            g_main_context_pop_thread_default(session_.context);
        }
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;

    private:
        Session& session_;
    };

    void forget() noexcept {
        if (kept && kept->connection) {
            wipe(kept->connection->token);
            wipe(kept->connection->pin);
            wipe(kept->connection->journalKey);
        }
        kept.reset();
    }

    void announced() {
        ++announcements;
        itemPath.clear();
        forget();
    }

    static void onChange(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                         GVariant*, gpointer session) {
        static_cast<Session*>(session)->announced();
    }

    static void onNewOwner(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                           GVariant*, gpointer session) {
        static_cast<Session*>(session)->restarted = true;
        static_cast<Session*>(session)->announced();
    }

    // A collection's properties: only its lock matters; its item list changes with the
    // item signals.
    static void onProperties(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                             const gchar*, GVariant* parameters, gpointer session) {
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
    void watchChanges() {
        auto* bus = g_dbus_proxy_get_connection(G_DBUS_PROXY(service.get()));
        const auto watch = [&](const char* sender, const char* interface, const char* member,
                               const char* argument, GDBusSignalCallback callback) {
            subscriptions.push_back(g_dbus_connection_signal_subscribe(
                bus, sender, interface, member, nullptr, argument, G_DBUS_SIGNAL_FLAGS_NONE,
                callback, this, nullptr));
        };
        watch(nullptr, "org.freedesktop.Secret.Collection", nullptr, nullptr, onChange);
        watch(nullptr, "org.freedesktop.Secret.Service", nullptr, nullptr, onChange);
        watch(nullptr, "org.freedesktop.DBus.Properties", "PropertiesChanged",
              "org.freedesktop.Secret.Collection", onProperties);
        watch("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
              "org.freedesktop.secrets", onNewOwner);
    }

    // The service, connected with a session on first use and again after a failure.
    SecretService* connected() {
        if (!service) {
            GError* error = nullptr;
            Service opened(secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr,
                                                    SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
            Error owned(error);
            if (!opened || error != nullptr) {
                throw storeFailure();
            }
            service = std::move(opened);
            watchChanges();
        }
        return service.get();
    }

    // One round trip to the bus daemon on the service's connection. The bus passes on each
    // sender's messages in order, so whatever the Secret Service announced before it answered
    // a writer reaches this connection before this reply does, and GDBus's thread has queued it
    // here by the time the reply is handed back. The Secret Service itself is not woken.
    bool caughtUp() const {
        auto* bus = g_dbus_proxy_get_connection(G_DBUS_PROXY(service.get()));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
            nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, busTimeoutMs, nullptr, &error);
        Error owned(error);
        if (reply == nullptr) {
            return false;
        }
        g_variant_unref(reply);
        return true;
    }

    // The kept connection, when it is younger than `keptFor` and nothing may have changed it:
    // once the bus has caught up, every announcement made before now is queued here and runs
    // before the kept connection is trusted.
    const Kept* current(std::chrono::milliseconds keptFor) {
        if (!kept || Clock::now() - kept->at >= keptFor || !caughtUp()) {
            return nullptr;
        }
        dispatch();
        return kept ? &*kept : nullptr;
    }

    // Keeps what a read that began at `at` found, unless the service announced a change
    // while it ran (the answer then may or may not hold that change).
    void keep(const std::optional<Connection>& connection, std::uint64_t since,
              Clock::duration at) {
        dispatch();
        if (announcements == since) {
            kept = Kept{connection, at};
        }
    }

    // The secret at the remembered place, read in one round trip; nothing when there is no
    // such place, the read fails (the search will tell why) or a change came in meanwhile.
    Value readRemembered() {
        if (itemPath.empty()) {
            return nullptr;
        }
        GError* error = nullptr;
        Value value(secret_service_get_secret_for_dbus_path_sync(service.get(), itemPath.c_str(),
                                                                 nullptr, &error));
        Error owned(error);
        dispatch();
        if (!value || error != nullptr || itemPath.empty()) {
            itemPath.clear();
            return nullptr;
        }
        return value;
    }
};

namespace {

// The secret of the one unlocked item: the search and the read of its secret through the open
// session, two round trips. Nothing when there is no such item; `locked` tells whether the only
// ones are locked. `path` is where it was found.
Value readUnlocked(SecretService* service, GHashTable* attributes, bool& locked,
                   std::string& path) {
    gchar** unlockedPaths = nullptr;
    gchar** lockedPaths = nullptr;
    GError* error = nullptr;
    const gboolean searched = secret_service_search_for_dbus_paths_sync(
        service, &connectionSchema, attributes, nullptr, &unlockedPaths, &lockedPaths, &error);
    const Paths unlocked(unlockedPaths);
    const Paths lockedOnes(lockedPaths);
    Error owned(error);
    if (!searched || error != nullptr) {
        throw storeFailure();
    }
    if (unlocked == nullptr || unlocked.get()[0] == nullptr) {
        locked = lockedOnes != nullptr && lockedOnes.get()[0] != nullptr;
        return nullptr;
    }
    locked = false;
    GError* readError = nullptr;
    Value value(secret_service_get_secret_for_dbus_path_sync(service, unlocked.get()[0], nullptr,
                                                             &readError));
    Error ownedRead(readError);
    if (!value || readError != nullptr) {
        throw storeFailure();
    }
    path = unlocked.get()[0];
    return value;
}

} // namespace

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

namespace {

std::optional<Connection> decode(const SecretValue* value) {
    gsize length = 0;
    const gchar* data = secret_value_get(const_cast<SecretValue*>(value), &length);
    if (data == nullptr) {
        throw storeFailure();
    }
    auto connection =
        fromJSON<Connection>(parseJSON(std::string_view(data, length)), JsonForm::local);
    connection.validate();
    return connection;
}

} // namespace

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
void SecretServiceVault::save(const Connection& connection) {
    connection.validate();
    auto json = toJSON(connection).dump();
    WipeOnExit wipeJson(json);
    const Value value(
        secret_value_new(json.data(), static_cast<gssize>(json.size()), "text/plain"));
    const auto attributes = attributesFor(service_);
    withSession([&](Session& session) {
        session.forget();
        session.itemPath.clear();
        auto* service = session.service.get();
        if (lockedStore(service)) {
            throw storeLocked();
        }
        const auto items = search(service, attributes.get(), 0);
        GError* error = nullptr;
        gboolean stored = FALSE;
        if (items) {
            // Update in place: the item keeps its label and everything else but the secret.
            auto* item = static_cast<SecretItem*>(items->data);
            if (secret_item_get_locked(item)) {
                throw storeLocked();
            }
            stored = secret_item_set_secret_sync(item, value.get(), nullptr, &error);
        } else {
            stored = secret_service_store_sync(service, &connectionSchema, attributes.get(),
                                               SECRET_COLLECTION_DEFAULT, connectionLabel,
                                               value.get(), nullptr, &error);
        }
        Error owned(error);
        if (!stored || error != nullptr) {
            throw storeFailure();
        }
    });
}

void SecretServiceVault::remove() {
    const auto attributes = attributesFor(service_);
    withSession([&](Session& session) {
        session.forget();
        session.itemPath.clear();
        auto* service = session.service.get();
        if (lockedStore(service)) {
            throw storeLocked();
        }
        GError* error = nullptr;
        // False without an error means nothing matched, which is success here.
        secret_service_clear_sync(service, &connectionSchema, attributes.get(), nullptr, &error);
        Error owned(error);
        if (error != nullptr) {
            throw storeFailure();
        }
        // Clearing passes over items in a locked collection and still reports success.
        GError* searchError = nullptr;
        const Items left(secret_service_search_sync(service, &connectionSchema, attributes.get(),
                                                    SECRET_SEARCH_ALL, nullptr, &searchError));
        Error ownedSearch(searchError);
        if (searchError != nullptr) {
            throw storeFailure();
        }
        if (left) {
            throw storeLocked();
        }
    });
}

namespace {

// A connection of its own to the service for one call, with a main context of its own, so that
// it neither waits for the vault's turn nor leaves work for another thread's context.
class OwnConnection {
public:
    OwnConnection() {
        g_main_context_push_thread_default(context_);
        GError* error = nullptr;
        service_.reset(secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE,
                                                nullptr, &error));
        Error owned(error);
        if (!service_ || error != nullptr) {
            service_.reset();
            release();
            throw storeFailure();
        }
    }
    ~OwnConnection() {
        service_.reset();
        release();
    }
    OwnConnection(const OwnConnection&) = delete;
    OwnConnection& operator=(const OwnConnection&) = delete;

    SecretService* service() const noexcept { return service_.get(); }

private:
    void release() noexcept {
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }

    GMainContext* context_ = g_main_context_new();
    Service service_;
};

} // namespace

bool SecretServiceVault::locked() {
    const OwnConnection connection;
    return lockedStore(connection.service());
}

void SecretServiceVault::unlock(std::stop_token stop) {
    const OwnConnection connection;
    const auto collections = lockedCollections(connection.service());
    if (!collections) {
        return;
    }
    const std::unique_ptr<GCancellable, Release> cancellable(g_cancellable_new());
    const std::stop_callback cancel(stop, [&] { g_cancellable_cancel(cancellable.get()); });
    GList* unlockedList = nullptr;
    GError* error = nullptr;
    // Cancelling dismisses the prompt.
    const gint unlocked = secret_service_unlock_sync(connection.service(), collections.get(),
                                                     cancellable.get(), &unlockedList, &error);
    const Items done(unlockedList);
    Error owned(error);
    if (error != nullptr && !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        throw storeFailure();
    }
    if (unlocked < static_cast<gint>(g_list_length(collections.get()))) {
        throw storeLocked();
    }
}

std::unique_ptr<ConnectionVault> makeConnectionVault() {
    return std::make_unique<SecretServiceVault>(settings::applicationIdentifier());
}

} // namespace kesto

// The D-Bus path calls read one item in two round trips, without an item proxy; libsecret
// offers them only when this is defined before it is first included.
#define SECRET_API_SUBJECT_TO_CHANGE
#include "storage/secret_service_calls_linux.hpp"

#include <string_view>

#include "core/bytes.hpp"
#include "core/failure.hpp"
#include "storage/connection_label.hpp"

namespace kesto::secret_service {
namespace {

const SecretSchema connectionSchema = {
    "org.freedesktop.Secret.Generic",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
};

SignerFailure storeFailure() {
    return SignerFailure("KEYCHAIN_FAILED");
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

} // namespace

SignerFailure storeLocked() {
    return SignerFailure("KEYCHAIN_LOCKED");
}

Service openService(SecretServiceFlags flags) {
    GError* error = nullptr;
    Service opened(secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, flags, nullptr, &error));
    Error owned(error);
    if (!opened || error != nullptr) {
        throw storeFailure();
    }
    return opened;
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

Value readAt(SecretService* service, const std::string& path) {
    GError* error = nullptr;
    Value value(
        secret_service_get_secret_for_dbus_path_sync(service, path.c_str(), nullptr, &error));
    Error owned(error);
    if (error != nullptr) {
        return nullptr;
    }
    return value;
}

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

Value encode(const Connection& connection) {
    connection.validate();
    auto json = toJSON(connection).dump();
    WipeOnExit wipeJson(json);
    return Value(secret_value_new(json.data(), static_cast<gssize>(json.size()), "text/plain"));
}

void storeItem(SecretService* service, GHashTable* attributes, SecretValue* value) {
    const auto items = search(service, attributes, 0);
    GError* error = nullptr;
    gboolean stored = FALSE;
    if (items) {
        auto* item = static_cast<SecretItem*>(items->data);
        if (secret_item_get_locked(item)) {
            throw storeLocked();
        }
        stored = secret_item_set_secret_sync(item, value, nullptr, &error);
    } else {
        stored = secret_service_store_sync(service, &connectionSchema, attributes,
                                           SECRET_COLLECTION_DEFAULT, connectionLabel, value,
                                           nullptr, &error);
    }
    Error owned(error);
    if (!stored || error != nullptr) {
        throw storeFailure();
    }
}

void clearItems(SecretService* service, GHashTable* attributes) {
    GError* error = nullptr;
    // False without an error means nothing matched, which is success here.
    secret_service_clear_sync(service, &connectionSchema, attributes, nullptr, &error);
    Error owned(error);
    if (error != nullptr) {
        throw storeFailure();
    }
    // Clearing passes over items in a locked collection and still reports success.
    if (search(service, attributes, SECRET_SEARCH_ALL)) {
        throw storeLocked();
    }
}

void unlockCollections(SecretService* service, GList* collections, std::stop_token stop) {
    const std::unique_ptr<GCancellable, Release> cancellable(g_cancellable_new());
    const std::stop_callback cancel(stop, [&] { g_cancellable_cancel(cancellable.get()); });
    GList* unlockedList = nullptr;
    GError* error = nullptr;
    // Cancelling dismisses the prompt.
    const gint unlocked =
        secret_service_unlock_sync(service, collections, cancellable.get(), &unlockedList, &error);
    const Items done(unlockedList);
    Error owned(error);
    if (error != nullptr && !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        throw storeFailure();
    }
    if (unlocked < static_cast<gint>(g_list_length(collections))) {
        throw storeLocked();
    }
}

} // namespace kesto::secret_service

#include "storage/secret_service_vault.hpp"

#include <memory>
#include <utility>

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

struct Release {
    void operator()(GError* error) const noexcept { g_error_free(error); }
    void operator()(GHashTable* table) const noexcept { g_hash_table_unref(table); }
    void operator()(GList* items) const noexcept { g_list_free_full(items, g_object_unref); }
    void operator()(SecretValue* value) const noexcept { secret_value_unref(value); }
    void operator()(SecretService* service) const noexcept { g_object_unref(service); }
};
using Error = std::unique_ptr<GError, Release>;
using Attributes = std::unique_ptr<GHashTable, Release>;
using Items = std::unique_ptr<GList, Release>;
using Value = std::unique_ptr<SecretValue, Release>;
using Service = std::unique_ptr<SecretService, Release>;

// GLib hands the release of an item's D-Bus subscriptions to the main context of the thread
// that made them; the model's pool threads run none. Each call gets a context of its own, turned
// once everything it made is released.
class CallContext {
public:
    CallContext() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
    ~CallContext() {
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }
    CallContext(const CallContext&) = delete;
    CallContext& operator=(const CallContext&) = delete;

private:
    GMainContext* context_;
};

SignerFailure storeFailure() {
    return SignerFailure("KEYCHAIN_FAILED");
}

Service connect() {
    GError* error = nullptr;
    Service service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
    Error owned(error);
    if (!service || error != nullptr) {
        throw storeFailure();
    }
    return service;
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

// The one item, unlocked through the service's prompt when the collection is locked.
Items search(SecretService* service, GHashTable* attributes, int flags) {
    GError* error = nullptr;
    Items items(secret_service_search_sync(
        service, &connectionSchema, attributes,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | flags), nullptr, &error));
    Error owned(error);
    if (error != nullptr) {
        throw storeFailure();
    }
    return items;
}

} // namespace

SecretServiceVault::SecretServiceVault(std::string service) : service_(std::move(service)) {}

std::optional<Connection> SecretServiceVault::load() {
    const CallContext context;
    const auto service = connect();
    const auto attributes = attributesFor(service_);
    const auto items = search(service.get(), attributes.get(), SECRET_SEARCH_LOAD_SECRETS);
    if (!items) {
        return std::nullopt;
    }
    auto* item = static_cast<SecretItem*>(items->data);
    // A collection that stayed locked gives the item without its secret.
    const Value value(secret_item_get_secret(item));
    if (!value) {
        throw storeFailure();
    }
    gsize length = 0;
    const gchar* data = secret_value_get(value.get(), &length);
    if (data == nullptr) {
        throw storeFailure();
    }
    auto connection =
        fromJSON<Connection>(parseJSON(std::string_view(data, length)), JsonForm::local);
    connection.validate();
    return connection;
}

void SecretServiceVault::save(const Connection& connection) {
    const CallContext context;
    connection.validate();
    auto json = toJSON(connection).dump();
    WipeOnExit wipeJson(json);
    const Value value(
        secret_value_new(json.data(), static_cast<gssize>(json.size()), "text/plain"));

    const auto service = connect();
    const auto attributes = attributesFor(service_);
    const auto items = search(service.get(), attributes.get(), 0);
    GError* error = nullptr;
    gboolean stored = FALSE;
    if (items) {
        // Update in place: the item keeps its label and everything else but the secret.
        auto* item = static_cast<SecretItem*>(items->data);
        stored = !secret_item_get_locked(item) &&
                 secret_item_set_secret_sync(item, value.get(), nullptr, &error);
    } else {
        stored = secret_service_store_sync(service.get(), &connectionSchema, attributes.get(),
                                           SECRET_COLLECTION_DEFAULT, connectionLabel, value.get(),
                                           nullptr, &error);
    }
    Error owned(error);
    if (!stored || error != nullptr) {
        throw storeFailure();
    }
}

void SecretServiceVault::remove() {
    const CallContext context;
    const auto service = connect();
    const auto attributes = attributesFor(service_);
    GError* error = nullptr;
    // False without an error means nothing matched, which is success here.
    secret_service_clear_sync(service.get(), &connectionSchema, attributes.get(), nullptr, &error);
    Error owned(error);
    if (error != nullptr) {
        throw storeFailure();
    }
    // Clearing passes over items in a locked collection and still reports success.
    GError* searchError = nullptr;
    const Items left(secret_service_search_sync(service.get(), &connectionSchema, attributes.get(),
                                                SECRET_SEARCH_ALL, nullptr, &searchError));
    Error ownedSearch(searchError);
    if (left || searchError != nullptr) {
        throw storeFailure();
    }
}

std::unique_ptr<ConnectionVault> makeConnectionVault() {
    return std::make_unique<SecretServiceVault>(settings::applicationIdentifier());
}

} // namespace kesto

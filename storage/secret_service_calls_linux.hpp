#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include <libsecret/secret.h>

#include "core/failure.hpp"
#include "core/records.hpp"

// The Secret Service calls the vault is made of, each a few round trips through libsecret on a
// service the caller connected. Items are matched by service and account alone, whatever schema
// wrote them. A locked store or item throws "KEYCHAIN_LOCKED"; every other failure, a missing
// service included, "KEYCHAIN_FAILED"; a missing item is not a failure. None of them raises the
// service's unlock prompt but `unlockCollections`.
namespace kesto::secret_service {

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

// The failure of a store that stays locked, "KEYCHAIN_LOCKED".
[[nodiscard]] SignerFailure storeLocked();

// A new connection to the service, on the calling thread's default main context.
[[nodiscard]] Service openService(SecretServiceFlags flags);

// The search attributes of the connection saved under `service`; the table borrows the string.
[[nodiscard]] Attributes attributesFor(const std::string& service);

// The collections that keep what the store holds behind a lock: the default one when it is
// locked or, without one, every locked collection. A locked KeePassXC database shows no item at
// all, so finding none proves nothing saved only once this is empty.
[[nodiscard]] Items lockedCollections(SecretService* service);
[[nodiscard]] bool lockedStore(SecretService* service);

// The secret of the one unlocked item: the search and the read of its secret through the open
// session, two round trips. Nothing when there is no such item; `locked` tells whether the only
// ones are locked. `path` is where it was found.
[[nodiscard]] Value readUnlocked(SecretService* service, GHashTable* attributes, bool& locked,
                                 std::string& path);
// The secret of the item at `path`, in one round trip; nothing when the read fails for any
// reason, which a search can then tell.
[[nodiscard]] Value readAt(SecretService* service, const std::string& path);

// The saved connection a secret holds, checked on its way out.
[[nodiscard]] std::optional<Connection> decode(const SecretValue* value);
// A secret holding `connection`, checked on its way in.
[[nodiscard]] Value encode(const Connection& connection);

// Writes the secret into the one item, updated in place when there is one (it keeps its label
// and everything else), or into a new item of the default collection.
void storeItem(SecretService* service, GHashTable* attributes, SecretValue* value);
// Removes every matching item; one left behind in a locked collection throws.
void clearItems(SecretService* service, GHashTable* attributes);

// Asks the service to unlock `collections` through its own prompt; `stop` dismisses the prompt.
void unlockCollections(SecretService* service, GList* collections, std::stop_token stop);

} // namespace kesto::secret_service

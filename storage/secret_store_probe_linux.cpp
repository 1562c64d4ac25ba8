/*
 * Connects to the Secret Service, looks up its default collection and turns the outcome into one
 * state, with an error taking precedence over a missing collection.
 */
#include "storage/secret_store_probe.hpp"

#include <libsecret/secret.h>

namespace kesto {

SecretStoreState probeSecretStore() {
    GError* error = nullptr;
    SecretService* service =
        secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
    if (error != nullptr) {
        g_error_free(error);
        // GLib expects a null error pointer at the start of a call, so it is reset before the
        // alias lookup reuses it.
        error = nullptr;
    }
    if (service == nullptr) {
        return SecretStoreState::unreachable;
    }
    SecretCollection* collection = secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    SecretStoreState state = SecretStoreState::ready;
    if (error != nullptr) {
        // The alias lookup is the first call that needs the service to answer.
        state = SecretStoreState::unreachable;
        g_error_free(error);
    } else if (collection == nullptr) {
        state = SecretStoreState::noCollection;
    } else if (secret_collection_get_locked(collection)) {
        state = SecretStoreState::locked;
    }
    if (collection != nullptr) {
        g_object_unref(collection);
    }
    g_object_unref(service);
    return state;
}

} // namespace kesto

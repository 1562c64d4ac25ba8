#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include <stdio.h>

#include <libsecret/secret.h>

#include "core/uuid.hpp"
#include "storage/connection_label.hpp"

namespace kesto::testing {

// True when the session bus answers and has a Secret Service on it (or can start one).
inline bool secretServiceReachable() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (error != nullptr) {
        g_error_free(error);
    }
    if (service == nullptr) {
        return false;
    }
    GDBusConnection* bus = g_dbus_proxy_get_connection(G_DBUS_PROXY(service));
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    gboolean owned = FALSE;
    if (reply != nullptr) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    g_object_unref(service);
    return owned;
}

// A service name of its own for each test, so that tests running side by side never meet.
inline std::string uniqueServiceName() {
    return "ru.kesto.signer.test." + Uuid::random().lower();
}

// Runs a shell command; returns its standard output, or nothing when it fails.
inline std::optional<std::string> run(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return std::nullopt;
    }
    std::string output;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        output.append(buffer, n);
    }
    return ::pclose(pipe) == 0 ? std::optional(output) : std::nullopt;
}

// Stores raw bytes under a service name as an independent writer would.
inline bool storeWithSecretTool(const std::string& service, const std::string& json) {
    return run("printf %s '" + json + "' | secret-tool store --label=other service " + service +
               " account device-connection")
        .has_value();
}

// Runs `change` on the first item under the service name, unlocking it first; false when there
// is none.
template <class Change> bool changeItem(const std::string& service, Change change) {
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"),
                        const_cast<char*>(service.c_str()));
    SecretService* secrets = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, nullptr);
    GList* found = secret_service_search_sync(secrets, nullptr, attributes, SECRET_SEARCH_UNLOCK,
                                              nullptr, nullptr);
    if (found != nullptr) {
        change(static_cast<SecretItem*>(found->data));
    }
    g_list_free_full(found, g_object_unref);
    g_object_unref(secrets);
    g_hash_table_unref(attributes);
    return found != nullptr;
}

// The default collection's path, or empty.
inline std::string defaultCollection(GDBusConnection* bus) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
        "org.freedesktop.Secret.Service", "ReadAlias", g_variant_new("(s)", "default"),
        G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply == nullptr) {
        return {};
    }
    const gchar* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    std::string collection = path;
    g_variant_unref(reply);
    return collection == "/" ? std::string() : collection;
}

// Locks the store's default collection, as another program or the desktop's screen lock would.
inline bool lockTestStore() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) {
        return false;
    }
    const auto collection = defaultCollection(bus);
    const char* collections[] = {collection.c_str(), nullptr};
    GVariant* reply =
        collection.empty()
            ? nullptr
            : g_dbus_connection_call_sync(
                  bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                  "org.freedesktop.Secret.Service", "Lock", g_variant_new("(^ao)", collections),
                  nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    g_object_unref(bus);
    if (reply != nullptr) {
        g_variant_unref(reply);
    }
    return reply != nullptr;
}

// gnome-keyring: the login keyring unlocked with the password the test command created it
// with, through the daemon's interface for its own tools: no prompt.
inline bool unlockLoginKeyring(GDBusConnection* bus) {
    GVariant* opened = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
        "org.freedesktop.Secret.Service", "OpenSession",
        g_variant_new("(sv)", "plain", g_variant_new_string("")), G_VARIANT_TYPE("(vo)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (opened == nullptr) {
        return false;
    }
    const gchar* session = nullptr;
    g_variant_get(opened, "(v&o)", nullptr, &session);
    static const char password[] = "kesto-test";
    GVariant* master = g_variant_new(
        "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password, sizeof password - 1, 1),
        "text/plain");
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
        "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
        g_variant_new("(o@(oayays))", "/org/freedesktop/secrets/collection/login", master), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    g_variant_unref(opened);
    if (reply != nullptr) {
        g_variant_unref(reply);
    }
    return reply != nullptr;
}

// Unlocks the store as its user would.
inline bool unlockTestStore() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) {
        return false;
    }
    const bool done = unlockLoginKeyring(bus);
    g_object_unref(bus);
    return done;
}

} // namespace kesto::testing

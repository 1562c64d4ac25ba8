#pragma once

#include <string>

#include <libsecret/secret.h>

#include "core/uuid.hpp"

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

} // namespace kesto::testing

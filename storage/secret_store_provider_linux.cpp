/*
 * Finds the process behind the Secret Service's bus name, reads its name from /proc and maps the
 * known ones to a display name and their particular needs. An unrecognised process keeps its own
 * name.
 */
#include "storage/secret_store_provider.hpp"

#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>

#include <gio/gio.h>

namespace kesto {
namespace {

// The process that owns the Secret Service's name on the session bus.
std::optional<unsigned> ownerProcess() {
    // A missing bus, a name without an owner and a timeout after 3000 ms all end as nullopt, since
    // no error details are requested.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) {
        return std::nullopt;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixProcessID", g_variant_new("(s)", "org.freedesktop.secrets"),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
    g_object_unref(bus);
    if (reply == nullptr) {
        return std::nullopt;
    }
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    return pid;
}

// KWallet's Secret Service encrypts through QCA, whose OpenSSL plugin Debian ships apart.
bool qcaCryptoPresent() {
    std::error_code error;
    // Covers per-architecture folders such as /usr/lib/x86_64-linux-gnu; if /usr/lib cannot be
    // listed, the loop simply has no rounds.
    for (const auto& entry : std::filesystem::directory_iterator("/usr/lib", error)) {
        if (std::filesystem::exists(entry.path() / "qca-qt5/crypto/libqca-ossl.so", error)) {
            return true;
        }
    }
    return std::filesystem::exists("/usr/lib/qca-qt5/crypto/libqca-ossl.so", error);
}

} // namespace

std::optional<SecretStoreProvider> secretStoreProvider() {
    const auto pid = ownerProcess();
    if (!pid) {
        return std::nullopt;
    }
    std::string program;
    std::ifstream("/proc/" + std::to_string(*pid) + "/comm") >> program;
    SecretStoreProvider provider{.name = program.empty() ? "неизвестная программа" : program};
    const std::string_view name = program;
    if (name == "keepassxc") {
        // The kernel cuts comm to 15 characters, so gnome-keyring-daemon arrives as
        // "gnome-keyring-d"; hence the prefix match below.
        provider.name = "KeePassXC";
        provider.keepsDeleted = true;
    } else if (name.starts_with("gnome-keyring")) {
        provider.name = "GNOME Keyring";
    } else if (name.starts_with("kwalletd") || name == "ksecretd") {
        provider.name = "KWallet";
        if (!qcaCryptoPresent()) {
            provider.need = "пакет libqca-qt5-2-plugins (шифрование KWallet)";
        }
    }
    return provider;
}

} // namespace kesto

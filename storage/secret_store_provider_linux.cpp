#include "storage/secret_store_provider.hpp"

#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>

#include "storage/bus_daemon_linux.hpp"

namespace kesto {
namespace {

// KWallet's Secret Service encrypts through QCA, whose OpenSSL plugin Debian ships apart.
bool qcaCryptoPresent() {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/usr/lib", error)) {
        if (std::filesystem::exists(entry.path() / "qca-qt5/crypto/libqca-ossl.so", error)) {
            return true;
        }
    }
    return std::filesystem::exists("/usr/lib/qca-qt5/crypto/libqca-ossl.so", error);
}

} // namespace

std::optional<SecretStoreProvider> secretStoreProvider() {
    const auto pid = busNameOwner("org.freedesktop.secrets", 3000);
    if (!pid) {
        return std::nullopt;
    }
    std::string program;
    std::ifstream("/proc/" + std::to_string(*pid) + "/comm") >> program;
    SecretStoreProvider provider{.name = program.empty() ? "неизвестная программа" : program};
    const std::string_view name = program;
    if (name == "keepassxc") {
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

#include "storage/connection_vault_mac.hpp"

#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

#include "core/failure.hpp"
#include "core/settings.hpp"
#include "storage/connection_label.hpp"
#include "storage/platform_vault.hpp"

namespace kesto {
namespace {

struct Release {
    void operator()(CFTypeRef object) const noexcept { CFRelease(object); }
};
template <class Ref> using Owned = std::unique_ptr<std::remove_pointer_t<Ref>, Release>;

SignerFailure keychainFailure() {
    return SignerFailure("KEYCHAIN_FAILED");
}

Owned<CFStringRef> makeString(std::string_view text) {
    Owned<CFStringRef> string(
        CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()),
                                static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false));
    if (!string) {
        throw keychainFailure();
    }
    return string;
}

Owned<CFMutableDictionaryRef> makeDictionary() {
    Owned<CFMutableDictionaryRef> dictionary(CFDictionaryCreateMutable(
        kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    if (!dictionary) {
        throw keychainFailure();
    }
    return dictionary;
}

// The attributes that identify the one item.
Owned<CFMutableDictionaryRef> makeQuery(const std::string& service) {
    auto query = makeDictionary();
    const auto serviceName = makeString(service);
    const auto account = makeString(connectionAccount);
    CFDictionarySetValue(query.get(), kSecClass, kSecClassGenericPassword);
    CFDictionarySetValue(query.get(), kSecAttrService, serviceName.get());
    CFDictionarySetValue(query.get(), kSecAttrAccount, account.get());
    return query;
}

} // namespace

KeychainVault::KeychainVault(std::string service) : service_(std::move(service)) {}

std::optional<Connection> KeychainVault::load() {
    const auto query = makeQuery(service_);
    CFDictionarySetValue(query.get(), kSecReturnData, kCFBooleanTrue);
    CFDictionarySetValue(query.get(), kSecMatchLimit, kSecMatchLimitOne);
    CFTypeRef found = nullptr;
    const OSStatus status = SecItemCopyMatching(query.get(), &found);
    const Owned<CFTypeRef> result(found);
    if (status == errSecItemNotFound) {
        return std::nullopt;
    }
    if (status != errSecSuccess || !result || CFGetTypeID(result.get()) != CFDataGetTypeID()) {
        throw keychainFailure();
    }
    const auto data = static_cast<CFDataRef>(result.get());
    const std::string_view json(reinterpret_cast<const char*>(CFDataGetBytePtr(data)),
                                static_cast<std::size_t>(CFDataGetLength(data)));
    auto connection = fromJSON<Connection>(parseJSON(json), JsonForm::local);
    connection.validate();
    return connection;
}

void KeychainVault::save(const Connection& connection) {
    connection.validate();
    auto json = toJSON(connection).dump();
    WipeOnExit wipeJson(json);
    {
        // Borrows the JSON without copying it, so that the one copy in this process is wiped.
        const Owned<CFDataRef> data(CFDataCreateWithBytesNoCopy(
            kCFAllocatorDefault, reinterpret_cast<const UInt8*>(json.data()),
            static_cast<CFIndex>(json.size()), kCFAllocatorNull));
        if (!data) {
            throw keychainFailure();
        }
        const auto query = makeQuery(service_);
        const auto changes = makeDictionary();
        CFDictionarySetValue(changes.get(), kSecValueData, data.get());
        const OSStatus updated = SecItemUpdate(query.get(), changes.get());
        if (updated == errSecSuccess) {
            return;
        }
        if (updated != errSecItemNotFound) {
            throw keychainFailure();
        }
        const auto label = makeString(connectionLabel);
        CFDictionarySetValue(query.get(), kSecValueData, data.get());
        CFDictionarySetValue(query.get(), kSecAttrLabel, label.get());
        if (SecItemAdd(query.get(), nullptr) != errSecSuccess) {
            throw keychainFailure();
        }
    }
}

void KeychainVault::remove() {
    const auto query = makeQuery(service_);
    const OSStatus status = SecItemDelete(query.get());
    if (status != errSecSuccess && status != errSecItemNotFound) {
        throw keychainFailure();
    }
}

std::unique_ptr<ConnectionVault> makeConnectionVault() {
    return std::make_unique<KeychainVault>(settings::applicationIdentifier());
}

} // namespace kesto

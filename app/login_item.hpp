#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace kesto {

// The argument the login item starts the application with: no window when a connection is
// saved and a tray exists.
inline constexpr std::string_view backgroundArgument = "--background";

// What the login item looks like from here.
enum class LoginItemState {
    missing,
    enabled,
    disabled, // switched off by the user in the desktop's settings
    stale,    // starts an executable other than this one
};

// Starting the application when the user logs in.
class LoginItem {
public:
    virtual ~LoginItem() = default;

    // Puts the item in place when it is missing or stale; one the user switched off stays off.
    // Throws on failure (std::system_error, or SignerFailure "LOGIN_ITEM_FAILED").
    virtual void registerItem() = 0;
    // A missing item is not a failure.
    virtual void unregisterItem() = 0;
    // Whether the item is in place.
    [[nodiscard]] virtual bool registered() const = 0;
    [[nodiscard]] virtual LoginItemState state() const {
        return registered() ? LoginItemState::enabled : LoginItemState::missing;
    }
};

// The login item of this platform for the running executable.
[[nodiscard]] std::unique_ptr<LoginItem> makeLoginItem();

} // namespace kesto

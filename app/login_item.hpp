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

#if !defined(__APPLE__)
// The path the running executable is installed under, from the link to the running one. An
// upgrade that replaced the file while it ran leaves "<path> (deleted)" there: the new file at
// <path> is the installed one. Empty when nothing is installed at the path.
[[nodiscard]] std::filesystem::path installedExecutable(const std::filesystem::path& running);

// An XDG autostart entry "<applicationId>.desktop" in `configHome`/autostart that runs
// `executable` with the background argument. Written atomically.
class AutostartEntry final : public LoginItem {
public:
    AutostartEntry(std::filesystem::path configHome, std::string applicationId,
                   std::filesystem::path executable);

    void registerItem() override;
    void unregisterItem() override;
    [[nodiscard]] bool registered() const override;
    // Disabled wins over stale: either way the user has something to look at.
    [[nodiscard]] LoginItemState state() const override;

    // The entry's file.
    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
    // The whole text of the entry; a disabled one is written with both switches off.
    [[nodiscard]] std::string contents(bool enabled = true) const;

    // $XDG_CONFIG_HOME when it is an absolute path, else ~/.config.
    [[nodiscard]] static std::filesystem::path defaultConfigHome();

private:
    // The value of Exec for this executable, as written.
    [[nodiscard]] std::string execLine() const;

    std::filesystem::path path_;
    std::filesystem::path executable_;
};
#endif

} // namespace kesto

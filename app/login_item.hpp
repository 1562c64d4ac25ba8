#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace kesto {

// The argument the login item starts the application with: no window when a connection is
// saved and a tray exists.
inline constexpr std::string_view backgroundArgument = "--background";

// Starting the application when the user logs in.
class LoginItem {
public:
    virtual ~LoginItem() = default;

    // Throws on failure (std::system_error, or SignerFailure "LOGIN_ITEM_FAILED").
    virtual void registerItem() = 0;
    // A missing item is not a failure.
    virtual void unregisterItem() = 0;
    // Whether the item is in place.
    [[nodiscard]] virtual bool registered() const = 0;
};

// The login item of this platform for the running executable.
[[nodiscard]] std::unique_ptr<LoginItem> makeLoginItem();

#if !defined(__APPLE__)
// An XDG autostart entry "<applicationId>.desktop" in `configHome`/autostart that runs
// `executable` with the background argument. Written atomically.
class AutostartEntry final : public LoginItem {
public:
    AutostartEntry(std::filesystem::path configHome, std::string applicationId,
                   std::filesystem::path executable);

    void registerItem() override;
    void unregisterItem() override;
    [[nodiscard]] bool registered() const override;

    // The entry's file.
    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
    // The whole text of the entry.
    [[nodiscard]] std::string contents() const;

    // $XDG_CONFIG_HOME when it is an absolute path, else ~/.config.
    [[nodiscard]] static std::filesystem::path defaultConfigHome();

private:
    std::filesystem::path path_;
    std::filesystem::path executable_;
};
#endif

} // namespace kesto

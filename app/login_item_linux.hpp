#pragma once

#include <filesystem>
#include <string>

#include "app/login_item.hpp"

namespace kesto {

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

} // namespace kesto

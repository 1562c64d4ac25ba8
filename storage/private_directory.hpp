#pragma once

#include <filesystem>
#include <vector>

namespace kesto {

// Creates the directory (and missing parents) with permissions 0700, or adopts an existing one,
// and makes sure it is a real directory of the current user, closed to everybody else, below
// folders that only root or the user can change. Creation failures throw std::system_error;
// the checks throw "LOCAL_STORAGE_FAILED".
void privateDirectory(const std::filesystem::path& path);

// A private directory made or adopted as privateDirectory does, kept open with every folder on
// its way, so that it can be checked again through those descriptors instead of walked again.
class PrivateDirectory {
public:
    explicit PrivateDirectory(const std::filesystem::path& path);
    ~PrivateDirectory();
    PrivateDirectory(const PrivateDirectory&) = delete;
    PrivateDirectory& operator=(const PrivateDirectory&) = delete;

    // Whether a walk would find the same: each folder still under its name in the one above,
    // no link, still passing its check, the directory still private and the path still leading
    // to it. When false, walk again.
    [[nodiscard]] bool unchanged() const noexcept;

private:
    std::filesystem::path path_;
    std::vector<int> folders_;                 // from "/" to the directory itself
    std::vector<std::filesystem::path> names_; // names_[i] names folders_[i + 1] in folders_[i]
};

// The application's private support directory, "KESTO Signer" under the platform's root.
[[nodiscard]] std::filesystem::path supportDirectory();

// Where supportDirectory is, neither created nor checked: for readers that must change nothing.
[[nodiscard]] std::filesystem::path supportDirectoryPath();

} // namespace kesto

/*
 * Finds who holds a lock on the application's lock file by matching the file's device and inode
 * against the kernel's lock table, so the lock itself is never tried. The pid on the first
 * matching line then leads to the command line under /proc. A lock file that cannot be examined
 * gives the same answer as no matching line: nothing.
 */
#include "storage/lock_holder.hpp"

#include <fstream>
#include <sstream>
#include <string>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "storage/app_lock.hpp"

namespace kesto {
namespace {

std::string commandOf(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Arguments end in a NUL each, so "/opt/bin/tool\0-v\0" becomes "tool -v". An unreadable file,
    // as when the process has just exited, gives an empty string.
    while (!raw.empty() && raw.back() == '\0') {
        raw.pop_back();
    }
    std::string command;
    std::istringstream parts(raw);
    std::string part;
    while (std::getline(parts, part, '\0')) {
        if (command.empty()) {
            part = std::filesystem::path(part).filename().string();
        } else {
            command += ' ';
        }
        command += part;
    }
    return command;
}

} // namespace

// The kernel lists every lock with its holder in /proc/locks: "1: FLOCK ADVISORY WRITE pid
// maj:min:inode start end".
std::optional<LockHolder> lockHolder(const std::filesystem::path& root) {
    const auto lockFile = appLockFile(root);
    struct stat status {};
    if (::stat(lockFile.c_str(), &status) != 0) {
        return std::nullopt;
    }
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, where;
        long pid = 0;
        if (!(fields >> number >> kind)) {
            continue;
        }
        if (kind == "->") { // a waiter, not a holder
            continue;
        }
        if (!(fields >> mode >> access >> pid >> where)) {
            continue;
        }
        unsigned int major = 0, minor = 0;
        unsigned long long inode = 0;
        // Device numbers are hexadecimal, the inode decimal: "fd:01:1234" is major 253, minor 1,
        // inode 1234.
        if (std::sscanf(where.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3) {
            continue;
        }
        // Inode numbers repeat across file systems, so the device must match too.
        if (inode == status.st_ino && major == ::major(status.st_dev) &&
            minor == ::minor(status.st_dev)) {
            return LockHolder{static_cast<pid_t>(pid), commandOf(static_cast<pid_t>(pid))};
        }
    }
    return std::nullopt;
}

} // namespace kesto

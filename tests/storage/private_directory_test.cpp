#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include "core/failure.hpp"
#include "storage/private_directory.hpp"
#include "tests/support/failure_code.hpp"
#include "tests/support/temporary_directory.hpp"

using namespace kesto;
using kesto::testing::TemporaryDirectory;

using kesto::testing::codeOf;

namespace {

mode_t permissions(const std::filesystem::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// Sets or unsets an environment variable for one test.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            previous_ = old;
        }
        set(value);
    }
    ~ScopedEnvironment() { set(previous_); }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    void set(const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name_, value->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    const char* name_;
    std::optional<std::string> previous_;
};

TEST(PrivateDirectoryTest, CreatesEveryMissingDirectoryClosedWhateverTheUmask) {
    TemporaryDirectory root;
    const auto previous = ::umask(0);
    privateDirectory(root.path() / "a" / "b");
    ::umask(previous);
    EXPECT_EQ(permissions(root.path() / "a"), 0700);
    EXPECT_EQ(permissions(root.path() / "a" / "b"), 0700);
}

TEST(PrivateDirectoryTest, AdoptsAnOpenDirectoryAndClosesIt) {
    TemporaryDirectory root;
    const auto directory = root.path() / "open";
    std::filesystem::create_directory(directory);
    std::filesystem::permissions(directory, std::filesystem::perms(0755));
    { std::ofstream(directory / "kept") << "x"; }
    privateDirectory(directory);
    EXPECT_EQ(permissions(directory), 0700);
    EXPECT_TRUE(std::filesystem::exists(directory / "kept"));
}

TEST(PrivateDirectoryTest, RefusesWhatIsNotARealDirectoryOfTheUser) {
    TemporaryDirectory root;
    const auto target = root.path() / "target";
    std::filesystem::create_directory(target);
    std::filesystem::permissions(target, std::filesystem::perms(0755));
    std::filesystem::create_directory_symlink(target, root.path() / "link");
    std::filesystem::create_symlink(root.path() / "nowhere", root.path() / "dangling");
    { std::ofstream(root.path() / "file") << "x"; }

    for (const char* name : {"link", "link/", "link/.", "dangling", "file"}) {
        EXPECT_EQ(codeOf([&] { privateDirectory(root.path() / name); }), "LOCAL_STORAGE_FAILED")
            << name;
    }
    EXPECT_EQ(permissions(target), 0755u) << "the link's target keeps its permissions";
}

TEST(PrivateDirectoryTest, RefusesADirectoryOfAnotherUser) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving a directory away needs root";
    }
    TemporaryDirectory root;
    const auto directory = root.path() / "foreign";
    std::filesystem::create_directory(directory);
    ASSERT_EQ(::chown(directory.c_str(), 65534, 65534), 0);
    EXPECT_EQ(codeOf([&] { privateDirectory(directory); }), "LOCAL_STORAGE_FAILED");
}

TEST(PrivateDirectoryTest, MissingParentsAreMadeUsableUnderAnyUmask) {
    TemporaryDirectory root;
    const auto previous = ::umask(0277);
    privateDirectory(root.path() / "a" / "b" / "c");
    ::umask(previous);
    EXPECT_EQ(permissions(root.path() / "a"), 0700);
    EXPECT_EQ(permissions(root.path() / "a" / "b"), 0700);
    EXPECT_EQ(permissions(root.path() / "a" / "b" / "c"), 0700);
}

// A folder above that somebody else can change lets them swap the private folder for theirs.
TEST(PrivateDirectoryTest, RefusesParentsOthersCanChange) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving a directory away needs root";
    }
    struct Case {
        const char* name;
        mode_t mode;
        uid_t owner;
        gid_t group;
        const char* code;
    };
    const uid_t user = ::geteuid();
    const gid_t own = ::getegid();
    const Case cases[] = {
        {"open to all", 0777, user, own, "LOCAL_STORAGE_FAILED"},
        {"open to another group", 0775, user, 65534, "LOCAL_STORAGE_FAILED"},
        {"of another user", 0755, 65534, own, "LOCAL_STORAGE_FAILED"},
        {"open to all but sticky", 01777, user, own, "no SignerFailure"},
        {"open to the user's own group", 0775, user, own, "no SignerFailure"},
        {"closed", 0755, user, 65534, "no SignerFailure"},
    };
    for (const auto& c : cases) {
        TemporaryDirectory root;
        const auto parent = root.path() / "parent";
        std::filesystem::create_directory(parent);
        ASSERT_EQ(::chmod(parent.c_str(), c.mode), 0);
        ASSERT_EQ(::chown(parent.c_str(), c.owner, c.group), 0);
        EXPECT_EQ(codeOf([&] { privateDirectory(parent / "private"); }), c.code) << c.name;
        EXPECT_EQ(codeOf([&] { privateDirectory(parent / "private" / "deeper"); }), c.code)
            << c.name << ", two levels down";
    }
}

TEST(PrivateDirectoryTest, ACreationFailureIsTheFileSystemsError) {
    TemporaryDirectory root;
    { std::ofstream(root.path() / "file") << "x"; }
    EXPECT_THROW(privateDirectory(root.path() / "file" / "below"),
                 std::filesystem::filesystem_error);
}

// Kept open, the directory is checked through its descriptors; each change below is one a walk
// would refuse or find elsewhere, and only a check of its own notices it.
TEST(PrivateDirectoryTest, AKeptDirectoryNoticesWhatAWalkWouldFindChanged) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        std::function<void(const fs::path& parent, const fs::path& directory)> change;
        bool unchanged;
    };
    const Case cases[] = {
        {"nothing", [](const fs::path&, const fs::path&) {}, true},
        {"a file added", [](const fs::path&, const fs::path& d) { std::ofstream(d / "f") << "x"; },
         true},
        {"opened to the group",
         [](const fs::path&, const fs::path& d) { ASSERT_EQ(::chmod(d.c_str(), 0750), 0); }, false},
        {"removed", [](const fs::path&, const fs::path& d) { fs::remove_all(d); }, false},
        {"replaced by another folder",
         [](const fs::path& p, const fs::path& d) {
             fs::rename(d, p / "old");
             fs::create_directory(d);
             ASSERT_EQ(::chmod(d.c_str(), 0700), 0);
         },
         false},
        // The path still leads to the same folder; only the walk's no-link rule tells.
        {"reached through a link",
         [](const fs::path& p, const fs::path& d) {
             fs::rename(d, p / "moved");
             fs::create_directory_symlink(p / "moved", d);
         },
         false},
        {"a parent opened to all",
         [](const fs::path& p, const fs::path&) { ASSERT_EQ(::chmod(p.c_str(), 0777), 0); }, false},
        // The same folder, now below a parent nobody checked.
        {"moved below another parent",
         [](const fs::path& p, const fs::path& d) {
             const auto other = p.parent_path() / "other";
             fs::create_directory(other);
             fs::rename(d, other / d.filename());
             fs::rename(p, p.parent_path() / "old");
             fs::rename(other, p);
         },
         false},
    };
    for (const auto& c : cases) {
        TemporaryDirectory root;
        const auto parent = root.path() / "parent";
        const auto directory = parent / "private";
        const PrivateDirectory kept(directory);
        ASSERT_TRUE(kept.unchanged()) << c.name;
        c.change(parent, directory);
        EXPECT_EQ(kept.unchanged(), c.unchanged) << c.name;
    }
}

// The platform's root for a home and a data home: macOS's Application Support follows the home
// alone, Linux's data home defaults to ~/.local/share.
std::filesystem::path expectedRoot(const std::filesystem::path& home,
                                   const std::optional<std::filesystem::path>& dataHome) {
#if defined(__APPLE__)
    (void)dataHome;
    return home / "Library" / "Application Support";
#else
    return dataHome ? *dataHome : home / ".local" / "share";
#endif
}

// A home and a data home of the test's own, so that the runner's real ones stay untouched.
struct IsolatedHomes {
    explicit IsolatedHomes(std::optional<std::filesystem::path> data)
        : dataHome(std::move(data)), home("HOME", (root.path() / "home").string()),
          dataVariable("XDG_DATA_HOME",
                       dataHome ? std::optional<std::string>(dataHome->string()) : std::nullopt) {}
    std::filesystem::path expected() const { return expectedRoot(root.path() / "home", dataHome); }

    TemporaryDirectory root;
    std::optional<std::filesystem::path> dataHome;
    ScopedEnvironment home;
    ScopedEnvironment dataVariable;
};

TEST(SupportDirectoryTest, LivesUnderThePlatformRootAndIsPrivate) {
    TemporaryDirectory data;
    for (const auto& dataHome : {std::optional<std::filesystem::path>(data.path()),
                                 std::optional<std::filesystem::path>()}) {
        const IsolatedHomes homes(dataHome);
        const auto directory = supportDirectory();
        EXPECT_EQ(directory, homes.expected() / "KESTO Signer") << dataHome.has_value();
        EXPECT_EQ(permissions(directory), 0700);
    }
}

TEST(SupportDirectoryTest, ASymbolicLinkInItsPlaceIsRefused) {
    TemporaryDirectory data;
    TemporaryDirectory elsewhere;
    const IsolatedHomes homes(data.path());
    std::filesystem::create_directories(homes.expected());
    std::filesystem::create_directory_symlink(elsewhere.path(), homes.expected() / "KESTO Signer");
    EXPECT_EQ(codeOf([] { (void)supportDirectory(); }), "LOCAL_STORAGE_FAILED");
}

} // namespace

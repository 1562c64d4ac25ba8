// The loader's trust check and failures, seen through the worker as the application sees them,
// and the retry after a failed load inside one process.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include <dlfcn.h>
#include <openssl/sha.h>
#include <unistd.h>

#include "core/records.hpp"
#include "tests/support/trusted_folder.hpp"
#include "tests/worker/bridge_support.hpp"
#include "worker/bridge/kst_crypto.h"

using namespace kesto;
using namespace kesto::test;

namespace {

struct LoaderCase {
    const char* name;
    // Prepares the library path inside the directory and returns it.
    fs::path (*prepare)(const fs::path& directory);
    const char* code; // null: the listing succeeds
};

void PrintTo(const LoaderCase& value, std::ostream* out) {
    *out << value.name;
}

fs::path copyWithMode(const fs::path& directory, fs::perms mode) {
    const auto path = directory / "libcapi20.so";
    fs::copy_file(softCSP, path);
    fs::permissions(path, mode);
    return path;
}

// The library as a vendor ships it: the CryptoAPI library and the helper it loads through
// $ORIGIN, in a folder of their own.
fs::path copySplit(const fs::path& folder) {
    const fs::path split = softCSP.parent_path() / "split";
    fs::create_directories(folder);
    for (const char* name : {"libcapi20.so", "libsoftcsp-runtime.so"}) {
        fs::copy_file(split / name, folder / name);
        fs::permissions(folder / name, fs::perms::owner_read | fs::perms::owner_write |
                                           fs::perms::group_read | fs::perms::others_read);
    }
    return folder / "libcapi20.so";
}

constexpr auto rw_r_r =
    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;

const LoaderCase loaderCases[] = {
    {"missing", [](const fs::path& d) { return d / "absent.so"; }, "CSP_NOT_INSTALLED"},
    {"group_writable",
     [](const fs::path& d) { return copyWithMode(d, rw_r_r | fs::perms::group_write); },
     "CSP_RUNTIME_UNTRUSTED"},
    {"other_writable",
     [](const fs::path& d) { return copyWithMode(d, rw_r_r | fs::perms::others_write); },
     "CSP_RUNTIME_UNTRUSTED"},
    {"not_owned_by_root",
     [](const fs::path& d) {
         const auto path = copyWithMode(d, rw_r_r);
         EXPECT_EQ(::chown(path.c_str(), 65534, 65534), 0);
         return path;
     },
     "CSP_RUNTIME_UNTRUSTED"},
    {"directory", [](const fs::path& d) { return d; }, "CSP_RUNTIME_UNTRUSTED"},
    {"not_a_library",
     [](const fs::path& d) {
         const auto path = d / "libcapi20.so";
         writeBytes(path, Bytes{'n', 'o', 't', ' ', 'E', 'L', 'F'});
         fs::permissions(path, rw_r_r);
         return path;
     },
     "CSP_RUNTIME_UNAVAILABLE"},
    {"missing_functions",
     [](const fs::path& d) {
         // A real shared library without the CryptoAPI functions: OpenSSL's own.
         Dl_info info{};
         EXPECT_NE(::dladdr(reinterpret_cast<void*>(&SHA256), &info), 0);
         const auto path = d / "libcapi20.so";
         fs::copy_file(info.dli_fname, path);
         fs::permissions(path, rw_r_r);
         return path;
     },
     "CSP_RUNTIME_INCOMPATIBLE"},
    {"relative_path",
     [](const fs::path& d) { return fs::relative(copyWithMode(d, rw_r_r), fs::current_path()); },
     "CSP_RUNTIME_UNTRUSTED"},
    {"folder_writable_by_others",
     [](const fs::path& d) {
         const auto folder = d / "open";
         fs::create_directory(folder);
         fs::permissions(folder, fs::perms::all);
         return copyWithMode(folder, rw_r_r);
     },
     "CSP_RUNTIME_UNTRUSTED"},
    {"sticky_folder_of_root",
     [](const fs::path& d) {
         const auto folder = d / "shared";
         fs::create_directory(folder);
         fs::permissions(folder, fs::perms::all | fs::perms::sticky_bit);
         return copyWithMode(folder, rw_r_r);
     },
     nullptr},
    {"folder_of_another_user",
     [](const fs::path& d) {
         const auto folder = d / "theirs";
         fs::create_directory(folder);
         fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
         EXPECT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
         return copyWithMode(folder, rw_r_r);
     },
     "CSP_RUNTIME_UNTRUSTED"},
    {"trusted_copy", [](const fs::path& d) { return copyWithMode(d, rw_r_r); }, nullptr},
    // Not found through the descriptor's $ORIGIN: loaded by its checked place.
    {"helper_beside_it",
     [](const fs::path& d) {
         // Loaded by its path in the end, so no folder above it may be open to others.
         static std::unique_ptr<kesto::testing::TrustedFolder> vendor;
         vendor = std::make_unique<kesto::testing::TrustedFolder>(d / "vendor");
         return copySplit(vendor->path());
     },
     nullptr},
    // By its place only where nobody else may add or swap a name on the way.
    {"helper_beside_it_in_a_shared_folder",
     [](const fs::path& d) {
         const auto folder = d / "shared";
         fs::create_directory(folder);
         fs::permissions(folder, fs::perms::all | fs::perms::sticky_bit);
         return copySplit(folder);
     },
     "CSP_RUNTIME_UNAVAILABLE"},
    {"link_to_trusted_file",
     [](const fs::path& d) {
         const auto target = copyWithMode(d, rw_r_r);
         const auto link = d / "link.so";
         fs::create_symlink(target, link);
         return link;
     },
     nullptr},
};

class Loader : public ::testing::TestWithParam<LoaderCase> {};

TEST_P(Loader, WorkerReportsTheLoadOutcome) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the trust check's cases need files given to root and to others";
    }
    TempDir directory;
    const auto library = GetParam().prepare(directory.path());
    const auto outcome = run(
        {KESTO_SIGNER_PATH, "--crypto"},
        {{"KESTO_CSP_LIBRARY", library.string()}, {"SOFTCSP_STORE", (fixtures / "store").string()}},
        R"({"action":"certificates"})");
    const auto reply = parseJSON(outcome.out);
    if (GetParam().code == nullptr) {
        EXPECT_EQ(outcome.status, 0) << outcome.out;
        EXPECT_EQ(reply.at("certificates").size(), 4u) << outcome.out;
    } else {
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(reply.at("code"), GetParam().code) << outcome.out;
        EXPECT_EQ(reply.at("native"), "0x00000000");
    }
}

INSTANTIATE_TEST_SUITE_P(Files, Loader, ::testing::ValuesIn(loaderCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A failed load leaves nothing behind: each call tries again, and succeeds once the library is
// in place. Runs in a fresh process so that no earlier test has loaded the library.
TEST(LoaderRetry, EveryCallTriesAgainAfterAFailure) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            TempDir directory;
            ::setenv("KESTO_CSP_LIBRARY", (directory.path() / "absent.so").c_str(), 1);
            bool good = kst_crypto_ready() == 0 &&
                        std::strcmp(kst_crypto_error(), "CSP_NOT_INSTALLED") == 0 &&
                        kst_crypto_certificates(nullptr, nullptr) == 0 &&
                        std::strcmp(kst_crypto_error(), "CSP_NOT_INSTALLED") == 0;
            useSoftCSP();
            good = good && kst_crypto_ready() == 1 && kst_crypto_ready() == 1;
            std::exit(good ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace

/*
 * Supplies the tests with files, certificate stores and child processes. makeStore copies a
 * certificate, its key if there is one, and the root into a directory such as one owned by a
 * TempDir, and useSoftCSP publishes a store path through the environment. That environment is
 * inherited by programs started with run, which feeds stdin, collects stdout and reports the exit
 * code. openHandles asks the library already loaded in this process for its count, so it sees
 * nothing of what a child holds.
 */
#include "tests/worker/bridge_support.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/digest.hpp"

namespace kesto::test {

Bytes readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A failed open is recorded without stopping the test, and the caller then gets an empty
    // buffer.
    EXPECT_TRUE(in) << path;
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeBytes(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

std::string thumbprintOf(const fs::path& certificate) {
    const auto der = readBytes(certificate);
    const auto hash = sha1(der.data(), der.size());
    return toHex(hash.data(), hash.size(), true);
}

TempDir::TempDir() {
    std::random_device random;
    path_ = fs::path(KESTO_TEST_TMP) /
            ("bridge-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
    fs::create_directories(path_);
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would terminate the test program.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

fs::path makeStore(const fs::path& directory, const std::string& name,
                   const std::optional<std::string>& settings) {
    fs::create_directories(directory / "roots");
    const fs::path source = fixtures / "store";
    // copy_file throws when the target exists, and ca.cer is copied on every call, so each
    // directory can take only one makeStore call, even with different names.
    fs::copy_file(source / (name + ".cer"), directory / (name + ".cer"));
    if (fs::exists(source / (name + ".key"))) {
        fs::copy_file(source / (name + ".key"), directory / (name + ".key"));
    }
    fs::copy_file(source / "roots" / "ca.cer", directory / "roots" / "ca.cer");
    if (settings) {
        std::ofstream(directory / (name + ".json")) << *settings;
    }
    return directory;
}

Outcome run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::string& input) {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::close(in[0]);
        ::close(in[1]);
        ::close(out[0]);
        ::close(out[1]);
        for (const auto& [key, value] : env) {
            if (value.empty()) {
                ::unsetenv(key.c_str());
            } else {
                ::setenv(key.c_str(), value.c_str(), 1);
            }
        }
        std::vector<char*> args;
        for (const auto& arg : argv) {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        // execvp needs a null-terminated array. The pointers borrow from argv, which must hold at
        // least the program name.
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    if (!input.empty()) {
        EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    }
    ::close(in[1]);
    Outcome outcome;
    char buffer[65536];
    ssize_t count;
    // read returns 0 only once every write end of the pipe is closed, which is why the parent
    // closed its own copy first.
    while ((count = ::read(out[0], buffer, sizeof buffer)) > 0) {
        outcome.out.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // An exit code of 3 gives 3, a program that can't be executed gives 127, and death by a signal
    // gives -1.
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

long openHandles() {
    // RTLD_NOLOAD yields a handle only if the library is already loaded, but it still takes a
    // reference, which dlclose returns below.
    void* library = ::dlopen(softCSP.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr) {
        return 0; // not loaded: nothing can be held
    }
    auto count = reinterpret_cast<long (*)()>(::dlsym(library, "softcsp_open_handles"));
    const long result = count == nullptr ? -1 : count();
    ::dlclose(library);
    return result;
}

void useSoftCSP(const fs::path& store) {
    ::setenv("KESTO_CSP_LIBRARY", softCSP.c_str(), 1);
    ::setenv("SOFTCSP_STORE", store.c_str(), 1);
}

} // namespace kesto::test

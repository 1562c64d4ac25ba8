// The runner never takes the PIN as an argument, where every local user could read it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

extern char** environ;

namespace {

// Runs the runner with standard input from /dev/null; returns its exit status.
int runnerStatus(std::vector<std::string> words) {
    words.insert(words.begin(), KESTO_AGENT_RUNNER_PATH);
    std::vector<char*> argv;
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(AgentRunner, PairingRefusesAPinOnTheCommandLine) {
    EXPECT_EQ(runnerStatus({"pair", "123456", "12345678"}), 64);
}

TEST(AgentRunner, PairingWithoutAPinOnStandardInputIsRefused) {
    EXPECT_EQ(runnerStatus({"pair", "123456"}), 64);
}

} // namespace

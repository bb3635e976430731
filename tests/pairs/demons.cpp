/*
 * Starts a child process with posix_spawnp and later ends and reaps it by pid. The caller keeps
 * the pid and passes it back once.
 */
#include "pairs/demons.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

extern char** environ;

namespace essai {

pid_t lancer_demon(const std::vector<std::string>& args, const std::optional<std::vector<std::string>>& env,
                   const std::optional<std::string>& entree) {
    // These arrays borrow the characters of `args` and `env`, which outlive the spawn call.
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (env) {
        for (const auto& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
    }
    int tube[2] = {-1, -1};
    // Close-on-exec keeps the child from holding the pipe's write end, so it sees end of file once
    // the parent closes its own. The copy made on descriptor 0 does not carry that flag.
    if (entree && ::pipe2(tube, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (entree) posix_spawn_file_actions_adddup2(&actions, tube[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), env ? envp.data() : environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (entree) {
        ::close(tube[0]);
        if (pid > 0) {
            [[maybe_unused]] ssize_t n = ::write(tube[1], entree->data(), entree->size());
        }
        ::close(tube[1]);
    }
    return pid;
}

void arreter_demon(pid_t pid) {
    // A failed start gives -1, and kill(-1) would signal every process it may reach.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 300; ++i) {
        // This also reaps the child, so no zombie remains.
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

}  // namespace essai

// Launching the tool on systems with posix_spawn. Windows (CreateProcess with a hidden console
// and a merged pipe) is not built here; its stubs below fail the launch with a clear message.
#include "drive/tool_process.h"

#include <cerrno>
#include <system_error>

#if !defined(_WIN32)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace velmora::drive::os_process {

#if !defined(_WIN32)

Started start_merged(const std::vector<std::string>& command) {
    if (command.empty())
        throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                                "empty launch list");
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot create the output pipe");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif

    // The agent may block or handle signals for its own shutdown; the tool starts clean.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2})
        sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    for (const auto& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        throw std::system_error(rc, std::generic_category(), "cannot start " + command.front());
    }
    return {static_cast<int>(pid), fds[0]};
}

std::size_t read_output(int output, char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(output, buffer, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        // A read error ends the output like its end does: there is nothing more to log.
        if (errno != EINTR) return 0;
    }
}

void close_output(int output) {
    ::close(output);
}

void wait_for_exit(int pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

#else

Started start_merged(const std::vector<std::string>&) {
    throw std::system_error(std::make_error_code(std::errc::function_not_supported),
                            "launching is not supported on this platform");
}
std::size_t read_output(int, char*, std::size_t) {
    return 0;
}
void close_output(int) {}
void wait_for_exit(int) {}

#endif

}  // namespace velmora::drive::os_process

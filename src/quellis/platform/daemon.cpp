/*
 * Puts the calling process in the background by two forks around setsid, and throws with the text
 * of errno if a fork, setsid or chdir fails.
 */
#include "quellis/platform/daemon.hpp"

#include "quellis/errors.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace quellis {

namespace {
[[noreturn]] void fail(const char *step) {
    throw Error(std::string("Cannot detach the process (") + step + "): " + std::strerror(errno));
}
} // namespace

void detach_process() {
    // The parents leave by _exit, which flushes nothing, and the child's copy of pending text
    // would end in /dev/null.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid < 0)
        fail("fork");
    if (pid > 0)
        _exit(0);
    // setsid refuses a process group leader; a freshly forked child is not one.
    if (setsid() < 0)
        fail("setsid");
    // A second fork: the session leader exits, so the daemon can never reacquire a controlling terminal.
    pid = fork();
    if (pid < 0)
        fail("fork");
    if (pid > 0)
        _exit(0);
    if (chdir("/") != 0)
        fail("chdir");
    umask(022);
    std::signal(SIGTSTP, SIG_IGN);
    std::signal(SIGTTIN, SIG_IGN);
    std::signal(SIGTTOU, SIG_IGN);
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd >= 0) {
        dup2(null_fd, STDIN_FILENO);
        dup2(null_fd, STDOUT_FILENO);
        dup2(null_fd, STDERR_FILENO);
        // With a standard stream closed at the start, null_fd can itself be 0, 1 or 2 and must
        // stay open.
        if (null_fd > STDERR_FILENO)
            close(null_fd);
    }
}

} // namespace quellis

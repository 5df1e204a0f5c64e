#pragma once
// One run in a child process of its own, so that nothing the daemon keeps process-wide (the clock, signals, warnings
// said once) carries over from one run to the next, and runs go side by side on several cores. What the child
// writes back comes through a pipe.
//
//   ChildRun child = start_child_run("limit_timeline", [&] { return ChildResult{text, failed ? 3 : 0}; });
//   finish_child_run(child);        // child.output, child.ok; a child that died leaves why in child.ended
#include <fmt/format.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <string>

struct ChildResult {
    std::string text; // written back to the parent
    int status = 0;   // the child's exit status
};

struct ChildRun {
    pid_t pid = -1;
    int fd = -1;
    std::string output;
    bool ok = false;   // exited with status 0
    std::string ended; // how it ended when not so: "status 3", "signal Segmentation fault"
};

inline ChildRun start_child_run(const char *program, const std::function<ChildResult()> &work) {
    int fds[2];
    if (pipe(fds) != 0) {
        std::perror(program);
        std::exit(1);
    }
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror(program);
        std::exit(1);
    }
    if (pid == 0) {
        close(fds[0]);
        ChildResult result;
        try {
            result = work();
        } catch (const std::exception &e) {
            result = {fmt::format("{}: {}\n", program, e.what()), 1};
        }
        for (std::size_t done = 0; done < result.text.size();) {
            const ssize_t n = write(fds[1], result.text.data() + done, result.text.size() - done);
            if (n <= 0)
                _exit(1);
            done += static_cast<std::size_t>(n);
        }
        close(fds[1]);
        _exit(result.status);
    }
    close(fds[1]);
    return ChildRun{pid, fds[0], {}, false, {}};
}

inline void finish_child_run(ChildRun &child) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(child.fd, buffer, sizeof buffer);
        if (n > 0) {
            child.output.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
    close(child.fd);
    int status = 0;
    while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    child.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!child.ok)
        child.ended = WIFSIGNALED(status) ? std::string("signal ") + strsignal(WTERMSIG(status))
                                          : fmt::format("status {}", WEXITSTATUS(status));
}

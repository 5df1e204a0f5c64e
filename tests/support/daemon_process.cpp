/*
 * Starts the daemon with fork and execve, its output redirected into a pipe, and follows it until
 * it is reaped. A reader thread splits the pipe into lines, which the log queries read under the
 * same mutex. The exit status is collected in running(), which stop() and wait() build on, while
 * the destructor kills and reaps a child not yet seen to have ended.
 */
#include "support/daemon_process.hpp"

#include "support/binaries.hpp"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <stdexcept>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace quellis::testing {

using namespace std::chrono_literals;

std::string DaemonProcess::binary() {
    return project_binary("quellisd");
}

DaemonProcess::DaemonProcess(std::vector<std::string> args, Output output, std::function<void()> before_exec) {
    int fds[2];
    if (pipe(fds) != 0)
        throw std::runtime_error("pipe failed");
    std::string bin = binary();
    // Its state directory is a private one too, never the machine's.
    if (std::find(args.begin(), args.end(), "--state-dir") == args.end()) {
        args.push_back("--state-dir");
        args.push_back(_tmp.str() + "/state");
    }
    // Temporary files of the daemon go to a private directory, never the machine's /tmp. Built before the fork,
    // since the child may only call async-signal-safe functions.
    std::vector<std::string> env_s;
    // An inherited TMPDIR is left out so that the private one appended below is the only entry.
    for (char **e = environ; *e; ++e)
        if (std::string_view(*e).substr(0, 7) != "TMPDIR=")
            env_s.emplace_back(*e);
    env_s.push_back("TMPDIR=" + _tmp.str());
    std::vector<char *> envp;
    // Pointers are taken only once env_s is complete, because a growing vector would move its
    // strings and leave them dangling. The same holds for args and argv.
    for (auto &e : env_s)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char *> argv{bin.data()};
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    _pid = fork();
    if (_pid < 0)
        throw std::runtime_error("fork failed");
    if (_pid == 0) {
        int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, STDIN_FILENO);
        dup2(fds[1], STDOUT_FILENO);
        dup2(fds[1], STDERR_FILENO);
        close(fds[0]);
        close(fds[1]);
        if (before_exec)
            before_exec();
        execve(bin.c_str(), argv.data(), envp.data());
        // Reached only when execve fails. _exit skips the exit handlers and stream buffers copied
        // from the test process, and the failure shows up as status 127.
        _exit(127);
    }
    // While the parent held a write end of its own, read() would never report the end of the pipe
    // and the reader thread could not be joined.
    close(fds[1]);
    // With the read end gone too, the daemon's writes meet a broken pipe. No reader starts, so the
    // log stays empty.
    if (output == Output::Closed) {
        close(fds[0]);
        return;
    }
    _fd = fds[0];
    _reader = std::thread([this] { _drain(); });
}

// The order matters: the reader blocks in read() while the daemon holds the pipe open, so the
// child is ended before the join, and the descriptor is closed only when no thread reads it.
DaemonProcess::~DaemonProcess() {
    if (!_exited) {
        kill(_pid, SIGKILL);
        waitpid(_pid, nullptr, 0);
    }
    if (_reader.joinable())
        _reader.join();
    if (_fd >= 0)
        close(_fd);
}

int DaemonProcess::stop(int signal, std::chrono::milliseconds timeout) {
    if (running())
        kill(_pid, signal);
    return wait(timeout);
}

int DaemonProcess::wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!running())
            return _status;
        std::this_thread::sleep_for(20ms);
    }
    // One last look after the deadline, so an exit during the final sleep still counts and a zero
    // timeout still checks once.
    return running() ? -1 : _status;
}

void DaemonProcess::send(int signal) {
    kill(_pid, signal);
}

// waitpid hands out a child's status only once, so it is stored together with _exited and not
// asked for again. Exit code 3 gives 3; an end by SIGKILL (9) gives 137.
bool DaemonProcess::running() {
    int status = 0;
    if (!_exited && waitpid(_pid, &status, WNOHANG) == _pid) {
        _exited = true;
        _status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return !_exited;
}

int DaemonProcess::count(const std::string &text) const {
    return static_cast<int>(lines_with(text).size());
}

std::vector<std::string> DaemonProcess::lines_with(const std::string &text) const {
    std::lock_guard lock(_mutex);
    std::vector<std::string> out;
    for (const auto &line : _lines)
        if (line.find(text) != std::string::npos)
            out.push_back(line);
    return out;
}

std::string DaemonProcess::log() const {
    std::lock_guard lock(_mutex);
    std::string out;
    for (const auto &line : _lines)
        out += line + "\n";
    return out;
}

void DaemonProcess::_drain() {
    char buf[4096];
    std::string partial;
    for (;;) {
        ssize_t n = read(_fd, buf, sizeof buf);
        if (n <= 0)
            break;
        // A read can stop in the middle of a line: "ab\ncd" stores "ab" and keeps "cd" until the
        // rest arrives.
        partial.append(buf, static_cast<size_t>(n));
        for (auto pos = partial.find('\n'); pos != std::string::npos; pos = partial.find('\n')) {
            std::lock_guard lock(_mutex);
            _lines.push_back(partial.substr(0, pos));
            partial.erase(0, pos + 1);
        }
    }
}

bool eventually(const std::function<bool()> &condition, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition())
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return condition();
}

} // namespace quellis::testing

/*
 * Forks the simulator with stdout and stderr on one pipe, which a reader thread splits into lines.
 * The constructor polls those lines until one announces the port, and gives up when the child
 * exits or the time runs out. _mutex guards _lines and _partial, shared by the reader and the
 * callers. stop reaps the child, joins the reader and closes the pipe in that order, and runs
 * after a failed start as well as on destruction.
 */
#include "support/hubsim_process.hpp"

#include "support/binaries.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace quellis::testing {

namespace {
const std::string LISTENING = "listening on 127.0.0.1:";
}

std::string HubsimProcess::binary() {
    return project_binary("quellis-hubsim");
}

HubsimProcess::HubsimProcess(std::vector<std::string> args, std::chrono::milliseconds start_timeout) {
    std::string bin = binary();
    if (bin.empty())
        throw std::runtime_error("quellis-hubsim not found");
    bool has_port = false;
    for (auto &a : args)
        has_port = has_port || a == "--port" || a.rfind("--port=", 0) == 0;
    // Port 0 lets the system pick a free port, so parallel runs do not collide; the real one is
    // read from the output.
    if (!has_port) {
        args.push_back("--port");
        args.push_back("0");
    }
    int fds[2];
    if (pipe(fds) != 0)
        throw std::runtime_error("pipe failed");
    _pid = fork();
    if (_pid < 0)
        throw std::runtime_error("fork failed");
    if (_pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        dup2(fds[1], STDERR_FILENO);
        close(fds[0]);
        close(fds[1]);
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(bin.c_str()));
        for (auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(bin.c_str(), argv.data());
        // Reached only when execv fails; _exit skips the exit handlers and stream buffers copied
        // from the parent.
        _exit(127);
    }
    // With the parent's write end open, read would never report end of file and the join in stop
    // would hang.
    close(fds[1]);
    _fd = fds[0];
    _reader = std::thread([this] { _drain(); });

    auto deadline = std::chrono::steady_clock::now() + start_timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard lock(_mutex);
            for (auto &l : _lines)
                if (l.rfind(LISTENING, 0) == 0) {
                    _port = std::stoi(l.substr(LISTENING.size()));
                    return;
                }
        }
        int status = 0;
        if (waitpid(_pid, &status, WNOHANG) == _pid) {
            // The child is reaped now, so stop must not signal a pid the system may have given to
            // another process.
            _exited = true;
            _status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::string out;
    for (auto &l : lines())
        out += "\n  " + l;
    stop();
    throw std::runtime_error("quellis-hubsim did not report its port:" + out);
}

void HubsimProcess::_drain() {
    char buf[4096];
    for (;;) {
        ssize_t n = read(_fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        std::lock_guard lock(_mutex);
        // A read can end inside a line: "ab\ncd" stores "ab" and keeps "cd" for the next read.
        _partial.append(buf, static_cast<std::size_t>(n));
        std::size_t pos;
        while ((pos = _partial.find('\n')) != std::string::npos) {
            _lines.push_back(_partial.substr(0, pos));
            _partial.erase(0, pos + 1);
        }
    }
    std::lock_guard lock(_mutex);
    if (!_partial.empty())
        _lines.push_back(_partial);
    _partial.clear();
}

int HubsimProcess::stop(std::chrono::milliseconds timeout) {
    if (_pid > 0 && !_exited) {
        kill(_pid, SIGTERM);
        auto deadline = std::chrono::steady_clock::now() + timeout;
        int status = 0;
        for (;;) {
            if (waitpid(_pid, &status, WNOHANG) == _pid) {
                _status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                kill(_pid, SIGKILL);
                waitpid(_pid, &status, 0);
                _status = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        _exited = true;
    }
    // The reader ends once the pipe's write end is closed, and the descriptor is closed only after
    // the join because _drain still reads from it.
    if (_reader.joinable())
        _reader.join();
    if (_fd >= 0) {
        close(_fd);
        _fd = -1;
    }
    return _status;
}

HubsimProcess::~HubsimProcess() {
    stop();
}

std::vector<std::string> HubsimProcess::lines() const {
    std::lock_guard lock(_mutex);
    return _lines;
}

} // namespace quellis::testing

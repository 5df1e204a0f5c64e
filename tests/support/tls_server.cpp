/*
 * Runs the openssl command twice as a child process: once to completion to write the key and
 * certificate, then as the server, whose output comes back through a pipe. A reader thread splits
 * that output into lines under the mutex, while the constructor polls copies of them until one
 * names the port. The thread goes on draining afterwards, so the server cannot block on a full
 * pipe. Destruction ends the child first, because the reader stops only when the pipe reaches its
 * end.
 */
#include "support/tls_server.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace quellis::testing {

namespace {

const std::string ACCEPT = "ACCEPT 127.0.0.1:";

// The executable `name` on PATH; "" when it is nowhere.
std::string on_path(const std::string &name) {
    const char *path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (std::size_t start = 0; start <= dirs.size();) {
        // Without a further colon the end is clamped to the size, and start then passes it: for
        // "/usr/bin:/bin" start goes 0, 9, 14 and the loop ends.
        const auto end = std::min(dirs.find(':', start), dirs.size());
        const std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return "";
}

// Runs `args` (the first is looked up on PATH, before the fork) with the given standard output and error; the
// child's pid.
pid_t spawn(std::vector<std::string> args, int out_fd) {
    args[0] = on_path(args[0]);
    if (args[0].empty())
        throw std::runtime_error("the openssl command is not installed (scripts/setup installs it)");
    // Built before the fork, so the child allocates nothing: another thread of the test could hold
    // the allocator's lock at that moment. The pointers lead into args, which must stay unchanged
    // until execv.
    std::vector<char *> argv;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, STDIN_FILENO);
        dup2(out_fd >= 0 ? out_fd : null_fd, STDOUT_FILENO);
        dup2(out_fd >= 0 ? out_fd : null_fd, STDERR_FILENO);
        execv(argv[0], argv.data());
        // Reached only when execv fails; _exit skips the exit handlers and stream buffers copied
        // from the test process.
        _exit(127);
    }
    return pid;
}

// The exit code, or -1 for a child ended by a signal, so that a caller testing for 0 sees both as
// failure.
int wait_for(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

TlsServer::TlsServer() {
    const std::string key = (_dir / "key.pem").string();
    // A key and a certificate of its own, valid for the loopback address only.
    const int made = wait_for(spawn({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                     "-nodes", "-keyout", key, "-out", certificate_file(), "-days", "2", "-subj",
                                     "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
                                    -1));
    if (made != 0)
        throw std::runtime_error("openssl could not make a certificate (is the openssl command installed?)");

    int fds[2];
    if (pipe(fds) != 0)
        throw std::runtime_error("pipe failed");
    _pid = spawn({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", certificate_file(), "-key", key, "-www"},
                 fds[1]);
    // With the parent's write end left open, the reader would never see the end of the pipe and
    // the join in the destructor would hang.
    close(fds[1]);
    _fd = fds[0];
    _reader = std::thread([this] { _drain(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto &line : _lines_copy())
            if (line.rfind(ACCEPT, 0) == 0) {
                _port = std::stoi(line.substr(ACCEPT.size()));
                return;
            }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::string out;
    for (const auto &line : _lines_copy())
        out += "\n  " + line;
    throw std::runtime_error("openssl s_server did not report its port:" + out);
}

TlsServer::~TlsServer() {
    if (_pid > 0) {
        kill(_pid, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        int status = 0;
        // WNOHANG returns 0 while the child still runs; its pid means it has ended and been
        // reaped.
        while (waitpid(_pid, &status, WNOHANG) != _pid) {
            if (std::chrono::steady_clock::now() >= deadline) {
                kill(_pid, SIGKILL);
                waitpid(_pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // Joined before the descriptor is closed, since the thread may still be reading from it.
    if (_reader.joinable())
        _reader.join();
    if (_fd >= 0)
        close(_fd);
}

std::string TlsServer::url() const {
    return "https://127.0.0.1:" + std::to_string(_port) + "/";
}

std::vector<std::string> TlsServer::_lines_copy() const {
    std::lock_guard lock(_mutex);
    return _lines;
}

void TlsServer::_drain() {
    char buf[4096];
    for (;;) {
        const ssize_t n = read(_fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // Taken after the read, so a silent server does not keep _lines_copy() waiting.
        std::lock_guard lock(_mutex);
        _partial.append(buf, static_cast<std::size_t>(n));
        // A read can end in mid-line: the rest waits in _partial for its newline, so a port number
        // is never parsed half received.
        for (std::size_t pos; (pos = _partial.find('\n')) != std::string::npos;) {
            _lines.push_back(_partial.substr(0, pos));
            _partial.erase(0, pos + 1);
        }
    }
}

} // namespace quellis::testing

#pragma once
// Runs the quellis-hubsim executable as a child process on a free loopback port, for end-to-end
// tests: starts it, learns the port from its first line, keeps its output, stops it (SIGTERM, then
// SIGKILL) when the object goes.
#include <chrono>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace quellis::testing {

class HubsimProcess {
public:
    // `args` go after the executable's name; "--port 0" is added unless a port is given. Throws
    // std::runtime_error when the binary is missing or does not report its port within `start_timeout`.
    explicit HubsimProcess(std::vector<std::string> args = {},
                           std::chrono::milliseconds start_timeout = std::chrono::seconds(10));
    ~HubsimProcess();
    HubsimProcess(const HubsimProcess &) = delete;
    HubsimProcess &operator=(const HubsimProcess &) = delete;

    // The quellis-hubsim executable (see project_binary), or "" when it is not there.
    static std::string binary();

    int port() const { return _port; }
    pid_t pid() const { return _pid; }
    // Sends SIGTERM and waits up to `timeout` for the exit; returns the exit status (-1: killed).
    int stop(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Every line written to stdout and stderr so far.
    std::vector<std::string> lines() const;

private:
    void _drain();
    pid_t _pid = -1;
    int _fd = -1;
    int _port = 0;
    int _status = 0;
    bool _exited = false;
    std::thread _reader;
    mutable std::mutex _mutex;
    std::vector<std::string> _lines;
    std::string _partial;
};

} // namespace quellis::testing

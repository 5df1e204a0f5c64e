#pragma once
// quellisd as a child process for end-to-end tests: started in the foreground with its own private state
// directory and TMPDIR, its standard error collected line by line (or both output streams on a pipe that nobody
// reads, closed at once), stopped with a signal, killed when the object goes.
#include "support/temp_dir.hpp"

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace quellis::testing {

class DaemonProcess {
public:
    enum class Output { Collected, Closed };
    // `args` go after the executable's name; "--state-dir" is added (a private one) unless given. `before_exec`, when
    // given, runs in the child just before the daemon is started there (after fork: system calls only).
    explicit DaemonProcess(std::vector<std::string> args, Output output = Output::Collected,
                           std::function<void()> before_exec = {});
    ~DaemonProcess();
    DaemonProcess(const DaemonProcess &) = delete;
    DaemonProcess &operator=(const DaemonProcess &) = delete;

    // The quellisd executable (see project_binary), or "" when it is not there.
    static std::string binary();

    // Sends the signal and waits for the exit; the exit status, or -1 when it did not end in time.
    // A process that has ended already answers its status (128 + the signal when a signal ended it).
    int stop(int signal, std::chrono::milliseconds timeout);
    // Waits up to `timeout` for the process to end by itself; its status, or -1 when it still runs.
    int wait(std::chrono::milliseconds timeout);
    void send(int signal);
    bool running();
    // How many log lines contain the text.
    int count(const std::string &text) const;
    // The log lines that contain the text.
    std::vector<std::string> lines_with(const std::string &text) const;
    std::string log() const;
    // The process's private temporary directory (its TMPDIR; the default state directory lies below it).
    const TempDir &tmp() const { return _tmp; }

private:
    void _drain();
    TempDir _tmp{"quellisd-e2e"};
    pid_t _pid = -1;
    int _fd = -1;
    bool _exited = false;
    int _status = -1;
    std::thread _reader;
    mutable std::mutex _mutex;
    std::vector<std::string> _lines;
};

// Polls `condition` every 50 ms until it holds or `timeout` has passed; its last answer.
bool eventually(const std::function<bool()> &condition, std::chrono::milliseconds timeout);

} // namespace quellis::testing

// scripts/demo as a person runs it: in a terminal, stopped with Ctrl-C. The terminal signals every process of its
// foreground group; the demo stops the daemon first, which hands the devices back to the simulated household while
// that is still there, then the household, and ends with the daemon's status 0. The demo runs the executables of
// this build (QUELLIS_DEMO_BIN_DIR) instead of building its own.
#include "support/daemon_process.hpp"
#include "support/hubsim_process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {
namespace demo_test {

using quellis::testing::DaemonProcess;
using quellis::testing::HubsimProcess;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The demo script in a terminal of its own (a pseudo-terminal), its output collected as the terminal shows it.
class DemoInATerminal {
public:
    DemoInATerminal(const std::string &script, const std::string &bin_dir) {
        _pid = forkpty(&_master, nullptr, nullptr, nullptr);
        if (_pid == 0) {
            setenv("QUELLIS_DEMO_BIN_DIR", bin_dir.c_str(), 1);
            setenv("QUELLIS_DEMO_REPORT_EVERY", "1", 1);
            execlp("bash", "bash", script.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
    }
    ~DemoInATerminal() {
        if (_pid > 0 && !_exited) {
            // The script's own way out stops what it started; whatever is left then goes with its group.
            kill(_pid, SIGTERM);
            if (!wait_for_exit(10s)) {
                kill(-_pid, SIGKILL);
                waitpid(_pid, &_status, 0);
            }
        }
        if (_master >= 0)
            close(_master);
    }
    DemoInATerminal(const DemoInATerminal &) = delete;
    DemoInATerminal &operator=(const DemoInATerminal &) = delete;

    bool started() const { return _pid > 0 && _master >= 0; }
    // Reads what the terminal shows until `text` appears `times` times after `from`, or the time is up.
    bool read_until(const std::string &text, std::chrono::milliseconds timeout, int times = 1, std::size_t from = 0) {
        const auto end = Clock::now() + timeout;
        while (count(text, from) < times) {
            if (Clock::now() >= end || !_read_some(end))
                return false;
        }
        return true;
    }
    int count(const std::string &text, std::size_t from = 0) const {
        int n = 0;
        for (auto at = _out.find(text, from); at != std::string::npos; at = _out.find(text, at + text.size()))
            ++n;
        return n;
    }
    // Types a character as a person at the keyboard does.
    void type(char c) { ASSERT_EQ(write(_master, &c, 1), 1); }
    // Reads to the end of the output and waits for the script; its exit status, or -1 when it did not end in time.
    int finish(std::chrono::milliseconds timeout) {
        const auto end = Clock::now() + timeout;
        while (_read_some(end)) {
        }
        if (!wait_for_exit(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now())))
            return -1;
        return WIFEXITED(_status) ? WEXITSTATUS(_status) : 128 + WTERMSIG(_status);
    }
    const std::string &output() const { return _out; }

private:
    // False at the end of the output (every holder of the terminal has gone) or when the time is up.
    bool _read_some(Clock::time_point end) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd p{_master, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left, 200)));
        if (ready < 0 && errno != EINTR)
            return false;
        if (ready <= 0)
            return true;
        char buffer[4096];
        const ssize_t n = read(_master, buffer, sizeof buffer);
        if (n <= 0)
            return n < 0 && errno == EINTR;
        _out.append(buffer, static_cast<std::size_t>(n));
        return true;
    }
    bool wait_for_exit(std::chrono::milliseconds timeout) {
        const auto end = Clock::now() + timeout;
        while (!_exited) {
            const pid_t r = waitpid(_pid, &_status, WNOHANG);
            if (r == _pid)
                _exited = true;
            else if (r < 0 || Clock::now() >= end)
                return _exited;
            else
                std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    pid_t _pid = -1;
    int _master = -1;
    int _status = 0;
    bool _exited = false;
    std::string _out;
};

TEST(Demo, CtrlCStopsTheDaemonWhichHandsTheHouseBackThenTheHouseholdAndEndsWithStatusZero) {
    if (DaemonProcess::binary().empty() || HubsimProcess::binary().empty())
        GTEST_SKIP() << "quellisd or quellis-hubsim not built";
    const std::string script =
        (std::filesystem::path(QUELLIS_SCENARIO_DIR) / ".." / ".." / "scripts" / "demo").lexically_normal().string();
    DemoInATerminal demo(script, std::filesystem::path(DaemonProcess::binary()).parent_path().string());
    ASSERT_TRUE(demo.started());

    // The first cycle has run (its rescheduling applied a schedule) and the household shows its lines.
    ASSERT_TRUE(demo.read_until("Applied new schedule", 60s)) << demo.output();
    const std::size_t running = demo.output().size();
    ASSERT_TRUE(demo.read_until("[household] ", 30s, 2, running)) << demo.output();
    EXPECT_EQ(demo.count("Building"), 0) << "nothing is built with QUELLIS_DEMO_BIN_DIR";
    // A summer day's sun and every controlled device in the household's line.
    for (const char *part :
         {"(sun 21 Jun 11:", "| PV ", "| battery ", "| heat pump ", "| heating rod ", "| switches ", "| car "})
        EXPECT_GT(demo.count(part, running), 0) << part;

    demo.type('\x03');
    const int status = demo.finish(30s);
    const std::string &out = demo.output();
    EXPECT_EQ(status, 0) << out;
    const auto handing = out.find("Handing the devices back to the hub");
    const auto interrupted = out.find("Interrupted by user. Exiting gracefully...");
    const auto exited = out.find("quellisd exited with status 0");
    ASSERT_NE(handing, std::string::npos) << out;
    ASSERT_NE(interrupted, std::string::npos) << out;
    ASSERT_NE(exited, std::string::npos) << out;
    EXPECT_LT(handing, interrupted);
    EXPECT_LT(interrupted, exited);
    // The hand-back reached the household: nothing was cut short.
    EXPECT_EQ(out.find("Clean-up cut short"), std::string::npos) << out;
    EXPECT_EQ(out.find("connection to the hub failed"), std::string::npos) << out;
    // The household stopped after the daemon, with its last line: the charge point off.
    const auto last = out.rfind("[household] ");
    ASSERT_NE(last, std::string::npos);
    EXPECT_GT(last, exited) << out;
    EXPECT_NE(out.find("| car 0.00 kW", last), std::string::npos) << out.substr(last);
}

} // namespace demo_test
} // namespace

#include "quellis/platform/interrupt.hpp"

#include "quellis/errors.hpp"
#include "quellis/logging_helpers.hpp"
#include "quellis/platform/clock.hpp"

#include <fmt/format.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <optional>

namespace quellis {

namespace {
volatile std::sig_atomic_t interrupted = 0;
volatile std::sig_atomic_t hangup = 0;

// The monotonic time at which the clean-up on the way out is cut short, and its bound, while a StopBound lives.
std::optional<double> stop_deadline;
double stop_bound_s = 0;

// The monotonic time at which the last stop was taken as an interrupt; forgotten when a clean-up ends.
std::optional<double> stop_taken_at;
// A signal this soon after the stop was taken belongs to it: a service manager or a wrapper that signals the process
// group sends it more than once, milliseconds apart.
constexpr double SAME_STOP_S = 1.0;

// Readable while a stop signal is noted and no wait has taken it in since (-1 until first needed).
volatile std::sig_atomic_t wake_fd = -1;

int stop_wake_fd() {
    static const int fd = [] {
        const int created = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        wake_fd = created;
        return created;
    }();
    return fd;
}

void note_stop() {
    interrupted = 1;
    const int fd = wake_fd;
    if (fd >= 0) {
        const int saved = errno; // a handler must leave errno as it found it
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(fd, &one, sizeof one);
        errno = saved;
    }
}

// Empties the descriptor (one read, only when a stop was noted).
void drain_wake_fd() {
    const int fd = wake_fd;
    std::uint64_t count = 0;
    if (fd >= 0) [[maybe_unused]]
        const auto got = ::read(fd, &count, sizeof count);
}

// Consumes a noted stop. The descriptor is emptied first: a signal in between leaves it readable with no stop
// noted, which a wait takes for a spurious wake-up and waits on, never a noted stop that no wait sees.
void take_stop() {
    drain_wake_fd();
    interrupted = 0;
}

extern "C" void on_stop_signal(int) {
    note_stop();
}

extern "C" void on_sighup(int) {
    hangup = 1;
}

void install(int signal, void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(signal, &sa, nullptr);
}
} // namespace

void install_interrupt_handler() {
    stop_wake_fd();
    install(SIGINT, on_stop_signal);
    install(SIGTERM, on_stop_signal);
    install(SIGHUP, on_sighup);
    install(SIGPIPE, SIG_IGN);
    // A file-size limit below a file the daemon writes fails that write (EFBIG), which is reported and cleaned up,
    // instead of ending the process half way through it.
    install(SIGXFSZ, SIG_IGN);
}

bool interrupt_requested() {
    return interrupted != 0;
}

StopBound::StopBound(double seconds) {
    stop_bound_s = seconds;
    stop_deadline = process_clock().monotonic() + seconds;
}

StopBound::~StopBound() {
    stop_deadline.reset();
    stop_taken_at.reset();
}

std::optional<double> stop_bound_left_s() {
    if (!stop_deadline)
        return std::nullopt;
    return std::max(0.0, *stop_deadline - process_clock().monotonic());
}

void check_stop_bound() {
    if (!stop_deadline)
        return;
    if (interrupted) {
        take_stop();
        const double now = process_clock().monotonic();
        // The first stop during a clean-up that an error began is the stop asked for: the clean-up goes on. (A stop
        // taken "later" than now was taken on another clock, in tests: it is no stop of this clean-up.)
        if (!stop_taken_at || now < *stop_taken_at)
            stop_taken_at = now;
        else if (now - *stop_taken_at >= SAME_STOP_S)
            throw CleanupCut{"a further stop signal"};
    }
    if (process_clock().monotonic() >= *stop_deadline)
        throw CleanupCut{fmt::format("the bound of {} s", stop_bound_s)};
}

void check_interrupt() {
    if (hangup) {
        hangup = 0;
        get_logger("quellis").warning("Received SIGHUP; ignored. The settings are read at start only: restart "
                                      "quellisd to apply changed settings.");
    }
    if (stop_deadline) {
        check_stop_bound();
        return;
    }
    if (interrupted) {
        take_stop();
        stop_taken_at = process_clock().monotonic();
        throw KeyboardInterrupt{};
    }
}

void request_interrupt() {
    stop_wake_fd();
    note_stop();
}

bool wait_unless_stopped(double seconds) {
    const int fd = stop_wake_fd();
    Clock &clock = process_clock();
    const double until = clock.monotonic() + seconds;
    for (double left = seconds;; left = until - clock.monotonic()) {
        if (!clock.sleep_or_wake(left, fd))
            return false;
        // The signal stays noted for check_interrupt(); the descriptor is emptied so that the next wait waits again.
        drain_wake_fd();
        if (interrupted)
            return true;
    }
}

} // namespace quellis

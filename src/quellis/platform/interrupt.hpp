#pragma once
// SIGINT and SIGTERM as a keyboard interrupt at a safe point. The signal handler only notes the signal; the
// main loop and every long wait call check_interrupt(), which throws quellis::KeyboardInterrupt there, so
// the interrupt does not land in the middle of a cycle's hub writes. A hub call whose answer is overdue
// (hubkit's interruption point) calls it too, so a hub that does not answer cannot hold the interrupt up.
// main catches it, logs "Interrupted by user. Exiting gracefully..." and ends with status 0. A service
// manager stops the daemon with SIGTERM, a user with Ctrl-C: both end it the same way.
//
// The stop signals also wake a wait_unless_stopped() at once: the handler writes to an eventfd that the wait polls.
//
// SIGHUP is noted and logged at the next safe point, and otherwise ignored: the settings are read only at
// start. SIGPIPE is ignored, so a closed standard error (a reader that went away) costs the log lines and
// not the daemon; the write fails instead. SIGXFSZ is ignored too: a write beyond the file-size limit fails
// (EFBIG) and is reported as the failed write it is.
//
// On the way out of the process the devices are handed back to the hub within a bound (StopBound). While one
// lives, a further SIGINT or SIGTERM, or the bound passing, cuts that clean-up short: check_interrupt() and
// check_stop_bound() throw CleanupCut then. A signal less than a second after the stop that started the way out was
// taken is that same stop (a service manager or a wrapper signalling the process group sends it more than once), not
// a further one. On a way out that an error began, the first stop signal is the stop: only one after it cuts short.

#include <optional>
#include <string>

namespace quellis {

// Thrown when the clean-up on the way out has to stop; not a std::exception, so no catch-all for errors takes it.
struct CleanupCut {
    std::string reason; // "a further stop signal", "the 5 s bound"
};

// Bounds the clean-up on the way out to `seconds` of the process clock's monotonic time, from its construction to
// its destruction. Not nested.
class StopBound {
public:
    explicit StopBound(double seconds);
    ~StopBound();
    StopBound(const StopBound &) = delete;
    StopBound &operator=(const StopBound &) = delete;
};

// While a StopBound lives: the seconds left of its bound (0 once it has passed); none without one.
std::optional<double> stop_bound_left_s();

// While a StopBound lives: throws CleanupCut when the bound has passed, or when a SIGINT or SIGTERM arrived a second
// or more after the stop taken last. Else nothing: a signal of the same stop is taken and dropped, and the first one
// when no stop was taken (the way out began with an error) is taken as the stop.
void check_stop_bound();

// Installs the handlers of SIGINT, SIGTERM and SIGHUP and ignores SIGPIPE and SIGXFSZ (idempotent).
void install_interrupt_handler();
// True when SIGINT or SIGTERM arrived and has not been consumed by check_interrupt().
bool interrupt_requested();
// Logs a SIGHUP that arrived since the last call; throws KeyboardInterrupt once for each SIGINT or SIGTERM
// that arrived since the last call. While a StopBound lives, check_stop_bound() instead.
void check_interrupt();
// Notes an interrupt as if SIGINT had arrived (tests).
void request_interrupt();

// Waits `seconds` on the process clock in one wait, which a SIGINT or SIGTERM ends at once, also one that arrived
// before the wait and was not consumed yet. Answers true when a stop signal ended it early; the signal stays to be
// consumed by check_interrupt().
bool wait_unless_stopped(double seconds);

} // namespace quellis

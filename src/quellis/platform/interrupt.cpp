#include "quellis/platform/interrupt.hpp"

#include "quellis/errors.hpp"
#include "quellis/logging_helpers.hpp"
#include "quellis/platform/clock.hpp"

#include <fmt/format.h>

#include <csignal>
#include <optional>

namespace quellis {

namespace {
volatile std::sig_atomic_t interrupted = 0;
volatile std::sig_atomic_t hangup = 0;

// The monotonic time at which the clean-up on the way out is cut short, and its bound, while a StopBound lives.
std::optional<double> stop_deadline;
double stop_bound_s = 0;

extern "C" void on_stop_signal(int) {
    interrupted = 1;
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
    install(SIGINT, on_stop_signal);
    install(SIGTERM, on_stop_signal);
    install(SIGHUP, on_sighup);
    install(SIGPIPE, SIG_IGN);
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
}

void check_stop_bound() {
    if (!stop_deadline)
        return;
    if (interrupted) {
        interrupted = 0;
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
        interrupted = 0;
        throw KeyboardInterrupt{};
    }
}

void request_interrupt() {
    interrupted = 1;
}

} // namespace quellis

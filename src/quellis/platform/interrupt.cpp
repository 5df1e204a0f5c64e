#include "quellis/platform/interrupt.hpp"

#include "quellis/errors.hpp"

#include <csignal>

namespace quellis {

namespace {
volatile std::sig_atomic_t interrupted = 0;

extern "C" void on_sigint(int) {
    interrupted = 1;
}
} // namespace

void install_interrupt_handler() {
    struct sigaction sa {};
    sa.sa_handler = on_sigint;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
}

bool interrupt_requested() {
    return interrupted != 0;
}

void check_interrupt() {
    if (interrupted) {
        interrupted = 0;
        throw KeyboardInterrupt{};
    }
}

void request_interrupt() {
    interrupted = 1;
}

} // namespace quellis

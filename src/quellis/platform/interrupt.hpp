#pragma once
// SIGINT as a keyboard interrupt at a safe point. The signal handler only notes the signal; the main
// loop (and any long wait) calls check_interrupt(), which throws quellis::KeyboardInterrupt there, so
// the interrupt never lands in the middle of a hub write or a state update. main catches it, logs
// "Interrupted by user. Exiting gracefully..." and ends with status 0.

namespace quellis {

// Installs the SIGINT handler (idempotent).
void install_interrupt_handler();
// True when SIGINT arrived and has not been consumed by check_interrupt().
bool interrupt_requested();
// Throws KeyboardInterrupt once for each SIGINT that arrived since the last call.
void check_interrupt();
// Notes an interrupt as if SIGINT had arrived (tests).
void request_interrupt();

} // namespace quellis

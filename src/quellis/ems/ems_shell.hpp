#pragma once
// The interactive debugging shell of --init-interpreter: a small command shell on the terminal, opened once
// after the EMS has initialised. It lists the devices with their states, the controllers, the configuration
// and the schedules; `exit` returns to the daemon, which goes on where it stopped.
#include <ostream>
#include <string>

namespace quellis {

class EMS;

// Runs the shell on the terminal until the user leaves it (`exit`, `quit` or end of input). Refused with a
// warning when standard input is not a terminal, so a daemon without one never waits for input.
void run_debug_shell(EMS &ems);

// Executes one command line against the EMS, writing its answer to `out`. Returns false when the line asks to
// leave the shell.
bool debug_shell_command(EMS &ems, const std::string &line, std::ostream &out);

} // namespace quellis

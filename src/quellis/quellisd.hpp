#pragma once
// The daemon's entry: the version, the logging set-up and the hand-over to the start-up sequence. Includes the
// options and the start-up sequence, so one include gives the whole daemon.
#include "quellis/options.hpp"
#include "quellis/startup.hpp"

#include <cstdio>
#include <functional>
#include <iostream>
#include <string>

namespace quellis {

// The program's version text, fixed when it is built.
std::string version();
// Writes the version and a line end to standard output.
void print_version(std::ostream &out = std::cout);

// Sets up logging from the options: with --list-log-filters, writes the names of the known "quellis..."
// loggers to `out` and throws ProcessExit{0}; otherwise installs the one handler on the daemon logger
// "quellis" (writing to `stream`) with the level from `loglevel` and the whitelist from --log-filters.
// An unknown level text is reported with a WARNING and WARNING is used.
void prepare_logger(const Args &args, std::FILE *stream = stderr, std::ostream &out = std::cout);

// What main does once logging is set up: writes the start-up warnings, installs the signal handlers,
// detaches unless --no-daemon (logging then goes to syslog) and calls the runner. A KeyboardInterrupt out
// of the runner is logged as "Interrupted by user. Exiting gracefully..." and gives status 0; every other
// error passes on. The runner is run_main; tests pass their own.
int serve(Args &args, const std::function<void(const Args &)> &runner = run_main);

// The daemon's entry point: parses options, sets up logging, runs the passes. Returns the exit status.
int main(int argc, char **argv);

} // namespace quellis

#pragma once
// The daemon's entry: options from the command line, the configuration files and QUELLIS_LOGLEVEL,
// the version, the logging set-up, and the hand-over to the start-up sequence.
#include "quellis/ems/ems.hpp"

#include <cstdio>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace quellis {

// The parsed options. Passwords live here and nowhere else: nothing logs or prints this record.
struct Args {
    std::optional<std::string> config;
    std::string host;
    std::optional<int> port;
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::optional<std::string> opti_user;
    std::optional<std::string> opti_password;
    bool no_daemon = false;
    bool init_interpreter = false;
    // "DEBUG" or "INFO" from -d/-v (the later wins), else QUELLIS_LOGLEVEL as given, else "WARNING".
    std::string loglevel = "WARNING";
    bool print_version = false;
    bool list_log_filters = false;
    std::vector<std::string> log_filters;
    bool test_forecast = false;
    std::string forecast_file = "test_forecast_file.csv";

    // Warnings found while reading the configuration files, written once logging is set up.
    std::vector<std::string> startup_warnings;
};

// What the option parsing takes from the process's environment.
struct Environment {
    std::optional<std::string> quellis_loglevel;   // QUELLIS_LOGLEVEL, when set and not empty
    std::vector<std::string> default_config_files; // read in this order when they exist
    uid_t daemon_uid = ::geteuid();                // the user a configuration file may belong to, besides root

    // "/etc/quellis/quellis.conf", then ".quellis.conf" in the home directory; QUELLIS_LOGLEVEL.
    static Environment from_process();
};

inline constexpr const char *SYSTEM_CONFIG_FILE = "/etc/quellis/quellis.conf";
inline constexpr const char *USER_CONFIG_FILE = ".quellis.conf";

// Parses the arguments (without the program name) together with the configuration files: the default
// files in order, then the file named by -c/--config. A later file wins over an earlier one and the
// command line wins over every file. Writes help to `out` and errors (with the usage) to `err`, then
// throws ProcessExit: status 0 after --help, 2 for a rejected command line (no host, --version included;
// an empty host; a port outside 1-65535) or a configuration file that cannot be read or parsed. Files must
// be regular files of at most 1 MiB; --config, --version and --list-log-filters are refused in them.
Args parse_args(const std::vector<std::string> &arguments, const Environment &env, std::ostream &out = std::cout,
                std::ostream &err = std::cerr);

// The program's version text, fixed when it is built.
std::string version();
// Writes the version and a line end to standard output.
void print_version(std::ostream &out = std::cout);

// Sets up logging from the options: with --list-log-filters, writes the names of the known "quellis..."
// loggers to `out` and throws ProcessExit{0}; otherwise installs the one handler on the daemon logger
// "quellis" (writing to `stream`) with the level from `loglevel` and the whitelist from --log-filters.
// An unknown level text is reported with a WARNING and WARNING is used.
void prepare_logger(const Args &args, std::FILE *stream = stderr, std::ostream &out = std::cout);

// Runs the daemon with the parsed options (the start-up sequence). Returns or throws when it ends.
void run_main(const Args &args);

// The hub port when none is given: the websocket default.
inline constexpr int DEFAULT_HUB_PORT = 80;

// What the start-up sequence takes from outside besides the options (tests hand in the simulated hub).
struct RunnerHooks {
    // Builds the hub client of each pass; empty: a HubLink.
    HubFactory hub_factory;
    // Called in each pass when the devices and controllers are registered, just before the main loop runs.
    std::function<void(EMS &)> before_run;
    // Called after each pass has cleaned up, with the number of passes run so far; may throw to stop.
    std::function<void(int passes)> after_pass;
    // Where each pass's EMS deletes cached PV forecasts; empty: the EMS's own default.
    std::string pv_forecast_cache_dir;
};

// The start-up sequence: passes without end, each with a fresh EMS (connect, wait for usable use cases,
// create and register devices and controllers, run the main loop, clean up). Ends only by an error, a keyboard
// interrupt or the EMS ending the process.
void runner(const Args &args, const RunnerHooks &hooks = {});
// One pass of the start-up sequence, up to and including the clean-up.
void run_pass(const Args &args, const RunnerHooks &hooks = {});
// Returns once the hub's enabled use cases contain a usable combination; re-reads the configuration every 0.5 s.
void wait_for_use_cases(TervalonEnergyConfigHandler &tervalon_config);

// Diagnostic: one DEBUG record "name: value" on the daemon logger for every data attribute of the configuration
// handler, in the order of the names. Nothing in the daemon calls it; it is there for debugging sessions.
void print_tervalon_config(const TervalonEnergyConfigHandler &tervalon_config);

// Step 4 of main, after logging is set up: writes the start-up warnings, installs the signal handlers,
// detaches unless --no-daemon (logging then goes to syslog) and calls the runner. A KeyboardInterrupt out
// of the runner is logged as "Interrupted by user. Exiting gracefully..." and gives status 0; every other
// error passes on. The runner is run_main; tests pass their own.
int serve(Args &args, const std::function<void(const Args &)> &runner = run_main);

// The daemon's entry point: parses options, sets up logging, runs the passes. Returns the exit status.
int main(int argc, char **argv);

} // namespace quellis

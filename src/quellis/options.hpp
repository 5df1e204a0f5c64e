#pragma once
// The daemon's options: the command line, the configuration files and QUELLIS_LOGLEVEL, read into one record.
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
    // Base URLs of the cloud optimisation service and the public PV forecast service (http or https, ending in
    // "/"); none: the built-in defaults.
    std::optional<std::string> opti_url;
    std::optional<std::string> pv_forecast_url;
    // The private directory of the optimisation client's files (an absolute path); none: the directory for
    // temporary files.
    std::optional<std::string> state_dir;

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

// The hub port when none is given: the websocket default.
inline constexpr int DEFAULT_HUB_PORT = 80;

} // namespace quellis

#include "quellis/quellisd.hpp"

#include "hubkit/hub_link.hpp"
#include "quellis/device_manager.hpp"
#include "quellis/devices/battery.hpp"
#include "quellis/devices/car.hpp"
#include "quellis/devices/charge_point.hpp"
#include "quellis/devices/dyn_electricity_pricing.hpp"
#include "quellis/devices/energy_meter.hpp"
#include "quellis/devices/grid_support.hpp"
#include "quellis/devices/heat_pump.hpp"
#include "quellis/devices/heating_rod.hpp"
#include "quellis/devices/pv.hpp"
#include "quellis/devices/switch.hpp"
#include "quellis/errors.hpp"
#include "quellis/hub_plugin_interface/tervalon_energy_config_handler.hpp"
#include "quellis/logging_helpers.hpp"
#include "quellis/platform/clock.hpp"
#include "quellis/platform/daemon.hpp"
#include "quellis/platform/interrupt.hpp"
#include "quellis/platform/json_convert.hpp"
#include "quellis/use_cases.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <pwd.h>
#include <set>
#include <sstream>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace quellis {

namespace {

const char *const PASSWORD_KEYS[] = {"password", "opti-password"};

// One "key = value" line of a configuration file.
struct ConfigEntry {
    std::string key;
    std::string value;
    std::string file;
    int line = 0;
};

// Thrown for a configuration file that cannot be read or understood; main reports it with status 2.
struct ConfigFileError {
    std::string message;
};

std::string trim(const std::string &s) {
    auto begin = s.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos)
        return "";
    auto end = s.find_last_not_of(" \t\r\n");
    return s.substr(begin, end - begin + 1);
}

// A key is shown in an error only when it looks like a key: a line that is not "key = value" may hold
// anything, a password included.
bool looks_like_key(const std::string &key) {
    return !key.empty() && key.size() <= 40 &&
           std::all_of(key.begin(), key.end(), [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; });
}

std::optional<bool> parse_truth(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (text == "true" || text == "yes" || text == "on" || text == "1")
        return true;
    if (text == "false" || text == "no" || text == "off" || text == "0")
        return false;
    return std::nullopt;
}

// A configuration file is a few lines; anything larger is not one (a device, a log file named by mistake).
constexpr std::size_t MAX_CONFIG_FILE_BYTES = 1 << 20;

// The file's metadata as seen on the descriptor that was read, so the checks concern the same file.
struct ConfigFile {
    std::vector<ConfigEntry> entries;
    uid_t owner = 0;
    mode_t mode = 0;
};

[[noreturn]] void cannot_read(const std::string &path, const std::string &reason) {
    throw ConfigFileError{fmt::format("cannot read configuration file '{}': {}", path, reason)};
}

// The whole text of a regular file of at most MAX_CONFIG_FILE_BYTES. Opened without blocking, so a FIFO is
// refused at once instead of waiting for a writer.
std::string read_regular_file(const std::string &path, struct stat &st) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        cannot_read(path, std::strerror(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (fstat(fd, &st) != 0)
        cannot_read(path, std::strerror(errno));
    if (S_ISDIR(st.st_mode))
        cannot_read(path, std::strerror(EISDIR));
    if (!S_ISREG(st.st_mode))
        cannot_read(path, "not a regular file");
    const std::string too_large = fmt::format("larger than {} bytes", MAX_CONFIG_FILE_BYTES);
    if (static_cast<std::uintmax_t>(st.st_size) > MAX_CONFIG_FILE_BYTES)
        cannot_read(path, too_large);
    // The file may grow while it is read: read one byte past the limit to notice.
    std::string text(MAX_CONFIG_FILE_BYTES + 1, '\0');
    std::size_t filled = 0;
    while (filled < text.size()) {
        ssize_t n = ::read(fd, text.data() + filled, text.size() - filled);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            cannot_read(path, std::strerror(errno));
        if (n == 0)
            break;
        filled += static_cast<std::size_t>(n);
    }
    if (filled > MAX_CONFIG_FILE_BYTES)
        cannot_read(path, too_large);
    text.resize(filled);
    return text;
}

// Reads one configuration file: "key = value" lines; blank lines, lines starting with "#" or ";" and
// section headers ("[quellis]") are skipped. The value is the rest of the line without surrounding
// blanks; quotes around it are removed. There are no end-of-line comments, so "#" and ";" may appear
// in a value (a password). A UTF-8 byte-order mark, which some editors write, is skipped.
ConfigFile read_config_file(const std::string &path) {
    struct stat st {};
    std::string text = read_regular_file(path, st);
    constexpr std::string_view BOM = "\xEF\xBB\xBF";
    if (std::string_view(text).substr(0, BOM.size()) == BOM)
        text.erase(0, BOM.size());
    ConfigFile file;
    file.owner = st.st_uid;
    file.mode = st.st_mode;
    std::istringstream in(text);
    std::string raw;
    int number = 0;
    while (std::getline(in, raw)) {
        ++number;
        std::string line = trim(raw);
        if (line.empty() || line[0] == '#' || line[0] == ';')
            continue;
        if (line.front() == '[' && line.back() == ']')
            continue;
        auto eq = line.find('=');
        if (eq == std::string::npos)
            throw ConfigFileError{fmt::format("{}, line {}: expected 'key = value'", path, number)};
        std::string key = trim(line.substr(0, eq));
        std::string value = trim(line.substr(eq + 1));
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        file.entries.push_back({key, value, path, number});
    }
    return file;
}

bool holds_password(const std::vector<ConfigEntry> &entries) {
    return std::any_of(entries.begin(), entries.end(), [](const ConfigEntry &e) {
        return !e.value.empty() && std::any_of(std::begin(PASSWORD_KEYS), std::end(PASSWORD_KEYS),
                                               [&](const char *k) { return e.key == k; });
    });
}

// Whoever can change a configuration file can point `host` at a machine of their own and receive the hub
// password, so a file that others can write or that someone else owns matters whenever a password is in use,
// from that file or not. Reading matters for the file that holds the password.
void warn_about_access(const std::string &path, const ConfigFile &file, bool password_in_use, uid_t daemon_uid,
                       std::vector<std::string> &warnings) {
    if (holds_password(file.entries) && (file.mode & (S_IRGRP | S_IROTH)) != 0)
        warnings.push_back(fmt::format("The configuration file {} holds a password and can be read by group or "
                                       "others. Make it readable by the daemon's user only (chmod 600).",
                                       path));
    if (!password_in_use)
        return;
    if ((file.mode & (S_IWGRP | S_IWOTH)) != 0)
        warnings.push_back(fmt::format("The configuration file {} can be changed by group or others, who could "
                                       "point the daemon at a host of their own and receive its password. Make it "
                                       "writable by its owner only (chmod go-w).",
                                       path));
    if (file.owner != daemon_uid && file.owner != 0)
        warnings.push_back(fmt::format("The configuration file {} belongs to uid {}, neither the daemon's user nor "
                                       "root, who could point the daemon at a host of their own and receive its "
                                       "password. Give it to the daemon's user or root.",
                                       path, file.owner));
}

// A port is written in decimal, 1 to 65535 (no sign, no hex or octal prefix). Rewritten without leading zeros,
// so that the parser's own conversion, which reads "010" as octal, sees plain decimal.
std::string check_port(std::string &text) {
    unsigned value = 0;
    const char *end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])) || ec != std::errc() || ptr != end ||
        value < 1 || value > 65535)
        return fmt::format("the port must be a decimal number from 1 to 65535, not '{}'", text);
    text = std::to_string(value);
    return "";
}

std::string check_host(const std::string &text) {
    return trim(text).empty() ? "the host must not be empty" : "";
}

std::vector<std::string> split_names(const std::string &text) {
    std::vector<std::string> names;
    std::string current;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == ',') {
            if (!current.empty())
                names.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty())
        names.push_back(current);
    return names;
}

// The parser's usage on error, and status 2 for every rejected command line.
[[noreturn]] void reject(const CLI::App &app, const CLI::Error &e, std::ostream &out, std::ostream &err) {
    app.exit(e, out, err);
    throw ProcessExit{2};
}

} // namespace

Environment Environment::from_process() {
    Environment env;
    if (const char *level = std::getenv("QUELLIS_LOGLEVEL"); level && *level)
        env.quellis_loglevel = level;
    env.default_config_files.push_back(SYSTEM_CONFIG_FILE);
    std::string home;
    if (const char *h = std::getenv("HOME"); h && *h)
        home = h;
    else if (const passwd *pw = getpwuid(getuid()); pw && pw->pw_dir)
        home = pw->pw_dir;
    if (!home.empty())
        env.default_config_files.push_back((std::filesystem::path(home) / USER_CONFIG_FILE).string());
    return env;
}

Args parse_args(const std::vector<std::string> &arguments, const Environment &env, std::ostream &out,
                std::ostream &err) {
    Args a;
    CLI::App app{"Home energy management daemon.", "quellisd"};
    app.failure_message(CLI::FailureMessage::help);

    std::string config;
    std::string host;
    int port = 0;
    std::string user, password, opti_user, opti_password;
    auto *config_opt = app.add_option("-c,--config", config, "config file path");
    auto *host_opt = app.add_option("-H,--host", host, "Hub host address")->check(CLI::Validator(check_host, ""));
    auto *port_opt = app.add_option("-P,--port", port, "Hub websocket port")->transform(CLI::Validator(check_port, ""));
    auto *user_opt = app.add_option("-u,--user", user, "Hub user");
    auto *password_opt = app.add_option("-p,--password", password, "Hub password");
    auto *opti_user_opt = app.add_option("--opti-user", opti_user, "Optimizer user");
    auto *opti_password_opt = app.add_option("--opti-password", opti_password, "Optimizer password");
    app.add_flag("-n,--no-daemon", a.no_daemon, "Start as a non-daemon process.");
    app.add_flag("-i,--init-interpreter", a.init_interpreter, "Launch an interactive shell after initialization.");
    auto *debug_opt = app.add_flag("-d,--debug")->description("Show debug logs.");
    auto *verbose_opt = app.add_flag("-v,--verbose")->description("Show info logs.");
    auto *version_opt = app.add_flag("--version", a.print_version, "Print version");
    auto *list_log_filters_opt = app.add_flag("--list-log-filters", a.list_log_filters);
    app.add_option("--log-filters", a.log_filters)->expected(1, CLI::detail::expected_max_vector_size);
    app.add_flag("--test-forecast", a.test_forecast, "Use fake PV forecast from file");
    app.add_option("--forecast-file", a.forecast_file, "Path to fake forecast file");
    // A repeated option keeps its last value, as -d/-v do.
    for (CLI::Option *opt : app.get_options())
        if (opt->get_type_size_max() <= 1 && opt->get_expected_max() <= 1)
            opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

    std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp &e) {
        host_opt->required();
        app.exit(e, out, err);
        throw ProcessExit{0};
    } catch (const CLI::ParseError &e) {
        host_opt->required();
        reject(app, e, out, err);
    }

    // -d and -v write one destination; the later on the command line wins.
    std::optional<std::string> cli_loglevel;
    for (CLI::Option *opt : app.parse_order()) {
        if (opt == debug_opt)
            cli_loglevel = "DEBUG";
        else if (opt == verbose_opt)
            cli_loglevel = "INFO";
    }

    // Configuration files: the default ones that exist, then -c. Later entries win over earlier ones.
    std::vector<std::string> files;
    for (const auto &f : env.default_config_files) {
        struct stat st {};
        if (stat(f.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR))
            files.push_back(f);
    }
    if (config_opt->count() > 0) {
        files.push_back(config);
        a.config = config;
    }
    // Options for the command line only. In a file, --version or --list-log-filters would make every start
    // print and exit 0, and a service manager would never see that the daemon does not run.
    std::set<CLI::Option *> command_line_only = {config_opt, app.get_help_ptr(), version_opt, list_log_filters_opt};
    std::map<std::string, CLI::Option *> by_key;
    std::set<std::string> command_line_keys;
    for (CLI::Option *opt : app.get_options()) {
        for (const auto &name : opt->get_lnames()) {
            if (command_line_only.count(opt))
                command_line_keys.insert(name);
            else
                by_key[name] = opt;
        }
    }
    std::map<std::string, ConfigEntry> chosen; // key -> the entry that wins
    std::optional<ConfigEntry> file_loglevel;  // the last true "debug" or "verbose" entry
    std::vector<std::pair<std::string, ConfigFile>> read_files;
    try {
        for (const auto &path : files) {
            read_files.emplace_back(path, read_config_file(path));
            for (const auto &e : read_files.back().second.entries) {
                if (command_line_keys.count(e.key))
                    throw ConfigFileError{
                        fmt::format("{}, line {}: unknown key '{}' (command line only)", e.file, e.line, e.key)};
                if (!by_key.count(e.key)) {
                    if (looks_like_key(e.key))
                        throw ConfigFileError{fmt::format("{}, line {}: unknown key '{}'", e.file, e.line, e.key)};
                    throw ConfigFileError{fmt::format("{}, line {}: unknown key", e.file, e.line)};
                }
                if (e.key == "debug" || e.key == "verbose") {
                    auto on = parse_truth(e.value);
                    if (!on)
                        throw ConfigFileError{
                            fmt::format("{}, line {}: '{}' takes true or false", e.file, e.line, e.key)};
                    if (*on)
                        file_loglevel = e;
                    continue;
                }
                chosen[e.key] = e;
            }
        }
        for (const auto &[key, e] : chosen) {
            CLI::Option *opt = by_key.at(key);
            if (opt->count() > 0)
                continue; // the command line wins
            try {
                if (opt->get_expected_min() == 0) { // a flag
                    auto on = parse_truth(e.value);
                    if (!on)
                        throw ConfigFileError{
                            fmt::format("{}, line {}: '{}' takes true or false", e.file, e.line, key)};
                    opt->add_result(*on ? "true" : "false");
                } else if (key == "log-filters") {
                    auto names = split_names(e.value);
                    if (names.empty())
                        throw ConfigFileError{fmt::format("{}, line {}: '{}' needs a name", e.file, e.line, key)};
                    opt->add_result(names);
                } else {
                    opt->add_result(e.value);
                }
                opt->run_callback();
            } catch (const CLI::ParseError &pe) {
                // Only non-secret options can fail to convert or check (host, port); the message names the value.
                throw ConfigFileError{fmt::format("{}, line {}: {}", e.file, e.line, pe.what())};
            }
        }
    } catch (const ConfigFileError &e) {
        err << "quellisd: " << e.message << "\n";
        throw ProcessExit{2};
    }
    const bool password_in_use = !password.empty() || !opti_password.empty();
    for (const auto &[path, file] : read_files)
        warn_about_access(path, file, password_in_use, env.daemon_uid, a.startup_warnings);

    if (cli_loglevel)
        a.loglevel = *cli_loglevel;
    else if (file_loglevel)
        a.loglevel = file_loglevel->key == "debug" ? "DEBUG" : "INFO";
    else if (env.quellis_loglevel)
        a.loglevel = *env.quellis_loglevel;

    if (host_opt->count() == 0) {
        host_opt->required();
        reject(app, CLI::RequiredError(host_opt->get_name()), out, err);
    }
    a.host = host;
    if (port_opt->count() > 0)
        a.port = port;
    if (user_opt->count() > 0)
        a.user = user;
    if (password_opt->count() > 0)
        a.password = password;
    if (opti_user_opt->count() > 0)
        a.opti_user = opti_user;
    if (opti_password_opt->count() > 0)
        a.opti_password = opti_password;
    return a;
}

std::string version() {
    return QUELLIS_VERSION;
}

void print_version(std::ostream &out) {
    out << version() << "\n" << std::flush;
}

namespace {

// Modules whose classes each log through a logger of their own ("quellis.devices.base_device.Battery"), made
// when an object is built, so after the filters are checked.
const char *const CLASS_LOGGER_MODULES[] = {
    "quellis.devices.base_device",
    "quellis.controllers.base_controller",
    "quellis.power_flow_manager.power_flow_manager",
    "quellis.power_flow_manager.prio_power_flow_manager",
    "quellis.power_flow_manager.power_flow_constrains",
};

bool names_a_class_logger(const std::string &name) {
    return std::any_of(std::begin(CLASS_LOGGER_MODULES), std::end(CLASS_LOGGER_MODULES), [&](const char *module) {
        std::string prefix = std::string(module) + ".";
        return name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
               name.find('.', prefix.size()) == std::string::npos;
    });
}

// True when some logger of the daemon, known now or made later for a class, can pass the whitelist.
bool whitelist_can_pass_anything(const std::vector<std::string> &names) {
    Whitelist whitelist(names);
    // Only the daemon logger's handler filters, so only loggers at or below "quellis" count.
    auto passes = [&](const std::string &logger) {
        return (logger == "quellis" || logger.rfind("quellis.", 0) == 0) &&
               whitelist.filter(LogRecord{logger, Level::WARNING, std::nullopt, "", 0.0});
    };
    const auto known = known_logger_names();
    return std::any_of(known.begin(), known.end(), passes) ||
           std::any_of(names.begin(), names.end(), names_a_class_logger);
}

} // namespace

void prepare_logger(const Args &args, std::FILE *stream, std::ostream &out) {
    if (args.list_log_filters) {
        std::string text;
        for (const auto &name : known_logger_names())
            if (name.rfind("quellis", 0) == 0)
                text += name + "\n";
        out << text << std::flush;
        throw ProcessExit{0};
    }
    auto level = parse_level(args.loglevel);
    Logger &log = get_logger("quellis");
    log.clear_handlers();
    log.set_level(level.value_or(Level::WARNING));
    auto handler = make_stream_handler(level.value_or(Level::WARNING), stream);
    if (!args.log_filters.empty())
        handler->filters.emplace_back(args.log_filters);
    log.add_handler(handler);
    if (!args.log_filters.empty() && !whitelist_can_pass_anything(args.log_filters)) {
        // The whitelist drops every record, errors and this warning included: it is written past it, at any level.
        std::string names;
        for (const auto &name : args.log_filters)
            names += (names.empty() ? "" : " ") + name;
        make_stream_handler(Level::DEBUG, stream)
            ->handle(LogRecord{"quellis", Level::WARNING, std::nullopt,
                               fmt::format("No logger matches --log-filters {}; nothing will be logged. "
                                           "quellisd --list-log-filters lists the names.",
                                           names),
                               now()});
    }
    if (!level)
        log.warning("Unknown log level '{}' in QUELLIS_LOGLEVEL. Using WARNING.", args.loglevel);
}

// ---- start-up sequence ----------------------------------------------------------------------------------------

namespace {

Logger &daemon_log() {
    return get_logger("quellis");
}

const std::vector<std::vector<HemsUseCase>> &minimal_combinations() {
    static const std::vector<std::vector<HemsUseCase>> combinations{
        {HemsUseCase::Pv},
        {HemsUseCase::DynamicEPricing, HemsUseCase::Heating},
        {HemsUseCase::DynamicEPricing, HemsUseCase::Battery},
        {HemsUseCase::DynamicEPricing, HemsUseCase::Charging},
    };
    return combinations;
}

// Refreshes every registered device; a configured thing missing on the hub ends the start-up.
void refresh_devices(EMS &ems) {
    try {
        ems.device_manager->update_devices();
    } catch (const ThingNotFoundError &e) {
        daemon_log().error("{}: Error updating devices. Exiting.", e.what());
        throw;
    }
}

// The controller kinds are not part of this build yet: the devices are registered and mirrored, but not
// controlled.
void controller_not_available(const std::string &kind, const devices::BaseDevice &device) {
    daemon_log().warning("{} is not available yet; {} {} runs without control.", kind, device.class_name(),
                         device.hub_thing_id);
}

std::optional<std::string> json_text_member(const Json &object, const char *member) {
    if (!object.is_object())
        return std::nullopt;
    auto it = object.find(member);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

// Steps 4 to 9 of a pass: devices, controllers and the grid-operator device.
void create_devices_and_controllers(EMS &ems, const std::vector<std::string> &use_cases) {
    Logger &log = daemon_log();
    TervalonEnergyConfigHandler &config = *ems.tervalon_config;
    auto enabled = [&](HemsUseCase use_case) { return use_case_enabled(use_cases, use_case); };

    log.debug("Creating and registering solar inverter(s).");
    std::vector<std::string> pv_ids;
    for (const auto &entry : config.pv_configs) {
        auto id = configured_thing_id(json_text_member(entry, "pvThingId"));
        if (id)
            pv_ids.push_back(*id);
        else
            log.error("A PV configuration names no inverter (pvThingId); it is left out.");
    }
    for (const auto &id : pv_ids)
        ems.add_device(std::make_shared<devices::PV>(id));

    log.debug("Creating and registering net transfer point meter.");
    if (auto id = configured_thing_id(config.root_meter_id))
        ems.add_device(std::make_shared<devices::EnergyMeter>(*id));
    else
        log.error("The hub names no root meter; running without the grid connection meter.");

    std::shared_ptr<devices::Battery> battery;
    if (auto id = configured_thing_id(config.battery_config().batteryThingId))
        battery = std::make_shared<devices::Battery>(*id);
    else
        log.info("No battery thing id found in config. Skipping battery creation.");

    // Creation phase.
    std::shared_ptr<devices::HeatingRod> heating_rod;
    std::shared_ptr<devices::ChargePoint> charge_point;
    std::shared_ptr<devices::Car> car;
    if (enabled(HemsUseCase::Heating)) {
        log.debug("Creating and registering heat pumps.");
        for (const auto &id : config.heating_configs.keys())
            if (configured_thing_id(id))
                ems.add_device(std::make_shared<devices::HeatPump>(id));
    }
    if (enabled(HemsUseCase::HeatingRod)) {
        log.debug("Creating heating rod.");
        if (auto id = configured_thing_id(config.heating_rod_config().heatingRodThingId))
            heating_rod = std::make_shared<devices::HeatingRod>(*id);
        else
            log.error("The heating rod use case is enabled, but no heating rod is configured; starting without it.");
    }
    if (enabled(HemsUseCase::Switch)) {
        log.debug("Creating switch.");
        for (const auto &id : config.switch_configs.keys())
            if (configured_thing_id(id))
                ems.add_device(std::make_shared<devices::Switch>(id));
    }
    if (enabled(HemsUseCase::Charging)) {
        log.debug("Creating charge point.");
        auto charging_config = config.charging_config();
        if (auto id = configured_thing_id(charging_config.evChargerThingId))
            charge_point = std::make_shared<devices::ChargePoint>(*id);
        else
            log.error("The charging use case is enabled, but no charge point is configured; starting without it.");
        // The hub knows the car by its id without braces and blanks.
        if (auto car_id = cleaned_car_thing_id(charging_config.carThingId)) {
            log.debug("Creating car.");
            car = std::make_shared<devices::Car>(*car_id);
        } else {
            log.info("Charging config has no car assigned yet; charging optimization will start once a car is "
                     "assigned.");
        }
    }
    if (enabled(HemsUseCase::DynamicEPricing)) {
        log.debug("Creating dynamic electricity pricing interface.");
        if (auto id =
                configured_thing_id(json_text_member(config.dyn_e_pricing_config, "dynamicElectricPricingThingId")))
            ems.add_device(std::make_shared<devices::DynamicElectricityPricing>(*id));
        else
            log.error("The dynamic pricing use case is enabled, but no dynamic pricing configuration names a "
                      "thing; starting without the dynamic pricing device.");
    }

    // Controller phase.
    if (enabled(HemsUseCase::Heating)) {
        log.debug("Registering heat pumps.");
        log.debug("Adding heat pump controller.");
        refresh_devices(ems);
        auto heatpumps = ems.get_hps();
        if (heatpumps.empty())
            log.error(Code{61}, "No heat pumps found for the given heating configurations.");
        for (const auto &hp : heatpumps)
            controller_not_available("The heat pump controller", *hp);
    }
    if (enabled(HemsUseCase::HeatingRod) && heating_rod) {
        log.debug("Registering heating rod.");
        ems.add_device(heating_rod);
        log.debug("Adding heating rod controller.");
        controller_not_available("The heating rod controller", *heating_rod);
    }
    if (enabled(HemsUseCase::Switch)) {
        log.debug("Registering switch.");
        log.debug("Adding switch controller.");
        auto switches = ems.get_switches();
        if (switches.empty())
            log.error(Code{94}, "No switches found for the given switchable configurations.");
        for (const auto &sw : switches)
            controller_not_available("The switch controller", *sw);
    }
    if (enabled(HemsUseCase::Charging)) {
        if (charge_point) {
            log.debug("Registering charge point.");
            ems.add_device(charge_point);
        }
        if (car) {
            log.debug("Registering car.");
            ems.add_device(car);
        }
        if (charge_point) {
            log.debug("Adding charge point controller.");
            controller_not_available("The charge point controller", *charge_point);
        }
    }
    if (enabled(HemsUseCase::Battery) && battery) {
        log.debug("Registering battery.");
        ems.add_device(battery);
        refresh_devices(ems);
        log.debug("Found battery. Adding controller.");
        controller_not_available("The battery controller", *battery);
    }
    if (enabled(HemsUseCase::Pv)) {
        log.debug("Adding PV controller.");
        auto pvs = ems.get_pvs();
        if (pvs.empty())
            log.error(Code{62}, "No PVs found for the given PV configurations.");
        for (const auto &pv : pvs)
            controller_not_available("The PV controller", *pv);
    }

    // The grid-operator device.
    const auto &grid_support_id = config.grid_support_thing_id;
    auto stripped = grid_support_id ? configured_thing_id(strip_braces(*grid_support_id)) : std::nullopt;
    if (stripped) {
        log.info("Creating grid_support.");
        log.debug("Grid support thing id: {}", *grid_support_id);
        log.debug("Grid support thing id: {}", *stripped);
        log.debug("Registering grid_support.");
        ems.add_device(std::make_shared<devices::GridSupport>(*stripped));
    } else {
        log.warning(Code{5}, "No grid support thing id found.");
    }
}

} // namespace

void wait_for_use_cases(TervalonEnergyConfigHandler &tervalon_config) {
    for (;;) {
        for (const auto &combination : minimal_combinations()) {
            bool complete = std::all_of(combination.begin(), combination.end(), [&](HemsUseCase use_case) {
                return use_case_enabled(tervalon_config.use_cases, use_case);
            });
            if (complete)
                return;
        }
        daemon_log().debug("Waiting for available Use cases...");
        pause_s(0.5);
        tervalon_config.update_all();
    }
}

namespace {
template <class V> std::string keyed_repr(const KeyedConfigs<V> &configs) {
    std::string out = "{";
    bool first = true;
    for (const auto &[id, value] : configs) {
        if (!first)
            out += ", ";
        first = false;
        json_convert::repr_text(out, id);
        out += ": ";
        out += json_convert::repr(value);
    }
    return out + "}";
}

// The hub client as a diagnostic shows it; the link's own text never holds the password.
std::string hub_client_text(const hubkit::HubClient &hub) {
    if (const auto *link = dynamic_cast<const hubkit::HubLink *>(&hub))
        return link->to_string();
    return "<hub client>";
}
} // namespace

void print_tervalon_config(const TervalonEnergyConfigHandler &c) {
    using json_convert::repr;
    std::vector<std::pair<std::string, std::string>> attributes = {
        {"_battery_configs", keyed_repr(c._battery_configs)},
        {"_charging_configs", keyed_repr(c._charging_configs)},
        {"_charging_optimization_configs", keyed_repr(c._charging_optimization_configs)},
        {"_heating_rod_configs", keyed_repr(c._heating_rod_configs)},
        {"_pv_configs", keyed_repr(c._pv_configs)},
        {"battery_last_changed", repr(c.battery_last_changed)},
        {"charging_energy_needed", repr(c.charging_energy_needed)},
        {"charging_last_changed", repr(c.charging_last_changed)},
        {"charging_optimization_last_changed", repr(c.charging_optimization_last_changed)},
        {"cp_max_power", repr(c.cp_max_power)},
        {"cp_min_power", repr(c.cp_min_power)},
        {"cp_phase_count", repr(c.cp_phase_count)},
        {"current_car", c.current_car ? c.current_car->hub_thing_id : "None"},
        {"dev_config_pv_surplus", repr(c.dev_config_pv_surplus)},
        {"dyn_e_pricing_config", repr(c.dyn_e_pricing_config)},
        {"dyn_e_pricing_last_changed", repr(c.dyn_e_pricing_last_changed)},
        {"ems_config", repr(c.ems_config)},
        {"first_update_done", repr(c.first_update_done)},
        {"grid_support_thing_id", repr(c.grid_support_thing_id)},
        {"heating_configs", keyed_repr(c.heating_configs)},
        {"heating_last_changed", repr(c.heating_last_changed)},
        {"heating_rod_last_changed", repr(c.heating_rod_last_changed)},
        {"hubrpc", hub_client_text(c.hubrpc)},
        {"phase_limit", repr(c.phase_limit)},
        {"pv_configs", repr(c.pv_configs)},
        {"pv_last_changed", repr(c.pv_last_changed)},
        {"root_meter_id", repr(c.root_meter_id)},
        {"switch_configs", keyed_repr(c.switch_configs)},
        {"switch_last_changed", repr(c.switch_last_changed)},
        {"system_initialized", repr(c.system_initialized)},
        {"use_cases", repr(c.use_cases)},
        {"use_cases_last_changed", repr(c.use_cases_last_changed)},
    };
    std::sort(attributes.begin(), attributes.end());
    Logger &log = daemon_log();
    for (const auto &[name, value] : attributes)
        log.debug("{}: {}", name, value);
}

void run_pass(const Args &args, const RunnerHooks &hooks) {
    Logger &log = daemon_log();
    // A new pass starts from nothing: no priority list or battery configuration of the previous pass is replayed.
    forget_stateful_signal_data();
    EmsOptions options{.host = args.host,
                       .port = args.port.value_or(DEFAULT_HUB_PORT),
                       .user = args.user,
                       .password = args.password,
                       .opti_user = args.opti_user,
                       .opti_pass = args.opti_password,
                       .test_forecast = args.test_forecast,
                       .test_forecast_file = args.forecast_file,
                       .init_interpreter = args.init_interpreter,
                       .hub_factory = hooks.hub_factory};
    if (!hooks.pv_forecast_cache_dir.empty())
        options.pv_forecast_cache_dir = hooks.pv_forecast_cache_dir;
    auto ems = std::make_unique<EMS>(std::move(options));
    TervalonEnergyConfigHandler &tervalon_config = *ems->tervalon_config;
    try {
        log.info("Use cases: {}", json_convert::repr(tervalon_config.use_cases));
        wait_for_use_cases(tervalon_config);
        const std::vector<std::string> use_cases = tervalon_config.use_cases;
        log.debug("{}", json_convert::repr(use_cases));
        create_devices_and_controllers(*ems, use_cases);
        if (hooks.before_run)
            hooks.before_run(*ems);
        ems->run();
    } catch (const DeviceAddedRemovedError &e) {
        // The hub's configuration lists changed while the pass was starting (waiting for use cases, creating
        // devices, or in the first cycle's initialisation); the EMS has cleaned itself up already. Start over
        // with the new configuration instead of ending the daemon.
        log.warning("{} Starting a new pass.", e.what());
        return;
    }
    ems->cleanup();
}

void runner(const Args &args, const RunnerHooks &hooks) {
    for (int passes = 1;; ++passes) {
        run_pass(args, hooks);
        if (hooks.after_pass)
            hooks.after_pass(passes);
        check_interrupt();
    }
}

void run_main(const Args &args) {
    runner(args);
}

int serve(Args &args, const std::function<void(const Args &)> &runner) {
    Logger &log = get_logger("quellis");
    for (const auto &warning : args.startup_warnings)
        log.warning("{}", warning);
    log.info("quellisd {} starting.", version());
    log.debug("Hub host {}, port {}, running {}.", args.host, args.port ? std::to_string(*args.port) : "default",
              args.no_daemon ? "in the foreground" : "as a daemon");
    install_interrupt_handler();
    // A hub call that waits for an answer gives up on an interrupt instead of waiting out its time-out.
    hubkit::HubLink::set_interruption_point(check_interrupt);
    bool detached = false;
    try {
        if (!args.no_daemon) {
            // "/" is the working directory once detached; a relative forecast file means the start directory.
            if (!args.forecast_file.empty() && std::filesystem::path(args.forecast_file).is_relative())
                args.forecast_file = std::filesystem::absolute(args.forecast_file).string();
            detach_process();
            detached = true;
            // Standard error is gone from here on; records go to syslog in the plain format.
            route_logging_to_syslog();
        }
        runner(args);
    } catch (const KeyboardInterrupt &) {
        log.info("Interrupted by user. Exiting gracefully...");
    } catch (const std::exception &e) {
        // Once detached, standard error is gone: the record reaches syslog instead.
        if (detached)
            log.critical("Unhandled error, exiting: {}", e.what());
        throw;
    }
    return 0;
}

int main(int argc, char **argv) {
    // Before the first line is written: a closed standard error must not end the process with SIGPIPE.
    install_interrupt_handler();
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    try {
        Args args = parse_args(arguments, Environment::from_process());
        if (args.print_version) {
            print_version();
            return 0;
        }
        prepare_logger(args);
        return serve(args, run_main);
    } catch (const ProcessExit &e) {
        return e.status;
    } catch (const std::exception &e) {
        // The text may come from the hub.
        std::fprintf(stderr, "quellisd: unhandled error: %s\n", escape_control_characters(e.what()).c_str());
        return 1;
    }
}

} // namespace quellis

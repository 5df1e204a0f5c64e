#include "quellis/options.hpp"

#include "quellis/errors.hpp"
#include "quellis/logging_helpers.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <netinet/in.h>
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
    throw ConfigFileError{fmt::format("cannot read configuration file '{}': {}", cut_text(path), reason)};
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
            throw ConfigFileError{fmt::format("{}, line {}: expected 'key = value'", cut_text(path), number)};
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
                                       cut_text(path)));
    if (!password_in_use)
        return;
    if ((file.mode & (S_IWGRP | S_IWOTH)) != 0)
        warnings.push_back(fmt::format("The configuration file {} can be changed by group or others, who could "
                                       "point the daemon at a host of their own and receive its password. Make it "
                                       "writable by its owner only (chmod go-w).",
                                       cut_text(path)));
    if (file.owner != daemon_uid && file.owner != 0)
        warnings.push_back(fmt::format("The configuration file {} belongs to uid {}, neither the daemon's user nor "
                                       "root, who could point the daemon at a host of their own and receive its "
                                       "password. Give it to the daemon's user or root.",
                                       cut_text(path), file.owner));
}

// A port is written in decimal, 1 to 65535 (no sign, no hex or octal prefix). Rewritten without leading zeros,
// so that the parser's own conversion, which reads "010" as octal, sees plain decimal.
std::string check_port(std::string &text) {
    unsigned value = 0;
    const char *end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])) || ec != std::errc() || ptr != end ||
        value < 1 || value > 65535)
        return fmt::format("the port must be a decimal number from 1 to 65535, not '{}'", cut_text(text));
    text = std::to_string(value);
    return "";
}

// What is wrong with a host name, or "" for none: labels of letters, digits, hyphens and underscores (as the system's
// resolver takes them: container names and entries of the hosts file have underscores) between dots, 1 to 63
// characters each, 253 at most with a final dot allowed, not beginning with a hyphen. A last label of digits alone is
// an IPv4 address or nothing: a resolver reads "1.2.3" as 1.2.0.3.
std::string host_name_fault(std::string_view text) {
    if (text.front() == '-')
        return "begins with a hyphen";
    if (text.front() == '.')
        return "begins with a dot";
    if (text.find("..") != std::string_view::npos)
        return "has two dots in a row";
    if (text.back() == '.')
        text.remove_suffix(1);
    if (text.size() > 253)
        return "is longer than 253 characters";
    for (unsigned char c : text) {
        if (c >= 0x80)
            return "has a character beyond ASCII in it; an internationalised name is given in its xn-- form";
        if (!std::isalnum(c) && c != '-' && c != '_' && c != '.')
            return fmt::format("has '{}' in it; a host name has letters, digits, hyphens and underscores in labels "
                               "between dots",
                               static_cast<char>(c));
    }
    std::string_view last;
    for (std::size_t begin = 0; begin <= text.size();) {
        const std::size_t end = std::min(text.find('.', begin), text.size());
        last = text.substr(begin, end - begin);
        if (last.size() > 63)
            return "has a label longer than 63 characters";
        begin = end + 1;
    }
    if (std::all_of(last.begin(), last.end(), [](unsigned char c) { return std::isdigit(c); }))
        return "is no IPv4 address: four numbers from 0 to 255 between dots";
    return "";
}

// An IPv4 address in dotted decimal, or an IPv6 address (with a zone, "fe80::1%eth0"), as a resolver takes it
// without asking anyone.
bool is_ip_address(const std::string &text) {
    unsigned char address[sizeof(in6_addr)];
    if (::inet_pton(AF_INET, text.c_str(), address) == 1)
        return true;
    const std::size_t zone = text.find('%');
    if (zone != std::string::npos &&
        (zone + 1 == text.size() ||
         !std::all_of(text.begin() + static_cast<std::ptrdiff_t>(zone) + 1, text.end(),
                      [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.'; })))
        return false;
    return ::inet_pton(AF_INET6, text.substr(0, zone).c_str(), address) == 1;
}

// What is wrong with the hub's host, or "" for none. It is a name or an address, nothing else: a URL's scheme, port or
// path, blanks, quotes or brackets are what no resolver can take, so such a setting ends the start instead of being
// retried for ever.
std::string host_fault(const std::string &text) {
    const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    if (blank(text.front()))
        return "begins with a blank";
    if (blank(text.back()))
        return "ends with a blank";
    if (std::any_of(text.begin(), text.end(), blank))
        return "has a blank in it";
    if (std::any_of(text.begin(), text.end(), [](unsigned char c) { return std::iscntrl(c); }))
        return "has a control character in it";
    if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') && text.back() == text.front())
        return "is in quotes; give it without them";
    if (text.find_first_of("\"'") != std::string::npos)
        return "has a quote in it";
    if (const auto scheme = text.find("://"); scheme != std::string::npos)
        return fmt::format("has a scheme in it ({}); give the name or address alone",
                           cut_text(text.substr(0, scheme + 3)));
    if (const auto path = text.find('/'); path != std::string::npos)
        return fmt::format("has a path in it ({}); give the name or address alone", cut_text(text.substr(path)));
    if (is_ip_address(text))
        return "";
    // A port after a name, an IPv4 address or a bracketed IPv6 address.
    const auto colon = text.rfind(':');
    if (colon != std::string::npos && colon + 1 < text.size() &&
        std::all_of(text.begin() + static_cast<std::ptrdiff_t>(colon) + 1, text.end(),
                    [](unsigned char c) { return std::isdigit(c); })) {
        const std::string before = text.substr(0, colon);
        if (before.find(':') == std::string::npos || (before.front() == '[' && before.back() == ']'))
            return fmt::format("has a port in it ({}); the port is an option of its own", cut_text(text.substr(colon)));
    }
    if (text.front() == '[' && text.back() == ']' && is_ip_address(text.substr(1, text.size() - 2)))
        return fmt::format("is an IPv6 address in brackets; give it without them ({})",
                           cut_text(text.substr(1, text.size() - 2)));
    if (std::count(text.begin(), text.end(), ':') >= 2)
        return "is no IPv6 address";
    return host_name_fault(text);
}

std::string check_host(const std::string &text) {
    if (trim(text).empty())
        return "the host must not be empty";
    if (const std::string fault = host_fault(text); !fault.empty())
        return fmt::format("the host {:?} {}", cut_text(text), fault);
    return "";
}

// A service's base URL: http or https, a host, and a final "/" so that endpoint paths can follow it directly.
std::string check_base_url(const std::string &text) {
    auto lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto scheme_end = lower.find("://");
    const std::string scheme = scheme_end == std::string::npos ? "" : lower.substr(0, scheme_end);
    const bool has_host =
        scheme_end != std::string::npos && scheme_end + 3 < text.size() && text[scheme_end + 3] != '/';
    const bool clean = std::none_of(text.begin(), text.end(), [](unsigned char c) { return c <= ' ' || c == 0x7f; });
    if ((scheme != "http" && scheme != "https") || !has_host || !clean || text.back() != '/')
        return "a service URL must start with http:// or https://, name a host and end with '/'";
    return "";
}

std::string check_state_dir(const std::string &text) {
    // Resolved against nothing: once detached the daemon's working directory is "/".
    if (text.empty() || text.front() != '/')
        return "the state directory must be an absolute path";
    return "";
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

// Where the options are explained, after the reason of a rejected command line.
constexpr const char *HELP_POINTER = "quellisd --help lists every option.";

// The reason, and status 2 for every rejected command line. The reason stays among the last lines, which is all a
// service manager's status shows of a daemon that did not start; the option help is a --help away.
[[noreturn]] void reject(const CLI::App &app, const CLI::Error &e, std::ostream &out, std::ostream &err) {
    app.exit(e, out, err);
    throw ProcessExit{2};
}

} // namespace

Environment Environment::from_process() {
    Environment env;
    if (const char *level = std::getenv("QUELLIS_LOGLEVEL"); level && *level)
        env.quellis_loglevel = level;
    env.default_config_files.emplace_back(SYSTEM_CONFIG_FILE);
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
    app.failure_message([](const CLI::App *, const CLI::Error &e) {
        return fmt::format("quellisd: {}\n{}\n", e.what(), HELP_POINTER);
    });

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
    app.add_flag("-i,--init-interpreter", a.init_interpreter,
                 "Launch an interactive shell after initialization; control waits while the shell is open.");
    auto *debug_opt = app.add_flag("-d,--debug")->description("Show debug logs.");
    auto *verbose_opt = app.add_flag("-v,--verbose")->description("Show info logs.");
    auto *version_opt = app.add_flag("--version", a.print_version, "Print version");
    auto *list_log_filters_opt = app.add_flag("--list-log-filters", a.list_log_filters);
    app.add_option("--log-filters", a.log_filters)->expected(1, CLI::detail::expected_max_vector_size);
    app.add_flag("--test-forecast", a.test_forecast, "Use fake PV forecast from file");
    app.add_option("--forecast-file", a.forecast_file, "Path to fake forecast file");
    std::string opti_url, pv_forecast_url;
    auto *opti_url_opt = app.add_option("--opti-url", opti_url, "Base URL of the optimization service (ending in '/')")
                             ->check(CLI::Validator(check_base_url, ""));
    auto *pv_forecast_url_opt = app.add_option("--pv-forecast-url", pv_forecast_url,
                                               "Base URL of the public PV forecast service (ending in '/')")
                                    ->check(CLI::Validator(check_base_url, ""));
    std::string state_dir;
    auto *state_dir_opt = app.add_option("--state-dir", state_dir,
                                         "Private directory for the PV forecast cache and the optimizer's debug files")
                              ->check(CLI::Validator(check_state_dir, ""));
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
    } catch (const CLI::ExtrasError &) {
        // The parser's own text quotes every argument it did not expect whole: they are quoted cut instead.
        host_opt->required();
        std::vector<std::string> extras;
        for (const auto &arg : app.remaining())
            extras.push_back(cut_text(arg));
        reject(app, CLI::ExtrasError(extras), out, err);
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
                    throw ConfigFileError{fmt::format("{}, line {}: unknown key '{}' (command line only)",
                                                      cut_text(e.file), e.line, e.key)};
                if (!by_key.count(e.key)) {
                    if (looks_like_key(e.key))
                        throw ConfigFileError{
                            fmt::format("{}, line {}: unknown key '{}'", cut_text(e.file), e.line, e.key)};
                    throw ConfigFileError{fmt::format("{}, line {}: unknown key", cut_text(e.file), e.line)};
                }
                if (e.key == "debug" || e.key == "verbose") {
                    auto on = parse_truth(e.value);
                    if (!on)
                        throw ConfigFileError{
                            fmt::format("{}, line {}: '{}' takes true or false", cut_text(e.file), e.line, e.key)};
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
                            fmt::format("{}, line {}: '{}' takes true or false", cut_text(e.file), e.line, key)};
                    opt->add_result(*on ? "true" : "false");
                } else if (key == "log-filters") {
                    auto names = split_names(e.value);
                    if (names.empty())
                        throw ConfigFileError{
                            fmt::format("{}, line {}: '{}' needs a name", cut_text(e.file), e.line, key)};
                    opt->add_result(names);
                } else {
                    opt->add_result(e.value);
                }
                opt->run_callback();
            } catch (const CLI::ParseError &pe) {
                // Only non-secret options can fail to convert or check (host, port); the message names the value.
                throw ConfigFileError{fmt::format("{}, line {}: {}", cut_text(e.file), e.line, pe.what())};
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
        // Where it goes: the files read hold none (an example left as it came), or there was no file to read.
        std::string where;
        for (const auto &[path, file] : read_files)
            where += (where.empty() ? "a configuration file (read: " : ", ") + cut_text(path);
        if (!where.empty())
            where += ")";
        else
            where = (env.default_config_files.empty() ? std::string(SYSTEM_CONFIG_FILE)
                                                      : env.default_config_files.front()) +
                    " (or a file given with -c)";
        err << fmt::format("quellisd: no hub host given: set `host = <address of the hub>` in {}, or give -H/--host.\n"
                           "{}\n",
                           where, HELP_POINTER);
        throw ProcessExit{2};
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
    if (opti_url_opt->count() > 0)
        a.opti_url = opti_url;
    if (pv_forecast_url_opt->count() > 0)
        a.pv_forecast_url = pv_forecast_url;
    if (state_dir_opt->count() > 0)
        a.state_dir = state_dir;
    return a;
}

} // namespace quellis

#pragma once
// Named loggers below "quellis", each call optionally carrying a numeric message code.
// The sink on "quellis" (set up by prepare_logger) applies the level, the whitelist and the codemsg field.
#include "hubkit/quoting.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace spdlog::sinks {
class sink;
} // namespace spdlog::sinks

namespace quellis {

enum class Level { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

const char *level_name(Level level);
// Parses "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL" (case-insensitive); empty when unknown.
std::optional<Level> parse_level(const std::string &text);

// A message code carried with a log call: log.warning(Code{15}, "...").
struct Code {
    int value;
};

struct LogRecord {
    std::string name;
    Level level;
    std::optional<long long> code;
    std::string message;
    double created;        // epoch seconds, from the process clock
    std::string codemsg{}; // set by _error_code_format just before the record is formatted
};

class Handler;

class Logger {
public:
    explicit Logger(std::string name, Logger *parent = nullptr);

    const std::string &name() const { return _name; }
    // True when a record at this level would reach any handler or listener.
    bool enabled(Level level) const;

    void log(Level level, std::optional<long long> code, const std::string &message) const;
    // Writes a record made earlier (its time stamp kept) as log() writes a new one: to the listeners, then, at or
    // above the effective level, to the handlers.
    void emit(LogRecord record) const;

#define QUELLIS_LOG_LEVEL_METHODS(method, LEVEL)                                                                       \
    template <typename... A> void method(fmt::format_string<A...> f, A &&...a) const {                                 \
        if (enabled(Level::LEVEL))                                                                                     \
            log(Level::LEVEL, std::nullopt, fmt::format(f, std::forward<A>(a)...));                                    \
    }                                                                                                                  \
    template <typename... A> void method(Code code, fmt::format_string<A...> f, A &&...a) const {                      \
        if (enabled(Level::LEVEL))                                                                                     \
            log(Level::LEVEL, code.value, fmt::format(f, std::forward<A>(a)...));                                      \
    }
    QUELLIS_LOG_LEVEL_METHODS(debug, DEBUG)
    QUELLIS_LOG_LEVEL_METHODS(info, INFO)
    QUELLIS_LOG_LEVEL_METHODS(warning, WARNING)
    QUELLIS_LOG_LEVEL_METHODS(error, ERROR)
    QUELLIS_LOG_LEVEL_METHODS(critical, CRITICAL)
#undef QUELLIS_LOG_LEVEL_METHODS

    // The logger's own level; empty means "as the logger above" (WARNING at the top).
    void set_level(std::optional<Level> level) {
        _level = level;
    }
    std::optional<Level> level() const {
        return _level;
    }
    Level effective_level() const;

    void add_handler(std::shared_ptr<Handler> handler);
    void remove_handler(const std::shared_ptr<Handler> &handler);
    void clear_handlers() {
        _handlers.clear();
    }
    const std::vector<std::shared_ptr<Handler>> &handlers() const {
        return _handlers;
    }
    Logger *parent() const {
        return _parent;
    }

private:
    std::string _name;
    Logger *_parent;
    std::optional<Level> _level;
    std::vector<std::shared_ptr<Handler>> _handlers;
};

// The logger of that name; created on first use and kept for the life of the process.
// Names become known in the order of first use (and their parents before them). The module loggers
// (module_logger_names) are known from the start, in that order, so listing them is stable.
Logger &get_logger(const std::string &name);
// Every known logger name, in the order in which it became known.
std::vector<std::string> known_logger_names();
// The loggers of the daemon's modules, in the order in which they become known.
const std::vector<std::string> &module_logger_names();
// Makes sure every module logger exists (the registry does this on first use; calling it again is harmless).
void create_module_loggers();

// Listeners see every record at every level, before the handler's level and filters (tests, diagnostics).
using LogListener = std::function<void(const LogRecord &)>;
int add_log_listener(LogListener listener);
void remove_log_listener(int id);

// Secrets that no log record shows: every record's message has each of them replaced by "***" before any
// listener or handler sees it, as it stands, in every form a JSON writer gives it inside a string (escaped once or
// twice) and percent-encoded as in a URL or a form (each character escaped or not, either case of hex digit, "+"
// for a blank). A password, or the base64 text of "user:password" that basic authentication sends. Adding one
// twice keeps one; an empty text is no secret.
void add_log_secret(const std::string &secret);
// `text` with every registered secret masked, as records are.
std::string mask_log_secrets(std::string_view text);

// Records held back on a thread. While a LogHold is alive on a thread, every record logged on that thread goes into
// its HeldRecords instead of being written (whatever the levels: the thread that writes them decides);
// release() writes them in order, each through its logger, on the calling thread. A helper thread's records so
// reach the listeners and handlers on the thread that takes over its result, and the loggers are only ever written
// from one thread.
struct HeldRecords {
    std::vector<LogRecord> records;
    // Writes every held record and forgets them.
    void release();
};
class LogHold {
public:
    explicit LogHold(HeldRecords &into);
    ~LogHold();
    LogHold(const LogHold &) = delete;
    LogHold &operator=(const LogHold &) = delete;

private:
    HeldRecords *_previous;
};

// A value from outside quoted in a log line or an error text (a thing id, a text of the hub, a setting, a path, a
// service's answer) goes through cut_text: cut to QUOTED_TEXT_MAX_CHARS characters with its full length named.
using hubkit::cut_text;
using hubkit::QUOTED_TEXT_MAX_CHARS;

// Logs `message` at WARNING on logger `logger` the first time `key` is seen in this process; later calls with
// the same key log nothing. Answers whether it logged.
bool warn_once(const std::string &logger, const std::string &key, const std::string &message);
// The keys warn_once remembers at most; past that it forgets them all (a key then warns once more).
inline constexpr std::size_t WARN_ONCE_KEYS_MAX = 4096;

// For a failure that repeats every cycle while it lasts (a write the hub keeps refusing): due() answers true at most
// once per `interval_s` per key, measured on the process clock's monotonic time; clear() forgets the key once the
// failure is over, so the next one is said at once.
class ThrottledWarnings {
public:
    explicit ThrottledWarnings(double interval_s = 60.0) : _interval_s(interval_s) {}
    bool due(const std::string &key);
    void clear(const std::string &key);

private:
    double _interval_s;
    std::map<std::string, double> _said_at;
};

// A fault that lasts over many cycles (a setting that cannot be used): said when it begins, again at most every
// `repeat_s` while the same fault lasts, and once when it is over. due() answers whether the fault named by `key` is
// to be said now: it began, it is another one than before, or `repeat_s` passed since it was said. over() answers
// true once when a fault was held and is no more. Measured on the process clock's monotonic time.
class LastingFault {
public:
    bool due(const std::string &key, double repeat_s);
    bool over();

private:
    std::optional<std::string> _key;
    double _said_at = 0;
};

// --- formats, filters and handlers ----------------------------------------------------------------

// Format of a handler that writes to a colour terminal, and of every other handler.
inline constexpr const char *COLOUR_FORMAT = "%(asctime)s,%(name)s %(levelname)s %(codemsg)s %(message)s";
inline constexpr const char *PLAIN_FORMAT = "%(name)s %(levelname)s %(codemsg)s %(message)s";

// `text` with its control characters written as escapes, so a text from outside (the hub's error messages,
// names and values) can neither start a line of its own in the log nor drive the terminal: "\n", "\r",
// "\t", other C0 controls and DEL as "\x1b", the C1 controls as "\u009b", and bytes that are not UTF-8
// as "\xff". Other UTF-8 characters stay as they are, and so does a backslash: the escapes are for a reader,
// not for decoding. Every formatter writes the message through this.
std::string escape_control_characters(std::string_view text);

// The codemsg text of a record: "-" without a code, else E/W/I, "QUELLIS" and the code in at least four digits.
std::string codemsg_for(Level level, std::optional<long long> code);
// Sets the record's codemsg and returns it.
LogRecord &_error_code_format(LogRecord &record);

// Fills a %-style format ("%(name)s ...") from a record; sets codemsg first.
// Fields: asctime (local time, "2026-01-01 01:00:00,000"), name, levelname, levelno, codemsg, message, code.
class SafeFormatter {
public:
    explicit SafeFormatter(std::string format = PLAIN_FORMAT);
    virtual ~SafeFormatter() = default;
    virtual std::string format(LogRecord record) const;
    const std::string &format_text() const { return _format; }

private:
    std::string _format;
};

// The formatter of a colour terminal; the sink colours the line by level.
class SafeColoredFormatter : public SafeFormatter {
public:
    explicit SafeColoredFormatter(std::string format = COLOUR_FORMAT) : SafeFormatter(std::move(format)) {}
};

// The plain format on a stream the journal reads (see is_journal_stream): each line begins with its level as the
// journal's priority ("<4>" for WARNING), which the journal takes off the line and keeps as the entry's priority.
class JournalFormatter : public SafeFormatter {
public:
    JournalFormatter() : SafeFormatter(PLAIN_FORMAT) {}
    std::string format(LogRecord record) const override;
};

// The prefix by which a line written to the journal's stream carries its priority: "<2>" for CRITICAL, "<3>" ERROR,
// "<4>" WARNING, "<6>" INFO, "<7>" DEBUG.
std::string journal_priority_prefix(Level level);
// True when `stream` is the stream that systemd connected to the journal: JOURNAL_STREAM names its device and inode
// ("device:inode", in decimal). A terminal, a file or a pipe of anyone else is not.
bool is_journal_stream(std::FILE *stream);

// Passes a record when one of its names is empty, equals the record's logger name, or is a prefix of it
// followed by "." (a logger below the named one). The level plays no part.
class Whitelist {
public:
    explicit Whitelist(std::vector<std::string> names) : whitelist(std::move(names)) {}
    bool filter(const LogRecord &record) const;
    std::vector<std::string> whitelist;
};

// One output: level, filters (all must pass), formatter and an spdlog sink.
class Handler {
public:
    Handler(std::shared_ptr<spdlog::sinks::sink> sink, Level level, std::unique_ptr<SafeFormatter> formatter);
    ~Handler();
    Handler(const Handler &) = delete;
    Handler &operator=(const Handler &) = delete;

    // Writes the record when it passes the level and every filter.
    void handle(const LogRecord &record);

    Level level;
    std::vector<Whitelist> filters;
    std::unique_ptr<SafeFormatter> formatter;
    const std::shared_ptr<spdlog::sinks::sink> &sink() const { return _sink; }

private:
    std::shared_ptr<spdlog::sinks::sink> _sink;
};

// True when the stream is a terminal that shows colours (and TERM says so).
bool is_colour_terminal(std::FILE *stream);
// A handler on a stream (standard error by default): the colour format on a colour terminal, else the plain
// format without time stamp, each line with its journal priority on the journal's stream.
std::shared_ptr<Handler> make_stream_handler(Level level, std::FILE *stream = stderr);
// A handler that writes the plain format to syslog (facility daemon) under the given identity.
std::shared_ptr<Handler> make_syslog_handler(Level level, const std::string &ident = "quellisd");
// Replaces every handler of the daemon logger by a syslog handler with the same level and filters
// (after the process detached and its standard streams are gone).
void route_logging_to_syslog(const std::string &ident = "quellisd");

} // namespace quellis

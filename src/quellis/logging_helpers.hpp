#pragma once
// Named loggers below "quellis", each call optionally carrying a numeric message code.
// The sink on "quellis" (set up by prepare_logger) applies the level, the whitelist and the codemsg field.
#include <fmt/format.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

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
    double created; // epoch seconds, from the process clock
};

class Logger {
public:
    explicit Logger(std::string name);

    const std::string &name() const { return _name; }
    // True when a record at this level would reach any handler or listener.
    bool enabled(Level level) const;

    void log(Level level, std::optional<long long> code, const std::string &message) const;

#define QUELLIS_LOG_LEVEL_METHODS(method, LEVEL)                                                                      \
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

private:
    std::string _name;
};

// The logger of that name; created on first use and kept for the life of the process.
// Names become known in the order of first use (and their parents before them).
Logger &get_logger(const std::string &name);
// Every known logger name, in the order in which it became known.
std::vector<std::string> known_logger_names();

// Listeners see every record at every level, before the handler's level and filters (tests, diagnostics).
using LogListener = std::function<void(const LogRecord &)>;
int add_log_listener(LogListener listener);
void remove_log_listener(int id);

} // namespace quellis

#include "quellis/logging_helpers.hpp"

#include "quellis/platform/clock.hpp"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>

namespace quellis {

const char *level_name(Level level) {
    switch (level) {
    case Level::DEBUG:
        return "DEBUG";
    case Level::INFO:
        return "INFO";
    case Level::WARNING:
        return "WARNING";
    case Level::ERROR:
        return "ERROR";
    case Level::CRITICAL:
        return "CRITICAL";
    }
    return "NOTSET";
}

std::optional<Level> parse_level(const std::string &text) {
    std::string t = text;
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    for (Level l : {Level::DEBUG, Level::INFO, Level::WARNING, Level::ERROR, Level::CRITICAL})
        if (t == level_name(l))
            return l;
    return std::nullopt;
}

namespace {
struct Registry {
    std::deque<Logger> loggers; // deque: references stay valid
    std::map<std::string, Logger *> by_name;
    std::vector<std::string> order;
    std::map<int, LogListener> listeners;
    int next_listener = 1;
};
Registry &registry() {
    static Registry r;
    return r;
}
} // namespace

Logger::Logger(std::string name) : _name(std::move(name)) {}

bool Logger::enabled(Level level) const {
    // Until the handler exists, WARNING and above reach standard error.
    return !registry().listeners.empty() || level >= Level::WARNING;
}

void Logger::log(Level level, std::optional<long long> code, const std::string &message) const {
    LogRecord record{_name, level, code, message, quellis::now()};
    auto &r = registry();
    if (!r.listeners.empty()) {
        auto snapshot = r.listeners;
        for (auto &[id, listener] : snapshot)
            listener(record);
    }
    if (level >= Level::WARNING)
        std::fprintf(stderr, "%s %s %s\n", _name.c_str(), level_name(level), message.c_str());
}

Logger &get_logger(const std::string &name) {
    auto &r = registry();
    auto it = r.by_name.find(name);
    if (it != r.by_name.end())
        return *it->second;
    // Parents become known before their children.
    auto dot = name.rfind('.');
    if (dot != std::string::npos)
        get_logger(name.substr(0, dot));
    r.loggers.emplace_back(name);
    r.by_name[name] = &r.loggers.back();
    r.order.push_back(name);
    return r.loggers.back();
}

std::vector<std::string> known_logger_names() { return registry().order; }

int add_log_listener(LogListener listener) {
    auto &r = registry();
    int id = r.next_listener++;
    r.listeners.emplace(id, std::move(listener));
    return id;
}

void remove_log_listener(int id) { registry().listeners.erase(id); }

} // namespace quellis

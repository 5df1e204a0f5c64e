/*
 * Turns each log call into a record and carries it to the outputs. A record is either parked in
 * the thread's HeldRecords and released later, or goes straight to emit, which masks secrets,
 * shows it to the listeners and offers it to the handlers of its logger and of every logger above.
 * A handler then applies its own level and filters, has its formatter make one line with control
 * characters escaped, and passes it to an spdlog sink that adds at most colour or a line end.
 * Loggers live in one process-wide registry and are never destroyed, so references to them can be
 * kept. The helpers that limit repeated warnings keep their own state and only decide whether
 * something is said.
 */
#include "quellis/logging_helpers.hpp"

#include "hubkit/hub_link.hpp"
#include "quellis/platform/clock.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/syslog_sink.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <syslog.h>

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
    // Reached only by a value cast into the enum from a number that is none of its members.
    return "NOTSET";
}

// Upper-cases a copy and compares it with level_name, so "warning" gives WARNING while a short
// form such as "warn" gives nothing. The cast to unsigned char is needed because toupper is
// undefined for negative char values.
std::optional<Level> parse_level(const std::string &text) {
    std::string t = text;
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    for (Level l : {Level::DEBUG, Level::INFO, Level::WARNING, Level::ERROR, Level::CRITICAL})
        if (t == level_name(l))
            return l;
    return std::nullopt;
}

namespace {

// The daemon's module loggers, in the order the modules are loaded: the daemon logger first, then
// the shared modules, the hub configuration interface, the devices, the EMS core and what it drives.
// Devices, controllers and power flow managers add a logger per class below their base module's
// logger when they are built.
const std::vector<std::string> MODULE_LOGGERS = {
    "quellis",
    "quellis.schedule",
    "quellis.hub_plugin_interface",
    "quellis.device_manager",
    "quellis.devices.base_device",
    "quellis.devices.battery",
    "quellis.devices.car",
    "quellis.devices.heat_pump",
    "quellis.devices.heating_rod",
    "quellis.devices.pv",
    "quellis.devices.switch",
    "quellis.ems",
    "quellis.charging",
    "quellis.forecast_provider",
    "quellis.optimizer",
    "quellis.controllers.base_controller",
    "quellis.power_flow_manager.power_flow_manager",
    "quellis.power_flow_manager.prio_power_flow_manager",
    "quellis.power_flow_manager.power_flow_constrains",
};

struct Registry {
    // Guards the loggers' names: a helper thread may look its logger up while the control thread makes another.
    std::mutex mutex;
    std::deque<Logger> loggers; // deque: references stay valid
    std::map<std::string, Logger *> by_name;
    std::vector<std::string> order;
    std::map<int, LogListener> listeners;
    int next_listener = 1;
};

// The caller must hold r.mutex: the function calls itself for the parent, and the mutex cannot be
// locked twice by one thread. For "quellis.devices.car" on an empty registry it makes "quellis",
// then "quellis.devices", then the name itself, so a parent that nobody asked for also appears in
// the order list.
Logger &create_logger_locked(Registry &r, const std::string &name) {
    auto it = r.by_name.find(name);
    if (it != r.by_name.end())
        return *it->second;
    // Parents become known before their children.
    Logger *parent = nullptr;
    auto dot = name.rfind('.');
    if (dot != std::string::npos)
        parent = &create_logger_locked(r, name.substr(0, dot));
    r.loggers.emplace_back(name, parent);
    r.by_name[name] = &r.loggers.back();
    r.order.push_back(name);
    return r.loggers.back();
}

Logger &create_logger(Registry &r, const std::string &name) {
    std::lock_guard lock(r.mutex);
    return create_logger_locked(r, name);
}

Registry &registry() {
    static Registry r;
    // Runs once, on the first call. It uses create_logger with r and not get_logger, because
    // get_logger calls registry() and would enter this initialisation again while it is still
    // running.
    static const bool modules_created = [] {
        for (const auto &name : MODULE_LOGGERS)
            create_logger(r, name);
        return true;
    }();
    (void)modules_created;
    return r;
}

// Output for records that no handler serves (before logging is set up, or outside "quellis"):
// WARNING and above reach standard error in the plain format.
void last_resort(const LogRecord &record) {
    // The formatter sets the codemsg and escapes the message, so the only newline here is the one
    // added at the end, and the line goes out in one write.
    static const SafeFormatter formatter(PLAIN_FORMAT);
    std::string line = formatter.format(record);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// The records of this thread go here while a LogHold is alive on it.
thread_local HeldRecords *held_records = nullptr;

// Texts are only added, never removed. The flag is set after the text is stored, so a thread that
// sees it set also finds the text once it has the mutex.
struct Secrets {
    std::mutex mutex;
    std::vector<std::string> texts;
    // Set once the first secret is known: records before that cost nothing.
    std::atomic<bool> any{false};
};
Secrets &secrets() {
    static Secrets s;
    return s;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The length of `secret` percent-encoded at `pos` of `text` (each byte as itself, as %XX in either case, a blank
// also as "+"), or 0 when it does not stand there.
std::size_t percent_encoded_at(std::string_view text, std::size_t pos, std::string_view secret) {
    // Walks both texts together: i moves by one byte for a literal or "+", by three for an escape,
    // and the first mismatch ends the attempt. The secret "p w" against "p%20w" gives 1 + 3 + 1 =
    // 5. An escape is compared as an unsigned byte, since a char above 0x7F may be negative: %C3
    // is 195.
    std::size_t i = pos;
    for (char c : secret) {
        if (i < text.size() && text[i] == c) {
            ++i;
        } else if (i < text.size() && c == ' ' && text[i] == '+') {
            ++i;
        } else if (i + 2 < text.size() && text[i] == '%' && hex_digit(text[i + 1]) >= 0 &&
                   hex_digit(text[i + 2]) >= 0 &&
                   hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]) == static_cast<unsigned char>(c)) {
            i += 3;
        } else {
            return 0;
        }
    }
    return i - pos;
}

// The secret must not be empty, as front() is read; add_log_secret keeps empty ones out. With the
// secret "p w", "x=p%20w&" becomes "x=***&".
std::string mask_percent_encoded(std::string_view text, std::string_view secret) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        // A cheap test first: a match can only begin with the secret's own first byte, an escape
        // or a "+", so other positions skip the full comparison.
        if (text[pos] == secret.front() || text[pos] == '%' || text[pos] == '+') {
            if (const std::size_t n = percent_encoded_at(text, pos, secret); n > 0) {
                out += "***";
                pos += n;
                continue;
            }
        }
        out.push_back(text[pos++]);
    }
    return out;
}

// The filtering is done before this; the spdlog level only tells the sink which colour or syslog
// priority the line gets.
spdlog::level::level_enum spdlog_level(Level level) {
    switch (level) {
    case Level::DEBUG:
        return spdlog::level::debug;
    case Level::INFO:
        return spdlog::level::info;
    case Level::WARNING:
        return spdlog::level::warn;
    case Level::ERROR:
        return spdlog::level::err;
    case Level::CRITICAL:
        return spdlog::level::critical;
    }
    return spdlog::level::info;
}

std::string asctime_text(double created) {
    // floor, not truncation, keeps the fraction at zero or above even before the epoch: -0.25
    // gives second -1 and 750 ms. The clamp holds the field to three digits.
    double whole = std::floor(created);
    int msecs = static_cast<int>((created - whole) * 1000.0);
    std::tm tm = local_tm(whole);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return fmt::format("{},{:03d}", buf, std::clamp(msecs, 0, 999));
}

} // namespace

// --- loggers --------------------------------------------------------------------------------------

Logger::Logger(std::string name, Logger *parent) : _name(std::move(name)), _parent(parent) {}

// The nearest level set on the way up wins, so a logger with its own level ignores its parents'
// levels, whether stricter or looser.
Level Logger::effective_level() const {
    for (const Logger *l = this; l; l = l->_parent)
        if (l->_level)
            return *l->_level;
    return Level::WARNING;
}

// The log methods ask this before they format, so a record nobody wants costs no formatting. The
// hold is tested first: a thread under a LogHold then reads neither the listeners nor the levels,
// which belong to the writing thread.
bool Logger::enabled(Level level) const {
    // Held records are written later by a thread that decides on them.
    return held_records != nullptr || !registry().listeners.empty() || level >= effective_level();
}

void Logger::log(Level level, std::optional<long long> code, const std::string &message) const {
    LogRecord record{_name, level, code, message, quellis::now()};
    // The record is parked as it is, time stamp included. Masking waits until emit, so a secret
    // registered between logging and release is still masked.
    if (held_records) {
        held_records->records.push_back(std::move(record));
        return;
    }
    emit(std::move(record));
}

void Logger::emit(LogRecord record) const {
    // Must come before the listeners and handlers, which all get this one masked record.
    if (secrets().any.load(std::memory_order_acquire))
        record.message = mask_log_secrets(record.message);
    const Level level = record.level;
    auto &r = registry();
    if (!r.listeners.empty()) {
        // Iterates over a copy, so a listener may add or remove listeners while it runs. One
        // removed during this loop can still get the current record.
        auto snapshot = r.listeners;
        for (auto &[id, listener] : snapshot)
            listener(record);
    }
    // Only the level of the logger that made the record counts here. The levels of the loggers
    // above are not checked again on the way up; each handler still applies its own.
    if (level < effective_level())
        return;
    bool served = false;
    for (const Logger *l = this; l; l = l->_parent) {
        // A copy: a handler may be removed while a record is written.
        auto handlers = l->_handlers;
        for (auto &h : handlers) {
            // Set as soon as a handler exists, even if its level or filters then drop the record.
            // A record that was filtered out therefore does not turn up on standard error through
            // last_resort.
            served = true;
            h->handle(record);
        }
    }
    if (!served && level >= Level::WARNING)
        last_resort(record);
}

void Logger::add_handler(std::shared_ptr<Handler> handler) {
    // The same handler object is kept once, so adding it again does not double its lines. One
    // added to both a logger and its parent does write twice.
    if (std::find(_handlers.begin(), _handlers.end(), handler) == _handlers.end())
        _handlers.push_back(std::move(handler));
}

void Logger::remove_handler(const std::shared_ptr<Handler> &handler) {
    _handlers.erase(std::remove(_handlers.begin(), _handlers.end(), handler), _handlers.end());
}

Logger &get_logger(const std::string &name) {
    return create_logger(registry(), name);
}

std::vector<std::string> known_logger_names() {
    auto &r = registry();
    std::lock_guard lock(r.mutex);
    return r.order;
}

// Register a secret before anything that contains it is logged; lines already written are not
// changed.
void add_log_secret(const std::string &secret) {
    if (secret.empty())
        return;
    auto &s = secrets();
    std::lock_guard lock(s.mutex);
    if (std::find(s.texts.begin(), s.texts.end(), secret) == s.texts.end())
        s.texts.push_back(secret);
    s.any.store(true, std::memory_order_release);
}

std::string mask_log_secrets(std::string_view text) {
    auto &s = secrets();
    std::lock_guard lock(s.mutex);
    std::string out(text);
    // Each secret is masked in the result of the one before: first by mask_secret, then in its
    // percent-encoded forms.
    for (const auto &secret : s.texts)
        out = mask_percent_encoded(hubkit::mask_secret(out, secret), secret);
    return out;
}

void HeldRecords::release() {
    // The records are moved out first, so one that a listener logs into this same object during
    // the loop waits for the next release and does not disturb the iteration. Calling emit and not
    // log means the records are written even while a hold is alive on this thread.
    auto held = std::move(records);
    records.clear();
    for (auto &record : held) {
        const Logger &logger = get_logger(record.name);
        logger.emit(std::move(record));
    }
}

// Holds nest: the inner one takes over and its end restores the outer one. They must end in
// reverse order on the thread that made them, and `into` must outlive the hold.
LogHold::LogHold(HeldRecords &into) : _previous(held_records) {
    held_records = &into;
}

LogHold::~LogHold() {
    held_records = _previous;
}

const std::vector<std::string> &module_logger_names() {
    return MODULE_LOGGERS;
}

void create_module_loggers() {
    for (const auto &name : MODULE_LOGGERS)
        get_logger(name);
}

int add_log_listener(LogListener listener) {
    auto &r = registry();
    // Ids start at 1 and are not reused, so removing a stale id cannot hit a later listener.
    int id = r.next_listener++;
    r.listeners.emplace(id, std::move(listener));
    return id;
}

void remove_log_listener(int id) {
    registry().listeners.erase(id);
}

// The set is shared by all loggers and looks at the key alone: a key already used with one logger
// stays silent with another. Callers should therefore make their keys distinct across modules.
bool warn_once(const std::string &logger, const std::string &key, const std::string &message) {
    static std::mutex mutex;
    static std::set<std::string> seen;
    {
        // The lock ends before the warning is logged, so a listener that itself calls warn_once
        // does not block on this mutex.
        std::lock_guard<std::mutex> lock(mutex);
        if (seen.count(key))
            return false;
        // Keys carry texts of the hub (a member name, an SG-Ready mode): a hub that keeps sending new ones must not
        // grow the set for the life of the process. Past a size no sane hub reaches, it starts afresh.
        if (seen.size() >= WARN_ONCE_KEYS_MAX)
            seen.clear();
        seen.insert(key);
    }
    get_logger(logger).warning("{}", message);
    return true;
}

// A refused call leaves the stored time alone, so steady failures cannot push the next warning
// away. With 60 s, a key said at 100 is refused at 159 and said again at 160.
bool ThrottledWarnings::due(const std::string &key) {
    const double now = process_clock().monotonic();
    auto it = _said_at.find(key);
    if (it != _said_at.end() && now - it->second < _interval_s)
        return false;
    _said_at[key] = now;
    return true;
}

void ThrottledWarnings::clear(const std::string &key) {
    if (!_said_at.empty())
        _said_at.erase(key);
}

// Only one fault is held. An empty _key equals no key, so the first fault is said at once, and two
// faults that take turns are said at every change, whatever repeat_s is.
bool LastingFault::due(const std::string &key, double repeat_s) {
    const double now = process_clock().monotonic();
    if (_key == key && now - _said_at < repeat_s)
        return false;
    _key = key;
    _said_at = now;
    return true;
}

// Forgetting the key also makes the same fault count as new when it returns, even within repeat_s.
bool LastingFault::over() {
    if (!_key)
        return false;
    _key.reset();
    return true;
}

// --- codemsg and formatters -----------------------------------------------------------------------

namespace {
// The length of the valid UTF-8 sequence of two or more bytes at the start of `s`, or 0.
std::size_t utf8_sequence_length(const unsigned char *s, std::size_t n) {
    // The caller must pass at least one byte. The first byte fixes the length, and the narrowed
    // range of the second rejects overlong forms, surrogates and values above U+10FFFF. C0, C1 and
    // F5 upwards start no valid sequence and leave len at 0.
    const unsigned char b = s[0];
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF; // the range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        lo = b == 0xE0 ? 0xA0 : 0x80;
        hi = b == 0xED ? 0x9F : 0xBF; // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        lo = b == 0xF0 ? 0x90 : 0x80;
        hi = b == 0xF4 ? 0x8F : 0xBF;
    }
    // The order matters: the length is checked before s[1] is read, so a sequence cut off at the
    // end of the text gives 0 and is not read past.
    if (len == 0 || n < len || s[1] < lo || s[1] > hi)
        return 0;
    for (std::size_t k = 2; k < len; ++k)
        if ((s[k] & 0xC0) != 0x80)
            return 0;
    return len;
}
} // namespace

std::string escape_control_characters(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto *s = reinterpret_cast<const unsigned char *>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char b = s[i];
        if (b >= 0x20 && b < 0x7F) {
            out.push_back(static_cast<char>(b));
            ++i;
        } else if (b < 0x80) {
            out += b == '\n' ? "\\n" : b == '\r' ? "\\r" : b == '\t' ? "\\t" : fmt::format("\\x{:02x}", b);
            ++i;
        } else if (std::size_t len = utf8_sequence_length(s + i, n - i); len == 0) {
            // Only one byte is consumed, so a valid character right after a broken one is still
            // recognised.
            out += fmt::format("\\x{:02x}", b);
            ++i;
        } else {
            if (b == 0xC2 && s[i + 1] < 0xA0) // U+0080 to U+009F, the C1 controls
                out += fmt::format("\\u{:04x}", s[i + 1]);
            else
                out.append(text.substr(i, len));
            i += len;
        }
    }
    return out;
}

// Code 15 at WARNING gives "WQUELLIS0015". Four digits are a minimum, so 12345 is written in full.
std::string codemsg_for(Level level, std::optional<long long> code) {
    if (!code)
        return "-";
    const char *prefix = level == Level::ERROR ? "EQUELLIS" : level == Level::WARNING ? "WQUELLIS" : "IQUELLIS";
    return fmt::format("{}{:04d}", prefix, *code);
}

LogRecord &_error_code_format(LogRecord &record) {
    record.codemsg = codemsg_for(record.level, record.code);
    return record;
}

SafeFormatter::SafeFormatter(std::string format) : _format(std::move(format)) {}

// Scans the format once and appends the values to the output without scanning them again, so a
// message that contains "%(name)s" is printed literally. The record is a private copy, so setting
// its codemsg does not touch the caller's.
std::string SafeFormatter::format(LogRecord record) const {
    _error_code_format(record);
    std::string out;
    out.reserve(_format.size() + record.message.size() + 32);
    const std::string &f = _format;
    for (std::size_t i = 0; i < f.size(); ++i) {
        if (f[i] != '%' || i + 1 >= f.size()) {
            out.push_back(f[i]);
            continue;
        }
        if (f[i + 1] == '%') {
            out.push_back('%');
            ++i;
            continue;
        }
        auto close = f.find(")s", i);
        // A "%" that opens no complete "%(...)s" field is copied like any other character, and the
        // scan goes on behind it.
        if (f[i + 1] != '(' || close == std::string::npos) {
            out.push_back(f[i]);
            continue;
        }
        // For "%(name)s" at i = 0, close is 6 and the key is the 4 characters from index 2.
        // Setting i to 7 below lets the loop's increment continue at 8, behind the "s".
        std::string key = f.substr(i + 2, close - i - 2);
        if (key == "asctime")
            out += asctime_text(record.created);
        else if (key == "name")
            out += record.name;
        else if (key == "levelname")
            out += level_name(record.level);
        else if (key == "levelno")
            out += std::to_string(static_cast<int>(record.level));
        else if (key == "codemsg")
            out += record.codemsg;
        else if (key == "message")
            out += escape_control_characters(record.message);
        else if (key == "code")
            out += record.code ? std::to_string(*record.code) : "None";
        else
            out += f.substr(i, close + 2 - i); // unknown field: left as written
        i = close + 1;
    }
    return out;
}

// The numbers are the syslog severities, where a lower one is more urgent.
std::string journal_priority_prefix(Level level) {
    switch (level) {
    case Level::CRITICAL:
        return "<2>";
    case Level::ERROR:
        return "<3>";
    case Level::WARNING:
        return "<4>";
    case Level::INFO:
        return "<6>";
    case Level::DEBUG:
        break;
    }
    return "<7>";
}

// The prefix must be the first thing on the line to be taken as a priority. As the message's line
// breaks are escaped, one prefix covers the whole record.
std::string JournalFormatter::format(LogRecord record) const {
    std::string line = journal_priority_prefix(record.level);
    return line + SafeFormatter::format(std::move(record));
}

// The variable alone proves nothing, because child processes inherit it and a stream may have been
// redirected since. So the stream's own device and inode must match too; any failure on the way
// answers false and leads to the plain format.
bool is_journal_stream(std::FILE *stream) {
    const char *named = std::getenv("JOURNAL_STREAM");
    if (named == nullptr || stream == nullptr)
        return false;
    // "device:inode", both in decimal and nothing else.
    const std::string_view text(named);
    const auto colon = text.find(':');
    if (colon == std::string_view::npos)
        return false;
    const auto number = [](std::string_view part) -> std::optional<unsigned long long> {
        unsigned long long value = 0;
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        // All characters must be used up: "12x" stops early and is refused, as are an empty part
        // and a number too large for the type.
        if (part.empty() || ec != std::errc() || end != part.data() + part.size())
            return std::nullopt;
        return value;
    };
    const auto device = number(text.substr(0, colon));
    const auto inode = number(text.substr(colon + 1));
    struct stat st {};
    const int fd = fileno(stream);
    if (!device || !inode || fd < 0 || fstat(fd, &st) != 0)
        return false;
    return static_cast<unsigned long long>(st.st_dev) == *device &&
           static_cast<unsigned long long>(st.st_ino) == *inode;
}

// With the name "quellis.devices", "quellis.devices.car" passes and "quellis.devices_x" does not,
// because the next character must be a dot. An empty list passes nothing, whereas a handler with
// no filter at all passes everything.
bool Whitelist::filter(const LogRecord &record) const {
    for (const auto &name : whitelist) {
        if (name.empty() || record.name == name)
            return true;
        if (record.name.size() > name.size() && record.name.compare(0, name.size(), name) == 0 &&
            record.name[name.size()] == '.')
            return true;
    }
    return false;
}

// --- handlers -------------------------------------------------------------------------------------

Handler::Handler(std::shared_ptr<spdlog::sinks::sink> sink, Level level_, std::unique_ptr<SafeFormatter> formatter_)
    : level(level_), formatter(std::move(formatter_)), _sink(std::move(sink)) {
    // The line is complete when it reaches the sink; a colour sink colours all of it by level.
    bool coloured = dynamic_cast<SafeColoredFormatter *>(formatter.get()) != nullptr;
    // The pattern is chosen once, from the formatter given here; replacing the public formatter
    // later does not switch colouring on or off.
    _sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(coloured ? "%^%v%$" : "%v"));
    // The sink lets everything through, so the handler's own level is the only threshold and can
    // be changed later.
    _sink->set_level(spdlog::level::trace);
}

Handler::~Handler() = default;

void Handler::handle(const LogRecord &record) {
    if (record.level < level)
        return;
    for (const auto &f : filters)
        if (!f.filter(record))
            return;
    std::string line = formatter->format(record);
    // The message only refers to the text of the line and the name, so both must live until the
    // sink has written it. The flush after each record puts the line out even if the process dies
    // soon after.
    spdlog::details::log_msg msg(spdlog::string_view_t(record.name), spdlog_level(record.level),
                                 spdlog::string_view_t(line));
    _sink->log(msg);
    _sink->flush();
}

bool is_colour_terminal(std::FILE *stream) {
    // This sink is built only to ask its colour decision, the same one make_stream_handler relies
    // on; nothing is written through it.
    spdlog::sinks::ansicolor_sink<spdlog::details::console_nullmutex> probe(stream, spdlog::color_mode::automatic);
    return probe.should_color();
}

std::shared_ptr<Handler> make_stream_handler(Level level, std::FILE *stream) {
    auto sink = std::make_shared<spdlog::sinks::ansicolor_sink<spdlog::details::console_mutex>>(
        stream, spdlog::color_mode::automatic);
    std::unique_ptr<SafeFormatter> formatter;
    // The terminal is asked first, so the journal's environment variable matters only for a stream
    // without colour.
    if (sink->should_color())
        formatter = std::make_unique<SafeColoredFormatter>(COLOUR_FORMAT);
    else if (is_journal_stream(stream))
        formatter = std::make_unique<JournalFormatter>();
    else
        formatter = std::make_unique<SafeFormatter>(PLAIN_FORMAT);
    return std::make_shared<Handler>(std::move(sink), level, std::move(formatter));
}

std::shared_ptr<Handler> make_syslog_handler(Level level, const std::string &ident) {
    // Formatting on, so the sink writes our line (pattern "%v") and not spdlog's own payload.
    auto sink = std::make_shared<spdlog::sinks::syslog_sink_mt>(ident, LOG_PID, LOG_DAEMON, true);
    auto handler = std::make_shared<Handler>(sink, level, std::make_unique<SafeFormatter>(PLAIN_FORMAT));
    // Must follow the construction of the Handler, which installs a formatter of its own. This one
    // has an empty line end, so no newline is sent as part of the syslog message.
    sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local, ""));
    return handler;
}

void route_logging_to_syslog(const std::string &ident) {
    Logger &daemon_log = get_logger("quellis");
    // A copy, as the next line empties the logger's list. It keeps the old handlers alive while
    // their level and filters are taken over. Their formatters are not: each replacement writes
    // the plain format, and two old handlers become two syslog handlers.
    auto old = daemon_log.handlers();
    daemon_log.clear_handlers();
    for (auto &h : old) {
        auto replacement = make_syslog_handler(h->level, ident);
        replacement->filters = h->filters;
        daemon_log.add_handler(std::move(replacement));
    }
}

} // namespace quellis

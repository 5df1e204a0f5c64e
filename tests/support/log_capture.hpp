#pragma once
// Collects every log record while alive.
#include "quellis/logging_helpers.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace quellis::testing {

class LogCapture {
public:
    LogCapture() : _id(add_log_listener([this](const LogRecord &r) { records.push_back(r); })) {}
    ~LogCapture() { remove_log_listener(_id); }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // Records carrying this message code.
    std::vector<LogRecord> with_code(long long code) const {
        std::vector<LogRecord> out;
        for (auto &r : records)
            if (r.code && *r.code == code)
                out.push_back(r);
        return out;
    }
    bool has_code(long long code) const { return !with_code(code).empty(); }
    // True when any record's message contains the text.
    bool contains(const std::string &text) const {
        return std::any_of(records.begin(), records.end(),
                           [&](const LogRecord &r) { return r.message.find(text) != std::string::npos; });
    }
    // How many records of this level have a message that contains the text.
    long count(Level level, const std::string &text) const {
        return std::count_if(records.begin(), records.end(), [&](const LogRecord &r) {
            return r.level == level && r.message.find(text) != std::string::npos;
        });
    }
    void clear() { records.clear(); }

    std::vector<LogRecord> records;

private:
    int _id;
};

} // namespace quellis::testing

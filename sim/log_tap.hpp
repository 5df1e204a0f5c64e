#pragma once
// The daemon's log taken over while a run in process lasts: every record at `level` and above goes to a callback
// (which counts, keeps or echoes it) instead of the handlers the "quellis" logger had, which come back, with its
// level, when the tap goes.
//
//   LogTap tap(Level::WARNING, [&](const LogRecord &r) { ++warnings; });
#include "quellis/logging_helpers.hpp"

#include <spdlog/sinks/null_sink.h>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace quellis::sim {

class LogTap {
public:
    using OnRecord = std::function<void(const LogRecord &)>;

    LogTap(Level level, OnRecord on_record) : _logger(get_logger("quellis")) {
        _saved_handlers = _logger.handlers();
        _saved_level = _logger.level();
        _logger.clear_handlers();
        _logger.set_level(level);
        _logger.add_handler(std::make_shared<Handler>(std::make_shared<spdlog::sinks::null_sink_st>(), level,
                                                      std::make_unique<Tap>(std::move(on_record))));
    }
    ~LogTap() {
        _logger.clear_handlers();
        for (const auto &h : _saved_handlers)
            _logger.add_handler(h);
        _logger.set_level(_saved_level);
    }
    LogTap(const LogTap &) = delete;
    LogTap &operator=(const LogTap &) = delete;

private:
    // Sees each record on its way to the (null) sink.
    class Tap final : public SafeFormatter {
    public:
        explicit Tap(OnRecord on_record) : _on_record(std::move(on_record)) {}
        std::string format(LogRecord record) const override {
            _on_record(record);
            return {};
        }

    private:
        OnRecord _on_record;
    };

    Logger &_logger;
    std::vector<std::shared_ptr<Handler>> _saved_handlers;
    std::optional<Level> _saved_level;
};

} // namespace quellis::sim

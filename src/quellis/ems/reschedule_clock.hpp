#pragma once
// The rescheduling clock of the EMS: when the schedules are made again. It never reads the clock itself; every
// question takes the epoch seconds it is about, so the triggers are tested on their own.
//
// Three triggers, checked in this order: the time-stamp clock (25 h after construction, then every 25 h), the
// daily one (23 h 45 min after the last successful rescheduling) and a manual request (configuration changes,
// interrupted charging sessions, a clock outside the period). One check fires at most one of them; a manual
// request that meets another trigger stays pending for the next check. A failed rescheduling is retried through
// the time-stamp clock after a pause in which no trigger fires: 10 s after the first failure, twice as long after
// each further one in a row, at most 15 min, and 10 s again once a rescheduling worked. So a service that is down
// is not asked every 10 s for as long as it is down.
//
//   RescheduleClock clock(now);
//   if (auto trigger = clock.due(now); trigger != RescheduleClock::Trigger::NONE) {
//       ... reschedule ...
//       ok ? clock.succeeded(now) : clock.failed(now);
//   }
#include <optional>

namespace quellis {

class RescheduleClock {
public:
    enum class Trigger { NONE, TIMESTAMP, DAILY, MANUAL };

    static constexpr double TIMESTAMP_INTERVAL_S = 90000;       // 25 h
    static constexpr double DAILY_AFTER_S = 82800 + 2700;       // 23 h 45 min
    static constexpr double FAILED_RETRY_PAUSE_S = 10;          // s from a first failure to its retry
    static constexpr double MAX_RETRY_PAUSE_S = 900;            // the longest pause after failures in a row
    static constexpr double LAST_SUCCESS_BEFORE_START_S = 3600; // the start counts as a success 1 h ago

    // A clock started at `now`: the time-stamp clock 25 h ahead, the daily one counted from an hour before.
    explicit RescheduleClock(double now = 0);

    // Which trigger fires at `now`, if any. The time-stamp clock moves on by 25 h when it fires; a manual request
    // is used up when it fires.
    Trigger due(double now);
    // Asks for a rescheduling at the next check.
    void request() { _requested = true; }
    bool requested() const { return _requested; }
    // A rescheduling that ended at `now` worked: the daily clock restarts, and a retry pause ends.
    void succeeded(double now);
    // A rescheduling failed at `now`: retried through the time-stamp clock after the pause, nothing fires before.
    // Each failure in a row doubles the pause (10 s, 20 s, 40 s ... 900 s).
    void failed(double now);
    // The pause set by the last failure; 0 after a success.
    double retry_pause_s() const { return _retry_pause_s; }

    // Epoch s at which the time-stamp clock fires next (once `now` is past it).
    double next_timestamp_s() const { return _next_timestamp_s; }
    // Epoch s of the end of the last successful rescheduling.
    double last_success_s() const { return _last_success_s; }
    // After a failure no trigger fires up to this time (epoch s); none after a success.
    std::optional<double> not_before_s() const { return _not_before_s; }

private:
    double _next_timestamp_s;
    double _last_success_s;
    bool _requested = false;
    std::optional<double> _not_before_s;
    double _retry_pause_s = 0;
};

} // namespace quellis

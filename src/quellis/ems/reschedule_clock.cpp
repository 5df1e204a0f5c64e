/*
 * Decides from the caller's epoch seconds whether to reschedule, and takes each outcome back
 * through succeeded or failed. A DAILY trigger changes nothing in due, so it can fire again at the
 * next check unless an outcome is reported.
 */
#include "quellis/ems/reschedule_clock.hpp"

#include <algorithm>

namespace quellis {

RescheduleClock::RescheduleClock(double now)
    : _next_timestamp_s(now + TIMESTAMP_INTERVAL_S), _last_success_s(now - LAST_SUCCESS_BEFORE_START_S) {}

RescheduleClock::Trigger RescheduleClock::due(double now) {
    if (_not_before_s && now <= *_not_before_s)
        return Trigger::NONE;
    if (now > _next_timestamp_s) {
        _next_timestamp_s += TIMESTAMP_INTERVAL_S;
        return Trigger::TIMESTAMP;
    }
    if (now > _last_success_s + DAILY_AFTER_S)
        return Trigger::DAILY;
    if (_requested) {
        _requested = false;
        return Trigger::MANUAL;
    }
    return Trigger::NONE;
}

void RescheduleClock::succeeded(double now) {
    _last_success_s = now;
    _not_before_s.reset();
    _retry_pause_s = 0;
}

void RescheduleClock::failed(double now) {
    // After a 640 s pause the doubled 1280 s is capped at 900 s.
    _retry_pause_s = _retry_pause_s > 0 ? std::min(2 * _retry_pause_s, MAX_RETRY_PAUSE_S) : FAILED_RETRY_PAUSE_S;
    _next_timestamp_s = now + _retry_pause_s;
    _not_before_s = _next_timestamp_s;
}

} // namespace quellis

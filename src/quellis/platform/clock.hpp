#pragma once
// The one source of time for the whole process. Nothing else reads the time, so tests can drive it.
#include <ctime>
#include <memory>
#include <string>

namespace quellis {

class Clock {
public:
    virtual ~Clock() = default;
    // Wall clock, seconds since the epoch.
    virtual double now() const = 0;
    // Seconds that only ever go forward; for durations and time steps.
    virtual double monotonic() const = 0;
    // Blocks (or, for a fake clock, advances time) for the given seconds.
    virtual void sleep(double seconds) = 0;
    // The same as one wait that ends early as soon as `wake_fd` (a descriptor the stop signals make readable; -1:
    // none) is readable; answers true then. A clock that tests drive only moves on.
    virtual bool sleep_or_wake(double seconds, int wake_fd) {
        (void)wake_fd;
        sleep(seconds);
        return false;
    }
};

class SystemClock final : public Clock {
public:
    double now() const override;
    double monotonic() const override;
    void sleep(double seconds) override;
    bool sleep_or_wake(double seconds, int wake_fd) override;
};

// Time stands still until told to move; sleep() moves it. Tests derive from it to watch the daemon's pauses.
class FakeClock : public Clock {
public:
    explicit FakeClock(double start_epoch = 1767225600.0 /* 2026-01-01T00:00:00Z */) : _now(start_epoch) {}
    double now() const override { return _now; }
    double monotonic() const override { return _mono; }
    void sleep(double seconds) override { advance(seconds); }
    void advance(double seconds) {
        if (seconds > 0) {
            _now += seconds;
            _mono += seconds;
        }
    }
    // Steps the wall clock only (a clock set back or forward); monotonic time is untouched.
    void set_now(double epoch) { _now = epoch; }

private:
    double _now;
    double _mono = 1000.0;
};

// The process-wide clock; a SystemClock unless a test installed another.
Clock &process_clock();
// Installs a clock for the process; returns the previous one. Pass nullptr to restore the system clock.
std::shared_ptr<Clock> set_clock(std::shared_ptr<Clock> clock);

// True for the system clock, false for a clock that tests drive (time moves only when they move it).
inline bool runs_in_real_time(const Clock &clock) {
    return dynamic_cast<const SystemClock *>(&clock) != nullptr;
}

// Shorthands for the process clock.
inline double now() {
    return process_clock().now();
}

// Local date-time through the system time zone rules (TZ), DST-correct.
std::tm local_tm(double epoch);
// "%H:%M" of the local time ("07:00").
std::string local_hh_mm(double epoch);
// Local broken-down time to epoch seconds; tm_isdst = -1 lets the rules decide.
double from_local_tm(std::tm tm);
// The current offset of local time from UTC in seconds at the given instant.
long utc_offset_s(double epoch);

// Installs a clock for the life of a scope (tests).
class ScopedClock {
public:
    explicit ScopedClock(std::shared_ptr<Clock> c) : _previous(set_clock(std::move(c))) {}
    ~ScopedClock() { set_clock(_previous); }
    ScopedClock(const ScopedClock &) = delete;
    ScopedClock &operator=(const ScopedClock &) = delete;

private:
    std::shared_ptr<Clock> _previous;
};

} // namespace quellis

#pragma once
// A value that control wrote to a device and relies on: what was written, when, and whether the device has shown it
// since. While the device has not shown it (the hub refused the write, or the device lost it) it is written again, at
// most every RETRY_INTERVAL_S for RETRY_BOUND_S after control decided it; then, said once, every SLOW_RETRY_INTERVAL_S
// and at each new decision of the same value, for as long as control wants it: a write control still wants is never
// given up. Once the device has shown it, a later change on the device is the household's: it is not written again
// until control decides anew.
//
// Times are monotonic seconds, so a clock step neither hastens nor holds back a write.
#include <optional>

namespace quellis::controllers {

template <typename T> class CommandedValue {
public:
    // The shortest time between two writes of one value, and how long after the decision it is written that often.
    static constexpr double RETRY_INTERVAL_S = 5.0;
    static constexpr double RETRY_BOUND_S = 300.0;
    // After that: a device that took none of those writes is asked again this often (and at each new decision).
    static constexpr double SLOW_RETRY_INTERVAL_S = 120.0;

    // What to do about the value in a cycle.
    enum class Due {
        NOTHING,   // shown, written a moment ago, or never written
        WRITE,     // not shown: write it again (then call rewritten)
        SLOW_DOWN, // not shown within RETRY_BOUND_S: say so once (then call slowed_down); written at the slow pace on
    };

    // Control decided `value` and wrote it at `now_s`.
    void written(const T &value, double now_s) {
        _value = value;
        _decided_s = now_s;
        _written_s = now_s;
        _shown = false;
        _slowed = false;
        _decided_again = false;
    }
    // The device shows `shown_value` in its states as refreshed after the last write.
    void observe(const T &shown_value) {
        if (_value && shown_value == *_value)
            _shown = true;
    }
    // Control decided the same value once more on a new ground (a slot, a limit step, a plan): a value the device has
    // not shown is written at once (at the rate of RETRY_INTERVAL_S), whatever the slow pace.
    void decided_again() {
        if (_value && !_shown)
            _decided_again = true;
    }
    Due due(double now_s) const {
        if (!_value || _shown)
            return Due::NOTHING;
        const double since_written_s = now_s - _written_s;
        if (since_written_s < RETRY_INTERVAL_S)
            return Due::NOTHING;
        if (_decided_again)
            return Due::WRITE;
        if (!_slowed)
            return now_s - _decided_s > RETRY_BOUND_S ? Due::SLOW_DOWN : Due::WRITE;
        return since_written_s < SLOW_RETRY_INTERVAL_S ? Due::NOTHING : Due::WRITE;
    }
    void rewritten(double now_s) {
        _written_s = now_s;
        _decided_again = false;
    }
    void slowed_down() { _slowed = true; }

    const std::optional<T> &value() const { return _value; }
    // When control decided the value, and when it was last written (monotonic s).
    double decided_s() const { return _decided_s; }
    double written_s() const { return _written_s; }
    bool shown() const { return _shown; }
    // The device has not shown the value in RETRY_BOUND_S; it is written at the slow pace.
    bool slowed() const { return _slowed; }

private:
    std::optional<T> _value;
    double _decided_s = 0;
    double _written_s = 0;
    bool _shown = false;
    bool _slowed = false;
    bool _decided_again = false;
};

} // namespace quellis::controllers

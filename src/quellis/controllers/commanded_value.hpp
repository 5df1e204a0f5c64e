#pragma once
// A value that control wrote to a device and relies on: what was written, when, and whether the device has shown it
// since. While the device has not shown it (the hub refused the write, or the device lost it) it is written again, at
// most every RETRY_INTERVAL_S and for at most RETRY_BOUND_S after control decided it. Once the device has shown it, a
// later change on the device is the household's: it is not written again until control decides anew.
//
// Times are monotonic seconds, so a clock step neither hastens nor holds back a write.
#include <optional>

namespace quellis::controllers {

template <typename T> class CommandedValue {
public:
    // The shortest time between two writes of one value, and how long after the decision it is written again at most.
    static constexpr double RETRY_INTERVAL_S = 5.0;
    static constexpr double RETRY_BOUND_S = 300.0;

    // What to do about the value in a cycle.
    enum class Due {
        NOTHING, // shown, written a moment ago, never written, or given up already
        WRITE,   // not shown: write it again (then call rewritten)
        GIVE_UP, // not shown within RETRY_BOUND_S: stop writing it (said once)
    };

    // Control decided `value` and wrote it at `now_s`.
    void written(const T &value, double now_s) {
        _value = value;
        _decided_s = now_s;
        _written_s = now_s;
        _shown = false;
        _given_up = false;
    }
    // The device shows `shown_value` in its states as refreshed after the last write.
    void observe(const T &shown_value) {
        if (_value && shown_value == *_value)
            _shown = true;
    }
    Due due(double now_s) const {
        if (!_value || _shown || _given_up || now_s - _written_s < RETRY_INTERVAL_S)
            return Due::NOTHING;
        return now_s - _decided_s > RETRY_BOUND_S ? Due::GIVE_UP : Due::WRITE;
    }
    void rewritten(double now_s) { _written_s = now_s; }
    void give_up() { _given_up = true; }

    const std::optional<T> &value() const { return _value; }
    // When control decided the value, and when it was last written (monotonic s).
    double decided_s() const { return _decided_s; }
    double written_s() const { return _written_s; }
    bool shown() const { return _shown; }
    // The device has not shown the value in RETRY_BOUND_S; nothing writes it until control decides anew.
    bool given_up() const { return _given_up; }

private:
    std::optional<T> _value;
    double _decided_s = 0;
    double _written_s = 0;
    bool _shown = false;
    bool _given_up = false;
};

} // namespace quellis::controllers

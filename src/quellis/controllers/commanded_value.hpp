#pragma once
// A value that control wrote to a device and relies on: what was written, when, and whether the device has shown it
// since. While the device has not shown it (the hub refused the write, or the device lost it) it is written again, at
// most every RETRY_INTERVAL_S for RETRY_BOUND_S after control decided it; then, said once, every SLOW_RETRY_INTERVAL_S
// and at each new decision of the same value, for as long as control wants it: a write control still wants is never
// given up. Once the device has shown it, a later change on the device is the household's: it is not written again
// until control decides anew.
//
// How long a device has to show a write before control takes it at what it shows (time_to_show_s) is one rule for every
// write control relies on: until the write is due again, since a hub may take seconds to carry a write out; but a write
// the hub refused is not on its way, and from the next cycle on the device is taken at what it shows.
//
// Times are monotonic seconds, so a clock step neither hastens nor holds back a write.
#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>

namespace quellis::controllers {

template <typename T> class CommandedValue {
public:
    // The shortest time between two writes of one value, and how long after the decision it is written that often.
    static constexpr double RETRY_INTERVAL_S = 5.0;
    static constexpr double RETRY_BOUND_S = 300.0;
    // After that: a device that took none of those writes is asked again this often (and at each new decision).
    static constexpr double SLOW_RETRY_INTERVAL_S = 120.0;
    // A refused write has had its time once the next cycle has begun (the main loop pauses this long between cycles).
    static constexpr double REFUSED_SHOWN_WITHIN_S = 0.5;

    // s a device has to show a write before it is taken at what it shows; `refused`: the hub refused the write.
    static constexpr double time_to_show_s(bool refused) { return refused ? REFUSED_SHOWN_WITHIN_S : RETRY_INTERVAL_S; }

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

    // What is said once when a write has not been shown for its burst of writes ("The heat pump", "sgReadyMode",
    // "\"Off\""): it is written on all the same.
    static std::string not_shown_text(std::string_view device, std::string_view state, std::string_view value) {
        return fmt::format("{} has not shown {} = {} in the {} s since it was written; it is written again every {} s "
                           "and at each new decision while control wants it.",
                           device, state, value, static_cast<long long>(RETRY_BOUND_S),
                           static_cast<long long>(SLOW_RETRY_INTERVAL_S));
    }

    // Control decides `value` in a cycle and writes it through `write` (which answers whether it wrote): a value
    // written before that the device has not shown since is written again only when that is due, and said once through
    // `say` when its burst of writes is over. Answers whether it wrote.
    template <class Write, class Say> bool decide(const T &value, double now_s, Write &&write, Say &&say) {
        if (_value && *_value == value && !_shown) {
            switch (due(now_s)) {
            case Due::NOTHING:
                return false;
            case Due::SLOW_DOWN:
                say();
                slowed_down();
                return false;
            case Due::WRITE:
                if (!write())
                    return false;
                rewritten(now_s);
                return true;
            }
        }
        if (!write())
            return false;
        written(value, now_s);
        return true;
    }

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

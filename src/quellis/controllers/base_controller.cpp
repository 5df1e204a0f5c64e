#include "quellis/controllers/base_controller.hpp"

#include "quellis/devices/base_device.hpp"
#include "quellis/errors.hpp"
#include "quellis/logging_helpers.hpp"
#include "quellis/platform/clock.hpp"
#include "quellis/platform/whole_numbers.hpp"
#include "quellis/schedule.hpp"

#include <algorithm>
#include <cmath>
#include <cxxabi.h>
#include <variant>

namespace quellis::controllers {

BaseController::BaseController(std::shared_ptr<devices::BaseDevice> device_) : device(std::move(device_)) {
    if (!device)
        throw TypeError("A controller needs a device.");
    device->controller = this;
}

BaseController::~BaseController() {
    if (device && device->controller == this)
        device->controller = nullptr;
}

void BaseController::set_schedule(std::shared_ptr<Schedule> new_schedule) {
    schedule = std::move(new_schedule);
}

void BaseController::disable() {
    log().debug("Disabling {}", class_name());
    enabled = false;
    was_disabled = true;
}

void BaseController::enable() {
    log().debug("Enabling {}", class_name());
    enabled = true;
    was_enabled = true;
}

bool BaseController::is_pv_optimization_enabled() const {
    throw NotImplementedError();
}

double BaseController::now() {
    return quellis::now();
}

Logger &BaseController::get_logger() const {
    const std::type_info *cls = &typeid(*this);
    if (_logger_class.load(std::memory_order_acquire) == cls)
        return *_logger.load(std::memory_order_relaxed);
    Logger &found = quellis::get_logger("quellis.controllers.base_controller." + class_name());
    _logger.store(&found, std::memory_order_relaxed);
    _logger_class.store(cls, std::memory_order_release);
    return found;
}

double BaseController::_seconds_until_switch_down() const {
    return last_switch_time + duration_min_after_turn_on - now();
}

bool BaseController::device_can_be_switched_down() {
    const double left = _seconds_until_switch_down();
    if (left <= 0)
        return true;
    const auto whole_s = saturated_int64(std::trunc(left)).value_or(0);
    // At every tenth second of the lock, once: the cycle asks more than once in that second.
    const std::pair<double, std::int64_t> mark{last_switch_time, whole_s};
    if (whole_s % 10 == 0 && _switchoff_blocked_said != mark) {
        _switchoff_blocked_said = mark;
        log().info("Switchoff blocked by minimum on duration. Time left: {:.1f} seconds ({} \"{}\")", left,
                   device->class_name(), cut_text(device->hub_thing_id));
    }
    return false;
}

double BaseController::available_power_for_system() const {
    const auto value = device->base_states()->state_data("currentPower");
    if (const double *w = std::get_if<double>(&value))
        return *w;
    if (const auto *w = std::get_if<std::int64_t>(&value))
        return static_cast<double>(*w);
    throw KeyError("currentPower");
}

double ControllableBaseController::accumulate_power_delta_w(double delta, double power_now_to_steal) {
    if (!enabled)
        return delta;
    const double current = current_power_w();
    const double min_power = min_power_w();
    const double max_power = max_power_w();
    _min_power_w = min_power;
    double &target = power_device_surplus;
    const double old_target = target;
    _note_switching(min_power);

    // Off below a minimum above 0: on at the minimum only once the surplus measured for the device has covered it
    // for the dead time, and not before its minimum off-time has passed.
    if (min_power > 0 && target < min_power) {
        const bool may_start = _surplus_stands && !_switched_within(MIN_OFF_TIME_S);
        target = delta > 0 && may_start ? std::min(max_power, min_power) : 0.0;
        _note_switching(min_power);
        return delta - (target - old_target);
    }

    double step;
    if (delta >= 0) {
        // Ramp guard: the device lags too far behind (a full tank, a car that takes less); the target waits at
        // what it really draws plus the gap. A device that can be off is not switched off by its own lag.
        const double ceiling = min_power > 0 ? std::max(current + gap_threshold, min_power) : current + gap_threshold;
        if (target >= ceiling) {
            // Held there, but never above the maximum (one lowered by a limit since the target was set).
            target = std::min(ceiling, max_power);
            return delta;
        }
        const double headroom_up = max_power - target;
        if (headroom_up <= 0) {
            target = max_power;
            return delta;
        }
        step = std::min(delta, headroom_up);
        if (delta < 20)
            step = std::max(step, step + std::min(power_now_to_steal, 200.0));
    } else {
        if (target < current - gap_threshold)
            return delta;
        // Below its minimum the device stays at it until the surplus has been gone for long enough, and at least
        // for its minimum on-time.
        if (min_power > 0 && target + delta < min_power && _surplus_gone && !_switched_within(MIN_ON_TIME_S)) {
            target = 0.0;
            _note_switching(min_power);
            return delta - (target - old_target);
        }
        step = std::max(delta, min_power - target);
    }
    target = std::min(max_power, std::max(old_target + step, min_power));
    _note_switching(min_power);
    return delta - (target - old_target);
}

void ControllableBaseController::_note_switching(double min_power_w) {
    const bool on = min_power_w > 0 && power_device_surplus >= min_power_w;
    if (on == _on)
        return;
    _on = on;
    _switched_at_s = _now_s;
}

bool ControllableBaseController::_switched_within(double seconds) const {
    return _switched_at_s && _now_s && *_now_s - *_switched_at_s < seconds;
}

void ControllableBaseController::set_available_surplus_w(double surplus_mean_w, double monotonic_s,
                                                         double switch_off_delay_s) {
    _now_s = monotonic_s;
    // Against the minimum of the last delta: reading it here would ask some devices (a charge point without a car)
    // for a warning every cycle. Before the first delta nothing is known to be covered.
    if (!_min_power_w)
        return;
    if (*_min_power_w > 0 && surplus_mean_w < *_min_power_w) {
        _surplus_covers_min_since_s.reset();
        _surplus_stands = false;
        if (!_surplus_below_min_since_s)
            _surplus_below_min_since_s = monotonic_s;
        _surplus_gone = monotonic_s - *_surplus_below_min_since_s > switch_off_delay_s;
    } else {
        _surplus_below_min_since_s.reset();
        _surplus_gone = false;
        if (!_surplus_covers_min_since_s)
            _surplus_covers_min_since_s = monotonic_s;
        _surplus_stands = monotonic_s - *_surplus_covers_min_since_s >= switch_off_delay_s;
    }
}

std::string BaseController::class_name() const {
    return devices::detail::short_type_name(typeid(*this));
}

bool BaseController::operator==(const BaseController &other) const {
    const bool related =
        class_derives_from(typeid(other), typeid(*this)) || class_derives_from(typeid(*this), typeid(other));
    return related && other.device->hub_thing_id == device->hub_thing_id;
}

bool class_derives_from(const std::type_info &derived, const std::type_info &base) {
    if (derived == base)
        return true;
    // Walk the base classes that the C++ run-time type information records (Itanium ABI, as g++ and clang
    // write it on Linux).
    if (auto si = dynamic_cast<const abi::__si_class_type_info *>(&derived))
        return class_derives_from(*si->__base_type, base);
    if (auto vmi = dynamic_cast<const abi::__vmi_class_type_info *>(&derived)) {
        for (unsigned i = 0; i < vmi->__base_count; ++i)
            if (class_derives_from(*vmi->__base_info[i].__base_type, base))
                return true;
    }
    return false;
}

} // namespace quellis::controllers

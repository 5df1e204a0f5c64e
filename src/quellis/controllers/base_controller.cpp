#include "quellis/controllers/base_controller.hpp"

#include "quellis/devices/base_device.hpp"
#include "quellis/errors.hpp"
#include "quellis/logging_helpers.hpp"
#include "quellis/platform/clock.hpp"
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
    return quellis::get_logger("quellis.controllers.base_controller." + class_name());
}

double BaseController::_seconds_until_switch_down() const {
    return last_switch_time + duration_min_after_turn_on - now();
}

bool BaseController::device_can_be_switched_down() {
    const double left = _seconds_until_switch_down();
    if (left <= 0)
        return true;
    if (static_cast<long long>(std::trunc(left)) % 10 == 0)
        log().info("Switchoff blocked by minimum on duration. Time left: {:.1f} seconds", left);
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
    double &target = power_device_surplus;
    const double old_target = target;

    // Off below a minimum above 0: stay off until the offers add up to the minimum.
    if (min_power > 0 && target < min_power) {
        if (delta <= 0) {
            _offered_while_off_w = 0.0;
            target = 0.0;
            return delta - (target - old_target);
        }
        _offered_while_off_w += delta;
        if (_offered_while_off_w < min_power) {
            target = 0.0;
            return delta - (target - old_target);
        }
        _offered_while_off_w = 0.0;
        target = std::min(max_power, min_power);
        return delta - (target - old_target);
    }

    double step;
    if (delta >= 0) {
        // Ramp guard: the device lags too far behind; pull the target back towards what it really draws.
        if (target > current + gap_threshold) {
            // A device that can be off is not switched off by its own start-up lag.
            target = min_power > 0 ? std::max(current + gap_threshold, min_power) : current + gap_threshold;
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
        step = std::max(delta, min_power - target);
        if (min_power > 0 && target + delta < min_power) {
            // Below its minimum the device goes off rather than staying at the minimum.
            _offered_while_off_w = 0.0;
            target = 0.0;
            return delta - (target - old_target);
        }
    }
    target = std::min(max_power, std::max(old_target + step, min_power));
    return delta - (target - old_target);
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

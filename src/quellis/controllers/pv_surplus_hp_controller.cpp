#include "quellis/controllers/pv_surplus_hp_controller.hpp"

#include "quellis/devices/heat_pump.hpp"
#include "quellis/logging_helpers.hpp"
#include "quellis/platform/clock.hpp"
#include "quellis/platform/json_convert.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quellis::controllers {

double power_limit_write_step_w(double max_w) {
    return std::max(POWER_LIMIT_MIN_STEP_W, POWER_LIMIT_STEP_FRACTION * max_w);
}

PVSurplusHPController::PVSurplusHPController(std::shared_ptr<devices::BaseDevice> device_,
                                             HeatingConfiguration heating_config_,
                                             std::shared_ptr<devices::DynamicElectricityPricing> dyn_pricing_)
    : HPController(std::move(device_), std::move(heating_config_), std::move(dyn_pricing_)) {}

double PVSurplusHPController::handle_shiftable_power_request_w(double, double power_now_for_device_w) {
    _pv_surplus = power_now_for_device_w;
    return 0.0;
}

void PVSurplusHPController::set_device_pv_surplus_fault_state() {
    _pv_surplus = FAULT_SURPLUS_W;
    log().error(Code{98},
                "NTP is not connected. Setting heat pump PV surplus to {:.0f} W to avoid overloading the grid.",
                _pv_surplus);
}

std::optional<double> PVSurplusHPController::current_power() const {
    const auto &power = heat_pump().states()->currentPower;
    return power ? std::optional<double>(power->value) : std::nullopt;
}

void PVSurplusHPController::update() {
    auto &hp = heat_pump();
    log().debug("PV Surplus heatpump controller for {} {} updating...", hp.class_name(), cut_text(hp.hub_thing_id));
    hp.set_actual_pv_surplus(_pv_surplus);
    if (!hp.has_interface("limitableconsumer"))
        return;
    hp.set_controllable_local_system(heating_config.controllableLocalSystem);
    if (const auto &shown = hp.states()->powerLimitConsumer) {
        _limit_commanded.observe(shown->value);
        // A raise the heat pump has shown is carried out: what it shows from then on is what counts.
        if (_raise_written && shown->value >= _raise_written->w)
            _raise_written.reset();
    }
    // A switch-off of the limit on its way lets the heat pump draw its most as it lands, even where the limit was
    // switched on again since (the hub carries a state's writes out in their order): kept until the heat pump shows
    // the limit off, or its time to show is over.
    if (const auto &active = hp.states()->activateLpc;
        _lift_written_s &&
        (!active || !active->value ||
         process_clock().monotonic() - *_lift_written_s >=
             CommandedValue<double>::time_to_show_s(hp.last_write_refused(active->stateTypeId))))
        _lift_written_s.reset();
    if (const auto &limit = limits.lpc_power_limit_w) {
        log().debug("Setting powerlimit to max allowed value {} due to LPC.", json_convert::repr(*limit));
        // Whole watts; a raise only where it matters to the heat pump, a lowering always (a limit left above it lets
        // the heat pump draw beyond the grid operator's limit). The limit goes out before it is switched on: a limit
        // left from earlier would hold the heat pump below it for a moment.
        const double limit_w = std::floor(*limit);
        const auto &shown = hp.states()->powerLimitConsumer;
        // What the heat pump can show of it: no more than the state's maximum.
        const double showable_w = shown ? std::min(limit_w, double(shown->maxValue)) : limit_w;
        // A raise still on its way that the limit no longer allows is overtaken by a write of the lower limit, even
        // where the heat pump shows that already: the hub carries the writes of a state out in their order.
        const auto &on_its_way = _limit_commanded.value();
        const bool raise_on_its_way = on_its_way && !_limit_commanded.shown() && *on_its_way > showable_w;
        if (!shown || shown->value > showable_w || raise_on_its_way ||
            showable_w - shown->value >= power_limit_write_step_w(shown->maxValue))
            _write_limit(limit_w, showable_w, raise_on_its_way);
        // A limit the hub refused, or one it has not carried out yet, is not switched on over one left from earlier
        // below what the heat pump draws within the limit meant: that would cut it below what the limit leaves it, for
        // as long as the hub refuses, or until it gets to the limit (a hub may carry the switch-on out first).
        // Until it is switched on the limit tier counts the heat pump at its rated power.
        const auto drawn_w = current_power();
        const bool refused = shown && hp.last_write_refused(shown->stateTypeId);
        const bool under_way = _limit_commanded.value() && *_limit_commanded.value() == showable_w &&
                               !_limit_commanded.shown();
        if (shown && shown->value < showable_w && (refused || under_way) && drawn_w &&
            *drawn_w > shown->value && *drawn_w <= limit_w) {
            log().debug("The power limit of {} W is not shown yet; the limit of {} W shown is not switched on below "
                        "it.",
                        json_convert::repr(limit_w), json_convert::repr(shown->value));
            return;
        }
        hp.set_activate_lpc(true);
    } else {
        const auto &active = hp.states()->activateLpc;
        if (!active || !active->value)
            _lift_written_s.reset();
        else if (!_lift_written_s)
            _lift_written_s = process_clock().monotonic();
        hp.set_activate_lpc(false);
    }
}

std::optional<double> PVSurplusHPController::raised_limit_not_shown_w() const {
    if (!device->is_initialized() || !heat_pump().has_interface("limitableconsumer"))
        return std::nullopt;
    const auto states = heat_pump().states();
    const auto &active = states->activateLpc;
    if (!active || !active->value)
        return std::nullopt; // it draws what it wants: counted so already
    const double now_s = process_clock().monotonic();
    const auto within = [&](double written_s, const std::string &state_type_id) {
        return now_s - written_s <
               CommandedValue<double>::time_to_show_s(heat_pump().last_write_refused(state_type_id));
    };
    if (_lift_written_s && within(*_lift_written_s, active->stateTypeId))
        return std::numeric_limits<double>::infinity();
    // A raise is carried out even where a lower limit was written after it (the hub carries a state's writes out in
    // their order): it counts until the heat pump has shown it, or its time is over.
    const auto &shown = states->powerLimitConsumer;
    if (!_raise_written || !shown || shown->value >= _raise_written->w ||
        !within(_raise_written->written_s, shown->stateTypeId))
        return std::nullopt;
    return _raise_written->w;
}

void PVSurplusHPController::_write_limit(double limit_w, double showable_w, bool overtakes) {
    _limit_commanded.decide(
        showable_w, process_clock().monotonic(),
        [&] {
            heat_pump().set_power_limit_consumer(limit_w, overtakes);
            // A raise of a limit in force (one not switched on holds the heat pump at nothing).
            const auto states = heat_pump().states();
            const auto &shown = states->powerLimitConsumer;
            if (shown && showable_w > shown->value && states->activateLpc && states->activateLpc->value)
                _raise_written = WrittenLimit{showable_w, process_clock().monotonic()};
            return true;
        },
        [&] {
            log().warning("{}", CommandedValue<double>::not_shown_text("The heat pump", "powerLimitConsumer",
                                                                       json_convert::repr(limit_w)));
        });
}

void PVSurplusHPController::_reset_device_on_cleanup() {
    heat_pump().set_actual_pv_surplus(0.0);
}

} // namespace quellis::controllers

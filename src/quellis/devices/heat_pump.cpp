/*
 * Turns operating levels, PV surplus and grid limits into hub actions, and reads levels back from
 * the hub's texts. Reading goes through hubval2sg_ready, both for the last refreshed record and
 * for values still on their way. The setters check their input and the state first and end in
 * _execute_action; those for the consumption limit return early when shows_and_keeps finds nothing
 * to change. None of them calls another, so the caller decides the order of switch and limit
 * value.
 */
#include "quellis/devices/heat_pump.hpp"

#include "quellis/logging_helpers.hpp"
#include "quellis/platform/json_convert.hpp"

#include <algorithm>
#include <array>

namespace quellis::devices {

namespace {
const char *const MODULE_LOGGER = "quellis.devices.heat_pump";

Logger &heat_pump_log() {
    return get_logger(MODULE_LOGGER);
}

// The texts a caller may write; the hub reads them as levels through hubval2sg_ready.
constexpr std::array<std::string_view, 4> ACCEPTED_SG_READY_TEXTS{"Off", "Standard", "Low", "High"};
} // namespace

namespace {

// A value that is not a string, or a text outside the map, gives none without a warning. The hub's
// "Standard" gives Increased (3), not the level named Standard.
std::optional<SGReady> level_of(const Json &value) {
    if (!value.is_string())
        return std::nullopt;
    const auto it = HeatPump::hubval2sg_ready.find(value.get<std::string>());
    return it != HeatPump::hubval2sg_ready.end() ? std::optional(it->second) : std::nullopt;
}

} // namespace

// None has three causes the caller cannot tell apart: no sgReadyMode state, nothing on its way, or
// a value on its way that is no level.
std::optional<SGReady> HeatPump::sg_ready_level_on_its_way() const {
    const auto &mode = states()->sgReadyMode;
    if (!mode)
        return std::nullopt;
    const auto coming = value_on_its_way(mode->stateTypeId);
    return coming ? level_of(*coming) : std::nullopt;
}

std::optional<SGReady> HeatPump::highest_sg_ready_level_on_its_way() const {
    const auto &mode = states()->sgReadyMode;
    if (!mode)
        return std::nullopt;
    std::optional<SGReady> highest;
    // Levels compare by their numbers and values that are no level are skipped. With "Standard"
    // then "Low" on their way, the first gives Increased (3), the second Standard (2) does not
    // replace it, and the result is Increased.
    for (const auto &value : values_on_their_way(mode->stateTypeId))
        if (const auto level = level_of(value); level && (!highest || *level > *highest))
            highest = level;
    return highest;
}

std::optional<SGReady> HeatPump::sg_ready_level() const {
    const auto &mode = states()->sgReadyMode;
    if (!mode)
        return std::nullopt;
    auto it = hubval2sg_ready.find(mode->value);
    if (it != hubval2sg_ready.end())
        return it->second;
    // A firmware or hub update may bring texts we do not know; reading them as no level keeps the cycle running.
    warn_once(MODULE_LOGGER, "sgReadyMode:" + hub_thing_id + ":" + mode->value,
              fmt::format("Heat pump {} reports the unknown SG ready mode {}. Reading it as no level.",
                          cut_text(hub_thing_id), cut_text(mode->value)));
    return std::nullopt;
}

// Takes the hub's text, not a level name: for level Increased the caller passes "Standard", as
// sg_ready2hubval gives it. "Increased" itself is refused, before the registration check and
// before anything is sent.
void HeatPump::set_sg_ready_state(const std::string &value) {
    heat_pump_log().debug("Setting SG ready state to {}.", value);
    if (std::find(ACCEPTED_SG_READY_TEXTS.begin(), ACCEPTED_SG_READY_TEXTS.end(), value) ==
        ACCEPTED_SG_READY_TEXTS.end())
        throw ValueError("Value must be one of Off, Standard, Low, High");
    _require_registered();
    const auto &state = _require_state(states()->sgReadyMode, "sgReadyMode");
    _execute_action(state, value);
}

void HeatPump::set_actual_pv_surplus(double value) {
    _require_registered();
    auto s = states();
    const auto &state = _require_state(s->actualPvSurplus, "actualPvSurplus");
    _execute_action(state, value);
    heat_pump_log().debug("Actual PV surplus set successfully to {}.", text(value));
}

// The cap comes before the comparison with the state, so what is compared is what would be sent.
// With maxValue 4200, a request of 5000 becomes 4200, and is not sent again while shows_and_keeps
// holds for 4200.
void HeatPump::set_power_limit_consumer(double value, bool even_if_shown) {
    auto s = states();
    if (!s->powerLimitConsumer) {
        heat_pump_log().info("this heatpump ({}) has no powerLimitConsumer state (optional)", cut_text(hub_thing_id));
        return;
    }
    const auto &state = *s->powerLimitConsumer;
    // Only the upper bound is held; a value below minValue goes to the hub unchanged.
    if (value > state.maxValue) {
        heat_pump_log().warning(Code{6}, "Requested power limit {} exceeds maxValue {}. Capping to maxValue.",
                                text(value), text(state.maxValue));
        value = state.maxValue;
    }
    if (shows_and_keeps(state.stateTypeId, state.value, value) && !even_if_shown)
        return;
    heat_pump_log().debug("Setting power limit consumer to {}.", text(value));
    _require_registered();
    _execute_action(state, value);
}

// Writes the switch alone; the limit's value goes separately through set_power_limit_consumer. The
// registration check follows the comparison, so a call that changes nothing returns before it.
void HeatPump::set_activate_lpc(bool value) {
    auto s = states();
    if (!s->activateLpc || shows_and_keeps(s->activateLpc->stateTypeId, s->activateLpc->value, value))
        return;
    heat_pump_log().debug("Setting activateLPC to {}.", text(value));
    _require_registered();
    _execute_action(*s->activateLpc, value);
}

void HeatPump::set_controllable_local_system(bool value) {
    heat_pump_log().debug("Setting controllableLocalSystem to {}.", text(value));
    auto s = states();
    if (!s->controllableLocalSystem) {
        heat_pump_log().info("this heatpump ({}) has no cotrollableLocalSystem state (optional)",
                             cut_text(hub_thing_id));
        return;
    }
    if (shows_and_keeps(s->controllableLocalSystem->stateTypeId, s->controllableLocalSystem->value, value))
        return;
    _require_registered();
    _execute_action(*s->controllableLocalSystem, value);
}

// On an assignable heat pump a missing assigned or synchronized state counts as not active, and
// only the case where both are present but one is false is logged.
bool HeatPump::is_assignable_consumer_active() const {
    if (!has_interface("smartmeterconsumerassignable"))
        return true;
    auto s = states();
    if (!s->assigned || !s->synchronized)
        return false;
    if (s->assigned->value && s->synchronized->value)
        return true;
    heat_pump_log().debug("Device {} is not assigned or not synchronized. Assigned: {}, Synchronized: {}",
                          cut_text(hub_thing_id), text(s->assigned->value), text(s->synchronized->value));
    return false;
}

// Looks at assigned but not at synchronized: an assigned heat pump that is not yet synchronized
// gives true here and false in is_assignable_consumer_active.
bool HeatPump::is_actual_power_value_available() const {
    if (has_interface("pvsurplusheatpump"))
        return true;
    if (!has_interface("smartgridheatpump") || !has_interface("smartmeterconsumerassignable"))
        return false;
    const auto &assigned = states()->assigned;
    return assigned && assigned->value;
}

} // namespace quellis::devices

// Battery controller: the forced power and the charge limits, as actions on the battery device.
#include "quellis/controllers/battery_controller.hpp"

#include "quellis/devices/battery.hpp"
#include "quellis/logging_helpers.hpp"
#include "quellis/platform/json_convert.hpp"

#include <algorithm>
#include <exception>

namespace quellis::controllers {

// Caps the value, then writes only the states that differ from what the device shows, so a
// repeated call with the same value sends nothing. With a limit of 4200 W, a request of 5000
// becomes 4200, while -3000 stays as it is. Like the other two force power actions, it logs a
// std::exception instead of passing it on, so a caller can't tell from the call whether the write
// went through.
void BatteryController::exec_force_power_action(double value) {
    // A charge above the grid operator's limit is cut to it; a discharge passes.
    if (lpc_battery_power_limit)
        value = std::min(value, *lpc_battery_power_limit);
    try {
        auto states = battery().states();
        if (!states->enableForcePower || !states->forcePower) {
            log().error(Code{76}, "Battery does not support force power action.");
            return;
        }
        // The power goes out before the switch, so the battery doesn't start forcing at the value
        // left from an earlier action. If this write throws, the switch is not touched.
        if (states->forcePower->value != value)
            battery().set_force_power(value);
        if (states->enableForcePower->value != true)
            battery().enable_force_power(true);
    } catch (const std::exception &e) {
        log().error(Code{12}, "Error setting force power: {}", e.what());
    }
}

void BatteryController::exec_disable_force_power_action() {
    try {
        auto states = battery().states();
        // Only the switch matters here. The forcePower value stays as it was, and the next
        // exec_force_power_action compares its request with it.
        if (!states->enableForcePower) {
            log().error(Code{77}, "Battery does not support force power action.");
            return;
        }
        if (states->enableForcePower->value)
            battery().enable_force_power(false);
    } catch (const std::exception &e) {
        log().error(Code{13}, "Error disabling force power: {}", e.what());
    }
}

void BatteryController::exec_enable_force_power_action() {
    try {
        // Neither checks for the state nor compares with it, so the write is sent at every call.
        battery().enable_force_power(true);
    } catch (const std::exception &e) {
        log().error(Code{14}, "Error enabling force power: {}", e.what());
    }
}

void BatteryController::_report_missing_state(const std::string &state, const char *write) {
    // insert() answers true only for a name not yet in the set, so each state is reported once,
    // with the write that first met the gap. If raising the limit has reported powerLimitConsumer,
    // a later skipped setting of it stays silent.
    if (_missing_states_reported.insert(state).second)
        log().warning("Battery has no {} state; {} is skipped.", state, write);
}

// An empty limit means release and a present one means apply. 0 W is present, so it holds charging
// at zero instead of releasing it. Only the argument that matches the chosen interface is looked
// at.
void BatteryController::_configure_battery_charge_limit(std::optional<double> power_limit,
                                                        std::optional<int> soc_limit) {
    Logger &l = log();
    devices::Battery &bat = battery();
    auto states = bat.states();
    // A battery that offers both is limited by power only.
    if (bat.has_interface("limitableconsumer")) {
        if (!power_limit) {
            // A missing state skips its own write only; the switch-off and the clearing of the
            // flag below are still attempted.
            if (!states->powerLimitConsumer) {
                _report_missing_state("powerLimitConsumer", "raising its charging power limit");
            } else if (states->powerLimitConsumer->value < states->powerLimitConsumer->maxValue) {
                const auto &limit = *states->powerLimitConsumer;
                l.debug("Battery max power({} W) is lower than the maximum value({} W). Setting it to the maximum "
                        "value.",
                        text(limit.value), text(limit.maxValue));
                _step("raising the charging power limit", [&] { bat.set_max_charging_power(limit.maxValue); });
            }
            if (!states->activateLpc)
                _report_missing_state("activateLpc", "switching its charging power limit off");
            else
                _step("switching the charging power limit off", [&] { bat.enable_power_limit_consumer(false); });
            _step("clearing avoidZeroFeedInActive", [&] { _set_avoid_zero_feed_in_active(false); });
        } else {
            // These writes don't go through _step, so an exception leaves the method. A failed
            // switch-on therefore leaves both the flag and the limit value unwritten.
            if (states->activateLpc && states->activateLpc->value != true)
                bat.enable_power_limit_consumer(true);
            _set_avoid_zero_feed_in_active(true);
            if (!states->powerLimitConsumer)
                _report_missing_state("powerLimitConsumer", "setting its charging power limit");
            else
                bat.set_max_charging_power(*power_limit);
            l.debug("Setting battery max current to {} W.", text(*power_limit));
        }
    } else if (bat.has_interface("limitablesoc")) {
        if (!soc_limit) {
            // Same sequence as for the power limit, with a fixed 100 % as the released value
            // instead of a maximum read from the state.
            if (!states->setMaxSoC) {
                _report_missing_state("setMaxSoC", "raising its maximum SoC");
            } else if (states->setMaxSoC->value < 100) {
                l.debug("Battery max SoC({} %) is lower than the maximum value(100 %). Setting it to the maximum "
                        "value.",
                        states->setMaxSoC->value);
                _step("raising the maximum SoC", [&] { bat.set_max_soc(100); });
            }
            if (!states->activateMaxSoC)
                _report_missing_state("activateMaxSoC", "switching its maximum SoC off");
            else
                _step("switching the maximum SoC off", [&] { bat.enable_max_soc(false); });
            _step("clearing avoidZeroFeedInActive", [&] { _set_avoid_zero_feed_in_active(false); });
        } else {
            if (states->activateMaxSoC && states->activateMaxSoC->value != true)
                bat.enable_max_soc(true);
            _set_avoid_zero_feed_in_active(true);
            if (!states->setMaxSoC)
                _report_missing_state("setMaxSoC", "setting its maximum SoC");
            else
                bat.set_max_soc(*soc_limit);
            l.debug("Setting battery max SoC to {} %.", *soc_limit);
        }
    } else {
        // Without either interface both limits are dropped and avoidZeroFeedInActive keeps its
        // value.
        l.debug("Battery is not limitable.");
    }
}

} // namespace quellis::controllers

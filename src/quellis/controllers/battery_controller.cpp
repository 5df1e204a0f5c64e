#include "quellis/controllers/battery_controller.hpp"

#include "quellis/controllers/cycle_inputs.hpp"
#include "quellis/devices/battery.hpp"
#include "quellis/errors.hpp"
#include "quellis/hub_plugin_interface/battery_config_handler.hpp"
#include "quellis/logging_helpers.hpp"
#include "quellis/platform/clock.hpp"
#include "quellis/platform/json_convert.hpp"
#include "quellis/use_cases.hpp"

#include <algorithm>
#include <functional>

namespace quellis::controllers {

namespace {

// Checked before the base links the device back, so a refused device keeps no link to a controller that never was.
std::shared_ptr<devices::BaseDevice> checked_battery(std::shared_ptr<devices::BaseDevice> device) {
    if (device && !devices::device_cast<devices::Battery>(device.get()))
        throw TypeError("Device is not of class Battery.");
    return device;
}

// A reading of the grid meter; none while there is no meter to read.
std::optional<double> measured(const std::function<double()> &reading) {
    if (!reading)
        return std::nullopt;
    try {
        return reading();
    } catch (const Error &) {
        return std::nullopt;
    }
}

} // namespace

BatteryController::BatteryController(std::shared_ptr<devices::BaseDevice> device_, BatteryConfiguration battery_config_,
                                     std::shared_ptr<ForecastProvider> forecast_provider_, hubkit::HubClient &hubrpc)
    : ControllableBaseController(checked_battery(std::move(device_))), battery_config(std::move(battery_config_)),
      forecast_provider(std::move(forecast_provider_)),
      writeable_battery_config(std::make_unique<BatteryConfigHandler>(hubrpc)),
      last_zero_feedin_update(process_clock().monotonic()) {
    // Without replay: the configuration handed in is the latest; a configuration sent earlier could be older.
    signals::battery_config_changed.connect(this, &BatteryController::_on_battery_config_changed, false);
}

BatteryController::~BatteryController() = default;

void BatteryController::_on_battery_config_changed(const BatteryConfiguration &data) {
    battery_config = data;
}

devices::Battery &BatteryController::battery() const {
    return static_cast<devices::Battery &>(*device);
}

// ----- per cycle ---------------------------------------------------------------------------------------------------

void BatteryController::set_inputs(const CycleInputs &inputs) {
    ev_charging_status =
        inputs.ev_charging_status ? std::optional<EvChargingStatus>(*inputs.ev_charging_status) : std::nullopt;
    battery_config = inputs.battery_config();
    dyn_pricing = inputs.dyn_pricing;
    // Without a grid meter no surplus is measured: nothing lifts the blocking rule, and no surplus prevents a hold.
    solar_excess = measured(inputs.solar_excess_w).value_or(0.0);
    use_cases = inputs.use_cases ? *inputs.use_cases : std::vector<std::string>{};
    ntp_power = measured(inputs.grid_power_w);
    lpc_battery_power_limit = inputs.limits(device->hub_thing_id).lpc_power_limit_w;
}

void BatteryController::enable() {
    log().debug("Enabling battery controller.");
    BaseController::enable();
}

void BatteryController::disable() {
    log().debug("Disabling battery controller.");
    _set_avoid_zero_feed_in_active(false);
    BaseController::disable();
}

void BatteryController::cleanup() {
    BaseController::cleanup();
    signals::battery_config_changed.disconnect(this, &BatteryController::_on_battery_config_changed);
    // A hub that refuses one write must not leave the battery forced or limited: every step is tried.
    _cleaning_up = true;
    _step("disabling the controller", [this] { disable(); });
    if (enabled) // the hub refused the configuration write before the controller was switched off
        BaseController::disable();
    _step("releasing the forced power", [this] { exec_disable_force_power_action(); });
    _step("releasing the charge limit", [this] { _configure_battery_charge_limit(std::nullopt, std::nullopt); });
    _cleaning_up = false;
    log().debug("Disabling force power action and battery max charging current.");
    // The user's avoid-zero-feed-in switch is left as the user set it: a clean-up ends every pass, also one that
    // a hub reconnect restarts at once.
}

void BatteryController::_step(const char *what, const std::function<void()> &step) {
    if (!_cleaning_up) {
        step();
        return;
    }
    try {
        step();
    } catch (const std::exception &e) {
        log().warning("Battery clean-up: {} failed: {}", what, e.what());
    }
}

void BatteryController::update() {
    Logger &l = log();
    battery().max_electrical_power_from_config = battery_config.max_electrical_power_w();

    if (!is_optimization_enabled() && enabled) {
        l.debug("Battery controller optimization disabled by user. Disabling controller.");
        disable();
    }
    if (is_optimization_enabled() && !enabled) {
        l.debug("Battery controller optimization enabled by user. Enabling controller.");
        enable();
    }

    if (enabled) {
        if (was_enabled)
            was_enabled = false;

        // A missing pricing device means no price request; the battery actions below still run.
        bool pricing_available = true;
        if (use_case_enabled(use_cases, HemsUseCase::DynamicEPricing))
            pricing_available = _update_dyn_e_pricing();

        const bool current_azfi_enabled = is_avoid_zero_feed_in_enabled();
        if (_should_update_avoid_zero_feedin()) {
            l.debug("AZFI: is enabled - lets check the battery!");
            try {
                avoid_zero_feedin_control();
            } catch (const std::exception &e) {
                l.error(Code{15}, "AZFI: Error in avoid_zero_feedin_control: {}", e.what());
                // A limit must not outlive the forecast that justified it (a charging stop of 0 W least of all).
                _release_avoid_zero_feedin_limits();
            }
            // A failed run is retried after the next interval, not in the next cycle.
            last_zero_feedin_update = process_clock().monotonic();
        } else if (!current_azfi_enabled) {
            l.debug("AZFI: not enabled or not needed.");
        } else {
            l.debug("AZFI: enabled but not time yet.");
        }

        if (_should_update_dynamic_charging()) {
            if (!pricing_available) {
                power_device_net = std::nullopt;
            } else {
                const double force_power = get_curr_schedule_vals("force_power");
                const double hold = get_curr_schedule_vals("hold");
                // A hold requests 0 W, a charge the maximum power.
                if (force_power == 0 && hold == 0)
                    power_device_net = std::nullopt;
                else
                    power_device_net = force_power;
            }
        } else if (dyn_was_disabled) {
            power_device_net = std::nullopt;
            dyn_was_disabled = false;
        }
    }

    if (!enabled && was_disabled) {
        power_device_net = std::nullopt;
        _release_avoid_zero_feedin_limits();
        was_disabled = false;
        avoid_zero_feedin_control_previously_enabled = false;
    }

    _battery_actions();
}

void BatteryController::_battery_actions() {
    Logger &l = log();
    const bool battery_block = _check_blocking_for_charging_session();
    if (_is_fully_managed()) {
        double power = power_device_net ? std::max(power_device_surplus, *power_device_net) : power_device_surplus;
        if (avoid_zero_feedin_power_limit)
            power = std::min(power, *avoid_zero_feedin_power_limit);
        if (battery_block)
            power = 0.0;
        power = std::max(min_power_w(), std::min(power, max_power_w()));
        exec_force_power_action(power);
        l.debug("Fully managed battery - setting power to {} W (surplus: {} W, net: {} W, AZFI limit: {} W, battery "
                "block: {}).",
                text(power), text(power_device_surplus), text(power_device_net), text(avoid_zero_feedin_power_limit),
                text(battery_block));
    } else if (battery().has_interface("controllablebattery")) {
        std::optional<double> power = power_device_net;
        if (!power && battery_block)
            power = 0.0;
        // A negative request is no request: the battery runs itself.
        if (power && *power >= 0)
            exec_force_power_action(*power);
        else
            exec_disable_force_power_action();
        l.debug("Controllable battery - setting power to {} W (net: {} W, battery block: {}).", text(power),
                text(power_device_net), text(battery_block));
    }
    _configure_battery_charge_limit(avoid_zero_feedin_power_limit, avoid_zero_feedin_soc_limit);
}

bool BatteryController::_check_blocking_for_charging_session() const {
    Logger &l = log();
    const auto block_on_grid_consumption = battery_config.blockBatteryOnGridConsumption;
    if (block_on_grid_consumption == BlockBatteryOnGridConsumption::NoBlocking) {
        l.debug("Battery blocking during charging session is disabled");
        return false;
    }
    if (!ev_charging_status) {
        l.debug("No charge point status available. Cannot check for active charging session.");
        return false;
    }
    if (solar_excess > 0) {
        l.debug("Solar excess detected. Not blocking battery actions during charging session.");
        return false;
    }
    if (!ev_charging_status->plugged_in) {
        l.debug("EV is not plugged in - not blocking battery actions during charging session.");
        return false;
    }
    // Only the modes that charge from the grid whatever the surplus; the heat pump and heating rod bits block
    // nothing here.
    const EvChargingMode mode = ev_charging_status->opti_mode;
    const bool grid_charging_mode = mode == EvChargingMode::NO_OPTIMIZATION || mode == EvChargingMode::DYN_PRICING ||
                                    mode == EvChargingMode::SCHEDULED;
    if (has_flag(block_on_grid_consumption, BlockBatteryOnGridConsumption::EVCharger) && grid_charging_mode &&
        ev_charging_status->actively_charging) {
        l.debug("Charging session active - disabling force power action for battery.");
        return true;
    }
    return false;
}

bool BatteryController::_is_fully_managed() const {
    return battery().has_interface("fullymanagedbattery") && battery_config.fullymanagableBattery;
}

} // namespace quellis::controllers

#pragma once
// The controller of a switchable load (a Switch: only on or off). Its configuration's optimizationMode decides:
// in PV-surplus mode the priority power flow manager offers it the surplus (handle_shiftable_power_request_w), it
// decides on or off by its threshold within a minimum on-time and a daily on-time limit, and update() switches the
// device; the manual modes keep the switch on or off; without control it is left alone.
//
// Decisions and switching are split: during the power flow step the controller only records what it wants
// (surplus_desired_switch); its update() later in the same cycle writes the device.
#include "quellis/configurations.hpp"
#include "quellis/controllers/base_controller.hpp"
#include "quellis/controllers/capabilities.hpp"
#include "quellis/platform/datetime.hpp"

#include <memory>
#include <optional>

namespace quellis::devices {
class Switch;
}

namespace quellis::controllers {

class SwitchController : public BaseController, public ShiftableController, public PvSurplusFaultController {
public:
    // Type error "Device is not of class Switch." for another device kind, before the device is linked back.
    SwitchController(std::shared_ptr<devices::BaseDevice> device, SwitchConfiguration switch_config);

    // The settings of this switch; replaced before every update with the household configuration's entry.
    SwitchConfiguration switch_config;
    // How long the switch has reported on during the current counting day, s. A counting day runs from 01:00
    // local time to 01:00 the next day and is named by the date of its start.
    double _today_on_seconds = 0.0;
    // Monotonic seconds of the previous update: the on-time counts time that passed, so a step of the wall
    // clock neither adds to it nor takes from it.
    double _last_update_ts;
    // The counting day of the last counter reset (a local date at midnight); none before the first update.
    std::optional<DateTime> _last_reset_date;
    // The on/off state the PV-surplus decision wants; update() applies it in PV-surplus mode.
    bool surplus_desired_switch = false;

    // In PV-surplus mode only: the daily limit is used up, or switching on now would exceed it.
    bool daily_runtime_exceeded() const override;
    bool _would_exceed_daily_runtime() const;
    bool _has_exceeded_daily_runtime() const;

    // Safe state while the grid meter cannot be read: wants the switch off (the minimum on-time does not hold it
    // back); error code 101.
    void set_device_pv_surplus_fault_state() override;

    void update_duration_min_after_turn_on();
    // While wanted off: switching on would exceed the daily limit; while wanted on: the limit is used up.
    bool daily_duration_reached() const;
    bool is_pv_optimization_enabled() const override;
    // Wants the switch off unless the minimum on-time lock holds it on (then false, nothing changes).
    bool request_switch_off() override;
    // The PV-surplus decision: both the filtered mean and the instantaneous power must be at or above the
    // threshold to switch on, and both below it to switch off. Answers the change of power the decision causes:
    // maxElectricalPower for a switch-on, minus the measured power for a switch-off, 0.0 otherwise.
    double handle_shiftable_power_request_w(double power_mean_for_device_w, double power_now_for_device_w) override;
    // Starts a new counting day when the day has changed since the last reset.
    void _reset_today_on_seconds_if_needed();

    // Takes this switch's entry of the household configuration (KeyError without one).
    void set_inputs(const CycleInputs &inputs) override;
    // Counts the on-time and switches the device as the mode says.
    void update() override;

private:
    devices::Switch &_switch() const;
    double _measured_power_w() const;
};

} // namespace quellis::controllers

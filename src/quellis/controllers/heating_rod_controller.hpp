#pragma once
// The controller of the electric heating rod, which uses excess PV power. The rod is controllable without steps
// between its minimum and its maximum power: the priority power flow manager moves the power target through
// accumulate_power_delta_w, and update() turns the target into a heating power set-point with the rod's external
// control on, or switches external control off when the target falls below what the rod can run at.
//
// While the grid operator limits the rod's consumption, update() only enforces that limit: the set-point on the
// rod never stays above it, and the surplus control waits with its target until the limit is lifted.
#include "quellis/configurations.hpp"
#include "quellis/controllers/base_controller.hpp"
#include "quellis/controllers/capabilities.hpp"

#include <memory>
#include <optional>

namespace quellis::devices {
class HeatingRod;
}

namespace quellis::controllers {

class HeatingRodController : public ControllableBaseController,
                            public PvSurplusFaultController,
                            public PowerLimitedController {
public:
    // Type error "Device is not of class HeatingRod." for another device kind, before the device is linked back.
    HeatingRodController(std::shared_ptr<devices::BaseDevice> device, HeatingRodConfiguration heating_rod_config);

    // optimizationEnabled switches the controller on and off; maxElectricalPower (kW) bounds the target.
    // Replaced before every update with the household configuration's heating rod configuration.
    HeatingRodConfiguration heating_rod_config;

    // At shut-down the rod's external control is switched off.
    void cleanup() override;
    bool cleanup_hands_device_back() const override { return true; }

    // The rod's measured power, the lower end of its set-point range and the configured maximum, W.
    double current_power_w() const override;
    double min_power_w() const override;
    double max_power_w() const override;
    // The grid operator's consumption limit on the rod as this cycle's inputs gave it, W; none without one.
    std::optional<double> lpc_power_limit() const override { return _lpc_limit_w; }

    // W the rod may draw once it shows a set-point written above the one it shows (the highest such write on its way),
    // while it has time to show it: the hub carries a state's writes out in their order, so a lower set-point written
    // after it lands only after it. None without such a write.
    std::optional<double> raised_limit_not_shown_w() const override;

    // Safe state while the grid meter cannot be read: the target becomes 0 W (written by the next update);
    // error code 100.
    void set_device_pv_surplus_fault_state() override;

    // Also switches the rod's external control off.
    void disable() override;
    // The target starts from what the rod draws now; external control goes on.
    void enable() override;
    bool is_optimization_enabled() const override;
    bool is_pv_optimization_enabled() const override;
    // Always granted: the target becomes 0 W.
    bool request_switch_off() override;
    // A rod with a minimum power is switched by a relay stage: within its minimum on-time a device of higher priority
    // that switches on does not switch it off.
    bool device_can_be_switched_down() override;

    void exec_set_external_control_action(bool value);
    // The set-point in whole watts (truncated).
    void _write_power(double value_w);
    // Turns the power target into a set-point; below the minimum the rod is switched off instead.
    void _apply_power();

    // Takes the heating rod configuration and the rod's consumption limit of this cycle.
    void set_inputs(const CycleInputs &inputs) override;
    void update() override;

private:
    devices::HeatingRod &_rod() const;
    // While a limit is set: brings the rod's set-point down to the limit when the rod draws more, or when the
    // set-point left on it is above the limit.
    void _enforce_lpc_limit(double limit_w);

    // Writes the set-point, whole watts, and notes a raise above the one the rod shows.
    void _set_power(long long value_w);

    std::optional<double> _lpc_limit_w;
    // The highest set-point written above the one the rod showed and not shown since, and when it was last written.
    struct WrittenSetpoint {
        double w = 0;
        double written_s = 0;
    };
    std::optional<WrittenSetpoint> _raise_written;
};

} // namespace quellis::controllers

#pragma once
// The common base of the heat pump controllers and the choice between its two kinds. An SG-Ready heat pump
// ("smartgridheatpump") is driven through its operating level (SGReadyHPController), a PV-surplus heat pump
// ("pvsurplusheatpump") by telling it the PV surplus it may use (PVSurplusHPController); a thing class that offers
// both is driven through its level.
//
// The base checks the device, keeps the heat pump's heating configuration, the pricing device and the grid
// operator's limits of the cycle (all replaced before every update), follows whether the EMS has finished its
// initialisation (ems_initialized), and runs one clean-up flow for both kinds: release the signal handlers, then
// leave the device in a safe state.
#include "quellis/configurations.hpp"
#include "quellis/controllers/base_controller.hpp"
#include "quellis/power_flow_manager/device_limits.hpp"
#include "quellis/signals.hpp"

#include <memory>
#include <optional>
#include <string>

namespace quellis::devices {
class DynamicElectricityPricing;
class HeatPump;
} // namespace quellis::devices

namespace quellis::controllers {

// The heat pump modes, as the hub stores them in the heating configuration's optimizationMode. Not the switch's
// OptimizationMode: its PV value is spelled "OptimizationModePvSurplus".
enum class HPOptimizationMode { OptimizationModePVSurplus, OptimizationModeDynamicPricing, OptimizationModeOff };

// "OptimizationModePVSurplus", "OptimizationModeDynamicPricing", "OptimizationModeOff".
const char *hp_optimization_mode_text(HPOptimizationMode mode);
// The mode whose text this is exactly; none for any other text.
std::optional<HPOptimizationMode> hp_optimization_mode_from_text(const std::string &text);

// The controller kind that a heat pump's interfaces call for.
enum class HPControllerClass { SGReadyHPController, PVSurplusHPController };

class HPController : public BaseController, public SignalReceiver {
public:
    // Type error "Device is not of class HeatPump." for another device kind (the device keeps no link then).
    // Connects to ems_initialized, whose last value arrives at once.
    HPController(std::shared_ptr<devices::BaseDevice> device, HeatingConfiguration heating_config,
                 std::shared_ptr<devices::DynamicElectricityPricing> dyn_pricing = nullptr);

    // Which kind to build for this heat pump: SG-Ready when its class offers "smartgridheatpump", else PV-surplus
    // when it offers "pvsurplusheatpump". Type error for another device kind, value error for a heat pump with
    // neither interface.
    static HPControllerClass hp_controller_class_factory(const devices::BaseDevice &device);

    // This heat pump's heating configuration, the pricing device (null without one) and the grid operator's limits
    // for the heat pump, as this cycle's inputs carry them. Read afresh on every use.
    HeatingConfiguration heating_config;
    std::shared_ptr<devices::DynamicElectricityPricing> dyn_pricing;
    pfm::DeviceLimits limits;

    // Whether the EMS has marked itself initialised (the latest value of ems_initialized).
    bool ems_initialized() const { return _ems_initialized; }

    // Takes this heat pump's configuration, the pricing device and its limits.
    void set_inputs(const CycleInputs &inputs) override;

    // Releases the signal handlers, then leaves the device in the kind's safe state. Safe to run twice.
    void cleanup() final;
    bool cleanup_hands_device_back() const override { return true; }

    // By default a heat pump frees no power for the system and is not optimised.
    double available_power_for_system() const override { return 0.0; }
    bool is_optimization_enabled() const override { return false; }
    bool is_pv_optimization_enabled() const override { return false; }

    devices::HeatPump &heat_pump() const;

protected:
    // Disconnects this controller's handlers; an error while doing so is swallowed.
    virtual void _disconnect_signals();
    // Leaves the device in a safe state at clean-up; the base leaves it as it is.
    virtual void _reset_device_on_cleanup() {}
    // Called after each ems_initialized value; during construction (the replay of the last value) only the base's
    // version runs, which does nothing.
    virtual void _on_ems_initialized_changed() {}

private:
    void _on_ems_initialized(const bool &data);

    bool _ems_initialized = false;
};

} // namespace quellis::controllers

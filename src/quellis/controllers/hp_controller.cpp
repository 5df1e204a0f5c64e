/*
 * Holds what both heat pump controller kinds share: the device check, the choice of kind, the mode
 * texts and the clean-up. Each cycle's inputs replace the stored configuration, pricing and
 * limits, while the EMS state arrives separately through a signal connected from construction
 * until clean-up. Derived kinds join in through the virtual hooks.
 */
#include "quellis/controllers/hp_controller.hpp"

#include "quellis/controllers/cycle_inputs.hpp"
#include "quellis/devices/dyn_electricity_pricing.hpp"
#include "quellis/devices/heat_pump.hpp"
#include "quellis/errors.hpp"

#include <array>
#include <utility>

namespace quellis::controllers {

namespace {

struct ModeText {
    HPOptimizationMode mode;
    const char *text;
};
// Read in both directions, so a new mode needs one entry here and a larger array size.
constexpr std::array<ModeText, 3> MODE_TEXTS{{
    {HPOptimizationMode::OptimizationModePVSurplus, "OptimizationModePVSurplus"},
    {HPOptimizationMode::OptimizationModeDynamicPricing, "OptimizationModeDynamicPricing"},
    {HPOptimizationMode::OptimizationModeOff, "OptimizationModeOff"},
}};

// Checked before the base links the device back, so a refused device keeps no link to a controller that never was.
std::shared_ptr<devices::BaseDevice> checked_heat_pump(std::shared_ptr<devices::BaseDevice> device) {
    if (device && !devices::device_cast<devices::HeatPump>(device.get()))
        throw TypeError("Device is not of class HeatPump.");
    return device;
}

} // namespace

const char *hp_optimization_mode_text(HPOptimizationMode mode) {
    for (const auto &m : MODE_TEXTS)
        if (m.mode == mode)
            return m.text;
    return "";
}

std::optional<HPOptimizationMode> hp_optimization_mode_from_text(const std::string &text) {
    // Compares contents, case included: "OptimizationModePvSurplus" matches no entry.
    for (const auto &m : MODE_TEXTS)
        if (text == m.text)
            return m.mode;
    return std::nullopt;
}

HPController::HPController(std::shared_ptr<devices::BaseDevice> device_, HeatingConfiguration heating_config_,
                           std::shared_ptr<devices::DynamicElectricityPricing> dyn_pricing_)
    : BaseController(checked_heat_pump(std::move(device_))), heating_config(std::move(heating_config_)),
      dyn_pricing(std::move(dyn_pricing_)) {
    signals::ems_initialized.connect(this, &HPController::_on_ems_initialized);
}

HPControllerClass HPController::hp_controller_class_factory(const devices::BaseDevice &device) {
    if (!devices::device_cast<devices::HeatPump>(&device))
        throw TypeError("Device is not of class HeatPump.");
    // Tested first, so a device with both interfaces gets the SG-Ready kind.
    if (device.has_interface("smartgridheatpump"))
        return HPControllerClass::SGReadyHPController;
    if (device.has_interface("pvsurplusheatpump"))
        return HPControllerClass::PVSurplusHPController;
    throw ValueError("Heat pump does not support 'smartgridheatpump' or 'pvsurplusheatpump' interface.");
}

void HPController::set_inputs(const CycleInputs &inputs) {
    // This lookup can throw for a heat pump without an entry; coming first, it then leaves all
    // three fields at their previous values.
    heating_config = inputs.heating_config(device->hub_thing_id);
    dyn_pricing = inputs.dyn_pricing;
    limits = inputs.limits(device->hub_thing_id);
}

void HPController::cleanup() {
    // Disconnected before the reset, so no later signal value reaches a derived hook that could
    // act on the device again.
    _disconnect_signals();
    _reset_device_on_cleanup();
    BaseController::cleanup();
}

devices::HeatPump &HPController::heat_pump() const {
    // The cast is unchecked and relies on the constructor having refused other device kinds.
    return static_cast<devices::HeatPump &>(*device);
}

void HPController::_disconnect_signals() {
    try {
        signals::ems_initialized.disconnect(this, &HPController::_on_ems_initialized);
    } catch (const std::exception &) {
        // Nothing to release is no reason to stop the clean-up.
    }
}

void HPController::_on_ems_initialized(const bool &data) {
    // Stored before the hook runs, so an override already reads the new value from
    // ems_initialized().
    _ems_initialized = data;
    _on_ems_initialized_changed();
}

} // namespace quellis::controllers

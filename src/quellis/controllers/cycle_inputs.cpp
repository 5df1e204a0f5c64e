/*
 * Looks up one device's configuration or limits in the inputs of a cycle, throwing when the
 * configuration is missing but falling back to default limits without a limit tier.
 */
#include "quellis/controllers/cycle_inputs.hpp"

#include "quellis/configurations.hpp"
#include "quellis/errors.hpp"
#include "quellis/hub_plugin_interface/tervalon_energy_config_handler.hpp"
#include "quellis/power_flow_manager/power_flow_constrains.hpp"

namespace quellis::controllers {

namespace {

const TervalonEnergyConfigHandler &config_of(const CycleInputs &inputs) {
    // Checked at each use, so inputs without a configuration can still answer for limits, which do
    // not pass through here.
    if (!inputs.config)
        throw PreconditionError("The cycle's inputs carry no configuration");
    return *inputs.config;
}

} // namespace

const HeatingConfiguration &CycleInputs::heating_config(const std::string &thing_id) const {
    return config_of(*this).heating_configs.at(thing_id);
}

const SwitchConfiguration &CycleInputs::switch_config(const std::string &thing_id) const {
    return config_of(*this).switch_configs.at(thing_id);
}

HeatingRodConfiguration CycleInputs::heating_rod_config() const {
    return config_of(*this).heating_rod_config();
}

BatteryConfiguration CycleInputs::battery_config() const {
    return config_of(*this).battery_config();
}

const pfm::DeviceLimits &CycleInputs::limits(const std::string &thing_id) const {
    // Static because a reference is returned: a local fallback would be gone before the caller
    // read it.
    static const pfm::DeviceLimits none;
    return limit_tier ? limit_tier->limits_of(thing_id) : none;
}

} // namespace quellis::controllers

#pragma once
// Which registered device plays which role in the household: the charge point and its car, the heat pumps, the
// switches, the PV inverters, the grid meter, the battery, the pricing device and the grid-operator device, found
// by the thing ids the household configuration names. It holds nothing of its own: every look-up reads the
// configuration handler and the device manager as they stand, so the EMS, the power flow managers, the controllers
// and the optimisation client can all use it without the EMS.
//
//   HouseholdRoles roles(device_manager, tervalon_config);
//   if (auto cp = roles.get_cp()) ...
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quellis {

class DeviceManager;
class TervalonEnergyConfigHandler;

namespace devices {
class Battery;
class Car;
class ChargePoint;
class DynamicElectricityPricing;
class EnergyMeter;
class GridSupport;
class HeatPump;
class PV;
class Switch;
} // namespace devices

// The all-zero UUID: a configuration entry that names no thing.
inline constexpr const char *NULL_THING_ID = "00000000-0000-0000-0000-000000000000";
// A configured thing id as it is to be used, or none when it names no thing: none, empty, or the all-zero UUID
// (braces and blanks around it ignored for that test). The id itself is returned as configured.
std::optional<std::string> configured_thing_id(const std::optional<std::string> &id);
// The car id cleaned of the braces and blanks around it; none when it names no car (as above).
std::optional<std::string> cleaned_car_thing_id(const std::optional<std::string> &id);
// The id with every leading and trailing brace and blank removed, in any mix ("  {id}  ", "{ id }" -> "id").
std::string trim_thing_id(const std::string &id);

class HouseholdRoles {
public:
    // Both must outlive the look-up.
    HouseholdRoles(const DeviceManager &device_manager, const TervalonEnergyConfigHandler &config);

    // Null when the role is not configured (none, empty, or for the grid-operator device only braces) or no
    // device of that kind is registered under the id.
    std::shared_ptr<devices::GridSupport> get_grid_support() const;
    std::shared_ptr<devices::ChargePoint> get_cp() const;
    // Registered under the cleaned id (cleaned_car_thing_id).
    std::shared_ptr<devices::Car> get_car() const;
    // The grid meter at the connection point.
    std::shared_ptr<devices::EnergyMeter> get_ntp() const;
    std::shared_ptr<devices::Battery> get_battery() const;
    std::shared_ptr<devices::DynamicElectricityPricing> get_dyn_e_pricing() const;
    // The configured and registered devices of the role, in configuration order; empty means none.
    std::vector<std::shared_ptr<devices::HeatPump>> get_hps() const;
    std::vector<std::shared_ptr<devices::Switch>> get_switches() const;
    std::vector<std::shared_ptr<devices::PV>> get_pvs() const;

private:
    const DeviceManager &_device_manager;
    const TervalonEnergyConfigHandler &_config;
};

} // namespace quellis

#pragma once
// What a controller gets from the EMS in every cycle, before its update: one value, built once per cycle after the
// refresh, the limit tier and any rescheduling, and handed to every controller (BaseController::set_inputs). Each
// controller kind takes what it needs from it, so the EMS needs no knowledge of the kinds.
//
// The value is valid during the cycle's controller step only: a controller copies what it keeps, and never keeps a
// pointer or reference out of it. The solar excess and the grid power are measured when asked, so that only a
// controller that uses them needs a grid meter.
#include "quellis/power_flow_manager/device_limits.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quellis {
class HouseholdRoles;
class TervalonEnergyConfigHandler;
struct BatteryConfiguration;
struct HeatingConfiguration;
struct HeatingRodConfiguration;
struct SwitchConfiguration;
namespace devices {
class DynamicElectricityPricing;
}
namespace pfm {
class LimitTier;
}
} // namespace quellis

namespace quellis::controllers {

// The charge point's status as its controller reports it (plugged in, actively charging, charging mode); defined
// with the charge point controller.
struct EvChargingStatus;

struct CycleInputs {
    // The household configuration as this cycle's refresh left it.
    const TervalonEnergyConfigHandler *config = nullptr;
    // Which device plays which role.
    const HouseholdRoles *roles = nullptr;
    // The enabled use cases noted at initialisation.
    const std::vector<std::string> *use_cases = nullptr;
    // The pricing device; null when the configuration names none. The same one for every controller.
    std::shared_ptr<devices::DynamicElectricityPricing> dyn_pricing;
    // The charge point's status as the previous cycle left it, taken before any controller's update; null
    // without the charging use case or a charge point controller.
    std::shared_ptr<const EvChargingStatus> ev_charging_status;
    // The grid operator's limits per device; null when no limit tier runs (no device is limited then).
    const pfm::LimitTier *limit_tier = nullptr;
    // W, positive while power is exported, with the battery's charging counted as excess. Error "No NTP defined"
    // without a grid meter.
    std::function<double()> solar_excess_w;
    // W the grid meter reads, positive while the household draws from the grid. Error "No NTP defined" without
    // a grid meter.
    std::function<double()> grid_power_w;
    // Asks the EMS for a rescheduling at its next check (an interrupted charging session).
    std::function<void()> trigger_rescheduling;
    // A rescheduling's optimisation run is under way: its plan (or its failure) is still to come.
    bool plan_run_pending = false;

    // The configuration records of a controller's device. A heat pump or switch without its entry is a KeyError.
    const HeatingConfiguration &heating_config(const std::string &thing_id) const;
    const SwitchConfiguration &switch_config(const std::string &thing_id) const;
    HeatingRodConfiguration heating_rod_config() const;
    BatteryConfiguration battery_config() const;
    // The limits of the device with that thing id; no limits without a limit tier.
    const pfm::DeviceLimits &limits(const std::string &thing_id) const;
};

} // namespace quellis::controllers

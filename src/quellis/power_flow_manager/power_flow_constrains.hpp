#pragma once
// The limit tier: turns the grid operator's consumption limit (LPC) and production limit (LPP), announced through
// the grid-operator device, into per-device limits (DeviceLimits, kept here by thing id with the reason they were
// set). It never sends hub actions: the controllers receive the limits with their inputs later in the same cycle
// and turn them into set-points.
//
// Controllable local systems (CLS) are the heat pumps, heating rods, charge points and batteries whose configuration
// has controllableLocalSystem exactly true; only they are limited under LPC, and every other device of those kinds
// has its LPC limits cleared. Under LPP a PV inverter is limited when its raw PV configuration entry's
// "controllableLocalSystem" tests true. The LPC priority list orders them: batteries, heating rods, heat pumps,
// charge points, lowest priority first.
//
// This class holds what both limits share: the devices, the CLS detection and the priority list, the measurements
// (the CLS consumption, the PV power) and the limits it hands out. Each limit has a room of its own:
//   ConsumptionLimit (consumption_limit.hpp): the LPC, kept by a count of what every CLS device may draw
//     (DrawCount, draw_count.hpp): an excess of the count over the set-point comes off in one step, lowest priority
//     first; room under it is given out in one step, highest priority first.
//   FeedInLimit (feed_in_limit.hpp): the LPP, kept by a PID controller on the feed-in that moves the production
//     limits of the CLS inverters.
// A value of a limit that cannot be read (BaseDevice::unreadable of that value) leaves the last one read in force,
// and no limit of that kind is raised on a reading that cannot be read.
//
// Built by the EMS in its first cycle when the grid-operator device and the grid meter exist:
//   limit_tier = std::make_shared<pfm::LimitTier>(*device_manager, get_grid_support(), get_ntp(), get_pvs(),
//                                                 *tervalon_config);
// and run once per cycle after the device refresh: limit_tier->update_limits().
#include "quellis/logging_helpers.hpp"
#include "quellis/platform/json.hpp"
#include "quellis/platform/pid.hpp"
#include "quellis/power_flow_manager/cls_devices.hpp"
#include "quellis/power_flow_manager/consumption_limit.hpp"
#include "quellis/power_flow_manager/device_limits.hpp"
#include "quellis/power_flow_manager/feed_in_limit.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quellis {
class DeviceManager;
class TervalonEnergyConfigHandler;
struct HeatingConfiguration;
struct HeatingRodConfiguration;
struct ChargingOptimizationConfiguration;
struct BatteryConfiguration;
namespace devices {
class BaseDevice;
class EnergyMeter;
class GridSupport;
class PV;
} // namespace devices
} // namespace quellis

namespace quellis::pfm {

// W counted for a CLS heat pump without its own meter while its SG-Ready level is Off.
inline constexpr int VIRTUAL_HEATPUMP_CONSUMPTION = 4200;
// W; the lowest limit that lowering sets.
inline constexpr int MIN_LIMIT = 0;
// W; the PID outputs of the limit tier stay within -MAX_DOWN_LIMIT .. MAX_UP_LIMIT, and a step above a limit takes
// at most MAX_DOWN_LIMIT.
inline constexpr int MAX_DOWN_LIMIT = 2000;
inline constexpr int MAX_UP_LIMIT = 2000;
// Applied to the grid operator's LPC and LPP values.
inline constexpr double SAFETY_MARGIN = 0.99;

class LimitTier {
public:
    LimitTier(DeviceManager &device_manager, std::shared_ptr<devices::GridSupport> grid_device,
              std::shared_ptr<devices::EnergyMeter> ntp_device, std::vector<std::shared_ptr<devices::PV>> pv_devices,
              TervalonEnergyConfigHandler &configurations);
    LimitTier(const LimitTier &) = delete;
    LimitTier &operator=(const LimitTier &) = delete;

    // The device manager's own device list: devices registered later are seen here.
    const std::vector<std::shared_ptr<devices::BaseDevice>> &devices;
    DeviceManager &device_manager;
    std::shared_ptr<devices::GridSupport> grid_device;
    std::shared_ptr<devices::EnergyMeter> ntp_device;
    // The PV inverters whose power counts as production (may be empty).
    std::vector<std::shared_ptr<devices::PV>> pv_devices;
    // Read afresh on every use.
    TervalonEnergyConfigHandler &configurations;
    // "quellis.power_flow_manager.power_flow_constrains.LimitTier", the logger of both limits.
    Logger &log;
    // Thing ids of the LPC devices, lowest priority first: batteries, heating rods, heat pumps, charge points.
    // Made once at construction.
    std::vector<std::string> prio_list;

    ConsumptionLimit lpc;
    FeedInLimit lpp;

    static Logger &get_logger();
    // The text form of a value, as the log messages show it (True, None, 4158.0, ['a', 'b']).
    static std::string text(const Json &value);
    static std::string text(double value) { return text(Json(value)); }

    // The entry of each cycle: LPC control, then LPP control.
    void update_limits();
    void update_lpc_limits() { lpc.update(); }
    void update_lpp_limits() { lpp.update(); }
    // The feed-in limit value last read (FeedInLimit::value_w), kept for the next pass.
    std::optional<double> lpp_value_w() const { return lpp.value_w(); }
    void take_over_lpp_value(std::optional<double> lpp_value_w) { lpp.take_over_value(lpp_value_w); }

    // The limits of the device with that thing id; no limits for a device the tier never limited.
    const DeviceLimits &limits_of(const std::string &thing_id) const;
    DeviceLimits &limits_of(const std::string &thing_id);

    // ----- set-up, priority and CLS detection ---------------------------------------------------------------------
    std::vector<std::string> _get_priolist() const;
    // The configured controllableLocalSystem as read. From a record: its field. From a raw configuration entry
    // (null pointer: none): its member, exactly as the hub gives it (any JSON value); an entry that is not an object
    // or lacks the member logs warning code 2 and answers false.
    bool _get_device_cls_status(const devices::BaseDevice &device, const HeatingConfiguration &config) const;
    bool _get_device_cls_status(const devices::BaseDevice &device, const HeatingRodConfiguration &config) const;
    bool _get_device_cls_status(const devices::BaseDevice &device,
                                const ChargingOptimizationConfiguration &config) const;
    bool _get_device_cls_status(const devices::BaseDevice &device, const BatteryConfiguration &config) const;
    Json _get_device_cls_status(const devices::BaseDevice &device, const Json *config) const;
    // The CLS devices among heat pumps, charge points, heating rods and batteries; clears the LPC limits of the
    // others of those kinds.
    ClsDevices _get_cls_devices();
    // Every LPC limit back to none (an SG-Ready heat pump: its level limit only).
    void _reset_limits();
    // Kp 0.05, Ki 0, Kd 0.005, output limits -2000 .. 2000 W.
    std::unique_ptr<PID> _init_pid(double setpoint) const;
    // True when a reading the limit rests on could not be read in this cycle (BaseDevice::unreadable; of the
    // grid-operator device, the limit's own value `limit_value`): none of its limits is raised then; lowering goes on
    // with the last readings.
    bool _readings_unreadable(std::string_view limit_value) const;

    // ----- measurement (W, consumption positive) ------------------------------------------------------------------
    // Sum of the currentPower of the devices with their own meter ("smartmeterconsumer" / "smartmeterproducer").
    double _sum_all_hems_devices() const;
    // Grid connection power minus the metered devices: what an unmetered heat pump draws (and every other
    // unmetered load).
    double _estimated_heatpump_power() const;
    double _calculate_cls_consumption();
    double _get_pv_power() const;
    // A device's currentPower as the hub reports it; none when the state is absent or the device holds no record yet.
    static std::optional<double> _current_power(const devices::BaseDevice &device);

private:
    std::unordered_map<std::string, DeviceLimits> _limits;
};

} // namespace quellis::pfm

/*
 * Supplies the two grid limits, consumption and feed-in, with what they share: which devices may
 * be limited, in which order, what those devices draw, what the PV produces, and a store of limits
 * by thing id. Construction fixes the priority order, while the device list and the configuration
 * are consulted again on later calls. A cycle runs the consumption limit first, then the feed-in
 * limit, both working through the reference to this object they were built with. Classifying the
 * devices also writes to the store, because a device that is no longer controllable loses its
 * limits there, so even a measurement can change limits.
 */
#include "quellis/power_flow_manager/power_flow_constrains.hpp"

#include "quellis/configurations.hpp"
#include "quellis/device_manager.hpp"
#include "quellis/devices/battery.hpp"
#include "quellis/devices/charge_point.hpp"
#include "quellis/devices/energy_meter.hpp"
#include "quellis/devices/grid_support.hpp"
#include "quellis/devices/heat_pump.hpp"
#include "quellis/devices/heating_rod.hpp"
#include "quellis/devices/pv.hpp"
#include "quellis/errors.hpp"
#include "quellis/helpers.hpp"
#include "quellis/hub_plugin_interface/tervalon_energy_config_handler.hpp"
#include "quellis/platform/json_convert.hpp"

#include <algorithm>

namespace quellis::pfm {

using devices::BaseDevice;
using devices::Battery;
using devices::ChargePoint;
using devices::device_cast;
using devices::HeatingRod;
using devices::HeatPump;
using devices::PV;

namespace {

// The device's currentPower as the hub reports it (integer or real); none when the state is absent or the
// device holds no state record yet.
std::optional<Json> tier_power_reading(const BaseDevice &device) {
    // base_states() is dereferenced in the next step, so a device without a state record has to
    // leave here.
    if (!device.is_initialized())
        return std::nullopt;
    auto value = device.base_states()->state_value("currentPower");
    // A state that is present but not numeric counts as absent, so callers can convert the result
    // to double without another test.
    if (!value || !value->is_number())
        return std::nullopt;
    return value;
}

std::string tier_device_text(const BaseDevice &device) {
    return fmt::format("{}({})", device.class_name(), cut_text(device.hub_thing_id));
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// Set-up, priority and CLS detection

LimitTier::LimitTier(DeviceManager &device_manager_, std::shared_ptr<devices::GridSupport> grid_device_,
                     std::shared_ptr<devices::EnergyMeter> ntp_device_, std::vector<std::shared_ptr<PV>> pv_devices_,
                     TervalonEnergyConfigHandler &configurations_)
    : devices(device_manager_.devices()), device_manager(device_manager_), grid_device(std::move(grid_device_)),
      ntp_device(std::move(ntp_device_)), pv_devices(std::move(pv_devices_)), configurations(configurations_),
      log(get_logger()), lpc(*this), lpp(*this) {
    // _estimated_heatpump_power dereferences the meter without a test, so a missing one has to
    // stop construction. PV inverters are optional, and null entries among them are skipped where
    // they are used.
    if (!grid_device || !ntp_device)
        throw PreconditionError("LimitTier needs the grid-operator device and the grid meter");
    // Filled in the body because _get_priolist needs devices and log to be bound already. A device
    // registered later shows up in devices and in _get_cls_devices, but is not added to this list.
    prio_list = _get_priolist();
}

Logger &LimitTier::get_logger() {
    return quellis::get_logger("quellis.power_flow_manager.power_flow_constrains.LimitTier");
}

std::vector<std::string> LimitTier::_get_priolist() const {
    using Ptr = std::shared_ptr<BaseDevice>;
    // The position in this list is the rank. A device list of charge point C, PV inverter P and
    // battery B gives the ids B, C: P matches no test and is dropped before sorting.
    const std::vector<KindTest<Ptr>> order = {instance_of<Battery>{}, instance_of<HeatingRod>{},
                                              instance_of<HeatPump>{}, instance_of<ChargePoint>{}};
    std::vector<Ptr> known;
    for (const auto &device : devices)
        if (std::any_of(order.begin(), order.end(), [&](const auto &test) { return test(device); }))
            known.push_back(device);
    std::vector<std::string> ids;
    for (const auto &device : sort_by_type_order(known, order))
        ids.push_back(device->hub_thing_id);
    log.debug("Priority list for LPC limits: {}", text(ids));
    return ids;
}

// In the four record forms the type of the configuration picks the overload and the device itself
// is not looked at.
bool LimitTier::_get_device_cls_status(const BaseDevice &, const HeatingConfiguration &config) const {
    return config.controllableLocalSystem;
}
bool LimitTier::_get_device_cls_status(const BaseDevice &, const HeatingRodConfiguration &config) const {
    return config.controllableLocalSystem;
}
bool LimitTier::_get_device_cls_status(const BaseDevice &, const ChargingOptimizationConfiguration &config) const {
    return config.controllableLocalSystem;
}
bool LimitTier::_get_device_cls_status(const BaseDevice &, const BatteryConfiguration &config) const {
    return config.controllableLocalSystem;
}

Json LimitTier::_get_device_cls_status(const BaseDevice &device, const Json *config) const {
    // The test is for presence, not for the value: a member that is set to false is returned as it
    // stands, without the warning below.
    if (config)
        if (auto cls = PvConfigView(*config).controllable_local_system())
            return *cls;
    log.warning(Code{2}, "Device {} does not have controllableLocalSystem configured.", tier_device_text(device));
    return false;
}

// Since the configuration is consulted on each call, switching controllableLocalSystem off for a
// device lifts its LPC limits at the next call, including one made through
// _calculate_cls_consumption.
ClsDevices LimitTier::_get_cls_devices() {
    ClsDevices cls;
    for (const auto &device : devices) {
        if (auto hp = device_cast<HeatPump>(device)) {
            // Every heat pump has its heating configuration: a missing one is an error for the caller.
            const auto &config = configurations.heating_configs.at(hp->hub_thing_id);
            if (_get_device_cls_status(*hp, config)) {
                cls.add(hp->hub_thing_id, hp);
            } else {
                // Both kinds of limit are cleared because this branch does not ask whether the
                // pump is SG-Ready; _reset_limits does ask and clears just the matching one.
                auto &limits = limits_of(hp->hub_thing_id);
                clear_device_limit(limits, LPC_POWER_LIMIT);
                clear_device_limit(limits, LPC_LEVEL_LIMIT);
            }
        } else if (auto cp = device_cast<ChargePoint>(device)) {
            if (_get_device_cls_status(*cp, configurations.charging_optimization_config()))
                cls.add(cp->hub_thing_id, cp);
            else
                clear_device_limit(limits_of(cp->hub_thing_id), LPC_POWER_LIMIT);
        } else if (auto rod = device_cast<HeatingRod>(device)) {
            if (_get_device_cls_status(*rod, configurations.heating_rod_config()))
                cls.add(rod->hub_thing_id, rod);
            else
                clear_device_limit(limits_of(rod->hub_thing_id), LPC_POWER_LIMIT);
        } else if (auto battery = device_cast<Battery>(device)) {
            if (_get_device_cls_status(*battery, configurations.battery_config()))
                cls.add(battery->hub_thing_id, battery);
            else
                clear_device_limit(limits_of(battery->hub_thing_id), LPC_POWER_LIMIT);
        }
    }
    // Devices of other kinds, such as PV inverters and meters, match no branch above: they are
    // neither added nor have limits cleared.
    return cls;
}

// Works by device kind alone and does not consult the configuration, so devices outside the CLS
// set are reset as well.
void LimitTier::_reset_limits() {
    log.debug("Resetting LPC limits to default values.");
    for (const auto &device : devices) {
        if (auto hp = device_cast<HeatPump>(device)) {
            if (hp->is_sg_ready())
                clear_device_limit(limits_of(hp->hub_thing_id), LPC_LEVEL_LIMIT);
            else
                clear_device_limit(limits_of(hp->hub_thing_id), LPC_POWER_LIMIT);
        } else if (device_cast<ChargePoint>(device.get()) || device_cast<Battery>(device.get()) ||
                   device_cast<HeatingRod>(device.get())) {
            clear_device_limit(limits_of(device->hub_thing_id), LPC_POWER_LIMIT);
        }
    }
}

// The caller owns the controller, which starts without history. With no integral part, a deviation
// of 1000 W gives a proportional step of 50 W, and that part alone would reach the 2000 W bound at
// a deviation of 40000 W.
std::unique_ptr<PID> LimitTier::_init_pid(double setpoint) const {
    return std::make_unique<PID>(0.05, 0.0, 0.005, setpoint,
                                 OutputLimits{-double(MAX_DOWN_LIMIT), double(MAX_UP_LIMIT)});
}

bool LimitTier::_readings_unreadable(std::string_view limit_value) const {
    // Of the grid-operator device only the value of the limit at hand counts: the other limit's is no reading of this
    // one.
    auto unreadable = [&](const auto &device) {
        if (!device)
            return false;
        // Compared by address, so the grid-operator device is recognised in the general device
        // list too. Without this, the plain unreadable() there would let the other limit's value
        // block this one.
        if (device.get() == static_cast<const BaseDevice *>(grid_device.get()))
            return device->unreadable(limit_value);
        return device->unreadable();
    };
    // One unreadable device is enough. The whole device list is scanned, not just the CLS devices,
    // because the estimate for an unmetered heat pump rests on the sum of the metered devices.
    return unreadable(grid_device) || unreadable(ntp_device) ||
           std::any_of(pv_devices.begin(), pv_devices.end(), unreadable) ||
           std::any_of(devices.begin(), devices.end(), unreadable);
}

void LimitTier::update_limits() {
    update_lpc_limits();
    update_lpp_limits();
}

std::string LimitTier::text(const Json &value) {
    std::string out;
    json_convert::repr_json(out, value);
    return out;
}

std::optional<double> LimitTier::_current_power(const BaseDevice &device) {
    auto value = tier_power_reading(device);
    if (!value)
        return std::nullopt;
    return value->get<double>();
}

// ---------------------------------------------------------------------------------------------------------------
// Measurement

double LimitTier::_sum_all_hems_devices() const {
    double sum = 0.0;
    for (const auto &device : devices) {
        // Either interface is enough to count as metered; a device with both is still added once.
        if (!device->has_interface("smartmeterconsumer") && !device->has_interface("smartmeterproducer"))
            continue;
        // A heat pump whose assignable consumer is not active is left out. One without a state
        // record passes this test, but then yields no power and is left out with the warning
        // below.
        if (auto hp = device_cast<HeatPump>(device))
            if (hp->is_initialized() && !hp->is_assignable_consumer_active())
                continue;
        auto power = _current_power(*device);
        if (!power) {
            // A meter that reports no power cannot be accounted for: leave it out rather than fail the cycle.
            log.warning("Device {} has no currentPower state. Left out of the metered power.",
                        cut_text(device->hub_thing_id));
            continue;
        }
        sum += *power;
    }
    return sum;
}

// With 5000 W at the grid connection and 3200 W in metered devices, 1800 W remain. A metered
// device that was left out of the sum ends up in this remainder, and nothing keeps the result from
// going below 0.
double LimitTier::_estimated_heatpump_power() const {
    return ntp_device->states()->currentPower.value - _sum_all_hems_devices();
}

// Adds an estimate for heat pumps that have an SG-Ready mode but no meter, and the reported power
// for the rest. A charge point at 7400 W and such a pump at level Off give 7400 + 4200 = 11600 W.
// A device without a usable value is logged and adds nothing.
double LimitTier::_calculate_cls_consumption() {
    const auto cls = _get_cls_devices();
    double total = 0.0;
    for (const auto &[thing_id, device] : cls) {
        Json power;
        auto hp = device_cast<HeatPump>(device);
        // is_initialized() has to come before states(). A heat pump that fails one of these tests
        // is handled by its currentPower below, like the other kinds.
        if (hp && !hp->has_interface("smartmeterconsumer") && hp->is_initialized() && hp->states()->sgReadyMode) {
            const auto &mode = hp->states()->sgReadyMode->value;
            auto level = HeatPump::hubval2sg_ready.find(mode);
            if (level == HeatPump::hubval2sg_ready.end()) {
                log.warning("HeatPump {} has an unknown sgReadyMode {}. Left out of the CLS consumption.",
                            cut_text(thing_id), text(Json(mode)));
                continue;
            }
            // Above Off the pump may be running, so the unmetered remainder at the grid connection
            // stands for its draw. At Off the fixed figure is counted instead.
            if (static_cast<int>(level->second) > static_cast<int>(devices::SGReady::Off))
                power = _estimated_heatpump_power();
            else
                power = VIRTUAL_HEATPUMP_CONSUMPTION;
        } else {
            auto value = tier_power_reading(*device);
            if (!value) {
                log.error(Code{75}, "Device {} has no currentPower state.", cut_text(thing_id));
                continue;
            }
            // The same exclusion as in _sum_all_hems_devices. It comes after the reading, so a
            // pump without currentPower is logged as an error whether its consumer is active or
            // not.
            if (hp && !hp->is_assignable_consumer_active())
                continue;
            power = *value;
        }
        log.info("Device {} current power: {}", cut_text(thing_id), text(power));
        total += power.get<double>();
    }
    log.debug("Total CLS consumption calculated: {}", text(total));
    return total;
}

double LimitTier::_get_pv_power() const {
    double sum = 0.0;
    for (const auto &pv : pv_devices) {
        if (!pv)
            continue;
        // A production that cannot be read allows no consumption.
        if (pv->unreadable())
            continue;
        auto power = _current_power(*pv);
        // Reached when the inverter is readable but holds no numeric currentPower. It adds
        // nothing, and the other inverters still count.
        if (!power) {
            log.error(Code{66}, "PV Device {} has no currentPower state. cant summ total pv power.",
                      cut_text(pv->hub_thing_id));
            continue;
        }
        sum += *power;
    }
    return sum;
}

// Reading does not create an entry. The shared empty object returned for an unknown id does not
// change when that device is limited later, so look the limits up again instead of keeping the
// reference.
const DeviceLimits &LimitTier::limits_of(const std::string &thing_id) const {
    static const DeviceLimits none;
    auto it = _limits.find(thing_id);
    return it != _limits.end() ? it->second : none;
}

// Creates an empty entry for an unknown id. References into a std::unordered_map survive later
// insertions, so a caller may hold one while other devices are added.
DeviceLimits &LimitTier::limits_of(const std::string &thing_id) {
    return _limits[thing_id];
}

} // namespace quellis::pfm

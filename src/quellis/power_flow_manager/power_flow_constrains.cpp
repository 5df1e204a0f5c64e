#include "quellis/power_flow_manager/power_flow_constrains.hpp"

#include "quellis/configurations.hpp"
#include "quellis/device_manager.hpp"
#include "quellis/devices/battery.hpp"
#include "quellis/devices/car.hpp"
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
#include "quellis/truth.hpp"
#include "quellis/units.hpp"

#include <algorithm>
#include <cmath>

namespace quellis::pfm {

using devices::BaseDevice;
using devices::Battery;
using devices::ChargePoint;
using devices::device_cast;
using devices::HeatingRod;
using devices::HeatPump;
using devices::PV;

namespace {

// A charge point above this power counts as charging.
constexpr double CHARGING_THRESHOLD_W = 100;
// Production-limited inverters ignore control powers up to this size while a hybrid inverter produces.
constexpr double LPP_DEAD_BAND_W = 250;

// The text form of a value, as the log messages show it (True, None, 4158.0, ['a', 'b']).
std::string py(const Json &value) {
    std::string out;
    json_convert::repr_json(out, value);
    return out;
}
std::string py(double value) {
    return py(Json(value));
}
std::string py(const std::vector<std::string> &ids) {
    return py(Json(ids));
}

// The device's currentPower as the hub reports it (integer or real); none when the state is absent or the
// device holds no state record yet.
std::optional<Json> current_power_value(const BaseDevice &device) {
    if (!device.is_initialized())
        return std::nullopt;
    auto value = device.base_states()->state_value("currentPower");
    if (!value || !value->is_number())
        return std::nullopt;
    return value;
}
std::optional<double> current_power(const BaseDevice &device) {
    auto value = current_power_value(device);
    if (!value)
        return std::nullopt;
    return value->get<double>();
}

std::string device_text(const BaseDevice &device) {
    return fmt::format("{}({})", device.class_name(), device.hub_thing_id);
}

// The heat pump is driven by SG-Ready levels.
bool is_sg_ready(const HeatPump &hp) {
    return hp.has_interface("smartgridheatpump");
}

// The phases a charge point's power is reckoned on. An idle charge point may report 0 phases in use: its power then
// counts the phases it offers, as the charge point controller's current does, so that neither its maximum nor its
// step of switching on reads as 0 W.
double charge_point_phases(const devices::ChargePointStates &states) {
    if (states.phaseCount.value > 0)
        return static_cast<double>(states.phaseCount.value);
    if (states.phaseCount.maxValue > 0)
        return static_cast<double>(states.phaseCount.maxValue);
    return 3.0;
}

double charge_point_max_power(const devices::ChargePointStates &states) {
    return static_cast<double>(states.maxChargingCurrent.maxValue) * VOLTS_PER_PHASE * charge_point_phases(states);
}

constexpr auto LPC_POWER = &DeviceLimits::lpc_power_limit_w;
constexpr auto LPC_SG_READY = &DeviceLimits::lpc_sg_ready_limit;
constexpr auto LPP_POWER = &DeviceLimits::lpp_power_limit_w;

// Stores one limit of a device with the reason of the control step that set it; a device left without any limit
// keeps no reason.
template <class T>
void set_limit(DeviceLimits &limits, std::optional<T> DeviceLimits::*field,
               std::type_identity_t<std::optional<T>> value, const std::string &reason) {
    limits.*field = value;
    if (value)
        limits.reason = reason;
    else if (!limits.limited())
        limits.reason.clear();
}
template <class T> void clear_limit(DeviceLimits &limits, std::optional<T> DeviceLimits::*field) {
    set_limit(limits, field, std::nullopt, {});
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// ClsDevices

void ClsDevices::add(std::shared_ptr<BaseDevice> device) {
    const std::string id = device->hub_thing_id;
    for (auto &entry : _entries)
        if (entry.first == id) {
            entry.second = std::move(device);
            return;
        }
    _entries.emplace_back(id, std::move(device));
}

std::shared_ptr<BaseDevice> ClsDevices::find(const std::string &thing_id) const {
    for (const auto &entry : _entries)
        if (entry.first == thing_id)
            return entry.second;
    return nullptr;
}

std::vector<std::string> ClsDevices::ids() const {
    std::vector<std::string> out;
    for (const auto &entry : _entries)
        out.push_back(entry.first);
    return out;
}

// ---------------------------------------------------------------------------------------------------------------
// Set-up, priority and CLS detection

LimitTier::LimitTier(DeviceManager &device_manager_, std::shared_ptr<devices::GridSupport> grid_device_,
                     std::shared_ptr<devices::EnergyMeter> ntp_device_, std::vector<std::shared_ptr<PV>> pv_devices_,
                     TervalonEnergyConfigHandler &configurations_)
    : devices(device_manager_.devices()), device_manager(device_manager_), grid_device(std::move(grid_device_)),
      ntp_device(std::move(ntp_device_)), pv_devices(std::move(pv_devices_)), configurations(configurations_),
      log(get_logger()) {
    if (!grid_device || !ntp_device)
        throw PreconditionError("LimitTier needs the grid-operator device and the grid meter");
    prio_list = _get_priolist();
}

Logger &LimitTier::get_logger() {
    return quellis::get_logger("quellis.power_flow_manager.power_flow_constrains.LimitTier");
}

std::vector<std::string> LimitTier::_get_priolist() const {
    using Ptr = std::shared_ptr<BaseDevice>;
    const std::vector<KindTest<Ptr>> order = {instance_of<Battery>{}, instance_of<HeatingRod>{},
                                              instance_of<HeatPump>{}, instance_of<ChargePoint>{}};
    std::vector<Ptr> known;
    for (const auto &device : devices)
        if (std::any_of(order.begin(), order.end(), [&](const auto &test) { return test(device); }))
            known.push_back(device);
    std::vector<std::string> ids;
    for (const auto &device : sort_by_type_order(known, order))
        ids.push_back(device->hub_thing_id);
    log.debug("Priority list for LPC limits: {}", py(ids));
    return ids;
}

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
    if (config)
        if (auto cls = PvConfigView(*config).controllable_local_system())
            return *cls;
    log.warning(Code{2}, "Device {} does not have controllableLocalSystem configured.", device_text(device));
    return false;
}

ClsDevices LimitTier::_get_cls_devices() {
    ClsDevices cls;
    for (const auto &device : devices) {
        if (auto hp = device_cast<HeatPump>(device)) {
            // Every heat pump has its heating configuration: a missing one is an error for the caller.
            const auto &config = configurations.heating_configs.at(hp->hub_thing_id);
            if (_get_device_cls_status(*hp, config)) {
                cls.add(hp);
            } else {
                auto &limits = limits_of(hp->hub_thing_id);
                clear_limit(limits, LPC_POWER);
                clear_limit(limits, LPC_SG_READY);
            }
        } else if (auto cp = device_cast<ChargePoint>(device)) {
            if (_get_device_cls_status(*cp, configurations.charging_optimization_config()))
                cls.add(cp);
            else
                clear_limit(limits_of(cp->hub_thing_id), LPC_POWER);
        } else if (auto rod = device_cast<HeatingRod>(device)) {
            if (_get_device_cls_status(*rod, configurations.heating_rod_config()))
                cls.add(rod);
            else
                clear_limit(limits_of(rod->hub_thing_id), LPC_POWER);
        } else if (auto battery = device_cast<Battery>(device)) {
            if (_get_device_cls_status(*battery, configurations.battery_config()))
                cls.add(battery);
            else
                clear_limit(limits_of(battery->hub_thing_id), LPC_POWER);
        }
    }
    return cls;
}

double LimitTier::_charge_point_phases(const BaseDevice &charge_point) {
    auto cp = device_cast<ChargePoint>(&charge_point);
    if (!cp || !cp->is_initialized())
        throw PreconditionError("The phases of a charge point need its states");
    return charge_point_phases(*cp->states());
}

void LimitTier::_reset_limits() {
    log.debug("Resetting LPC limits to default values.");
    for (const auto &device : devices) {
        if (auto hp = device_cast<HeatPump>(device)) {
            if (is_sg_ready(*hp))
                clear_limit(limits_of(hp->hub_thing_id), LPC_SG_READY);
            else
                clear_limit(limits_of(hp->hub_thing_id), LPC_POWER);
        } else if (device_cast<ChargePoint>(device.get()) || device_cast<Battery>(device.get()) ||
                   device_cast<HeatingRod>(device.get())) {
            clear_limit(limits_of(device->hub_thing_id), LPC_POWER);
        }
    }
}

std::unique_ptr<PID> LimitTier::_init_pid(double setpoint) const {
    return std::make_unique<PID>(0.05, 0.0, 0.005, setpoint,
                                 OutputLimits{-double(MAX_DOWN_LIMIT), double(MAX_UP_LIMIT)});
}

// ---------------------------------------------------------------------------------------------------------------
// Measurement

double LimitTier::_sum_all_hems_devices() const {
    double sum = 0.0;
    for (const auto &device : devices) {
        if (!device->has_interface("smartmeterconsumer") && !device->has_interface("smartmeterproducer"))
            continue;
        if (auto hp = device_cast<HeatPump>(device))
            if (hp->is_initialized() && !hp->is_assignable_consumer_active())
                continue;
        auto power = current_power(*device);
        if (!power) {
            // A meter that reports no power cannot be accounted for: leave it out rather than fail the cycle.
            log.warning("Device {} has no currentPower state. Left out of the metered power.", device->hub_thing_id);
            continue;
        }
        sum += *power;
    }
    return sum;
}

double LimitTier::_estimated_heatpump_power() const {
    return ntp_device->states()->currentPower.value - _sum_all_hems_devices();
}

double LimitTier::_calculate_cls_consumption() {
    const auto cls = _get_cls_devices();
    double total = 0.0;
    for (const auto &[thing_id, device] : cls) {
        Json power;
        auto hp = device_cast<HeatPump>(device);
        if (hp && !hp->has_interface("smartmeterconsumer") && hp->is_initialized() && hp->states()->sgReadyMode) {
            const auto &mode = hp->states()->sgReadyMode->value;
            auto level = HeatPump::hubval2sg_ready.find(mode);
            if (level == HeatPump::hubval2sg_ready.end()) {
                log.warning("HeatPump {} has an unknown sgReadyMode {}. Left out of the CLS consumption.", thing_id,
                            py(Json(mode)));
                continue;
            }
            if (static_cast<int>(level->second) > static_cast<int>(devices::SGReady::Off))
                power = _estimated_heatpump_power();
            else
                power = VIRTUAL_HEATPUMP_CONSUMPTION;
        } else {
            auto value = current_power_value(*device);
            if (!value) {
                log.error(Code{75}, "Device {} has no currentPower state.", thing_id);
                continue;
            }
            if (hp && !hp->is_assignable_consumer_active())
                continue;
            power = *value;
        }
        log.info("Device {} current power: {}", thing_id, py(power));
        total += power.get<double>();
    }
    log.debug("Total CLS consumption calculated: {}", py(total));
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
        auto power = current_power(*pv);
        if (!power) {
            log.error(Code{66}, "PV Device {} has no currentPower state. cant summ total pv power.", pv->hub_thing_id);
            continue;
        }
        sum += *power;
    }
    return sum;
}

std::optional<double> LimitTier::_lower_prio_power(const std::string &thing_id, const BaseDevice &device) const {
    std::optional<double> power;
    if (auto hp = device_cast<HeatPump>(&device)) {
        auto states = hp->is_initialized() ? hp->states() : nullptr;
        if (is_sg_ready(*hp)) {
            if (!states || !states->sgReadyMode) {
                log.error(Code{67}, "HeatPump {} has no sgReadyMode state.but is smartgridinterface", thing_id);
                return std::nullopt;
            }
            if (states->sgReadyMode->value == "Off")
                return 0.0;
            if (!hp->has_interface("smartmeterconsumer"))
                return _estimated_heatpump_power();
            power = current_power(*hp);
            if (!power) {
                log.error(Code{68}, "HeatPump {} has no currentPower state. cant estimate power", thing_id);
                return std::nullopt;
            }
            if (!hp->is_assignable_consumer_active())
                return std::nullopt;
            return power;
        }
        if (!hp->has_interface("smartmeterconsumer"))
            return _estimated_heatpump_power();
        power = current_power(*hp);
        if (!power)
            log.error(Code{69}, "HeatPump {} has no currentPower state.", thing_id);
        return power;
    }
    power = current_power(device);
    if (!power)
        log.error(Code{73}, "Device {} has no currentPower state.", thing_id);
    return power;
}

double LimitTier::_get_power_potential_lower_prio_devices(const std::string &current_device_id) {
    const auto cls = _get_cls_devices();
    double sum = 0.0;
    for (const auto &thing_id : prio_list) {
        if (thing_id == current_device_id)
            break;
        auto device = cls.find(thing_id);
        if (!device)
            continue;
        if (auto power = _lower_prio_power(thing_id, *device))
            sum += *power;
    }
    if (sum < 0) {
        log.warning(Code{56}, "Calculated power of lower priority devices is negative ({}). Setting to 0.", py(sum));
        return 0.0;
    }
    return sum;
}

// ---------------------------------------------------------------------------------------------------------------
// LPC control

void LimitTier::update_limits() {
    update_lpc_limits();
    update_lpp_limits();
}

bool LimitTier::_readings_unreadable() const {
    auto unreadable = [](const auto &device) { return device && device->unreadable(); };
    return unreadable(grid_device) || unreadable(ntp_device) ||
           std::any_of(pv_devices.begin(), pv_devices.end(), unreadable) ||
           std::any_of(devices.begin(), devices.end(), unreadable);
}

void LimitTier::update_lpc_limits() {
    _set_this_cycle.clear();
    _lowered_this_cycle.clear();
    auto grid = grid_device->states();
    const bool grid_readable = !grid_device->unreadable();
    _lpc_value_read = _lpc_value_read || grid_readable;
    if (!grid->isLpcActive.value) {
        log.debug("LPC is unrestricted, no limits applied.");
        _reset_limits();
        _lpc_seen = true;
        return;
    }
    // While the grid-operator device cannot be read, the value in force is the last one read.
    const double lpc_value = grid_readable ? grid->lpcValue.value : current_lpc;
    log.debug("LPC_Status is {}, lpc_limit: {}", py(Json(grid->isLpcActive.value)), py(lpc_value));
    if (!_lpc_value_read) {
        // No value of this pass has been read: what every device draws now is all that is known to be allowed, and
        // it holds until a value can be read.
        if (!std::exchange(_unread_limit_said, true))
            _start_from_present_draw(std::nullopt);
        _lpc_seen = true;
        return;
    }
    if (!std::exchange(_lpc_seen, true))
        _start_from_present_draw(lpc_value);

    if (!pid_lpc || lpc_value != current_lpc) {
        log.debug("Updating current LimitTier Controller due new lpc Value {} (old {})", py(lpc_value),
                  py(current_lpc));
        current_lpc = lpc_value;
        pid_lpc = _init_pid(_get_lpc_setpoint());
    }
    const double cls_consumption = _calculate_cls_consumption();
    pid_lpc->setpoint = _grid_confirmed_setpoint(_get_lpc_setpoint(), cls_consumption);
    auto lpc_controll_power = (*pid_lpc)(cls_consumption);
    if (!lpc_controll_power) {
        log.warning(Code{3}, "PID controller did not return a valid output.");
        return;
    }
    // Above the set-point the step takes at least the measured excess, as far as the output's clamp allows: the
    // gain alone would walk a charge point down about an ampere a second.
    const double excess = cls_consumption - pid_lpc->setpoint;
    const double required_reduction = std::clamp(excess, 0.0, double(MAX_DOWN_LIMIT));
    if (*lpc_controll_power > 0 && required_reduction <= 0) {
        // Room measured on a reading that cannot be read is no room: the limits stay until it reads again.
        if (_readings_unreadable()) {
            log.info("Limit not reached by the readings, but a reading cannot be read: no limit is raised.");
            return;
        }
        log.info("Limit not reached, relaxing limits with controll_power {}. ClS_consumption: {}, setpoint: {}",
                 py(*lpc_controll_power), py(cls_consumption), py(pid_lpc->setpoint));
        _relax_lpc_limits(*lpc_controll_power);
    } else {
        log.info("Limit reached, enforcing limits with controll_power {}.", py(*lpc_controll_power));
        _enforce_lpc_limits(std::min(*lpc_controll_power, -required_reduction), required_reduction);
    }
}

void LimitTier::_start_from_present_draw(std::optional<double> lpc_value) {
    if (lpc_value)
        log.info("LPC of {} W in force as the limits are first set: every controllable local system starts from what "
                 "it draws now.",
                 py(*lpc_value));
    else
        log.info("LPC in force, but its value cannot be read: every controllable local system is held at what it "
                 "draws now until it can.");
    const std::string reason = lpc_value ? fmt::format("LPC {} W, start", py(*lpc_value)) : "LPC unreadable, held";
    // A power limit at the device's present power, within 0 .. its maximum.
    auto hold = [&](const std::string &thing_id, double max_device_power, std::optional<double> device_power) {
        const double limit = std::clamp(device_power.value_or(0.0), double(MIN_LIMIT), std::max(0.0, max_device_power));
        set_limit(limits_of(thing_id), LPC_POWER, limit, reason);
    };
    for (const auto &[thing_id, device] : _get_cls_devices()) {
        _set_this_cycle.insert(thing_id);
        if (auto cp = device_cast<ChargePoint>(device)) {
            hold(thing_id, cp->is_initialized() ? charge_point_max_power(*cp->states()) : 0.0, current_power(*cp));
        } else if (auto hp = device_cast<HeatPump>(device)) {
            if (is_sg_ready(*hp)) {
                // The level it runs at; Off when that cannot be read.
                const auto level = static_cast<int>(
                    (hp->is_initialized() ? hp->sg_ready_level() : std::nullopt).value_or(devices::SGReady::Off));
                set_limit(limits_of(thing_id), LPC_SG_READY, level, reason);
            } else {
                hold(thing_id, configurations.heating_configs.at(thing_id).max_electrical_power_w(),
                     current_power(*hp));
            }
        } else if (auto battery = device_cast<Battery>(device)) {
            auto states = battery->is_initialized() ? battery->states() : nullptr;
            hold(thing_id, states && states->powerLimitConsumer ? states->powerLimitConsumer->maxValue : 0.0,
                 current_power(*battery));
        } else if (device_cast<HeatingRod>(device.get())) {
            hold(thing_id, configurations.heating_rod_config().max_electrical_power_w(), current_power(*device));
        }
    }
}

double LimitTier::_get_lpc_setpoint() const {
    const double all_pv_production = _get_pv_power();
    double all_battery_production = 0.0;
    for (const auto &device : devices) {
        auto battery = device_cast<Battery>(device);
        if (!battery)
            continue;
        if (_get_device_cls_status(*battery, configurations.battery_config()))
            continue;
        // The discharge of a battery that is not limited counts as production.
        auto power = current_power(*battery);
        if (power && *power < 0)
            all_battery_production += *power;
    }
    const double setpoint = current_lpc * SAFETY_MARGIN - (all_pv_production + all_battery_production);
    log.debug("Calculated PID setpoint: {}", py(setpoint));
    return setpoint;
}

double LimitTier::_grid_confirmed_setpoint(double setpoint, double cls_consumption) const {
    const double limit = current_lpc * SAFETY_MARGIN;
    const double credit = setpoint - limit;
    if (credit <= 0)
        return setpoint;
    // What the controlled devices draw beyond the grid import is what the house's own production covers of it.
    const double shown = std::max(0.0, cls_consumption - ntp_device->states()->currentPower.value);
    if (credit <= shown)
        return setpoint;
    log.debug("Production of {} W counted towards the LPC, of which the grid meter shows {} W.", py(credit), py(shown));
    return limit + shown;
}

void LimitTier::_relax_lpc_limits(double lpc_surplus_power) {
    log.debug("Relax LPC limits towards no limit");
    const std::string reason = fmt::format("LPC {} W, limit not reached", py(current_lpc));
    // A limit set in this cycle is not lifted in it, and one lowered in it to make room is not raised again.
    auto may_lift = [&](const std::string &thing_id) { return !_set_this_cycle.count(thing_id); };
    // Moves a device's power limit towards none, using up the surplus.
    auto relax = [&](const std::string &thing_id, double max_device_power) {
        if (_lowered_this_cycle.count(thing_id))
            return;
        auto &limits = limits_of(thing_id);
        auto [limit, rest] = _relax_limit(limits.lpc_power_limit_w, max_device_power, lpc_surplus_power);
        if (!limit && limits.lpc_power_limit_w && !may_lift(thing_id))
            return;
        lpc_surplus_power = rest;
        set_limit(limits, LPC_POWER, limit, reason);
    };
    const auto cls = _get_cls_devices();
    if (!pid_lpc) {
        log.error(Code{63}, "No PID controller initialized. So LPC limit can't be lowered");
        return;
    }
    // The room for a device: what is left under the set-point plus what the devices of lower priority draw.
    auto device_power_gap = [&](const std::string &thing_id) {
        const double lpc_gap = pid_lpc->setpoint - _calculate_cls_consumption();
        const double power_in_lower_devices = _get_power_potential_lower_prio_devices(thing_id);
        return lpc_gap + power_in_lower_devices;
    };
    // The room that is free by measurement: the set-point less what the CLS devices draw now, plus what the devices
    // of lower priority gave up in this cycle, less what the devices raised in it may take.
    double free_room = pid_lpc->setpoint - _calculate_cls_consumption();
    // Makes `need_w` of room for `thing_id`, taking from the devices below it what is not free; true when it fits.
    // Nothing is taken for a need that does not fit all the same.
    auto make_room = [&](const std::string &thing_id, double need_w) {
        if (need_w <= free_room)
            return true;
        if (free_room + _take_room_below(thing_id, need_w - free_room, false) < need_w)
            return false;
        free_room += _take_room_below(thing_id, need_w - free_room);
        return need_w <= free_room;
    };

    for (auto it = prio_list.rbegin(); it != prio_list.rend(); ++it) {
        const std::string &thing_id = *it;
        auto device = cls.find(thing_id);
        if (!device)
            continue;
        if (auto cp = device_cast<ChargePoint>(device)) {
            auto power = current_power(*cp);
            if (!power) {
                log.error(Code{64}, "Device {} has no currentPower state. So LPC limit can't be lowered", thing_id);
                continue;
            }
            auto states = cp->states();
            const double gap = device_power_gap(thing_id);
            const double ampere_step = charge_point_phases(*states) * VOLTS_PER_PHASE;
            double min_charging_current = static_cast<double>(states->maxChargingCurrent.minValue);
            if (cp->assigned_car && cp->assigned_car->is_initialized())
                min_charging_current = std::max(
                    static_cast<double>(cp->assigned_car->states()->minChargingCurrent.value), min_charging_current);
            const double min_power = ampere_step * min_charging_current;
            const bool charging = *power > CHARGING_THRESHOLD_W;
            const double wallbox_step = charging ? ampere_step : min_power;
            if (gap > wallbox_step && !_lowered_this_cycle.count(thing_id)) {
                auto &limits = limits_of(thing_id);
                const double max_power = charge_point_max_power(*states);
                const auto before = limits.lpc_power_limit_w;
                auto [raised, rest] = _relax_limit(before, max_power, lpc_surplus_power);
                if (!raised) {
                    if (!before || may_lift(thing_id)) {
                        lpc_surplus_power = rest;
                        clear_limit(limits, LPC_POWER);
                    }
                } else {
                    // The draw a limit allows: whole amperes on its phases, nothing below the car's minimum.
                    auto allowed = [&](double limit) {
                        const double draw = std::floor(limit / ampere_step + 1e-9) * ampere_step;
                        return draw + 1e-9 < min_power ? 0.0 : draw;
                    };
                    // An idle car is switched on at its minimum, or not at all.
                    double target = charging ? *raised : std::max(*raised, std::min(min_power, max_power));
                    const double drawn = std::max(*power, allowed(*before));
                    double need = std::max(0.0, allowed(target) - drawn);
                    if (!make_room(thing_id, need)) {
                        // Only as far as the free room lets the draw go.
                        target = std::max(*before, std::min(target, *power + std::max(0.0, free_room)));
                        need = std::max(0.0, allowed(target) - drawn);
                    }
                    free_room -= need;
                    lpc_surplus_power = target >= max_power ? rest : std::max(0.0, rest - (target - *raised));
                    set_limit(limits, LPC_POWER, target, reason);
                }
            }
        } else if (auto hp = device_cast<HeatPump>(device)) {
            const auto &config = configurations.heating_configs.at(thing_id);
            if (is_sg_ready(*hp)) {
                const double rated = config.max_electrical_power_w();
                if (device_power_gap(thing_id) > rated && !_lowered_this_cycle.count(thing_id)) {
                    // It may go up to its rated power from what it draws now.
                    const double drawn = std::max(0.0, _lower_prio_power(thing_id, *hp).value_or(0.0));
                    const double need = std::max(0.0, rated - drawn);
                    auto &limits = limits_of(thing_id);
                    if (make_room(thing_id, need)) {
                        free_room -= need;
                        if (!limits.lpc_sg_ready_limit || *limits.lpc_sg_ready_limit >= 2) {
                            if (may_lift(thing_id))
                                clear_limit(limits, LPC_SG_READY);
                        } else {
                            // One level per cycle: raising it ends this cycle's relaxation.
                            set_limit(limits, LPC_SG_READY, 2, reason);
                            return;
                        }
                    }
                }
            } else {
                relax(thing_id, config.max_electrical_power_w());
            }
        } else if (auto battery = device_cast<Battery>(device)) {
            auto states = battery->is_initialized() ? battery->states() : nullptr;
            if (!states || !states->powerLimitConsumer) {
                log.error(Code{65}, "Battery {} has no powerLimitConsumer state. can't relax limit", thing_id);
                continue;
            }
            relax(thing_id, states->powerLimitConsumer->maxValue);
        } else if (device_cast<HeatingRod>(device.get())) {
            relax(thing_id, configurations.heating_rod_config().max_electrical_power_w());
        }
        if (lpc_surplus_power <= 0)
            return;
    }
}

double LimitTier::_take_room_below(const std::string &thing_id, double need_w, bool take) {
    const std::string reason = fmt::format("LPC {} W, room for {}", py(current_lpc), thing_id);
    const auto cls = _get_cls_devices();
    double taken = 0.0;
    for (const auto &id : prio_list) {
        if (id == thing_id || taken >= need_w)
            break;
        auto device = cls.find(id);
        if (!device)
            continue;
        const auto power = _lower_prio_power(id, *device);
        if (!power || *power <= 0)
            continue;
        if (!take) {
            taken += *power;
            continue;
        }
        auto &limits = limits_of(id);
        auto hp = device_cast<HeatPump>(device);
        if (hp && is_sg_ready(*hp)) {
            // Its levels have no powers of their own: Off gives up all it draws.
            set_limit(limits, LPC_SG_READY, 1, reason);
            taken += *power;
        } else {
            // Below what it draws now, and never above a limit it has.
            const double part_w = std::min(*power, need_w - taken);
            double ceiling_w = *power;
            if (limits.lpc_power_limit_w)
                ceiling_w = std::min(ceiling_w, *limits.lpc_power_limit_w);
            set_limit(limits, LPC_POWER, std::max<double>(MIN_LIMIT, std::min(ceiling_w, *power - part_w)), reason);
            taken += part_w;
        }
        _set_this_cycle.insert(id);
        _lowered_this_cycle.insert(id);
    }
    if (take && taken > 0)
        log.info("Room of {} W taken from devices of lower priority for {}.", py(taken), thing_id);
    return taken;
}

std::pair<std::optional<double>, double> LimitTier::_relax_limit(std::optional<double> lpc_power_limit,
                                                                 double max_device_power, double lpc_surplus_power) {
    if (!lpc_power_limit || *lpc_power_limit >= max_device_power)
        return {std::nullopt, lpc_surplus_power};
    const double new_limit = *lpc_power_limit + lpc_surplus_power;
    if (new_limit >= max_device_power)
        return {max_device_power, lpc_surplus_power - (max_device_power - *lpc_power_limit)};
    return {new_limit, 0.0};
}

void LimitTier::_enforce_lpc_limits(double lpc_deficit_power, double required_reduction_w) {
    log.debug("Enforce LPC limits towards max limit");
    const std::string reason = fmt::format("LPC {} W, limit reached", py(current_lpc));
    // What the limits lowered in this step take off what the devices draw now. A limit that only comes down to a
    // device's present power uses up the deficit but takes nothing off the draw, and a limit a device has not
    // followed yet is not counted again.
    double reduced = 0.0;
    auto reduction_met = [&] { return reduced + 1 >= required_reduction_w; };
    // Lowers a device's power limit, using up the deficit.
    auto enforce = [&](const std::string &thing_id, double max_device_power, std::optional<double> device_power) {
        auto &limits = limits_of(thing_id);
        const double allowed_before =
            limits.lpc_power_limit_w ? std::min(*limits.lpc_power_limit_w, max_device_power) : max_device_power;
        double limit;
        std::tie(limit, lpc_deficit_power) =
            _enforce_limit(max_device_power, limits.lpc_power_limit_w, lpc_deficit_power, device_power);
        set_limit(limits, LPC_POWER, limit, reason);
        if (device_power)
            reduced += std::max(0.0, std::min(*device_power, allowed_before) - limit);
    };
    const auto cls = _get_cls_devices();
    for (const auto &thing_id : prio_list) {
        auto device = cls.find(thing_id);
        if (!device)
            continue;
        if (auto cp = device_cast<ChargePoint>(device)) {
            auto power = current_power(*cp);
            if (!power) {
                log.error(Code{72}, "Device {} has no currentPower state.", thing_id);
                continue;
            }
            const double max_charging_power = charge_point_max_power(*cp->states());
            enforce(thing_id, max_charging_power, power);
        } else if (auto hp = device_cast<HeatPump>(device)) {
            if (is_sg_ready(*hp)) {
                // One level per cycle; the step ends this cycle's enforcement until the heat pump stands at Off,
                // unless the draw must come down by more than the step takes.
                auto &limits = limits_of(thing_id);
                auto level = limits.lpc_sg_ready_limit;
                const bool must_reduce = required_reduction_w > 0;
                if (must_reduce && (!level || *level >= 3)) {
                    // A step to Standard that the level it runs at already keeps takes nothing: on to Off at once.
                    const auto present = hp->is_initialized() ? hp->sg_ready_level() : std::nullopt;
                    if (present && static_cast<int>(*present) <= 2)
                        level = 2;
                }
                if (!level || *level >= 3) {
                    set_limit(limits, LPC_SG_READY, 2, reason);
                } else {
                    set_limit(limits, LPC_SG_READY, 1, reason);
                    if (*level >= 2)
                        reduced += std::max(0.0, _lower_prio_power(thing_id, *hp).value_or(0.0));
                    else if (!must_reduce)
                        continue;
                }
                if (reduction_met())
                    return;
                lpc_deficit_power = -(required_reduction_w - reduced);
                continue;
            }
            const double max_heating_power = configurations.heating_configs.at(thing_id).max_electrical_power_w();
            auto power = current_power(*hp);
            if (!power) {
                log.error(Code{74}, "HeatPump {} has no currentPower state.", thing_id);
                continue;
            }
            enforce(thing_id, max_heating_power, power);
        } else if (auto battery = device_cast<Battery>(device)) {
            auto states = battery->is_initialized() ? battery->states() : nullptr;
            if (!states || !states->powerLimitConsumer) {
                log.error(Code{71}, "Battery {} has no powerLimitConsumer state.", thing_id);
                continue;
            }
            enforce(thing_id, states->powerLimitConsumer->maxValue, states->currentPower.value);
        } else if (auto rod = device_cast<HeatingRod>(device)) {
            enforce(thing_id, configurations.heating_rod_config().max_electrical_power_w(), current_power(*rod));
        }
        if (lpc_deficit_power >= -1) {
            if (reduction_met())
                return;
            // The deficit is used up, but the draw is not down by what it must be: the walk goes on with the rest.
            lpc_deficit_power = -(required_reduction_w - reduced);
        }
    }
}

std::pair<double, double> LimitTier::_enforce_limit(double max_device_power, std::optional<double> lpc_power_limit,
                                                    double lpc_deficit_power,
                                                    std::optional<double> current_device_power) {
    const double min_device_power = std::min<double>(MIN_LIMIT, max_device_power);
    const double current_limit = lpc_power_limit ? std::min(*lpc_power_limit, max_device_power) : max_device_power;
    const double target_limit = current_limit + lpc_deficit_power;
    double new_limit = std::max(min_device_power, std::min(target_limit, max_device_power));
    // The limit follows the device's present power downwards, so a discharging battery gets a negative limit.
    if (current_device_power && *current_device_power < new_limit)
        new_limit = *current_device_power;
    const double actual_change = current_limit - new_limit;
    return {new_limit, lpc_deficit_power + actual_change};
}

// ---------------------------------------------------------------------------------------------------------------
// LPP control

std::shared_ptr<PV> LimitTier::_pv_device(const PvConfigView &pv_config) const {
    auto thing_id = pv_config.thing_id();
    if (!thing_id)
        return nullptr;
    return device_cast<PV>(device_manager.get_device_by_id(*thing_id));
}

double LimitTier::_get_lpp_limit() const {
    double limit = SAFETY_MARGIN * _lpp_value_w.value_or(grid_device->states()->lppValue.value);
    for (const auto &entry : configurations.pv_configs) {
        const PvConfigView pv_config(entry);
        if (pv_config.names_no_thing()) {
            log.error(Code{0}, "No pvThingID in pv config: {}", py(entry));
            continue;
        }
        auto pv = _pv_device(pv_config);
        if (!pv)
            continue;
        // The peak power of the inverters that are not limited is allowed on top of the grid operator's value.
        if (is_exactly_false(_get_device_cls_status(*pv, &entry)))
            if (auto peak = pv_config.peak_power_w())
                limit += *peak;
    }
    return limit;
}

void LimitTier::update_lpp_limits() {
    // The value in force is the last one read (in this pass, or taken over from the pass before): a reading the
    // household cannot have stays out.
    if (!grid_device->unreadable())
        _lpp_value_w = grid_device->states()->lppValue.value;
    const double feed_in_w = -ntp_device->states()->currentPower.value;
    const bool lpp_active = grid_device->states()->isLppActive.value;
    double lpp_limit = _get_lpp_limit();
    if (!_lpp_value_w && lpp_active) {
        // No value is known: what is fed in as the limit is first seen is all that is known to be allowed, and it
        // holds until a value can be read.
        if (!_lpp_held_feed_in_w) {
            _lpp_held_feed_in_w = std::max(0.0, feed_in_w);
            log.info("LPP in force, but its value cannot be read: the feed-in is held at most at the {} W fed in now "
                     "until it can.",
                     py(*_lpp_held_feed_in_w));
        }
        lpp_limit = *_lpp_held_feed_in_w;
    }
    if (!pid_lpp || lpp_limit != current_lpp) {
        log.debug("Updating current LimitTier Controller due new lpp Value {} (old {})", py(lpp_limit),
                  py(current_lpp));
        current_lpp = lpp_limit;
        pid_lpp = _init_pid(current_lpp);
    }
    // Regulates the feed-in (positive while exporting); called every cycle so its history stays current.
    const auto lpp_controll_power = (*pid_lpp)(feed_in_w);
    // As for LPC: no production limit is raised on a reading that cannot be read.
    const bool readings_unreadable = _readings_unreadable();
    // Above the limit the steps take at least the measured excess off what the inverters produce, as far as the
    // output's clamp allows: the gain alone would walk the production down a few hundred watts a second.
    double excess_left_w = std::clamp(feed_in_w - current_lpp, 0.0, double(MAX_DOWN_LIMIT));

    for (const auto &entry : configurations.pv_configs) {
        const PvConfigView pv_config(entry);
        if (pv_config.names_no_thing()) {
            log.error(Code{1}, "No pvThingID in pv config: {}", py(entry));
            continue;
        }
        auto pv = _pv_device(pv_config);
        if (!pv || !pv->is_initialized()) {
            log.error(Code{2}, "No device found for pvThingID: {}", pv_config.thing_id_text());
            continue;
        }
        auto &limits = limits_of(pv->hub_thing_id);
        if (!lpp_active || !truthy(_get_device_cls_status(*pv, &entry))) {
            clear_limit(limits, LPP_POWER);
            _unlimitable_pvs.erase(pv->hub_thing_id);
            log.debug("LPP is unrestricted or device is no cls, no limits applied.");
            continue;
        }
        log.debug("LPP_Status is {}, lpp_limit: {}", py(Json(lpp_active)), py(lpp_limit));
        if (!lpp_controll_power) {
            log.warning(Code{57}, "PID controller did not return a valid output.");
            return;
        }

        if (pv->has_interface("limitgridexport")) {
            set_limit(limits, LPP_POWER, lpp_limit, _lpp_reason());
            continue;
        }
        auto states = pv->states();
        if (!states->powerLimitProducer) {
            // Neither an export limit nor a production limit: nothing can limit this inverter.
            if (_unlimitable_pvs.insert(pv->hub_thing_id).second)
                log.error("PV {} is marked as controllable local system but has neither an export limit nor a "
                          "powerLimitProducer state. LPP can't be applied to it.",
                          pv->hub_thing_id);
            continue;
        }
        _unlimitable_pvs.erase(pv->hub_thing_id);

        // A production limit comes into force from what the inverter produces now, never from its top.
        if (!limits.lpp_power_limit_w)
            set_limit(limits, LPP_POWER, _lpp_start_limit(*pv, pv_config), _lpp_reason());
        double control = *lpp_controll_power;
        if (excess_left_w > 0)
            control = std::min(control, -excess_left_w);
        if (!_hybrid_inverter_not_in_controll() && !(std::abs(control) > LPP_DEAD_BAND_W))
            continue;
        if (control > 0) {
            if (readings_unreadable)
                continue;
            const auto &limit = limits.lpp_power_limit_w;
            if (!limit || *limit < MAX_UP_LIMIT + std::abs(states->currentPower.value)) {
                log.debug("LPP Limit not reached, relaxing limits with controll_power {}.", py(control));
                _relax_lpp_limits(control, *pv, pv_config);
            }
        } else if (!limits.lpp_power_limit_w || *limits.lpp_power_limit_w != 0) {
            log.debug("LPP Limit reached, enforcing limits with controll_power {}.", py(control));
            excess_left_w -= _enforce_lpp_limits(control, *pv, pv_config);
        }
    }
}

void LimitTier::take_over_lpp_value(std::optional<double> lpp_value_w) {
    if (!_lpp_value_w)
        _lpp_value_w = lpp_value_w;
}

namespace {
std::optional<double> &parked_lpp_value() {
    static std::optional<double> parked;
    return parked;
}
} // namespace

void park_lpp_value(std::optional<double> lpp_value_w) {
    parked_lpp_value() = lpp_value_w;
}

std::optional<double> take_parked_lpp_value() {
    return std::exchange(parked_lpp_value(), std::nullopt);
}

double LimitTier::_lpp_start_limit(const PV &pv_device, const PvConfigView &pv_config) const {
    auto states = pv_device.states();
    double limit_w = -states->currentPower.value;
    // A limit the inverter holds already is never raised by a new start.
    if (states->activateLpp && states->activateLpp->value && states->powerLimitProducer)
        limit_w = std::min(limit_w, states->powerLimitProducer->value);
    return std::clamp(limit_w, double(MIN_LIMIT), std::max<double>(MIN_LIMIT, _max_pv_power(pv_device, pv_config)));
}

bool LimitTier::_hybrid_inverter_not_in_controll() const {
    bool result = true;
    for (const auto &entry : configurations.pv_configs) {
        const PvConfigView pv_config(entry);
        if (pv_config.names_no_thing()) {
            log.error(Code{18}, "No pvThingID in pv config: {}", py(entry));
            continue;
        }
        auto pv = _pv_device(pv_config);
        if (!pv || !pv->is_initialized()) {
            log.error(Code{19}, "No device found for pvThingID: {}", pv_config.thing_id_text());
            continue;
        }
        if (pv->has_interface("limitgridexport") && truthy(_get_device_cls_status(*pv, &entry)) &&
            pv->states()->currentPower.value < 0)
            result = false;
    }
    return result;
}

double LimitTier::_max_pv_power(const PV &pv_device, const PvConfigView &pv_config) const {
    auto states = pv_device.states();
    if (!states->powerLimitProducer)
        throw PreconditionError("");
    const double max_value = states->powerLimitProducer->maxValue;
    auto peak = pv_config.peak_power_w();
    if (!peak) {
        log.error(Code{79}, "No kwPeak configured for pvThingID: {}", pv_device.hub_thing_id);
        return max_value;
    }
    return std::min(max_value, *peak);
}

void LimitTier::_relax_lpp_limits(double lpp_controll_power, const PV &pv_device, const PvConfigView &pv_config) {
    auto &limits = limits_of(pv_device.hub_thing_id);
    const auto limit = limits.lpp_power_limit_w;
    if (!limit)
        return;
    if (*limit >= MAX_UP_LIMIT + std::abs(pv_device.states()->currentPower.value))
        return;
    // At the inverter's highest production the limit stays in force: lifted, the inverter would be free until the
    // next excess, and that would be met from its top.
    set_limit(limits, LPP_POWER, std::min(*limit + lpp_controll_power, _max_pv_power(pv_device, pv_config)),
              _lpp_reason());
}

double LimitTier::_enforce_lpp_limits(double lpp_controll_power, const PV &pv_device, const PvConfigView &pv_config) {
    auto &limits = limits_of(pv_device.hub_thing_id);
    const double max_pv_power = _max_pv_power(pv_device, pv_config);
    const auto limit = limits.lpp_power_limit_w;
    // A limit above what the inverter produces takes nothing off it: the step lowers from what it produces.
    const double produced_w = std::max<double>(MIN_LIMIT, -pv_device.states()->currentPower.value);
    const double current_limit = std::min({limit.value_or(max_pv_power), max_pv_power, produced_w});
    const double target = current_limit + lpp_controll_power;
    const double new_limit = std::max<double>(MIN_LIMIT, std::min(target, max_pv_power));
    set_limit(limits, LPP_POWER, new_limit, _lpp_reason());
    return std::max(0.0, current_limit - new_limit);
}

std::string LimitTier::_lpp_reason() const {
    return fmt::format("LPP {} W", py(current_lpp));
}

const DeviceLimits &LimitTier::limits_of(const std::string &thing_id) const {
    static const DeviceLimits none;
    auto it = _limits.find(thing_id);
    return it != _limits.end() ? it->second : none;
}

DeviceLimits &LimitTier::limits_of(const std::string &thing_id) {
    return _limits[thing_id];
}

} // namespace quellis::pfm

#include "quellis/power_flow_manager/power_flow_constrains.hpp"

#include "quellis/configurations.hpp"
#include "quellis/controllers/base_controller.hpp"
#include "quellis/controllers/capabilities.hpp"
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
#include "quellis/platform/clock.hpp"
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
// An excess of what the devices may draw up to this is none.
constexpr double LPC_EXCESS_TOLERANCE_W = 1;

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

// The least a charge point draws while it charges: the larger of its own and its car's minimum current, on the
// phases it charges on.
double charge_point_min_power(const ChargePoint &cp) {
    const auto states = cp.states();
    double min_current = static_cast<double>(states->maxChargingCurrent.minValue);
    if (cp.assigned_car && cp.assigned_car->is_initialized())
        min_current = std::max(static_cast<double>(cp.assigned_car->states()->minChargingCurrent.value), min_current);
    // The controller knows the phases its charging starts on; without one, those the charge point shows.
    auto *intent = dynamic_cast<const controllers::DrawIntentController *>(cp.controller);
    return min_current * VOLTS_PER_PHASE * (intent ? intent->charging_phase_count() : cp.charging_phases());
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
    return cp->charging_phases();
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

bool LimitTier::_readings_unreadable(std::string_view limit_value) const {
    // Of the grid-operator device only the value of the limit at hand counts: the other limit's is no reading of this
    // one.
    auto unreadable = [&](const auto &device) {
        if (!device)
            return false;
        if (device.get() == static_cast<const BaseDevice *>(grid_device.get()))
            return device->unreadable(limit_value);
        return device->unreadable();
    };
    return unreadable(grid_device) || unreadable(ntp_device) ||
           std::any_of(pv_devices.begin(), pv_devices.end(), unreadable) ||
           std::any_of(devices.begin(), devices.end(), unreadable);
}

void LimitTier::update_lpc_limits() {
    _set_this_cycle.clear();
    _lowered_this_cycle.clear();
    auto grid = grid_device->states();
    const bool grid_readable = !grid_device->unreadable("lpcValue");
    if (!grid->isLpcActive.value) {
        log.debug("LPC is unrestricted, no limits applied.");
        _reset_limits();
        _lowered_since.clear();
        _level_draws_seen.clear();
        _stopped_by_limit_s.clear();
        _lpc_seen = true;
        return;
    }
    // While the value cannot be read, the value in force is the last one read (the value is read only while the
    // limit is in force).
    _lpc_value_read = _lpc_value_read || grid_readable;
    const double lpc_value = grid_readable ? grid->lpcValue.value : current_lpc;
    log.debug("LPC_Status is {}, lpc_limit: {}", py(Json(grid->isLpcActive.value)), py(lpc_value));
    if (!_lpc_value_read) {
        // No value of this pass has been read: what every device may draw now is all that is known to be allowed, and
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
    _count_draws();
    _allow_what_they_draw_untold();
    // What the devices may draw beyond the set-point comes off in this step, whatever the output says: the output
    // alone would walk a charge point down about an ampere a second.
    const double excess = _count.excess_w(pid_lpc->setpoint);
    if (excess > LPC_EXCESS_TOLERANCE_W) {
        log.info("Limit reached, enforcing limits with controll_power {}.", py(*lpc_controll_power));
        _enforce_lpc_limits(std::min(*lpc_controll_power, -excess), excess);
    } else if (*lpc_controll_power > 0) {
        // Room measured on a reading that cannot be read is no room: the limits stay until it reads again.
        if (_readings_unreadable("lpcValue")) {
            log.info("Limit not reached by the readings, but a reading cannot be read: no limit is raised.");
        } else {
            log.info("Limit not reached, relaxing limits with controll_power {}. ClS_consumption: {}, setpoint: {}",
                     py(*lpc_controll_power), py(cls_consumption), py(pid_lpc->setpoint));
            _relax_lpc_limits(*lpc_controll_power);
        }
    } else {
        // The reading is at the set-point, but what the devices may draw fits within it: nothing needs to come down.
        log.debug("Limit reached by the reading, but what the devices may draw fits: no limit is moved.");
    }
    // When a limit went below what its device may draw, for the count of the cycles to come: a limit lowered again
    // in this cycle is a new command, with its own time to be shown.
    const double now_s = process_clock().monotonic();
    for (const auto &entry : _count.entries()) {
        if (entry.lowered_below_draw() && entry.told) {
            if (_lowered_this_cycle.count(entry.thing_id))
                _lowered_since[entry.thing_id] = now_s;
            else
                _lowered_since.emplace(entry.thing_id, now_s);
        } else {
            _lowered_since.erase(entry.thing_id);
        }
    }
}

void LimitTier::_allow_what_they_draw_untold() {
    const std::string reason = fmt::format("LPC {} W, as drawn", py(current_lpc));
    const auto cls = _get_cls_devices();
    for (const auto &entry : _count.entries())
        if (entry.lowered_below_draw() && !entry.told)
            if (auto device = cls.find(entry.thing_id))
                _count.allow(entry.thing_id, _set_allowed(entry.thing_id, *device, entry.draw.may_draw_w, reason));
}

DrawCount LimitTier::_draw_count(const ClsDevices &cls) {
    DrawCount count;
    const double now_s = process_clock().monotonic();
    for (const auto &[thing_id, device] : cls) {
        double rated_w = 0.0;
        SgReadyLevelPowers level_powers{};
        if (auto hp = device_cast<HeatPump>(device)) {
            rated_w = _max_device_power(thing_id, *device);
            if (is_sg_ready(*hp))
                _note_level_draw(thing_id, *hp, now_s);
            level_powers = _level_powers(thing_id);
        }
        // A limit the tier lowered below what its device may draw has LIMIT_SHOWN_WITHIN_S from then on to be shown.
        auto since = _lowered_since.find(thing_id);
        const bool told = since != _lowered_since.end();
        const bool following = told && now_s - since->second < LIMIT_SHOWN_WITHIN_S;
        count.add(thing_id, device_draw(*device, rated_w, level_powers), _allowed_w(thing_id, *device), following,
                  told);
    }
    return count;
}

double LimitTier::_max_device_power(const std::string &thing_id, const BaseDevice &device) const {
    if (!device.is_initialized())
        return 0.0;
    if (auto cp = device_cast<ChargePoint>(&device)) {
        const auto states = cp->states();
        return static_cast<double>(states->maxChargingCurrent.maxValue) * VOLTS_PER_PHASE * cp->offered_phases();
    }
    if (device_cast<HeatPump>(&device))
        return configurations.heating_configs.at(thing_id).max_electrical_power_w();
    if (device_cast<HeatingRod>(&device))
        return configurations.heating_rod_config().max_electrical_power_w();
    if (auto battery = device_cast<Battery>(&device)) {
        const auto states = battery->states();
        return states->powerLimitConsumer ? states->powerLimitConsumer->maxValue : 0.0;
    }
    return 0.0;
}

SgReadyLevelPowers LimitTier::_level_powers(const std::string &thing_id) const {
    const auto &config = configurations.heating_configs.at(thing_id);
    const double rated = std::max(0.0, config.max_electrical_power_w());
    // A configured mean that is no power within the rated one counts as the rated power.
    auto mean = [&](double w) { return std::isfinite(w) && w >= 0 && w <= rated ? w : rated; };
    SgReadyLevelPowers powers{0.0, 0.0, mean(config.meanSgr2), mean(config.meanSgr3), rated};
    // A level at which the heat pump was seen to draw more counts what it drew there.
    if (auto seen = _level_draws_seen.find(thing_id); seen != _level_draws_seen.end()) {
        const double now_s = process_clock().monotonic();
        for (const auto &[level, draw] : seen->second)
            if (level >= 1 && level <= 4 && now_s - draw.at_s < LEVEL_DRAW_KEPT_S)
                powers.at(static_cast<std::size_t>(level)) =
                    std::max(powers.at(static_cast<std::size_t>(level)), draw.w);
    }
    return powers;
}

void LimitTier::_note_level_draw(const std::string &thing_id, const HeatPump &hp, double now_s) {
    if (!hp.is_initialized() || !hp.states()->currentPower)
        return;
    const auto level = hp.sg_ready_level();
    const double drawn_w = hp.states()->currentPower->value;
    if (!level || !std::isfinite(drawn_w))
        return;
    _level_draws_seen[thing_id][static_cast<int>(*level)] = {std::max(0.0, drawn_w), now_s};
}

int LimitTier::_sg_ready_limit_level(const std::string &thing_id) const {
    const auto &limit = limits_of(thing_id).lpc_sg_ready_limit;
    return limit ? std::clamp(*limit, 1, 4) : 4;
}

double LimitTier::_allowed_w(const std::string &thing_id, const BaseDevice &device) const {
    const double max_w = _max_device_power(thing_id, device);
    const auto &limits = limits_of(thing_id);
    if (auto hp = device_cast<HeatPump>(&device); hp && is_sg_ready(*hp))
        return _level_powers(thing_id).at(static_cast<std::size_t>(_sg_ready_limit_level(thing_id)));
    if (!limits.lpc_power_limit_w)
        return max_w;
    return std::clamp(*limits.lpc_power_limit_w, 0.0, std::max(0.0, max_w));
}

double LimitTier::_set_allowed(const std::string &thing_id, const BaseDevice &device, double allowed_w,
                               const std::string &reason) {
    auto &limits = limits_of(thing_id);
    const double max_w = _max_device_power(thing_id, device);
    allowed_w = std::max(0.0, allowed_w);
    if (auto hp = device_cast<HeatPump>(&device); hp && is_sg_ready(*hp)) {
        // Lowered only, to the level whose power fits: Standard, else Off.
        const auto powers = _level_powers(thing_id);
        const int level = _sg_ready_limit_level(thing_id);
        if (allowed_w + 1e-9 < powers.at(static_cast<std::size_t>(level))) {
            const int standard = static_cast<int>(devices::SGReady::Standard);
            const int lowered = level > standard && allowed_w + 1e-9 >= powers.at(standard)
                                    ? standard
                                    : static_cast<int>(devices::SGReady::Off);
            set_limit(limits, LPC_SG_READY, lowered, reason);
        }
        return _allowed_w(thing_id, device);
    }
    if (auto cp = device_cast<ChargePoint>(&device)) {
        // Never lifted while the limit is in force: the car may be switched to more phases.
        allowed_w = std::min(allowed_w, max_w);
        // A car charges at its minimum or not at all; one the limit stops waits before it is started again.
        if (allowed_w + 1e-9 < charge_point_min_power(*cp)) {
            if (cp->is_initialized() && cp->states()->power.value && limits.lpc_power_limit_w.value_or(1.0) > 0)
                _stopped_by_limit_s[thing_id] = process_clock().monotonic();
            allowed_w = 0.0;
        }
        set_limit(limits, LPC_POWER, allowed_w, reason);
        return allowed_w;
    }
    if (allowed_w >= max_w && !_set_this_cycle.count(thing_id)) {
        clear_limit(limits, LPC_POWER);
        return max_w;
    }
    allowed_w = std::min(allowed_w, max_w);
    set_limit(limits, LPC_POWER, allowed_w, reason);
    return allowed_w;
}

std::optional<double> LimitTier::_wanted_power_w(const BaseDevice &device) {
    auto *intent = dynamic_cast<const controllers::DrawIntentController *>(device.controller);
    if (!intent)
        return std::nullopt;
    return std::max(0.0, intent->wanted_power_w());
}

void LimitTier::_start_from_present_draw(std::optional<double> lpc_value) {
    if (lpc_value)
        log.info("LPC of {} W in force as the limits are first set: every controllable local system starts from what "
                 "it may draw now.",
                 py(*lpc_value));
    else
        log.info("LPC in force, but its value cannot be read: every controllable local system is held at what it "
                 "may draw now until it can.");
    const std::string reason = lpc_value ? fmt::format("LPC {} W, start", py(*lpc_value)) : "LPC unreadable, held";
    for (const auto &[thing_id, device] : _get_cls_devices()) {
        _set_this_cycle.insert(thing_id);
        if (auto hp = device_cast<HeatPump>(device); hp && is_sg_ready(*hp)) {
            // The level it runs at; Off when that cannot be read.
            const auto level = static_cast<int>(
                (hp->is_initialized() ? hp->sg_ready_level() : std::nullopt).value_or(devices::SGReady::Off));
            set_limit(limits_of(thing_id), LPC_SG_READY, level, reason);
            continue;
        }
        const double max_w = _max_device_power(thing_id, *device);
        const double may_draw_w = device->is_initialized() ? device_draw(*device, max_w).may_draw_w : 0.0;
        // A power limit at what the device may draw now, within 0 .. its maximum.
        set_limit(limits_of(thing_id), LPC_POWER, std::clamp(may_draw_w, double(MIN_LIMIT), std::max(0.0, max_w)),
                  reason);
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
    const auto cls = _get_cls_devices();
    if (!pid_lpc) {
        log.error(Code{63}, "No PID controller initialized. So LPC limit can't be lowered");
        return;
    }
    // The room a raise may take: the set-point less what every device holds (what it may draw, or what its limit
    // allows where that is more).
    double room = _count.room_w(pid_lpc->setpoint);
    // What a device holds once its limit allows `allowed_w`: the room is taken or given back.
    auto allow = [&](const std::string &thing_id, const BaseDevice &device, double allowed_w) {
        const auto *entry = _count.find(thing_id);
        const double held_before = entry->held_w();
        _count.allow(thing_id, _set_allowed(thing_id, device, allowed_w, reason));
        const double took = _count.find(thing_id)->held_w() - held_before;
        room -= took;
        return took;
    };
    // Raises a device's limit towards `allowed_w`, as far as the room lets it; answers the power it took.
    auto raise_to = [&](const std::string &thing_id, const BaseDevice &device, double allowed_w) {
        const auto *entry = _count.find(thing_id);
        allowed_w = std::min(allowed_w, entry->held_w() + std::max(0.0, room));
        if (allowed_w <= entry->allowed_w + 1e-9)
            return 0.0;
        return allow(thing_id, device, allowed_w);
    };
    // Raises a power limit by the surplus, or lifts it at its most, as far as the room lets it.
    auto relax_power = [&](const std::string &thing_id, const BaseDevice &device, double max_w) {
        auto [limit, rest] = _relax_limit(limits_of(thing_id).lpc_power_limit_w, max_w, lpc_surplus_power);
        if (limit) {
            lpc_surplus_power -= raise_to(thing_id, device, *limit);
            return;
        }
        // Lifted: room for its most, and not in a cycle that set it.
        if (limits_of(thing_id).lpc_power_limit_w && max_w - _count.find(thing_id)->held_w() <= room &&
            !_set_this_cycle.count(thing_id))
            allow(thing_id, device, max_w);
        lpc_surplus_power = rest;
    };
    // Gives back what a device's limit allows beyond what it may draw (and `keep_w`): no device draws less for it.
    auto trim_to = [&](const std::string &thing_id, const BaseDevice &device, double keep_w) {
        const auto *entry = _count.find(thing_id);
        const double target = std::max(entry->draw.may_draw_w, keep_w);
        if (entry->allowed_w > target + 1e-9)
            allow(thing_id, device, target);
    };

    for (auto it = prio_list.rbegin(); it != prio_list.rend(); ++it) {
        const std::string &thing_id = *it;
        auto device = cls.find(thing_id);
        if (!device || !_count.find(thing_id))
            continue;
        // One lowered in this cycle to make room is not raised again in it.
        if (_lowered_this_cycle.count(thing_id))
            continue;
        const auto &entry = *_count.find(thing_id);
        if (auto cp = device_cast<ChargePoint>(device)) {
            if (!current_power(*cp)) {
                log.error(Code{64}, "Device {} has no currentPower state. So LPC limit can't be lowered", thing_id);
                continue;
            }
            const auto states = cp->states();
            const double max_power = _max_device_power(thing_id, *cp);
            // A charge point whose controller does not say what it wants may want its most.
            const double wanted = std::min(_wanted_power_w(*cp).value_or(max_power), max_power);
            if (!states->power.value) {
                if (wanted > 0 && states->pluggedIn.value && !_starts_under_limit(thing_id, *cp, room)) {
                    // A car that cannot start under this limit, whatever the devices below give up, holds no room:
                    // they take it, and give it back once the limit leaves enough for the start.
                    trim_to(thing_id, *cp, 0.0);
                } else if (wanted > 0 && states->pluggedIn.value) {
                    // A car that control is starting: switched on at its minimum or not at all, into room that is
                    // free. What it lacks is taken from the devices below it; that room is its once they show it.
                    const double start_w = std::min(charge_point_min_power(*cp), max_power);
                    const double need = start_w - entry.held_w();
                    log.debug("Charge point {} to be started at {} W: {} W of room needed, {} W free, {} W to come.",
                              thing_id, py(start_w), py(need), py(room), py(_room_coming_below(thing_id)));
                    if (auto stopped = _stopped_by_limit_s.find(thing_id);
                        stopped != _stopped_by_limit_s.end() &&
                        process_clock().monotonic() - stopped->second < CP_START_AFTER_LIMIT_STOP_S) {
                        // Stopped by the limit a moment ago: it keeps its room and waits, so that a limit about the
                        // car's minimum does not switch it every few seconds.
                        return;
                    }
                    if (need > room) {
                        const double missing = need - std::max(0.0, room) - _room_coming_below(thing_id);
                        if (missing > 0)
                            room += _take_room_below(thing_id, missing);
                    }
                    if (need <= room) {
                        allow(thing_id, *cp, std::max(entry.allowed_w, start_w));
                    } else {
                        // The room free now is its too, until it starts: none of it goes to the devices below.
                        return;
                    }
                } else {
                    // Nothing to start: no room is kept for it.
                    trim_to(thing_id, *cp, 0.0);
                }
            } else {
                // Switched on, by control or by hand: up to what its controller wants, as the step's surplus and the
                // room allow; never below what it may draw now.
                const double target = std::max(wanted, entry.draw.may_draw_w);
                if (target > entry.held_w() + 1e-9)
                    lpc_surplus_power -=
                        raise_to(thing_id, *cp, std::min(target, entry.held_w() + std::max(0.0, lpc_surplus_power)));
                else
                    trim_to(thing_id, *cp, target);
            }
        } else if (auto hp = device_cast<HeatPump>(device)) {
            const auto &config = configurations.heating_configs.at(thing_id);
            if (is_sg_ready(*hp)) {
                // Raised a level only into room for what it may draw there. One level per cycle: raising it from Off
                // ends this cycle's relaxation.
                auto &limits = limits_of(thing_id);
                const auto powers = _level_powers(thing_id);
                const int level = _sg_ready_limit_level(thing_id);
                const int standard = static_cast<int>(devices::SGReady::Standard);
                if (level < standard) {
                    if (powers.at(standard) - entry.held_w() <= room) {
                        set_limit(limits, LPC_SG_READY, standard, reason);
                        room -= std::max(0.0, powers.at(standard) - entry.held_w());
                        _count.allow(thing_id, powers.at(standard));
                        return;
                    }
                } else if (limits.lpc_sg_ready_limit && !_set_this_cycle.count(thing_id) &&
                           powers.back() - entry.held_w() <= room) {
                    room -= std::max(0.0, powers.back() - entry.held_w());
                    clear_limit(limits, LPC_SG_READY);
                    _count.allow(thing_id, powers.back());
                }
            } else {
                relax_power(thing_id, *hp, config.max_electrical_power_w());
            }
        } else if (auto battery = device_cast<Battery>(device)) {
            auto states = battery->is_initialized() ? battery->states() : nullptr;
            if (!states || !states->powerLimitConsumer) {
                log.error(Code{65}, "Battery {} has no powerLimitConsumer state. can't relax limit", thing_id);
                continue;
            }
            relax_power(thing_id, *battery, states->powerLimitConsumer->maxValue);
        } else if (device_cast<HeatingRod>(device.get())) {
            relax_power(thing_id, *device, configurations.heating_rod_config().max_electrical_power_w());
        }
        if (lpc_surplus_power <= 0 || room <= 0)
            return;
    }
}

double LimitTier::_take_room_below(const std::string &thing_id, double need_w) {
    const std::string reason = fmt::format("LPC {} W, room for {}", py(current_lpc), thing_id);
    const auto cls = _get_cls_devices();
    double taken = 0.0;
    double freed_now = 0.0;
    auto lower = [&](const std::string &id, double allowed_w) {
        auto device = cls.find(id);
        const auto *entry = _count.find(id);
        const double held_before = entry->held_w();
        const double expected_before = entry->expected_w();
        _count.allow(id, _set_allowed(id, *device, allowed_w, reason));
        entry = _count.find(id);
        taken += expected_before - entry->expected_w();
        freed_now += held_before - entry->held_w();
        _set_this_cycle.insert(id);
        _lowered_this_cycle.insert(id);
    };
    // What their limits allow beyond what they may draw first: that room is free at once.
    for (const auto &id : prio_list) {
        if (id == thing_id || taken >= need_w)
            break;
        const auto *entry = _count.find(id);
        if (entry && cls.contains(id) && entry->allowed_w > entry->draw.may_draw_w)
            lower(id, std::max(entry->draw.may_draw_w, entry->allowed_w - (need_w - taken)));
    }
    // Then what they draw, lowest priority first.
    for (const auto &id : prio_list) {
        if (id == thing_id || taken >= need_w)
            break;
        const auto *entry = _count.find(id);
        if (!entry || !cls.contains(id) || entry->expected_w() <= 0)
            continue;
        lower(id, entry->expected_w() - (need_w - taken));
    }
    if (taken > 0)
        log.info("Room of {} W taken from devices of lower priority for {}.", py(taken), thing_id);
    return freed_now;
}

bool LimitTier::_starts_under_limit(const std::string &thing_id, const ChargePoint &cp, double room_w) const {
    const auto *entry = _count.find(thing_id);
    if (!entry)
        return false;
    const double start_w = std::min(charge_point_min_power(cp), _max_device_power(thing_id, cp));
    const double need = start_w - entry->held_w();
    const double could_w = room_w + _room_coming_below(thing_id) + _room_below(thing_id);
    if (need > could_w)
        log.debug("Charge point {} cannot be started at {} W under the limit: {} W of room needed, {} W at most.",
                  thing_id, py(start_w), py(need), py(could_w));
    return need <= could_w;
}

double LimitTier::_room_below(const std::string &thing_id) const {
    double room = 0.0;
    for (const auto &id : prio_list) {
        if (id == thing_id)
            break;
        if (const auto *entry = _count.find(id))
            room += entry->expected_w();
    }
    return room;
}

double LimitTier::_room_coming_below(const std::string &thing_id) const {
    double coming = 0.0;
    for (const auto &id : prio_list) {
        if (id == thing_id)
            break;
        if (const auto *entry = _count.find(id); entry && entry->lowered_below_draw() && entry->following)
            coming += entry->held_w() - entry->expected_w();
    }
    return coming;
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
    log.debug("Deficit {} W, the limits to come down by {} W.", py(lpc_deficit_power), py(required_reduction_w));
    const std::string reason = fmt::format("LPC {} W, limit reached", py(current_lpc));
    const auto cls = _get_cls_devices();
    double left = required_reduction_w;
    // Lowers what a device's limit allows to `allowed_w`; the expected draw it takes off counts.
    auto lower = [&](const std::string &thing_id, const BaseDevice &device, double allowed_w) {
        const double expected_before = _count.find(thing_id)->expected_w();
        _count.allow(thing_id, _set_allowed(thing_id, device, allowed_w, reason));
        left -= expected_before - _count.find(thing_id)->expected_w();
        _set_this_cycle.insert(thing_id);
    };
    // A charge point about to be switched on keeps the room of its start, as if it drew it, where the limit leaves
    // it that room.
    const double room_before = pid_lpc ? _count.room_w(pid_lpc->setpoint) : 0.0;
    auto start_w = [&](const BaseDevice &device) {
        auto cp = device_cast<ChargePoint>(&device);
        const bool starting = cp && cp->is_initialized() && !cp->states()->power.value &&
                              cp->states()->pluggedIn.value && _wanted_power_w(*cp).value_or(1.0) > 0 &&
                              _starts_under_limit(cp->hub_thing_id, *cp, room_before);
        return starting ? charge_point_min_power(*cp) : 0.0;
    };
    // First what the limits allow beyond what the devices may draw: no device draws less for that.
    for (const auto &thing_id : prio_list) {
        if (left <= LPC_EXCESS_TOLERANCE_W)
            return;
        auto device = cls.find(thing_id);
        const auto *entry = _count.find(thing_id);
        if (!device || !entry)
            continue;
        double may_draw_w = std::max(entry->draw.may_draw_w, start_w(*device));
        // A charge point switched on with nothing plugged in draws for nobody: what it holds costs nothing to give up.
        if (auto cp = device_cast<ChargePoint>(device);
            cp && cp->is_initialized() && cp->states()->power.value && !cp->states()->pluggedIn.value)
            may_draw_w = entry->draw.drawn_w;
        const double spare = entry->allowed_w - may_draw_w;
        if (spare > 0)
            lower(thing_id, *device, entry->allowed_w - std::min(spare, left));
    }
    // Then what they draw, from the lowest priority up.
    for (const auto &thing_id : prio_list) {
        if (left <= LPC_EXCESS_TOLERANCE_W)
            return;
        auto device = cls.find(thing_id);
        const auto *entry = _count.find(thing_id);
        if (!device || !entry)
            continue;
        if (device_cast<ChargePoint>(device.get()) && !current_power(*device)) {
            log.error(Code{72}, "Device {} has no currentPower state.", thing_id);
            continue;
        }
        if (auto hp = device_cast<HeatPump>(device); hp && !is_sg_ready(*hp) && !current_power(*hp)) {
            log.error(Code{74}, "HeatPump {} has no currentPower state.", thing_id);
            continue;
        }
        if (auto battery = device_cast<Battery>(device);
            battery && (!battery->is_initialized() || !battery->states()->powerLimitConsumer)) {
            log.error(Code{71}, "Battery {} has no powerLimitConsumer state.", thing_id);
            continue;
        }
        // One that has not come down to what it was told is lowered further, to what its kind allows at the least
        // (an SG-Ready heat pump to Off), before any device above it; at its least, the next one gives way.
        if (entry->expected_w() <= 0)
            continue;
        lower(thing_id, *device, std::min(entry->allowed_w, entry->expected_w()) - left);
        _lowered_this_cycle.insert(thing_id);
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
    const double feed_in_w = -ntp_device->states()->currentPower.value;
    const bool lpp_active = grid_device->states()->isLppActive.value;
    // The value is read only while the limit is in force.
    if (lpp_active && !grid_device->unreadable("lppValue"))
        _lpp_value_w = grid_device->states()->lppValue.value;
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
    const bool readings_unreadable = _readings_unreadable("lppValue");
    // Production the inverters have yet to shed to meet the limits set: that part of the excess is met already.
    const double shedding_w = lpp_active ? _lpp_still_to_shed_w() : 0.0;
    // A feed-in that rose in the last cycle beyond what its steps left (a load going away step by step as the excess is
    // taken off) is expected to rise as much again in the coming one.
    const double rising_w =
        _lpp_expected_feed_in_w ? std::max(0.0, feed_in_w - shedding_w - *_lpp_expected_feed_in_w) : 0.0;
    // Above the limit the steps take at least the measured excess off what the inverters produce, as far as the
    // output's clamp allows: the gain alone would walk the production down a few hundred watts a second.
    double excess_left_w = std::clamp(feed_in_w + rising_w - shedding_w - current_lpp, 0.0, double(MAX_DOWN_LIMIT));
    // A limit is raised only into the room free by measurement, so that what it lets the inverter add stays within
    // the limit.
    double room_left_w = std::max(0.0, current_lpp - feed_in_w - rising_w);
    double taken_w = 0.0;
    _lpp_expected_feed_in_w.reset();
    _lpp_room_w.reset();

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
            const double limit = *limits.lpp_power_limit_w;
            const double produced_w = std::max(0.0, -states->currentPower.value);
            const double raise_w = std::min(control, produced_w + room_left_w - limit);
            if (limit < MAX_UP_LIMIT + std::abs(states->currentPower.value) && raise_w > 0) {
                log.debug("LPP Limit not reached, relaxing limits with controll_power {}.", py(raise_w));
                _relax_lpp_limits(raise_w, *pv, pv_config);
                room_left_w -= std::max(0.0, *limits.lpp_power_limit_w - std::max(limit, produced_w));
            }
        } else if (*limits.lpp_power_limit_w != 0) {
            log.debug("LPP Limit reached, enforcing limits with controll_power {}.", py(control));
            const double taken = _enforce_lpp_limits(control, *pv, pv_config);
            excess_left_w -= taken;
            taken_w += taken;
        }
    }
    if (taken_w > 0)
        _lpp_expected_feed_in_w = feed_in_w - shedding_w - taken_w;
    if (lpp_active)
        _lpp_room_w = std::max(0.0, current_lpp - feed_in_w - rising_w);
}

void LimitTier::meet_draw_given_up(double given_up_w) {
    if (!_lpp_room_w || given_up_w <= 0)
        return;
    // The production-limited inverters, with what they produce now.
    std::vector<std::pair<DeviceLimits *, double>> inverters;
    for (const auto &entry : configurations.pv_configs) {
        const PvConfigView pv_config(entry);
        auto pv = pv_config.names_no_thing() ? nullptr : _pv_device(pv_config);
        if (!pv || !pv->is_initialized() || pv->has_interface("limitgridexport") || !pv->states()->powerLimitProducer)
            continue;
        auto &limits = limits_of(pv->hub_thing_id);
        if (limits.lpp_power_limit_w)
            inverters.emplace_back(&limits, std::max(0.0, -pv->states()->currentPower.value));
    }
    // The room measured in this cycle is spent first by what the limits let the inverters add to their production
    // (a raise of this cycle, or one their controllers have not written yet).
    double room_w = *_lpp_room_w;
    for (const auto &[limits, produced_w] : inverters)
        room_w -= std::max(0.0, *limits->lpp_power_limit_w - produced_w);
    double cut_w = given_up_w - std::max(0.0, room_w);
    _lpp_room_w = std::max(0.0, room_w - given_up_w);
    double taken_w = 0.0;
    for (const auto &[limits_ptr, produced_w] : inverters) {
        if (cut_w <= 0)
            break;
        auto &limits = *limits_ptr;
        const double from_w = std::min(*limits.lpp_power_limit_w, produced_w);
        const double new_limit_w = std::max<double>(MIN_LIMIT, from_w - cut_w);
        if (new_limit_w >= *limits.lpp_power_limit_w)
            continue;
        set_limit(limits, LPP_POWER, new_limit_w, _lpp_reason());
        cut_w -= from_w - new_limit_w;
        taken_w += from_w - new_limit_w;
    }
    if (taken_w <= 0)
        return;
    log.debug("LPP: {} W of consumption given up in this cycle, {} W taken off the production limits with it.",
              py(given_up_w), py(taken_w));
    if (_lpp_expected_feed_in_w)
        *_lpp_expected_feed_in_w += given_up_w - taken_w;
}

double LimitTier::_lpp_still_to_shed_w() const {
    double shedding_w = 0.0;
    for (const auto &entry : configurations.pv_configs) {
        const PvConfigView pv_config(entry);
        auto pv = pv_config.names_no_thing() ? nullptr : _pv_device(pv_config);
        if (!pv || !pv->is_initialized() || pv->has_interface("limitgridexport"))
            continue;
        if (const auto &limit = limits_of(pv->hub_thing_id).lpp_power_limit_w)
            shedding_w += std::max(0.0, -pv->states()->currentPower.value - *limit);
    }
    return shedding_w;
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

/*
 * Shares PV surplus among the household's consumers by priority, steering the grid connection
 * towards a PID set-point. A cycle rebuilds the list of active devices, refreshes a filtered and a
 * momentary surplus figure per device and for the grid connection, and then offers power to the
 * on/off appliances. If none of them switches, two PID loops yield a power delta that is handed
 * along the continuously controllable devices. The figures have to be refreshed before an offer is
 * computed from them, and a switch holds back further distribution for a dead time. Signals change
 * the list, the loop settings, the filter and the battery thresholds.
 */
#include "quellis/power_flow_manager/prio_power_flow_manager.hpp"

#include "quellis/controllers/base_controller.hpp"
#include "quellis/controllers/capabilities.hpp"
#include "quellis/device_manager.hpp"
#include "quellis/devices/base_device.hpp"
#include "quellis/devices/battery.hpp"
#include "quellis/devices/charge_point.hpp"
#include "quellis/devices/heat_pump.hpp"
#include "quellis/devices/heating_rod.hpp"
#include "quellis/devices/switch.hpp"
#include "quellis/platform/clock.hpp"
#include "quellis/platform/json_convert.hpp"
#include "quellis/platform/whole_numbers.hpp"
#include "quellis/signals.hpp"

#include <algorithm>
#include <cmath>
#include <set>

namespace quellis::pfm {

using controllers::BatteryPrioController;
using controllers::ControllableController;
using controllers::PvSurplusFaultController;
using controllers::ShiftableController;

namespace {

// Looks up without inserting. operator[] would create the entry, and
// _prio_distribute_shiftable_power takes the presence of NET_ID in these maps as proof that it was
// measured.
double entry_or_zero(const std::map<std::string, double> &values, const std::string &id) {
    auto it = values.find(id);
    return it == values.end() ? 0.0 : it->second;
}

OutputLimits pid_limits() {
    return {-double(PrioPowerFlowManager::MAX_DOWN_LIMIT), double(PrioPowerFlowManager::MAX_UP_LIMIT)};
}

} // namespace

// Highest priority first, unlike the LPC list, which starts with the lowest. The static is built
// on first use, so the order does not depend on when other static objects are initialised.
const std::vector<KindTest<DevicePtr>> &default_pv_surplus_type_order() {
    static const std::vector<KindTest<DevicePtr>> order{
        instance_of<devices::ChargePoint>{}, instance_of<devices::Switch>{}, instance_of<devices::HeatPump>{},
        instance_of<devices::Battery>{}, instance_of<devices::HeatingRod>{}};
    return order;
}

// Both loops start purely proportional around a set-point of 0: an export of 1000 W enters as
// -1000 and gives a delta of +50 W. The loops have to be built before the signals are connected,
// since the handlers write to them.
PrioPowerFlowManager::PrioPowerFlowManager(DeviceManager &device_manager_)
    : PowerFlowManager(device_manager_), log(get_logger()), pid_surplus(0.05, 0.0, 0.0, 0.0, pid_limits()),
      pid_surplus_net_only(0.05, 0.0, 0.0, 0.0, pid_limits()) {
    signals::pv_surplus_priolist_changed.connect(this, &PrioPowerFlowManager::on_priolist_changed);
    log.debug("Starting PrioPowerFlowManager net+battery Controller due to activation of pv surplus control");
    log.debug("Starting PrioPowerFlowManager net Controller due to activation of pv surplus control");
    // The settings replayed here overwrite the defaults above: the configuration handler read them before.
    signals::dev_config_pv_surplus_changed.connect(this, &PrioPowerFlowManager::on_dev_config_pv_surplus_changed);
    signals::battery_config_changed.connect(this, &PrioPowerFlowManager::on_battery_config_changed);
}

// Mirrors the constructor: a connection added there needs its disconnect here, with the same
// receiver and handler, or the signal goes on calling this object after cleanup.
void PrioPowerFlowManager::cleanup() {
    signals::pv_surplus_priolist_changed.disconnect(this, &PrioPowerFlowManager::on_priolist_changed);
    signals::dev_config_pv_surplus_changed.disconnect(this, &PrioPowerFlowManager::on_dev_config_pv_surplus_changed);
    signals::battery_config_changed.disconnect(this, &PrioPowerFlowManager::on_battery_config_changed);
}

Logger &PrioPowerFlowManager::get_logger() {
    return quellis::get_logger("quellis.power_flow_manager.prio_power_flow_manager.PrioPowerFlowManager");
}

// Gives two nulls for an unknown id and for a device that is no controllable consumer, but a
// device with a null controller when none is attached. Callers that use the controller must test
// it separately. The controller is a plain pointer held by the device, so keep the returned device
// alive while using it.
std::pair<DevicePtr, controllers::BaseController *> PrioPowerFlowManager::_consumer(const std::string &id) const {
    auto device = device_manager.get_device_by_id(id);
    if (!device || !dynamic_cast<const devices::ControllableConsumer *>(device.get()))
        return {nullptr, nullptr};
    return {device, device->controller};
}

// Maps the running number of a battery entry to a threshold that exists. With two thresholds,
// numbers 0 and 1 stay as they are, and 2 becomes 1.
int PrioPowerFlowManager::_soc_threshold_index(int battery_counter) {
    if (battery_counter < static_cast<int>(_soc_threshold_count))
        return battery_counter;
    // This is asked in each cycle and for each offer, so without the flag the same warning would
    // flood the log.
    if (!_threshold_overrun_reported) {
        log.warning("Priority SoC threshold {} asked for, but targetSocPvSurplus holds {}. Using the last one.",
                    battery_counter + 1, _soc_threshold_count);
        _threshold_overrun_reported = true;
    }
    // Without thresholds the subtraction would give -1, so index 0 is used.
    return _soc_threshold_count > 0 ? static_cast<int>(_soc_threshold_count) - 1 : 0;
}

// ----- control cycle --------------------------------------------------------------------------------------------

void PrioPowerFlowManager::update() {
    // Has to come first: the averages, the offers and the distribution all walk _active_priolist.
    update_active_priolist();
    // Every cycle, dead time or not, so the averages follow the appliances continuously.
    update_mean();

    // In whole microseconds, so that the seconds logged read as they were set.
    const double since_last_switch = _last_switching_time
                                         ? std::round((process_clock().monotonic() - *_last_switching_time) * 1e6) / 1e6
                                         : _switching_dead_time_s + 1.0;
    // Before the first switch the elapsed time is set to the dead time plus 1, so this test does
    // not hold back a fresh start. With a dead time of 300 s and a switch 120 s ago the cycle ends
    // here, and the PID loops are not stepped.
    if (since_last_switch < _switching_dead_time_s) {
        // Thins out the message by whole seconds: 20.4 s is cut to 20 and logged, 23.9 s is cut to
        // 23 and not logged.
        if (saturated_int64(std::trunc(since_last_switch)).value_or(0) % 10 == 0)
            log.info("In switching dead time ({} min), skipping update for {} sec more to stabilize the system.",
                     float_text(_switching_dead_time_s / 60.0), float_text(_switching_dead_time_s - since_last_switch));
        return;
    }

    // The grid readings of this cycle were taken before the switch, so a PID step on them would
    // answer a load situation that has just changed.
    if (_prio_distribute_shiftable_power()) {
        log.info("while handling shiftable loads, a load has switched, wait for next update to continue.");
        return;
    }

    // With a fully managed battery the plain export counts, as the battery takes its share as a
    // device in the list. Otherwise its charging counts as surplus: at 200 W import and 1500 W
    // charging the first form gives -200 W, the second 1300 W.
    const auto solar_excess = fully_managed_battery ? get_solar_excess(false, true) : get_solar_excess();
    if (!solar_excess) {
        _set_prio_power_flow_manager_fault_state();
        return;
    }
    // Despite the name this is not the plain export, because a battery discharge is taken off: 500
    // W exported while the battery discharges 800 W gives -300 W.
    const auto solar_excess_net_only = get_solar_excess(false);
    if (!solar_excess_net_only) {
        _set_prio_power_flow_manager_fault_state();
        return;
    }

    // The loops measure an import power: their set-point is the import they steer towards.
    const auto control_power_battery_is_pro = pid_surplus_net_only(-*solar_excess_net_only);
    // Both loops are stepped before either result is tested, so their histories stay in step.
    const auto control_power = pid_surplus(-*solar_excess);
    if (!control_power_battery_is_pro || !control_power) {
        log.error(Code{86}, "PrioPowerFlowManager: control_power is None!");
        return;
    }
    // A delta of 0 has to stop here, because the distribution takes anything not above 0 for a
    // withdrawal.
    if (*control_power == 0)
        return;

    // The excess is passed on as the net power. The callee uses it just for a fully managed
    // battery, and in that mode it is the plain export.
    auto priolist = _get_battery_checked_priolist(*solar_excess);
    // Power is taken back from the lowest priorities first.
    if (*control_power < 0)
        std::reverse(priolist.begin(), priolist.end());
    _prio_distribute_controllable_power(priolist, *control_power, *control_power_battery_is_pro);
}

// Runs in two passes: first the figures of all active devices and of the grid connection, then the
// offers, which sum over lower-priority devices and would otherwise mix old and new readings.
void PrioPowerFlowManager::update_mean() {
    for (const auto &id : _active_priolist) {
        auto [device, controller] = _consumer(id);
        if (!device || !controller) {
            // The skipped device keeps the figures of its last measurement.
            log.error(Code{91}, "Device with ID {} not found in device manager.", cut_text(id));
            continue;
        }
        const double available = controller->available_power_for_system();
        const bool can_be_switched = controller->device_can_be_switched_down();
        update_pv_power_measurement(id, available, can_be_switched);
    }
    // Uses the form that counts battery charging as consumption. The battery's own figure enters
    // separately through its place in the list, so its charging power is not counted twice.
    const auto net = get_solar_excess(false);
    if (!net) {
        // During the dead time this is the place where a lost meter puts the devices into their
        // fault state, since update() returns before its own checks. The stored grid figures stay
        // as they were.
        _set_prio_power_flow_manager_fault_state();
        return;
    }
    update_pv_power_measurement(NET_ID, *net, true);

    // The continuously controllable appliances learn the filtered surplus available at their place, as an on/off
    // appliance there would be offered it: whether it covers a minimum power decides about switching on and off.
    std::set<std::string> told;
    for (std::size_t device_prio = 0; device_prio < _active_priolist.size(); ++device_prio) {
        const std::string &id = _active_priolist[device_prio];
        auto *controllable = dynamic_cast<controllers::ControllableBaseController *>(_consumer(id).second);
        // A device listed more than once is told the offer of its first, highest place.
        if (!controllable || !told.insert(id).second)
            continue;
        // Passes on the filtered figure alone; the momentary one is dropped.
        controllable->set_available_surplus_w(_offered_power(device_prio).first, process_clock().monotonic(),
                                              _switching_dead_time_s);
    }
}

void PrioPowerFlowManager::update_pv_power_measurement(const std::string &device_id, double current_value,
                                                       bool can_be_switched) {
    // An unknown device starts at 0.0, so its average climbs from there instead of jumping to the
    // first reading.
    double &mean = surplus_mean.try_emplace(device_id, 0.0).first->second;
    mean = _get_mean(current_value, mean);
    // A device that cannot be switched down now frees nothing at this moment, so its momentary
    // figure is 0, while its average goes on following the real value.
    surplus_now[device_id] = can_be_switched ? current_value : 0.0;
}

// Exponential smoothing. With an alpha of 0.1 and a constant reading of 1000 W, a mean of 0
// becomes 100 W, then 100 * 0.9 + 100 = 190 W.
double PrioPowerFlowManager::_get_mean(double current_value, double previous_mean) const {
    return previous_mean * (1 - alpha) + current_value * alpha;
}

void PrioPowerFlowManager::_set_prio_power_flow_manager_fault_state() {
    // The whole list, not only the active entries: a device out of PV-surplus control still goes safe.
    for (const auto &entry : _priolist) {
        auto device = device_manager.get_device_by_id(entry.thingId);
        if (!device)
            continue;
        // Controllers without this capability are left as they are.
        if (auto *fault = dynamic_cast<PvSurplusFaultController *>(device->controller))
            fault->set_device_pv_surplus_fault_state();
    }
    log.error(Code{95}, "PrioPowerFlowManager: NTP is not connected. Cannot calculate solar excess.");
}

// ----- on/off appliances ----------------------------------------------------------------------------------------

bool PrioPowerFlowManager::_prio_distribute_shiftable_power() {
    // Until the grid net value has been measured once, the offers would lack their largest part.
    if (!surplus_mean.count(NET_ID) || !surplus_now.count(NET_ID)) {
        // update_mean has already run in this cycle, so this happens while the grid reading fails
        // and no value was stored since the start or the last filter change. Returning false lets
        // update() go on to its own meter check.
        log.debug("No grid net value measured yet; the on/off appliances wait for the next cycle.");
        return false;
    }
    // Goes from the highest priority down, and the first appliance that reacts ends the pass, so
    // that the next offer rests on figures measured after the change.
    for (std::size_t device_prio = 0; device_prio < _active_priolist.size(); ++device_prio) {
        const std::string &id = _active_priolist[device_prio];
        auto [device, controller] = _consumer(id);
        if (!device) {
            log.error(Code{90}, "Device with ID {} not found in device manager.", cut_text(id));
            continue;
        }
        const auto [power_mean_for_device, power_now_for_device] = _offered_power(device_prio);

        auto *shiftable = dynamic_cast<ShiftableController *>(controller);
        if (!shiftable)
            continue;
        const double changed_power_impact =
            shiftable->handle_shiftable_power_request_w(power_mean_for_device, power_now_for_device);
        // Above 0 the appliance takes on that much power, and lower priorities may have to make
        // room. Below 0 it gives power up and nobody has to yield. Either way the dead time
        // starts.
        if (changed_power_impact != 0.0) {
            if (changed_power_impact > 0.0)
                _switch_off_lower_priority_devices(changed_power_impact, device_prio);
            _last_switching_time = process_clock().monotonic();
            return true;
        }
    }
    return false;
}

// In a list A, B, C the offer at place 1 adds up B, C and the grid connection: with averages of
// 300, 200 and 500 W that is 1000 W. The device's own figure is included, because what it already
// uses remains available to it.
std::pair<double, double> PrioPowerFlowManager::_offered_power(std::size_t device_prio) {
    // What the grid export and this and every lower-priority appliance could free; each counted once.
    std::set<std::string> contributors(_active_priolist.begin() + static_cast<std::ptrdiff_t>(device_prio),
                                       _active_priolist.end());
    // Added to a set, so it also counts once, and it is present for the last place in the list
    // too.
    contributors.insert(NET_ID);
    double power_mean_for_device = 0.0;
    double power_now_for_device = 0.0;
    for (const auto &contributor : contributors) {
        power_mean_for_device += entry_or_zero(surplus_mean, contributor);
        power_now_for_device += entry_or_zero(surplus_now, contributor);
    }
    return _check_battery_prio_and_adjust_surplus(device_prio, power_mean_for_device, power_now_for_device);
}

std::pair<double, double> PrioPowerFlowManager::_check_battery_prio_and_adjust_surplus(std::size_t device_prio,
                                                                                       double power_mean_for_device,
                                                                                       double power_now_for_device) {
    double mean_gap = 0.0;
    double now_gap = 0.0;
    int threshold_index = 0;
    // Just the batteries placed above the device matter; those below it are already among the
    // contributors to its offer.
    for (std::size_t i = 0; i < device_prio && i < _active_priolist.size(); ++i) {
        const std::string &id = _active_priolist[i];
        auto device = device_manager.get_device_by_id(id);
        auto *battery = device ? dynamic_cast<BatteryPrioController *>(device->controller) : nullptr;
        if (!battery)
            continue;
        // Suppose the battery's figure is 2000 W. With its threshold reached, the offer grows by
        // 2000 W; if not, and with a maximum power of 5000 W, it shrinks by 3000 W. Without a
        // known maximum an unreached battery changes nothing.
        const bool reached = battery->prio_soc_reached(_soc_threshold_index(threshold_index));
        // Advances whether or not the threshold was reached, so the next battery entry in the list
        // is tested against the next threshold.
        ++threshold_index;
        if (reached) {
            // What the battery takes now may go to the lower-priority appliance.
            mean_gap += entry_or_zero(surplus_mean, id);
            now_gap += entry_or_zero(surplus_now, id);
        } else if (const auto max_power = device->max_power()) {
            // The charging headroom the battery does not use yet stays reserved for it.
            mean_gap -= *max_power - entry_or_zero(surplus_mean, id);
            now_gap -= *max_power - entry_or_zero(surplus_now, id);
        }
    }
    return {power_mean_for_device + mean_gap, power_now_for_device + now_gap};
}

void PrioPowerFlowManager::_switch_off_lower_priority_devices(double changed_power_impact, std::size_t device_prio) {
    // Example: 2000 W needed and 500 W average export leave 1500 W. The lowest appliance frees 900
    // W, the next 700 W, the need is then -100 W and the loop stops. An average import has the
    // opposite sign and raises the need.
    double power_needed = changed_power_impact;
    if (auto net = surplus_mean.find(NET_ID); net != surplus_mean.end())
        power_needed -= net->second;
    // Lowest priority first. The need is tested after each appliance asked, so the lowest appliance that draws
    // is asked even when the grid export alone covers the need.
    for (std::size_t i = _active_priolist.size(); i-- > device_prio + 1;) {
        // i runs from the last index down to device_prio + 1, so the appliance that has just
        // switched on is not asked. The comparison precedes the decrement, which keeps the
        // unsigned index from wrapping inside the body.
        const std::string &id = _active_priolist[i];
        auto [device, controller] = _consumer(id);
        if (!device) {
            log.error(Code{89}, "Device with ID {} not found in device manager.", cut_text(id));
            continue;
        }
        const double mean = entry_or_zero(surplus_mean, id);
        // request_switch_off() acts on the device, so it stands last and is called when the other
        // tests hold. A refusal leaves the need unchanged, and the next appliance is asked.
        if (controller && mean > 0.0 && controller->device_can_be_switched_down() && controller->request_switch_off())
            power_needed -= mean;
        if (power_needed <= 0.0)
            break;
    }
}

// ----- continuously controllable appliances ---------------------------------------------------------------------

double PrioPowerFlowManager::_prio_distribute_controllable_power(const std::vector<std::string> &priolist,
                                                                 double control_power, double control_power_net_only) {
    // The direction is fixed at the start. The remainder is compared with it after each device, so
    // a positive delta that is used up ends the loop.
    const bool start_positive = control_power > 0;
    const double start_control_power = control_power;
    int threshold_index = 0;
    for (std::size_t index = 0; index < priolist.size(); ++index) {
        const std::string &id = priolist[index];
        auto [device, controller] = _consumer(id);
        if (!device || !controller) {
            log.error(Code{87}, "Device with ID {} not found in device manager. Or not a consumer device",
                      cut_text(id));
            continue;
        }
        // A battery that controls itself keeps its priority: it is not driven here, and the appliances after it
        // get the net-only delta less its margin and what the appliances before it took.
        auto *battery = dynamic_cast<BatteryPrioController *>(controller);
        // While a battery controls itself it receives no delta from here. In a withdrawal it is
        // passed over by both branches below.
        const bool prio_battery = battery && !fully_managed_battery;
        // A positive delta means the list was not reversed, so the thresholds are counted from the
        // highest priority down, as they are for the offers.
        if (prio_battery && control_power > 0) {
            const bool reached = battery->prio_soc_reached(_soc_threshold_index(threshold_index));
            ++threshold_index;
            // A battery that has reached its threshold reserves nothing, and the delta passes to
            // the next device unchanged.
            if (reached)
                continue;
            const double new_control_power_net_only =
                battery->preserve_battery_control_margin_w(control_power_net_only);
            // If the start was 100 W, 70 W are left and the battery leaves 40 W of the net-only
            // delta, then 30 W were already shared and 40 - 30 = 10 W go on. The result may fall
            // to 0 or below; the sign test is left to the next device.
            const double already_shared_power = start_control_power - control_power;
            control_power = new_control_power_net_only - already_shared_power;
            continue;
        }
        auto *controllable = dynamic_cast<ControllableController *>(controller);
        if (controllable && !prio_battery) {
            // Sums the momentary figures of the controllable devices further along in the given
            // order. When power is given out these have lower priority; in a withdrawal the list
            // is reversed and they have higher priority.
            double power_now_to_steal = 0.0;
            for (std::size_t later = index + 1; later < priolist.size(); ++later) {
                auto other = device_manager.get_device_by_id(priolist[later]);
                if (other && dynamic_cast<ControllableController *>(other->controller))
                    power_now_to_steal += entry_or_zero(surplus_now, priolist[later]);
            }
            // The result is what the device left over and becomes the delta for the next one: 300
            // W going in and 120 W coming back means it took 180 W.
            control_power = controllable->accumulate_power_delta_w(control_power, power_now_to_steal);
        }
        // A negative start is not stopped by a remainder of exactly 0.
        if ((control_power > 0) != start_positive)
            break;
    }
    // What remains is the part of the delta that no device took.
    return control_power;
}

// ----- priority lists -------------------------------------------------------------------------------------------

void PrioPowerFlowManager::on_priolist_changed(const PriolistPair &priolists) {
    const auto &[default_list, custom] = priolists;
    // A copy, because _priolist is changed in place below and the comparison at the end decides
    // whether listeners are told.
    const std::vector<PriolistEntry> old_priolist = _priolist;
    // At the first call an empty custom list is replaced by the default one. At a later call it
    // empties _priolist, and the merge below then fills it from the default list.
    if (_priolist.empty())
        _priolist = !custom.empty() ? custom : default_list;
    else
        _priolist = custom;

    auto ids_of = [](const std::vector<PriolistEntry> &list) {
        std::set<std::string> ids;
        for (const auto &entry : list)
            ids.insert(entry.thingId);
        return ids;
    };
    const auto default_ids = ids_of(default_list);
    const auto current_ids = ids_of(_priolist);
    // The default list decides which devices exist, the custom list their order. Custom A, B with
    // default B, C and a locked D drops A, appends C and puts D in front: D, B, C.
    if (default_ids != current_ids) {
        std::set<std::string> removed_ids;
        // std::set_difference needs sorted ranges, which the sets provide.
        std::set_difference(current_ids.begin(), current_ids.end(), default_ids.begin(), default_ids.end(),
                            std::inserter(removed_ids, removed_ids.end()));
        std::vector<PriolistEntry> new_entries;
        // Walks the default list rather than the id set, so new entries keep their default order
        // and their whole record, including the locked flag.
        for (const auto &entry : default_list)
            if (!current_ids.count(entry.thingId))
                new_entries.push_back(entry);

        std::erase_if(_priolist, [&](const PriolistEntry &entry) { return removed_ids.count(entry.thingId) > 0; });
        for (const auto &id : removed_ids)
            log.debug("Removed device from priolist: {}", cut_text(id));
        for (const auto &entry : new_entries) {
            if (entry.locked) {
                log.debug("Locked device in default priolist, adding to priolist: {} in first place",
                          cut_text(entry.thingId));
                // Several new locked entries end up in reverse order, as each goes in front of the
                // one before.
                _priolist.insert(_priolist.begin(), entry);
            } else {
                _priolist.push_back(entry);
            }
        }
        for (const auto &entry : new_entries)
            log.debug("Added device to priolist: {}", cut_text(entry.thingId));
    }

    // A change of order alone counts as a change. Listeners receive the merged list, not the one
    // that came in.
    if (_priolist != old_priolist) {
        log.debug("Priolist changed. New priolist: {}", json_convert::repr(_priolist));
        signals::pv_surplus_priolist_updated.send(this, _priolist);
    }
}

void PrioPowerFlowManager::update_active_priolist() {
    _active_priolist.clear();
    for (const auto &entry : _priolist) {
        auto device = device_manager.get_device_by_id(entry.thingId);
        // A device can drop out for a cycle and come back at its old place, since _priolist itself
        // is not touched.
        if (!device || !device->controller || !device->controller->is_pv_optimization_enabled())
            continue;
        _active_priolist.push_back(entry.thingId);
    }
}

std::vector<std::string> PrioPowerFlowManager::_get_battery_checked_priolist(double net_power) {
    // A battery that controls itself keeps its configured place, so no reordering is needed.
    if (!fully_managed_battery)
        return _active_priolist;
    std::vector<std::string> higest_prio;
    std::vector<std::string> new_priolist;
    std::vector<std::string> add_to_end;
    int battery_counter = 0;
    for (const auto &id : _active_priolist) {
        auto device = device_manager.get_device_by_id(id);
        auto *battery = device ? dynamic_cast<BatteryPrioController *>(device->controller) : nullptr;
        if (battery) {
            // Nothing exported, and the battery charges no faster than its rate limit (or discharges): it first.
            if (net_power <= 0 && battery->current_power_w() <= battery->battery_power_rate_limit_w()) {
                higest_prio.push_back(id);
                ++battery_counter;
                continue;
            }
            // Tested after the first case, so it applies while power is exported or the battery
            // charges above its rate limit. A discharging battery keeps its place even with its
            // threshold reached.
            if (battery->prio_soc_reached(_soc_threshold_index(battery_counter)) && battery->current_power_w() >= 0) {
                ++battery_counter;
                add_to_end.push_back(id);
                continue;
            }
        }
        new_priolist.push_back(id);
    }
    // The result is batteries to favour, then the rest in their old order, then batteries that
    // have enough. With EV before battery, no export and the battery below its rate limit, the
    // battery moves ahead. When update() reverses the list for a withdrawal, it is then the last
    // to give power back.
    higest_prio.insert(higest_prio.end(), new_priolist.begin(), new_priolist.end());
    higest_prio.insert(higest_prio.end(), add_to_end.begin(), add_to_end.end());
    return higest_prio;
}

// Sorts by device kind alone and ignores the received list: a heating rod and a charge point come
// out with the charge point first.
std::vector<std::string> PrioPowerFlowManager::get_default_priolist() const {
    std::vector<std::string> ids;
    for (const auto &device : sort_device_list_by_prio(device_manager.get_all_controllable_consumers()))
        ids.push_back(device->hub_thing_id);
    return ids;
}

std::vector<DevicePtr> PrioPowerFlowManager::sort_device_list_by_prio(const std::vector<DevicePtr> &devices) {
    return sort_by_type_order(devices, default_pv_surplus_type_order());
}

// ----- settings -------------------------------------------------------------------------------------------------

void PrioPowerFlowManager::on_dev_config_pv_surplus_changed(const DevConfigPvSurplus &data) {
    // Only the main loop is compared; the net-only loop always follows it.
    if (data.pidKd != pid_surplus.Kd || data.pidKi != pid_surplus.Ki || data.pidKp != pid_surplus.Kp ||
        data.pidSetpoint != pid_surplus.setpoint) {
        // Both loops take the same values and drop their history, which was gathered under the old
        // gains. Since this runs just on a change, a repeated message with equal settings does not
        // disturb the control.
        for (PID *pid : {&pid_surplus, &pid_surplus_net_only}) {
            pid->Kp = data.pidKp;
            pid->Ki = data.pidKi;
            pid->Kd = data.pidKd;
            pid->setpoint = data.pidSetpoint;
            pid->reset();
        }
    }

    // A time constant of 0 or below has no filter factor (division by zero, or a factor below 0).
    if (!(data.filterTimeConstant > 0)) {
        log.warning("filterTimeConstant {} is not a positive number of seconds. Keeping the surplus filter (alpha {}).",
                    data.filterTimeConstant, float_text(alpha));
    } else {
        // A third of the configured time becomes the exponential time constant, so after the full
        // time the average has covered 1 - exp(-3), about 95 %, of a step, provided that cycles
        // are SAMPLE_TIME_S apart. For 300 s tau is 100 s.
        const double tau = data.filterTimeConstant / 3.0;
        const double new_alpha = 1 - std::exp(-SAMPLE_TIME_S / tau);
        // The same setting gives exactly the same factor, so a repeated message does not throw the
        // averages away.
        if (new_alpha != alpha) {
            log.debug("Updated new alpha {} for EWMA: {}, filterTimeConstant: {}", float_text(new_alpha),
                      float_text(alpha), data.filterTimeConstant);
            alpha = new_alpha;
            // Every average starts again from 0.0 with its next measurement.
            surplus_mean.clear();
        }
    }

    if (data.postSwitchTimeout != _switching_dead_time_s) {
        // Also applies to a dead time already running: going from 300 s to 60 s with 90 s elapsed
        // ends it at the next cycle.
        _switching_dead_time_s = data.postSwitchTimeout;
        log.debug("Updated switching dead time to {} seconds", data.postSwitchTimeout);
    }
}

// The managed flag takes effect in the next cycle in three places: the excess fed to the main
// loop, the reordering of the list, and whether a battery takes part of the delta directly.
void PrioPowerFlowManager::on_battery_config_changed(const BatteryConfiguration &data) {
    if (data.fullymanagableBattery != fully_managed_battery)
        fully_managed_battery = data.fullymanagableBattery;
    // The battery controller takes the same configuration from the same signal, so both count the same thresholds
    // in the cycle that brings a new list.
    _soc_threshold_count = data.target_soc_thresholds().size();
    // Compared with the last list so that an empty one is reported when it arrives, not again with
    // every configuration message that repeats it.
    if (data.targetSocPvSurplus != _target_soc_pv_surplus) {
        _target_soc_pv_surplus = data.targetSocPvSurplus;
        if (data.targetSocPvSurplus.empty())
            log.warning("The battery configuration's targetSocPvSurplus holds no threshold. Using the default "
                        "threshold of {} %.",
                        DEFAULT_TARGET_SOC_PV_SURPLUS.front());
    }
}

} // namespace quellis::pfm

// EMS: how devices and controllers enter the system, and the look-ups beyond the household roles
// (household_roles.hpp): the price data source, the charge point's controller and the PV figures.
#include "quellis/ems/ems.hpp"

#include "quellis/device_manager.hpp"
#include "quellis/devices/battery.hpp"
#include "quellis/devices/charge_point.hpp"
#include "quellis/devices/energy_meter.hpp"
#include "quellis/devices/epex_data_source.hpp"
#include "quellis/devices/grid_support.hpp"
#include "quellis/devices/pv.hpp"
#include "quellis/forecast_provider.hpp"
#include "quellis/hub_plugin_interface/tervalon_energy_config_handler.hpp"
#include "quellis/power_flow_manager/power_flow_manager.hpp"

#include <algorithm>

namespace quellis {

namespace {

// Forwards a charge point's state change to the shared signal: the new value, without a sender. Both states are
// truth values on every device kind that has them.
void forward_to(Signal<bool> &target, const devices::StateData &value) {
    // A value of another kind makes get_if return null and is dropped here, with nothing sent and
    // nothing thrown.
    if (const bool *b = std::get_if<bool>(&value))
        target.send({}, *b);
}

} // namespace

// Registers the device with the device manager. A charge point first has its two state signals
// connected to the process-wide ones, so the forwarders are in place before the manager takes the
// device over.
void EMS::add_device(std::shared_ptr<devices::BaseDevice> device) {
    if (devices::device_cast<devices::ChargePoint>(device.get())) {
        // Held by the signal itself for the life of the process. Keyed by the thing id, so the charge point of a
        // later pass (same thing) does not add yet another forwarder.
        device->get_signal("charging_changed", true)
            .connect_strong(
                HandlerKey(nullptr, "forward charging_changed of " + device->hub_thing_id),
                [](const devices::StateData &value) { forward_to(signals::evcharging_state_changed, value); });
        device->get_signal("pluggedIn_changed", true)
            .connect_strong(
                HandlerKey(nullptr, "forward pluggedIn_changed of " + device->hub_thing_id),
                [](const devices::StateData &value) { forward_to(signals::evpluggedin_state_changed, value); });
    }
    // Must stay last: the move empties the pointer, and the connections above still read the
    // device through it.
    device_manager->add_device(std::move(device));
}

// Decides whether a controller of class cls may serve the device: the device has to be registered,
// and no controller of the same or a related class may already serve that thing. It logs the
// reason for a refusal but adds nothing to _controllers itself.
bool EMS::_admit_controller(const std::shared_ptr<devices::BaseDevice> &device, const std::type_info &cls,
                            const std::function<bool(const controllers::BaseController &)> &is_instance) {
    const auto &registered = device_manager->devices();
    // Compares the devices themselves, not their pointers, so an equal object counts as registered
    // too. A null device gives false, which keeps the loop below from dereferencing it.
    bool known =
        device && std::any_of(registered.begin(), registered.end(), [&](const auto &d) { return d && *d == *device; });
    if (!known) {
        _log.error("Error: Cannot add controller. Please register device first.");
        return false;
    }
    for (const auto &existing : _controllers) {
        if (existing->device->hub_thing_id != device->hub_thing_id)
            continue;
        // Equal when either class is the other's or derives from it.
        const controllers::BaseController &other = *existing;
        // Both directions are needed. With a class B and a class D derived from it, D after B is
        // refused by class_derives_from, and B after D by is_instance. Controllers of unrelated
        // classes may share a thing.
        if (is_instance(other) || controllers::class_derives_from(cls, typeid(other))) {
            _log.warning(Code{28}, "Warning: You already added this controller for the device");
            return false;
        }
    }
    return true;
}

// Registers the device that the configuration names for the role, once the hub lists that thing,
// and returns whether the role is filled. It can be called again: after a success the check for a
// registered kind ends it early, so no second device is added.
bool EMS::take_up_role_thing(RoleThing role, bool read_things) {
    const bool meter = role == RoleThing::grid_meter;
    LastingFault &missing = meter ? _grid_meter_missing : _grid_operator_missing;
    const auto &setting = meter ? tervalon_config->root_meter_id : tervalon_config->grid_support_thing_id;
    // The grid operator's id is trimmed before it is judged, the meter's is passed on as
    // configured. The test of setting comes first because trimming needs a value.
    const auto id =
        meter ? configured_thing_id(setting) : (setting ? configured_thing_id(trim_thing_id(*setting)) : std::nullopt);
    // Looks for the kind, not the id: when the configured id changes later, the registered device
    // stays and no second one joins it.
    const bool kind_registered =
        std::any_of(device_manager->devices().begin(), device_manager->devices().end(), [&](const auto &device) {
            return meter ? devices::device_cast<devices::EnergyMeter>(device.get()) != nullptr
                         : devices::device_cast<devices::GridSupport>(device.get()) != nullptr;
        });
    // With no id configured or a device of the kind present, nothing is missing, so a standing
    // fault ends without a log line. The answer comes from the role's look-up, not from
    // kind_registered.
    if (!id || kind_registered) {
        missing.over();
        return meter ? get_ntp() != nullptr : get_grid_support() != nullptr;
    }
    // Without this read, the ids the manager already holds decide, and a thing added to the hub
    // since then goes unnoticed.
    if (read_things)
        device_manager->_update_hub_things();
    if (device_manager->available_thing_ids.count(*id) == 0) {
        // Repeated calls while the thing is missing all return false, but due() decides from the
        // id and the repeat time whether the message is logged again.
        if (missing.due(*id, MISSING_THING_REPEAT_S)) {
            if (meter)
                _log.error("The hub's rootMeterThingId names {}, but the hub has no thing of that id; running without "
                           "the grid connection meter.",
                           cut_text(*setting));
            else
                _log.warning(Code{5},
                             "The hub's gridSupportThingId names {}, but the hub has no thing of that id; running "
                             "without the grid operator's device.",
                             cut_text(*setting));
        }
        return false;
    }
    // Logged when over() reports the end of a fault, so a thing that was never missed is taken up
    // without this line.
    if (missing.over())
        _log.info("The hub lists {} now, the thing its {} names: {} is taken up.", cut_text(*id),
                  meter ? "rootMeterThingId" : "gridSupportThingId",
                  meter ? "the grid connection meter" : "the grid operator's device");
    if (meter)
        add_device(std::make_shared<devices::EnergyMeter>(*id));
    else
        add_device(std::make_shared<devices::GridSupport>(*id));
    return true;
}

// Returns the price data source. A stored id is looked up directly; without one, the id is set and
// the devices are updated before a second try. Null when there is still no id after that.
std::shared_ptr<devices::EPEXDataSource> EMS::get_epex_datasource() {
    if (_epex_datasource_thing_id && !_epex_datasource_thing_id->empty())
        return devices::device_cast<devices::EPEXDataSource>(
            device_manager->get_device_by_id(*_epex_datasource_thing_id));
    // As long as no id is found, each call comes through here again and pays for another device
    // update.
    _set_epex_datasource();
    device_manager->update_devices();
    if (_epex_datasource_thing_id && !_epex_datasource_thing_id->empty())
        return devices::device_cast<devices::EPEXDataSource>(
            device_manager->get_device_by_id(*_epex_datasource_thing_id));
    return nullptr;
}

// Hands out the plain pointer kept on the charge point, so the caller does not own the controller.
// Null when the charge point or its controller is missing, which callers have to check, as
// _needs_cloud_optimizer does.
controllers::BaseController *EMS::get_cp_controller() const {
    auto cp = get_cp();
    if (!cp) {
        _log.info("No ChargePoint device found. Please add a ChargePoint device and set its thing ID in the charging "
                  "config to use the charging use case.");
        return nullptr;
    }
    if (!cp->controller) {
        _log.info("No CPController found for the charge point. Returning None.");
        return nullptr;
    }
    return cp->controller;
}

// Reads the present grid and battery power and leaves the arithmetic to pfm::solar_excess_w. The
// meter is required and its absence throws; a missing battery is passed on as no value, which
// keeps it apart from a battery at 0 W.
double EMS::get_solar_excess(bool battery_charge_is_surplus) const {
    auto ntp = get_ntp();
    auto battery = get_battery();
    if (!ntp)
        throw Error("No NTP defined");
    const double grid_power = ntp->states()->currentPower.value;
    std::optional<double> battery_power;
    if (battery)
        battery_power = battery->states()->currentPower.value;
    return pfm::solar_excess_w(grid_power, battery_power,
                               battery_charge_is_surplus ? pfm::SolarExcessForm::BATTERY_CHARGE_IS_SURPLUS
                                                         : pfm::SolarExcessForm::BATTERY_CHARGE_IS_CONSUMPTION);
}

// Adds up the inverters' readings and turns the sign: -3000 W and -1500 W sum to -4500 and come
// back as 4500 W.
double EMS::get_pv_power() const {
    auto pvs = get_pvs();
    // Without this return, the negated empty sum would be -0.0.
    if (pvs.empty())
        return 0.0;
    double total = 0;
    for (const auto &pv : pvs)
        total += pv->states()->currentPower.value;
    return -total;
}

// Sums the configured peaks, not those of registered inverters, so it needs no device. An entry
// without a peak adds nothing: 5.5, none and 4 give 9.5.
double EMS::get_pv_kwp() const {
    double total = 0;
    for (const auto &entry : tervalon_config->pv_configs)
        if (auto kw_peak = PvConfigView(entry).kw_peak())
            total += *kw_peak;
    return total;
}

// Builds a new provider on each call. The price source handed to it may be null, and looking it up
// can set off a device update.
std::shared_ptr<ForecastProvider> EMS::get_forecast_provider() {
    return std::make_shared<ForecastProvider>(get_epex_datasource(), _plenopt);
}

} // namespace quellis

#include "quellis/startup.hpp"

#include "hubkit/hub_link.hpp"
#include "quellis/charging.hpp"
#include "quellis/controllers/battery_controller.hpp"
#include "quellis/controllers/cp_controller.hpp"
#include "quellis/controllers/heating_rod_controller.hpp"
#include "quellis/controllers/pv_controller.hpp"
#include "quellis/controllers/pv_surplus_hp_controller.hpp"
#include "quellis/controllers/sg_ready_hp_controller.hpp"
#include "quellis/controllers/switch_controller.hpp"
#include "quellis/device_manager.hpp"
#include "quellis/devices/battery.hpp"
#include "quellis/devices/car.hpp"
#include "quellis/devices/charge_point.hpp"
#include "quellis/devices/dyn_electricity_pricing.hpp"
#include "quellis/devices/energy_meter.hpp"
#include "quellis/devices/grid_support.hpp"
#include "quellis/devices/heat_pump.hpp"
#include "quellis/devices/heating_rod.hpp"
#include "quellis/devices/pv.hpp"
#include "quellis/devices/switch.hpp"
#include "quellis/errors.hpp"
#include "quellis/hub_plugin_interface/tervalon_energy_config_handler.hpp"
#include "quellis/logging_helpers.hpp"
#include "quellis/platform/interrupt.hpp"
#include "quellis/platform/json_convert.hpp"
#include "quellis/truth.hpp"
#include "quellis/use_cases.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quellis {

namespace {

Logger &daemon_log() {
    return get_logger("quellis");
}

const std::vector<std::vector<HemsUseCase>> &minimal_combinations() {
    static const std::vector<std::vector<HemsUseCase>> combinations{
        {HemsUseCase::Pv},
        {HemsUseCase::DynamicEPricing, HemsUseCase::Heating},
        {HemsUseCase::DynamicEPricing, HemsUseCase::Battery},
        {HemsUseCase::DynamicEPricing, HemsUseCase::Charging},
    };
    return combinations;
}

// Refreshes every registered device; a configured thing missing on the hub ends the start-up.
void refresh_devices(EMS &ems) {
    try {
        ems.device_manager->update_devices();
    } catch (const ThingNotFoundError &e) {
        daemon_log().error("{}: Error updating devices. Exiting.", e.what());
        throw;
    }
}

std::optional<std::string> json_text_member(const Json &object, const char *member) {
    if (!object.is_object())
        return std::nullopt;
    auto it = object.find(member);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

// One pair of functions per device kind: `create_...` builds the kind's devices in the creation phase and
// registers those that need not wait; `add_..._controller(s)` gives them their controllers in the controller
// phase. Two phases, because the registration order is fixed: the heating rod, the charge point, the car and the
// battery are registered with their controllers, after every device of the creation phase.

// ---- PV systems

void create_pvs(EMS &ems, const TervalonEnergyConfigHandler &config) {
    Logger &log = daemon_log();
    log.debug("Creating and registering solar inverter(s).");
    std::vector<std::shared_ptr<devices::PV>> pvs;
    for (const auto &entry : config.pv_configs) {
        auto id = configured_thing_id(json_text_member(entry, "pvThingId"));
        if (id) {
            pvs.push_back(std::make_shared<devices::PV>(*id));
            // Its first reading is judged by its peak too.
            pvs.back()->installed_peak_w = PvConfigView(entry).peak_power_w();
        } else {
            log.error("A PV configuration names no inverter (pvThingId); it is left out.");
        }
    }
    for (const auto &pv : pvs)
        ems.add_device(pv);
}

void add_pv_controllers(EMS &ems) {
    Logger &log = daemon_log();
    log.debug("Adding PV controller.");
    auto pvs = ems.get_pvs();
    if (pvs.empty())
        log.error(Code{62}, "No PVs found for the given PV configurations.");
    for (const auto &pv : pvs)
        ems.add_controller<controllers::PVController>(pv);
}

// ---- grid meter

void create_grid_meter(EMS &ems, const TervalonEnergyConfigHandler &config) {
    Logger &log = daemon_log();
    log.debug("Creating and registering net transfer point meter.");
    // The household's roles that the hub names in a setting of its own are looked up before they are registered: a
    // setting naming a thing the hub does not list is the household's configuration, not a fault of every refresh;
    // the pass runs without it and takes it up once the hub lists it.
    if (!configured_thing_id(config.root_meter_id))
        log.error("The hub names no root meter; running without the grid connection meter.");
    else
        ems.take_up_role_thing(RoleThing::grid_meter, true);
}

// ---- battery: built whatever the use cases, registered only with its controller

std::shared_ptr<devices::Battery> create_battery(const TervalonEnergyConfigHandler &config) {
    if (auto id = configured_thing_id(config.battery_config().batteryThingId))
        return std::make_shared<devices::Battery>(*id);
    daemon_log().info("No battery thing id found in config. Skipping battery creation.");
    return nullptr;
}

void add_battery_controller(EMS &ems, const std::shared_ptr<devices::Battery> &battery) {
    Logger &log = daemon_log();
    log.debug("Registering battery.");
    ems.add_device(battery);
    refresh_devices(ems);
    log.debug("Found battery. Adding controller.");
    ems.add_controller<controllers::BatteryController>(battery, ems.tervalon_config->battery_config(),
                                                       ems.get_forecast_provider(), ems.tervalon_config->hubrpc);
}

// ---- heat pumps

void create_heat_pumps(EMS &ems, const TervalonEnergyConfigHandler &config) {
    daemon_log().debug("Creating and registering heat pumps.");
    for (const auto &id : config.heating_configs.keys())
        if (configured_thing_id(id))
            ems.add_device(std::make_shared<devices::HeatPump>(id));
}

// The kind its interfaces call for; an error of the choice or of the construction ends the start-up.
void add_heat_pump_controller(EMS &ems, const std::shared_ptr<devices::HeatPump> &hp,
                              const HeatingConfiguration &heating_config,
                              const std::shared_ptr<devices::DynamicElectricityPricing> &dyn_pricing) {
    switch (controllers::HPController::hp_controller_class_factory(*hp)) {
    case controllers::HPControllerClass::SGReadyHPController:
        ems.add_controller<controllers::SGReadyHPController>(hp, heating_config, dyn_pricing);
        break;
    case controllers::HPControllerClass::PVSurplusHPController:
        ems.add_controller<controllers::PVSurplusHPController>(hp, heating_config, dyn_pricing);
        break;
    }
}

void add_heat_pump_controllers(EMS &ems) {
    Logger &log = daemon_log();
    log.debug("Registering heat pumps.");
    log.debug("Adding heat pump controller.");
    refresh_devices(ems);
    auto heatpumps = ems.get_hps();
    if (heatpumps.empty())
        log.error(Code{61}, "No heat pumps found for the given heating configurations.");
    const auto &config = *ems.tervalon_config;
    for (const auto &hp : heatpumps)
        add_heat_pump_controller(ems, hp, config.heating_configs.at(hp->hub_thing_id), ems.get_dyn_e_pricing());
}

// ---- heating rod: registered with its controller

std::shared_ptr<devices::HeatingRod> create_heating_rod(const TervalonEnergyConfigHandler &config) {
    Logger &log = daemon_log();
    log.debug("Creating heating rod.");
    if (auto id = configured_thing_id(config.heating_rod_config().heatingRodThingId))
        return std::make_shared<devices::HeatingRod>(*id);
    log.error("The heating rod use case is enabled, but no heating rod is configured; starting without it.");
    return nullptr;
}

void add_heating_rod_controller(EMS &ems, const std::shared_ptr<devices::HeatingRod> &heating_rod,
                                const TervalonEnergyConfigHandler &config) {
    Logger &log = daemon_log();
    log.debug("Registering heating rod.");
    ems.add_device(heating_rod);
    log.debug("Adding heating rod controller.");
    ems.add_controller<controllers::HeatingRodController>(heating_rod, config.heating_rod_config());
}

// ---- switches

void create_switches(EMS &ems, const TervalonEnergyConfigHandler &config) {
    daemon_log().debug("Creating switch.");
    for (const auto &id : config.switch_configs.keys())
        if (configured_thing_id(id))
            ems.add_device(std::make_shared<devices::Switch>(id));
}

void add_switch_controllers(EMS &ems, const TervalonEnergyConfigHandler &config) {
    Logger &log = daemon_log();
    log.debug("Registering switch.");
    log.debug("Adding switch controller.");
    auto switches = ems.get_switches();
    if (switches.empty())
        log.error(Code{94}, "No switches found for the given switchable configurations.");
    for (const auto &sw : switches)
        ems.add_controller<controllers::SwitchController>(sw, config.switch_configs.at(sw->hub_thing_id));
}

// ---- charge point and car: registered with the charge point's controller

struct ChargingDevices {
    std::shared_ptr<devices::ChargePoint> charge_point;
    std::shared_ptr<devices::Car> car;
};

ChargingDevices create_charge_point_and_car(const TervalonEnergyConfigHandler &config) {
    Logger &log = daemon_log();
    ChargingDevices made;
    log.debug("Creating charge point.");
    auto charging_config = config.charging_config();
    if (auto id = configured_thing_id(charging_config.evChargerThingId))
        made.charge_point = std::make_shared<devices::ChargePoint>(*id);
    else
        log.error("The charging use case is enabled, but no charge point is configured; starting without it.");
    // The hub knows the car by its id without braces and blanks.
    if (auto car_id = cleaned_car_thing_id(charging_config.carThingId)) {
        log.debug("Creating car.");
        made.car = std::make_shared<devices::Car>(*car_id);
    } else {
        log.info("Charging config has no car assigned yet; charging optimization will start once a car is "
                 "assigned.");
    }
    return made;
}

void add_charge_point_controller(EMS &ems, const ChargingDevices &charging) {
    Logger &log = daemon_log();
    if (charging.charge_point) {
        log.debug("Registering charge point.");
        ems.add_device(charging.charge_point);
    }
    if (charging.car) {
        log.debug("Registering car.");
        ems.add_device(charging.car);
    }
    if (charging.charge_point) {
        log.debug("Adding charge point controller.");
        ems.add_controller<controllers::CPController>(charging.charge_point, ems.tervalon_config->charging_config());
    }
}

// ---- dynamic electricity pricing: a device without a controller

void create_pricing(EMS &ems, const TervalonEnergyConfigHandler &config) {
    daemon_log().debug("Creating dynamic electricity pricing interface.");
    if (auto id = configured_thing_id(json_text_member(config.dyn_e_pricing_config, "dynamicElectricPricingThingId")))
        ems.add_device(std::make_shared<devices::DynamicElectricityPricing>(*id));
    else
        daemon_log().error("The dynamic pricing use case is enabled, but no dynamic pricing configuration names a "
                           "thing; starting without the dynamic pricing device.");
}

// ---- the grid-operator device, whatever the use cases

void create_grid_support(EMS &ems, const TervalonEnergyConfigHandler &config) {
    Logger &log = daemon_log();
    const auto &grid_support_id = config.grid_support_thing_id;
    auto stripped = grid_support_id ? configured_thing_id(trim_thing_id(*grid_support_id)) : std::nullopt;
    if (stripped) {
        log.info("Creating grid_support.");
        log.debug("Grid support thing id: {}", cut_text(*grid_support_id));
        log.debug("Grid support thing id: {}", cut_text(*stripped));
        log.debug("Registering grid_support.");
        ems.take_up_role_thing(RoleThing::grid_operator, true);
    } else {
        log.warning(Code{5}, "No grid support thing id found.");
    }
}

// The devices of a pass, their controllers and the grid-operator device, for the enabled use cases.
void create_devices_and_controllers(EMS &ems, const std::vector<std::string> &use_cases) {
    const TervalonEnergyConfigHandler &config = *ems.tervalon_config;
    auto enabled = [&](HemsUseCase use_case) { return use_case_enabled(use_cases, use_case); };

    create_pvs(ems, config);
    create_grid_meter(ems, config);
    const auto battery = create_battery(config);

    // Creation phase.
    std::shared_ptr<devices::HeatingRod> heating_rod;
    ChargingDevices charging;
    if (enabled(HemsUseCase::Heating))
        create_heat_pumps(ems, config);
    if (enabled(HemsUseCase::HeatingRod))
        heating_rod = create_heating_rod(config);
    if (enabled(HemsUseCase::Switch))
        create_switches(ems, config);
    if (enabled(HemsUseCase::Charging))
        charging = create_charge_point_and_car(config);
    if (enabled(HemsUseCase::DynamicEPricing))
        create_pricing(ems, config);

    // Controller phase.
    if (enabled(HemsUseCase::Heating))
        add_heat_pump_controllers(ems);
    if (enabled(HemsUseCase::HeatingRod) && heating_rod)
        add_heating_rod_controller(ems, heating_rod, config);
    if (enabled(HemsUseCase::Switch))
        add_switch_controllers(ems, config);
    if (enabled(HemsUseCase::Charging))
        add_charge_point_controller(ems, charging);
    if (enabled(HemsUseCase::Battery) && battery)
        add_battery_controller(ems, battery);
    if (enabled(HemsUseCase::Pv))
        add_pv_controllers(ems);

    create_grid_support(ems, config);
}

} // namespace

void wait_for_use_cases(TervalonEnergyConfigHandler &tervalon_config, const std::function<void()> &before_waiting) {
    for (bool waited = false;; waited = true) {
        for (const auto &combination : minimal_combinations()) {
            bool complete = std::all_of(combination.begin(), combination.end(), [&](HemsUseCase use_case) {
                return use_case_enabled(tervalon_config.use_cases, use_case);
            });
            if (complete)
                return;
        }
        if (!waited && before_waiting)
            before_waiting();
        daemon_log().debug("Waiting for available Use cases...");
        pause_s(0.5);
        tervalon_config.update_all();
    }
}

namespace {
template <class V> std::string keyed_repr(const KeyedConfigs<V> &configs) {
    std::string out = "{";
    bool first = true;
    for (const auto &[id, value] : configs) {
        if (!first)
            out += ", ";
        first = false;
        json_convert::repr_text(out, id);
        out += ": ";
        out += json_convert::repr(value);
    }
    return out + "}";
}

// The hub client as a diagnostic shows it; the link's own text never holds the password.
std::string hub_client_text(const hubkit::HubClient &hub) {
    if (const auto *link = dynamic_cast<const hubkit::HubLink *>(&hub))
        return link->to_string();
    return "<hub client>";
}
} // namespace

void print_tervalon_config(const TervalonEnergyConfigHandler &tervalon_config) {
    const TervalonEnergyConfigHandler &c = tervalon_config;
    using json_convert::repr;
    std::vector<std::pair<std::string, std::string>> attributes = {
        {"_battery_configs", keyed_repr(c._battery_configs)},
        {"_charging_configs", keyed_repr(c._charging_configs)},
        {"_charging_optimization_configs", keyed_repr(c._charging_optimization_configs)},
        {"_heating_rod_configs", keyed_repr(c._heating_rod_configs)},
        {"_pv_configs", keyed_repr(c._pv_configs)},
        {"battery_last_changed", repr(c.battery_last_changed)},
        {"charging_energy_needed", repr(c.charging_energy_needed)},
        {"charging_last_changed", repr(c.charging_last_changed)},
        {"charging_optimization_last_changed", repr(c.charging_optimization_last_changed)},
        {"cp_max_power", repr(c.cp_max_power)},
        {"cp_min_power", repr(c.cp_min_power)},
        {"cp_phase_count", repr(c.cp_phase_count)},
        {"current_car", c.current_car ? c.current_car->hub_thing_id : "None"},
        {"dev_config_pv_surplus", repr(c.dev_config_pv_surplus)},
        {"dyn_e_pricing_config", repr(c.dyn_e_pricing_config)},
        {"dyn_e_pricing_last_changed", repr(c.dyn_e_pricing_last_changed)},
        {"ems_config", repr(c.ems_config)},
        {"first_update_done", repr(c.first_update_done)},
        {"grid_support_thing_id", repr(c.grid_support_thing_id)},
        {"heating_configs", keyed_repr(c.heating_configs)},
        {"heating_last_changed", repr(c.heating_last_changed)},
        {"heating_rod_last_changed", repr(c.heating_rod_last_changed)},
        {"hubrpc", hub_client_text(c.hubrpc)},
        {"phase_limit", repr(c.phase_limit)},
        {"pv_configs", repr(c.pv_configs)},
        {"pv_last_changed", repr(c.pv_last_changed)},
        {"root_meter_id", repr(c.root_meter_id)},
        {"switch_configs", keyed_repr(c.switch_configs)},
        {"switch_last_changed", repr(c.switch_last_changed)},
        {"system_initialized", repr(c.system_initialized)},
        {"use_cases", repr(c.use_cases)},
        {"use_cases_last_changed", repr(c.use_cases_last_changed)},
    };
    std::sort(attributes.begin(), attributes.end());
    Logger &log = daemon_log();
    for (const auto &[name, value] : attributes)
        log.debug("{}: {}", name, value);
}

void run_pass(const Args &args, const RunnerHooks &hooks) {
    Logger &log = daemon_log();
    // A new pass starts from nothing: no priority list or battery configuration of the previous pass is replayed.
    forget_stateful_signal_data();
    EmsOptions options{.host = args.host,
                       .port = args.port.value_or(DEFAULT_HUB_PORT),
                       .user = args.user,
                       .password = args.password,
                       .opti_user = args.opti_user,
                       .opti_pass = args.opti_password,
                       .opti_url = args.opti_url,
                       .pv_forecast_url = args.pv_forecast_url,
                       .test_forecast = args.test_forecast,
                       .test_forecast_file = args.forecast_file,
                       .init_interpreter = args.init_interpreter,
                       .hub_factory = hooks.hub_factory};
    if (!hooks.pv_forecast_cache_dir.empty())
        options.pv_forecast_cache_dir = hooks.pv_forecast_cache_dir;
    else
        options.pv_forecast_cache_dir = args.state_dir ? *args.state_dir : std::string(DEFAULT_STATE_DIR);
    auto ems = std::make_unique<EMS>(std::move(options));
    TervalonEnergyConfigHandler &tervalon_config = *ems->tervalon_config;
    try {
        log.info("Use cases: {}", json_convert::repr(tervalon_config.use_cases));
        // A pass that has to wait for usable use cases controls nothing meanwhile: a charge point the last pass left
        // charging is handed back before the wait, and the session it charged for ends there.
        wait_for_use_cases(tervalon_config, [&] {
            hand_back_left_charging(ems->hub());
            hand_back_left_held_down(ems->hub());
            write_kept_session_record(ems->hub());
        });
        const std::vector<std::string> use_cases = tervalon_config.use_cases;
        log.debug("{}", json_convert::repr(use_cases));
        create_devices_and_controllers(*ems, use_cases);
        if (hooks.before_run)
            hooks.before_run(*ems);
        ems->run();
        ems->cleanup();
    } catch (const DeviceAddedRemovedError &e) {
        // The hub's configuration lists changed while the pass was starting (waiting for use cases, creating
        // devices, or in the first cycle's initialisation); the EMS has cleaned itself up already. Start over
        // with the new configuration instead of ending the daemon.
        log.warning("{} Starting a new pass.", e.what());
        return;
    } catch (const KeyboardInterrupt &) {
        if (ems->initialized())
            clean_up_on_the_way_out(*ems, WayOut::stop_signal);
        hand_back_what_ended_passes_left(ems->hub());
        throw;
    } catch (const std::exception &) {
        if (ems->initialized())
            clean_up_on_the_way_out(*ems, WayOut::error);
        hand_back_what_ended_passes_left(ems->hub());
        throw;
    }
}

namespace {
// Ended passes left something that no pass has taken over: a charge point left charging, a device left held down by
// the grid operator's limit beside it, or a charging session kept.
bool something_left_by_ended_passes() {
    return left_charging().has_value() || !left_held_down().empty() || charging_session_parked();
}

// The hub client as the way out uses it, for as long as it lives: a request whose connection is gone or fails is made
// again over new connections, each with the hand-back's short connect time-out; a request not answered within the
// hand-back's short request time-out is given up; nothing else reconnects.
class HandBackConnections {
public:
    HandBackConnections(hubkit::HubClient &hub, bool reconnect) : _hub(hub) {
        _hub.set_connect_timeout(HAND_BACK_CONNECT_TIMEOUT_S);
        _hub.set_request_timeout(HAND_BACK_REQUEST_TIMEOUT_S);
        _hub.set_reconnect(reconnect);
        _hub.set_retries_on_new_connection(HAND_BACK_NEW_CONNECTIONS);
    }
    ~HandBackConnections() {
        _hub.set_retries_on_new_connection(0);
        _hub.set_reconnect(true);
        _hub.set_request_timeout(std::nullopt);
        _hub.set_connect_timeout(std::nullopt);
    }
    HandBackConnections(const HandBackConnections &) = delete;
    HandBackConnections &operator=(const HandBackConnections &) = delete;

private:
    hubkit::HubClient &_hub;
};
} // namespace

void hand_back_what_ended_passes_left(hubkit::HubClient &hub) {
    if (!something_left_by_ended_passes())
        return;
    Logger &log = daemon_log();
    const StopBound bound(STOP_BOUND_S);
    const HandBackConnections connections(hub, true);
    std::string cut;
    try {
        // A write the hub refuses is made once more, as the hand-back of a pass makes one it leaves unanswered.
        for (int attempt = 0; attempt < 2 && left_charging(); ++attempt) {
            check_stop_bound();
            if (!hand_back_left_charging(hub))
                cut = "the hub refused to switch it off";
        }
        for (int attempt = 0; attempt < 2 && !left_held_down().empty(); ++attempt) {
            check_stop_bound();
            if (!hand_back_left_held_down(hub))
                cut = "the hub refused a hand-back write";
        }
    } catch (const CleanupCut &c) {
        cut = c.reason;
    } catch (const hubkit::HubError &e) {
        cut = fmt::format("no connection to the hub: {}", e.what());
    }
    try {
        write_kept_session_record(hub);
    } catch (const CleanupCut &c) {
        log.warning("The final record of the charging session kept for this pass was not written ({}).", c.reason);
    }
    if (const auto &left = left_charging())
        log.warning("Clean-up cut short ({}); not handed back: ChargePoint \"{}\", left charging by the last pass.",
                    cut, cut_text(left->cp_thing_id));
    for (const auto &held : left_held_down())
        log.warning("Clean-up cut short ({}); not handed back: {} \"{}\", left held down by the last pass.", cut,
                    held.what, cut_text(held.thing_id));
}

void clean_up_on_the_way_out(EMS &ems, WayOut way) {
    Logger &log = daemon_log();
    hubkit::HubClient &hub = ems.tervalon_config->hubrpc;
    log.info("Handing the devices back to the hub before the process ends (at most {} s).", STOP_BOUND_S);
    std::string cut;
    {
        const StopBound bound(STOP_BOUND_S);
        // When the connection is gone (a stop gave up a request that was overdue, or a transport failure ended the
        // process), or fails during the hand-back, the request is made again over a new one while the bound lasts.
        const HandBackConnections connections(hub, false);
        try {
            if (!hub.connected())
                log.info("The connection to the hub is gone ({}); handing back over a new one.",
                         way == WayOut::stop_signal ? "a request was given up" : "it failed");
            ems.cleanup_on_exit();
        } catch (const CleanupCut &c) {
            cut = c.reason;
        } catch (const hubkit::HubError &e) {
            cut = fmt::format("no connection to the hub: {}", e.what());
        } catch (const std::exception &e) {
            // Whatever it was, the way out it interrupts is the one to take.
            cut = e.what();
        }
    }
    const auto pending = ems.cleanup_pending();
    if (!cut.empty() && !pending.empty())
        log.warning("Clean-up cut short ({}); not handed back: {}.", cut, fmt::join(pending, ", "));
    else if (!pending.empty() && ems.cleanup_pending_refused())
        log.warning("The hub refused a write of the clean-up, or did not answer one within {} s; not handed back: {}.",
                    HAND_BACK_REQUEST_TIMEOUT_S, fmt::join(pending, ", "));
    else if (!pending.empty())
        log.warning("The hub did not answer a request of the clean-up within {} s; not handed back: {}.",
                    HAND_BACK_REQUEST_TIMEOUT_S, fmt::join(pending, ", "));
}

namespace {
// On a way out with no pass to take it (the construction of a pass's EMS failed, or a stop came between two passes):
// what the ended passes left is handed back over a new connection, within the bound.
void hand_back_left_over(const Args &args, const RunnerHooks &hooks) {
    if (!something_left_by_ended_passes())
        return;
    const HubFactory factory = hooks.hub_factory ? hooks.hub_factory : hub_link_factory();
    const bool with_login = truthy(args.user) && truthy(args.password);
    std::shared_ptr<hubkit::HubClient> hub;
    try {
        hub = factory(args.host, args.port.value_or(DEFAULT_HUB_PORT), with_login ? args.user : std::nullopt,
                      with_login ? args.password : std::nullopt);
    } catch (const std::exception &e) {
        daemon_log().warning("Clean-up cut short (no connection to the hub: {}); not handed back: what the last pass "
                             "left.",
                             e.what());
        return;
    }
    hand_back_what_ended_passes_left(*hub);
}
} // namespace

void runner(const Args &args, const RunnerHooks &hooks) {
    try {
        for (int passes = 1;; ++passes) {
            run_pass(args, hooks);
            if (hooks.after_pass)
                hooks.after_pass(passes);
            check_interrupt();
        }
    } catch (const KeyboardInterrupt &) {
        hand_back_left_over(args, hooks);
        throw;
    } catch (const ProcessExit &) {
        hand_back_left_over(args, hooks);
        throw;
    } catch (const std::exception &) {
        hand_back_left_over(args, hooks);
        throw;
    }
}

void run_main(const Args &args) {
    runner(args);
}
} // namespace quellis

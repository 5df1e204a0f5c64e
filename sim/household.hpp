#pragma once
// The simulated household: the hub's things (thing classes, state types, state values), the hub's
// configuration store and a small physics model stepped with the process clock.
//
// Nothing here is thread-safe; SimHub serialises every access.
//
// Power signs follow the hub: consumption positive, production negative. The grid meter reads
// consumption - production (positive while importing), a PV inverter reads negative while producing,
// a battery positive while charging.
#include "quellis/platform/json.hpp"
#include "sim/hub_fault.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quellis::sim {

using quellis::Json;

// The hub refused a request (unknown thing, wrong type, out of range, bad parameters). SimHub turns
// it into an error answer.
class HubRequestError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A scenario file that cannot be read or makes no sense.
class ScenarioError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class ThingKind {
    GridMeter,
    PV,
    Battery,
    HeatPump,
    HeatingRod,
    Switch,
    ChargePoint,
    Car,
    Pricing,     // dynamic electricity tariff
    PriceSource, // the price data-source plugin thing
    GridSupport, // the grid operator's control device
};

// "gridmeter", "pv", "battery", "heatpump", "heatingrod", "switch", "chargepoint", "car", "pricing",
// "pricesource", "gridsupport".
std::string kind_name(ThingKind kind);
ThingKind kind_from_name(const std::string &name); // throws ScenarioError

// A deterministic UUID text made from any text, so ids are stable across runs.
std::string derive_uuid(const std::string &text);

struct StateTypeDef {
    std::string id;
    std::string name;
    std::string display_name;
    std::string type; // "bool", "int", "double", "QString", "QVariantMap"
    std::string unit;
    Json default_value;
    std::optional<double> min_value; // ranged states carry both bounds
    std::optional<double> max_value;
    bool writable = false;
    // A written value outside the range is taken as it is (the heating rod's set-point: the daemon may send 0 W
    // below the rod's minimum); other ranged states refuse it.
    bool writes_out_of_range = false;
    Json possible_values = Json::array();
    int index = 0;

    bool ranged() const { return min_value.has_value() && max_value.has_value(); }
    bool is_int() const { return type == "int"; }
    bool is_double() const { return type == "double"; }
};

struct ThingClass {
    std::string id;
    std::string name;
    std::string display_name;
    ThingKind kind = ThingKind::Switch;
    std::vector<std::string> interfaces;
    std::vector<StateTypeDef> state_types;

    const StateTypeDef *state_type(const std::string &name) const;
    const StateTypeDef *state_type_by_id(const std::string &id) const;
};

struct Thing {
    std::string key; // the scenario's name for the thing ("pv", "switch_1")
    std::string id;
    std::string name;
    std::string class_id;
    ThingKind kind = ThingKind::Switch;
    Json params = Json::object(); // physics parameters from the scenario
    Json states = Json::object(); // state name -> value, in state type order
    // Counts the changes of `states`; the prepared state values answer holds while it stands.
    std::uint64_t states_version = 0;

    // Physics, not part of the hub view.
    double power_w = 0;       // signed as the hub reports it
    double energy_in_wh = 0;  // consumed (or charged)
    double energy_out_wh = 0; // produced (or discharged)
    double soc_wh = 0;        // batteries and cars
    double hp_power_w = 0;    // PV-surplus heat pumps ramp towards their target
    double hp_target_w = 0;
    double pv_available_w = 0; // what the sun offers before limits
};

// What the household did, for tests and benchmarks to judge control quality.
struct Figures {
    double simulated_s = 0;
    double grid_import_wh = 0;
    double grid_export_wh = 0;
    double pv_wh = 0;           // produced
    double pv_curtailed_wh = 0; // available but not produced (limits)
    double base_load_wh = 0;
    double battery_charge_wh = 0;
    double battery_discharge_wh = 0;
    double max_grid_import_w = 0;
    double max_grid_export_w = 0;
    double max_balance_error_w = 0;          // |grid - (consumption - production)|, should stay 0
    std::map<std::string, double> device_wh; // thing id -> energy consumed (consumers) or produced (PV)

    Json to_json() const;
};

// The household's powers at one moment, for a person watching it (quellis-hubsim's figures line).
struct PowerSummary {
    double t = 0;                          // model time
    double sun_offset_s = 0;               // how far the sun runs ahead of the clock
    double grid_w = 0;                     // positive while drawing from the grid
    double pv_w = 0;                       // produced, positive
    std::optional<double> battery_w;       // positive while charging; none without a battery
    std::optional<double> battery_soc_pct; // of all batteries together
    std::optional<double> heat_pump_w;     // none without a heat pump
    std::optional<double> heating_rod_w;   // none without a heating rod
    std::optional<double> switches_w;      // what the switchable loads draw; none without one
    int switches_on = 0;                   // of `switches`
    int switches = 0;
    std::optional<double> car_w; // what the charge points draw; none without one
};

// One short line, e.g.
// "14:05:00 (sun 11:00) | grid -2.35 kW | PV 6.10 kW | battery +3.20 kW, SoC 57 % | heat pump 0.50 kW |
//  heating rod 1.20 kW | switches 0.80 kW, 1 of 2 on | car 0.00 kW" (on one line);
// the sun's hour only while it is shifted and its date only when it lies on another day of the year, the devices
// only when the household has them.
std::string summary_line(const PowerSummary &s);

// A change the scenario makes at a time of day (its member "events", keyed by name): states, physics parameters or
// the configuration entry (a JSON merge patch) of one thing, or site settings. The car arriving with a new charging
// request, the grid operator's limits coming and going, the water of the heating rod getting hot. An event may also
// arm a fault of the hub (its member "fault", the parameters of sim.fault; "seconds" counts from the event): a
// device that refuses its writes for a while, a hub slow to carry them out.
//
//   "events": {"car arrives": {"at": "17:00", "thing": "wallbox", "states": {"pluggedIn": true},
//                              "config": {"uniqueIdentifier": "evening"}},
//              "LPC on": {"at": "20:00", "thing": "gridop", "states": {"isLpcActive": true, "lpcValue": 4200}},
//              "haze": {"at": "13:30:00", "day": 1, "site": {"cloudFactor": 0.6}},
//              "power-on refused": {"at": "20:00", "fault": {"method": "execute_action", "thing": "wallbox",
//                                   "state": "power", "value": true, "times": -1, "seconds": 360}}}
//
// "at" is a local time of day on the household's first day ("day" days later); events happen in time order, events
// at the same time in the order they are listed. Events at or before the household's start have happened by then.
struct TimedEvent {
    std::string name;
    double at = 0;         // epoch s
    std::string thing_key; // empty: no thing
    Json states = Json::object();
    Json params = Json::object();
    Json config = Json::object(); // merged into the thing's entry of its configuration list
    Json site = Json::object();
    std::optional<Fault> fault; // armed on the hub at `at`
};

// One sub-step's power picture, kept for the balance check.
struct PowerPicture {
    double t = 0;
    double base_load_w = 0;
    double consumption_w = 0; // every consumer, battery charging included
    double production_w = 0;  // PV and battery discharging, as positive numbers
    double grid_w = 0;        // the meter's reading
};

class Household {
public:
    // Builds from a scenario document (already merged with its base); `start` is the model time.
    Household(const Json &scenario, double start);

    // Reads a scenario file: when it has "base", that file (relative to this one) is read first and
    // this file's members are merged into it (JSON merge patch, null removes).
    static Json load_scenario_file(const std::string &path);
    // Path of a scenario shipped in sim/scenarios ("full_household" or "full_household.json").
    static std::string scenario_path(const std::string &name);

    // --- time --------------------------------------------------------------------------------
    // Advances the physics to `t` in fixed sub-steps (1 s, coarser for long jumps), stopping at every timed event on
    // the way to apply it. Time never goes back: an earlier `t` changes nothing.
    void step_to(double t);
    double time() const { return _t; }

    // --- hub view ------------------------------------------------------------------------------
    // The answers are prepared once and handed out again until the household state behind them changes (a state
    // of the thing, the list of things), so a caller can tell an unchanged answer by its address.
    Json thing_classes_answer() const;
    Json things_answer() const;
    Json state_types_answer(const std::string &thing_class_id) const;
    Json state_vals_answer(const std::string &thing_id) const;
    std::shared_ptr<const Json> prepared_things() const;
    std::shared_ptr<const Json> prepared_state_types(const std::string &thing_class_id) const;
    std::shared_ptr<const Json> prepared_state_vals(const std::string &thing_id) const;
    // Validates like a hub: unknown thing or state type, read-only state, wrong type, out of range
    // or not among the possible values raise HubRequestError.
    void execute_action(const std::string &thing_id, const std::string &state_type_id, const Json &value);
    // The checks of execute_action alone: throws as it would, changes nothing.
    void check_action(const std::string &thing_id, const std::string &state_type_id, const Json &value) const;
    Json power_logs_answer(const std::vector<std::string> &thing_ids, double from, std::optional<double> to,
                           const std::string &sample_rate) const;

    // --- simulator control ---------------------------------------------------------------------
    // Sets any state by name, writable or not; the value is type-checked (not range-checked).
    void set_state(const std::string &thing_id, const std::string &state_name, const Json &value);
    Json get_state(const std::string &thing_id, const std::string &state_name) const;
    // Adds a thing from a scenario thing object (members "key", "kind", ...); returns its id. Its
    // "config" entry goes into the matching configuration list when `with_config`.
    std::string add_thing(const Json &desc, bool with_config = true);
    // Removes the thing (it no longer appears in get_things); configuration lists are left alone.
    void remove_thing(const std::string &thing_id);
    // Changes a physics parameter of a thing ("loadW", "kWp", ...).
    void set_param(const std::string &thing_id, const std::string &name, const Json &value);
    // Site-wide settings: "baseLoadW", "cloudFactor", "cloudVariability", "passingClouds" (an object), ...
    void set_site(const std::string &name, const Json &value);
    // Runs the sun and the weather (PV output, passing clouds) `seconds` ahead of the clock (behind when
    // negative); time stamps, slots, prices and the base load stay on the clock. Lets a demo show the
    // midday household at any hour.
    void set_sun_offset(double seconds);
    double sun_offset_s() const { return _sun_offset_s; }
    // The offset, at most half a day either way, that puts the sun at local `hour` (0 to 24) at time `t`.
    static double sun_offset_for_hour(double t, double hour);
    // The offset that puts the sun on `month` (1 to 12) / `day` of the year of `t` at local `hour`, or at the
    // local time of day of `t` without one. Throws std::invalid_argument for a day the month does not have.
    static double sun_offset_for_date(double t, int month, int day, std::optional<double> hour);

    // --- configuration store --------------------------------------------------------------------
    // Member names as the hub answers them: "availableUseCases", "rootMeterThingId",
    // "housholdPhaseLimit", "gridSupportThingId", "heatingConfigurations", ..., "emsConfigurations",
    // "devConfigPvSurplus", "chargingSessionConfigurations", "datasourcePlugins", "quellisState".
    // Any access that may change the store counts as a change (config_version).
    Json &config() {
        ++_config_version;
        return _config;
    }
    const Json &config() const { return _config; }
    std::uint64_t config_version() const { return _config_version; }
    // One member of the store, for a write that changes only that member: the answers made of the others stand.
    Json &config_member(const std::string &name) {
        ++_member_versions[name];
        return _config[name];
    }
    // Counts the changes that may have touched `member`: its own writes and every access through config().
    std::uint64_t config_version(const std::string &member) const {
        auto it = _member_versions.find(member);
        return _config_version + (it == _member_versions.end() ? 0 : it->second);
    }

    // --- look-ups ------------------------------------------------------------------------------
    const std::vector<Thing> &things() const { return _things; }
    const Thing *find_thing(const std::string &thing_id) const;
    const Thing *find_by_key(const std::string &key) const;
    // The thing id of a scenario key; throws std::out_of_range when there is none.
    std::string id_of(const std::string &key) const;
    const ThingClass *find_class(const std::string &class_id) const;
    const ThingClass &class_of(const Thing &thing) const;

    const Figures &figures() const { return _figures; }
    PowerSummary power_summary() const;
    void reset_figures();
    const PowerPicture &last_picture() const { return _picture; }
    // Every sub-step's picture since the last call (bounded); for balance tests.
    std::vector<PowerPicture> take_pictures();
    void keep_pictures(bool on) { _keep_pictures = on; }

    // PV output factor (0..1 of kWp; the sun offset applied) and base load at clock time `t`, exposed for tests.
    double pv_factor(double t) const;
    double base_load_w(double t) const;
    // Spot price of the 15-minute slot starting at `slot_start` (ct/kWh): the scenario's "pricesCt" per slot or
    // "hourlyPricesCt" per local hour when it has them, else a day curve with noise.
    double price_ct(double slot_start) const;

    // The scenario's timed events in the order they happen, and how many of them have happened.
    const std::vector<TimedEvent> &events() const { return _events; }
    std::size_t events_done() const { return _next_event; }
    // The faults the events that happened since the last call armed, with the time of their event (epoch s), oldest
    // first: the hub arms them.
    std::vector<std::pair<double, Fault>> take_event_faults() { return std::exchange(_event_faults, {}); }

private:
    Thing *_find(const std::string &thing_id);
    Thing &_add_thing(const std::string &key, const Json &desc);
    const ThingClass &_class_for(ThingKind kind, const std::vector<std::string> &interfaces, const Json &params);
    void _add_config_entry(const Thing &thing, const Json &desc);
    void _derive_use_cases();
    // The thing's entry in its configuration list; null when it has none.
    Json *_config_entry(const Thing &t);
    void _load_events(const Json &scenario, double start);
    void _apply_event(const TimedEvent &event);
    void _advance(double t); // the physics alone, no events

    // set_state; a battery's or car's level written moves its charge only where `moves_the_charge`.
    void _set_state(const std::string &thing_id, const std::string &state_name, const Json &value,
                    bool moves_the_charge);
    void _compute(double t);    // powers at `t` from the present states
    void _integrate(double dt); // energies and levels over dt with the present powers
    void _publish(double t);    // derived states (currentPower, counters, meter phases, prices)
    void _publish_prices(double t);
    void _sample_power_logs(double from, double to);
    void _check_value(const StateTypeDef &st, const Json &value, bool check_range) const;

    Json _site;
    Json _pricing;
    Json _config = Json::object();
    std::vector<ThingClass> _classes;
    std::vector<Thing> _things;
    double _t = 0;
    double _t_last_log = 0; // last power-log sample time
    double _sun_offset_s = 0;
    Figures _figures;
    PowerPicture _picture;
    bool _keep_pictures = false;
    std::vector<PowerPicture> _pictures;
    // Power log samples: thing id -> (minute time stamp, power), oldest first, bounded.
    std::map<std::string, std::vector<std::pair<double, double>>> _power_logs;
    // Price series cache: local day start it was built for.
    double _price_day_start = -1;
    std::vector<TimedEvent> _events;
    std::size_t _next_event = 0; // the first event still to come
    std::vector<std::pair<double, Fault>> _event_faults;

    // Prepared answers: the state values of a thing with the version of its states, the state types of a class
    // (a class never changes), the thing list with the version of the list.
    mutable std::map<std::string, std::pair<std::uint64_t, std::shared_ptr<const Json>>> _state_vals_answers;
    mutable std::map<std::string, std::shared_ptr<const Json>> _state_types_answers;
    mutable std::shared_ptr<const Json> _things_answer;
    std::uint64_t _config_version = 0;
    std::map<std::string, std::uint64_t> _member_versions;
};

} // namespace quellis::sim

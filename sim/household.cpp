/*
 * Simulates the electricity of one household, built from a JSON scenario, and answers for it the
 * way a home automation hub would. The constructor turns the scenario into things, classes and
 * configuration lists. After that _compute derives every power from the present states, parameters
 * and time, and _integrate turns those powers into energy, charge and meter readings over a time
 * step. step_to moves the clock in small steps and applies timed events at their own instant,
 * while each setter recomputes the powers at once, so a reader sees states that fit each other.
 * Powers count from the house's side: positive draws, negative gives. The prepared answers are
 * shared copies, kept until a state version moves or the list of things changes.
 */
#include "sim/household.hpp"

#include "quellis/platform/clock.hpp"
#include "quellis/platform/datetime.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <optional>
#include <set>
#include <utility>

namespace quellis::sim {

namespace {

// Voltage of one phase. A charge point's power comes from it, 16 A on three phases giving 16 * 3 *
// 230 = 11040 W, and so does a meter's current per phase.
constexpr double VOLTS = 230.0;
// Length of a price slot in seconds. Slots start at whole multiples of it in epoch time, which
// _publish_prices and _advance both rely on to agree where one slot ends and the next begins.
constexpr double SLOT_S = 900.0;
constexpr std::size_t POWER_LOG_KEEP = 2 * 24 * 60; // two days of minute samples per thing
// Once this many pictures wait, _advance records no more, so the earliest ones are kept and later
// ones are left out until take_pictures empties the list.
constexpr std::size_t PICTURES_KEEP = 100000;

// Read in both directions, by kind_name and kind_from_name. The names also enter the class
// signature in _class_for, so renaming a kind changes the ids derived for its classes and state
// types.
const std::vector<std::pair<ThingKind, const char *>> KIND_NAMES = {
    {ThingKind::GridMeter, "gridmeter"},     {ThingKind::PV, "pv"},
    {ThingKind::Battery, "battery"},         {ThingKind::HeatPump, "heatpump"},
    {ThingKind::HeatingRod, "heatingrod"},   {ThingKind::Switch, "switch"},
    {ThingKind::ChargePoint, "chargepoint"}, {ThingKind::Car, "car"},
    {ThingKind::Pricing, "pricing"},         {ThingKind::PriceSource, "pricesource"},
    {ThingKind::GridSupport, "gridsupport"},
};

// Default interfaces per kind; a scenario thing may give its own.
std::vector<std::string> default_interfaces(ThingKind kind) {
    // These interfaces do more than label a thing: catalogue adds optional states according to
    // them. Some that it knows, such as "limitgridexport" for PV or "pvsurplusheatpump" for a heat
    // pump, are in no default list, so a scenario has to name them to get their states.
    switch (kind) {
    case ThingKind::GridMeter:
        return {"energymeter", "smartmeter"};
    case ThingKind::PV:
        return {"solarinverter", "smartmeterproducer", "limitableproducer"};
    case ThingKind::Battery:
        return {"battery", "energystorage", "controllablebattery", "limitableconsumer", "limitablesoc"};
    case ThingKind::HeatPump:
        return {"heatpump", "smartgridheatpump", "smartmeterconsumer"};
    case ThingKind::HeatingRod:
        return {"heatingrod", "smartmeterconsumer"};
    case ThingKind::Switch:
        return {"powerswitch", "smartmeterconsumer"};
    case ThingKind::ChargePoint:
        return {"evcharger", "smartmeterconsumer", "phaseswitching"};
    case ThingKind::Car:
        return {"electricvehicle", "battery"};
    case ThingKind::Pricing:
        return {"dynamicelectricitypricing"};
    case ThingKind::PriceSource:
        return {"epexdatasource"};
    case ThingKind::GridSupport:
        return {"gridsupport"};
    }
    return {};
}

// Configuration list and id member per kind; empty when the kind has no list.
std::pair<std::string, std::string> config_list_of(ThingKind kind) {
    // The list name is where _add_config_entry puts a thing's entry, the member name is how
    // _config_entry finds it again. Both go through this function, so they cannot drift apart.
    // Grid meters, cars, price sources and grid support devices fall to the default and have no
    // entry.
    switch (kind) {
    case ThingKind::PV:
        return {"pvConfigurations", "pvThingId"};
    case ThingKind::Battery:
        return {"batteryConfigurations", "batteryThingId"};
    case ThingKind::HeatPump:
        return {"heatingConfigurations", "heatPumpThingId"};
    case ThingKind::HeatingRod:
        return {"heatingRodConfigurations", "heatingRodThingId"};
    case ThingKind::Switch:
        return {"switchConfigurations", "switchThingId"};
    case ThingKind::ChargePoint:
        return {"chargingConfigurations", "evChargerThingId"};
    case ThingKind::Pricing:
        return {"dynamicElectricPricingConfigurations", "dynamicElectricPricingThingId"};
    default:
        return {"", ""};
    }
}

bool has(const std::vector<std::string> &v, const std::string &s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

// A missing member and one of another type, null included, both give the default. A scenario value
// of the wrong type therefore does not raise an error here, it simply has no effect.
double num(const Json &j, const char *key, double def) {
    auto it = j.find(key);
    return it != j.end() && it->is_number() ? it->get<double>() : def;
}

bool flag(const Json &j, const char *key, bool def) {
    auto it = j.find(key);
    return it != j.end() && it->is_boolean() ? it->get<bool>() : def;
}

// A thing may lack the state, because its interfaces do not bring it or "omitStates" dropped it.
// The physics then runs on the default given at the call, so each caller picks one that means "no
// such feature".
double state_num(const Thing &t, const char *name, double def) {
    auto it = t.states.find(name);
    return it != t.states.end() && it->is_number() ? it->get<double>() : def;
}

bool state_bool(const Thing &t, const char *name, bool def) {
    auto it = t.states.find(name);
    return it != t.states.end() && it->is_boolean() ? it->get<bool>() : def;
}

std::string state_str(const Thing &t, const char *name, const std::string &def) {
    auto it = t.states.find(name);
    return it != t.states.end() && it->is_string() ? it->get<std::string>() : def;
}

bool has_state(const Thing &t, const char *name) {
    return t.states.contains(name);
}

// What a charge point's energy meter shows: the energy it let through, moved by "meterOffsetKWh" (a reset or a
// replaced meter sets it so that the count starts again from there), or "meterReadingKWh" instead while that is a
// number (a glitch of the meter or of its plugin, any value).
double meter_reading_kwh(const Thing &t) {
    auto glitch = t.params.find("meterReadingKWh");
    if (glitch != t.params.end() && glitch->is_number())
        return glitch->get<double>();
    // With 2500 Wh let through and an offset of 100 the meter reads 102.5 kWh. The glitch value
    // above is returned bare, without the offset, and the energy counted underneath goes on, so
    // the reading is right again once the parameter is no number.
    return t.energy_in_wh / 1000.0 + num(t.params, "meterOffsetKWh", 0.0);
}

// Writes a state only when the thing has it, keeping int and real apart.
void put(Thing &t, const char *name, const Json &v) {
    // The version moves only on a real change. prepared_state_vals compares it with the version of
    // its last answer, so a change of a state that goes around this counter would leave readers
    // with the old answer.
    auto it = t.states.find(name);
    if (it != t.states.end() && !quellis::identical(*it, v)) {
        *it = v;
        ++t.states_version;
    }
}

// The 64-bit FNV-1a hash with a free start value, so that one text can give several unrelated
// hashes. Reading the text as unsigned char matters: a signed byte above 127 would be
// sign-extended and flip the upper bits of the hash.
std::uint64_t fnv1a(const std::string &text, std::uint64_t basis) {
    std::uint64_t h = basis;
    for (unsigned char c : text) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return h;
}

// Uniform in [-1, 1], deterministic per (seed, n).
double noise(std::uint64_t seed, long long n) {
    // The seed goes into the hash's start value and the shifts and multiplication spread it over
    // all bits, so neighbouring n give unrelated results. The remainder lies in 0 to 2000000:
    // 500000 becomes 0.5 - 1 = -0.5. No state is kept, so asking again for the same n, in any
    // order, gives the same value.
    std::uint64_t x = fnv1a(std::to_string(n), 0xcbf29ce484222325ULL ^ (seed * 0x9e3779b97f4a7c15ULL));
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return static_cast<double>(x % 2000001ULL) / 1000000.0 - 1.0;
}

std::string utc_key(double epoch) {
    // Rounded down to the whole second, also for times before 1970, where a plain cast would round
    // up. Keys in this form sort as text in the order of time.
    std::time_t t = static_cast<std::time_t>(std::floor(epoch));
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::string local_iso(double epoch) {
    std::tm tm = quellis::local_tm(epoch);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    long off = tm.tm_gmtoff;
    // The sign is taken before the offset loses it: an offset of -1800 s has zero whole hours,
    // which could not carry a minus. For -12600 s the result ends in "-03:30".
    char sign = off < 0 ? '-' : '+';
    off = std::labs(off);
    return fmt::format("{}{}{:02}:{:02}", buf, sign, off / 3600, (off % 3600) / 60);
}

double local_day_start(double t) {
    std::tm tm = quellis::local_tm(t);
    tm.tm_hour = 0;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    return quellis::from_local_tm(tm);
}

double next_local_day_start(double day_start) {
    // Midnight plus 24 hours misses the next midnight on a day of 23 or 25 hours. Midnight plus 12
    // hours lands at 11:00, 12:00 or 13:00 of the same date whatever the change, and from there
    // the date is raised by one and the clock set to zero.
    std::tm tm = quellis::local_tm(day_start + 12 * 3600.0);
    tm.tm_mday += 1;
    tm.tm_hour = 0;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    return quellis::from_local_tm(tm);
}

// State catalogue: one builder per kind, the order is the hub's order of state types.
struct ClassBuilder {
    std::vector<StateTypeDef> states;
    void add(const char *name, const char *type, const char *unit, bool writable, Json def,
             std::optional<double> min = std::nullopt, std::optional<double> max = std::nullopt,
             Json possible = Json::array()) {
        StateTypeDef st;
        st.name = name;
        st.display_name = name;
        st.type = type;
        st.unit = unit;
        st.writable = writable;
        st.default_value = std::move(def);
        st.min_value = min;
        st.max_value = max;
        st.possible_values = std::move(possible);
        // The index is the position in the list, so the order of the add calls in catalogue is
        // what readers of the state types see.
        st.index = static_cast<int>(states.size());
        states.push_back(std::move(st));
    }
};

std::vector<StateTypeDef> catalogue(ThingKind kind, const std::vector<std::string> &ifs, const Json &p) {
    // The states depend on the kind, on the interfaces and on the scenario's parameters, which set
    // bounds and defaults. The result feeds the signature in _class_for: another set of names or
    // bounds gives another class.
    ClassBuilder b;
    switch (kind) {
    case ThingKind::GridMeter:
        b.add("connected", "bool", "UnitNone", false, true);
        b.add("totalEnergyConsumed", "double", "UnitKiloWattHour", false, 0.0);
        b.add("totalEnergyProduced", "double", "UnitKiloWattHour", false, 0.0);
        b.add("currentPower", "double", "UnitWatt", false, 0.0);
        for (const char *n : {"energyConsumedPhaseA", "energyConsumedPhaseB", "energyConsumedPhaseC",
                              "energyProducedPhaseA", "energyProducedPhaseB", "energyProducedPhaseC"})
            b.add(n, "double", "UnitKiloWattHour", false, 0.0);
        for (const char *n : {"currentPowerPhaseA", "currentPowerPhaseB", "currentPowerPhaseC"})
            b.add(n, "double", "UnitWatt", false, 0.0);
        for (const char *n : {"currentPhaseA", "currentPhaseB", "currentPhaseC"})
            b.add(n, "double", "UnitAmpere", false, 0.0);
        // The voltages stay at this default: _compute writes the meter's powers and currents but
        // no voltage.
        for (const char *n : {"voltagePhaseA", "voltagePhaseB", "voltagePhaseC"})
            b.add(n, "double", "UnitVolt", false, VOLTS);
        break;
    case ThingKind::PV: {
        // Peak power in W, 5 kWp giving 5000. It serves as both the start value and the upper
        // bound of the production limit, so a limit that is switched on but not yet set does not
        // cut the rated output.
        double peak = num(p, "kWp", 5.0) * 1000.0;
        b.add("totalEnergyProduced", "double", "UnitKiloWattHour", false, 0.0);
        b.add("currentPower", "double", "UnitWatt", false, 0.0);
        if (has(ifs, "limitgridexport")) {
            b.add("exportLimit", "double", "UnitWatt", true, num(p, "exportLimitW", 0.0));
            b.add("enableExportLimit", "bool", "UnitNone", true, false);
        }
        if (has(ifs, "limitableproducer")) {
            b.add("activateLpp", "bool", "UnitNone", true, false);
            b.add("powerLimitProducer", "double", "UnitWatt", true, peak, 0.0, peak);
        }
        break;
    }
    case ThingKind::Battery: {
        // Charging is positive and discharging negative throughout, hence the range of forcePower
        // from -discharge to charge. The limit for consumption starts at the full charging power,
        // where it holds nothing back.
        double charge = num(p, "maxChargeW", 5000.0);
        double discharge = num(p, "maxDischargeW", 5000.0);
        b.add("currentPower", "double", "UnitWatt", false, 0.0);
        b.add("capacity", "double", "UnitKiloWattHour", false, num(p, "capacityKWh", 10.0));
        b.add("batteryCritical", "bool", "UnitNone", false, false);
        b.add("batteryLevel", "int", "UnitPercentage", false, 50, 0.0, 100.0);
        if (has(ifs, "controllablebattery") || has(ifs, "fullymanagedbattery")) {
            b.add("enableForcePower", "bool", "UnitNone", true, false);
            b.add("forcePower", "double", "UnitWatt", true, 0.0, -discharge, charge);
        }
        // With "reportRates" false the thing merely stops telling its rates. _compute takes the
        // limits from the parameters, so the battery behaves the same.
        if (flag(p, "reportRates", true)) {
            b.add("maxChargingRate", "double", "UnitWatt", false, charge);
            b.add("maxDischargingRate", "double", "UnitWatt", false, discharge);
        }
        if (has(ifs, "limitablesoc")) {
            b.add("activateMaxSoC", "bool", "UnitNone", true, false);
            b.add("setMaxSoC", "int", "UnitPercentage", true, 100);
        }
        if (has(ifs, "limitableconsumer")) {
            b.add("activateLpc", "bool", "UnitNone", true, false);
            b.add("powerLimitConsumer", "double", "UnitWatt", true, charge, 0.0, charge);
        }
        b.add("controllableLocalSystem", "bool", "UnitNone", true, false);
        break;
    }
    case ThingKind::HeatPump: {
        double max = num(p, "maxPowerW", 3000.0);
        b.add("totalEnergyConsumed", "double", "UnitKiloWattHour", false, 0.0);
        b.add("currentPower", "double", "UnitWatt", false, 0.0);
        // The list of possible values binds written actions, through _check_value. set_state
        // checks the type alone, and _compute treats a mode it does not know like 500 W unless
        // "levelPowerW" names it.
        if (has(ifs, "smartgridheatpump")) {
            b.add("sgReadyMode", "QString", "UnitNone", true, "Low", std::nullopt, std::nullopt,
                  Json::array({"Off", "Low", "Standard", "High"}));
            b.add("sgReadyStandard", "QString", "UnitNone", false, p.value("sgReadyStandard", std::string("1.1")));
        }
        // A heat pump may have this state and sgReadyMode together. _compute looks at the mode
        // first, so the surplus then has no influence on the power drawn.
        if (has(ifs, "pvsurplusheatpump"))
            b.add("actualPvSurplus", "double", "UnitWatt", true, 0.0);
        if (has(ifs, "limitableconsumer")) {
            b.add("activateLpc", "bool", "UnitNone", true, false);
            b.add("powerLimitConsumer", "double", "UnitWatt", true, max, 0.0, max);
            b.add("controllableLocalSystem", "bool", "UnitNone", true, false);
        }
        if (has(ifs, "smartmeterconsumerassignable")) {
            b.add("assigned", "bool", "UnitNone", false, true);
            b.add("synchronized", "bool", "UnitNone", false, true);
        }
        break;
    }
    case ThingKind::HeatingRod: {
        double max = num(p, "maxPowerW", 3000.0);
        // The lowest heating power the rod can run at; a set-point below it leaves the rod off.
        double min = std::round(num(p, "minPowerW", 0.0));
        b.add("totalEnergyConsumed", "double", "UnitKiloWattHour", false, 0.0);
        b.add("currentPower", "double", "UnitWatt", false, 0.0);
        b.add("activateControlConsumer", "bool", "UnitNone", true, false);
        b.add("powerSetpointConsumer", "int", "UnitWatt", true, static_cast<long long>(min), min, std::round(max));
        // Lets an action write a set-point outside the range, which check_action would otherwise
        // refuse. _compute settles what it means: with a minimum of 500 W a set-point of 300
        // leaves the rod at 0, and with a maximum of 3000 W a set-point of 4000 gives 3000.
        b.states.back().writes_out_of_range = true;
        break;
    }
    case ThingKind::Switch:
        b.add("totalEnergyConsumed", "double", "UnitKiloWattHour", false, 0.0);
        b.add("currentPower", "double", "UnitWatt", false, 0.0);
        b.add("power", "bool", "UnitNone", true, flag(p, "on", false));
        break;
    case ThingKind::ChargePoint: {
        int phases = static_cast<int>(num(p, "phases", 3));
        b.add("power", "bool", "UnitNone", true, flag(p, "on", true));
        b.add("maxChargingCurrent", "int", "UnitAmpere", true, static_cast<int>(num(p, "maxCurrentA", 16)),
              num(p, "minCurrentA", 6), num(p, "maxCurrentA", 16));
        b.add("pluggedIn", "bool", "UnitNone", false, flag(p, "pluggedIn", true));
        b.add("charging", "bool", "UnitNone", false, false);
        b.add("phaseCount", "int", "UnitNone", false, phases, 1.0, static_cast<double>(phases));
        // With nothing charged yet the count is the offset alone, the same value that
        // meter_reading_kwh gives for zero energy.
        b.add("totalEnergyConsumed", "double", "UnitKiloWattHour", false, num(p, "meterOffsetKWh", 0.0));
        b.add("currentPower", "int", "UnitWatt", false, 0);
        // The range goes to 3 whatever the charge point has. _compute clamps the wish to the
        // phases present, so a single-phase charge point accepts a written 3 and goes on with 1.
        if (has(ifs, "phaseswitching"))
            b.add("desiredPhaseCount", "int", "UnitNone", true, phases, 1.0, 3.0);
        break;
    }
    case ThingKind::Car:
        // The capacity is a whole number of kWh, cut and not rounded: 58.5 becomes 58. The charge
        // in Wh and the charge limit are worked out from this state and not from the parameter, so
        // they follow the cut value.
        b.add("capacity", "int", "UnitKiloWattHour", false, static_cast<int>(num(p, "capacityKWh", 60)));
        b.add("minChargingCurrent", "int", "UnitAmpere", false, static_cast<int>(num(p, "minCurrentA", 6)), 6.0, 16.0);
        b.add("phaseCount", "int", "UnitNone", false, static_cast<int>(num(p, "phases", 3)), 1.0, 3.0);
        b.add("batteryCritical", "bool", "UnitNone", false, false);
        // The car reports its charge in whole percent, rounded.
        b.add("batteryLevel", "int", "UnitPercentage", true, std::llround(num(p, "levelPercent", 40)), 0.0, 100.0);
        b.add("pluggedIn", "bool", "UnitNone", false, true);
        break;
    case ThingKind::Pricing:
        // The price states start empty here and get their values from _publish_prices.
        b.add("priceSeries", "QVariantMap", "UnitNone", false, Json::object());
        b.add("currentSlot", "int", "UnitNone", false, 0);
        b.add("currentSlotISO", "QString", "UnitNone", false, "");
        b.add("currentTotalCost", "double", "UnitEuroCentPerKiloWattHour", false, 0.0);
        b.add("averageDeviation", "int", "UnitPercentage", false, 0);
        b.add("averageTotalCost", "double", "UnitEuroCentPerKiloWattHour", false, 0.0);
        b.add("lowestPrice", "double", "UnitEuroCentPerKiloWattHour", false, 0.0);
        b.add("highestPrice", "double", "UnitEuroCentPerKiloWattHour", false, 0.0);
        break;
    case ThingKind::PriceSource:
        b.add("priceSeries", "QVariantMap", "UnitNone", false, Json::object());
        b.add("currentSlotISO", "QString", "UnitNone", false, "");
        break;
    case ThingKind::GridSupport:
        b.add("isLpcActive", "bool", "UnitNone", false, false);
        b.add("lpcValue", "double", "UnitWatt", false, num(p, "lpcW", 4200.0));
        b.add("isLppActive", "bool", "UnitNone", false, false);
        b.add("lppValue", "double", "UnitWatt", false, num(p, "lppW", 0.0));
        break;
    }
    // A scenario may drop optional states to play a thing that lacks them.
    if (auto it = p.find("omitStates"); it != p.end() && it->is_array()) {
        std::set<std::string> omit;
        for (auto &n : *it)
            if (n.is_string())
                omit.insert(n.get<std::string>());
        std::vector<StateTypeDef> kept;
        for (auto &st : b.states)
            if (!omit.count(st.name))
                kept.push_back(st);
        // Numbered again from 0 so that the dropped states leave no gaps. A dropped state is
        // harmless to the physics: put skips a state the thing lacks, and state_num and state_bool
        // fall back to their defaults.
        for (std::size_t i = 0; i < kept.size(); ++i)
            kept[i].index = static_cast<int>(i);
        b.states = std::move(kept);
    }
    return b.states;
}

const char *class_display_name(ThingKind kind) {
    switch (kind) {
    case ThingKind::GridMeter:
        return "Simulated grid meter";
    case ThingKind::PV:
        return "Simulated PV inverter";
    case ThingKind::Battery:
        return "Simulated battery";
    case ThingKind::HeatPump:
        return "Simulated heat pump";
    case ThingKind::HeatingRod:
        return "Simulated heating rod";
    case ThingKind::Switch:
        return "Simulated switch";
    case ThingKind::ChargePoint:
        return "Simulated charge point";
    case ThingKind::Car:
        return "Simulated car";
    case ThingKind::Pricing:
        return "Simulated dynamic electricity tariff";
    case ThingKind::PriceSource:
        return "Simulated price data source";
    case ThingKind::GridSupport:
        return "Simulated grid operator device";
    }
    return "Simulated thing";
}

// Makes a JSON value fit a state type (int stays int, real stays real) or throws.
Json coerce(const StateTypeDef &st, const Json &value) {
    // Errors are HubRequestError because most values arrive as requests. Code that reads a
    // scenario catches it and turns it into a ScenarioError that names the thing or event.
    if (st.type == "bool") {
        if (!value.is_boolean())
            throw HubRequestError(fmt::format("Invalid value for state {}: expected a boolean", st.name));
        return value;
    }
    if (st.type == "int") {
        if (value.is_number_integer())
            return value.get<long long>();
        // A JSON writer may send 6.0 for 6. A real with no fraction is taken as an integer and 6.5
        // is refused. The bound stays just under 2^53, up to which a double holds each whole
        // number exactly, and also keeps the cast within range.
        if (value.is_number_float()) {
            double d = value.get<double>();
            if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9e15)
                return static_cast<long long>(d);
        }
        throw HubRequestError(fmt::format("Invalid value for state {}: expected an integer", st.name));
    }
    if (st.type == "double") {
        if (!value.is_number() || !std::isfinite(value.get<double>()))
            throw HubRequestError(fmt::format("Invalid value for state {}: expected a number", st.name));
        // An integer becomes a real here, so 5 is stored as 5.0. Without that, identical would see
        // a change between 5 and 5.0 and raise the state version for nothing.
        return value.get<double>();
    }
    if (st.type == "QString") {
        if (!value.is_string())
            throw HubRequestError(fmt::format("Invalid value for state {}: expected a string", st.name));
        return value;
    }
    if (st.type == "QVariantMap") {
        if (!value.is_object())
            throw HubRequestError(fmt::format("Invalid value for state {}: expected an object", st.name));
        return value;
    }
    return value;
}

} // namespace

// ---------------------------------------------------------------------------------------------

std::string kind_name(ThingKind kind) {
    for (auto &[k, n] : KIND_NAMES)
        if (k == kind)
            return n;
    return "unknown";
}

ThingKind kind_from_name(const std::string &name) {
    for (auto &[k, n] : KIND_NAMES)
        if (name == n)
            return k;
    throw ScenarioError("unknown thing kind \"" + name + "\"");
}

// The same text gives the same id in every run, so a thing keeps its id when the simulation
// restarts or when it is removed and added again. Two start values give two hashes, which together
// fill the id. For the fourth group, upper bits of 0xffff become 0x3fff and then 0xbfff, within
// the range the variant allows.
std::string derive_uuid(const std::string &text) {
    std::uint64_t a = fnv1a(text, 0xcbf29ce484222325ULL);
    std::uint64_t b = fnv1a(text, 0x84222325cbf29ce4ULL);
    // Version 5 and RFC 4122 variant bits, so the text looks like any hub id.
    return fmt::format("{:08x}-{:04x}-5{:03x}-{:04x}-{:012x}", static_cast<std::uint32_t>(a >> 32),
                       static_cast<std::uint32_t>((a >> 16) & 0xffff), static_cast<std::uint32_t>(a & 0x0fff),
                       static_cast<std::uint32_t>(((b >> 48) & 0x3fff) | 0x8000), b & 0xffffffffffffULL);
}

const StateTypeDef *ThingClass::state_type(const std::string &n) const {
    for (auto &st : state_types)
        if (st.name == n)
            return &st;
    return nullptr;
}

const StateTypeDef *ThingClass::state_type_by_id(const std::string &i) const {
    for (auto &st : state_types)
        if (st.id == i)
            return &st;
    return nullptr;
}

Json Figures::to_json() const {
    // The sign follows the device: energy drawn for consumers, energy given for PV, and for a
    // battery the charged minus the discharged energy, which may be negative.
    Json devices = Json::object();
    for (auto &[id, wh] : device_wh)
        devices[id] = wh;
    return Json{{"simulatedSeconds", simulated_s},         {"gridImportWh", grid_import_wh},
                {"gridExportWh", grid_export_wh},          {"pvWh", pv_wh},
                {"pvCurtailedWh", pv_curtailed_wh},        {"baseLoadWh", base_load_wh},
                {"batteryChargeWh", battery_charge_wh},    {"batteryDischargeWh", battery_discharge_wh},
                {"maxGridImportW", max_grid_import_w},     {"maxGridExportW", max_grid_export_w},
                {"maxBalanceErrorW", max_balance_error_w}, {"deviceWh", devices}};
}

// --- scenario ----------------------------------------------------------------------------------

Json Household::load_scenario_file(const std::string &path) {
    namespace fs = std::filesystem;
    std::ifstream in(path);
    if (!in)
        throw ScenarioError("cannot read scenario file " + path);
    Json doc;
    try {
        // Comments are accepted, which strict JSON does not have, so scenario files can explain
        // their numbers.
        doc = Json::parse(in, nullptr, true, /*ignore_comments=*/true);
    } catch (const Json::parse_error &e) {
        throw ScenarioError("scenario file " + path + " is not valid JSON: " + e.what());
    }
    if (!doc.is_object())
        throw ScenarioError("scenario file " + path + " does not hold a JSON object");
    if (auto it = doc.find("base"); it != doc.end()) {
        if (!it->is_string())
            throw ScenarioError("\"base\" of " + path + " must be a file name");
        // The base is looked up beside the file that names it, not in the working directory. The
        // comparison uses canonical paths, so "./a.json" is recognised as the file "a.json"
        // itself, which would otherwise load itself without end.
        fs::path base = fs::path(path).parent_path() / it->get<std::string>();
        if (fs::weakly_canonical(base) == fs::weakly_canonical(path))
            throw ScenarioError("scenario file " + path + " names itself as its base");
        // The base resolves its own base first, so a chain is merged from the deepest file
        // upwards. A merge patch goes into objects member by member, replaces lists whole and
        // removes a member that is null. That is how a scenario drops a thing of its base. "base"
        // is taken out first and so does not appear in the result.
        Json merged = load_scenario_file(base.string());
        Json patch = doc;
        patch.erase("base");
        merged.merge_patch(patch);
        return merged;
    }
    return doc;
}

// The length is tested before substr, since size() - 5 would wrap round for a shorter name.
// "full_household" and "full_household.json" lead to the same file.
std::string Household::scenario_path(const std::string &name) {
    std::string file = name;
    if (file.size() < 5 || file.substr(file.size() - 5) != ".json")
        file += ".json";
#ifdef QUELLIS_SCENARIO_DIR
    return std::string(QUELLIS_SCENARIO_DIR) + "/" + file;
#else
    return "sim/scenarios/" + file;
#endif
}

// The order of the steps matters. Things come first, then the settings that name their ids, then
// one computation so that the states hold powers, and last the events, which are checked against
// things and configuration. A wrong scenario throws ScenarioError, leaving no half-built household
// behind.
Household::Household(const Json &scenario, double start) : _t(start), _t_last_log(start) {
    if (!scenario.is_object())
        throw ScenarioError("a scenario is a JSON object");
    _site = scenario.value("site", Json::object());
    _pricing = scenario.value("pricing", Json::object());
    if (!_site.is_object() || !_pricing.is_object())
        throw ScenarioError("\"site\" and \"pricing\" must be objects");

    // Each list exists from the start, empty if nothing fills it. _add_config_entry can then push
    // without a test, and _derive_use_cases can read emptiness as "no such device".
    for (const char *list : {"heatingConfigurations", "switchConfigurations", "heatingRodConfigurations",
                             "chargingConfigurations", "chargingOptimizationConfigurations", "pvConfigurations",
                             "batteryConfigurations", "dynamicElectricPricingConfigurations"})
        _config[list] = Json::array();

    Json things = scenario.value("things", Json::object());
    if (!things.is_object())
        throw ScenarioError("\"things\" must be an object keyed by thing name");
    // Cars first: charge points refer to them.
    for (int pass = 0; pass < 2; ++pass)
        for (auto &[key, desc] : things.items()) {
            if (desc.is_null())
                continue; // removed by a patch
            if (!desc.is_object() || !desc.contains("kind") || !desc["kind"].is_string())
                throw ScenarioError("thing \"" + key + "\" needs a \"kind\"");
            // The first pass takes the cars and skips the rest, the second does the reverse.
            // _add_thing refuses a charge point whose car is not there yet, so with a single pass
            // the outcome would hang on the order of the names.
            bool is_car = desc["kind"] == "car";
            if ((pass == 0) != is_car)
                continue;
            Thing &t = _add_thing(key, desc);
            _add_config_entry(t, desc);
        }

    // The hub's household settings.
    if (auto it = scenario.find("useCases"); it != scenario.end() && it->is_array())
        _config["availableUseCases"] = *it;
    else
        _derive_use_cases();
    // The first grid meter becomes the root meter, and a later one takes its place only with
    // "rootMeter" true. If several carry the flag, the last of them counts.
    for (auto &t : _things)
        if (t.kind == ThingKind::GridMeter &&
            (flag(t.params, "rootMeter", false) || !_config.contains("rootMeterThingId")))
            _config["rootMeterThingId"] = t.id;
    if (auto it = _site.find("phaseLimitA"); it != _site.end() && !it->is_null())
        _config["housholdPhaseLimit"] = *it;
    // The empty text stands for "no such device", and with several devices the last one is named.
    // "braces" puts the id in curly braces, so that a scenario can exercise a reader with that way
    // of writing an id.
    _config["gridSupportThingId"] = "";
    for (auto &t : _things)
        if (t.kind == ThingKind::GridSupport)
            _config["gridSupportThingId"] = flag(t.params, "braces", false) ? "{" + t.id + "}" : t.id;
    // The scenario's lists are kept as given and just the absent ones are filled in, so the four
    // priority lists can be read without testing for them.
    Json ems = scenario.value("emsConfiguration", Json::object());
    for (const char *l : {"pvSurplusPriolist", "defaultPvSurplusPriolist", "limitPriolist", "defaultLimitPriolist"})
        if (!ems.contains(l))
            ems[l] = Json::array();
    _config["emsConfigurations"] = Json::array({ems});
    // Defaults that the scenario may change one by one: the merge patch replaces the members it
    // names, leaves the others, and takes out one given as null.
    Json pvs =
        Json{{"filterTimeConstant", 600}, {"postSwitchTimeout", 60}, {"pidKp", 0.001}, {"pidKi", 0.0}, {"pidKd", 0.0},
             {"pidSetpoint", 0.0}};
    if (auto it = scenario.find("devConfigPvSurplus"); it != scenario.end() && it->is_object())
        pvs.merge_patch(*it);
    _config["devConfigPvSurplus"] = pvs;
    _config["chargingSessionConfigurations"] = scenario.value("chargingSessionConfigurations", Json::array());
    Json plugins = Json::object();
    for (auto &t : _things)
        if (t.kind == ThingKind::PriceSource)
            plugins["epexdatasource"] = t.id;
    _config["datasourcePlugins"] = plugins;
    _config["quellisState"] = nullptr;
    // Checked here because price_ct reads entry tm_hour straight out of a list of 24. A text among
    // the numbers would otherwise throw in the middle of a run, at the hour it stands for.
    if (auto it = _pricing.find("hourlyPricesCt"); it != _pricing.end()) {
        bool ok = it->is_array() && it->size() == 24;
        for (std::size_t i = 0; ok && i < it->size(); ++i)
            ok = (*it)[i].is_number();
        if (!ok)
            throw ScenarioError("\"hourlyPricesCt\" must hold 24 numbers, one per hour of the day");
    }

    _compute(_t);
    _publish_prices(_t);
    // Must come after the things and their configuration entries, since each event is checked
    // against them. The list is sorted by time, so the loop below can stop at the first event
    // still to come: started at 12:00, an event of 11:00 that day is applied now and one of 13:00
    // waits for step_to.
    _load_events(scenario, start);
    // What happened before the start has happened.
    while (_next_event < _events.size() && _events[_next_event].at <= start)
        _apply_event(_events[_next_event++]);
}

namespace {

// "HH:MM" or "HH:MM:SS" to seconds after midnight; none when it is neither.
std::optional<int> time_of_day_s(const std::string &text) {
    int h = 0, m = 0, s = 0;
    const bool with_seconds = text.size() == 8;
    if (text.size() != 5 && !with_seconds)
        return std::nullopt;
    // Positions 2 and 5 must hold a colon and the others a digit. This strict test comes before
    // sscanf because %d would also take a sign or leading blanks, as in "+7:30".
    for (std::size_t i = 0; i < text.size(); ++i)
        if ((i % 3 == 2) != (text[i] == ':') || (i % 3 != 2 && !std::isdigit(static_cast<unsigned char>(text[i]))))
            return std::nullopt;
    // For the short form sscanf fills two numbers and s keeps its 0. "07:30" gives 7 * 3600 + 30 *
    // 60 = 27000, and "24:00" is refused below.
    std::sscanf(text.c_str(), "%d:%d:%d", &h, &m, &s);
    if (h > 23 || m > 59 || s > 59)
        return std::nullopt;
    return h * 3600 + m * 60 + s;
}

} // namespace

// Reads and checks all events before the run, so that a mistake shows at the start and not hours
// later in simulated time. Nothing is applied here; the events are stored in order of time for
// step_to.
void Household::_load_events(const Json &scenario, double start) {
    auto it = scenario.find("events");
    if (it == scenario.end() || it->is_null())
        return;
    if (!it->is_object())
        throw ScenarioError("\"events\" must be an object keyed by event name");
    // An event's "day" counts from the local date of the start: 0 is the day the simulation
    // begins, even when the event's time of day has already passed.
    const std::tm first_day = quellis::local_tm(start);
    for (auto &[name, desc] : it->items()) {
        if (desc.is_null())
            continue; // removed by a patch
        auto fail = [&](const std::string &why) { throw ScenarioError("event \"" + name + "\": " + why); };
        if (!desc.is_object())
            fail("must be an object");
        TimedEvent e;
        e.name = name;
        std::optional<int> tod =
            desc.contains("at") && desc["at"].is_string() ? time_of_day_s(desc["at"].get<std::string>()) : std::nullopt;
        if (!tod)
            fail("needs \"at\" as a local time of day, \"HH:MM\" or \"HH:MM:SS\"");
        int day = 0;
        if (auto d = desc.find("day"); d != desc.end()) {
            if (!d->is_number_integer() || d->get<int>() < 0)
                fail("\"day\" counts whole days from the first, 0 or more");
            day = d->get<int>();
        }
        // The event's time is built from local date and clock, not by adding seconds to midnight,
        // so "07:30" is 07:30 on the clock also across a change of summer time. tm_isdst is set to
        // -1 because the start's flag need not hold on a later date. For 27000 s the parts are 7,
        // 450 % 60 = 30 and 0.
        std::tm tm = first_day;
        tm.tm_mday += day;
        tm.tm_hour = *tod / 3600;
        tm.tm_min = *tod / 60 % 60;
        tm.tm_sec = *tod % 60;
        tm.tm_isdst = -1;
        e.at = quellis::from_local_tm(tm);
        const std::pair<const char *, Json *> members[] = {
            {"states", &e.states}, {"params", &e.params}, {"config", &e.config}, {"site", &e.site}};
        for (auto [member, target] : members)
            if (auto m = desc.find(member); m != desc.end()) {
                if (!m->is_object())
                    fail(std::string("\"") + member + "\" must be an object");
                *target = *m;
            }
        if (auto t = desc.find("thing"); t != desc.end()) {
            if (!t->is_string() || !find_by_key(t->get<std::string>()))
                fail("names no thing of the scenario");
            e.thing_key = t->get<std::string>();
        }
        if (auto f = desc.find("fault"); f != desc.end()) {
            try {
                // Scenario files name things by key while a fault works with ids, so the lookup
                // passed in translates. Whatever goes wrong in it or in the fault's own parameters
                // ends in fail, with the event's name in front.
                e.fault = fault_from_params(*f, [&](const std::string &key) {
                    const Thing *thing = find_by_key(key);
                    if (!thing)
                        throw HubRequestError("\"" + key + "\" names no thing of the scenario");
                    return thing->id;
                });
            } catch (const HubRequestError &err) {
                fail(std::string("\"fault\": ") + err.what());
            } catch (const std::invalid_argument &err) {
                fail(std::string("\"fault\": ") + err.what());
            } catch (const Json::exception &err) {
                fail(std::string("\"fault\": ") + err.what());
            }
        }
        // The three checks below keep events meaningful: changes of states, parameters or
        // configuration need a thing, an event must change something, and a configuration patch
        // needs an entry to patch. Site changes and faults need no thing.
        if (e.thing_key.empty() && (!e.states.empty() || !e.params.empty() || !e.config.empty()))
            fail("changes a thing but names no \"thing\"");
        if (e.states.empty() && e.params.empty() && e.config.empty() && e.site.empty() && !e.fault)
            fail("changes nothing");
        if (!e.config.empty() && !_config_entry(*find_by_key(e.thing_key)))
            fail("thing \"" + e.thing_key + "\" has no configuration entry");
        // The values are converted merely to see whether they fit, and the result is thrown away;
        // set_state converts again when the event happens. Type and state name are checked, the
        // range and the writable mark are not, so an event may set what an action could not.
        if (!e.states.empty()) {
            const Thing &thing = *find_by_key(e.thing_key);
            for (auto &[state, value] : e.states.items()) {
                auto *st = class_of(thing).state_type(state);
                if (!st)
                    fail("thing \"" + e.thing_key + "\" has no state " + state);
                try {
                    coerce(*st, value);
                } catch (const HubRequestError &err) {
                    fail(err.what());
                }
            }
        }
        _events.push_back(std::move(e));
    }
    // A stable sort, so events of the same instant stay in the order they were read and a later
    // one wins over an earlier one that sets the same thing.
    std::stable_sort(_events.begin(), _events.end(),
                     [](const TimedEvent &a, const TimedEvent &b) { return a.at < b.at; });
}

// Changes are applied in a fixed order: states, parameters, configuration, then the site. The
// first two and the site go through the public setters, each of which recomputes the powers. No
// time passes in between, so the intermediate results add no energy.
void Household::_apply_event(const TimedEvent &e) {
    if (!e.thing_key.empty()) {
        const std::string id = id_of(e.thing_key);
        for (auto &[name, value] : e.states.items())
            set_state(id, name, value);
        for (auto &[name, value] : e.params.items())
            set_param(id, name, value);
        if (Json *entry = e.config.empty() ? nullptr : _config_entry(*find_by_key(e.thing_key))) {
            entry->merge_patch(e.config);
            ++_config_version; // the answers made of the store are made anew
        }
    }
    for (auto &[name, value] : e.site.items())
        set_site(name, value);
    // The fault is not acted on here. It is put aside with the event's own time, for whoever
    // serves the hub's answers.
    if (e.fault)
        _event_faults.emplace_back(e.at, *e.fault);
}

Thing &Household::_add_thing(const std::string &key, const Json &desc) {
    if (find_by_key(key))
        throw ScenarioError("thing \"" + key + "\" exists already");
    Thing t;
    t.key = key;
    t.kind = kind_from_name(desc.at("kind").get<std::string>());
    t.id = desc.value("id", derive_uuid("thing/" + key));
    if (find_thing(t.id))
        throw ScenarioError("thing id " + t.id + " is used twice");
    t.name = desc.value("name", key);
    // The whole description is kept as the thing's parameters. The physics reads members such as
    // "kWp" or "loadW" from there at each computation, which is why set_param can change them
    // during a run.
    t.params = desc;
    std::vector<std::string> ifs = default_interfaces(t.kind);
    // A list in the scenario replaces the defaults and is not added to them, so it has to name
    // each interface whose states the thing should have.
    if (auto it = desc.find("interfaces"); it != desc.end()) {
        if (!it->is_array())
            throw ScenarioError("\"interfaces\" of \"" + key + "\" must be a list");
        ifs = it->get<std::vector<std::string>>();
    }
    const ThingClass &cls = _class_for(t.kind, ifs, desc);
    t.class_id = cls.id;
    for (auto &st : cls.state_types)
        t.states[st.name] = st.default_value;
    // Start values may also be given for states that are not writable, and the range is not
    // checked. The type is: coerce keeps integer and real states apart from the first moment.
    if (auto it = desc.find("states"); it != desc.end() && it->is_object())
        for (auto &[name, value] : it->items()) {
            auto *st = cls.state_type(name);
            if (!st)
                throw ScenarioError("thing \"" + key + "\" has no state " + name);
            try {
                t.states[name] = coerce(*st, value);
            } catch (const HubRequestError &e) {
                throw ScenarioError(std::string("thing \"") + key + "\": " + e.what());
            }
        }
    // The charge is held in Wh and the shown level follows from it, so small amounts add up that a
    // whole percent would lose. 50 % of 10 kWh is 5000 Wh.
    if (t.kind == ThingKind::Battery)
        t.soc_wh = state_num(t, "batteryLevel", 50) / 100.0 * state_num(t, "capacity", 10) * 1000.0;
    if (t.kind == ThingKind::Car) {
        // Its charge as the scenario gives it ("levelPercent" may have a fraction), unless its states set the level.
        const bool level_set =
            desc.contains("states") && desc["states"].is_object() && desc["states"].contains("batteryLevel");
        // With "levelPercent" 40.4 and a capacity of 60 kWh the car starts with 24240 Wh. Taken
        // from a rounded 40 % it would be 24000 Wh, and the next percent would come later than it
        // should.
        const double level_pct = level_set || !desc.contains("levelPercent") ? state_num(t, "batteryLevel", 40)
                                                                             : num(desc, "levelPercent", 40);
        t.soc_wh = level_pct / 100.0 * state_num(t, "capacity", 60) * 1000.0;
    }
    if (t.kind == ThingKind::ChargePoint && desc.contains("car")) {
        auto *car = find_by_key(desc["car"].get<std::string>());
        if (!car || car->kind != ThingKind::Car)
            throw ScenarioError("charge point \"" + key + "\" names no car thing \"" + desc["car"].dump() + "\"");
    }
    // Both prepared answers go stale with a new thing. The state answer is dropped by id because
    // an earlier thing may have had the same one, and its version count could match by chance.
    _state_vals_answers.erase(t.id);
    _things_answer.reset();
    _things.push_back(std::move(t));
    return _things.back();
}

// Things whose kind, interfaces and state names with bounds agree share one class; the signature
// of these gives the class id. Two inverters of 5 and 8 kWp with a production limit get separate
// classes, since the upper bound of the limit differs. An existing class is returned as it is.
const ThingClass &Household::_class_for(ThingKind kind, const std::vector<std::string> &ifs, const Json &params) {
    std::vector<StateTypeDef> states = catalogue(kind, ifs, params);
    std::string sig = kind_name(kind) + "/";
    for (auto &i : ifs)
        sig += i + ",";
    if (auto it = params.find("classInterfaces"); it != params.end())
        sig += "declared " + it->dump() + "/";
    sig += "/";
    for (auto &st : states)
        sig += st.name + ":" + (st.min_value ? fmt::format("{}", *st.min_value) : "") + ":" +
               (st.max_value ? fmt::format("{}", *st.max_value) : "") + ",";
    std::string id = derive_uuid("class/" + sig);
    if (auto *c = find_class(id))
        return *c;
    ThingClass cls;
    cls.id = id;
    cls.kind = kind;
    cls.interfaces = ifs;
    // A class may declare other interfaces than those its states come from (a hub plugin that offers a limit's
    // states without declaring the interface).
    if (auto it = params.find("classInterfaces"); it != params.end() && it->is_array())
        cls.interfaces = it->get<std::vector<std::string>>();
    cls.display_name = class_display_name(kind);
    cls.name = "sim" + kind_name(kind);
    if (_classes.size() > 0) {
        // Class names stay distinct within a kind by counting: the first PV class is "simpv", the
        // next "simpv2".
        int same = 0;
        for (auto &c : _classes)
            same += c.kind == kind;
        if (same)
            cls.name += std::to_string(same + 1);
    }
    for (auto &st : states) {
        // State type ids hang on the class id and the state name. Things of one class therefore
        // share them, and the same state name in another class has another id.
        st.id = derive_uuid(id + "/" + st.name);
        cls.state_types.push_back(st);
    }
    _classes.push_back(std::move(cls));
    return _classes.back();
}

// Makes the entry by which the hub's configuration knows the thing. "config" in the description
// has two uses: false leaves the thing out of the configuration though it still takes part in the
// physics, and an object supplies further members.
void Household::_add_config_entry(const Thing &t, const Json &desc) {
    auto [list, id_member] = config_list_of(t.kind);
    if (list.empty())
        return;
    auto cfg = desc.find("config");
    if (cfg != desc.end() && cfg->is_boolean() && !cfg->get<bool>())
        return; // a thing the configuration does not name
    Json entry = Json::object();
    entry[id_member] = t.id;
    if (t.kind == ThingKind::ChargePoint && desc.contains("car"))
        entry["carThingId"] = id_of(desc["car"].get<std::string>());
    // The scenario's members are written last, so they may replace even the ids set above, for
    // example to play a configuration that points to another thing.
    if (cfg != desc.end() && cfg->is_object())
        for (auto &[k, v] : cfg->items())
            entry[k] = v;
    _config[list].push_back(entry);
    if (t.kind == ThingKind::ChargePoint) {
        // A charge point can have a second entry in a list of its own. It is made only when the
        // scenario gives "optimizationConfig", and this code is not reached for one with "config"
        // false.
        auto opt = desc.find("optimizationConfig");
        if (opt != desc.end() && opt->is_object()) {
            Json o = Json{{"evChargerThingId", t.id}};
            for (auto &[k, v] : opt->items())
                o[k] = v;
            _config["chargingOptimizationConfigurations"].push_back(o);
        }
    }
}

// The pointer leads into _config and is meant for immediate use, since adding to the list may move
// its entries. An entry without the id member compares as null with a text and so does not match.
Json *Household::_config_entry(const Thing &t) {
    auto [list, id_member] = config_list_of(t.kind);
    if (list.empty() || !_config.contains(list))
        return nullptr;
    for (auto &entry : _config[list])
        if (entry.is_object() && entry.value(id_member, Json()) == Json(t.id))
            return &entry;
    return nullptr;
}

// A use case counts as available when its list has an entry, so this has to run after all things
// are added. A thing kept out by "config" false does not count. The constructor calls it only if
// the scenario gives no "useCases" list.
void Household::_derive_use_cases() {
    Json uc = Json::array();
    auto listed = [&](const char *list) { return !_config[list].empty(); };
    if (listed("pvConfigurations"))
        uc.push_back("HemsUseCasePv");
    if (listed("batteryConfigurations"))
        uc.push_back("HemsUseCaseBattery");
    if (listed("heatingConfigurations"))
        uc.push_back("HemsUseCaseHeating");
    if (listed("heatingRodConfigurations"))
        uc.push_back("HemsUseCaseHeatingRod");
    if (listed("switchConfigurations"))
        uc.push_back("HemsUseCaseSwitch");
    if (listed("chargingConfigurations"))
        uc.push_back("HemsUseCaseCharging");
    if (listed("dynamicElectricPricingConfigurations"))
        uc.push_back("HemsUseCaseDynamicEPricing");
    _config["availableUseCases"] = uc;
}

// --- look-ups ----------------------------------------------------------------------------------

const Thing *Household::find_thing(const std::string &thing_id) const {
    for (auto &t : _things)
        if (t.id == thing_id)
            return &t;
    return nullptr;
}

Thing *Household::_find(const std::string &thing_id) {
    for (auto &t : _things)
        if (t.id == thing_id)
            return &t;
    return nullptr;
}

const Thing *Household::find_by_key(const std::string &key) const {
    for (auto &t : _things)
        if (t.key == key)
            return &t;
    return nullptr;
}

// Throws where find_by_key returns null, for callers that take the thing's existence for granted.
std::string Household::id_of(const std::string &key) const {
    auto *t = find_by_key(key);
    if (!t)
        throw std::out_of_range("no thing named \"" + key + "\" in the scenario");
    return t->id;
}

const ThingClass *Household::find_class(const std::string &class_id) const {
    for (auto &c : _classes)
        if (c.id == class_id)
            return &c;
    return nullptr;
}

const ThingClass &Household::class_of(const Thing &thing) const {
    auto *c = find_class(thing.class_id);
    if (!c)
        throw std::logic_error("thing without class");
    return *c;
}

void Household::reset_figures() {
    _figures = Figures{};
}

// Swapping hands over the pictures without copying and leaves the list empty, so the full limit of
// recorded pictures is available again.
std::vector<PowerPicture> Household::take_pictures() {
    std::vector<PowerPicture> out;
    out.swap(_pictures);
    return out;
}

// --- hub view ----------------------------------------------------------------------------------

Json Household::thing_classes_answer() const {
    Json out = Json::object();
    for (auto &c : _classes)
        out[c.id] = Json{{"id", c.id}, {"name", c.name}, {"displayName", c.display_name}, {"interfaces", c.interfaces}};
    return out;
}

Json Household::things_answer() const {
    return *prepared_things();
}

std::shared_ptr<const Json> Household::prepared_things() const {
    // Made at the first request and shared until _add_thing or remove_thing drops it. A caller
    // that still holds the old answer keeps it unchanged, because a change makes a new one and
    // does not touch the old.
    if (_things_answer)
        return _things_answer;
    Json list = Json::array();
    for (auto &t : _things)
        list.push_back(Json{{"id", t.id}, {"name", t.name}, {"thingClassId", t.class_id}});
    _things_answer = std::make_shared<const Json>(Json{{"params", Json{{"things", list}}}});
    return _things_answer;
}

Json Household::state_types_answer(const std::string &thing_class_id) const {
    return *prepared_state_types(thing_class_id);
}

std::shared_ptr<const Json> Household::prepared_state_types(const std::string &thing_class_id) const {
    // Needs no version: a class gets its state types in _class_for and they stay as they are, and
    // removing a thing leaves its class in place. An unknown id throws before anything is stored.
    if (auto it = _state_types_answers.find(thing_class_id); it != _state_types_answers.end())
        return it->second;
    auto *c = find_class(thing_class_id);
    if (!c)
        throw HubRequestError("Thing class not found: " + thing_class_id);
    Json out = Json::array();
    for (auto &st : c->state_types)
        out.push_back(Json{{"defaultValue", st.default_value},
                           {"displayName", st.display_name},
                           {"id", st.id},
                           {"index", st.index},
                           {"ioType", "IOTypeNone"},
                           {"name", st.name},
                           {"possibleValues", st.possible_values},
                           {"type", st.type},
                           {"unit", st.unit}});
    auto prepared = std::make_shared<const Json>(std::move(out));
    _state_types_answers.emplace(thing_class_id, prepared);
    return prepared;
}

Json Household::state_vals_answer(const std::string &thing_id) const {
    return *prepared_state_vals(thing_id);
}

std::shared_ptr<const Json> Household::prepared_state_vals(const std::string &thing_id) const {
    auto *t = find_thing(thing_id);
    if (!t)
        throw HubRequestError("Thing not found: " + thing_id);
    // The look-up makes an empty entry for a thing asked for the first time, whose null pointer
    // sends it on to the full build below. It comes after the check of the id, so unknown ids
    // leave no entries.
    auto &known = _state_vals_answers[thing_id];
    if (known.second && known.first == t->states_version)
        return known.second;
    const ThingClass &c = class_of(*t);
    // The states are kept in state type order, so the i-th state is normally the one asked for.
    auto state_of = [&](std::size_t i, const StateTypeDef &st) -> const Json & {
        // Tries the same position first and compares the name, which spares a search by name for
        // each state. If the orders differ, the look-up by name still gives the right value.
        const auto &states = t->states.get_ref<const Json::object_t &>();
        if (i < states.size()) {
            const auto &entry = *(states.begin() + static_cast<std::ptrdiff_t>(i));
            if (entry.first == st.name)
                return entry.second;
        }
        return t->states.at(st.name);
    };
    // Taken when an earlier answer has the same number of entries. Ids, ranges and order come from
    // the class, so they can be carried over and the values alone need replacing.
    if (known.second && known.second->size() == c.state_types.size()) {
        // Only values change between two answers of a thing: a copy of the last answer with the new values costs a
        // fraction of building every entry again. The last answer stays as it is, whoever still holds it.
        Json out = *known.second;
        for (std::size_t i = 0; i < c.state_types.size(); ++i)
            out[i]["value"] = state_of(i, c.state_types[i]);
        known = {t->states_version, std::make_shared<const Json>(std::move(out))};
        return known.second;
    }
    Json out = Json::array();
    for (std::size_t i = 0; i < c.state_types.size(); ++i) {
        const StateTypeDef &st = c.state_types[i];
        Json v = Json{{"filter", "StateValueFilterNone"}, {"stateTypeId", st.id}, {"value", state_of(i, st)}};
        if (st.ranged()) {
            // An integer state gives its bounds as integers, 6 and not 6.0, since the bounds are
            // held as doubles and would otherwise be written as reals.
            if (st.is_int()) {
                v["minValue"] = static_cast<long long>(*st.min_value);
                v["maxValue"] = static_cast<long long>(*st.max_value);
            } else {
                v["minValue"] = *st.min_value;
                v["maxValue"] = *st.max_value;
            }
        }
        out.push_back(std::move(v));
    }
    known = {t->states_version, std::make_shared<const Json>(std::move(out))};
    return known.second;
}

// The bounds themselves are allowed: with a range of 6 to 16 both 6 and 16 pass and 17 throws.
// check_range switches off the range alone; the type and the list of possible values are checked
// in any case.
void Household::_check_value(const StateTypeDef &st, const Json &value, bool check_range) const {
    Json v = coerce(st, value);
    if (check_range && st.ranged() && v.is_number()) {
        double d = v.get<double>();
        if (d < *st.min_value || d > *st.max_value)
            throw HubRequestError(fmt::format("Value {} for state {} out of range [{}, {}]", v.dump(), st.name,
                                              *st.min_value, *st.max_value));
    }
    if (!st.possible_values.empty()) {
        bool ok = false;
        for (auto &pv : st.possible_values)
            ok = ok || pv == v;
        if (!ok)
            throw HubRequestError(
                fmt::format("Value {} for state {} is not one of {}", v.dump(), st.name, st.possible_values.dump()));
    }
}

// Tests an action without changing anything, so a caller can refuse it before it has any effect.
// The checks go from the thing over the state type and its writable mark to the value, and the
// first that fails gives the message.
void Household::check_action(const std::string &thing_id, const std::string &state_type_id, const Json &value) const {
    const Thing *t = find_thing(thing_id);
    if (!t)
        throw HubRequestError("Thing not found: " + thing_id);
    auto *st = class_of(*t).state_type_by_id(state_type_id);
    if (!st)
        throw HubRequestError("Action type not found for this thing: " + state_type_id);
    if (!st->writable)
        throw HubRequestError("State " + st->name + " cannot be written");
    _check_value(*st, value, !st->writes_out_of_range);
}

void Household::execute_action(const std::string &thing_id, const std::string &state_type_id, const Json &value) {
    // Throws before anything changes, and also makes sure that both look-ups below find what they
    // look for.
    check_action(thing_id, state_type_id, value);
    const Thing *t = find_thing(thing_id);
    // A level written to a car is shown until the car reports its own again; its battery holds what it holds.
    _set_state(thing_id, class_of(*t).state_type_by_id(state_type_id)->name, value, t->kind != ThingKind::Car);
}

// For events, tests and the simulation's own controls: unlike execute_action it takes states that
// are not writable and does not check range or possible values. The type must still fit.
void Household::set_state(const std::string &thing_id, const std::string &state_name, const Json &value) {
    _set_state(thing_id, state_name, value, true);
}

void Household::_set_state(const std::string &thing_id, const std::string &state_name, const Json &value,
                           bool moves_the_charge) {
    Thing *t = _find(thing_id);
    if (!t)
        throw HubRequestError("Thing not found: " + thing_id);
    auto *st = class_of(*t).state_type(state_name);
    if (!st)
        throw HubRequestError("Thing " + thing_id + " has no state " + state_name);
    // Converted before the comparison below, so a written 6.0 counts as equal to an integer state
    // of 6 and is recognised as no change.
    Json v = coerce(*st, value);
    const auto shown = t->states.find(state_name);
    // Writing the value a state already has changes nothing: not its answers, not the powers. The daemon writes
    // most of its settings again every cycle.
    if (shown != t->states.end() && quellis::identical(*shown, v))
        return;
    // A level the thing shows already leaves its charge as it is: the daemon writes its estimate of the car's
    // level, which would otherwise cut the fraction of a percent the car has charged.
    const bool shown_already = shown != t->states.end() && *shown == v;
    t->states[state_name] = v;
    ++t->states_version;
    // States the physics keeps in its own units follow the written value.
    if (state_name == "batteryLevel" && (t->kind == ThingKind::Battery || t->kind == ThingKind::Car) &&
        !shown_already && moves_the_charge)
        t->soc_wh = std::clamp(v.get<double>(), 0.0, 100.0) / 100.0 * state_num(*t, "capacity", 0) * 1000.0;
    // The cable has two ends, so the car's state follows the charge point's. It goes one way only:
    // setting the car's own state does not touch the charge point.
    if (t->kind == ThingKind::ChargePoint && state_name == "pluggedIn" && t->params.contains("car"))
        if (Thing *car = _find(id_of(t->params["car"].get<std::string>())))
            put(*car, "pluggedIn", v);
    // Powers and prices are worked out at once, so reading at the same instant shows the effect.
    // This also means that a state the simulation computes itself, such as the meter's
    // currentPower or the tariff's currentTotalCost, is overwritten here right after being set.
    _compute(_t);
    _publish_prices(_t);
}

Json Household::get_state(const std::string &thing_id, const std::string &state_name) const {
    auto *t = find_thing(thing_id);
    if (!t)
        throw HubRequestError("Thing not found: " + thing_id);
    auto it = t->states.find(state_name);
    if (it == t->states.end())
        throw HubRequestError("Thing " + thing_id + " has no state " + state_name);
    return *it;
}

// The same path as at the start, but called by a request while running. Errors meant for a
// scenario are therefore turned into HubRequestError. The configuration version moves in either
// case, and "with_config" decides whether the thing gets an entry.
std::string Household::add_thing(const Json &desc, bool with_config) {
    if (!desc.is_object() || !desc.contains("key") || !desc["key"].is_string())
        throw HubRequestError("a new thing needs a \"key\" and a \"kind\"");
    Thing *t = nullptr;
    try {
        t = &_add_thing(desc["key"].get<std::string>(), desc);
        ++_config_version;
        if (with_config)
            _add_config_entry(*t, desc);
    } catch (const ScenarioError &e) {
        throw HubRequestError(e.what());
    } catch (const Json::exception &e) {
        throw HubRequestError(std::string("bad thing description: ") + e.what());
    }
    std::string id = t->id;
    _compute(_t);
    _publish_prices(_t);
    return id;
}

void Household::remove_thing(const std::string &thing_id) {
    auto it = std::find_if(_things.begin(), _things.end(), [&](const Thing &t) { return t.id == thing_id; });
    if (it == _things.end())
        throw HubRequestError("Thing not found: " + thing_id);
    // Copied before the erase, as the iterator cannot be used afterwards. The class stays behind,
    // so the same thing added again finds it.
    std::string key = it->key;
    _state_vals_answers.erase(it->id);
    _things_answer.reset();
    _things.erase(it);
    // A charge point whose car left charges nothing.
    for (auto &t : _things)
        if (t.kind == ThingKind::ChargePoint && t.params.value("car", std::string()) == key)
            t.params.erase("car");
    _compute(_t);
}

void Household::set_param(const std::string &thing_id, const std::string &name, const Json &value) {
    Thing *t = _find(thing_id);
    if (!t)
        throw HubRequestError("Thing not found: " + thing_id);
    // Neither name nor value is checked, and a value of the wrong type acts like a missing one in
    // num and flag. The bounds of the states were fixed when the thing was added and do not
    // follow. Powers react at once, whereas a changed meter offset shows with the next time step
    // that _integrate counts.
    t->params[name] = value;
    _compute(_t);
}

void Household::set_site(const std::string &name, const Json &value) {
    _site[name] = value;
    _compute(_t);
}

void Household::set_sun_offset(double seconds) {
    // A value that is no finite number counts as no offset. The offset moves the sun and the
    // clouds in pv_factor; base load and prices stay with the clock.
    _sun_offset_s = std::isfinite(seconds) ? seconds : 0.0;
    _compute(_t);
}

double Household::sun_offset_for_hour(double t, double hour) {
    std::tm tm = quellis::local_tm(t);
    double since_midnight = tm.tm_hour * 3600.0 + tm.tm_min * 60.0 + tm.tm_sec + (t - std::floor(t));
    // At 18:00 a wish for 12 gives 43200 - 64800 = -21600 s. At 23:00 a wish for 1 gives 3600 -
    // 82800 = -79200 s, which the correction below turns into 7200 s: two hours ahead and not 22
    // hours back.
    double offset = std::fmod(hour * 3600.0 - since_midnight, 86400.0);
    // Within half a day either way, so the sun stays on (about) the same day of the year.
    if (offset > 43200.0)
        offset -= 86400.0;
    else if (offset <= -43200.0)
        offset += 86400.0;
    return offset;
}

double Household::sun_offset_for_date(double t, int month, int day, std::optional<double> hour) {
    const DateTime now = DateTime::from_timestamp(t);
    // The day is checked against the year of t, so 29 February is accepted in a leap year only.
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(now.year, month))
        throw std::invalid_argument(fmt::format("{:02}-{:02} is no day of {}", month, day, now.year));
    // Noon of that day, then the hour within half a day of it: a change of summer time that day moves nothing.
    const double noon = DateTime::local(now.year, month, day, 12).timestamp();
    const double time_of_day_h = now.hour + now.minute / 60.0 + (now.second + now.microsecond / 1e6) / 3600.0;
    // Two parts: from now to noon of the day, and from that noon to the hour. At 10:00, for
    // tomorrow with no hour given, that is 26 h and then -2 h, together 24 h, so the time of day
    // stays as it is.
    return noon - t + sun_offset_for_hour(noon, hour.value_or(time_of_day_h));
}

PowerSummary Household::power_summary() const {
    PowerSummary s;
    s.t = _t;
    s.sun_offset_s = _sun_offset_s;
    s.grid_w = _picture.grid_w;
    double soc_wh = 0, capacity_wh = 0;
    // The first thing of a kind turns the empty value into a number, even at 0 W. The summary can
    // thus tell a house without a battery from one whose battery rests.
    auto add = [](std::optional<double> &sum, double w) { sum = sum.value_or(0.0) + w; };
    for (auto &th : _things) {
        switch (th.kind) {
        case ThingKind::PV:
            s.pv_w += -th.power_w;
            break;
        case ThingKind::Battery:
            add(s.battery_w, th.power_w);
            soc_wh += th.soc_wh;
            capacity_wh += state_num(th, "capacity", 0) * 1000.0;
            break;
        case ThingKind::HeatPump:
            add(s.heat_pump_w, th.power_w);
            break;
        case ThingKind::HeatingRod:
            add(s.heating_rod_w, th.power_w);
            break;
        case ThingKind::Switch:
            add(s.switches_w, th.power_w);
            ++s.switches;
            if (state_bool(th, "power", false))
                ++s.switches_on;
            break;
        case ThingKind::ChargePoint:
            add(s.car_w, th.power_w);
            break;
        default:
            break;
        }
    }
    // The charge is weighted by capacity: 5 of 10 kWh and 15 of 20 kWh make 66.7 %, not the mean
    // of 50 and 75. Without capacity the value stays empty and no division by zero happens.
    if (capacity_wh > 0)
        s.battery_soc_pct = soc_wh / capacity_wh * 100.0;
    return s;
}

std::string summary_line(const PowerSummary &s) {
    // Two decimals of kW; a value that shows as zero shows without a sign.
    auto kw = [](double w, bool sign) {
        double v = w / 1000.0;
        // Half of the last digit shown, 5 W. Without the test a grid power of -4 W would be
        // written as "-0.00 kW".
        if (std::fabs(v) < 0.005)
            return std::string("0.00 kW");
        return sign ? fmt::format("{:+.2f} kW", v) : fmt::format("{:.2f} kW", v);
    };
    std::tm now = quellis::local_tm(s.t);
    std::string out = fmt::format("{:02}:{:02}:{:02}", now.tm_hour, now.tm_min, now.tm_sec);
    if (s.sun_offset_s != 0) {
        std::tm sun = quellis::local_tm(s.t + s.sun_offset_s);
        // Beyond half a day the sun stands on another day of the year than the clock's: its date tells which.
        static const char *const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        const std::string date =
            std::fabs(s.sun_offset_s) > 43200.0 ? fmt::format("{} {} ", sun.tm_mday, MONTHS[sun.tm_mon]) : "";
        out += fmt::format(" (sun {}{:02}:{:02})", date, sun.tm_hour, sun.tm_min);
    }
    out += " | grid " + kw(s.grid_w, true) + " | PV " + kw(s.pv_w, false);
    if (s.battery_w) {
        out += " | battery " + kw(*s.battery_w, true);
        if (s.battery_soc_pct)
            out += fmt::format(", SoC {:.0f} %", *s.battery_soc_pct);
    }
    if (s.heat_pump_w)
        out += " | heat pump " + kw(*s.heat_pump_w, false);
    if (s.heating_rod_w)
        out += " | heating rod " + kw(*s.heating_rod_w, false);
    if (s.switches_w)
        out += fmt::format(" | switches {}, {} of {} on", kw(*s.switches_w, false), s.switches_on, s.switches);
    if (s.car_w)
        out += " | car " + kw(*s.car_w, false);
    return out;
}

// --- physics -----------------------------------------------------------------------------------

namespace {

// Single clouds passing over the roof (the site's "passingClouds"): time falls into blocks of "periodS" seconds, each
// block is shaded with the probability "share" (deterministic per "seed"), and a shaded block lets "shade" of the
// light through. The output moves from one block's level to the next within "edgeS" seconds, so several kW come and
// go within seconds, as under a real cumulus sky.
double passing_cloud_factor(const Json &clouds, double t) {
    // The values are brought into range before use: a period of at least 1 s keeps the division
    // below defined, and an edge no longer than the period means that a change is finished before
    // the next block begins.
    const double period = std::max(1.0, num(clouds, "periodS", 120.0));
    const double shade = std::clamp(num(clouds, "shade", 0.25), 0.0, 1.0);
    const double share = num(clouds, "share", 0.4);
    const double edge = std::clamp(num(clouds, "edgeS", 5.0), 0.0, period);
    const auto seed = static_cast<std::uint64_t>(num(clouds, "seed", 3));
    // noise lies between -1 and 1 and is moved to 0 to 1. A share of 0.4 therefore shades about
    // four blocks in ten, and a share of 0 shades none.
    auto level = [&](long long block) { return (noise(seed, block) + 1.0) / 2.0 < share ? shade : 1.0; };
    const auto block = static_cast<long long>(std::floor(t / period));
    const double into = t - static_cast<double>(block) * period;
    const double now = level(block);
    // With an edge of 0 this return is taken in any case, so the division by edge below cannot
    // meet a zero.
    if (into >= edge)
        return now;
    const double before = level(block - 1);
    // From full light to 0.25 with an edge of 5 s, two seconds into the block give 1 - 0.75 * 2 /
    // 5 = 0.7. At into = 0 the result is the old level, so the output has no jump at the border.
    return before + (now - before) * into / edge;
}

} // namespace

double Household::pv_factor(double t) const {
    // Sun position from day of year and the site's latitude/longitude; clear-sky output follows the
    // sine of the elevation, scaled by the system losses and the cloud factor.
    constexpr double PI = std::numbers::pi;
    // The shift applies to all that follows, so the clouds too are those of the shifted time.
    t += _sun_offset_s;
    double lat = num(_site, "latitude", 48.1) * PI / 180.0;
    double lon = num(_site, "longitude", 11.6);
    std::time_t tt = static_cast<std::time_t>(std::floor(t));
    std::tm utc{};
    gmtime_r(&tt, &utc);
    double doy = utc.tm_yday + 1;
    // The sun's declination over the year. On day 81 the sum is 365 and the sine 0, which is the
    // equinox in March; the extremes of 23.44 degrees fall near the solstices.
    double decl = 23.44 * PI / 180.0 * std::sin(2 * PI * (284 + doy) / 365.0);
    double utc_hours = utc.tm_hour + utc.tm_min / 60.0 + utc.tm_sec / 3600.0 + (t - std::floor(t)) / 3600.0;
    // The sun crosses 15 degrees of longitude in an hour. At 11.6 degrees east solar time is about
    // 46 minutes ahead of UTC, so the sun is highest near 11:14 UTC. Summer time plays no part, as
    // local time is not used.
    double solar_hours = utc_hours + lon / 15.0;
    double hour_angle = (solar_hours - 12.0) * 15.0 * PI / 180.0;
    double sin_el = std::sin(lat) * std::sin(decl) + std::cos(lat) * std::cos(decl) * std::cos(hour_angle);
    // Below the horizon the factor is exactly 0. The return also keeps a negative number away from
    // the power function, which has no real result for it.
    if (sin_el <= 0)
        return 0.0;
    double clouds = num(_site, "cloudFactor", 1.0);
    double variability = num(_site, "cloudVariability", 0.0);
    if (variability > 0) {
        // Passing clouds: a value per 5 minutes, blended linearly.
        std::uint64_t seed = static_cast<std::uint64_t>(num(_site, "seed", 1));
        double x = t / 300.0;
        long long n = static_cast<long long>(std::floor(x));
        double f = x - n;
        double c = (1 - f) * noise(seed, n) + f * noise(seed, n + 1);
        // c stays between -1 and 1, so with a variability of 0.6 the clouds let through between
        // 0.4 and all of the light. Variability can take light away but not add any.
        clouds *= 1.0 - variability * (0.5 + 0.5 * c);
    }
    if (auto it = _site.find("passingClouds"); it != _site.end() && it->is_object())
        clouds *= passing_cloud_factor(*it, t);
    // The result is output per unit of peak power. At an elevation of 30 degrees the sine is 0.5
    // and 0.85 * 0.5^1.15 gives about 0.38, so 5 kWp yield some 1.9 kW in clear sky. The clamp
    // covers a "cloudFactor" above 1.
    return std::clamp(0.85 * std::pow(sin_el, 1.15) * clouds, 0.0, 1.0);
}

double Household::base_load_w(double t) const {
    static const double DEFAULT_PROFILE[24] = {0.6, 0.5, 0.5, 0.5, 0.5, 0.6, 0.9, 1.2, 1.1, 1.0, 1.0, 1.1,
                                               1.3, 1.1, 1.0, 0.9, 1.0, 1.3, 1.6, 1.6, 1.4, 1.2, 0.9, 0.7};
    double mean = num(_site, "baseLoadW", 400.0);
    std::tm tm = quellis::local_tm(t);
    double h = tm.tm_hour + tm.tm_min / 60.0 + tm.tm_sec / 3600.0;
    int i = static_cast<int>(h) % 24;
    int j = (i + 1) % 24;
    // The profile gives a factor for each full hour and the time between is blended, with hour 23
    // leading to hour 0. At 06:30 the default gives (0.9 + 1.2) / 2 = 1.05, so a mean of 400 W
    // becomes 420 W.
    double f = h - std::floor(h);
    double pi = DEFAULT_PROFILE[i], pj = DEFAULT_PROFILE[j];
    // A profile of any length but 24 is passed over and the default used, which keeps both indices
    // inside the list.
    if (auto it = _site.find("baseLoadProfile"); it != _site.end() && it->is_array() && it->size() == 24) {
        pi = (*it)[i].get<double>();
        pj = (*it)[j].get<double>();
    }
    return mean * ((1 - f) * pi + f * pj);
}

// Price of the slot without fees. The sources come in a fixed order: "pricesCt", then
// "hourlyPricesCt", then a computed curve. The result depends on the slot and the pricing alone,
// so asking again for a slot, past or future, gives the same price.
double Household::price_ct(double slot_start) const {
    std::tm tm = quellis::local_tm(slot_start);
    int slot_of_day = (tm.tm_hour * 60 + tm.tm_min) / 15;
    // Indexed by the quarter hour of the day, 13:20 being slot 800 / 15 = 53. A shorter list
    // repeats: four entries give the same pattern each hour, 53 % 4 leading to entry 1.
    if (auto it = _pricing.find("pricesCt"); it != _pricing.end() && it->is_array() && !it->empty())
        return (*it)[static_cast<std::size_t>(slot_of_day) % it->size()].get<double>();
    if (auto it = _pricing.find("hourlyPricesCt"); it != _pricing.end() && it->is_array() && it->size() == 24)
        return (*it)[static_cast<std::size_t>(tm.tm_hour)].get<double>();
    constexpr double PI = std::numbers::pi;
    double h = slot_of_day / 4.0;
    double base = num(_pricing, "baseCt", 25.0);
    double amp = num(_pricing, "amplitudeCt", 8.0);
    double noise_ct = num(_pricing, "noiseCt", 1.0);
    // Dear in the morning and evening, cheap at night and around noon.
    double shape = 0.55 * std::cos(2 * PI * (h - 19.0) / 24.0) + 0.45 * std::cos(4 * PI * (h - 8.0) / 24.0);
    std::uint64_t seed = static_cast<std::uint64_t>(num(_pricing, "seed", 7));
    // The noise is numbered by slots since the epoch and not by slots of the day, so each day has
    // its own pattern while a given slot keeps its price.
    double p = base + amp * shape + noise_ct * noise(seed, static_cast<long long>(std::floor(slot_start / SLOT_S)));
    return std::round(p * 1000.0) / 1000.0;
}

void Household::_publish_prices(double t) {
    double day = local_day_start(t);
    double fees = num(_pricing, "feesCt", 0.0);
    // The series runs from local midnight to the end of tomorrow, 192 slots on ordinary days. Its
    // content is fixed for the day, so calls within the same day renew just the values of the
    // current slot.
    bool rebuild = day != _price_day_start;
    std::vector<double> starts;
    if (rebuild) {
        _price_day_start = day;
        // Found through the calendar and not by adding 48 hours, so a change of summer time gives
        // four slots more or fewer and the series still ends at midnight.
        double end = next_local_day_start(next_local_day_start(day));
        for (double s = day; s < end; s += SLOT_S)
            starts.push_back(s);
    }
    double slot = std::floor(t / SLOT_S) * SLOT_S;
    int current = static_cast<int>(std::floor((slot - day) / SLOT_S));
    double today_end = next_local_day_start(day);
    for (auto &th : _things) {
        if (th.kind != ThingKind::Pricing && th.kind != ThingKind::PriceSource)
            continue;
        // The tariff is what the household pays, fees included. The price source shows the bare
        // price, so the two series differ by "feesCt".
        double add = th.kind == ThingKind::Pricing ? fees : 0.0;
        if (rebuild) {
            Json series = Json::object();
            for (double s : starts)
                series[utc_key(s)] = price_ct(s) + add;
            put(th, "priceSeries", series);
        }
        put(th, "currentSlotISO", local_iso(slot));
        if (th.kind == ThingKind::Pricing) {
            // Average, lowest and highest cover today alone, though the series also holds
            // tomorrow. The extremes start from values no price reaches, so the first slot
            // replaces both.
            double sum = 0, lo = 1e300, hi = -1e300;
            int n = 0;
            for (double s = day; s < today_end; s += SLOT_S) {
                double p = price_ct(s) + add;
                sum += p;
                lo = std::min(lo, p);
                hi = std::max(hi, p);
                ++n;
            }
            double avg = n ? sum / n : 0.0;
            double cur = price_ct(slot) + add;
            put(th, "currentSlot", current);
            put(th, "currentTotalCost", cur);
            put(th, "averageTotalCost", avg);
            put(th, "lowestPrice", lo);
            put(th, "highestPrice", hi);
            // A price of 30 ct against an average of 25 gives 20 percent. The state is an integer,
            // hence the rounding and the integer 0 for an average of 0, where no ratio exists.
            put(th, "averageDeviation",
                avg != 0 ? static_cast<long long>(std::lround((cur - avg) / avg * 100.0)) : 0LL);
        }
    }
}

void Household::_compute(double t) {
    // Sets the powers for one instant and lets no time pass: energy and charge stay as they are,
    // so it may be called as often as wanted. Its order is fixed by what depends on what.
    // Consumers and PV come first, the battery answers to their balance, export limits cut what
    // the battery leaves, and the meter reads the outcome.
    PowerPicture pic;
    pic.t = t;
    pic.base_load_w = base_load_w(t);
    double consumption = pic.base_load_w;
    double production = 0;

    // Consumers.
    for (auto &th : _things) {
        switch (th.kind) {
        case ThingKind::Switch:
            th.power_w =
                state_bool(th, "power", false) ? num(th.params, "loadW", 1000.0) : num(th.params, "standbyW", 0.0);
            break;
        case ThingKind::HeatPump: {
            double target = 0;
            // The mode picks the power: "levelPowerW" may give a number per mode, and the modes it
            // does not name keep the defaults. A scenario can thus change "High" alone.
            if (has_state(th, "sgReadyMode")) {
                Json levels = th.params.value("levelPowerW", Json::object());
                std::string mode = state_str(th, "sgReadyMode", "Low");
                static const std::map<std::string, double> DEFAULTS = {
                    {"Off", 0.0}, {"Low", 500.0}, {"Standard", 1500.0}, {"High", 3000.0}};
                double def = DEFAULTS.count(mode) ? DEFAULTS.at(mode) : 500.0;
                target = num(levels, mode.c_str(), def);
                th.power_w = target; // level changes take effect at once
            } else if (has_state(th, "actualPvSurplus")) {
                double max = num(th.params, "maxPowerW", 3000.0);
                double min = num(th.params, "minPowerW", 800.0);
                double surplus = state_num(th, "actualPvSurplus", 0.0);
                // Below its minimum the pump cannot run, so a surplus of 700 W with a minimum of
                // 800 W means off. Above the maximum the rest of the surplus stays unused.
                target = surplus >= min ? std::min(surplus, max) : 0.0;
                th.power_w = th.hp_power_w; // ramps in _integrate
                // What the house's heating asks of it whatever surplus it is told (a cold night), drawn at once.
                th.power_w = std::max(th.power_w, std::min(num(th.params, "heatingDemandW", 0.0), max));
            } else {
                th.power_w = num(th.params, "basePowerW", 0.0);
            }
            // Applied last, so the limit also caps the power the heating demand asks for. If the
            // limit state is missing, the pump's own power stands in and nothing is cut.
            if (state_bool(th, "activateLpc", false))
                th.power_w = std::min(th.power_w, state_num(th, "powerLimitConsumer", th.power_w));
            // The target is stored without the limit. _integrate therefore goes on moving the ramp
            // underneath, and a pump that follows the surplus is back at its power at once when
            // the limit ends.
            th.hp_target_w = target;
            break;
        }
        case ThingKind::HeatingRod: {
            double max = num(th.params, "maxPowerW", 3000.0);
            double p = state_bool(th, "activateControlConsumer", false) ? state_num(th, "powerSetpointConsumer", 0)
                                                                        : num(th.params, "idlePowerW", 0.0);
            // The minimum is tested before the upper clamp and turns the rod off entirely; raising
            // the value to the minimum would draw power that nobody asked for.
            if (p < num(th.params, "minPowerW", 0.0))
                p = 0;
            // A rod whose water is hot draws nothing.
            if (flag(th.params, "waterHot", false))
                p = 0;
            th.power_w = std::clamp(p, 0.0, max);
            break;
        }
        case ThingKind::ChargePoint: {
            // Stays null when the charge point names no car or the car was removed, and then
            // nothing is charged whatever the other states say.
            Thing *car = nullptr;
            if (auto it = th.params.find("car"); it != th.params.end() && it->is_string())
                for (auto &c : _things)
                    if (c.key == it->get<std::string>())
                        car = &c;
            bool plugged = state_bool(th, "pluggedIn", false);
            int phases = static_cast<int>(num(th.params, "phases", 3));
            if (has_state(th, "desiredPhaseCount"))
                phases = std::clamp(static_cast<int>(state_num(th, "desiredPhaseCount", phases)), 1, phases);
            double current = state_num(th, "maxChargingCurrent", 0);
            bool charging = false;
            if (car && plugged && state_bool(th, "power", false)) {
                // Charge point and car must both have a phase for it to be used. At 16 A a
                // single-phase car draws 16 * 230 = 3680 W from a charge point that gives a
                // three-phase car 11040 W.
                phases = std::min(phases, static_cast<int>(state_num(*car, "phaseCount", 3)));
                double cap_wh = state_num(*car, "capacity", 60) * 1000.0;
                // The car stops by itself at its limit: 80 percent of 60 kWh are 48000 Wh. The
                // small margin keeps rounding from leaving it charging for ever just below. A
                // current under the car's minimum means no charging at all, not slow charging.
                double limit = num(car->params, "chargeLimitPercent", 100.0) / 100.0 * cap_wh;
                charging = car->soc_wh < limit - 1e-6 && current >= state_num(*car, "minChargingCurrent", 6);
            }
            th.power_w = charging ? current * phases * VOLTS : 0.0;
            put(th, "charging", charging);
            // Some charge points report the phases in use, none while the car draws nothing ("phasesWhileIdle": 0).
            put(th, "phaseCount", charging ? phases : static_cast<int>(num(th.params, "phasesWhileIdle", phases)));
            put(th, "currentPower", static_cast<long long>(std::llround(th.power_w)));
            break;
        }
        default:
            break;
        }
        // Batteries and PV are left out here. They are added to the balance further down, once the
        // consumption they respond to is complete.
        if (th.kind == ThingKind::Switch || th.kind == ThingKind::HeatPump || th.kind == ThingKind::HeatingRod ||
            th.kind == ThingKind::ChargePoint)
            consumption += th.power_w;
    }

    // PV with production limits.
    std::vector<std::pair<Thing *, double>> pv_available;
    double factor = pv_factor(t);
    for (auto &th : _things) {
        if (th.kind != ThingKind::PV)
            continue;
        // What the sun would allow, 5 kWp at a factor of 0.5 giving 2500 W. It is kept apart from
        // the limited output, as the difference is what _integrate counts as curtailed. A negative
        // limit is read as 0, so an inverter cannot become a consumer.
        double avail = num(th.params, "kWp", 5.0) * 1000.0 * factor * num(th.params, "factor", 1.0);
        double p = avail;
        if (state_bool(th, "activateLpp", false))
            p = std::min(p, std::max(0.0, state_num(th, "powerLimitProducer", p)));
        pv_available.emplace_back(&th, avail);
        th.power_w = -p;
        production += p;
    }

    // Battery: forced power when enabled, else it covers the household's balance by itself.
    for (auto &th : _things) {
        if (th.kind != ThingKind::Battery)
            continue;
        double charge_max = num(th.params, "maxChargeW", 5000.0);
        double discharge_max = num(th.params, "maxDischargeW", 5000.0);
        // Three cases: a forced power, else covering the balance, else rest. With 3000 W of PV and
        // 1000 W of load the target is +2000 W, charging. Several batteries take turns: each one's
        // power enters the balance below, so the next sees what is left.
        double target;
        if (state_bool(th, "enableForcePower", false) && has_state(th, "forcePower"))
            target = state_num(th, "forcePower", 0);
        else if (flag(th.params, "selfConsumption", true))
            target = production - consumption;
        else
            target = 0;
        target = std::clamp(target, -discharge_max, charge_max);
        // The limit concerns drawing from the grid side, so it bounds charging. A discharge is
        // negative and passes a limit of 0 or more unchanged.
        if (state_bool(th, "activateLpc", false))
            target = std::min(target, state_num(th, "powerLimitConsumer", charge_max));
        double cap_wh = state_num(th, "capacity", 10.0) * 1000.0;
        double max_soc = state_bool(th, "activateMaxSoC", false) ? state_num(th, "setMaxSoC", 100) : 100.0;
        double min_soc = num(th.params, "minSocPercent", 5.0);
        // A full battery may still discharge and an empty one may still charge; only the direction
        // that would pass the bound is stopped. With setMaxSoC 80 and 10 kWh charging ends at 8000
        // Wh, and the default reserve of 5 percent ends discharging at 500 Wh. The margin absorbs
        // rounding in the summed charge.
        if (target > 0 && th.soc_wh >= std::min(max_soc, 100.0) / 100.0 * cap_wh - 1e-6)
            target = 0;
        if (target < 0 && th.soc_wh <= min_soc / 100.0 * cap_wh + 1e-6)
            target = 0;
        th.power_w = target;
        if (target > 0)
            consumption += target;
        else
            production += -target;
    }

    // Export limits curtail the inverters that carry one.
    for (auto &[pv, avail] : pv_available) {
        if (!state_bool(*pv, "enableExportLimit", false))
            continue;
        // With 500 W consumed, 5000 W produced and a limit of 1000 W the grid stands at -4500 W.
        // The cut is 3500 W and leaves -1000 W. It cannot exceed the inverter's own output, so a
        // battery feeding in is not held back. A second inverter with a limit sees the balance
        // after the first cut.
        double limit = std::max(0.0, state_num(*pv, "exportLimit", 0));
        double grid = consumption - production;
        if (grid < -limit) {
            double cut = std::min(-pv->power_w, -limit - grid);
            pv->power_w += cut;
            production -= cut;
        }
    }
    // Written after all cuts, so the shown power is the final one. It is negative while the
    // inverter produces.
    for (auto &[pv, avail] : pv_available) {
        pv->pv_available_w = avail;
        put(*pv, "currentPower", pv->power_w);
    }

    double grid = consumption - production;
    pic.consumption_w = consumption;
    pic.production_w = production;
    pic.grid_w = grid;
    _picture = pic;

    // The balance is final here, so the meters can be set. Charge points and inverters have had
    // their currentPower written above and are not repeated.
    for (auto &th : _things) {
        switch (th.kind) {
        case ThingKind::GridMeter:
            // A sub-meter reads the things it measures; the grid connection meter reads the balance.
            if (auto m = th.params.find("measures"); m != th.params.end() && m->is_array()) {
                // Other grid meters are left out of the sum, so it cannot hang on the order of the
                // meters. A sub-meter only reads: its power does not enter the balance.
                double sum = 0;
                for (auto &key : *m)
                    for (auto &other : _things)
                        if (key.is_string() && other.key == key.get<std::string>() &&
                            other.kind != ThingKind::GridMeter)
                            sum += other.power_w;
                th.power_w = sum;
            } else {
                th.power_w = grid;
            }
            put(th, "currentPower", th.power_w);
            for (const char *n : {"currentPowerPhaseA", "currentPowerPhaseB", "currentPowerPhaseC"})
                put(th, n, th.power_w / 3.0);
            // The load is taken as spread evenly over three phases: 6900 W are 2300 W per phase
            // and 10 A. Feeding in gives negative currents.
            for (const char *n : {"currentPhaseA", "currentPhaseB", "currentPhaseC"})
                put(th, n, th.power_w / 3.0 / VOLTS);
            break;
        case ThingKind::Battery:
        case ThingKind::Switch:
        case ThingKind::HeatPump:
        case ThingKind::HeatingRod:
            put(th, "currentPower", th.power_w);
            break;
        default:
            break;
        }
    }
}

// Counts the powers of the last _compute as constant over dt seconds, so a _compute for the step's
// start must come before it. 1000 W for 360 s are 100 Wh. It changes no power itself, apart from
// moving the heat pump's ramp.
void Household::_integrate(double dt) {
    const double h = dt / 3600.0;
    Figures &f = _figures;
    f.simulated_s += dt;
    f.base_load_wh += _picture.base_load_w * h;
    double grid = _picture.grid_w;
    // Import and export are kept in two sums and not set off against each other, as a real meter
    // does: an hour of 1 kW in and an hour of 1 kW out show 1 kWh on each side.
    if (grid > 0)
        f.grid_import_wh += grid * h;
    else
        f.grid_export_wh += -grid * h;
    f.max_grid_import_w = std::max(f.max_grid_import_w, grid);
    f.max_grid_export_w = std::max(f.max_grid_export_w, -grid);
    // The meter must read what the things draw and give, summed on their own.
    double sum = _picture.base_load_w;
    // Meters would count the same energy twice, and a car's draw is already in its charge point's
    // power.
    for (auto &th : _things)
        if (th.kind != ThingKind::GridMeter && th.kind != ThingKind::Car)
            sum += th.power_w;
    f.max_balance_error_w = std::max(f.max_balance_error_w, std::fabs(grid - sum));

    for (auto &th : _things) {
        double p = th.power_w;
        switch (th.kind) {
        case ThingKind::GridMeter: {
            if (p > 0)
                th.energy_in_wh += p * h;
            else
                th.energy_out_wh += -p * h;
            put(th, "totalEnergyConsumed", th.energy_in_wh / 1000.0);
            put(th, "totalEnergyProduced", th.energy_out_wh / 1000.0);
            // Divided by 3000 to do two things at once: Wh to kWh, and a third for each phase.
            for (const char *n : {"energyConsumedPhaseA", "energyConsumedPhaseB", "energyConsumedPhaseC"})
                put(th, n, th.energy_in_wh / 3000.0);
            for (const char *n : {"energyProducedPhaseA", "energyProducedPhaseB", "energyProducedPhaseC"})
                put(th, n, th.energy_out_wh / 3000.0);
            break;
        }
        case ThingKind::PV: {
            th.energy_out_wh += -p * h;
            f.pv_wh += -p * h;
            // p is negative, so the sum is the power available less the power given: 4000 W
            // available and -1500 W leave 2500 W curtailed. The floor of 0 keeps rounding from
            // counting backwards.
            f.pv_curtailed_wh += std::max(0.0, th.pv_available_w + p) * h;
            f.device_wh[th.id] += -p * h;
            put(th, "totalEnergyProduced", th.energy_out_wh / 1000.0);
            break;
        }
        case ThingKind::Battery: {
            double cap_wh = state_num(th, "capacity", 10.0) * 1000.0;
            double eff = num(th.params, "efficiency", 1.0);
            if (p > 0) {
                th.energy_in_wh += p * h;
                f.battery_charge_wh += p * h;
                // The whole loss is taken while charging: at an efficiency of 0.9, 1000 Wh drawn
                // store 900 Wh. Discharging takes from the store exactly what it gives. The
                // figures count the energy at the battery's terminals, not the stored energy.
                th.soc_wh += p * h * eff;
            } else {
                th.energy_out_wh += -p * h;
                f.battery_discharge_wh += -p * h;
                th.soc_wh += p * h;
            }
            // A step may run a little past full or empty, since _compute looks at the bounds only
            // at its start. The clamp takes the excess back.
            th.soc_wh = std::clamp(th.soc_wh, 0.0, cap_wh);
            f.device_wh[th.id] += p * h; // net charged
            long long level = cap_wh > 0 ? std::llround(th.soc_wh / cap_wh * 100.0) : 0;
            put(th, "batteryLevel", level);
            put(th, "batteryCritical", level < 5);
            break;
        }
        case ThingKind::HeatPump:
            if (has_state(th, "actualPvSurplus")) {
                double target = th.hp_target_w;
                // The most the power may move in this step: at 100 W per second a pump going from
                // 0 to 1500 W needs 15 s. The energy below still uses p, the power that held
                // during the step; the new value takes effect at the next _compute.
                double ramp = num(th.params, "rampWPerS", 100.0) * dt;
                th.hp_power_w += std::clamp(target - th.hp_power_w, -ramp, ramp);
            }
            [[fallthrough]];
        case ThingKind::Switch:
        case ThingKind::HeatingRod:
            th.energy_in_wh += p * h;
            f.device_wh[th.id] += p * h;
            put(th, "totalEnergyConsumed", th.energy_in_wh / 1000.0);
            break;
        case ThingKind::ChargePoint: {
            th.energy_in_wh += p * h;
            f.device_wh[th.id] += p * h;
            put(th, "totalEnergyConsumed", meter_reading_kwh(th));
            if (p > 0 && th.params.contains("car")) {
                for (auto &car : _things) {
                    if (car.key != th.params["car"].get<std::string>())
                        continue;
                    // The car stores 90 percent of what the charge point draws by default: an hour
                    // at 11040 W adds 9936 Wh. The meter above counts the full draw. The level
                    // comes from the charge, so it replaces one that an action wrote to the car.
                    double cap_wh = state_num(car, "capacity", 60) * 1000.0;
                    car.soc_wh = std::min(cap_wh, car.soc_wh + p * h * num(car.params, "chargingEfficiency", 0.9));
                    // Rounded, as the battery's and as the daemon estimates it.
                    long long level = cap_wh > 0 ? std::llround(car.soc_wh / cap_wh * 100.0) : 0;
                    put(car, "batteryLevel", std::min(level, 100LL));
                    put(car, "batteryCritical", level < 10);
                }
            }
            break;
        }
        default:
            break;
        }
    }
}

void Household::_sample_power_logs(double from, double to) {
    // One sample per whole minute passed in (from, to].
    double first = std::floor(from / 60.0) * 60.0 + 60.0;
    for (double m = first; m <= to; m += 60.0)
        for (auto &th : _things) {
            auto it = th.states.find("currentPower");
            if (it == th.states.end() || !it->is_number())
                continue;
            auto &log = _power_logs[th.id];
            log.emplace_back(m, it->get<double>());
            // The oldest samples go first. A thing without a currentPower state, such as a car,
            // gets no log at all.
            if (log.size() > POWER_LOG_KEEP)
                log.erase(log.begin(), log.begin() + static_cast<long>(log.size() - POWER_LOG_KEEP));
        }
}

void Household::step_to(double t) {
    // Every change of a state or parameter recomputes the powers at once, so a call at the same
    // instant has nothing to do.
    if (!(t > _t))
        return;
    // The clock is taken to each event before it is applied, so the powers before it count up to
    // that very second. In one call from 12:00 to 13:00 an event at 12:30 splits the hour in
    // halves. An event no later than the present time is applied without moving the clock.
    while (_next_event < _events.size() && _events[_next_event].at <= t) {
        const TimedEvent &e = _events[_next_event++];
        _advance(e.at);
        _apply_event(e);
    }
    _advance(t);
}

void Household::_advance(double t) {
    if (!(t > _t))
        return;
    while (_t < t) {
        double left = t - _t;
        // The step is chosen anew each round from the time left, so a long jump goes coarsely at
        // first and finely at its end. Eight hours take 120 steps of 60 s, 1800 of 10 s and 3600
        // of 1 s. Control reacting after the jump thus finds a finely computed state.
        double step = left > 6 * 3600.0 ? 60.0 : left > 3600.0 ? 10.0 : 1.0;
        double dt = std::min(step, left);
        // The order within a step is fixed: powers for its start, the picture of them, the energy
        // they make, then the clock, the samples and, in a new slot, the prices. Integrating first
        // would count the powers of the step before.
        _compute(_t);
        if (_keep_pictures && _pictures.size() < PICTURES_KEEP)
            _pictures.push_back(_picture);
        _integrate(dt);
        double before = _t;
        // The last step sets the clock to t itself. Adding dt could miss it by a rounding error
        // and leave a tiny step over.
        _t = (dt == left) ? t : _t + dt;
        _sample_power_logs(before, _t);
        if (std::floor(before / SLOT_S) != std::floor(_t / SLOT_S))
            _publish_prices(_t);
    }
    // The loop's last computation was for the start of the last step, so the states are brought up
    // to the new time before anyone reads them.
    _compute(_t);
}

Json Household::power_logs_answer(const std::vector<std::string> &thing_ids, double from, std::optional<double> to,
                                  const std::string &sample_rate) const {
    static const std::map<std::string, double> RATES = {{"SampleRate1Min", 60},    {"SampleRate15Mins", 900},
                                                        {"SampleRate1Hour", 3600}, {"SampleRate3Hours", 10800},
                                                        {"SampleRate1Day", 86400}, {"SampleRate1Week", 604800}};
    auto rate = RATES.find(sample_rate);
    if (rate == RATES.end())
        throw HubRequestError("Invalid sample rate: " + sample_rate);
    // Without an end the range goes up to the simulated present, not to the computer's clock.
    double end = to.value_or(_t);
    if (end < from)
        throw HubRequestError("Invalid time range: \"to\" lies before \"from\"");
    struct Entry {
        double ts;
        std::size_t order;
        std::string id;
        double power;
    };
    std::vector<Entry> entries;
    for (std::size_t i = 0; i < thing_ids.size(); ++i) {
        // An id without samples, an unknown one included, adds no entries and raises no error.
        auto it = _power_logs.find(thing_ids[i]);
        if (it == _power_logs.end())
            continue;
        // Averages per bucket of the sample rate; the minute rate passes the samples as they are.
        std::map<double, std::pair<double, int>> buckets;
        for (auto &[ts, p] : it->second) {
            // Both ends of the range belong to it.
            if (ts < from || ts > end)
                continue;
            // Buckets start at multiples of the rate since the epoch: at 15 minutes a sample at
            // 1740 s falls into the bucket at 900 s. Buckets of a day therefore follow UTC and not
            // local midnight. The range cuts the samples, so a first or last bucket may average
            // fewer of them, yet carries the bucket's own start as its time.
            double b = std::floor(ts / rate->second) * rate->second;
            auto &acc = buckets[b];
            acc.first += p;
            acc.second += 1;
        }
        for (auto &[b, acc] : buckets)
            entries.push_back({b, i, thing_ids[i], acc.first / acc.second});
    }
    // Sorted by time across all things, and within one time in the order in which the caller named
    // them.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry &a, const Entry &b) { return a.ts != b.ts ? a.ts < b.ts : a.order < b.order; });
    Json list = Json::array();
    for (auto &e : entries)
        list.push_back(Json{{"thingId", e.id}, {"timestamp", static_cast<long long>(e.ts)}, {"currentPower", e.power}});
    return Json{{"thingPowerLogEntries", list}};
}

} // namespace quellis::sim

#pragma once
// The full household arranged so that a few cycles in the daemon holds every device it can hand back: the battery
// forced to charge and the SG-Ready heat pump raised by a price below their thresholds, a second heat pump (key
// "heatpump_pv") told the PV surplus, the heating rod under the daemon's control and the car charging.
#include "sim/cloud_services.hpp"
#include "sim/sim_hub.hpp"

#include <map>
#include <string>

namespace quellis::testing {

inline Json engaged_household() {
    Json doc = sim::load_scenario("full_household");
    Json &things = doc["things"];
    things["battery"]["config"]["priceThreshold"] = 100.0;
    things["heatpump"]["config"]["optimizationMode"] = "OptimizationModeDynamicPricing";
    things["heatpump"]["config"]["priceThreshold"] = 100.0;
    Json pv_heat_pump = things["heatpump"];
    pv_heat_pump["name"] = "PV-surplus heat pump";
    pv_heat_pump["interfaces"] = Json::array({"heatpump", "pvsurplusheatpump", "smartmeterconsumer"});
    pv_heat_pump["states"] = Json::object();
    pv_heat_pump.erase("levelPowerW");
    pv_heat_pump["config"]["optimizationMode"] = "OptimizationModePVSurplus";
    things["heatpump_pv"] = pv_heat_pump;
    // The PV-surplus heat pump first in the user's priority list: it is told the surplus while the car charges.
    doc["emsConfiguration"]["pvSurplusPriolist"] =
        Json::array({Json{{"thingId", sim::SimHub(doc).id_of("heatpump_pv")}, {"locked", false}}});
    return doc;
}

// A state of a thing, by the thing's scenario key.
struct EngagedState {
    const char *thing;
    const char *state;
};

// The states a running daemon engages in that household.
inline constexpr EngagedState ENGAGED_STATES[] = {{"battery", "enableForcePower"},
                                                  {"heatpump", "sgReadyMode"},
                                                  {"heatpump_pv", "actualPvSurplus"},
                                                  {"heatingrod", "activateControlConsumer"},
                                                  {"wallbox", "power"}};

// What the controllers' clean-ups leave in them, by "thing.state".
inline std::map<std::string, Json> released_states() {
    return {{"battery.enableForcePower", false},
            {"heatpump.sgReadyMode", "Low"},
            {"heatpump_pv.actualPvSurplus", 0.0},
            {"heatingrod.activateControlConsumer", false},
            {"wallbox.power", false}};
}

} // namespace quellis::testing

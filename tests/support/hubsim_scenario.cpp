#include "support/hubsim_scenario.hpp"

#include "hubkit/hub_link.hpp"
#include "sim/cloud_services.hpp"

#include <fstream>

namespace quellis::testing {

std::vector<std::string> hubsim_scenario_args(const std::filesystem::path &file, const hubkit::Json &scenario,
                                              const std::vector<std::string> &extra) {
    std::ofstream(file) << scenario.dump();
    std::vector<std::string> args{"--scenario", file.string(), "--report-every", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

std::map<std::string, std::string> sim_thing_ids(hubkit::HubLink &control) {
    std::map<std::string, std::string> ids;
    const hubkit::Json things = control.call("sim.things", hubkit::Json::object());
    for (const auto &thing : things.at("things"))
        ids[thing.at("key").get<std::string>()] = thing.at("id").get<std::string>();
    return ids;
}

hubkit::Json limited_noon(const LimitedNoon &noon) {
    hubkit::Json doc = quellis::sim::load_scenario("full_household");
    hubkit::Json &things = doc["things"];
    things["pv"]["config"]["controllableLocalSystem"] = true;
    things["battery"]["selfConsumption"] = false;
    things["battery"]["states"]["batteryLevel"] = 95;
    things["wallbox"]["pluggedIn"] = false;
    things["car"]["states"]["pluggedIn"] = false;
    things["gridop"]["states"]["isLppActive"] = noon.lpp_active;
    things["gridop"]["states"]["lppValue"] = noon.lpp_w;
    return doc;
}

} // namespace quellis::testing

#pragma once
// A household of a test's own for quellis-hubsim, and the ids of its things, for end-to-end tests:
//
//   sim = std::make_unique<HubsimProcess>(hubsim_scenario_args(tmp / "scenario.json", doc, {"--sun-hour", "12"}));
//   control = std::make_unique<HubLink>("127.0.0.1", sim->port());
//   ids = sim_thing_ids(*control);                    // "wallbox" -> its hub thing id
#include "hubkit/hub_client.hpp"
#include "sim/limit_timeline.hpp"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace hubkit {
class HubLink;
}

namespace quellis::testing {

// Writes `scenario` to `file` and answers the simulator's arguments that run it without the periodic figures
// ("--scenario <file> --report-every 0"), followed by `extra`.
std::vector<std::string> hubsim_scenario_args(const std::filesystem::path &file, const hubkit::Json &scenario,
                                              const std::vector<std::string> &extra = {});

// The hub thing id of every scenario key, as the simulator lists its things ("sim.things").
std::map<std::string, std::string> sim_thing_ids(hubkit::HubLink &control);

// The night household under a consumption limit, made by the simulator (sim/limit_timeline.hpp).
using sim::limited_night;
using sim::LimitedNight;

} // namespace quellis::testing

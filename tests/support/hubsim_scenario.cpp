/*
 * Turns a scenario document into a file with the arguments that load it, and asks a running
 * simulator which hub id each scenario key got.
 */
#include "support/hubsim_scenario.hpp"

#include "hubkit/hub_link.hpp"

#include <fstream>

namespace quellis::testing {

std::vector<std::string> hubsim_scenario_args(const std::filesystem::path &file, const hubkit::Json &scenario,
                                              const std::vector<std::string> &extra) {
    // The temporary stream closes with this statement, so the document is flushed before the
    // arguments are returned.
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

} // namespace quellis::testing

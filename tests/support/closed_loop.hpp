#pragma once
// The whole daemon, start-up sequence and main loop, against an in-process simulated household on the stepping
// clock: the household's devices follow what the daemon writes and show on the grid meter, so the daemon sees its
// own decisions come back in the surplus.
//
//   ClosedLoop loop(doc, SOLAR_NOON);                    // a scenario document, the start time
//   loop.pv_for_export(1000, 500);                       // the PV that leaves 1 kW over a 500 W base load
//   CycleScript script(*loop.clock, *loop.hub);
//   script.step(0).check(watch);                         // the first cycle, then one row per cycle
//   loop.run(script);
#include "quellis/platform/clock.hpp"
#include "quellis/signals.hpp"
#include "quellis/startup.hpp"
#include "sim/household.hpp"
#include "sim/sim_hub.hpp"
#include "support/cycle_script.hpp"
#include "support/ems_sim.hpp"
#include "support/scoped_tz.hpp"
#include "support/stepping_clock.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quellis::testing {

// The full household with only the grid meter, the PV and the things named by their scenario keys, a flat base load
// and no clouds; the priority lists are left to the daemon (its default list, with the hub's own list empty).
inline Json trimmed_household(const std::vector<std::string> &keep, double base_load_w) {
    Json doc = sim::Household::load_scenario_file(sim::Household::scenario_path("full_household"));
    Json things = Json::object();
    for (const auto &[key, thing] : doc["things"].items())
        if (key == "grid" || key == "pv" || std::find(keep.begin(), keep.end(), key) != keep.end())
            things[key] = thing;
    doc["things"] = things;
    doc["site"]["baseLoadW"] = base_load_w;
    doc["site"]["baseLoadProfile"] = std::vector<double>(24, 1.0);
    doc["site"]["cloudVariability"] = 0.0;
    return doc;
}

struct ClosedLoop {
    ScopedTZ tz;
    std::shared_ptr<SteppingClock> clock;
    ScopedClock guard;
    TempDir pv_forecast_cache{"closed-loop"};
    std::unique_ptr<sim::SimHub> hub;

    ClosedLoop(const Json &scenario, double t0) : clock(std::make_shared<SteppingClock>(t0)), guard(clock) {
        forget_stateful_signal_data();
        hub = std::make_unique<sim::SimHub>(scenario);
        // Runs of hours of cycles: the pauses are not kept.
        clock->keep_sleeps = false;
    }
    ~ClosedLoop() { forget_stateful_signal_data(); }
    ClosedLoop(const ClosedLoop &) = delete;
    ClosedLoop &operator=(const ClosedLoop &) = delete;

    // Sets the PV so that the household, drawing `base_load_w` alone, exports `export_w` at the present sun (a
    // negative export: it draws that much).
    void pv_for_export(double export_w, double base_load_w) {
        hub->with_household([&](sim::Household &h) {
            const sim::Thing &pv = *h.find_by_key("pv");
            const double full_w = pv.params.value("kWp", 5.0) * 1000.0 * h.pv_factor(h.time());
            h.set_param(pv.id, "factor", export_w > -base_load_w ? (export_w + base_load_w) / full_w : 0.0);
        });
    }
    // A number state of a thing, by its scenario key, as the household shows it now.
    double state(const std::string &key, const std::string &state_name = "currentPower") {
        double value = 0;
        hub->with_household(
            [&](sim::Household &h) { value = h.find_by_key(key)->states.at(state_name).get<double>(); });
        return value;
    }

    // Runs the script's rows through quellisd's start-up sequence (connect, wait for the use cases, every device and
    // controller the household's configuration calls for) and its main loop.
    void run(CycleScript &script) {
        const Args args = in_process_args();
        const RunnerHooks hooks = in_process_hooks(*hub, pv_forecast_cache.str());
        script.run([&] { runner(args, hooks); });
    }
};

} // namespace quellis::testing

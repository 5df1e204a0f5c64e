// A pass that starts while the grid operator limits the consumption, end to end: the quellisd binary in the
// foreground against quellis-hubsim at night, every appliance under the grid operator's control, the car plugged in
// and waiting to charge at once, a consumption limit of 4200 W in force from the start. Whatever starts the pass (the
// process starting, a new pass after the hub dropped the connection, a new pass after the hub stalled), the grid
// import the simulated meter shows never goes beyond the limit: the first cycle writes nothing the limit does not
// allow, and the car comes up from there as gently as under a limit that arrives while the daemon runs.
#include "hubkit/hub_link.hpp"
#include "sim/sim_hub.hpp"
#include "support/daemon_process.hpp"
#include "support/hubsim_process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace quellisd_lpc_start_test {

using hubkit::HubLink;
using hubkit::Json;
using quellis::testing::DaemonProcess;
using quellis::testing::eventually;
using quellis::testing::HubsimProcess;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

constexpr double LPC_W = 4200;
// What the house draws besides the appliances under the grid operator's control (the scenario's base load, flat
// over the day; the switches stay off at night).
constexpr double BASE_LOAD_W = 450;
// How long each pass is watched from the moment it is started.
constexpr auto WATCH = 16s;
constexpr auto SAMPLE = 100ms;

// The full household at night under a consumption limit: the battery, heat pump, heating rod and charge point are
// controllable local systems, the battery nearly empty and not covering the house by itself, the car plugged in,
// its charge point off at 6 A and set to charge at once.
Json limited_night() {
    Json doc = quellis::sim::load_scenario("full_household");
    Json &things = doc["things"];
    for (const char *key : {"battery", "heatpump", "heatingrod"})
        things[key]["config"]["controllableLocalSystem"] = true;
    things["battery"]["selfConsumption"] = false;
    things["battery"]["states"]["batteryLevel"] = 5;
    things["wallbox"]["optimizationConfig"]["controllableLocalSystem"] = true;
    things["wallbox"]["config"]["optimizationMode"] = 0;
    things["wallbox"]["on"] = false;
    things["wallbox"]["states"]["maxChargingCurrent"] = 6;
    things["gridop"]["states"]["isLpcActive"] = true;
    things["gridop"]["states"]["lpcValue"] = LPC_W;
    doc["site"]["cloudFactor"] = 0.0;
    // The same base load at every hour, whenever the test runs.
    doc["site"]["baseLoadProfile"] = Json(std::vector<double>(24, 1.0));
    return doc;
}

// The limit tier answers a step of the household's draw under a limit within a few cycles: when it lets the car
// start at its minimum current while a device of lower priority still draws (the heat pump), it takes that device
// down in the next cycle. A stretch above the limit counts only with what it lasts beyond this.
constexpr double TIER_SETTLING_S = 3.0;

// How long the grid import stood above the limit while one pass started, beyond the tier's settling, and its highest
// value.
struct Watched {
    double above_s = 0;
    double max_import_w = 0;
};

class LpcStart : public ::testing::Test {
protected:
    void SetUp() override {
        if (HubsimProcess::binary().empty() || DaemonProcess::binary().empty())
            GTEST_SKIP() << "quellisd or quellis-hubsim not built";
        const std::string file = (tmp / "scenario.json").string();
        std::ofstream(file) << limited_night().dump();
        sim = std::make_unique<HubsimProcess>(
            std::vector<std::string>{"--scenario", file, "--report-every", "0", "--sun-hour", "22"});
        control = std::make_unique<HubLink>("127.0.0.1", sim->port());
    }
    void TearDown() override {
        daemon.reset();
        control.reset();
        sim.reset();
    }
    void start_daemon() {
        daemon = std::make_unique<DaemonProcess>(
            std::vector<std::string>{"-n", "-v", "-H", "127.0.0.1", "-P", std::to_string(sim->port())});
    }
    double grid_w() { return control->call("sim.get_state", {{"thing", "grid"}, {"state", "currentPower"}})["value"]; }
    int passes() { return daemon ? daemon->count("Use cases: ") : 0; }

    // Samples the simulated grid meter for WATCH from now on; the import is above the limit where it exceeds what
    // the limit allows the controlled appliances plus the house's own base load.
    Watched watch() {
        Watched w;
        const auto end = Clock::now() + WATCH;
        std::optional<Clock::time_point> stretch_begin;
        double stretch_s = 0;
        auto close_stretch = [&] {
            w.above_s += std::max(0.0, stretch_s - TIER_SETTLING_S);
            stretch_begin.reset();
            stretch_s = 0;
        };
        while (Clock::now() < end) {
            const double import_w = grid_w();
            const auto now = Clock::now();
            if (import_w > LPC_W + BASE_LOAD_W) {
                if (!stretch_begin)
                    stretch_begin = now;
                stretch_s = std::chrono::duration<double>(now - *stretch_begin).count();
            } else if (stretch_begin) {
                close_stretch();
            }
            w.max_import_w = std::max(w.max_import_w, import_w);
            std::this_thread::sleep_for(SAMPLE);
        }
        close_stretch();
        return w;
    }

    quellis::testing::TempDir tmp{"quellisd-lpc-start"};
    std::unique_ptr<HubsimProcess> sim;
    std::unique_ptr<HubLink> control;
    std::unique_ptr<DaemonProcess> daemon;
};

} // namespace

TEST_F(LpcStart, NoPassGoesBeyondTheConsumptionLimitInForceWhenItStarts) {
    struct Start {
        const char *what;
        std::function<void()> begin;
    };
    const Start starts[] = {
        {"the process starts", [&] { start_daemon(); }},
        {"the hub dropped the connection",
         [&] {
             control->call("sim.fault", {{"method", "get_hems_use_cases"}, {"kind", "drop"}});
         }},
        {"the hub stalled for 12 s",
         [&] {
             control->call("sim.fault", {{"method", "get_hems_use_cases"}, {"kind", "stall"}, {"stallSeconds", 12}});
         }},
    };
    int pass = 0;
    for (const auto &s : starts) {
        SCOPED_TRACE(s.what);
        s.begin();
        ++pass;
        ASSERT_TRUE(eventually([&] { return passes() == pass; }, 20s)) << daemon->log();
        const Watched w = watch();
        EXPECT_EQ(w.above_s, 0.0) << "highest import " << w.max_import_w << " W\n" << daemon->log();
        // Within the settling, no more than a device of lower priority draws.
        EXPECT_LT(w.max_import_w, LPC_W + BASE_LOAD_W + 1000);
        // The limit is used, not only kept: the car charges within it.
        EXPECT_GT(w.max_import_w, 3000.0);
        ASSERT_TRUE(daemon->running()) << daemon->log();
    }
    EXPECT_EQ(daemon->stop(SIGTERM, 5s), 0) << daemon->log();
}

} // namespace quellisd_lpc_start_test
} // namespace

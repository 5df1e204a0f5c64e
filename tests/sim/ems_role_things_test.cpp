// The household's roles that the hub names in a setting of its own (the grid meter, the grid operator's device), in a
// pass against the simulated household in process: a configured thing the hub does not list is no fault of the pass,
// which runs without it, says so at a slow pace, and takes it up once the hub has it.
#include "quellis/startup.hpp"
#include "sim/limit_timeline.hpp"
#include "sim/sim_hub.hpp"
#include "support/ems_sim.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_tz.hpp"
#include "support/stepping_clock.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace {
namespace ems_role_things_test {

using namespace quellis;
using quellis::sim::SimHub;
using quellis::testing::LogCapture;
using quellis::testing::SteppingClock;

// 2026-06-21 10:00 local summer time (the household's sky is overcast: no PV).
constexpr double T0 = 1782028800.0;

// Ends a run from inside the daemon's pauses.
struct Stop {};

struct EmsRoleThingsTest : ::testing::Test {
    void SetUp() override { forget_stateful_signal_data(); }
    void TearDown() override {
        clock->on_sleep = nullptr;
        forget_stateful_signal_data();
    }

    quellis::testing::ScopedTZ tz;
    std::shared_ptr<SteppingClock> clock = std::make_shared<SteppingClock>(T0);
    ScopedClock guard{clock};
    std::unique_ptr<SimHub> hub;
    quellis::testing::TempDir state_dir{"role-things"};

    RunnerHooks runner_hooks() { return quellis::testing::in_process_hooks(*hub, state_dir.str()); }
    Args args() { return quellis::testing::in_process_args(); }
};

// The grid operator's device or the grid meter, which the hub names in a setting of its own, missing on the hub: the
// pass runs without it, says so when it starts and every 5 minutes while it lasts, and takes the thing up within a
// cycle once the hub has it (the setting mended, or the thing listed late), keeping the consumption limit from then on
// in the same pass.
TEST_F(EmsRoleThingsTest, AMissingThingOfAHouseholdRoleIsSaidEveryFiveMinutesAndTakenUpOnceTheHubHasIt) {
    struct Case {
        const char *what;
        const char *thing;   // scenario key
        const char *setting; // the hub's setting that names it
        bool listed_late;    // else the setting names another thing until it is mended
        double missing_s;    // so long
        int said;            // so often said meanwhile: at 0, 5, 10 ... minutes
    };
    const Case cases[] = {
        {"the grid operator's device, its id mended", "gridop", "gridSupportThingId", false, 720, 3},
        {"the grid operator's device, listed late", "gridop", "gridSupportThingId", true, 20, 1},
        {"the grid meter, its id mended", "grid", "rootMeterThingId", false, 20, 1},
        {"the grid meter, listed late", "grid", "rootMeterThingId", true, 320, 2},
    };
    constexpr double ALLOWED_W = 4200 + 450; // the limit and the house's base load
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const Json doc = quellis::sim::limited_night({});
        hub = std::make_unique<SimHub>(doc);
        forget_stateful_signal_data();
        const Json named = hub->get_config(c.setting);
        const std::string missing_id = c.listed_late ? hub->id_of(c.thing) : "0badc0de-0000-4000-8000-000000000000";
        Json description = doc["things"][c.thing];
        description["key"] = c.thing;
        if (c.listed_late)
            hub->remove_thing(hub->id_of(c.thing));
        else
            hub->set_config(c.setting, missing_id);
        LogCapture logs;
        int passes = 0;
        std::optional<double> mended_at, kept_from;
        double above_after_kept_s = 0;
        const double start = clock->now();
        RunnerHooks hooks = runner_hooks();
        hooks.before_run = [&](EMS &) { ++passes; };
        clock->on_sleep = [&](double s) {
            if (s != 0.5)
                return;
            const double now = clock->now();
            if (!mended_at && now - start >= c.missing_s) {
                if (c.listed_late)
                    hub->add_thing(description, false);
                else
                    hub->set_config(c.setting, named);
                mended_at = now;
            }
            if (!mended_at)
                return;
            const double import_w = hub->get_state(hub->id_of("grid"), "currentPower").get<double>();
            if (!kept_from && import_w <= ALLOWED_W)
                kept_from = now;
            else if (kept_from && import_w > ALLOWED_W)
                above_after_kept_s += 0.5;
            if (now - *mended_at >= 60)
                throw Stop{};
        };
        EXPECT_THROW(runner(args(), hooks), Stop);
        clock->on_sleep = nullptr;
        EXPECT_EQ(passes, 1) << "taken up in the same pass";
        const Level level = c.thing == std::string("grid") ? Level::ERROR : Level::WARNING;
        EXPECT_EQ(logs.count(level, "but the hub has no thing of that id"), c.said);
        EXPECT_EQ(logs.count(level, missing_id), c.said);
        EXPECT_EQ(logs.count(Level::INFO, "is taken up"), 1);
        ASSERT_TRUE(kept_from.has_value()) << "the limit is never kept";
        EXPECT_LE(*kept_from - *mended_at, 1.5) << "kept within a few cycles of the mend";
        EXPECT_EQ(above_after_kept_s, 0.0);
    }
}

} // namespace ems_role_things_test
} // namespace

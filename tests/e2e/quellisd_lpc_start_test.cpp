// The grid operator's consumption limit end to end: the quellisd binary in the foreground against quellis-hubsim at
// night, every appliance under the grid operator's control, the car plugged in and waiting to charge at once, a
// consumption limit of 4200 W.
//
// A pass that starts while the limit is in force (the process starting, a new pass after the hub dropped the
// connection, a new pass after the hub stalled) never takes the grid import beyond the limit for longer than one
// cycle: the first cycle writes nothing the limit does not allow, and the car is switched on only into room that is
// free, the room that the appliances of lower priority hold taken from them in the same cycle. A limit that arrives
// while the car charges at full power is met within seconds. A limit that cannot be read as a pass starts (beyond
// what the household can draw) holds every appliance at what it draws.
//
// Each household runs in three forms: the SG-Ready heat pump at "Low", a heat pump limited by its power drawing
// 2500 W for the heating (the car allowed 16 A), and a charge point that reports 0 phases while the car draws
// nothing.
#include "hubkit/hub_link.hpp"
#include "quellis/power_flow_manager/power_flow_constrains.hpp"
#include "sim/sim_hub.hpp"
#include "support/daemon_process.hpp"
#include "support/hubsim_process.hpp"
#include "support/hubsim_scenario.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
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
// The grid import the limit allows: the controlled appliances within the limit plus the house's own base load.
constexpr double ALLOWED_IMPORT_W = LPC_W + BASE_LOAD_W;
// A glitch of the grid operator's box: a value beyond the 55.8 kW the household can draw, within every power bound.
constexpr double GLITCH_W = 99999;
constexpr auto SAMPLE = 100ms;
// A stretch above the limit counts with what it lasts beyond one cycle of the daemon (and one sample): the cycle in
// which a device's write and the household's answer meet.
constexpr double ONE_CYCLE_S = 0.6;
// The daemon's cycle.
constexpr double CYCLE_S = 0.5;

// How the household is laid out around the limit.
struct Form {
    const char *name;
    // A heat pump limited by its power (not SG-Ready) drawing 2500 W for the heating, the car allowed 16 A; else the
    // SG-Ready heat pump at "Low" (500 W) and the car at 6 A.
    bool power_limited_heat_pump;
    // The charge point reports 0 phases while the car draws nothing.
    bool no_phases_while_idle;
};
const Form FORMS[] = {
    {"SgReadyHeatPump", false, false},
    {"PowerLimitedHeatPumpDrawing", true, false},
    {"NoPhasesWhileIdle", false, true},
};

// The household at night under the limit (of `lpc_w`, in force from the start when `lpc_active`), laid out as `form`
// says; the car allowed 16 A beside the power-limited heat pump, else 6 A.
Json limited_night(const Form &form, bool lpc_active, double lpc_w) {
    return quellis::testing::limited_night({.lpc_w = lpc_w,
                                            .lpc_active = lpc_active,
                                            .left_at_a = form.power_limited_heat_pump ? 16 : 6,
                                            .power_limited_heat_pump = form.power_limited_heat_pump,
                                            .no_phases_while_idle = form.no_phases_while_idle});
}

// What the simulated meters showed while one stretch of time was watched.
struct Watched {
    double above_s = 0;   // the grid import above what the limit allows, beyond the tolerance of each stretch
    double longest_s = 0; // the longest stretch above it
    double max_import_w = 0;
    double max_car_w = 0;
    double watched_s = 0;
};

class LpcHousehold : public ::testing::Test {
protected:
    void TearDown() override {
        daemon.reset();
        control.reset();
        sim.reset();
    }
    // Starts the simulated hub with the household; false when the binaries are not built.
    bool start_hub(const Json &doc) {
        if (HubsimProcess::binary().empty() || DaemonProcess::binary().empty())
            return false;
        sim = std::make_unique<HubsimProcess>(
            quellis::testing::hubsim_scenario_args(tmp / "scenario.json", doc, {"--sun-hour", "22"}));
        control = std::make_unique<HubLink>("127.0.0.1", sim->port());
        return true;
    }
    void start_daemon() {
        daemon = std::make_unique<DaemonProcess>(
            std::vector<std::string>{"-n", "-v", "-H", "127.0.0.1", "-P", std::to_string(sim->port())});
    }
    double state(const char *thing, const char *name) {
        return control->call("sim.get_state", {{"thing", thing}, {"state", name}})["value"];
    }
    double grid_w() { return state("grid", "currentPower"); }
    double car_w() { return state("wallbox", "currentPower"); }
    void set_state(const char *thing, const char *name, const Json &value) {
        control->call("sim.set_state", {{"thing", thing}, {"state", name}, {"value", value}});
    }
    int passes() { return daemon ? daemon->count("Use cases: ") : 0; }

    // Samples the simulated meters from now on until `done` says so (asked with the seconds watched and what was
    // seen so far) or `longest` has passed. A stretch of import above what the limit allows counts with what it
    // lasts beyond `tolerance_s`.
    Watched watch(std::chrono::seconds longest, double tolerance_s,
                  const std::function<bool(double, double, const Watched &)> &done) {
        Watched w;
        const auto begin = Clock::now();
        const auto end = begin + longest;
        std::optional<Clock::time_point> stretch_begin;
        double stretch_s = 0;
        double within_since_s = 0; // since when the import has stood within the limit
        auto close_stretch = [&] {
            w.above_s += std::max(0.0, stretch_s - tolerance_s);
            w.longest_s = std::max(w.longest_s, stretch_s);
            stretch_begin.reset();
            stretch_s = 0;
        };
        while (Clock::now() < end) {
            const double import_w = grid_w();
            w.max_car_w = std::max(w.max_car_w, car_w());
            const auto now = Clock::now();
            w.watched_s = std::chrono::duration<double>(now - begin).count();
            if (import_w > ALLOWED_IMPORT_W) {
                if (!stretch_begin)
                    stretch_begin = now;
                stretch_s = std::chrono::duration<double>(now - *stretch_begin).count();
                within_since_s = w.watched_s;
            } else if (stretch_begin) {
                close_stretch();
            }
            w.max_import_w = std::max(w.max_import_w, import_w);
            if (done(w.watched_s, w.watched_s - within_since_s, w))
                break;
            std::this_thread::sleep_for(SAMPLE);
        }
        close_stretch();
        // The figures, for a person comparing runs.
        std::printf(
            "[ watched  ] %.1f s: %.1f s above the limit beyond the tolerance of %.1f s, longest stretch %.1f s, "
            "highest import %.0f W, car up to %.0f W\n",
            w.watched_s, w.above_s, tolerance_s, w.longest_s, w.max_import_w, w.max_car_w);
        return w;
    }

    quellis::testing::TempDir tmp{"quellisd-lpc"};
    std::unique_ptr<HubsimProcess> sim;
    std::unique_ptr<HubLink> control;
    std::unique_ptr<DaemonProcess> daemon;
};

// Watched until the car has charged and the import stood within the limit for a while.
bool car_charged_and_settled(double, double within_s, const Watched &w) {
    return w.max_car_w > 3000 && within_s >= 6.0;
}

class LpcStart : public LpcHousehold, public ::testing::WithParamInterface<Form> {};
class LpcMidRun : public LpcHousehold, public ::testing::WithParamInterface<Form> {};
class LpcUnreadable : public LpcHousehold {};

std::string form_name(const ::testing::TestParamInfo<Form> &info) {
    return info.param.name;
}

void PrintTo(const Form &form, std::ostream *out) {
    *out << form.name;
}

} // namespace

TEST_P(LpcStart, NoPassGoesBeyondTheConsumptionLimitInForceWhenItStarts) {
    if (!start_hub(limited_night(GetParam(), true, LPC_W)))
        GTEST_SKIP() << "quellisd or quellis-hubsim not built";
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
        const Watched w = watch(60s, ONE_CYCLE_S, car_charged_and_settled);
        EXPECT_EQ(w.above_s, 0.0) << "longest stretch " << w.longest_s << " s, highest import " << w.max_import_w
                                  << " W\n"
                                  << daemon->log();
        // Within one cycle, no more than a device of lower priority draws.
        EXPECT_LT(w.max_import_w, ALLOWED_IMPORT_W + 1000);
        // The limit is used, not only kept: the car charges within it.
        EXPECT_GT(w.max_car_w, 3000.0);
        ASSERT_TRUE(daemon->running()) << daemon->log();
    }
    EXPECT_EQ(daemon->stop(SIGTERM, 5s), 0) << daemon->log();
}

TEST_P(LpcMidRun, ALimitArrivingWhileTheCarChargesAtFullPowerIsMetWithinSeconds) {
    if (!start_hub(limited_night(GetParam(), false, LPC_W)))
        GTEST_SKIP() << "quellisd or quellis-hubsim not built";
    start_daemon();
    ASSERT_TRUE(eventually([&] { return car_w() > 10000; }, 40s)) << daemon->log();
    set_state("gridop", "isLpcActive", true);
    // From the moment the limit arrives: every moment above it counts.
    const Watched w = watch(40s, 0.0, [](double, double within_s, const Watched &) { return within_s >= 4.0; });
    EXPECT_GT(w.max_import_w, 11000.0) << "the car charged at full power when the limit arrived";
    // The limit tier takes up to MAX_DOWN_LIMIT off in a cycle: the excess is gone after as many cycles as that needs,
    // plus the cycle that reads the limit and one for the household to show the last write (a sample included).
    const double steps = std::ceil((w.max_import_w - ALLOWED_IMPORT_W) / quellis::pfm::MAX_DOWN_LIMIT);
    EXPECT_LE(w.above_s, (steps + 2) * CYCLE_S) << "highest import " << w.max_import_w << " W\n" << daemon->log();
    ASSERT_TRUE(daemon->running()) << daemon->log();
    EXPECT_EQ(daemon->stop(SIGTERM, 5s), 0) << daemon->log();
}

// A write the hub refuses is no command given: the device still may draw what it shows. The charge point left at
// 16 A is not switched on while it shows 16 A, and no device is raised into room that another was told to give up
// but still holds.
struct Refusal {
    const char *name;
    const Form *form;
    const char *thing;
    const char *state;
};
const Refusal REFUSALS[] = {
    {"ChargePointCurrent", &FORMS[1], "wallbox", "maxChargingCurrent"},
    {"HeatPumpPowerLimit", &FORMS[1], "heatpump", "powerLimitConsumer"},
    {"SgReadyLevel", &FORMS[0], "heatpump", "sgReadyMode"},
};
class LpcRefusedWrite : public LpcHousehold, public ::testing::WithParamInterface<Refusal> {};

TEST_P(LpcRefusedWrite, NothingIsSwitchedOnOrRaisedIntoRoomAWriteTheHubRefusedWasToMake) {
    const Refusal &r = GetParam();
    Json doc = limited_night(*r.form, true, LPC_W);
    // The charge point was left at 16 A, beyond the 6 A the limit allows the car.
    doc["things"]["wallbox"]["states"]["maxChargingCurrent"] = 16;
    if (!start_hub(doc))
        GTEST_SKIP() << "quellisd or quellis-hubsim not built";
    control->call(
        "sim.fault",
        {{"method", "execute_action"}, {"kind", "error"}, {"thing", r.thing}, {"state", r.state}, {"times", 100000}});
    start_daemon();
    ASSERT_TRUE(eventually([&] { return passes() == 1; }, 20s)) << daemon->log();
    const Watched w = watch(30s, ONE_CYCLE_S, [](double, double, const Watched &) { return false; });
    EXPECT_EQ(w.above_s, 0.0) << "longest stretch " << w.longest_s << " s, highest import " << w.max_import_w << " W\n"
                              << daemon->log();
    EXPECT_EQ(w.max_car_w, 0.0) << "the car was switched on into room that was never free";
    EXPECT_LE(w.max_import_w, ALLOWED_IMPORT_W);
    EXPECT_EQ(daemon->count("Charging started"), 0) << "no session for a start that did not happen";
    ASSERT_TRUE(daemon->running()) << daemon->log();
    EXPECT_EQ(daemon->stop(SIGTERM, 5s), 0) << daemon->log();
}

std::string refusal_name(const ::testing::TestParamInfo<Refusal> &info) {
    return info.param.name;
}
INSTANTIATE_TEST_SUITE_P(Refusals, LpcRefusedWrite, ::testing::ValuesIn(REFUSALS), refusal_name);

class LpcCarThatDrawsLater : public LpcHousehold, public ::testing::WithParamInterface<Form> {};

// A car switched on but drawing nothing (charged to its own limit) may begin to draw at any moment: the room its
// current holds is not given to the heat pump, nor is its current raised into room that is free only while it does not
// draw. When it draws again, the household stays within the limit.
TEST_P(LpcCarThatDrawsLater, ACarOnButNotDrawingKeepsItsRoomAndResumesWithinTheLimit) {
    Json doc = limited_night(GetParam(), true, LPC_W);
    // At 40 % the car is beyond its own limit of 30 %: switched on, it draws nothing.
    doc["things"]["car"]["chargeLimitPercent"] = 30;
    if (!start_hub(doc))
        GTEST_SKIP() << "quellisd or quellis-hubsim not built";
    start_daemon();
    ASSERT_TRUE(eventually(
        [&] {
            return control->call("sim.get_state", {{"thing", "wallbox"}, {"state", "power"}})["value"] == true;
        },
        30s))
        << daemon->log();
    Watched w = watch(25s, ONE_CYCLE_S, [](double, double, const Watched &) { return false; });
    EXPECT_EQ(w.above_s, 0.0) << daemon->log();
    EXPECT_LE(state("wallbox", "maxChargingCurrent"), 6.0) << "the current was raised into room the car holds";

    control->call("sim.set_param", {{"thing", "car"}, {"name", "chargeLimitPercent"}, {"value", 100}});
    w = watch(20s, ONE_CYCLE_S, [](double, double, const Watched &) { return false; });
    EXPECT_EQ(w.above_s, 0.0) << "longest stretch " << w.longest_s << " s, highest import " << w.max_import_w << " W\n"
                              << daemon->log();
    EXPECT_GT(w.max_car_w, 3000.0) << "the car charges again";
    EXPECT_EQ(daemon->stop(SIGTERM, 5s), 0) << daemon->log();
}

// A car plugged in while the limit is in force starts at its minimum, whatever the charge point was left at and
// however long it stood idle under the limit; the room it needs is taken from the devices below it only then.
TEST_P(LpcCarThatDrawsLater, ACarPluggedInUnderTheLimitStartsWithinIt) {
    Json doc = limited_night(GetParam(), true, LPC_W);
    doc["things"]["wallbox"]["pluggedIn"] = false;
    doc["things"]["wallbox"]["states"]["maxChargingCurrent"] = 16;
    if (!start_hub(doc))
        GTEST_SKIP() << "quellisd or quellis-hubsim not built";
    start_daemon();
    ASSERT_TRUE(eventually([&] { return passes() == 1; }, 20s)) << daemon->log();
    // Idle, with nothing plugged in: the heat pump keeps what it draws within the limit.
    Watched w = watch(25s, ONE_CYCLE_S, [](double, double, const Watched &) { return false; });
    EXPECT_EQ(w.above_s, 0.0) << daemon->log();
    EXPECT_EQ(daemon->count("Room of"), 0) << "room taken for a charge point with no car\n" << daemon->log();
    if (GetParam().power_limited_heat_pump)
        EXPECT_GE(state("heatpump", "currentPower"), 2400.0) << "the heat pump was cut for nothing";
    else
        EXPECT_NE(control->call("sim.get_state", {{"thing", "heatpump"}, {"state", "sgReadyMode"}})["value"], "Off");

    set_state("wallbox", "pluggedIn", true);
    w = watch(30s, ONE_CYCLE_S, car_charged_and_settled);
    EXPECT_EQ(w.above_s, 0.0) << "longest stretch " << w.longest_s << " s, highest import " << w.max_import_w << " W\n"
                              << daemon->log();
    EXPECT_GT(w.max_car_w, 3000.0) << "the car charges within the limit";
    EXPECT_EQ(daemon->stop(SIGTERM, 5s), 0) << daemon->log();
}

INSTANTIATE_TEST_SUITE_P(Forms, LpcCarThatDrawsLater, ::testing::ValuesIn(FORMS), form_name);

INSTANTIATE_TEST_SUITE_P(Forms, LpcStart, ::testing::ValuesIn(FORMS), form_name);
INSTANTIATE_TEST_SUITE_P(Forms, LpcMidRun, ::testing::ValuesIn(FORMS), form_name);

// The grid operator's device, or the grid meter, that the hub names in a setting of its own is not there when the pass
// starts: the setting names another thing, or the hub lists the thing only later. The pass runs without it (no limit
// can be kept without both) and takes it up within seconds once the hub has it, without a new pass or a restart.
struct LateThing {
    const char *name;
    const char *thing;   // the scenario's key of the thing
    const char *setting; // the hub's setting that names it
    bool listed_late;    // the hub lists the thing late; else the setting names another thing until it is mended
};
const LateThing LATE_THINGS[] = {
    {"GridOperatorsDeviceWrongIdMended", "gridop", "gridSupportThingId", false},
    {"GridOperatorsDeviceListedLate", "gridop", "gridSupportThingId", true},
    {"GridMeterWrongIdMended", "grid", "rootMeterThingId", false},
};
void PrintTo(const LateThing &late, std::ostream *out) {
    *out << late.name;
}
class LpcLateThing : public LpcHousehold, public ::testing::WithParamInterface<LateThing> {};

TEST_P(LpcLateThing, IsTakenUpOnceTheHubHasItAndTheLimitKeptFromThen) {
    const LateThing &late = GetParam();
    const Json doc = limited_night(FORMS[0], true, LPC_W);
    if (!start_hub(doc))
        GTEST_SKIP() << "quellisd or quellis-hubsim not built";
    const Json named = control->call("sim.get_config", {{"member", late.setting}})["value"];
    Json description = doc["things"][late.thing];
    description["key"] = late.thing;
    if (late.listed_late)
        control->call("sim.remove_thing", {{"thing", late.thing}});
    else
        control->call("sim.set_config", {{"member", late.setting}, {"value", "0badc0de-0000-4000-8000-000000000000"}});
    start_daemon();
    // Without it no limit is kept: the car charges at full power.
    ASSERT_TRUE(eventually([&] { return car_w() > 10000; }, 40s)) << daemon->log();
    ASSERT_EQ(daemon->count("but the hub has no thing of that id"), 1) << daemon->log();

    if (late.listed_late)
        control->call("sim.add_thing", {{"thing", description}, {"withConfig", false}});
    else
        control->call("sim.set_config", {{"member", late.setting}, {"value", named}});
    const auto mended = Clock::now();
    ASSERT_TRUE(eventually([&] { return grid_w() <= ALLOWED_IMPORT_W; }, 10s)) << daemon->log();
    const double took_s = std::chrono::duration<double>(Clock::now() - mended).count();
    std::printf("[ %s ] the limit kept %.1f s after the hub had the thing\n", late.name, took_s);
    EXPECT_LT(took_s, 4.0) << daemon->log();
    const Watched w = watch(15s, ONE_CYCLE_S, [](double, double, const Watched &) { return false; });
    EXPECT_EQ(w.above_s, 0.0) << "highest import " << w.max_import_w << " W\n" << daemon->log();
    EXPECT_GT(w.max_car_w, 3000.0) << "the car charges within the limit";
    EXPECT_EQ(passes(), 1) << "taken up without a new pass\n" << daemon->log();
    EXPECT_EQ(daemon->count("is taken up"), 1) << daemon->log();
    EXPECT_EQ(daemon->stop(SIGTERM, 5s), 0) << daemon->log();
}

INSTANTIATE_TEST_SUITE_P(Things, LpcLateThing, ::testing::ValuesIn(LATE_THINGS),
                         [](const ::testing::TestParamInfo<LateThing> &info) { return std::string(info.param.name); });

TEST_F(LpcUnreadable, ALimitBeyondTheHouseholdsBoundAtTheStartHoldsEveryApplianceAtItsDraw) {
    // The box reports its glitch as the process starts, while it means 4200 W.
    if (!start_hub(limited_night(FORMS[0], true, GLITCH_W)))
        GTEST_SKIP() << "quellisd or quellis-hubsim not built";
    start_daemon();
    ASSERT_TRUE(eventually([&] { return passes() == 1; }, 20s)) << daemon->log();
    Watched w = watch(12s, ONE_CYCLE_S, [](double, double, const Watched &) { return false; });
    EXPECT_EQ(w.above_s, 0.0) << "highest import " << w.max_import_w << " W\n" << daemon->log();
    EXPECT_EQ(w.max_car_w, 0.0) << "nothing is raised on a limit that cannot be read";
    EXPECT_EQ(daemon->count("lpcValue"), 1) << "one warning\n" << daemon->log();

    // The box reads plausibly again: the limit is used.
    set_state("gridop", "lpcValue", LPC_W);
    w = watch(40s, ONE_CYCLE_S, car_charged_and_settled);
    EXPECT_EQ(w.above_s, 0.0) << "highest import " << w.max_import_w << " W\n" << daemon->log();
    EXPECT_GT(w.max_car_w, 3000.0);
    EXPECT_EQ(daemon->stop(SIGTERM, 5s), 0) << daemon->log();
}

TEST_F(LpcUnreadable, AGlitchTheRunningDaemonRefusesIsRefusedByTheNextPassToo) {
    if (!start_hub(limited_night(FORMS[0], true, LPC_W)))
        GTEST_SKIP() << "quellisd or quellis-hubsim not built";
    start_daemon();
    ASSERT_TRUE(eventually([&] { return car_w() > 3000; }, 40s)) << daemon->log();
    set_state("gridop", "lpcValue", GLITCH_W);
    Watched w = watch(3s, ONE_CYCLE_S, [](double, double, const Watched &) { return false; });
    EXPECT_EQ(w.above_s, 0.0) << "highest import " << w.max_import_w << " W\n" << daemon->log();

    // The hub drops the connection while the glitch stands: the next pass reads it first.
    control->call("sim.fault", {{"method", "get_hems_use_cases"}, {"kind", "drop"}});
    ASSERT_TRUE(eventually([&] { return passes() == 2; }, 20s)) << daemon->log();
    w = watch(15s, ONE_CYCLE_S, [](double, double, const Watched &) { return false; });
    EXPECT_EQ(w.above_s, 0.0) << "longest stretch " << w.longest_s << " s, highest import " << w.max_import_w << " W\n"
                              << daemon->log();
    EXPECT_EQ(daemon->stop(SIGTERM, 5s), 0) << daemon->log();
}

} // namespace quellisd_lpc_start_test
} // namespace

// The grid operator's feed-in limit end to end: the quellisd binary in the foreground against quellis-hubsim at
// 13:00 on 21 June, the PV inverter under the grid operator's control, the battery full, the car away, a feed-in
// limit of 3000 W where the inverter alone would feed in about 5.9 kW.
//
// Every stretch of feed-in above the limit is allowed what the limit tier's steps need for its excess (at most
// MAX_DOWN_LIMIT each, plus the cycle that reads it and one for the household to show the last write): the
// household's own appliances change what is fed in (the heating rod taking surplus, then giving it up to a switched
// load) and each such change is met anew. A pass that starts while the limit is in force (the process starting, a
// new pass after the hub dropped the connection, the process started again) starts the inverter's production limit
// from what it produces and never lifts it, and a limit that arrives mid-run is met within the same steps. A limit
// beyond what the household can feed in cannot be read: the production limit is held where it is, with one warning,
// also into the next pass.
#include "hubkit/hub_link.hpp"
#include "quellis/power_flow_manager/power_flow_constrains.hpp"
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
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace quellisd_lpp_test {

using hubkit::HubLink;
using hubkit::Json;
using quellis::testing::DaemonProcess;
using quellis::testing::eventually;
using quellis::testing::HubsimProcess;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

constexpr double LPP_W = 3000;
// A glitch of the grid operator's box: beyond the 43.5 kW the household can feed in, within every power bound.
constexpr double GLITCH_W = 99999;
constexpr auto SAMPLE = 100ms;
// The daemon's cycle.
constexpr double CYCLE_S = 0.5;

// What the simulated household showed while one stretch of time was watched.
struct Watched {
    double above_s = 0;   // the feed-in above the limit, beyond what the steps for each stretch's excess need
    double longest_s = 0; // the longest stretch above it
    double total_above_s = 0;
    double max_export_w = 0;
    double lifted_s = 0;         // the inverter's production limit switched off
    double max_limit_w = 0;      // the highest production limit the inverter showed while it was on
    double max_production_w = 0; // what the inverter produced at most
    double watched_s = 0;
};

// The seconds above the limit that the limit tier needs for a feed-in of `export_w`: as many cycles as the excess
// needs at MAX_DOWN_LIMIT each, plus the cycle that reads it and one for the household to show the last write (a
// sample included).
double steps_s(double export_w) {
    return (std::ceil((export_w - LPP_W) / quellis::pfm::MAX_DOWN_LIMIT) + 2) * CYCLE_S;
}

class LppHousehold : public ::testing::Test {
protected:
    void TearDown() override {
        // What the simulated hub said of itself, for a failure it had a part in.
        if (HasFailure() && sim)
            for (const auto &line : sim->lines())
                std::printf("[ hubsim   ] %s\n", line.c_str());
        daemon.reset();
        control.reset();
        sim.reset();
    }
    // Starts the simulated hub with the household at 13:00 on 21 June; false when the binaries are not built.
    bool start_hub(bool lpp_active) {
        if (HubsimProcess::binary().empty() || DaemonProcess::binary().empty())
            return false;
        const Json doc = quellis::testing::limited_noon({.lpp_w = LPP_W, .lpp_active = lpp_active});
        sim = std::make_unique<HubsimProcess>(quellis::testing::hubsim_scenario_args(
            tmp / "scenario.json", doc, {"--sun-date", "06-21", "--sun-hour", "13"}));
        control = std::make_unique<HubLink>("127.0.0.1", sim->port());
        return true;
    }
    // The hub with the household and the daemon, its first pass begun; false when the binaries are not built.
    bool start_both(bool lpp_active) {
        if (!start_hub(lpp_active))
            return false;
        start_daemon();
        EXPECT_TRUE(eventually([&] { return passes() == 1; }, 20s)) << daemon->log();
        return true;
    }
    void start_daemon() {
        daemon = std::make_unique<DaemonProcess>(
            std::vector<std::string>{"-n", "-v", "-H", "127.0.0.1", "-P", std::to_string(sim->port())});
    }
    Json state(const char *thing, const char *name) {
        return control->call("sim.get_state", {{"thing", thing}, {"state", name}})["value"];
    }
    double export_w() { return -state("grid", "currentPower").get<double>(); }
    bool pv_limited() { return state("pv", "activateLpp").get<bool>(); }
    double pv_limit_w() { return state("pv", "powerLimitProducer").get<double>(); }
    void set_state(const char *thing, const char *name, const Json &value) {
        control->call("sim.set_state", {{"thing", thing}, {"state", name}, {"value", value}});
    }
    // The grid operator's box answers `value` for its feed-in limit, whatever it holds.
    void glitch_lpp_value(double value) {
        control->call("sim.override_state", {{"thing", "gridop"}, {"state", "lppValue"}, {"value", value}});
    }
    void end_glitch() { control->call("sim.clear_state_overrides", Json::object()); }
    int passes() { return daemon ? daemon->count("Use cases: ") : 0; }

    // Samples the simulated household from now on until `done` says so (asked with the seconds watched and those the
    // feed-in has stood within the limit) or `longest` has passed. A stretch of feed-in above the limit counts with
    // what it lasts beyond the steps its highest excess needs.
    Watched watch(std::chrono::seconds longest, const std::function<bool(double, double)> &done) {
        Watched w;
        const auto begin = Clock::now();
        const auto end = begin + longest;
        std::optional<Clock::time_point> stretch_begin;
        double stretch_s = 0;
        double stretch_peak_w = 0;
        double within_since_s = 0;
        double last_s = 0;
        auto close_stretch = [&] {
            if (stretch_begin)
                w.above_s += std::max(0.0, stretch_s - steps_s(stretch_peak_w));
            w.longest_s = std::max(w.longest_s, stretch_s);
            w.total_above_s += stretch_s;
            stretch_begin.reset();
            stretch_s = 0;
            stretch_peak_w = 0;
        };
        while (Clock::now() < end) {
            const double feed_in_w = export_w();
            const bool limited = pv_limited();
            if (limited)
                w.max_limit_w = std::max(w.max_limit_w, pv_limit_w());
            w.max_production_w = std::max(w.max_production_w, -state("pv", "currentPower").get<double>());
            const auto now = Clock::now();
            w.watched_s = std::chrono::duration<double>(now - begin).count();
            if (!limited)
                w.lifted_s += w.watched_s - last_s;
            last_s = w.watched_s;
            if (feed_in_w > LPP_W) {
                if (!stretch_begin)
                    stretch_begin = now;
                stretch_s = std::chrono::duration<double>(now - *stretch_begin).count();
                stretch_peak_w = std::max(stretch_peak_w, feed_in_w);
                within_since_s = w.watched_s;
            } else {
                close_stretch();
            }
            w.max_export_w = std::max(w.max_export_w, feed_in_w);
            if (done(w.watched_s, w.watched_s - within_since_s))
                break;
            std::this_thread::sleep_for(SAMPLE);
        }
        close_stretch();
        // The figures, for a person comparing runs.
        std::printf("[ watched  ] %.1f s: %.1f s above the limit (%.1f s beyond the steps of each excess), longest "
                    "stretch %.1f s, highest feed-in %.0f W, limit off %.1f s, highest limit %.0f W, production up to "
                    "%.0f W\n",
                    w.watched_s, w.total_above_s, w.above_s, w.longest_s, w.max_export_w, w.lifted_s, w.max_limit_w,
                    w.max_production_w);
        return w;
    }
    // Every stretch above the limit lasted no longer than the steps its excess needs.
    void expect_met_within_the_steps(const Watched &w) {
        EXPECT_EQ(w.above_s, 0.0) << "longest stretch " << w.longest_s << " s, highest feed-in " << w.max_export_w
                                  << " W\n"
                                  << daemon->log();
    }
    static bool settled(double, double within_s) { return within_s >= 6.0; }
    static std::function<bool(double, double)> for_s(double seconds) {
        return [seconds](double watched_s, double) { return watched_s >= seconds; };
    }

    quellis::testing::TempDir tmp{"quellisd-lpp"};
    std::unique_ptr<HubsimProcess> sim;
    std::unique_ptr<HubLink> control;
    std::unique_ptr<DaemonProcess> daemon;
};

// How a pass starts while the limit is in force: each is watched in a test of its own, so that they run side by side.
enum class StartKind { ProcessStarts, HubDroppedTheConnection, ProcessStartsAgain };

std::string start_kind_name(const ::testing::TestParamInfo<StartKind> &info) {
    switch (info.param) {
    case StartKind::ProcessStarts:
        return "TheProcessStarts";
    case StartKind::HubDroppedTheConnection:
        return "TheHubDroppedTheConnection";
    case StartKind::ProcessStartsAgain:
        return "TheProcessStartsAgain";
    }
    return "";
}

void PrintTo(StartKind kind, std::ostream *out) {
    *out << start_kind_name(::testing::TestParamInfo<StartKind>(kind, 0));
}

class LppStart : public LppHousehold, public ::testing::WithParamInterface<StartKind> {};
class LppMidRun : public LppHousehold {};
class LppUnreadable : public LppHousehold {};

} // namespace

TEST_P(LppStart, NoPassGoesBeyondTheFeedInLimitInForceWhenItStarts) {
    if (!start_hub(true))
        GTEST_SKIP() << "quellisd or quellis-hubsim not built";
    ASSERT_GT(export_w(), LPP_W + 2000) << "without a limit the PV feeds in well beyond it";
    const StartKind kind = GetParam();
    if (kind != StartKind::ProcessStarts) {
        // A daemon that has met the limit and stood within it for a while, whose next pass is the one watched.
        start_daemon();
        ASSERT_TRUE(eventually([&] { return passes() == 1; }, 20s)) << daemon->log();
        ASSERT_TRUE(eventually([&] { return pv_limited(); }, 20s)) << daemon->log();
        const Watched w = watch(60s, settled);
        expect_met_within_the_steps(w);
        EXPECT_EQ(w.lifted_s, 0.0) << "the production limit is never lifted while the feed-in limit is in force";
    }
    int pass = 1;
    switch (kind) {
    case StartKind::ProcessStarts:
        start_daemon();
        break;
    case StartKind::HubDroppedTheConnection:
        control->call("sim.fault", {{"method", "get_hems_use_cases"}, {"kind", "drop"}});
        pass = 2;
        break;
    case StartKind::ProcessStartsAgain:
        EXPECT_EQ(daemon->stop(SIGTERM, 5s), 0) << daemon->log();
        start_daemon();
        break;
    }
    ASSERT_TRUE(eventually([&] { return passes() == pass; }, 20s)) << daemon->log();
    // Before the daemon ever ran, the inverter was free: from its first write on.
    ASSERT_TRUE(eventually([&] { return pv_limited(); }, 20s)) << daemon->log();
    const Watched w = watch(40s, for_s(40));
    expect_met_within_the_steps(w);
    EXPECT_EQ(w.lifted_s, 0.0) << "the production limit is never lifted while the feed-in limit is in force";
    ASSERT_TRUE(daemon->running()) << daemon->log();
    EXPECT_EQ(daemon->stop(SIGTERM, 5s), 0) << daemon->log();
}

INSTANTIATE_TEST_SUITE_P(Starts, LppStart,
                         ::testing::Values(StartKind::ProcessStarts, StartKind::HubDroppedTheConnection,
                                           StartKind::ProcessStartsAgain),
                         start_kind_name);

TEST_F(LppMidRun, ALimitArrivingWhileThePvFeedsInIsMetWithinTheStepsOfItsExcess) {
    if (!start_both(false))
        GTEST_SKIP() << "quellisd or quellis-hubsim not built";
    // A few cycles without the limit, until the household's appliances leave well beyond it fed in.
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(eventually([&] { return export_w() > LPP_W + 1500; }, 60s)) << daemon->log();
    ASSERT_FALSE(pv_limited());
    set_state("gridop", "isLppActive", true);
    // From the moment the limit arrives: every moment above it counts.
    const Watched w = watch(30s, for_s(30));
    EXPECT_GT(w.max_export_w, LPP_W + 1500);
    expect_met_within_the_steps(w);
    ASSERT_TRUE(daemon->running()) << daemon->log();
    EXPECT_EQ(daemon->stop(SIGTERM, 5s), 0) << daemon->log();
}

TEST_F(LppUnreadable, ALimitBeyondTheHouseholdsBoundAtTheStartHoldsTheInverterWhereItIs) {
    // The box reports its glitch as the process starts, while it means 3000 W.
    if (!start_hub(true))
        GTEST_SKIP() << "quellisd or quellis-hubsim not built";
    glitch_lpp_value(GLITCH_W);
    start_daemon();
    ASSERT_TRUE(eventually([&] { return passes() == 1; }, 20s)) << daemon->log();
    EXPECT_TRUE(eventually([&] { return pv_limited(); }, 10s)) << "the inverter is held\n" << daemon->log();
    const double held_w = pv_limited() ? pv_limit_w() : 0.0;
    // Whether the feed-in stands within the limit meant cannot be known; nothing is raised.
    Watched w = watch(12s, for_s(12));
    EXPECT_EQ(w.lifted_s, 0.0);
    EXPECT_LE(w.max_limit_w, held_w + 1) << "nothing is raised on a limit that cannot be read";
    EXPECT_EQ(daemon->count("lppValue"), 1) << "one warning\n" << daemon->log();

    // The box reads plausibly again: the limit is met within the steps its excess needs.
    end_glitch();
    w = watch(30s, for_s(30));
    expect_met_within_the_steps(w);
    EXPECT_EQ(w.lifted_s, 0.0);
    EXPECT_EQ(daemon->stop(SIGTERM, 5s), 0) << daemon->log();
}

TEST_F(LppUnreadable, AGlitchOnceSettledHoldsTheProductionLimitAlsoIntoTheNextPass) {
    if (!start_both(true))
        GTEST_SKIP() << "quellisd or quellis-hubsim not built";
    ASSERT_TRUE(eventually([&] { return pv_limited(); }, 20s)) << daemon->log();
    watch(90s, settled);
    const double held_w = pv_limit_w();
    glitch_lpp_value(GLITCH_W);
    Watched w = watch(20s, for_s(20));
    expect_met_within_the_steps(w);
    EXPECT_EQ(w.lifted_s, 0.0);
    // The cycle that read the value before the glitch may still raise the limit by its step.
    EXPECT_LE(w.max_limit_w, held_w + 200) << "nothing is raised on a limit that cannot be read";
    EXPECT_EQ(daemon->count("lppValue"), 1) << "one warning\n" << daemon->log();

    // The hub drops the connection while the glitch stands: the next pass reads it first.
    control->call("sim.fault", {{"method", "get_hems_use_cases"}, {"kind", "drop"}});
    ASSERT_TRUE(eventually([&] { return passes() == 2; }, 20s)) << daemon->log();
    w = watch(15s, for_s(15));
    expect_met_within_the_steps(w);
    EXPECT_EQ(w.lifted_s, 0.0);
    EXPECT_LE(w.max_limit_w, held_w + 200);
    EXPECT_EQ(daemon->stop(SIGTERM, 5s), 0) << daemon->log();
}

} // namespace quellisd_lpp_test
} // namespace

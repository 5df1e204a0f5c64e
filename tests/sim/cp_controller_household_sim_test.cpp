// The charge point in PV-surplus charging as the household lives it: quellisd's real start-up against the simulated
// household with its battery, which the default priority list puts below the car, so that the car's share of the
// surplus and the battery's are decided by the daemon and come back on the meters. Judged as an installer would judge
// it: each phase switching is a contactor operation and a charging interruption, each new current a new pilot signal
// for the car. Each case prints one line with what the household showed, so that a run reads as a table.
#include "quellis/logging_helpers.hpp"
#include "support/closed_loop.hpp"
#include "support/cycle_script.hpp"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {
namespace cp_controller_household_sim_test {

using namespace quellis;
using quellis::testing::ClosedLoop;
using quellis::testing::CycleScript;

namespace {

// 2026-06-21 13:14 CEST, solar noon at the household: the sun moves little in the hour a case runs.
constexpr double SOLAR_NOON = 1782040440.0;
constexpr double BASE_LOAD_W = 500.0;
constexpr double CYCLE_S = 0.5;

// What one cycle left on the hub.
struct Sample {
    double t;      // s since the first cycle
    double grid_w; // drawn from the grid, negative while exporting
    double cp_w;   // the charge point's power
    double battery_w;
    double rod_w;     // the heating rod's power (0 without one)
    long long phases; // in use
    long long set_current;
    bool charging;
    std::optional<Json> phase_count_written; // this cycle's desiredPhaseCount action on the charge point
};

// The things a household keeps besides the grid meter and the PV.
const std::vector<std::string> WITH_BATTERY = {"battery", "wallbox", "car"};

// The household with the grid meter, the PV, the things kept (the charge point and its car, plugged in, among them), a
// flat base load and no clouds; the charging configuration patched.
Json household(const Json &charging, const std::vector<std::string> &keep) {
    Json doc = quellis::testing::trimmed_household(keep, BASE_LOAD_W);
    doc["things"]["wallbox"]["config"].update(charging);
    return doc;
}

// PV excess in the minimum-current option (a single-digit mode) with automatic phases and the household's
// five-minute phase window and minimum on-time.
const Json PV_EXCESS_AUTOMATIC = {
    {"optimizationMode", 2}, {"desiredPhaseCount", 0}, {"switchDelayPhase", 300}, {"durationMinAfterTurnOn", 300}};

struct HouseholdRun {
    ClosedLoop loop;
    std::vector<Sample> samples;

    explicit HouseholdRun(const Json &charging, const std::vector<std::string> &keep = WITH_BATTERY)
        : loop(household(charging, keep), SOLAR_NOON),
          _has_battery(std::count(keep.begin(), keep.end(), "battery") > 0),
          _has_rod(std::count(keep.begin(), keep.end(), "heatingrod") > 0) {}

    // Runs `seconds` of cycles through the whole start-up sequence; `each` runs after every cycle with its sample.
    void run(double seconds, const std::function<void(const Sample &)> &each = {}) {
        CycleScript script(*loop.clock, *loop.hub, CYCLE_S);
        const std::string cp_id = loop.hub->id_of("wallbox");
        double t = 0;
        auto watch = [&](double at) {
            return [&, at](const std::vector<sim::HubWrite> &writes) {
                Sample s;
                s.t = at;
                s.grid_w = loop.state("grid");
                s.cp_w = loop.state("wallbox");
                s.battery_w = _has_battery ? loop.state("battery") : 0.0;
                s.rod_w = _has_rod ? loop.state("heatingrod") : 0.0;
                s.phases = static_cast<long long>(loop.state("wallbox", "phaseCount"));
                s.set_current = static_cast<long long>(loop.state("wallbox", "maxChargingCurrent"));
                s.charging = s.cp_w > 0;
                for (const auto &w : writes)
                    if (w.method == "execute_action" && w.thing_id == cp_id && w.state_name == "desiredPhaseCount")
                        s.phase_count_written = w.params.at("value");
                samples.push_back(s);
                if (each)
                    each(samples.back());
            };
        };
        script.step(0).check(watch(0));
        while (t < seconds) {
            t += CYCLE_S;
            script.step(CYCLE_S).check(watch(t));
        }
        loop.run(script);
    }

    // Changes of the phases the car charges on (each a contactor operation), from `from_t` on.
    int phase_switchings(double from_t = 0) const {
        int n = 0;
        std::optional<long long> last;
        for (const auto &s : samples) {
            if (s.t < from_t || !s.charging)
                continue;
            if (last && s.phases != *last)
                ++n;
            last = s.phases;
        }
        return n;
    }
    // Changes of the charging current set on the charge point, from `from_t` on.
    int current_changes(double from_t = 0) const {
        int n = 0;
        for (std::size_t i = 1; i < samples.size(); ++i)
            if (samples[i].t >= from_t && samples[i].set_current != samples[i - 1].set_current)
                ++n;
        return n;
    }
    // The mean of `f` over the samples from `from_t` on.
    double mean(const std::function<double(const Sample &)> &f, double from_t) const {
        double sum = 0;
        int n = 0;
        for (const auto &s : samples)
            if (s.t >= from_t) {
                sum += f(s);
                ++n;
            }
        return n ? sum / n : 0.0;
    }

private:
    bool _has_battery, _has_rod;
};

// The cycles (their sample's time) in which the charge point controller logged a phase decision to `phases`.
class Decisions {
public:
    Decisions(const HouseholdRun &run, int phases)
        : _text(fmt::format("Switched to {} phases", phases)), _id(add_log_listener([this, &run](const LogRecord &r) {
              // Logged during the cycle whose sample comes next.
              if (r.message.rfind(_text, 0) == 0)
                  at.push_back(static_cast<double>(run.samples.size()) * CYCLE_S);
          })) {}
    ~Decisions() { remove_log_listener(_id); }
    Decisions(const Decisions &) = delete;
    Decisions &operator=(const Decisions &) = delete;

    std::vector<double> at;

private:
    std::string _text;
    int _id;
};

} // namespace

// Midday under a clear sky, 6 kW over the base load for the car and the battery below it: more than the car needs on
// three phases, less than it could take there. The car starts on one phase, goes to three once, and stays: charging at
// its minimum on three phases it still has the whole surplus (its own draw and the battery's charging) at its disposal.
// It then takes most of it; the battery gets what is left.
TEST(CPControllerHouseholdSim, UnderAClearSkyTheAutomaticPhasesSwitchUpOnceAndStay) {
    HouseholdRun run(PV_EXCESS_AUTOMATIC);
    run.loop.pv_for_export(6000, BASE_LOAD_W);
    run.run(3600);

    const int switchings = run.phase_switchings();
    const double car_w = run.mean([](const Sample &s) { return s.cp_w; }, 2400);
    const double battery_w = run.mean([](const Sample &s) { return s.battery_w; }, 2400);
    std::printf("[ clear sky, 6 kW ] %d phase switchings in an hour; the last 20 minutes on %lld phases: car %.0f W, "
                "battery %.0f W, %d current changes\n",
                switchings, run.samples.back().phases, car_w, battery_w, run.current_changes(2400));
    EXPECT_EQ(switchings, 1) << "up to three phases once";
    EXPECT_EQ(run.samples.back().phases, 3);
    EXPECT_GT(car_w, 5000.0) << "the car, first in the list, has most of the surplus";
}

// The sun drops from 6 kW over the base load to 1 kW in the cycle in which the charge point is told to switch to three
// phases. Going back to one phase is right, but not at once: the car charges on the phases it was switched to for at
// least a phase window (300 s) after the switch before the decision to switch back is taken.
TEST(CPControllerHouseholdSim, ASwitchBackWaitsAPhaseWindowAfterTheSwitch) {
    HouseholdRun run(PV_EXCESS_AUTOMATIC);
    run.loop.pv_for_export(6000, BASE_LOAD_W);
    Decisions down(run, 1);
    std::optional<double> switched_at;
    run.run(2400, [&](const Sample &s) {
        if (!switched_at && s.phase_count_written == Json(3)) {
            switched_at = s.t;
            run.loop.pv_for_export(1000, BASE_LOAD_W);
        }
    });

    ASSERT_TRUE(switched_at) << "switched to three phases";
    std::vector<double> after;
    for (double t : down.at)
        if (t > *switched_at)
            after.push_back(t - *switched_at);
    std::printf("[ sun gone at the switch ] switched to 3 phases at %.1f s, back to 1 phase decided %s s after it\n",
                *switched_at, after.empty() ? "never" : fmt::format("{:.1f}", after.front()).c_str());
    ASSERT_FALSE(after.empty()) << "back to one phase in the end";
    EXPECT_GE(after.front(), 300.0) << "not within a phase window of the switch";
    EXPECT_LE(after.front(), 301.0) << "but as soon as it has passed";
    EXPECT_EQ(run.samples.back().phases, 1);
}

// A steady sun gives a steady current, on one phase and on three: in the last 20 minutes of an hour the current set on
// the charge point changes a few times at most, where the sun's own movement asks for it (before, it alternated
// between two neighbouring values every few seconds, the battery swinging with it). The car still takes the surplus:
// what it leaves to the battery is less than one step of its current.
TEST(CPControllerHouseholdSim, ASteadySunGivesASteadyCurrent) {
    struct Case {
        const char *what;
        Json charging;
        double export_w;
        long long phases;
    };
    const Case cases[] = {
        {"one phase, minimum-current option", PV_EXCESS_AUTOMATIC, 2500, 1},
        {"one phase, pausing below the minimum",
         Json{{"optimizationMode", 2100}, {"desiredPhaseCount", 0}, {"switchDelayPhase", 300}}, 2500, 1},
        {"three phases", PV_EXCESS_AUTOMATIC, 6000, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        HouseholdRun run(c.charging);
        run.loop.pv_for_export(c.export_w, BASE_LOAD_W);
        run.run(3600);

        const int changes = run.current_changes(2400);
        const double battery_w = run.mean([](const Sample &s) { return s.battery_w; }, 2400);
        double battery_min_w = 1e9, battery_max_w = -1e9;
        for (const auto &s : run.samples)
            if (s.t >= 2400) {
                battery_min_w = std::min(battery_min_w, s.battery_w);
                battery_max_w = std::max(battery_max_w, s.battery_w);
            }
        std::printf("[ steady sun, %-36s ] last 20 minutes: %d current changes, %lld A on %lld phases, battery %.0f W "
                    "(%.0f to %.0f W)\n",
                    c.what, changes, run.samples.back().set_current, run.samples.back().phases, battery_w,
                    battery_min_w, battery_max_w);
        EXPECT_LE(changes, 2);
        EXPECT_EQ(run.samples.back().phases, c.phases);
        EXPECT_GE(battery_min_w, -50.0) << "the battery does not feed the car";
        EXPECT_LT(battery_w, 230.0 * static_cast<double>(c.phases)) << "less than one step of the current left over";
    }
}

// A lower current is never held back: when the sun drops while the car charges on one phase at 10 A (the battery
// below it taking the part of the surplus short of a step), the current the smaller surplus allows is set within a
// second, so that the battery does not feed the car; also for a drop that leaves the car short of less than a step.
TEST(CPControllerHouseholdSim, AFallingSurplusLowersTheCurrentWithoutDelay) {
    struct Case {
        const char *what;
        double drop_w;
        long long want_a; // the current the rest allows: 10 A and the part of a step over it, less the drop
    };
    const Case cases[] = {
        {"by a kilowatt", 1000, 6},
        {"by a little more than the battery had", 250, 9},
    };
    const double drop_at = 1200;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        HouseholdRun run(PV_EXCESS_AUTOMATIC);
        run.loop.pv_for_export(2500, BASE_LOAD_W);
        run.run(1500, [&](const Sample &s) {
            if (s.t == drop_at)
                run.loop.pv_for_export(2500 - c.drop_w, BASE_LOAD_W);
        });

        const auto at = [&](double t) {
            return *std::find_if(run.samples.begin(), run.samples.end(), [&](const Sample &s) { return s.t >= t; });
        };
        const Sample before = at(drop_at), after = at(drop_at + 1.0);
        double fed_s = 0; // the battery discharging into the car
        for (const auto &s : run.samples)
            if (s.t > drop_at && s.battery_w < -20.0)
                fed_s += CYCLE_S;
        std::printf("[ falling surplus, %-38s ] %lld A before, %lld A a second later, %lld A at the end; the battery "
                    "fed the car for %.1f s\n",
                    c.what, before.set_current, after.set_current, run.samples.back().set_current, fed_s);
        EXPECT_EQ(before.set_current, 10);
        EXPECT_EQ(after.set_current, c.want_a);
        EXPECT_EQ(run.samples.back().set_current, c.want_a);
        EXPECT_LE(fed_s, 1.0);
    }
}

// Without a home battery the heating rod below the car takes what the car leaves, and nothing absorbs the steps of the
// car's current. Under a steady sun, and one that rises or falls slowly over the hour, the current goes up only into
// room that is free or that the rod gives up, and down only at a real deficit: a steady sun gives a steady current,
// a moving one a change per step it moves through, the car (first in the list) has the surplus but for less than
// one step and its margin, and the household neither feeds in nor draws from the grid beyond a step's worth now and
// then. (Before, the current went up into the rod's draw and down at a tenth of a watt drawn: 1,200 to 3,500 changes
// in 40 minutes of a steady sun.)
TEST(CPControllerHouseholdSim, WithoutABatteryTheCurrentGoesUpIntoRoomAndDownAtARealDeficit) {
    struct Case {
        const char *what;
        double export_from_w, export_to_w; // over the hour, linearly
        int max_changes;                   // in the last 40 minutes
    };
    const Case cases[] = {
        {"steady sun, one phase", 2500, 2500, 2},
        {"steady sun, three phases", 6000, 6000, 2},
        {"steady sun, three phases, more", 8000, 8000, 2},
        {"a rising sun", 5000, 9000, 10},
        {"a falling sun", 9000, 5000, 10},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        HouseholdRun run(PV_EXCESS_AUTOMATIC, {"wallbox", "car", "heatingrod"});
        run.loop.pv_for_export(c.export_from_w, BASE_LOAD_W);
        run.run(3600, [&](const Sample &s) {
            if (c.export_to_w != c.export_from_w && std::fmod(s.t, 10.0) == 0)
                run.loop.pv_for_export(c.export_from_w + (c.export_to_w - c.export_from_w) * s.t / 3600, BASE_LOAD_W);
        });

        const double from_t = 1200;
        double export_wh = 0, import_wh = 0;
        for (const auto &s : run.samples)
            if (s.t >= from_t) {
                export_wh += std::max(0.0, -s.grid_w) * CYCLE_S / 3600;
                import_wh += std::max(0.0, s.grid_w) * CYCLE_S / 3600;
            }
        const int changes = run.current_changes(from_t);
        const Sample &last = run.samples.back();
        const double step_w = 230.0 * static_cast<double>(last.phases);
        const double rod_w = run.mean([](const Sample &s) { return s.rod_w; }, 3000);
        std::printf("[ no battery, %-30s ] last 40 minutes: %d current changes, at the end %lld A on %lld phases and "
                    "the rod %.0f W (last 10 minutes), %.1f Wh fed in, %.1f Wh drawn\n",
                    c.what, changes, last.set_current, last.phases, rod_w, export_wh, import_wh);
        EXPECT_LE(changes, c.max_changes);
        EXPECT_TRUE(last.set_current == 16 || rod_w < step_w * (1 + 0.25) + 50.0)
            << "the car has the surplus but for less than a step and its margin";
        EXPECT_LT(export_wh, step_w * 40.0 / 60.0 * 0.1) << "fed in: less than a tenth of a step over the 40 minutes";
        EXPECT_LT(import_wh, step_w * 40.0 / 60.0 * 0.05) << "drawn: less than a twentieth of a step";
    }
}

} // namespace cp_controller_household_sim_test
} // namespace

// PV-surplus control in closed loop, through quellisd's real start-up against the simulated household: a heating rod
// that can only run from its minimum power, a rod whose tank is hot, a battery configuration without priority
// thresholds and an SG-Ready heat pump whose boosts the dwell rules delay. Each case prints one line with what the
// household showed, so that a run reads as a table.
#include "quellis/logging_helpers.hpp"
#include "support/closed_loop.hpp"
#include "support/cycle_script.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {
namespace surplus_control_sim_test {

using namespace quellis;
using quellis::testing::ClosedLoop;
using quellis::testing::CycleScript;

namespace {

// 2026-06-21 13:14 CEST, solar noon at the household: the sun moves little in the hour a case runs.
constexpr double SOLAR_NOON = 1782040440.0;
constexpr double BASE_LOAD_W = 500.0;
constexpr double CYCLE_S = 0.5;

// The household with the grid meter, the PV and the things named, a flat base load and no clouds.
Json household(const std::vector<std::string> &keep) {
    return quellis::testing::trimmed_household(keep, BASE_LOAD_W);
}

// Log records of the daemon that a case looks at, with the time of the cycle they came in.
class Said {
public:
    explicit Said(std::function<bool(const LogRecord &)> wanted)
        : _wanted(std::move(wanted)), _id(add_log_listener([this](const LogRecord &r) {
              if (_wanted(r))
                  records.push_back(r);
          })) {}
    ~Said() { remove_log_listener(_id); }
    Said(const Said &) = delete;
    Said &operator=(const Said &) = delete;

    std::vector<LogRecord> records;

private:
    std::function<bool(const LogRecord &)> _wanted;
    int _id;
};

// Values written to one state of a thing in a cycle.
std::vector<Json> written(const std::vector<sim::HubWrite> &writes, const std::string &thing_id,
                          const std::string &state) {
    std::vector<Json> out;
    for (const auto &w : writes)
        if (w.method == "execute_action" && w.thing_id == thing_id && w.state_name == state)
            out.push_back(w.params.at("value"));
    return out;
}

} // namespace

// A heating rod that runs from 1380 W on, at the bottom of an otherwise empty priority list. A surplus below its
// minimum never switches it on, however long it lasts; one at twice the minimum does once the filtered surplus the
// power flow manager measures for the rod has reached the minimum (from a cold filter that takes about two minutes,
// from a filter that already holds 1 kW well under one) and has covered it for the manager's dead time of a minute,
// and the rod then stays on.
TEST(SurplusControlSim, ARodWithAMinimumPowerRunsOnlyOnASurplusThatCoversIt) {
    struct Case {
        const char *what;
        std::vector<std::pair<double, double>> exports; // from (s), export (W)
        double run_s;
        std::optional<std::pair<double, double>> on_between; // none: never on
    };
    const Case cases[] = {
        {"300 W for 10 minutes", {{0, 300}}, 600, std::nullopt},
        {"1000 W for 10 minutes", {{0, 1000}}, 600, std::nullopt},
        {"1000 W, then 2000 W from minute 10", {{0, 1000}, {600, 2000}}, 1200, std::pair{660.0, 720.0}},
        {"2000 W from a cold start", {{0, 2000}}, 900, std::pair{120.0, 210.0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Json doc = household({"heatingrod"});
        doc["things"]["heatingrod"]["minPowerW"] = 1380;
        ClosedLoop loop(doc, SOLAR_NOON);
        const std::string rod_id = loop.hub->id_of("heatingrod");
        CycleScript script(*loop.clock, *loop.hub, CYCLE_S);

        loop.pv_for_export(c.exports.front().second, BASE_LOAD_W);
        std::vector<double> ons, offs;
        double grid_drawing_s = 0; // while the rod runs, over 50 W from the grid
        int control_writes = 0;    // external control switched on or off
        bool rod_on = false;
        std::size_t next_export = 1;
        double t = 0;
        auto cycle = [&](double at) {
            return [&, at](const std::vector<sim::HubWrite> &writes) {
                control_writes += static_cast<int>(written(writes, rod_id, "activateControlConsumer").size());
                const bool now_on = loop.state("heatingrod") > 0;
                if (now_on && !rod_on)
                    ons.push_back(at);
                if (!now_on && rod_on)
                    offs.push_back(at);
                rod_on = now_on;
                if (rod_on && loop.state("grid") > 50)
                    grid_drawing_s += CYCLE_S;
                // The next stretch of surplus starts with the cycle after this one.
                if (next_export < c.exports.size() && at + CYCLE_S >= c.exports[next_export].first)
                    loop.pv_for_export(c.exports[next_export++].second, BASE_LOAD_W);
            };
        };
        script.step(0).check(cycle(0));
        while (t < c.run_s) {
            t += CYCLE_S;
            script.step(CYCLE_S).check(cycle(t));
        }
        loop.run(script);

        std::printf("[ rod %-36s ] switched on %zu times (first at %s s), off %zu times, %.0f s drawing from the grid "
                    "while on, %d external-control writes\n",
                    c.what, ons.size(), ons.empty() ? "-" : std::to_string(static_cast<int>(ons.front())).c_str(),
                    offs.size(), grid_drawing_s, control_writes);
        if (!c.on_between) {
            EXPECT_TRUE(ons.empty()) << "switched on " << ons.size() << " times, first at " << ons.front() << " s";
            continue;
        }
        EXPECT_EQ(ons.size(), 1u);
        if (ons.empty())
            continue;
        EXPECT_GE(ons.front(), c.on_between->first);
        EXPECT_LE(ons.front(), c.on_between->second);
        EXPECT_TRUE(offs.empty()) << "off at " << offs.front() << " s";
        EXPECT_LE(grid_drawing_s, 5.0);
    }
}

// The rod's tank is hot: it draws nothing, whatever it is told. Over an hour of steady surplus (cut by ten minutes
// of cloud) its set-point moves only while the surplus moves it: never while the surplus stands.
TEST(SurplusControlSim, ARodWithAHotTankKeepsItsSetPointWhileTheSurplusStands) {
    Json doc = household({"heatingrod"});
    doc["things"]["heatingrod"]["waterHot"] = true;
    ClosedLoop loop(doc, SOLAR_NOON);
    const std::string rod_id = loop.hub->id_of("heatingrod");
    loop.pv_for_export(3000, BASE_LOAD_W);
    CycleScript script(*loop.clock, *loop.hub, CYCLE_S);

    constexpr double CLOUD_FROM = 1800, CLOUD_TO = 2400, END = 3600;
    std::optional<double> last_setpoint;
    std::vector<double> changes; // times at which the written set-point changed
    double t = 0;
    auto cycle = [&](double at) {
        return [&, at](const std::vector<sim::HubWrite> &writes) {
            for (const auto &value : written(writes, rod_id, "powerSetpointConsumer")) {
                const double w = value.get<double>();
                if (last_setpoint && *last_setpoint != w)
                    changes.push_back(at);
                last_setpoint = w;
            }
            EXPECT_EQ(loop.state("heatingrod"), 0.0);
            if (at + CYCLE_S == CLOUD_FROM)
                loop.pv_for_export(-300, BASE_LOAD_W);
            if (at + CYCLE_S == CLOUD_TO)
                loop.pv_for_export(3000, BASE_LOAD_W);
        };
    };
    script.step(0).check(cycle(0));
    while (t < END) {
        t += CYCLE_S;
        script.step(CYCLE_S).check(cycle(t));
    }
    loop.run(script);

    auto within = [&](double from, double to) {
        return std::count_if(changes.begin(), changes.end(), [&](double at) { return at >= from && at < to; });
    };
    std::printf("[ rod with a hot tank ] %zu set-point changes in the hour: %ld in the first 2 minutes, %ld over the "
                "next 28 minutes of steady surplus, %ld in the 10 minutes of cloud and the 2 after, %ld over the last "
                "18 minutes of steady surplus\n",
                changes.size(), within(0, 120), within(120, CLOUD_FROM), within(CLOUD_FROM, CLOUD_TO + 120),
                within(CLOUD_TO + 120, END + 1));
    ASSERT_TRUE(last_setpoint);
    EXPECT_EQ(within(120, CLOUD_FROM), 0);
    EXPECT_EQ(within(CLOUD_TO + 120, END + 1), 0);
    EXPECT_LT(changes.size(), 200u);
}

// A battery configuration with an empty list of priority thresholds reads as the default of one threshold of 80 %:
// the passes go on, and the 3 kW surplus goes into the fully managed battery (below that threshold) and the rod. The
// empty list is reported once per change of the list, not per cycle or per pass.
TEST(SurplusControlSim, AnEmptyListOfPriorityThresholdsIsTheDefaultAndSaidOncePerChange) {
    Json doc = household({"battery", "heatingrod"});
    doc["things"]["battery"]["config"]["targetSocPvSurplus"] = Json::array();
    doc["things"]["battery"]["config"]["fullymanagableBattery"] = true;
    doc["things"]["battery"]["selfConsumption"] = false; // the battery does only what the daemon asks of it
    ClosedLoop loop(doc, SOLAR_NOON);
    loop.pv_for_export(3000, BASE_LOAD_W);
    const std::string battery_id = loop.hub->id_of("battery");
    Said said([](const LogRecord &r) {
        return r.level >= Level::WARNING || r.message.find("Trying to reconnect") != std::string::npos;
    });
    CycleScript script(*loop.clock, *loop.hub, CYCLE_S);
    auto set_thresholds = [&](const Json &list) {
        return [&, list](sim::SimHub &hub) {
            hub.update_config_entry("batteryConfigurations", battery_id, Json{{"targetSocPvSurplus", list}});
        };
    };
    double t = 0;
    script.step(0);
    while (t < 900) {
        t += CYCLE_S;
        script.step(CYCLE_S);
        if (t == 600)
            script.on_hub(set_thresholds(Json::array({90})));
        if (t == 660)
            script.on_hub(set_thresholds(Json::array()));
    }
    double rod_w = 0, battery_w = 0, grid_w = 0;
    script.check([&](const auto &) {
        rod_w = loop.state("heatingrod");
        battery_w = loop.state("battery");
        grid_w = loop.state("grid");
    });
    loop.run(script);

    long empty_list_warnings = 0, reconnects = 0, others = 0;
    for (const auto &r : said.records) {
        if (r.message.find("Trying to reconnect") != std::string::npos)
            ++reconnects;
        else if (r.message.find("targetSocPvSurplus") != std::string::npos)
            ++empty_list_warnings;
        else
            ++others;
    }
    std::printf("[ empty targetSocPvSurplus ] after 15 minutes: battery %.0f W, heating rod %.0f W, grid %.0f W; %ld "
                "reconnects, %ld warnings about the list, %ld other warnings\n",
                battery_w, rod_w, grid_w, reconnects, empty_list_warnings, others);
    EXPECT_EQ(reconnects, 0);
    EXPECT_GT(battery_w + rod_w, 2500.0) << "the surplus reaches the battery and the rod";
    EXPECT_GT(grid_w, -300.0) << "and leaves the grid";
    EXPECT_EQ(empty_list_warnings, 2) << "the list became empty twice";
}

// An SG-Ready heat pump in PV-surplus mode: a boost, the sun gone after it, and the sun back at once. The return to
// level 3 waits at level 2 for the minimum dwell time; the boost then written lasts its minimum on-time from that
// write, and the manager hears of each change of level in the cycle that writes it.
TEST(SurplusControlSim, EveryBoostLastsItsMinimumOnTimeFromTheWriteThatStartsIt) {
    Json doc = household({"heatpump"});
    ClosedLoop loop(doc, SOLAR_NOON);
    const std::string hp_id = loop.hub->id_of("heatpump");
    constexpr double HP_LEVEL_2_W = 500, MIN_ON_S = 900;
    auto sun = [&](bool on) { loop.pv_for_export(on ? 3000 : -1500, BASE_LOAD_W + HP_LEVEL_2_W); };
    sun(true);
    Said said([](const LogRecord &r) {
        return r.message == "while handling shiftable loads, a load has switched, wait for next update to continue.";
    });
    CycleScript script(*loop.clock, *loop.hub, CYCLE_S);

    struct Boost {
        double from;
        std::optional<double> to;
    };
    std::vector<Boost> boosts;
    std::vector<double> level_writes; // times of the cycles that wrote a level
    std::vector<double> reported;     // times of the cycles in which the manager took a change of level
    std::size_t said_seen = 0;
    std::optional<double> sun_goes_at;
    double t = 0;
    auto cycle = [&](double at) {
        return [&, at](const std::vector<sim::HubWrite> &writes) {
            for (const auto &value : written(writes, hp_id, "sgReadyMode")) {
                const std::string level = value.get<std::string>();
                level_writes.push_back(at);
                const bool boosted = level == "Standard" || level == "High";
                if (boosted && (boosts.empty() || boosts.back().to)) {
                    boosts.push_back({at, std::nullopt});
                    // The first boost runs past its minimum on-time with the sun; the second is left at once.
                    sun_goes_at = at + (boosts.size() == 1 ? MIN_ON_S + 60 : 60);
                } else if (!boosted && !boosts.empty() && !boosts.back().to) {
                    boosts.back().to = at;
                    sun(true); // the sun is back at once
                }
            }
            for (; said_seen < said.records.size(); ++said_seen)
                reported.push_back(at);
            if (sun_goes_at && at >= *sun_goes_at) {
                sun(false);
                sun_goes_at.reset();
            }
        };
    };
    script.step(0).check(cycle(0));
    while (t < 4200) {
        t += CYCLE_S;
        script.step(CYCLE_S).check(cycle(t));
    }
    loop.run(script);

    std::string lasted;
    for (const auto &b : boosts)
        lasted += b.to ? std::to_string(static_cast<int>(*b.to - b.from)) + " s " : "(running) ";
    long reported_without_write = 0;
    for (double at : reported)
        reported_without_write += std::find(level_writes.begin(), level_writes.end(), at) == level_writes.end();
    std::printf("[ SG-Ready boosts ] %zu boosts, lasting %s(minimum on-time %.0f s); %zu changes reported to the "
                "manager, %ld of them in a cycle that wrote no level\n",
                boosts.size(), lasted.c_str(), MIN_ON_S, reported.size(), reported_without_write);
    ASSERT_GE(boosts.size(), 2u);
    for (const auto &b : boosts)
        if (b.to) {
            EXPECT_GE(*b.to - b.from, MIN_ON_S) << "the boost written at " << b.from << " s";
        }
    ASSERT_TRUE(boosts[1].to) << "the second boost ended";
    EXPECT_EQ(reported_without_write, 0);
}

} // namespace surplus_control_sim_test
} // namespace

// The charge point controller in closed loop: the daemon's main loop runs against the simulated household on the
// stepping clock. The simulated car charges with the current and on the phases the daemon writes and the charge
// point reports plugged in, charging, its phases and its power, so the priority power flow manager sees the car's
// draw come back on the grid meter.
#include "quellis/charging.hpp"
#include "quellis/controllers/cp_controller.hpp"
#include "quellis/devices/car.hpp"
#include "quellis/devices/charge_point.hpp"
#include "quellis/devices/dyn_electricity_pricing.hpp"
#include "quellis/devices/energy_meter.hpp"
#include "quellis/devices/grid_support.hpp"
#include "quellis/hub_plugin_interface/tervalon_energy_config_handler.hpp"
#include "sim/household.hpp"
#include "support/cycle_script.hpp"
#include "support/ems_sim.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {
namespace cp_controller_sim_test {

using namespace quellis;
using quellis::controllers::CPController;
using quellis::testing::CycleScript;
using quellis::testing::EmsSim;
using quellis::testing::LogCapture;

namespace {

// 2026-06-21 13:14 CEST, solar noon at the household: the sun stays put for the minutes a test runs.
constexpr double SOLAR_NOON = 1782040440.0;
constexpr double BASE_LOAD_W = 500.0;

// What one cycle left on the hub.
struct Sample {
    double t;      // s since the first cycle
    double grid_w; // drawn from the grid, negative while exporting
    double cp_w;   // the charge point's power
    long long phases;
    bool charging;
    long long set_current; // the charge point's maxChargingCurrent
    std::optional<ChargingState> session;
    std::vector<sim::HubWrite> cp_writes; // this cycle's actions on the charge point
    std::vector<Json> session_records;    // this cycle's charging-session records written to the hub
    std::optional<double> limit_w;        // the grid operator's limit the controller had in this cycle

    // The value of this cycle's last action on the charge point's state, none without one.
    std::optional<Json> wrote(const std::string &state) const {
        std::optional<Json> value;
        for (const auto &w : cp_writes)
            if (w.state_name == state)
                value = w.params.at("value");
        return value;
    }
    std::optional<int> record_state() const {
        if (session_records.empty())
            return std::nullopt;
        return session_records.back().at("chargingSessionConfiguration").at("state").get<int>();
    }
};

// The household with the grid meter, the PV, the charge point with its car (and the grid operator's control box
// when asked), a flat base load and no clouds; the car plugged in, the charge point off. `charging` patches the
// charging configuration.
Json household(const Json &charging, bool with_gridop, bool with_tariff = false) {
    Json doc = sim::Household::load_scenario_file(sim::Household::scenario_path("full_household"));
    Json things = Json::object();
    for (const auto &[key, thing] : doc["things"].items())
        if (key == "grid" || key == "pv" || key == "wallbox" || key == "car" || (with_gridop && key == "gridop") ||
            (with_tariff && key == "tariff"))
            things[key] = thing;
    things["wallbox"]["on"] = false;
    things["wallbox"]["config"].update(charging);
    doc["things"] = things;
    doc["site"]["baseLoadW"] = BASE_LOAD_W;
    doc["site"]["baseLoadProfile"] = std::vector<double>(24, 1.0);
    doc["site"]["cloudVariability"] = 0.0;
    return doc;
}

// The daemon's EMS on that household with the grid meter, the charge point, its car and its controller registered,
// as the start-up sequence registers them.
struct ChargingLoop {
    EmsSim sim;
    std::shared_ptr<devices::ChargePoint> cp;
    std::shared_ptr<CPController> controller;
    std::vector<Sample> samples;

    explicit ChargingLoop(const Json &charging, bool with_gridop = false, bool with_tariff = false)
        : sim(SOLAR_NOON, "full_household", [&](Json &doc) { doc = household(charging, with_gridop, with_tariff); }) {
        sim.add<devices::EnergyMeter>("grid");
        if (with_gridop)
            sim.add<devices::GridSupport>("gridop");
        if (with_tariff)
            sim.add<devices::DynamicElectricityPricing>("tariff");
        cp = sim.add<devices::ChargePoint>("wallbox");
        sim.add<devices::Car>("car");
        controller = sim.ems->add_controller<CPController>(cp, sim.ems->tervalon_config->charging_config());
    }

    // Sets the PV so that the household (base load alone) exports `export_w` at the present sun.
    void pv_for_export(double export_w) {
        sim.hub->with_household([&](sim::Household &h) {
            const sim::Thing &pv = *h.find_by_key("pv");
            const double full_w = pv.params.value("kWp", 5.0) * 1000.0 * h.pv_factor(h.time());
            h.set_param(pv.id, "factor", (export_w + BASE_LOAD_W) / full_w);
        });
    }
    Json state(const std::string &key, const std::string &name) { return sim.hub->get_state(sim.id(key), name); }

    // Runs `seconds` of cycles; `each` runs after every cycle with its sample.
    void run(double seconds, const std::function<void(const Sample &)> &each = {}) {
        CycleScript script(sim);
        const double t0 = sim.clock->now();
        const std::string cp_id = cp->hub_thing_id;
        auto watch = [&, t0](const std::vector<sim::HubWrite> &writes) {
            Sample s;
            s.t = sim.clock->now() - sim.ems->update_interval - t0;
            s.grid_w = state("grid", "currentPower").get<double>();
            s.cp_w = state("wallbox", "currentPower").get<double>();
            s.phases = state("wallbox", "phaseCount").get<long long>();
            s.charging = state("wallbox", "charging").get<bool>();
            s.set_current = state("wallbox", "maxChargingCurrent").get<long long>();
            if (controller->charging_session)
                s.session = controller->charging_session->state();
            s.limit_w = controller->lpc_charging_power_limit_w;
            for (const auto &w : writes)
                if (w.method == "execute_action" && w.thing_id == cp_id)
                    s.cp_writes.push_back(w);
                else if (w.method == "set_charging_session")
                    s.session_records.push_back(w.params);
            samples.push_back(s);
            if (each)
                each(samples.back());
        };
        script.step(0).check(watch);
        for (double t = 0; t < seconds; t += sim.ems->update_interval)
            script.step(sim.ems->update_interval).check(watch);
        script.run();
    }

    // The first sample at or after `from_t` for which `pred` holds.
    const Sample *first(const std::function<bool(const Sample &)> &pred, double from_t = 0) const {
        auto it =
            std::find_if(samples.begin(), samples.end(), [&](const Sample &s) { return s.t >= from_t && pred(s); });
        return it == samples.end() ? nullptr : &*it;
    }
    // Every sample from `from_t` on satisfies `check` (which reports its own failures).
    void each_from(double from_t, const std::function<void(const Sample &)> &check) const {
        for (const auto &s : samples)
            if (s.t >= from_t) {
                SCOPED_TRACE(s.t);
                check(s);
            }
    }
    // The car charges with the current and on the phases the charge point reports.
    void expect_the_car_follows() const {
        for (const auto &s : samples)
            EXPECT_DOUBLE_EQ(s.cp_w, s.charging ? static_cast<double>(s.set_current * s.phases) * 230.0 : 0.0)
                << "at " << s.t;
    }
};

const Json PV_EXCESS = {
    {"optimizationMode", 2100}, {"desiredPhaseCount", 0}, {"switchDelayPhase", 60}, {"durationMinAfterTurnOn", 60}};

} // namespace

// A steady 3 kW export: the surplus offered to the charge point passes the 1-phase threshold once the filtered mean
// has caught up (about 70 s), the car starts on one phase at its minimum current and, after the switching dead
// time, the current rises until the export is near 0 W.
TEST(CPControllerSim, PvExcessStartsOnOnePhaseAndTakesTheExport) {
    ChargingLoop loop(PV_EXCESS);
    loop.pv_for_export(3000);
    LogCapture logs;
    loop.run(200);

    const Sample *start = loop.first([](const Sample &s) { return s.wrote("power") == Json(true); });
    ASSERT_TRUE(start);
    EXPECT_GE(start->t, 60.0);
    EXPECT_LE(start->t, 80.0);
    EXPECT_EQ(start->wrote("desiredPhaseCount"), Json(1));
    EXPECT_EQ(start->wrote("maxChargingCurrent"), Json(6));
    EXPECT_EQ(start->phases, 1);
    loop.each_from(0, [&](const Sample &s) {
        EXPECT_EQ(s.charging, s.t >= start->t);
        EXPECT_EQ(s.session, s.t < start->t ? ChargingState::PENDING : ChargingState::RUNNING) << "waiting to start";
        if (s.t >= start->t) {
            EXPECT_EQ(s.phases, 1);
        }
    });
    loop.each_from(170, [](const Sample &s) { EXPECT_NEAR(s.grid_w, 0.0, 230.0) << "one ampere on one phase"; });
    EXPECT_GT(loop.samples.back().cp_w, 2500.0);
    EXPECT_FALSE(logs.contains("Adjusting phase count")) << "started on the decision's phase";
    EXPECT_EQ(loop.samples.back().record_state(), 2);
    loop.expect_the_car_follows();
}

// The export grows to 6 kW while the car charges on one phase: the surplus decision goes to three phases, and the
// switch runs through the 60 s window (the session paused, the charge point held at its minimum, the count sent
// from 45 s on) without ending the session; afterwards the car charges on three phases near 0 W export.
TEST(CPControllerSim, PvExcessSwitchesToThreePhasesThroughTheWindowWithoutEndingTheSession) {
    ChargingLoop loop(PV_EXCESS);
    loop.pv_for_export(3000);
    LogCapture logs;
    std::shared_ptr<ChargingSession> session;
    bool sessions_kept = true;
    loop.run(450, [&](const Sample &s) {
        if (s.t == 200) {
            session = loop.controller->charging_session;
            loop.pv_for_export(6000);
        }
        if (session)
            sessions_kept = sessions_kept && loop.controller->charging_session == session;
    });

    ASSERT_TRUE(session);
    EXPECT_TRUE(sessions_kept) << "one session throughout";
    const Sample *opened = loop.first([](const Sample &s) { return s.session == ChargingState::PENDING; }, 200);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->set_current, 6) << "held at the minimum";
    const Sample *sent = loop.first([](const Sample &s) { return s.wrote("desiredPhaseCount").has_value(); }, 200);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->wrote("desiredPhaseCount"), Json(3));
    EXPECT_DOUBLE_EQ(sent->t - opened->t, 45.0);
    EXPECT_EQ(sent->phases, 3);
    const Sample *resumed = loop.first([](const Sample &s) { return s.session == ChargingState::RUNNING; }, opened->t);
    ASSERT_TRUE(resumed);
    EXPECT_DOUBLE_EQ(resumed->t - opened->t, 60.5) << "the first cycle after the window";
    loop.each_from(0.5, [](const Sample &s) {
        EXPECT_NE(s.wrote("power"), Json(false)) << "switched off only as the first cycle takes up the configuration";
        if (s.record_state()) {
            EXPECT_TRUE(*s.record_state() == 2 || *s.record_state() == 6) << "running or paused, never ended";
        }
    });
    loop.each_from(opened->t, [](const Sample &s) { EXPECT_TRUE(s.charging); });
    loop.each_from(resumed->t + 30, [](const Sample &s) {
        EXPECT_EQ(s.phases, 3);
        EXPECT_NEAR(s.grid_w, 0.0, 690.0) << "one ampere on three phases";
    });
    EXPECT_FALSE(logs.has_code(44));
    EXPECT_FALSE(logs.has_code(46));
    loop.expect_the_car_follows();
}

// Without optimisation the car charges at the charge point's full current until it is full; two minutes after it
// stopped drawing the session ends SUCCESS, its report is logged and its record written to the hub.
TEST(CPControllerSim, NoOptimisationChargesAtFullCurrentUntilTheCarIsFull) {
    ChargingLoop loop(Json{{"optimizationMode", 0}});
    loop.sim.hub->set_state(loop.sim.id("car"), "batteryLevel", 99);
    LogCapture logs;
    std::optional<double> ended_at;
    std::vector<long long> levels;
    loop.run(400, [&](const Sample &s) {
        levels.push_back(loop.state("car", "batteryLevel").get<long long>());
        if (s.record_state() == 3 && !ended_at)
            ended_at = s.t;
    });

    const Sample &first = loop.samples.front();
    EXPECT_EQ(first.wrote("power"), Json(true));
    EXPECT_EQ(first.wrote("desiredPhaseCount"), Json(3));
    const Sample *full = loop.first([](const Sample &s) { return !s.charging; });
    ASSERT_TRUE(full);
    loop.each_from(0, [&](const Sample &s) {
        if (s.t < full->t) {
            EXPECT_DOUBLE_EQ(s.cp_w, 11040.0) << "16 A on 3 phases";
        }
    });
    EXPECT_TRUE(std::is_sorted(levels.begin(), levels.end()));
    EXPECT_EQ(levels.back(), 100);
    ASSERT_TRUE(ended_at);
    EXPECT_GE(*ended_at, full->t + 120.0);
    EXPECT_LE(*ended_at, full->t + 121.0);
    EXPECT_TRUE(logs.contains("Car is full before target time. Marking charging session as SUCCESS."));
    EXPECT_TRUE(logs.contains("Reached battery level: 100.00 %"));
    loop.expect_the_car_follows();
}

namespace {

// A car at 99 % charges until it is full, stays plugged in for `stay_plugged_s`, is unplugged for `unplugged_s` and
// plugged in again at 80 %.
void full_car_run(const Json &charging, bool with_tariff, std::optional<double> charging_w, double stay_plugged_s,
                  double unplugged_s) {
    ChargingLoop loop(charging, false, with_tariff);
    loop.pv_for_export(-BASE_LOAD_W); // no PV: the car charges from the grid, no surplus decision interferes
    loop.sim.hub->set_state(loop.sim.id("car"), "batteryLevel", 99);
    std::vector<std::shared_ptr<ChargingSession>> sessions;
    std::optional<double> ended_at, unplugged_at, replugged_at;
    loop.run(1000 + stay_plugged_s + unplugged_s + 60, [&](const Sample &s) {
        const auto &held = loop.controller->charging_session;
        if (held && (sessions.empty() || sessions.back() != held))
            sessions.push_back(held);
        if (!ended_at && s.record_state() == 3)
            ended_at = s.t;
        if (ended_at && !unplugged_at && s.t >= *ended_at + stay_plugged_s) {
            unplugged_at = s.t;
            loop.sim.hub->set_state(loop.sim.id("wallbox"), "pluggedIn", false);
        }
        if (unplugged_at && !replugged_at && s.t >= *unplugged_at + unplugged_s) {
            replugged_at = s.t;
            loop.sim.hub->set_state(loop.sim.id("car"), "batteryLevel", 80);
            loop.sim.hub->set_state(loop.sim.id("wallbox"), "pluggedIn", true);
        }
    });

    ASSERT_TRUE(ended_at);
    ASSERT_TRUE(replugged_at) << "the run covers the unplugging and the plugging in";
    ASSERT_EQ(sessions.size(), 2u) << "one session until full, one after plugging in again";
    EXPECT_EQ(sessions[0]->state(), ChargingState::SUCCESS);
    int records_after_full = 0;
    loop.each_from(*ended_at + 0.5, [&](const Sample &s) {
        if (s.t >= *replugged_at)
            return;
        EXPECT_NE(s.wrote("power"), Json(true)) << "the full car's charge point stays off";
        EXPECT_FALSE(s.charging);
        EXPECT_FALSE(s.session) << "no session while the full car waits and while no car is plugged in";
        records_after_full += static_cast<int>(s.session_records.size());
    });
    EXPECT_EQ(records_after_full, 0) << "the finished session's record went to the hub once";

    const Sample *restart = loop.first([](const Sample &s) { return s.wrote("power") == Json(true); }, *replugged_at);
    ASSERT_TRUE(restart);
    EXPECT_LE(restart->t, *replugged_at + 0.5) << "in the first cycle that sees the car";
    EXPECT_EQ(sessions[1]->state(), ChargingState::RUNNING);
    const Sample &last = loop.samples.back();
    EXPECT_TRUE(last.charging);
    EXPECT_EQ(last.set_current, 16);
    if (charging_w) {
        EXPECT_DOUBLE_EQ(last.cp_w, *charging_w);
    }
    EXPECT_EQ(last.record_state(), 2);
    loop.expect_the_car_follows();
}

} // namespace

// A full car stays finished while it stays plugged in: for half an hour after its session ended SUCCESS the charge
// point is not switched on again, no further session opens and no further record goes to the hub. Unplugged, driven
// and plugged in again, the car charges in a new session.
TEST(CPControllerSim, AFullCarStaysFinishedUntilItIsPluggedInAgain) {
    constexpr double STAY_PLUGGED_S = 1800;
    constexpr double UNPLUGGED_S = 30;
    struct Case {
        const char *what;
        Json charging;
        bool with_tariff;
        std::optional<double> charging_w; // after plugging in again
    };
    // With dynamic prices a threshold ten times the highest price's distance above the average lets the car charge at
    // every price of the day.
    const Case cases[] = {
        {"without optimisation", Json{{"optimizationMode", 0}}, false, 11040.0}, // 16 A on 3 phases
        {"by dynamic prices", Json{{"optimizationMode", 4}, {"priceThreshold", 1000.0}}, true, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        full_car_run(c.charging, c.with_tariff, c.charging_w, STAY_PLUGGED_S, UNPLUGGED_S);
    }
}

// The grid operator limits the consumption of the controllable devices to 4200 W (the charge point among them) on a
// dark day: the charge point never gets a current above the limit it holds in a cycle, and once the limit tier has
// brought its limit down from the full current the car started at, the charging power stays at or below 4200 W.
TEST(CPControllerSim, UnderTheGridOperatorsLimitTheChargingPowerStaysWithinIt) {
    ChargingLoop loop(Json{{"optimizationMode", 0}}, true);
    loop.sim.hub->update_config_entry("chargingOptimizationConfigurations", loop.sim.id("wallbox"),
                                      {{"controllableLocalSystem", true}});
    loop.sim.hub->set_state(loop.sim.id("gridop"), "isLpcActive", true);
    loop.sim.hub->set_state(loop.sim.id("gridop"), "lpcValue", 4200.0);
    loop.pv_for_export(-BASE_LOAD_W);
    loop.run(300);

    loop.each_from(0, [](const Sample &s) {
        const auto current = s.wrote("maxChargingCurrent");
        if (current && s.limit_w) {
            EXPECT_LE(current->get<double>() * 690.0, *s.limit_w);
        }
    });
    // The limit tier learns of the car's draw only once it charges; it lowers the limit within seconds.
    const Sample *within = loop.first([](const Sample &s) { return s.cp_w <= 4200.0; }, 0.5);
    ASSERT_TRUE(within);
    EXPECT_LE(within->t, 15.0);
    loop.each_from(within->t, [](const Sample &s) {
        EXPECT_LE(s.cp_w, 4200.0);
        EXPECT_TRUE(s.charging) << "at the 6 A the limit allows";
    });
    loop.expect_the_car_follows();
}

// Unplugging the car ends the session (INTERRUPTED, written to the hub) and switches the charge point off. Without
// optimisation the charge point is readied for the next car at full current; in PV excess it stays off, so that a
// car plugged in without surplus does not charge from the grid.
TEST(CPControllerSim, UnpluggingEndsTheSessionAndOnlyTheAlwaysOnModeReadiesTheChargePoint) {
    struct Case {
        const char *what;
        Json config;
        double unplug_at;
        bool readied;
    };
    const Case cases[] = {
        {"no optimisation", Json{{"optimizationMode", 0}}, 20, true},
        {"PV excess", PV_EXCESS, 120, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ChargingLoop loop(c.config);
        loop.pv_for_export(3000);
        LogCapture logs;
        loop.run(c.unplug_at + 30, [&](const Sample &s) {
            if (s.t == c.unplug_at) {
                ASSERT_TRUE(s.charging);
                loop.sim.hub->set_state(loop.sim.id("wallbox"), "pluggedIn", false);
            }
        });
        const Sample *off = loop.first([](const Sample &s) { return s.wrote("power") == Json(false); }, c.unplug_at);
        ASSERT_TRUE(off);
        EXPECT_EQ(off->t, c.unplug_at + 0.5) << "in the first cycle that sees the car gone";
        const Sample *ended = loop.first([](const Sample &s) { return s.record_state() == 4; });
        ASSERT_TRUE(ended);
        EXPECT_EQ(ended->t, off->t + 0.5) << "the session's record goes to the hub at the start of the next cycle";
        EXPECT_TRUE(logs.has_code(45));
        loop.each_from(off->t, [](const Sample &s) {
            EXPECT_FALSE(s.charging);
            EXPECT_EQ(s.cp_w, 0.0);
        });
        const Sample *readied = loop.first([](const Sample &s) { return s.wrote("power") == Json(true); }, off->t);
        EXPECT_EQ(readied != nullptr, c.readied);
        if (readied) {
            EXPECT_EQ(readied->wrote("maxChargingCurrent"), Json(16));
        }
        EXPECT_EQ(loop.samples.back().session, ChargingState::INITIALIZED) << "the next session waits for a car";
        loop.expect_the_car_follows();
    }
}

} // namespace cp_controller_sim_test
} // namespace

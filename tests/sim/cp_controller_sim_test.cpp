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
#include "sim/cloud_services.hpp"
#include "sim/household.hpp"
#include "support/cycle_script.hpp"
#include "support/ems_sim.hpp"
#include "support/log_capture.hpp"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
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
    int surplus_phases = 0;               // the controller's surplus phase decision after the cycle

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

// How a loop's household differs from the plain one.
struct LoopSetup {
    explicit LoopSetup(Json charging_, bool with_gridop_ = false, bool with_tariff_ = false)
        : charging(std::move(charging_)), with_gridop(with_gridop_), with_tariff(with_tariff_) {}

    Json charging = Json::object(); // patches the charging configuration
    bool with_gridop = false;       // the grid operator's control box
    bool with_tariff = false;       // the dynamic tariff
    Json wallbox = Json::object();  // patches the charge point's scenario entry (its physics parameters)
    Json car = Json::object();      // patches the car's
    // The optimisation service, which also serves the PV forecast's fallback; none: nobody answers.
    std::optional<std::string> opti_url;
};

// The household with the grid meter, the PV, the charge point with its car (and the grid operator's control box
// and the tariff when asked), a flat base load and no clouds; the car plugged in, the charge point off.
Json household(const LoopSetup &setup) {
    Json doc = sim::Household::load_scenario_file(sim::Household::scenario_path("full_household"));
    Json things = Json::object();
    for (const auto &[key, thing] : doc["things"].items())
        if (key == "grid" || key == "pv" || key == "wallbox" || key == "car" ||
            (setup.with_gridop && key == "gridop") || (setup.with_tariff && key == "tariff"))
            things[key] = thing;
    things["wallbox"]["on"] = false;
    things["wallbox"]["config"].update(setup.charging);
    things["wallbox"].merge_patch(setup.wallbox);
    things["car"].merge_patch(setup.car);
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
        : ChargingLoop(LoopSetup{charging, with_gridop, with_tariff}) {}
    explicit ChargingLoop(const LoopSetup &setup)
        : sim(SOLAR_NOON, "full_household", [&](Json &doc) { doc = household(setup); }) {
        if (setup.opti_url)
            sim.rebuild({.opti_url = setup.opti_url, .pv_forecast_url = EmsSim::NO_SERVICE_URL});
        sim.add<devices::EnergyMeter>("grid");
        if (setup.with_gridop)
            sim.add<devices::GridSupport>("gridop");
        if (setup.with_tariff)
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
            s.surplus_phases = controller->surplus_desired_phase_count;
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
    // How many samples from `from_t` on `pred` holds for.
    long count(const std::function<bool(const Sample &)> &pred, double from_t = 0) const {
        return std::count_if(samples.begin(), samples.end(), [&](const Sample &s) { return s.t >= from_t && pred(s); });
    }
    // Sets a physics parameter of a thing (null removes its effect).
    void set_param(const std::string &key, const std::string &name, const Json &value) {
        sim.hub->set_param(sim.id(key), name, value);
    }
    // The car's level as the car has it (not as the daemon estimates it), %.
    double car_level_pct() {
        double level = 0;
        sim.hub->with_household([&](sim::Household &h) {
            const sim::Thing &car = *h.find_by_key("car");
            level = car.soc_wh / (car.states.at("capacity").get<double>() * 1000.0) * 100.0;
        });
        return level;
    }
    // What the charge point let through since the start, kWh.
    double metered_kwh() {
        double kwh = 0;
        sim.hub->with_household([&](sim::Household &h) { kwh = h.find_by_key("wallbox")->energy_in_wh / 1000.0; });
        return kwh;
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

// What a car charging from the surplus on one phase may leave over: the current goes up a step only once the surplus
// covers the step and a margin.
constexpr double ONE_STEP_ONE_PHASE_W = 230.0 * (1 + controllers::SURPLUS_CURRENT_MARGIN_A);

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
    loop.each_from(170, [](const Sample &s) {
        EXPECT_NEAR(s.grid_w, 0.0, ONE_STEP_ONE_PHASE_W) << "one ampere on one phase and the margin of its steps";
    });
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
    // The limit is in force as the pass starts: the charge point never draws more than it allows. The limit tier
    // raises the charge point's limit from what it drew (nothing) step by step, and the car starts at the 6 A the
    // limit allows once they fit, then keeps charging. (The tier's controller answers the step of the car's start
    // itself once, a cycle later, as it does under a limit that arrives while the daemon runs.)
    loop.each_from(0, [](const Sample &s) { EXPECT_LE(s.cp_w, 4200.0); });
    const Sample *charging = loop.first([](const Sample &s) { return s.charging; });
    ASSERT_TRUE(charging);
    EXPECT_LE(charging->t, 30.0);
    loop.each_from(charging->t + 2.0, [](const Sample &s) {
        EXPECT_GE(s.cp_w, 4140.0);
        EXPECT_TRUE(s.charging) << "at the 6 A the limit allows";
    });
    loop.expect_the_car_follows();
}

// A new charging request (a new configuration) replaces the session the car charges in: one replaced in the cycle
// after it started, before it charged anything, is no failure ("Charging target not reached" is not said); one
// replaced after a minute of charging is. Either way the car charges on in a session for the new request.
TEST(CPControllerSim, ASessionReplacedBeforeItChargedAnythingIsNoFailure) {
    for (double replaced_at : {0.0, 60.0}) {
        SCOPED_TRACE(replaced_at);
        ChargingLoop loop(Json{{"optimizationMode", 0}});
        LogCapture logs;
        std::shared_ptr<ChargingSession> first;
        loop.run(replaced_at + 30, [&](const Sample &s) {
            if (s.t == replaced_at) {
                first = loop.controller->charging_session;
                loop.sim.hub->update_config_entry("chargingConfigurations", loop.sim.id("wallbox"),
                                                  {{"uniqueIdentifier", "the-next-request"}});
            }
        });

        ASSERT_TRUE(first);
        EXPECT_EQ(first->state(), ChargingState::INTERRUPTED);
        EXPECT_EQ(logs.with_code(1).size(), replaced_at > 0 ? 1u : 0u);
        ASSERT_TRUE(loop.controller->charging_session);
        EXPECT_NE(loop.controller->charging_session, first);
        EXPECT_EQ(loop.controller->charging_session->uuid, "the-next-request");
        EXPECT_TRUE(loop.samples.back().charging);
        EXPECT_EQ(loop.samples.back().record_state(), 2);
    }
}

namespace {

// Charging windows on every day: Sunday (the day of the loop's start) until `sunday_end`, no window on the others.
std::string sunday_window(const std::string &sunday_end) {
    Json days = Json::array();
    for (const char *day : {"monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"})
        days.push_back({{"day", day},
                        {"startTime", "00:00"},
                        {"endTime", std::string(day) == "sunday" ? sunday_end : std::string("00:00")}});
    return days.dump();
}

// The hub refuses the charge point's writes of `state` = `value`: the `after`-th one and the `times` after it (-1:
// until the faults are cleared).
void refuse(ChargingLoop &loop, const std::string &state, const Json &value, int after, int times,
            std::optional<double> for_s = std::nullopt) {
    sim::Fault fault;
    fault.method = "execute_action";
    fault.kind = sim::FaultKind::Error;
    fault.after = after;
    fault.times = times;
    fault.lasts_s = for_s;
    fault.message = "The charge point did not take it";
    fault.thing_id = loop.sim.id("wallbox");
    fault.state = state;
    fault.value = value;
    loop.sim.hub->add_fault(fault);
}

} // namespace

// The hub refuses a write that the controller makes once: switching the charge point on when the session starts
// (once, and for three minutes), switching it off when a scheduled window ends, the phase count of a fixed
// one-phase surplus start, and switching it on again for the next car after unplugging. Each is written again every
// 5 s while the charge point has not shown it, with a warning at most once a minute: the charge point ends up as the
// controller wants it, and a session never ends SUCCESS ("Car is full") because the charge point stayed off.
TEST(CPControllerSim, ARefusedWriteIsWrittenAgainUntilTheChargePointHoldsIt) {
    struct Case {
        const char *what;
        Json charging;
        double export_w;
        std::function<void(ChargingLoop &)> setup;
        double run_s;
        std::function<void(ChargingLoop &, const Sample &)> each; // after every cycle
        std::function<void(ChargingLoop &, LogCapture &)> check;
    };
    const auto never_full = [](ChargingLoop &loop, LogCapture &logs) {
        EXPECT_FALSE(logs.contains("Car is full before target time. Marking charging session as SUCCESS."));
        loop.each_from(0, [](const Sample &s) { EXPECT_NE(s.record_state(), 3) << "no SUCCESS for a refused write"; });
        EXPECT_EQ(loop.samples.back().session, ChargingState::RUNNING);
        EXPECT_TRUE(loop.samples.back().charging);
    };
    const Case cases[] = {
        {"power on at the start, refused once",
         Json{{"optimizationMode", 0}},
         -BASE_LOAD_W,
         [](ChargingLoop &loop) { refuse(loop, "power", true, 0, 1); },
         200,
         {},
         [&](ChargingLoop &loop, LogCapture &logs) {
             const Sample *on = loop.first([](const Sample &s) { return s.charging; });
             ASSERT_TRUE(on);
             EXPECT_LE(on->t, 5.0) << "written again 5 s later";
             never_full(loop, logs);
         }},
        {"power on at the start, refused for three minutes", Json{{"optimizationMode", 0}}, -BASE_LOAD_W,
         [](ChargingLoop &loop) { refuse(loop, "power", true, 0, -1); }, 240,
         [](ChargingLoop &loop, const Sample &s) {
             if (s.t == 180)
                 loop.sim.hub->clear_faults();
         },
         [&](ChargingLoop &loop, LogCapture &logs) {
             const Sample *on = loop.first([](const Sample &s) { return s.charging; });
             ASSERT_TRUE(on);
             EXPECT_GT(on->t, 180.0) << "written again until the hub takes it";
             EXPECT_LE(on->t, 185.0) << "within 5 s of the hub taking it";
             EXPECT_GE(logs.count(Level::WARNING, "The hub refused power = true"), 3);
             EXPECT_LE(logs.count(Level::WARNING, "The hub refused power = true"), 4) << "at most once a minute";
             never_full(loop, logs);
         }},
        {"power off as a scheduled window ends, refused once",
         Json{{"optimizationMode", 5100}, {"chargingSchedule", sunday_window("13:15")}}, -BASE_LOAD_W,
         [](ChargingLoop &) {}, 120,
         [](ChargingLoop &loop, const Sample &s) {
             if (s.t == 59.5) // the next switching off, as the window ends
                 refuse(loop, "power", false, 0, 1);
         },
         [](ChargingLoop &loop, LogCapture &) {
             EXPECT_TRUE(loop.samples.front().charging || loop.samples[1].charging) << "inside the window";
             const Sample *off = loop.first([](const Sample &s) { return !s.charging; }, 1);
             ASSERT_TRUE(off);
             EXPECT_LE(off->t, 65.0) << "the window ends at 13:15, 60 s after the start; written again 5 s later";
             loop.each_from(off->t,
                            [](const Sample &s) { EXPECT_FALSE(s.charging) << "off while the window is shut"; });
             EXPECT_FALSE(loop.controller->enabled);
         }},
        {"the phase count of a fixed one-phase start, refused once",
         Json{{"optimizationMode", 2100}, {"desiredPhaseCount", 1}, {"durationMinAfterTurnOn", 60}},
         3000,
         [](ChargingLoop &loop) { refuse(loop, "desiredPhaseCount", 1, 0, 1); },
         200,
         {},
         [](ChargingLoop &loop, LogCapture &) {
             const Sample *start = loop.first([](const Sample &s) { return s.charging; });
             ASSERT_TRUE(start);
             loop.each_from(start->t + 5, [](const Sample &s) { EXPECT_EQ(s.phases, 1); }); // written again 5 s later
             EXPECT_NEAR(loop.samples.back().grid_w, 0.0, ONE_STEP_ONE_PHASE_W) << "from the surplus on one phase";
         }},
        {"power on again after unplugging, refused once", Json{{"optimizationMode", 0}}, -BASE_LOAD_W,
         [](ChargingLoop &loop) { refuse(loop, "power", true, 1, 1); }, 60,
         [](ChargingLoop &loop, const Sample &s) {
             if (s.t == 20)
                 loop.sim.hub->set_state(loop.sim.id("wallbox"), "pluggedIn", false);
         },
         [](ChargingLoop &loop, LogCapture &) {
             EXPECT_EQ(loop.state("wallbox", "power"), Json(true)) << "readied for the next car";
             EXPECT_FALSE(loop.samples.back().charging) << "no car";
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ChargingLoop loop(c.charging);
        loop.pv_for_export(c.export_w);
        c.setup(loop);
        LogCapture logs;
        loop.run(c.run_s, [&](const Sample &s) {
            if (c.each)
                c.each(loop, s);
        });
        c.check(loop, logs);
        loop.expect_the_car_follows();
    }
}

namespace {

// The values written to the state `state_type_id` of the thing `thing_id` in the cycle whose requests `journal` holds,
// refused writes included.
std::vector<Json> values_written(const std::vector<sim::HubRequest> &journal, const std::string &thing_id,
                                 const std::string &state_type_id) {
    std::vector<Json> out;
    for (const auto &r : journal)
        if (r.method == "execute_action" && r.params.at("thingId") == thing_id &&
            r.params.at("stateTypeId") == state_type_id)
            out.push_back(r.params.at("value"));
    return out;
}

// The attempts at writing the charge point's `state` = `value` in the cycle whose requests `journal` holds.
int attempts(const ChargingLoop &loop, const std::vector<sim::HubRequest> &journal, const std::string &state_type_id,
             const Json &value) {
    const auto values = values_written(journal, loop.cp->hub_thing_id, state_type_id);
    return static_cast<int>(std::count(values.begin(), values.end(), value));
}

} // namespace

// The hub refuses the write that switches the charge point on at the start of a "charge now" session (the car left
// off at 16 A): five times, for 330 s, or for good. The controller writes it again while the charge point has not
// shown it, every 5 s at most for 300 s after it decided it, then (said once) every two minutes and at each new slot,
// never giving it up while it wants the car charging: after five refusals the sixth write goes through, after 330 s
// the first slow one; refused for good, the writes go on at the slow pace. The session stays RUNNING throughout.
TEST(CPControllerSim, ARefusedWriteIsMadeAgainEveryFewSecondsThenEveryFewMinutes) {
    struct Case {
        const char *what;
        int times;
        std::optional<double> for_s;
        double run_s;
        int attempts;
    };
    const Case cases[] = {
        {"refused five times", 5, std::nullopt, 60, 6},
        {"refused for 330 s", -1, 330.0, 480, 62},
        // The slot that begins at 13:30 (960 s) is a new decision.
        {"refused for good", -1, std::nullopt, 1000, 67},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ChargingLoop loop(Json{{"optimizationMode", 0}});
        loop.pv_for_export(-BASE_LOAD_W);
        ASSERT_EQ(loop.state("wallbox", "maxChargingCurrent"), 16);
        refuse(loop, "power", true, 0, c.times, c.for_s);
        LogCapture logs;
        loop.sim.hub->keep_journal(true);
        std::vector<double> attempted_at;
        loop.run(c.run_s, [&](const Sample &s) {
            const int n = attempts(loop, loop.sim.hub->take_journal(), loop.cp->states()->power.stateTypeId, true);
            for (int i = 0; i < n; ++i)
                attempted_at.push_back(s.t);
        });

        std::string at_text;
        for (double t : attempted_at)
            at_text += fmt::format(" {:g}", t);
        std::printf("[ %-18s ] %zu attempts to switch the charge point on, at%s s\n", c.what, attempted_at.size(),
                    at_text.c_str());
        EXPECT_EQ(static_cast<int>(attempted_at.size()), c.attempts);
        for (std::size_t i = 1; i < attempted_at.size(); ++i) {
            EXPECT_GE(attempted_at[i] - attempted_at[i - 1], 5.0) << "every 5 s at most, attempt " << i;
            if (attempted_at[i] > 305 && attempted_at[i] < 960) {
                EXPECT_GE(attempted_at[i] - attempted_at[i - 1], 120.0) << "after the burst every 2 min, " << i;
            }
        }
        const Sample *on = loop.first([](const Sample &s) { return s.charging; });
        if (c.times > 0 || c.for_s) {
            ASSERT_TRUE(on);
            EXPECT_EQ(on->t, attempted_at.back()) << "charging once the write goes through";
            if (c.for_s) {
                EXPECT_GT(on->t, *c.for_s);
                EXPECT_LE(on->t, 300.0 + 120.0 + 5.0) << "at the first slow write after the refusals end";
            }
        } else {
            EXPECT_FALSE(on);
            EXPECT_TRUE(std::any_of(attempted_at.begin(), attempted_at.end(), [](double t) {
                return t >= 960 && t <= 961;
            })) << "written at once at the new slot";
        }
        EXPECT_EQ(logs.count(Level::WARNING, "has not shown power = true"), c.times > 0 ? 0 : 1) << "said once";
        EXPECT_EQ(logs.count(Level::WARNING, "not written again"), 0);
        loop.each_from(0, [](const Sample &s) {
            EXPECT_NE(s.record_state(), 5) << "never FAILED while pursued";
            EXPECT_EQ(s.session, ChargingState::RUNNING);
        });
        loop.expect_the_car_follows();
    }
}

// What the charge point has shown of the controller's writes is not written again: a charge point the household
// switches on by hand after the controller switched it off stays on, after a session that ended SUCCESS (the car
// full) and after a new configuration (whose disable switches it off).
TEST(CPControllerSim, AChargePointSwitchedOnByHandAfterTheControllerSwitchedItOffStaysOn) {
    struct Case {
        const char *what;
        double car_level_pct;
        std::optional<double> new_configuration_at; // a new configuration: PV excess without surplus
    };
    const Case cases[] = {
        {"after a finished session (the car full)", 99, std::nullopt},
        {"after a new configuration", 50, 20.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ChargingLoop loop(Json{{"optimizationMode", 0}});
        loop.pv_for_export(-BASE_LOAD_W);
        loop.sim.hub->set_state(loop.sim.id("car"), "batteryLevel", c.car_level_pct);
        const std::string wallbox = loop.sim.id("wallbox");
        std::optional<double> off_at, by_hand_at;
        loop.run(c.new_configuration_at ? 200 : 550, [&](const Sample &s) {
            if (c.new_configuration_at && s.t == *c.new_configuration_at)
                loop.sim.hub->update_config_entry("chargingConfigurations", wallbox,
                                                  {{"optimizationMode", 2100}, {"uniqueIdentifier", "new-request"}});
            if (!off_at && s.t > 1 && s.wrote("power") == Json(false))
                off_at = s.t;
            if (off_at && !by_hand_at && s.t >= *off_at + 30) {
                by_hand_at = s.t;
                loop.sim.hub->set_state(wallbox, "power", true);
            }
        });

        ASSERT_TRUE(by_hand_at) << "the controller switched the charge point off, and the household on";
        loop.each_from(*by_hand_at + 0.5, [](const Sample &s) {
            EXPECT_NE(s.wrote("power"), Json(false)) << "the household's switch is not undone";
        });
        EXPECT_EQ(loop.state("wallbox", "power"), Json(true));
        EXPECT_GE(loop.samples.back().t - *by_hand_at, 100.0);
        loop.expect_the_car_follows();
    }
}

// While a session runs and the car is to charge, the charge point goes off by itself (a wallbox that restarts, a hub
// that loses it and finds it again): it is switched on again within 5 s, without the mode, the phases or the session
// changing, also when it goes off once more. One that stays off for six minutes (every switching on refused meanwhile)
// is switched on again every 5 s at most for 300 s, then (said once) every two minutes until it shows it: the session
// is pursued all the while, its record RUNNING, never FAILED, and the car charges again in the same session.
TEST(CPControllerSim, AChargePointThatGoesOffByItselfIsSwitchedOnAgainUntilItShowsIt) {
    struct Case {
        const char *what;
        Json charging;
        double export_w;
        std::vector<double> off_at;
        bool refused = false; // every switching on refused for 360 s from the first going off
    };
    const Case cases[] = {
        {"without optimisation", Json{{"optimizationMode", 0}}, -BASE_LOAD_W, {60}},
        {"without optimisation, twice", Json{{"optimizationMode", 0}}, -BASE_LOAD_W, {60, 120}},
        {"from the surplus", PV_EXCESS, 3000, {200}},
        {"and refuses for 6 min", Json{{"optimizationMode", 0}}, -BASE_LOAD_W, {60}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ChargingLoop loop(c.charging);
        loop.pv_for_export(c.export_w);
        LogCapture logs;
        loop.sim.hub->keep_journal(true);
        const std::string wallbox = loop.sim.id("wallbox");
        std::vector<double> power_on_at; // attempts, refused ones included
        std::shared_ptr<ChargingSession> first;
        const double refused_s = 360;
        loop.run(c.refused ? c.off_at.front() + refused_s + 200 : c.off_at.back() + 60, [&](const Sample &s) {
            const int n = attempts(loop, loop.sim.hub->take_journal(), loop.cp->states()->power.stateTypeId, true);
            for (int i = 0; i < n; ++i)
                power_on_at.push_back(s.t);
            for (double off : c.off_at)
                if (s.t == off) {
                    EXPECT_TRUE(s.charging) << "charging as it goes off";
                    first = loop.controller->charging_session;
                    if (c.refused)
                        refuse(loop, "power", true, 0, -1, refused_s);
                    loop.sim.hub->set_state(wallbox, "power", false);
                }
        });

        ASSERT_TRUE(first);
        EXPECT_EQ(loop.controller->charging_session, first) << "the same session";
        EXPECT_EQ(loop.samples.back().record_state(), 2);
        EXPECT_TRUE(loop.samples.back().charging);
        EXPECT_EQ(logs.count(Level::WARNING, "will not be met"), 0);
        EXPECT_EQ(logs.count(Level::WARNING, "Charging target not reached"), 0);
        loop.expect_the_car_follows();
        if (!c.refused) {
            for (double off : c.off_at) {
                const Sample *back = loop.first([](const Sample &s) { return s.charging; }, off + 0.5);
                EXPECT_TRUE(back) << "switched on again after " << off;
                if (!back)
                    continue;
                std::printf("[ off by itself, %-28s ] off at %.0f s, charging again %.1f s later\n", c.what, off,
                            back->t - off);
                EXPECT_LE(back->t - off, 5.5) << "within 5 s";
            }
            continue;
        }
        const double off = c.off_at.front();
        std::vector<double> pursued;
        for (double t : power_on_at)
            if (t > off)
                pursued.push_back(t);
        const Sample *back = loop.first([](const Sample &s) { return s.charging; }, off + 0.5);
        std::printf("[ off by itself, %-28s ] %zu attempts to switch it on, charging again %s\n", c.what,
                    pursued.size(), back ? fmt::format("{:.1f} s after it went off", back->t - off).c_str() : "never");
        ASSERT_FALSE(pursued.empty()) << "pursued";
        for (std::size_t i = 1; i < pursued.size(); ++i) {
            EXPECT_GE(pursued[i] - pursued[i - 1], 5.0) << "every 5 s at most";
            if (pursued[i] - off > 305) {
                EXPECT_GE(pursued[i] - pursued[i - 1], 120.0) << "every 2 min after the first 300 s";
            }
        }
        ASSERT_TRUE(back) << "switched on again once the hub takes it";
        EXPECT_GT(back->t - off, refused_s);
        EXPECT_LE(back->t - off, 300 + 120 + 6.0) << "at the first slow write after the refusals end";
        EXPECT_EQ(back->t, pursued.back());
        EXPECT_EQ(logs.count(Level::WARNING, "has not shown power = true"), 1) << "said once";
        loop.each_from(off, [&](const Sample &s) {
            EXPECT_NE(s.record_state(), 5) << "never FAILED while pursued";
            EXPECT_EQ(s.session, ChargingState::RUNNING) << "pursued";
        });
    }
}

namespace {

// The levels the daemon wrote to the car (its batteryLevel) in the cycles of `journal`.
std::vector<long long> car_levels_written(ChargingLoop &loop, const std::vector<sim::HubRequest> &journal) {
    const auto car =
        std::static_pointer_cast<devices::Car>(loop.sim.ems->device_manager->get_device_by_id(loop.sim.id("car")));
    std::vector<long long> out;
    for (const auto &value : values_written(journal, car->hub_thing_id, car->states()->batteryLevel.stateTypeId))
        out.push_back(value.get<long long>());
    return out;
}

} // namespace

// The car's level is the car's. A session that waited for the car (opened while it was away, at the level it left
// with) starts from the level the car reports as it is plugged in, and never writes its older estimate over it; the
// session of a car that leaves ends as it is unplugged, also one left open with the charge point off (a charging
// window that shut), and a car that comes back with less is charged from what it reports then. Judged by the car's
// own level (its charge in the simulated household) against the session's record.
TEST(CPControllerSim, TheCarsLevelIsTheCarsAtPlugInAndAfter) {
    struct Case {
        const char *what;
        Json charging;
        bool plugged_at_start;
        std::optional<double> unplug_at; // the car leaves
        double plug_at;                  // and is plugged in (again) with `level_pct`
        double level_pct;
    };
    const Case cases[] = {
        {"a session that waited for the car",
         Json{{"optimizationMode", 1}, {"targetPercentage", 100}, {"endTime", "15:30:00"}, {"switchDelayPhase", 0}},
         false, std::nullopt, 30, 10},
        {"a car that left and came back", Json{{"optimizationMode", 0}}, true, 120.0, 240, 20},
        {"a car that left while its window was shut",
         Json{{"optimizationMode", 5100}, {"chargingSchedule", sunday_window("13:15")}}, true, 120.0, 240, 20},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        LoopSetup setup{c.charging};
        setup.wallbox = {{"pluggedIn", c.plugged_at_start}};
        setup.car = {{"levelPercent", 35}};
        std::optional<sim::OptimizationService> opti;
        if (c.charging.at("optimizationMode") == 1) {
            opti.emplace(household(setup));
            setup.opti_url = opti->base_url();
        }
        ChargingLoop loop(setup);
        loop.pv_for_export(-BASE_LOAD_W);
        loop.sim.hub->keep_journal(true);
        const std::string wallbox = loop.sim.id("wallbox"), car = loop.sim.id("car");
        std::vector<long long> written_after_plug;
        std::shared_ptr<ChargingSession> before_leaving;
        std::optional<int> record_after_leaving;
        double metered_at_plug = 0;
        loop.run(c.plug_at + 300, [&](const Sample &s) {
            const auto levels = car_levels_written(loop, loop.sim.hub->take_journal());
            if (s.t > c.plug_at)
                written_after_plug.insert(written_after_plug.end(), levels.begin(), levels.end());
            if (c.unplug_at && s.t == *c.unplug_at) {
                before_leaving = loop.controller->charging_session;
                loop.sim.hub->set_state(wallbox, "pluggedIn", false);
            }
            // The session that was there as the car left ends: its record says so once.
            if (c.unplug_at && s.t > *c.unplug_at && s.t < c.plug_at && s.record_state() == 4)
                record_after_leaving = 4;
            if (s.t == c.plug_at) {
                metered_at_plug = loop.metered_kwh();
                loop.sim.hub->set_state(car, "batteryLevel", c.level_pct);
                loop.sim.hub->set_state(wallbox, "pluggedIn", true);
            }
        });

        ASSERT_TRUE(loop.controller->charging_session);
        const auto &session = *loop.controller->charging_session;
        const double car_pct = loop.car_level_pct();
        const double given_pct = (loop.metered_kwh() - metered_at_plug) * 0.9 / 60.0 * 100.0;
        const Json record = loop.samples.back().session_records.back().at("chargingSessionConfiguration");
        std::printf("[ the car's level, %-42s ] plugged in with %.0f %%: the session began at %.1f %%, the car has "
                    "%.1f %% after %.1f %% charged, the record says %lld %%%s\n",
                    c.what, c.level_pct, session.initial_battery_energy / 60.0 * 100.0, car_pct, given_pct,
                    record.at("batteryLevel").get<long long>(),
                    record_after_leaving
                        ? fmt::format(", the record of the session that left {}", *record_after_leaving).c_str()
                        : "");
        EXPECT_NEAR(session.initial_battery_energy, c.level_pct * 0.6, 1e-9) << "from the car's level at plug-in";
        EXPECT_NEAR(car_pct, c.level_pct + given_pct, 1.0) << "the car has what it was given from its own level";
        EXPECT_NEAR(record.at("batteryLevel").get<double>(), car_pct, 1.0);
        for (long long level : written_after_plug)
            EXPECT_LT(static_cast<double>(level), c.level_pct + given_pct + 1.0) << "no older estimate written over it";
        if (c.unplug_at) {
            ASSERT_TRUE(before_leaving);
            EXPECT_TRUE(before_leaving->is_finished()) << "the session of the car that left ended";
            EXPECT_NE(loop.controller->charging_session, before_leaving);
            EXPECT_EQ(record_after_leaving, 4) << "ended as the car was unplugged, not left running";
        }
    }
}

// A car that reports its own level is never written over, and a session ends on the car's reading. The car has
// 40.7 % and reports 41 %: the session starts from that reading as it is, half a percent ahead of the car's charge,
// so its estimate rounds up before the car's reading does. Written then, the estimate would be read back as the car's
// own level (thousands of writes a day); the session waits instead until the car's reading moves by itself, and a
// session for a target level ends when the car reads it, not when the estimate rounds to it.
TEST(CPControllerSim, TheCarsOwnLevelIsNeverWrittenOverAndASessionEndsOnIt) {
    struct Case {
        const char *what;
        Json charging;
        double run_s;
        bool ends_at_target;
    };
    const Case cases[] = {
        {"charge now", Json{{"optimizationMode", 0}}, 900, false},
        {"PV-optimised to 43 %",
         Json{{"optimizationMode", 1},
              {"targetPercentage", 43},
              {"endTime", "15:30:00"},
              {"desiredPhaseCount", 3},
              {"switchDelayPhase", 0}},
         900, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        LoopSetup setup{c.charging};
        setup.car = {{"levelPercent", 40.7}};
        std::optional<sim::OptimizationService> opti;
        if (c.charging.at("optimizationMode") == 1) {
            opti.emplace(household(setup));
            setup.opti_url = opti->base_url();
        }
        ChargingLoop loop(setup);
        ASSERT_EQ(loop.state("car", "batteryLevel"), 41);
        loop.pv_for_export(-BASE_LOAD_W);
        loop.sim.hub->keep_journal(true);
        std::size_t level_writes = 0;
        std::optional<double> car_pct_at_success;
        double last_car_pct = 0;
        loop.run(c.run_s, [&](const Sample &s) {
            level_writes += car_levels_written(loop, loop.sim.hub->take_journal()).size();
            last_car_pct = loop.car_level_pct();
            if (!car_pct_at_success && s.record_state() == 3)
                car_pct_at_success = last_car_pct;
        });
        std::printf("[ the car's own level, %-20s ] %zu writes of the car's level in %.0f s; the car has %.2f %%%s\n",
                    c.what, level_writes, c.run_s, last_car_pct,
                    car_pct_at_success
                        ? fmt::format(", {:.2f} % as the session ended SUCCESS", *car_pct_at_success).c_str()
                        : "");
        EXPECT_EQ(level_writes, 0u) << "the car reports its own level";
        EXPECT_GT(last_car_pct, 42.0) << "charged";
        if (c.ends_at_target) {
            ASSERT_TRUE(car_pct_at_success) << "the target reached";
            EXPECT_GE(*car_pct_at_success, 42.5) << "ends as the car reads 43 %";
        }
        loop.expect_the_car_follows();
    }
}

// A session takes the target in force when it starts: the user lowers the PV-optimised car's target from 80 % to 50 %
// while it charges by the plan, and later raises it to 95 %. Each new charging request replaces the session, and the
// session that follows aims at the new target (not the old plan's), in its report and its record; a restart is not
// needed for that.
TEST(CPControllerSim, ASessionTakesTheTargetInForceWhenItStarts) {
    LoopSetup setup{Json{{"optimizationMode", 1},
                         {"targetPercentage", 80},
                         {"endTime", "15:30:00"},
                         {"desiredPhaseCount", 3},
                         {"switchDelayPhase", 0}}};
    setup.car = {{"levelPercent", 40}};
    sim::OptimizationService opti(household(setup));
    setup.opti_url = opti.base_url();
    ChargingLoop loop(setup);
    loop.pv_for_export(-BASE_LOAD_W);
    LogCapture logs;
    const std::string wallbox = loop.sim.id("wallbox");
    struct Change {
        double at;
        int target_pct;
    };
    const Change changes[] = {{60, 50}, {180, 95}};
    std::vector<std::shared_ptr<ChargingSession>> sessions;
    loop.run(300, [&](const Sample &s) {
        const auto &held = loop.controller->charging_session;
        if (held && (sessions.empty() || sessions.back() != held))
            sessions.push_back(held);
        for (const auto &c : changes)
            if (s.t == c.at) {
                // The new plan comes some cycles later (its first request fails and is made again 10 s later), as
                // it may over the network: meanwhile the old plan is in force.
                opti.set_fault(sim::ServiceFault::Status500, 1, "api/hems-pv/");
                loop.sim.hub->update_config_entry("chargingConfigurations", wallbox,
                                                  {{"targetPercentage", c.target_pct}});
            }
    });

    // The first session started after a change.
    const auto started_after = [&](double t) -> std::shared_ptr<ChargingSession> {
        for (const auto &session : sessions)
            if (session->started && *session->started > SOLAR_NOON + t)
                return session;
        return nullptr;
    };
    for (const auto &c : changes) {
        SCOPED_TRACE(c.target_pct);
        const auto session = started_after(c.at);
        ASSERT_TRUE(session) << "a session for the new request started";
        std::printf("[ the target in force ] targetPercentage %d: the session aims at %lld %% (%.2f kWh)\n",
                    c.target_pct, session->target_battery_level, session->target_battery_energy);
        EXPECT_EQ(session->target_battery_level, c.target_pct);
        EXPECT_NEAR(session->target_battery_energy, c.target_pct * 0.6, 1e-9);
    }
    EXPECT_TRUE(logs.contains("Target battery level: 95.00 %"));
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

namespace {

// PV excess with automatic phases, a minute's minimum on-time and the phase-switch window given.
Json pv_excess_automatic(double window_s) {
    return Json{{"optimizationMode", 2100},
                {"desiredPhaseCount", 0},
                {"switchDelayPhase", window_s},
                {"durationMinAfterTurnOn", 60}};
}

} // namespace

// The export grows from 3 to 8 kW while the car charges on one phase and the surplus decision goes to three phases.
// The wanted count reaches the charge point within its window: with no window (the configuration's default) in the
// cycle of the decision, without pausing the session; with a window of a few seconds before it ends. Once settled on
// three phases the current is written a few times a minute at most.
TEST(CPControllerSim, TheWantedPhaseCountIsSentWithinItsWindowAlsoAWindowOfNoTime) {
    for (double window_s : {0.0, 2.0}) {
        SCOPED_TRACE(window_s);
        ChargingLoop loop(pv_excess_automatic(window_s));
        loop.pv_for_export(3000);
        loop.run(500, [&](const Sample &s) {
            if (s.t == 200)
                loop.pv_for_export(8000);
        });

        const Sample *started = loop.first([](const Sample &s) { return s.wrote("power") == Json(true); });
        ASSERT_TRUE(started);
        const Sample *decided = loop.first([](const Sample &s) { return s.surplus_phases == 3; }, 200);
        ASSERT_TRUE(decided);
        const Sample *sent = loop.first([](const Sample &s) { return s.wrote("desiredPhaseCount") == Json(3); }, 200);
        ASSERT_TRUE(sent) << "the count of the decision goes to the charge point";
        EXPECT_LE(sent->t - decided->t, window_s) << "within the window";
        EXPECT_LE(loop.count([](const Sample &s) { return s.session == ChargingState::PENDING; }, started->t) * 0.5,
                  window_s + 0.5)
            << "paused for the window at most";
        loop.each_from(sent->t + 1, [](const Sample &s) {
            EXPECT_EQ(s.phases, 3);
            EXPECT_TRUE(s.charging);
        });
        EXPECT_LE(loop.count([](const Sample &s) { return s.wrote("maxChargingCurrent").has_value(); }, 380), 6)
            << "settled: a few current writes in the last two minutes";
        loop.each_from(420, [](const Sample &s) { EXPECT_NEAR(s.grid_w, 0.0, 690.0) << "one ampere on three phases"; });
        EXPECT_EQ(loop.samples.back().record_state(), 2);
        loop.expect_the_car_follows();
    }
}

// The grid operator's consumption limit comes while the car charges from a 6 kW surplus on three phases: every lower
// current the limit asks for is written in the cycle that has the limit, not held back by the steps of the surplus
// current, and the car ends at the current the limit leaves it.
TEST(CPControllerSim, AGridLimitLowersASurplusCurrentInTheCycleThatHasIt) {
    ChargingLoop loop(pv_excess_automatic(60), true);
    loop.sim.hub->update_config_entry("chargingOptimizationConfigurations", loop.sim.id("wallbox"),
                                      {{"controllableLocalSystem", true}});
    loop.pv_for_export(6000);
    const double limit_at = 500;
    loop.run(700, [&](const Sample &s) {
        if (s.t == limit_at) {
            loop.sim.hub->set_state(loop.sim.id("gridop"), "isLpcActive", true);
            loop.sim.hub->set_state(loop.sim.id("gridop"), "lpcValue", 5000.0);
        }
    });

    const Sample *before = loop.first([&](const Sample &s) { return s.t >= limit_at; });
    ASSERT_TRUE(before);
    EXPECT_EQ(before->phases, 3);
    EXPECT_GE(before->set_current, 8) << "the surplus current before the limit";
    int lowered = 0;
    loop.each_from(limit_at, [&](const Sample &s) {
        if (!s.limit_w || *s.limit_w < 6 * 690.0)
            return;
        EXPECT_LE(static_cast<double>(s.set_current * s.phases) * 230.0, *s.limit_w);
        lowered += s.wrote("maxChargingCurrent").has_value();
    });
    EXPECT_GE(lowered, 1);
    const Sample &last = loop.samples.back();
    ASSERT_TRUE(last.limit_w);
    EXPECT_LT(last.set_current, before->set_current) << "the limit binds";
    EXPECT_EQ(last.set_current, static_cast<long long>(*last.limit_w / 690.0)) << "what the limit leaves it";
    EXPECT_TRUE(last.charging);
    loop.expect_the_car_follows();
}

// The PV-optimised car charges by the plan at full power (the plan's 11.04 kW on three phases, 16 A) when the grid
// operator limits the controllable devices to 4200 W for five minutes. The current the plan asks for is 16 A, not
// 15.999999999999998 A, and the cap the limit imposes is said once when it begins and once when it ends, not in every
// cycle; the charge point holds the limit's current meanwhile and goes back to the plan's 16 A after it.
TEST(CPControllerSim, ALimitHoldingAPlannedChargeIsSaidWhenItBeginsAndEnds) {
    LoopSetup setup{Json{{"optimizationMode", 1},
                         {"targetPercentage", 100},
                         {"endTime", "15:30:00"},
                         {"desiredPhaseCount", 3},
                         {"switchDelayPhase", 0}},
                    true};
    setup.car = {{"levelPercent", 10}};
    sim::OptimizationService opti(household(setup));
    setup.opti_url = opti.base_url();
    ChargingLoop loop(setup);
    loop.sim.hub->update_config_entry("chargingOptimizationConfigurations", loop.sim.id("wallbox"),
                                      {{"controllableLocalSystem", true}});
    loop.pv_for_export(-BASE_LOAD_W);
    const double limit_from = 120, limit_until = 420;
    LogCapture logs;
    loop.run(540, [&](const Sample &s) {
        if (s.t == limit_from || s.t == limit_until) {
            loop.sim.hub->set_state(loop.sim.id("gridop"), "lpcValue", 4200.0);
            loop.sim.hub->set_state(loop.sim.id("gridop"), "isLpcActive", s.t == limit_from);
        }
    });

    const Sample *full = loop.first([](const Sample &s) { return s.charging; });
    ASSERT_TRUE(full);
    EXPECT_EQ(full->set_current, 16) << "the plan's current";
    EXPECT_FALSE(logs.contains("15.999999999999998")) << "a planned 16 A is 16 A";
    const long capped = logs.count(Level::WARNING, "A is too high");
    std::printf("[ a limit holding a planned charge ] %ld warnings of a current above the maximum in %.0f s of the "
                "limit\n",
                capped, limit_until - limit_from);
    EXPECT_EQ(capped, 1) << "said when the cap begins";
    EXPECT_EQ(logs.count(Level::INFO, "no longer caps"), 1) << "and when it ends";
    loop.each_from(limit_from + 5, [&](const Sample &s) {
        if (s.t < limit_until) {
            EXPECT_LE(s.cp_w, 4200.0);
        }
    });
    EXPECT_EQ(loop.samples.back().set_current, 16) << "the plan's current again";
    EXPECT_TRUE(loop.samples.back().charging);
    loop.expect_the_car_follows();
}

// A charge point that reports no phases in use while the car draws nothing (here a car that takes no more) is not on
// another phase count: no phase-switch window opens for it and no phase count is written after the start, with or
// without a window.
TEST(CPControllerSim, AChargePointReportingNoPhasesWhileIdleOpensNoPhaseWindow) {
    for (double window_s : {0.0, 60.0}) {
        SCOPED_TRACE(window_s);
        LoopSetup setup{pv_excess_automatic(window_s)};
        setup.wallbox = {{"phasesWhileIdle", 0}};
        setup.car = {{"levelPercent", 40}, {"chargeLimitPercent", 40}};
        ChargingLoop loop(setup);
        loop.pv_for_export(3000);
        loop.run(600);

        const Sample *start = loop.first([](const Sample &s) { return s.wrote("power") == Json(true); });
        ASSERT_TRUE(start);
        EXPECT_EQ(start->wrote("desiredPhaseCount"), Json(1));
        EXPECT_EQ(loop.count([](const Sample &s) { return s.wrote("desiredPhaseCount").has_value(); }, start->t + 0.5),
                  0)
            << "no phase count written after the start";
        loop.each_from(start->t, [](const Sample &s) {
            EXPECT_EQ(s.phases, 0);
            EXPECT_EQ(s.session, ChargingState::RUNNING) << "never paused for a phase switch";
        });
    }
}

// While the car charges at full current, the charge point's meter steps back a little, is reset to 0 twice and reads
// 0.0 and then -1e308 for two seconds each. The session counts every kWh the charge point let through once (a reset
// costs at most the energy of the cycle in which it happened), the level it writes to the car stays the car's, the
// car charges on, and the unusable reading is warned about once.
TEST(CPControllerSim, MeterResetsAndGlitchesCountEveryKilowattHourOnce) {
    LoopSetup setup{Json{{"optimizationMode", 0}}};
    setup.wallbox = {{"meterOffsetKWh", 100.0}};
    ChargingLoop loop(setup);
    loop.pv_for_export(-BASE_LOAD_W);
    LogCapture logs;
    double offset_kwh = 100.0;
    const auto move_meter = [&](double to_kwh) { // the meter shows `to_kwh` from here on and counts on
        offset_kwh = to_kwh - loop.metered_kwh();
        loop.set_param("wallbox", "meterOffsetKWh", offset_kwh);
    };
    const auto shown = [&] { return loop.state("wallbox", "totalEnergyConsumed").get<double>(); };
    std::vector<double> levels_written, levels_real;
    loop.run(540, [&](const Sample &s) {
        if (s.t == 90)
            move_meter(shown() - 0.1); // a backward step, above the reading the session started from
        if (s.t == 180 || s.t == 450)
            move_meter(0.0); // a reset
        if (s.t == 270)
            loop.set_param("wallbox", "meterReadingKWh", 0.0);
        if (s.t == 360)
            loop.set_param("wallbox", "meterReadingKWh", -1e308);
        if (s.t == 272 || s.t == 362)
            loop.set_param("wallbox", "meterReadingKWh", nullptr);
        levels_written.push_back(loop.state("car", "batteryLevel").get<double>());
        levels_real.push_back(loop.car_level_pct());
    });

    const auto &session = loop.controller->charging_session;
    ASSERT_TRUE(session);
    EXPECT_EQ(session->state(), ChargingState::RUNNING);
    const double reset_loss_kwh = 11.04 * 0.5 / 3600; // one cycle at full power
    EXPECT_NEAR(session->energy_charged(), loop.metered_kwh() * 0.9, 4 * reset_loss_kwh) << "every kWh counted once";
    EXPECT_NEAR(session->battery_level(), loop.car_level_pct(), 0.5);
    for (std::size_t i = 0; i < levels_written.size(); ++i)
        EXPECT_NEAR(levels_written[i], levels_real[i], 1.0) << "at " << loop.samples[i].t;
    loop.each_from(0, [](const Sample &s) { EXPECT_TRUE(s.charging); });
    const auto ignored = std::count_if(logs.records.begin(), logs.records.end(), [](const auto &r) {
        return r.level == Level::WARNING && r.message.find("Ignoring the charge point's energy meter reading") == 0;
    });
    EXPECT_EQ(ignored, 1) << "one warning for the unusable reading";
    loop.expect_the_car_follows();
}

// With dynamic prices, automatic phases and a surplus that fits one phase, a price below the threshold has the car
// charge from the grid at full current on all three phases: the surplus decision applies to surplus charging only.
TEST(CPControllerSim, AtALowPriceTheCarChargesOnAllPhases) {
    LoopSetup setup{Json{{"optimizationMode", 4100},
                         {"priceThreshold", 1000.0},
                         {"desiredPhaseCount", 0},
                         {"switchDelayPhase", 60},
                         {"durationMinAfterTurnOn", 60}},
                    false, true};
    ChargingLoop loop(setup);
    loop.pv_for_export(2500);
    loop.run(300);

    EXPECT_EQ(loop.samples.back().surplus_phases, 1) << "the surplus alone would charge on one phase";
    loop.each_from(200, [](const Sample &s) {
        EXPECT_EQ(s.phases, 3);
        EXPECT_DOUBLE_EQ(s.cp_w, 11040.0) << "16 A on 3 phases";
    });
    loop.expect_the_car_follows();
}

// In the PV-optimised mode with the optimisation service down, the car charges from the PV surplus as in the PV-excess
// mode: one warning when the plan is missing (and not "Controller has no schedule." in every cycle), and once the
// service answers again one note when the plan arrives.
TEST(CPControllerSim, WithoutAPlanThePvOptimisedCarChargesFromTheSurplus) {
    LoopSetup setup{Json{{"optimizationMode", 1},
                         {"targetPercentage", 80},
                         {"desiredPhaseCount", 0},
                         {"switchDelayPhase", 0},
                         {"durationMinAfterTurnOn", 60}}};
    sim::OptimizationService opti(household(setup));
    opti.set_fault(sim::ServiceFault::Status500);
    setup.opti_url = opti.base_url();
    ChargingLoop loop(setup);
    loop.pv_for_export(3000);
    LogCapture logs;
    loop.run(400, [&](const Sample &s) {
        if (s.t == 250)
            opti.clear_fault();
    });

    EXPECT_FALSE(loop.controller->schedule == nullptr) << "the service answered in the end";
    const Sample *start = loop.first([](const Sample &s) { return s.wrote("power") == Json(true); });
    ASSERT_TRUE(start);
    EXPECT_LE(start->t, 90.0);
    loop.each_from(start->t, [](const Sample &s) {
        if (s.t < 250) {
            EXPECT_TRUE(s.charging);
        }
    });
    loop.each_from(170, [](const Sample &s) {
        if (s.t < 250) {
            EXPECT_NEAR(s.grid_w, 0.0, ONE_STEP_ONE_PHASE_W) << "from the surplus";
        }
    });
    EXPECT_FALSE(logs.has_code(43));
    const auto logged = [&](Level level, const std::string &start_text) {
        return std::count_if(logs.records.begin(), logs.records.end(),
                             [&](const auto &r) { return r.level == level && r.message.find(start_text) == 0; });
    };
    EXPECT_EQ(logged(Level::WARNING, "No charging plan"), 1);
    EXPECT_EQ(logged(Level::INFO, "A charging plan arrived"), 1);
}

// The PV-optimised car with the optimisation service down, at 35 % with 38 % asked for by 13:54, 40 minutes after the
// start: it charges from the surplus while there is one (five minutes here), not at all while there is none (not at
// the minimum current from the grid), and from the latest start that still reaches the target at full power (16 A on
// three phases) until the target is reached, before the deadline.
TEST(CPControllerSim, WithoutAPlanThePvOptimisedCarChargesFromTheSurplusOnlyAndFromTheLatestStartAtFullPower) {
    LoopSetup setup{Json{{"optimizationMode", 1},
                         {"targetPercentage", 38},
                         {"endTime", "13:54:00"},
                         {"desiredPhaseCount", 0},
                         {"switchDelayPhase", 0},
                         {"durationMinAfterTurnOn", 60}}};
    setup.car = {{"levelPercent", 35}};
    sim::OptimizationService opti(household(setup));
    opti.set_fault(sim::ServiceFault::Status500);
    setup.opti_url = opti.base_url();
    ChargingLoop loop(setup);
    loop.pv_for_export(2500);
    LogCapture logs;
    std::optional<double> level_at_deadline;
    loop.run(42 * 60, [&](const Sample &s) {
        if (s.t == 300)
            loop.pv_for_export(-BASE_LOAD_W); // the sun is gone
        if (s.t == 40 * 60)
            level_at_deadline = loop.car_level_pct();
    });

    EXPECT_TRUE(loop.first([](const Sample &s) { return s.charging && s.t < 300; })) << "from the surplus";
    const Sample *full = loop.first([](const Sample &s) { return s.cp_w == 11040.0; });
    ASSERT_TRUE(full) << "at full power in the end";
    EXPECT_GE(full->t, 10 * 60.0) << "not before it is needed";
    loop.each_from(400, [&](const Sample &s) {
        if (s.t < full->t) {
            EXPECT_FALSE(s.charging) << "no surplus, no charging";
            EXPECT_EQ(s.cp_w, 0.0);
        }
    });
    const Sample *done = loop.first([](const Sample &s) { return s.record_state() == 3; }, full->t);
    ASSERT_TRUE(done) << "the session ends SUCCESS once the target is reached";
    EXPECT_LE(done->t, 40 * 60.0) << "before the deadline";
    loop.each_from(full->t, [&](const Sample &s) {
        if (s.t < done->t - 1) {
            EXPECT_EQ(s.cp_w, 11040.0) << "full power until the target is reached";
        }
    });
    ASSERT_TRUE(level_at_deadline);
    EXPECT_GE(*level_at_deadline, 37.5);
    EXPECT_LE(*level_at_deadline, 39.0) << "not charged past the target";
    EXPECT_FALSE(loop.samples.back().charging);
    EXPECT_EQ(logs.count(Level::WARNING, "No charging plan"), 1);
    loop.expect_the_car_follows();
}

// The PV-optimised car (automatic phases) charges by the plan, on one phase, to its target of 50 % and its session
// ends SUCCESS. Then the car reports 49 % of its own and the daily rescheduling plans the 1 % it is short of: the
// request was met, so no further session opens and nothing more is charged while the car stays plugged in. Unplugged
// and plugged in again it is a new request, charged again.
TEST(CPControllerSim, AReachedTargetHoldsForTheRequestWhateverTheCarReportsUntilItIsPluggedInAgain) {
    LoopSetup setup{Json{{"optimizationMode", 1},
                         {"targetPercentage", 50},
                         {"endTime", "20:00:00"},
                         {"desiredPhaseCount", 0},
                         {"switchDelayPhase", 0},
                         {"durationMinAfterTurnOn", 60}}};
    setup.car = {{"levelPercent", 48}};
    sim::OptimizationService opti(household(setup));
    setup.opti_url = opti.base_url();
    ChargingLoop loop(setup);
    loop.pv_for_export(4000);
    std::optional<double> reached_at, replugged_at;
    double metered_at_reached = 0, metered_before_replug = 0;
    std::vector<std::shared_ptr<ChargingSession>> sessions;
    loop.run(90 * 60, [&](const Sample &s) {
        const auto &held = loop.controller->charging_session;
        if (held && (sessions.empty() || sessions.back() != held))
            sessions.push_back(held);
        if (!reached_at && s.record_state() == 3) {
            reached_at = s.t;
            metered_at_reached = loop.metered_kwh();
            loop.sim.hub->set_state(loop.sim.id("car"), "batteryLevel", 49);
            loop.sim.ems->_trigger_rescheduling();
        }
        if (reached_at && !replugged_at && s.t == *reached_at + 15 * 60) {
            metered_before_replug = loop.metered_kwh();
            loop.sim.hub->set_state(loop.sim.id("wallbox"), "pluggedIn", false);
        }
        if (reached_at && !replugged_at && s.t == *reached_at + 15 * 60 + 30) {
            replugged_at = s.t;
            loop.sim.hub->set_state(loop.sim.id("car"), "batteryLevel", 45);
            loop.sim.hub->set_state(loop.sim.id("wallbox"), "pluggedIn", true);
        }
    });

    ASSERT_TRUE(reached_at) << "the target reached by the plan";
    ASSERT_TRUE(replugged_at);
    loop.each_from(0, [&](const Sample &s) {
        if (s.charging && s.t < *reached_at) {
            EXPECT_EQ(s.phases, 1) << "the plan is charged on the phase its charging started on";
        }
    });
    EXPECT_NEAR(metered_before_replug, metered_at_reached, 0.01) << "nothing more for the request met";
    loop.each_from(*reached_at + 1, [&](const Sample &s) {
        if (s.t < *replugged_at) {
            EXPECT_FALSE(s.charging);
        }
    });
    ASSERT_EQ(sessions.size(), 2u) << "one session for the request, one after plugging in again";
    EXPECT_EQ(sessions[0]->state(), ChargingState::SUCCESS);
    EXPECT_TRUE(loop.first([](const Sample &s) { return s.charging; }, *replugged_at)) << "a new request charges";
    EXPECT_GT(loop.metered_kwh(), metered_before_replug + 0.1);
}

// A car that reports no battery capacity opens no session; that is said once per change of the car's record, not in
// every cycle.
TEST(CPControllerSim, ACarWithoutCapacityIsReportedOncePerChangeOfItsRecord) {
    ChargingLoop loop(Json{{"optimizationMode", 0}});
    loop.sim.hub->set_state(loop.sim.id("car"), "capacity", 0);
    LogCapture logs;
    loop.run(20, [&](const Sample &s) {
        if (s.t == 10)
            loop.sim.hub->set_state(loop.sim.id("car"), "batteryLevel", 41);
    });
    EXPECT_EQ(loop.count([](const Sample &s) { return s.session.has_value(); }), 0);
    EXPECT_EQ(logs.with_code(93).size(), 2u) << "once, and once more after the car's record changed";
}

} // namespace cp_controller_sim_test
} // namespace

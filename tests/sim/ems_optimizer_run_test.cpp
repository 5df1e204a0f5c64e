// The whole start-up sequence with the full household on the in-memory hub and the simulated optimisation and PV
// forecast services over HTTP on loopback, on the stepping clock: the car in the PV-optimised mode gets its charging
// currents from the optimiser's plan, the PV forecast reaches the hub, and with the services down the daemon goes
// on controlling while it retries the rescheduling after a growing pause.
#include "quellis/controllers/cp_controller.hpp"
#include "quellis/devices/energy_meter.hpp"
#include "quellis/optimizer/plenopt.hpp"
#include "quellis/startup.hpp"
#include "sim/cloud_services.hpp"
#include "sim/household.hpp"
#include "sim/sim_hub.hpp"

#include "quellis/hub_plugin_interface/quellis_state.hpp"
#include "support/cycle_script.hpp"
#include "support/ems_sim.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_tz.hpp"
#include "support/stepping_clock.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace {
namespace ems_optimizer_run_test {

using namespace quellis;
using quellis::controllers::CPController;
using quellis::testing::CycleScript;
using quellis::testing::LogCapture;
using quellis::testing::SteppingClock;
using quellis::testing::TempDir;

namespace {

const char *const SG_PV_OPTIMIZED = "api/hems-pv/v1/sg-pv-optimized/";

double cest(int y, int mo, int d, int h, int mi) {
    return DateTime::with_offset(7200, y, mo, d, h, mi).timestamp();
}

std::vector<std::string> keys_of(const Json &object) {
    std::vector<std::string> out;
    for (const auto &[key, value] : object.items())
        out.push_back(key);
    return out;
}

// The full household with its car in the PV-optimised mode, its hub and both services, and the start-up sequence
// pointed at them.
class OptimizerRun {
public:
    explicit OptimizerRun(double t0, const std::function<void(Json &)> &patch = {})
        : clock(std::make_shared<SteppingClock>(t0)), guard(clock), scenario(make_scenario(patch)),
          hub(std::make_unique<sim::SimHub>(scenario)), opti(scenario), pv(scenario) {
        hooks = quellis::testing::in_process_hooks(*hub, state.str());
        hooks.before_run = [this](EMS &e) {
            ems = &e;
            for (const auto &c : e.controllers())
                if (auto *cp = dynamic_cast<CPController *>(c.get()))
                    cp_controller = cp;
        };
        args = quellis::testing::in_process_args();
        args.opti_url = opti.base_url();
        args.pv_forecast_url = pv.base_url();
    }

    static Json make_scenario(const std::function<void(Json &)> &patch) {
        Json doc = sim::load_scenario("full_household");
        doc["things"]["wallbox"]["config"]["optimizationMode"] = 1;
        if (patch)
            patch(doc);
        return doc;
    }

    std::string id(const std::string &key) const { return hub->id_of(key); }
    // The times (epoch s) of the requests to a path of the optimisation service.
    std::vector<double> request_times(const std::string &path) const {
        std::vector<double> out;
        for (const auto &r : opti.requests())
            if (r.path == path)
                out.push_back(r.time);
        return out;
    }

    quellis::testing::ScopedTZ tz;
    std::shared_ptr<SteppingClock> clock;
    ScopedClock guard;
    Json scenario;
    std::unique_ptr<sim::SimHub> hub;
    sim::OptimizationService opti;
    sim::PvForecastService pv;
    TempDir state{"optimizer-run"};
    RunnerHooks hooks;
    Args args;
    EMS *ems = nullptr;
    CPController *cp_controller = nullptr;
};

} // namespace

TEST(OptimizerRun, TheCarChargesByThePlanAndTheForecastReachesTheHub) {
    const double t0 = cest(2026, 6, 21, 9, 0);
    OptimizerRun run(t0);
    LogCapture logs;
    CycleScript script(*run.clock, *run.hub);

    Json plan;
    script.step(0).check([&](const auto &) {
        // Initialisation rescheduled once, with one optimisation request whose parts come in their order.
        const auto requests = run.opti.requests();
        std::vector<Json> bodies;
        for (const auto &r : requests)
            if (r.path == SG_PV_OPTIMIZED)
                bodies.push_back(Json::parse(r.body));
        ASSERT_EQ(bodies.size(), 1u);
        const Json &body = bodies[0];
        EXPECT_EQ(keys_of(body), (std::vector<std::string>{"uuid", "ntp", "photovoltaic", "electric_demand", "heatpump",
                                                           "chargepoint"}));
        EXPECT_EQ(keys_of(body["ntp"]), (std::vector<std::string>{"uuid", "priority", "timestamps", "electric_power_in",
                                                                  "electric_power_out", "price"}));
        EXPECT_EQ(keys_of(body["photovoltaic"]),
                  (std::vector<std::string>{"uuid", "priority", "p_max", "timestamps", "forecast"}));
        EXPECT_EQ(keys_of(body["electric_demand"]),
                  (std::vector<std::string>{"uuid", "priority", "annual_demand", "timestamps", "start", "forecast"}));
        EXPECT_EQ(keys_of(body["heatpump"]),
                  (std::vector<std::string>{"uuid", "priority", "timestamps", "is_on", "electric_power_max", "soc",
                                            "thermal_energy_max", "thermal_demand_forecast", "cop_forecast"}));
        EXPECT_EQ(keys_of(body["chargepoint"]),
                  (std::vector<std::string>{"uuid", "priority", "timestamps", "electric_power_max",
                                            "electric_power_min", "energy_needed", "finished_until"}));
        const Json &cp = body["chargepoint"];
        EXPECT_EQ(cp["timestamps"].size(), 96u);
        EXPECT_EQ(cp["timestamps"][0], "2026-06-21T09:00:00+00:00");
        // Automatic phase switching: the PV-optimised charge starts on one phase, and its plan is reckoned over it.
        EXPECT_DOUBLE_EQ(cp["electric_power_max"].get<double>(), 1 * 16 * 0.23);
        EXPECT_GT(cp["energy_needed"].get<double>(), 20.0); // 40 % to 80 % of 60 kWh
        EXPECT_EQ(cp["finished_until"], "2026-06-22T07:00:00+00:00");
        EXPECT_EQ(body["photovoltaic"]["forecast"].size(), 96u);
        EXPECT_EQ(body["electric_demand"]["forecast"].size(), 96u);
        EXPECT_TRUE(body["heatpump"]["is_on"].get<bool>());

        // The forecast came from the public service and went to the hub.
        EXPECT_EQ(run.pv.request_count(), 1u);
        const Json document = run.hub->published_document();
        ASSERT_TRUE(document.at("forecast").is_object());
        EXPECT_EQ(document["forecast"]["source"], "pv_forecast_service");
        EXPECT_EQ(document["forecast"]["data"].size(), 96u);
        EXPECT_EQ(document["forecast"]["data"][0][0], t0);

        ASSERT_NE(run.ems, nullptr);
        ASSERT_TRUE(run.ems->plenopt().opti_out);
        plan = *run.ems->plenopt().opti_out;
        ASSERT_NE(run.cp_controller, nullptr);
        EXPECT_EQ(run.cp_controller->get_opti_mode(), EvChargingMode::PV_OPTIMIZED);
    });

    // Slot by slot the charge point is asked for the plan's power on the phase the charge started on.
    std::vector<double> asked, planned;
    for (int slot = 0; slot < 40; ++slot) {
        script.step(slot == 0 ? 0.5 : 900).check([&, slot](const auto &) {
            const double power_kw = plan["chargepoint"]["schedule"][slot].get<double>();
            planned.push_back(power_kw / (1 * 0.23));
            asked.push_back(run.cp_controller->get_curr_schedule_vals());
        });
    }
    script.run([&] { runner(run.args, run.hooks); });

    EXPECT_EQ(asked, planned);
    EXPECT_GT(std::count_if(planned.begin(), planned.end(), [](double a) { return a > 15.9; }), 5)
        << "the plan charges at full power in the sunny hours";
    EXPECT_GT(std::count(planned.begin(), planned.end(), 0.0), 5) << "and not in the others";
    EXPECT_EQ(run.request_times(SG_PV_OPTIMIZED).size(), 1u);
    EXPECT_FALSE(logs.has_code(15));
    // The files of the run are in the state directory.
    for (const char *name :
         {"pv_forecast_cached_0.json", "last_quellis_opti_pv_data.json", "last_quellis_cp_schedule.csv"})
        EXPECT_TRUE(std::filesystem::exists(run.state / name)) << name;
}

TEST(OptimizerRun, WithTheServicesDownTheDaemonKeepsTheLimitsAndRetriesAfterAGrowingPause) {
    const double t0 = cest(2026, 6, 21, 12, 0);
    OptimizerRun run(t0, [](Json &doc) { doc["things"]["pv"]["config"]["controllableLocalSystem"] = true; });
    run.hub->set_state(run.id("wallbox"), "power", false); // nothing charging: the PV feeds in
    run.hub->set_param(run.id("battery"), "selfConsumption", false);
    run.opti.set_fault(sim::ServiceFault::Status500);
    run.pv.set_fault(sim::ServiceFault::Status500);
    LogCapture logs;
    CycleScript script(*run.clock, *run.hub);
    script.step(0);
    // The grid operator limits the feed-in while the reschedulings fail.
    script.step(0.5).on_hub([&](sim::SimHub &hub) {
        hub.set_state(run.id("gridop"), "isLppActive", true);
        hub.set_state(run.id("gridop"), "lppValue", 3000.0);
    });
    for (int i = 0; i < 330; ++i)
        script.step(0.5);
    script.check([&](const auto &) {
        ASSERT_TRUE(run.ems && run.ems->get_ntp());
        // The appliances take what they can of the surplus; the feed-in never passes 99 % of the operator's value.
        const double export_w = -run.ems->get_ntp()->states()->currentPower.value;
        EXPECT_LE(export_w, 2970.0 + 40.0);
        EXPECT_GT(export_w, 0.0);
    });
    script.run([&] { runner(run.args, run.hooks); });

    // Each rescheduling falls back to the expected-peak forecast once, which fails too.
    const auto attempts = run.request_times(std::string(optimizer::value(optimizer::PlenoptUrls::EXPECTED_PV_PEAK)));
    ASSERT_EQ(attempts.size(), 5u);
    std::vector<double> gaps;
    for (std::size_t i = 1; i < attempts.size(); ++i)
        gaps.push_back(attempts[i] - attempts[i - 1]);
    EXPECT_EQ(gaps, (std::vector<double>{10.5, 20.5, 40.5, 80.5}));
    EXPECT_EQ(logs.with_code(15).size(), 5u);
    EXPECT_EQ(logs.with_code(15).back().message, "Updating schedules failed. Retrying in 160s...");
    EXPECT_TRUE(run.request_times(SG_PV_OPTIMIZED).empty());
}

// A PV-optimised car of 20 kWh at 70 % with a target of 80 % by 07:00, on three phases, from 06:30: the plan charges it
// before the deadline, the session ends SUCCESS at the target, and the plan's remaining slots are no new request: no
// further session opens, and at 07:00 and a quarter of an hour later the car has its target, not more.
TEST(OptimizerRun, APvOptimisedCarIsChargedToItsTargetAndNoFurther) {
    const double t0 = cest(2026, 6, 21, 6, 30);
    OptimizerRun run(t0, [](Json &doc) {
        doc["things"]["car"]["capacityKWh"] = 20;
        doc["things"]["car"]["levelPercent"] = 70;
        Json &config = doc["things"]["wallbox"]["config"];
        config["targetPercentage"] = 80;
        config["endTime"] = "07:00:00";
        config["desiredPhaseCount"] = 3;
    });
    const auto car_level = [&] {
        double level = 0;
        run.hub->with_household([&](sim::Household &h) {
            const sim::Thing &car = *h.find_by_key("car");
            level = car.soc_wh / 20000.0 * 100.0;
        });
        return level;
    };
    LogCapture logs;
    CycleScript script(*run.clock, *run.hub);
    script.step(0);
    std::optional<double> at_deadline;
    for (int i = 1; i <= 2 * 45 * 60; ++i) {
        script.step(0.5);
        if (i == 2 * 30 * 60)
            script.check([&](const auto &) { at_deadline = car_level(); });
    }
    script.run([&] { runner(run.args, run.hooks); });

    ASSERT_TRUE(at_deadline);
    EXPECT_NEAR(*at_deadline, 80.0, 2.0) << "the target by the deadline";
    EXPECT_NEAR(car_level(), 80.0, 2.0) << "and no further";
    EXPECT_TRUE(logs.contains("Planned charging target was reached"));
    EXPECT_EQ(std::count_if(logs.records.begin(), logs.records.end(),
                            [](const LogRecord &r) { return r.message == "Creating charging session..."; }),
              1);
}

namespace {

// Ends a run from inside the daemon's hub calls: not a std::exception, so no catch-all of the daemon takes it.
struct EndOfRun {};

// The simulated hub in real time, watching the daemon's cycles from inside its calls (on the daemon's thread): one
// reading of the thing list per cycle.
class WatchedHub : public sim::SimHub {
public:
    using SimHub::SimHub;
    hubkit::Answer read(hubkit::Read what, const std::string &id = {}) override {
        if (what == hubkit::Read::things && on_cycle)
            on_cycle();
        return SimHub::read(what, id);
    }
    std::function<void()> on_cycle;
};

} // namespace

namespace {

// Long beside a cycle, so that a cycle that waited for it stands out also on a slow, busy machine.
constexpr double SLOW_OPTIMISER_DELAY_S = 6;

using steady = std::chrono::steady_clock;

// One cycle of a run with a slow optimiser, as the published state and the rescheduling stood at its start.
struct SlowCycle {
    steady::time_point at;
    bool pending;
    std::optional<OperatingState> state;
    bool planned;
};

// The household with `patch`, the optimiser answering its first plan after SLOW_OPTIMISER_DELAY_S of real time, the
// sun at `sun_hour` (none: the clock's); runs until three cycles after the plan was taken over, or 30 s. The number
// of requests the optimiser received goes to `opti_requests`.
std::vector<SlowCycle> run_with_a_slow_optimiser(const std::function<void(Json &)> &patch,
                                                 std::optional<double> sun_hour, std::size_t &opti_requests) {
    // The system clock: the service's answer takes real time, as the cycles do.
    quellis::testing::ScopedTZ tz;
    forget_stateful_signal_data();
    Json scenario = OptimizerRun::make_scenario(patch);
    WatchedHub hub(scenario);
    if (sun_hour)
        hub.with_household(
            [&](sim::Household &h) { h.set_sun_offset(sim::Household::sun_offset_for_hour(h.time(), *sun_hour)); });
    sim::OptimizationService opti(scenario);
    sim::PvForecastService pv(scenario);
    opti.set_delay_s(SLOW_OPTIMISER_DELAY_S);
    opti.set_fault(sim::ServiceFault::Delay, 1, SG_PV_OPTIMIZED);
    TempDir state{"optimizer-slow"};
    RunnerHooks hooks = quellis::testing::in_process_hooks(hub, state.str());
    EMS *ems = nullptr;
    hooks.before_run = [&](EMS &e) { ems = &e; };
    Args args = quellis::testing::in_process_args();
    args.opti_url = opti.base_url();
    args.pv_forecast_url = pv.base_url();

    std::vector<SlowCycle> cycles;
    const auto started = steady::now();
    hub.on_cycle = [&] {
        if (!ems || !ems->initialized())
            return;
        const auto *handler = ems->quellis_state_handler();
        cycles.push_back({steady::now(), ems->rescheduling_pending(),
                          handler ? std::optional(handler->state.get_operating_state()) : std::nullopt,
                          ems->plenopt().opti_out.has_value()});
        const bool done = cycles.size() > 3 && cycles[cycles.size() - 3].planned;
        if (done || steady::now() - started > std::chrono::seconds(30))
            throw EndOfRun{};
    };
    EXPECT_THROW(runner(args, hooks), EndOfRun);
    forget_stateful_signal_data();
    opti_requests = opti.requests().size();
    return cycles;
}

} // namespace

TEST(OptimizerRun, TheCyclesGoOnWhileTheOptimiserTakesItsTimeAndItsPlanIsTakenOverAfter) {
    LogCapture logs;
    std::size_t opti_requests = 0;
    const auto cycles = run_with_a_slow_optimiser({}, std::nullopt, opti_requests);

    // While the optimiser held its answer back, cycle after cycle ran, the published state BUSY.
    const auto pending = std::count_if(cycles.begin(), cycles.end(), [](const SlowCycle &c) { return c.pending; });
    EXPECT_GE(pending, 3) << "cycles while the optimiser's answer was due";
    for (std::size_t i = 1; i < cycles.size(); ++i)
        EXPECT_LT(cycles[i].at - cycles[i - 1].at,
                  std::chrono::milliseconds(static_cast<int>(SLOW_OPTIMISER_DELAY_S * 1000) * 2 / 3))
            << "cycle " << i;
    for (const auto &c : cycles) {
        if (c.pending) {
            EXPECT_EQ(c.state, OperatingState::BUSY);
        }
    }
    // Then the plan came, and the cycles went on RUNNING.
    ASSERT_FALSE(cycles.empty());
    EXPECT_TRUE(cycles.back().planned) << "no plan within 30 s";
    EXPECT_FALSE(cycles.back().pending);
    EXPECT_EQ(cycles.back().state, OperatingState::RUNNING);
    EXPECT_EQ(opti_requests, 2u) << "the demand and the plan, nothing more";
    EXPECT_FALSE(logs.has_code(15));
    EXPECT_TRUE(logs.contains("Updated optimization"));
}

// A pass starts with the car plugged in and the PV-optimised mode, and the first rescheduling's plan takes its time
// (a few seconds of the system clock) or fails. Until the run has answered the car is held as before any plan: no
// warning that the plan is missing, the charge point not switched on, no surplus taken. A plan that comes is charged
// from then on; a run that fails lets the car charge from the surplus, said once, after the failure.
TEST(OptimizerRun, UntilTheFirstRunOfAPassHasAnsweredTheCarWaitsForItsPlan) {
    for (bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "the run fails" : "the plan comes late");
        quellis::testing::ScopedTZ tz;
        forget_stateful_signal_data();
        // The car is due in an hour, so the plan charges in every slot until then, the present one too, whatever the
        // hour of the system clock (a deadline a day ahead would put it into the sunniest slots instead).
        Json scenario = OptimizerRun::make_scenario([](Json &doc) {
            doc["things"]["wallbox"]["config"]["endTime"] = quellis::local_hh_mm(quellis::now() + 3600) + ":00";
        });
        WatchedHub hub(scenario);
        sim::OptimizationService opti(scenario);
        sim::PvForecastService pv(scenario);
        constexpr double DELAY_S = 3;
        opti.set_delay_s(DELAY_S);
        opti.set_fault(fails ? sim::ServiceFault::Status500 : sim::ServiceFault::Delay, -1, SG_PV_OPTIMIZED);
        TempDir state{"optimizer-waits"};
        RunnerHooks hooks = quellis::testing::in_process_hooks(hub, state.str());
        EMS *ems = nullptr;
        CPController *controller = nullptr;
        hooks.before_run = [&](EMS &e) {
            ems = &e;
            for (const auto &c : e.controllers())
                if (auto *cp = dynamic_cast<CPController *>(c.get()))
                    controller = cp;
        };
        Args args = quellis::testing::in_process_args();
        args.opti_url = opti.base_url();
        args.pv_forecast_url = pv.base_url();

        struct Cycle {
            bool pending;
            bool planned;
            bool offered_surplus;
            bool power_on_written;
            long no_plan_warnings;
        };
        std::vector<Cycle> cycles;
        LogCapture logs;
        const std::string wallbox = hub.id_of("wallbox");
        hub.keep_writes(true);
        const auto started = std::chrono::steady_clock::now();
        hub.on_cycle = [&] {
            if (!ems || !ems->initialized() || !controller)
                return;
            bool power_on = false;
            for (const auto &w : hub.take_writes())
                power_on =
                    power_on || (w.thing_id == wallbox && w.state_name == "power" && w.params.at("value") == true);
            cycles.push_back({ems->rescheduling_pending(), ems->plenopt().opti_out.has_value(),
                              controller->is_pv_optimization_enabled(), power_on,
                              logs.count(Level::WARNING, "No charging plan")});
            const bool done = cycles.size() > 6 && !cycles[cycles.size() - 6].pending;
            if (done || std::chrono::steady_clock::now() - started > std::chrono::seconds(20))
                throw EndOfRun{};
        };
        EXPECT_THROW(runner(args, hooks), EndOfRun);
        forget_stateful_signal_data();

        ASSERT_FALSE(cycles.empty());
        EXPECT_TRUE(cycles.front().pending) << "the first cycles run while the plan is due";
        for (const auto &c : cycles)
            if (c.pending) {
                EXPECT_EQ(c.no_plan_warnings, 0) << "no warning while the plan is due";
                EXPECT_FALSE(c.power_on_written) << "the charge point is not switched on for a fallback";
                EXPECT_FALSE(c.offered_surplus);
            }
        const auto answered = std::find_if(cycles.begin(), cycles.end(), [](const Cycle &c) { return !c.pending; });
        ASSERT_NE(answered, cycles.end()) << "the run answered within 20 s";
        EXPECT_EQ(answered->planned, !fails);
        EXPECT_EQ(cycles.back().no_plan_warnings, fails ? 1 : 0);
        EXPECT_EQ(cycles.back().offered_surplus, fails) << "the surplus only without a plan";
        if (!fails) {
            EXPECT_TRUE(std::any_of(answered, cycles.end(), [](const Cycle &c) { return c.power_on_written; }))
                << "the plan charges at once";
            EXPECT_FALSE(logs.contains("Adjusting phase count")) << "no phase switch after a fallback";
        }
    }
}

// A feed-in limit that cannot reach the inverter (its hub class declares neither limit interface, though it has the
// producer limit's states) is an error of the whole system, published as ERROR; while a rescheduling runs, the
// published state is BUSY all the same, and ERROR again once the run is over.
TEST(OptimizerRun, WhileTheOptimiserRunsTheStateIsBusyAlsoWithAFeedInLimitThatCannotReachTheInverter) {
    auto unreachable = [](Json &doc) {
        Json &pv = doc["things"]["pv"];
        pv["classInterfaces"] = Json::array({"solarinverter", "smartmeterproducer"});
        pv["config"]["controllableLocalSystem"] = true;
        doc["things"]["gridop"]["states"] = {{"isLppActive", true}, {"lppValue", 500.0}};
        // The house feeds in at noon: the battery full, the car's charge point off.
        doc["things"]["battery"]["states"]["batteryLevel"] = 100;
        doc["things"]["wallbox"]["on"] = false;
    };
    LogCapture logs;
    std::size_t opti_requests = 0;
    const auto cycles = run_with_a_slow_optimiser(unreachable, 12.0, opti_requests);

    ASSERT_FALSE(cycles.empty());
    const auto pending = std::count_if(cycles.begin(), cycles.end(), [](const SlowCycle &c) { return c.pending; });
    EXPECT_GE(pending, 3) << "cycles while the optimiser's answer was due";
    for (std::size_t i = 0; i < cycles.size(); ++i) {
        if (cycles[i].pending) {
            EXPECT_EQ(cycles[i].state, OperatingState::BUSY) << "cycle " << i;
        }
    }
    EXPECT_TRUE(cycles.back().planned) << "no plan within 30 s";
    EXPECT_FALSE(cycles.back().pending);
    EXPECT_EQ(cycles.back().state, OperatingState::ERROR);
    EXPECT_EQ(logs.count(Level::WARNING, "cannot reach it"), 1);
}

// A PV-optimised car on automatic phase switching, 60 kWh, plugged in with a request for the end time 07:00. Where one
// phase reaches the target in time the plan is reckoned, and the car charged, on one phase; where it does not, on the
// three the charge point offers, also after a rescheduling at 01:00 for what is left (which one phase would reach);
// where even three do not, on three, with one warning that names the level expected.
TEST(OptimizerRun, APvOptimisedCarOnAutomaticPhasesGoesToEveryPhaseWhereOneCannotReachItsTarget) {
    struct Case {
        const char *what;
        int day, hour, minute; // June 2026, plugged in
        int level, target;     // %
        int phases;            // of the request and the charging
        double level_at_end;   // % at 07:00
        long warnings;         // that the target cannot be reached
    };
    const Case cases[] = {
        {"35 % to 80 % from 17:30: in time on one phase", 21, 17, 30, 35, 80, 1, 80, 0},
        {"10 % to 100 % from 19:00: in time on three phases only", 21, 19, 0, 10, 100, 3, 100, 0},
        {"10 % to 100 % from 02:00: not even on three phases", 22, 2, 0, 10, 100, 3, 93, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const double t0 = cest(2026, 6, c.day, c.hour, c.minute);
        OptimizerRun run(t0, [&](Json &doc) {
            doc["things"]["car"]["levelPercent"] = c.level;
            Json &config = doc["things"]["wallbox"]["config"];
            config["targetPercentage"] = c.target;
            config["endTime"] = "07:00:00";
            config["desiredPhaseCount"] = 0;
        });
        const auto car_level = [&] {
            double level = 0;
            run.hub->with_household([&](sim::Household &h) {
                const sim::Thing &car = *h.find_by_key("car");
                level = car.soc_wh / (car.states.at("capacity").get<double>() * 1000.0) * 100.0;
            });
            return level;
        };
        LogCapture logs;
        CycleScript script(*run.clock, *run.hub);
        const std::string wallbox = run.id("wallbox");
        std::vector<long long> phases_charging;
        script.step(0);
        const double until = cest(2026, 6, 22, 7, 0);
        for (double t = t0 + 60; t <= until; t += 60) {
            script.step(60).check([&](const auto &) {
                if (run.hub->get_state(wallbox, "charging").get<bool>())
                    phases_charging.push_back(run.hub->get_state(wallbox, "phaseCount").get<long long>());
            });
            if (t == cest(2026, 6, 22, 1, 0)) // a heating configuration changed: a rescheduling
                script.on_hub([&](sim::SimHub &h) {
                    h.update_config_entry("heatingConfigurations", run.id("heatpump"), {{"maxThermalEnergy", 5.5}});
                });
        }
        script.run([&] { runner(run.args, run.hooks); });

        std::vector<Json> requests;
        for (const auto &r : run.opti.requests())
            if (r.path == SG_PV_OPTIMIZED)
                requests.push_back(Json::parse(r.body)["chargepoint"]);
        ASSERT_EQ(requests.size(), c.day == 21 ? 2u : 1u) << "with the rescheduling at 01:00";
        for (const auto &request : requests) {
            EXPECT_DOUBLE_EQ(request["electric_power_max"].get<double>(), c.phases * 16 * 0.23);
            EXPECT_DOUBLE_EQ(request["electric_power_min"].get<double>(), c.phases * 6 * 0.23);
        }
        ASSERT_FALSE(phases_charging.empty());
        EXPECT_EQ(std::count(phases_charging.begin(), phases_charging.end(), c.phases),
                  static_cast<long>(phases_charging.size()))
            << "charged on the phases of the plan";
        EXPECT_NEAR(car_level(), c.level_at_end, 1.0) << "at 07:00";
        EXPECT_EQ(logs.count(Level::WARNING, "cannot be reached by 07:00"), c.warnings);
        if (c.warnings > 0) {
            EXPECT_TRUE(logs.contains("expected to have 93 %"));
        }
    }
}

} // namespace ems_optimizer_run_test
} // namespace

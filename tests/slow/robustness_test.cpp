// The daemon against a hub that answers badly: every hub method the daemon calls, answered once with an error,
// without its member, with a value of the wrong kind, with null or with an empty object; device states of the wrong
// kind, out of range, missing or absurdly large. The whole start-up sequence runs in process against the simulated
// household with a clock that only moves when the daemon pauses, for a bounded number of cycles, and each run must
// end in one of the outcomes the daemon knows: the pass goes on, a new pass starts and runs, or the process ends in
// order (status 1 with an error of the daemon's own kinds). A crash, an abort, undefined behaviour (asan preset), a
// hang or a raw library error reaching main fails the run.
//
// The soak tests run many passes and two simulated days and check that handlers and per-pass data do not pile up.
#include "hubkit/hub_client.hpp"
#include "quellis/device_manager.hpp"
#include "quellis/devices/base_device.hpp"
#include "quellis/ems/ems.hpp"
#include "quellis/errors.hpp"
#include "quellis/hub_plugin_interface/tervalon_energy_config_handler.hpp"
#include "quellis/platform/clock.hpp"
#include "quellis/platform/interrupt.hpp"
#include "quellis/signals.hpp"
#include "quellis/startup.hpp"
#include "sim/sim_hub.hpp"
#include "support/ems_sim.hpp"
#include "support/ems_test_access.hpp"
#include "support/live_bytes.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_tz.hpp"
#include "support/stepping_clock.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <numeric>
#include <set>
#include <string>
#include <typeinfo>
#include <vector>

namespace {
namespace robustness_test {

using namespace quellis;
using quellis::sim::Fault;
using quellis::sim::FaultKind;
using quellis::sim::SimHub;
using quellis::testing::EmsTestAccess;
using quellis::testing::live_heap_bytes;
using quellis::testing::LogCapture;
using quellis::testing::SteppingClock;

namespace {

// 2026-06-21 10:00 local summer time: the sun is up, the household busy.
constexpr double T0 = 1782028800.0;

// Ends a run from inside the daemon's pauses; not a std::exception, so no catch-all of the daemon takes it.
struct Stop {};
// Ends a run that does not come to an end by itself.
struct Hang {
    std::string what;
};

// How a run ended.
enum class Outcome {
    Tolerated, // the pass went on through the fault and kept running
    NewPass,   // the pass ended, a new one started and ran
    Exit,      // the process ends in order (ProcessExit or an error that reaches main: status 1)
};

const char *outcome_name(Outcome o) {
    switch (o) {
    case Outcome::Tolerated:
        return "tolerated";
    case Outcome::NewPass:
        return "new pass";
    case Outcome::Exit:
        return "exit";
    }
    return "?";
}

struct RunResult {
    Outcome outcome = Outcome::Tolerated;
    int status = 0;
    std::string error;               // what passed out of the runner
    std::string error_type;          // its C++ type
    bool daemon_error_kind = true;   // a quellis::Error or hubkit::HubError (or a ProcessExit)
    bool fault_taken = false;        // the spoiled call was made
    int passes = 0;                  // passes that reached their main loop
    std::string failure;             // set when the run broke a rule of the harness (hang, unknown error)
    std::vector<std::string> errors; // ERROR and CRITICAL records of the run
};

// What a run spoils, when, and how it makes the daemon reach the spoiled call soon.
struct Spoil {
    // The hub method whose next call is spoiled; the run waits until it is called (empty: no call to wait for).
    std::string method;
    // Installs the fault (or changes the household) on the hub.
    std::function<void(SimHub &)> apply;
    // Called at the same moment with the running EMS (not at start-up): makes the daemon reach the call soon.
    std::function<void(EMS &, SimHub &)> provoke;
    // Before the first pass instead of in the third cycle of the first pass.
    bool at_startup = false;
    // Lifts a lasting fault (state overrides) this many cycles after it was applied; 0: the fault lifts itself.
    int lift_after_cycles = 0;
    std::function<void(SimHub &)> lift;
};

// The household and the daemon of one run.
class DaemonRun {
public:
    explicit DaemonRun(const std::function<void(SimHub &)> &setup = {}) {
        // The soak runs count the heap to the byte: a growing list of pauses would show there.
        clock->keep_sleeps = false;
        clock->on_spin(1000000, [] { throw Hang{"a million clock readings without a pause"}; });
        forget_stateful_signal_data();
        if (setup)
            setup(*hub);
    }
    ~DaemonRun() { forget_stateful_signal_data(); }

    quellis::testing::ScopedTZ tz;
    std::shared_ptr<SteppingClock> clock = std::make_shared<SteppingClock>(T0);
    ScopedClock guard{clock};
    std::unique_ptr<SimHub> hub = SimHub::from_scenario("full_household");
    quellis::testing::TempDir pv_forecast_cache{"robustness"};

    // The hooks of a start-up sequence against this household.
    RunnerHooks runner_hooks() { return quellis::testing::in_process_hooks(*hub, pv_forecast_cache.str()); }
    static Args args() { return quellis::testing::in_process_args(); }

    // Runs the start-up sequence as main does and spoils what `spoil` says; the run ends `settle` cycles after the
    // spoiled call (and after the fault was lifted) in whatever pass is running then, or when the process ends.
    RunResult run(const Spoil &spoil, int settle = 4, int max_cycles = 2000, int inject_cycle = 3) {
        RunResult result;
        LogCapture logs;
        EMS *current = nullptr;
        int cycles_in_pass = 0;
        int total_cycles = 0;
        bool injected = false;
        long calls_before = 0;
        int applied_cycle = 0;
        bool lifted = spoil.lift_after_cycles == 0;
        int taken_pass = 0, taken_cycle = 0;

        auto take_effect = [&] {
            calls_before = spoil.method.empty() ? 0 : hub->request_count(spoil.method);
            spoil.apply(*hub);
            injected = true;
            applied_cycle = cycles_in_pass;
            if (spoil.method.empty()) {
                result.fault_taken = true;
                taken_pass = result.passes;
                taken_cycle = cycles_in_pass;
            }
        };
        if (spoil.at_startup)
            take_effect();

        RunnerHooks hooks = runner_hooks();
        hooks.before_run = [&](EMS &ems) {
            current = &ems;
            ++result.passes;
            cycles_in_pass = 0;
        };
        int passes_ended_after_injection = 0;
        hooks.after_pass = [&](int) {
            current = nullptr;
            if (injected)
                ++passes_ended_after_injection;
            // A lasting fault that ended the pass is lifted before the next one starts: the new pass must run.
            if (injected && !lifted) {
                spoil.lift(*hub);
                lifted = true;
                taken_pass = result.passes + 1;
                taken_cycle = 0;
            }
        };
        clock->on_sleep = [&](double seconds) {
            if (clock->now() - T0 > 3 * 86400)
                throw Hang{"three simulated days without an end"};
            if (seconds != 0.5 || current == nullptr)
                return; // only the pause at the end of a main-loop cycle counts as a cycle
            ++cycles_in_pass;
            if (++total_cycles > max_cycles)
                throw Hang{fmt::format("{} cycles without reaching the end of the run", max_cycles)};
            if (!injected && result.passes == 1 && cycles_in_pass == inject_cycle) {
                take_effect();
                if (spoil.provoke)
                    spoil.provoke(*current, *hub);
                return;
            }
            if (injected && !result.fault_taken && hub->request_count(spoil.method) > calls_before) {
                result.fault_taken = true;
                taken_pass = result.passes;
                taken_cycle = cycles_in_pass;
            }
            if (injected && !lifted) {
                if (cycles_in_pass - applied_cycle >= spoil.lift_after_cycles) {
                    spoil.lift(*hub);
                    lifted = true;
                    taken_pass = result.passes;
                    taken_cycle = cycles_in_pass;
                }
            }
            if (result.fault_taken && lifted) {
                int needed = result.passes == taken_pass ? taken_cycle + settle : settle;
                if (cycles_in_pass >= needed)
                    throw Stop{};
            }
        };

        // What main makes of what leaves the runner (the daemon's contract: status 1 for an error).
        try {
            runner(args(), hooks);
            result.failure = "the runner returned";
        } catch (const Stop &) {
            result.outcome = passes_ended_after_injection > 0 ? Outcome::NewPass : Outcome::Tolerated;
        } catch (const Hang &h) {
            result.failure = "hang: " + h.what;
        } catch (const ProcessExit &e) {
            result.outcome = Outcome::Exit;
            result.status = e.status;
            result.error = "ProcessExit";
        } catch (const KeyboardInterrupt &) {
            result.failure = "a keyboard interrupt nobody asked for";
        } catch (const std::exception &e) {
            result.outcome = Outcome::Exit;
            result.status = 1;
            result.error = e.what();
            result.error_type = devices::detail::short_type_name(typeid(e));
            result.daemon_error_kind =
                dynamic_cast<const Error *>(&e) != nullptr || dynamic_cast<const hubkit::HubError *>(&e) != nullptr;
        } catch (...) {
            result.failure = "an exception of unknown type";
        }
        clock->on_sleep = nullptr;
        if (injected && !result.fault_taken && hub->request_count(spoil.method) > calls_before)
            result.fault_taken = true; // the call that ended the process
        for (const auto &r : logs.records)
            if (r.level >= Level::ERROR)
                result.errors.push_back(r.message);
        return result;
    }
};

std::string describe(const RunResult &r) {
    std::string out = outcome_name(r.outcome);
    if (r.outcome == Outcome::Exit)
        out += fmt::format(" (status {}, {}: {})", r.status, r.error_type, r.error);
    out += fmt::format(", {} pass(es)", r.passes);
    if (!r.fault_taken)
        out += ", the spoiled call was never made";
    if (!r.failure.empty())
        out += ", FAILURE: " + r.failure;
    return out;
}

// The outcome of every row, shown when a row failed or QUELLIS_ROBUSTNESS_TABLE is set.
void print_table(const std::vector<std::string> &table) {
    if (!::testing::Test::HasFailure() && std::getenv("QUELLIS_ROBUSTNESS_TABLE") == nullptr)
        return;
    for (const auto &line : table)
        std::cout << line << "\n";
}

// Every run must end in one of the daemon's own outcomes.
void expect_orderly(const RunResult &r) {
    EXPECT_TRUE(r.failure.empty()) << r.failure;
    EXPECT_TRUE(r.fault_taken) << "the spoiled call was never made: the row tests nothing";
    if (r.outcome == Outcome::Exit) {
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.daemon_error_kind) << "a raw " << r.error_type << " reached main: " << r.error;
    }
    // Errors name what was wrong in the daemon's terms, also where a catch-all takes them.
    for (const auto &message : r.errors)
        EXPECT_EQ(message.find("[json.exception"), std::string::npos) << message;
}

// ---------------------------------------------------------------------------------------------------------------
// The faults of a hub answer.

struct AnswerFault {
    const char *name;
    FaultKind kind;
    Json replacement;
};

const std::vector<AnswerFault> &answer_faults() {
    static const std::vector<AnswerFault> faults = {
        {"error answer", FaultKind::Error, nullptr},
        {"member missing", FaultKind::MissingMember, nullptr},
        {"text instead", FaultKind::Replace, "a text where a list or an object belongs"},
        {"null", FaultKind::Replace, nullptr},
        {"empty object", FaultKind::Replace, Json::object()},
    };
    return faults;
}

std::function<void(SimHub &)> fault_on(const std::string &method, const AnswerFault &f) {
    return [method, f](SimHub &hub) {
        Fault fault;
        fault.method = method;
        fault.kind = f.kind;
        fault.replacement = f.replacement;
        hub.add_fault(fault);
    };
}

// How a hub method is reached while the daemon runs.
struct MethodRow {
    const char *method;
    // The daemon's reaction to an error answer; the other faults may end in any orderly outcome.
    Outcome error_outcome;
    std::function<void(EMS &, SimHub &)> provoke;
    std::function<void(SimHub &)> setup;
    // The answer with an element of the wrong kind in its list (none: the answer holds no list).
    std::optional<Json> wrong_element = std::nullopt;
};

// {"<member>": [42]}: a list whose element is a number where an object or a text belongs.
Json list_of_42(const char *member) {
    return Json{{member, Json::array({42})}};
}

// The battery, heat pump, heating rod and charge point under the grid operator's control, so that an active
// consumption limit makes the limit tier write limits (execute_action).
void cls_household(SimHub &hub) {
    const Json cls = {{"controllableLocalSystem", true}};
    hub.update_config_entry("batteryConfigurations", hub.id_of("battery"), cls);
    hub.update_config_entry("heatingConfigurations", hub.id_of("heatpump"), cls);
    hub.update_config_entry("heatingRodConfigurations", hub.id_of("heatingrod"), cls);
    hub.update_config_entry("chargingOptimizationConfigurations", hub.id_of("wallbox"), cls);
}

void lpc_active(SimHub &hub, double limit_w) {
    hub.set_state(hub.id_of("gridop"), "isLpcActive", true);
    hub.set_state(hub.id_of("gridop"), "lpcValue", limit_w);
}

// A dark day: the CLS consumption is not covered by PV, so a low consumption limit is enforced at once.
void cls_household_in_the_dark(SimHub &hub) {
    cls_household(hub);
    hub.set_site("cloudFactor", 0.0);
    hub.set_param(hub.id_of("battery"), "selfConsumption", false);
}

// Without the charging use case the health report goes on to the battery check (the charge point controller the
// charging use case asks for is not part of this build).
void without_charging(SimHub &hub) {
    hub.set_use_cases(Json::array({"HemsUseCasePv", "HemsUseCaseBattery", "HemsUseCaseHeating", "HemsUseCaseHeatingRod",
                                   "HemsUseCaseSwitch", "HemsUseCaseDynamicEPricing"}));
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------

TEST(Robustness, EveryHubAnswerSpoiledOnceWhileRunningEndsInAnOrderlyOutcome) {
    // Methods of the cycle's refresh: an error there ends the pass, the next one starts. The others are named with
    // their reaction to an error answer: the published state and the power logs are not part of the refresh.
    const std::vector<MethodRow> rows = {
        {"get_things", Outcome::NewPass, {}, {}, Json{{"params", list_of_42("things")}}},
        {"get_state_types", Outcome::NewPass, {}, {}, Json::array({42})},
        {"get_state_vals", Outcome::NewPass, {}, {}, Json::array({42})},
        {"get_hems_use_cases", Outcome::NewPass, {}, {}, list_of_42("availableUseCases")},
        {"get_root_meter", Outcome::NewPass, {}, {}},
        {"get_phase_limit", Outcome::NewPass, {}, {}},
        {"get_ems_config", Outcome::NewPass, {}, {}, list_of_42("emsConfigurations")},
        {"get_dev_config_pv_surplus", Outcome::NewPass, {}, {}},
        {"get_grid_support_thing_id", Outcome::NewPass, {}, {}},
        {"get_heating_configs", Outcome::NewPass, {}, {}, list_of_42("heatingConfigurations")},
        {"get_switch_configs", Outcome::NewPass, {}, {}, list_of_42("switchConfigurations")},
        {"get_heating_rod_configs", Outcome::NewPass, {}, {}, list_of_42("heatingRodConfigurations")},
        {"get_charging_configs", Outcome::NewPass, {}, {}, list_of_42("chargingConfigurations")},
        {"get_charging_optimization_configs",
         Outcome::NewPass,
         {},
         {},
         list_of_42("chargingOptimizationConfigurations")},
        {"get_pv_configs", Outcome::NewPass, {}, {}, list_of_42("pvConfigurations")},
        {"get_battery_configs", Outcome::NewPass, {}, {}, list_of_42("batteryConfigurations")},
        {"get_dynamic_e_pricing_configs", Outcome::NewPass, {}, {}, list_of_42("dynamicElectricPricingConfigurations")},
        // The heartbeat writes at least every 5 s; it is not part of the refresh, so an error there ends the
        // process (status 1).
        {"set_quellis_state", Outcome::Exit, {}, {}},
        // The health report is due at once.
        {"get_thing_power_logs", Outcome::Tolerated,
         [](EMS &ems, SimHub &) { EmsTestAccess::next_health_report_time(ems) = 0; }, without_charging,
         list_of_42("thingPowerLogEntries")},
        // execute_action, set_charging_session and set_battery_config are the device controllers' and the battery
        // controller's calls; this build has no caller of them in a cycle, and none reads their answers.
    };
    std::vector<std::string> table;
    for (const auto &row : rows) {
        std::vector<AnswerFault> faults = answer_faults();
        if (row.wrong_element)
            faults.push_back({"wrong element", FaultKind::Replace, *row.wrong_element});
        for (const auto &f : faults) {
            SCOPED_TRACE(fmt::format("{} / {}", row.method, f.name));
            DaemonRun daemon(row.setup);
            Spoil spoil;
            spoil.method = row.method;
            spoil.apply = fault_on(row.method, f);
            spoil.provoke = row.provoke;
            RunResult r = daemon.run(spoil);
            table.push_back(fmt::format("{:<36} {:<15} {}", row.method, f.name, describe(r)));
            expect_orderly(r);
            if (f.kind == FaultKind::Error) {
                EXPECT_STREQ(outcome_name(r.outcome), outcome_name(row.error_outcome)) << describe(r);
            }
        }
    }
    print_table(table);
}

TEST(Robustness, HubAnswersSpoiledAtStartUpEndInAnOrderlyOutcome) {
    // Calls made only while a pass starts: the constructor's reads, the first refresh, the first cycle's
    // initialisation (charging session record, published state, default priority list).
    const std::vector<const char *> methods = {
        "get_thing_classes", "get_datasource_plugins", "get_hems_use_cases", "get_things",
        "get_state_vals",    "get_charging_sessions",  "set_quellis_state",  "set_ems_config",
    };
    std::vector<std::string> table;
    for (const auto *method : methods) {
        for (const auto &f : answer_faults()) {
            SCOPED_TRACE(fmt::format("{} / {}", method, f.name));
            DaemonRun daemon;
            Spoil spoil;
            spoil.method = method;
            spoil.apply = fault_on(method, f);
            spoil.at_startup = true;
            RunResult r = daemon.run(spoil);
            table.push_back(fmt::format("{:<36} {:<15} {}", method, f.name, describe(r)));
            expect_orderly(r);
        }
    }
    print_table(table);
}

namespace {

// One device state answered wrongly for a few cycles.
struct StateRow {
    const char *thing; // scenario key
    const char *state;
    std::optional<Json> value; // none: left out of the answer
    Outcome expected;
};

const double HUGE_REAL = 1e308;
const double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN(); // in process only: JSON cannot carry it

std::string value_text(const std::optional<Json> &value) {
    if (!value)
        return "(left out)";
    if (value->is_number_float() && std::isnan(value->get<double>()))
        return "NaN";
    return value->dump();
}

} // namespace

TEST(Robustness, DeviceStatesOfTheWrongKindOrOutOfRangeEndInAnOrderlyOutcome) {
    constexpr Outcome REFUSED = Outcome::NewPass; // the refresh fails, the pass ends, the next one runs
    constexpr Outcome READ = Outcome::Tolerated;  // the pass goes on with the value
    const std::vector<StateRow> rows = {
        // Texts, truth values, lists and null where numbers are declared; numbers where texts or truth values are;
        // required states left out; fractions and reals beyond every integer where integers are declared.
        {"battery", "currentPower", Json("lots"), REFUSED},
        {"battery", "currentPower", Json(nullptr), REFUSED},
        {"battery", "currentPower", std::nullopt, REFUSED},
        {"battery", "batteryLevel", Json(true), REFUSED},
        {"battery", "batteryLevel", Json(55.5), REFUSED},
        {"grid", "currentPower", Json("-300 W"), REFUSED},
        {"grid", "currentPower", Json(nullptr), REFUSED},
        {"grid", "currentPower", std::nullopt, REFUSED},
        {"pv", "currentPower", Json::array({1, 2}), REFUSED},
        {"wallbox", "charging", Json("yes"), REFUSED},
        {"wallbox", "pluggedIn", Json(1), REFUSED},
        {"wallbox", "currentPower", Json("11 kW"), REFUSED},
        {"wallbox", "phaseCount", Json(std::uint64_t{18446744073709551615ULL}), REFUSED},
        {"car", "batteryLevel", Json(1e20), REFUSED},
        {"switch_1", "power", Json("on"), REFUSED},
        {"gridop", "isLpcActive", Json("true"), REFUSED},
        {"gridop", "isLpcActive", Json(nullptr), REFUSED},
        {"gridop", "lpcValue", Json("high"), REFUSED},
        {"gridop", "lpcValue", std::nullopt, REFUSED},
        {"heatpump", "sgReadyMode", Json(3), REFUSED},
        {"tariff", "priceSeries", Json("cheap"), REFUSED},
        {"tariff", "currentSlot", Json(1e20), REFUSED},
        {"epex", "priceSeries", Json::array(), REFUSED},
        // An unknown SG-Ready text or none, a price series of texts, numbers out of the declared range or zero.
        {"heatpump", "sgReadyMode", Json("Turbo"), READ},
        {"heatpump", "sgReadyMode", Json(nullptr), READ},
        {"tariff", "priceSeries", Json{{"2026-06-21T10:00:00", "cheap"}}, READ},
        {"tariff", "averageDeviation", Json(12.5), READ}, // a deviation in percent has fractions
        {"battery", "batteryLevel", Json(250), READ},
        {"battery", "batteryLevel", Json(-5), READ},
        {"battery", "capacity", Json(0), READ},
        {"car", "capacity", Json(0), READ},
        {"wallbox", "maxChargingCurrent", Json(1000), READ},
        {"wallbox", "maxChargingCurrent", Json(-16), READ},
        {"wallbox", "maxChargingCurrent", Json(std::numeric_limits<std::int64_t>::max()), READ},
        {"wallbox", "phaseCount", Json(0), READ},
        // Huge reals the hub can send, and NaN, which only a client in process could hand over.
        {"battery", "currentPower", Json(HUGE_REAL), READ},
        {"battery", "currentPower", Json(-HUGE_REAL), READ},
        {"battery", "currentPower", Json(NOT_A_NUMBER), READ},
        {"grid", "currentPower", Json(HUGE_REAL), READ},
        {"grid", "currentPower", Json(-HUGE_REAL), READ},
        {"grid", "currentPower", Json(NOT_A_NUMBER), READ},
        {"pv", "currentPower", Json(-HUGE_REAL), READ},
        {"pv", "currentPower", Json(NOT_A_NUMBER), READ},
        {"heatpump", "currentPower", Json(HUGE_REAL), READ},
        {"heatingrod", "currentPower", Json(-HUGE_REAL), READ},
        {"gridop", "lpcValue", Json(HUGE_REAL), READ},
        {"gridop", "lpcValue", Json(-HUGE_REAL), READ},
        {"gridop", "lpcValue", Json(NOT_A_NUMBER), READ},
        {"gridop", "lppValue", Json(-HUGE_REAL), READ},
        {"gridop", "lppValue", Json(NOT_A_NUMBER), READ},
    };
    // The grid operator limits consumption on a dark day, so the limit tier computes with the readings.
    auto setup = [](SimHub &hub) {
        cls_household_in_the_dark(hub);
        hub.update_config_entry("pvConfigurations", hub.id_of("pv"), {{"controllableLocalSystem", true}});
        lpc_active(hub, 100);
    };
    std::vector<std::string> table;
    for (const auto &row : rows) {
        SCOPED_TRACE(fmt::format("{}.{} = {}", row.thing, row.state, value_text(row.value)));
        DaemonRun daemon(setup);
        const std::string id = daemon.hub->id_of(row.thing);
        Spoil spoil;
        spoil.apply = [&](SimHub &hub) { hub.override_state(id, row.state, row.value); };
        spoil.lift_after_cycles = 6;
        spoil.lift = [](SimHub &hub) { hub.clear_state_overrides(); };
        RunResult r = daemon.run(spoil);
        table.push_back(
            fmt::format("{:<10} {:<20} {:<28} {}", row.thing, row.state, value_text(row.value), describe(r)));
        expect_orderly(r);
        EXPECT_STREQ(outcome_name(r.outcome), outcome_name(row.expected)) << describe(r);
    }
    print_table(table);
}

namespace {

// One member of a configuration entry (or a whole entry) of the wrong kind, as a hub plugin with a bug could store it.
struct ConfigRow {
    const char *list;  // configuration member ("heatingConfigurations", ...)
    const char *thing; // scenario key of the entry's thing; empty: the first entry (chargingSessionConfigurations)
    Json patch;        // merged into the entry; not an object: replaces the whole entry
};

} // namespace

TEST(Robustness, ConfigurationEntriesOfTheWrongKindEndInAnOrderlyOutcome) {
    const std::vector<ConfigRow> rows = {
        {"heatingConfigurations", "heatpump", {{"maxElectricalPower", "lots"}}},
        {"heatingConfigurations", "heatpump", {{"controllableLocalSystem", "yes"}}},
        {"heatingConfigurations", "heatpump", Json("not an entry")},
        {"switchConfigurations", "switch_1", {{"durationMinAfterTurnOn", Json::array()}}},
        {"switchConfigurations", "switch_1", {{"switchThingId", 42}}},
        {"heatingRodConfigurations", "heatingrod", {{"maxElectricalPower", Json::object()}}},
        {"chargingConfigurations", "wallbox", {{"carThingId", 42}}},
        {"chargingConfigurations", "wallbox", {{"endTime", "tomorrow"}}},
        {"chargingOptimizationConfigurations", "wallbox", {{"controllableLocalSystem", 1}}},
        {"batteryConfigurations", "battery", {{"priceThreshold", "cheap"}}},
        {"batteryConfigurations", "battery", {{"batteryThingId", 42}}},
        {"pvConfigurations", "pv", {{"kwPeak", "lots"}}},
        {"pvConfigurations", "pv", {{"pvThingId", Json::array()}}},
        {"dynamicElectricPricingConfigurations", "tariff", Json(42)},
        {"chargingSessionConfigurations", "", Json("not a record")},
        {"emsConfigurations", "", {{"pvSurplusPriolist", "first the car"}}},
        {"emsConfigurations", "", {{"limitPriolist", Json::array({42})}}},
        {"devConfigPvSurplus", "", Json("fast")},
        {"devConfigPvSurplus", "", {{"pidKp", "high"}}},
    };
    std::vector<std::string> table;
    for (const auto &row : rows) {
        SCOPED_TRACE(fmt::format("{} {} {}", row.list, row.thing, row.patch.dump()));
        DaemonRun daemon;
        const Json original = daemon.hub->get_config(row.list);
        Spoil spoil;
        spoil.apply = [&](SimHub &hub) {
            Json changed = original;
            // A list: the entry that names the thing in its "...ThingId" member, else the first; an object: itself.
            Json *entry = changed.is_array() ? &changed[0] : &changed;
            if (*row.thing)
                for (auto &e : changed)
                    for (const auto &[key, value] : e.items())
                        if (key.ends_with("ThingId") && value == hub.id_of(row.thing))
                            entry = &e;
            if (row.patch.is_object() && entry->is_object())
                entry->merge_patch(row.patch);
            else
                *entry = row.patch;
            hub.set_config(row.list, changed);
        };
        spoil.lift_after_cycles = 6;
        spoil.lift = [&](SimHub &hub) { hub.set_config(row.list, original); };
        RunResult r = daemon.run(spoil);
        table.push_back(fmt::format("{:<38} {:<10} {:<44} {}", row.list, row.thing, row.patch.dump(), describe(r)));
        expect_orderly(r);
    }
    print_table(table);
}

// ---------------------------------------------------------------------------------------------------------------
// Soak: many passes and long runs leave nothing behind.

namespace {

// What a pass holds that must not pile up from pass to pass or day to day.
struct Picture {
    std::vector<std::size_t> shared_signal_receivers;           // per shared signal, in their fixed order
    std::map<std::string, std::size_t> device_signal_receivers; // per device signal ("<state>_changed")
    std::size_t devices = 0;
    std::size_t controllers = 0;
    std::size_t loggers = 0;
    std::size_t energy_logs = 0;
    std::size_t slots = 0;

    bool operator==(const Picture &) const = default;
};

Picture picture_of(EMS &ems) {
    Picture p;
    for (const SignalView *signal : all_signals())
        p.shared_signal_receivers.push_back(signal->receivers().size());
    for (const auto &device : ems.device_manager->devices())
        for (const auto &[name, signal] : device->signals)
            p.device_signal_receivers[name] = signal->receivers().size();
    p.devices = ems.device_manager->devices().size();
    p.controllers = ems.controllers().size();
    p.loggers = known_logger_names().size();
    p.energy_logs = ems.energy_logs().size();
    p.slots = ems.slot_clock().slots().size();
    return p;
}

std::string text_of(const Picture &p) {
    std::string out =
        fmt::format("shared receivers [{}], device signal receivers {{", fmt::join(p.shared_signal_receivers, ", "));
    for (const auto &[name, n] : p.device_signal_receivers)
        out += fmt::format("{}: {}, ", name, n);
    return out + fmt::format("}}, {} devices, {} controllers, {} loggers, {} energy log entries, {} slots", p.devices,
                             p.controllers, p.loggers, p.energy_logs, p.slots);
}

} // namespace

TEST(RobustnessSoak, FiftyPassesLeaveNoHandlersDevicesOrMemoryBehind) {
    DaemonRun daemon;
    SimHub &hub = *daemon.hub;
    const std::string switch_2 = hub.id_of("switch_2");
    const Json full_switches = hub.get_config("switchConfigurations");
    Json reduced_switches = Json::array();
    for (const auto &entry : full_switches)
        if (entry["switchThingId"] != switch_2)
            reduced_switches.push_back(entry);
    ASSERT_EQ(reduced_switches.size() + 1, full_switches.size());

    // The passes end in turn by a lost connection, by a switch taken out of the configuration and by the switch
    // put back; so two of three passes run the full household, one without the second switch.
    constexpr int PASSES = 50;
    bool reduced = false;
    std::map<bool, Picture> first_picture;
    std::vector<double> heap_per_pass;
    heap_per_pass.reserve(PASSES);
    std::vector<std::weak_ptr<devices::BaseDevice>> earlier_devices;
    EMS *current = nullptr;
    int passes = 0, cycles = 0;
    RunnerHooks hooks = daemon.runner_hooks();
    hooks.before_run = [&](EMS &ems) {
        current = &ems;
        ++passes;
        cycles = 0;
        std::size_t alive = 0;
        for (const auto &device : earlier_devices)
            alive += device.expired() ? 0 : 1;
        EXPECT_EQ(alive, 0u) << "devices of earlier passes are still alive at pass " << passes;
        // A weak pointer keeps the memory of a device made by make_shared: hold only the last pass's.
        earlier_devices.clear();
        for (const auto &device : ems.device_manager->devices())
            earlier_devices.push_back(device);
    };
    hooks.after_pass = [&](int) { current = nullptr; };
    daemon.clock->on_sleep = [&](double s) {
        if (s != 0.5 || current == nullptr)
            return;
        if (++cycles < 2)
            return;
        // Read before this pass's picture is built; the list has room for every pass from the start.
        heap_per_pass.push_back(static_cast<double>(live_heap_bytes()));
        Picture p = picture_of(*current);
        if (!first_picture.count(reduced)) {
            first_picture[reduced] = p;
        } else {
            EXPECT_EQ(p, first_picture[reduced])
                << "pass " << passes << ": " << text_of(p) << "\nfirst: " << text_of(first_picture[reduced]);
        }
        if (passes == PASSES)
            throw Stop{};
        switch (passes % 3) {
        case 1:
            hub.fail_nth_call("get_things", 1, FaultKind::Drop);
            break;
        case 2:
            hub.set_config("switchConfigurations", reduced_switches);
            reduced = true;
            break;
        default:
            hub.set_config("switchConfigurations", full_switches);
            reduced = false;
            break;
        }
    };
    EXPECT_THROW(runner(DaemonRun::args(), hooks), Stop);
    EXPECT_EQ(passes, PASSES);
    ASSERT_EQ(first_picture.size(), 2u);
    EXPECT_EQ(first_picture[false].devices, first_picture[true].devices + 1);
    // The heap in use over passes 8 to 13 against passes 45 to 50 (means, so that the three kinds of pass weigh
    // alike): a leak of a few hundred bytes a pass shows.
    auto mean = [&](std::size_t from, std::size_t to) {
        return std::accumulate(heap_per_pass.begin() + from, heap_per_pass.begin() + to, 0.0) /
               static_cast<double>(to - from);
    };
    ASSERT_EQ(heap_per_pass.size(), static_cast<std::size_t>(PASSES));
    const double early = mean(7, 13), late = mean(PASSES - 6, PASSES);
    EXPECT_LT(late - early, 16 * 1024.0) << "the heap grew from " << early << " to " << late << " bytes";
}

TEST(RobustnessSoak, TwoDaysInOnePassKeepEveryStructureBounded) {
    // Each cycle stands for three minutes of the household's life: the 0.5 s pause, then the world moves on. Two
    // days are 960 cycles with both daily reschedulings, 192 slot changes, heartbeats, health reports and the
    // price days turning over. The pictures are taken a few hours after each daily rescheduling, once the energy
    // log holds its two periods.
    constexpr double CYCLE_S = 180;
    constexpr double DAY_S = 86400;
    DaemonRun daemon;
    // The household has lived two days already, so its own power log (two days deep) is full and the heap shows
    // the daemon's growth only.
    daemon.clock->advance(2 * DAY_S);
    daemon.hub->model_time();
    const double start = daemon.clock->now();
    EMS *current = nullptr;
    int passes = 0;
    std::optional<Picture> after_day_one;
    std::size_t heap_after_day_one = 0;
    std::size_t max_energy_logs = 0;
    RunnerHooks hooks = daemon.runner_hooks();
    hooks.before_run = [&](EMS &ems) {
        current = &ems;
        ++passes;
    };
    hooks.after_pass = [&](int) { current = nullptr; };
    long writes_at_day_one = 0;
    daemon.clock->on_sleep = [&](double s) {
        if (s != 0.5 || current == nullptr)
            return;
        daemon.clock->advance(CYCLE_S - s);
        max_energy_logs = std::max(max_energy_logs, current->energy_logs().size());
        const double elapsed = daemon.clock->now() - start;
        if (!after_day_one && elapsed >= DAY_S + 4 * 3600) {
            after_day_one = picture_of(*current);
            // Read once the picture is held: it is still held at the second reading, which comes before the second
            // picture is built, so both readings count the same things of the test's own.
            heap_after_day_one = live_heap_bytes();
            writes_at_day_one = daemon.hub->published_state_writes();
        }
        if (elapsed >= 2 * DAY_S + 4 * 3600) {
            const std::size_t heap = live_heap_bytes();
            Picture p = picture_of(*current);
            EXPECT_EQ(p.shared_signal_receivers, after_day_one->shared_signal_receivers);
            EXPECT_EQ(p.device_signal_receivers, after_day_one->device_signal_receivers);
            EXPECT_EQ(p.devices, after_day_one->devices);
            EXPECT_EQ(p.loggers, after_day_one->loggers);
            EXPECT_EQ(p.slots, 96u);
            // Nothing the daemon holds grows: the same hour of the next day holds the same bytes, to the byte.
            EXPECT_EQ(heap, heap_after_day_one) << "the live heap bytes changed over the second day";
            throw Stop{};
        }
    };
    EXPECT_THROW(runner(DaemonRun::args(), hooks), Stop);
    EXPECT_EQ(passes, 1) << "the pass ran through both days";
    ASSERT_TRUE(after_day_one);
    // The current and the previous period; without the pruning the log would hold three days of slots by now.
    EXPECT_LE(max_energy_logs, 2 * 96u);
    EXPECT_GE(daemon.hub->published_state_writes(), writes_at_day_one + 400) << "the heartbeat went on, once a cycle";
}

} // namespace robustness_test
} // namespace

// The hub configuration interface against the simulated household, cycle by cycle with the fake clock:
// what the configuration handler asks per cycle, added and removed things, the priority-list writes
// settling, the session and battery writes, and the published state with its heartbeat.
#include "quellis/hub_plugin_interface/battery_config_handler.hpp"
#include "quellis/hub_plugin_interface/charging_session_config_handler.hpp"
#include "quellis/hub_plugin_interface/quellis_state.hpp"
#include "quellis/hub_plugin_interface/tervalon_energy_config_handler.hpp"
#include "quellis/platform/clock.hpp"
#include "sim/sim_hub.hpp"
#include "support/log_capture.hpp"
#include "support/signal_recorder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace {
namespace hub_plugin_interface_test {

using namespace quellis;
using quellis::sim::SimHub;
using quellis::testing::LogCapture;
using quellis::testing::SignalRecorder;

namespace {

// 2026-06-21 10:00 local summer time.
constexpr double T0 = 1782028800.0;
constexpr double CYCLE_S = 0.5;
using Ids = std::vector<std::string>;
using Priolist = std::vector<PriolistEntry>;

const Ids CONFIG_READS = {
    "get_hems_use_cases",  "get_root_meter",           "get_charging_configs",    "get_charging_optimization_configs",
    "get_heating_configs", "get_switch_configs",       "get_heating_rod_configs", "get_dynamic_e_pricing_configs",
    "get_pv_configs",      "get_battery_configs",      "get_phase_limit",         "get_grid_support_thing_id",
    "get_ems_config",      "get_dev_config_pv_surplus"};

// Stands in for the priority power flow manager: keeps the user's list where it names known things, appends
// defaults it lacks, and always answers with the merged list (the most the configuration handler must bear).
class PriolistMerger : public SignalReceiver {
public:
    PriolistMerger() {
        signals::pv_surplus_priolist_changed.connect(
            HandlerKey(this, "merge"), [this](const PriolistPair &lists) { merge(lists); }, signal_token());
    }
    int merges = 0;

private:
    void merge(const PriolistPair &lists) {
        ++merges;
        auto &[defaults, current] = lists;
        Priolist merged;
        auto has = [](const Priolist &l, const std::string &id) {
            return std::any_of(l.begin(), l.end(), [&](const PriolistEntry &e) { return e.thingId == id; });
        };
        for (auto &e : current)
            if (has(defaults, e.thingId))
                merged.push_back(e);
        for (auto &e : defaults)
            if (!has(merged, e.thingId))
                merged.push_back(e);
        signals::pv_surplus_priolist_updated.send(this, merged);
    }
};

struct HubPluginSimTest : ::testing::Test {
    void SetUp() override { forget_stateful_signal_data(); }

    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(T0);
    ScopedClock guard{clock};
    std::unique_ptr<SimHub> hub = SimHub::from_scenario("full_household");

    // One main-loop refresh of the configuration, then the cycle's pause.
    void cycle(TervalonEnergyConfigHandler &config) {
        config.update_all();
        clock->advance(CYCLE_S);
    }
    Json ems_lists() const { return hub->get_config("emsConfigurations").at(0); }
};

} // namespace

TEST_F(HubPluginSimTest, EveryCycleAsksOnceForEachEnabledKind) {
    TervalonEnergyConfigHandler config(*hub);
    struct Step {
        Ids use_cases;
        std::size_t per_cycle;
    };
    const Step steps[] = {
        {{"HemsUseCasePv", "HemsUseCaseBattery", "HemsUseCaseHeating", "HemsUseCaseHeatingRod", "HemsUseCaseSwitch",
          "HemsUseCaseCharging", "HemsUseCaseDynamicEPricing"},
         14},
        {{"HemsUseCasePv"}, 8},
        {{"HemsUseCaseCharging", "HemsUseCaseDynamicEPricing"}, 11},
    };
    for (auto &s : steps) {
        hub->set_use_cases(s.use_cases);
        cycle(config); // the cycle that notices the new use cases already follows them
        hub->reset_request_counts();
        for (int i = 0; i < 4; ++i)
            cycle(config);
        EXPECT_EQ(hub->total_requests(), static_cast<long>(4 * s.per_cycle)) << s.per_cycle;
        for (auto &[method, count] : hub->request_counts())
            EXPECT_EQ(count, 4) << method;
    }
    EXPECT_EQ(config.use_cases, (Ids{"HemsUseCaseCharging", "HemsUseCaseDynamicEPricing"}));
    EXPECT_EQ(hub->request_count("set_ems_config"), 0); // reading never writes
}

TEST_F(HubPluginSimTest, ThingsJoiningAndLeavingTheListsAreReportedOncePerChange) {
    TervalonEnergyConfigHandler config(*hub);
    SignalRecorder seen;
    seen.listen(signals::device_removed);
    seen.listen(signals::device_added);
    const std::string sw1 = hub->id_of("switch_1");
    const std::string sw2 = hub->id_of("switch_2");

    // A new switch and PV system join (the PV check runs now that the first update is done).
    std::string sw3 = hub->add_thing(Json::parse(R"({"key": "switch_3", "kind": "switch", "name": "Sauna", "loadW": 600,
        "config": {"optimizationMode": "OptimizationModePvSurplus", "pvSurplusThreshold": 700.0}})"));
    std::string pv2 = hub->add_thing(Json::parse(R"({"key": "pv2", "kind": "pv", "name": "Garage PV", "kWp": 3.0,
        "config": {"kwPeak": 3.0, "latitude": 48.1, "longitude": 11.6, "roofPitch": 20, "alignment": 90}})"));
    cycle(config);
    cycle(config);
    ASSERT_EQ(seen.names(), (Ids{"device_added", "device_added"}));
    EXPECT_EQ(seen.events[0].args.data_as<Ids>(), Ids{sw3});
    EXPECT_EQ(seen.events[1].args.data_as<Ids>(), Ids{pv2});
    EXPECT_EQ(config.switch_configs.keys(), (Ids{sw1, sw2, sw3}));

    // One leaves and one joins in the same read: removed first, then added, each with its id list.
    seen.clear();
    Json switches = hub->get_config("switchConfigurations");
    switches.erase(0);
    switches.push_back(Json{{"switchThingId", "new-switch"}, {"pvSurplusThreshold", 100.0}});
    hub->set_config("switchConfigurations", switches);
    cycle(config);
    cycle(config);
    ASSERT_EQ(seen.names(), (Ids{"device_removed", "device_added"}));
    EXPECT_EQ(seen.events[0].args.data_as<Ids>(), Ids{sw1});
    EXPECT_EQ(seen.events[1].args.data_as<Ids>(), Ids{"new-switch"});
}

TEST_F(HubPluginSimTest, AReceiverThatRaisesLeavesTheOldConfigurationInPlace) {
    TervalonEnergyConfigHandler config(*hub);
    // As the EMS core does: clean up, then raise so the pass ends.
    SignalReceiver ems;
    int raised = 0;
    auto restart = [&](const Ids &) {
        ++raised;
        config.cleanup();
        throw DeviceAddedRemovedError();
    };
    signals::device_added.connect(HandlerKey(&ems, "added"), restart, ems.signal_token());
    signals::device_removed.connect(HandlerKey(&ems, "removed"), restart, ems.signal_token());

    const Ids before = config.heating_configs.keys();
    const double stamp = config.heating_last_changed;
    hub->set_config("heatingConfigurations", Json::array());
    EXPECT_THROW(cycle(config), DeviceAddedRemovedError);
    EXPECT_EQ(raised, 1);
    EXPECT_EQ(config.heating_configs.keys(), before);
    EXPECT_EQ(config.heating_last_changed, stamp);
    EXPECT_FALSE(config.system_initialized);
    // Every further cycle of this handler meets the same change again until the pass is rebuilt.
    EXPECT_THROW(cycle(config), DeviceAddedRemovedError);
    EXPECT_EQ(config.heating_configs.keys(), before);
}

TEST_F(HubPluginSimTest, PriorityListWritesSettleWithinTwoCycles) {
    // A fresh household: all four lists empty.
    TervalonEnergyConfigHandler config(*hub);
    PriolistMerger merger;
    const Priolist defaults{{hub->id_of("heatpump")}, {hub->id_of("switch_1")}, {hub->id_of("wallbox")}};

    struct Step {
        const char *what;
        std::function<void()> act;
        std::vector<long> writes_per_cycle; // set_ems_config calls in each following cycle
    };
    const Step steps[] = {
        {"the EMS core writes its default list",
         [&] { config.write_default_pv_surplus_priolist(defaults); },
         {1, 0, 0, 0}},
        {"the user reorders the list on the hub",
         [&] {
             Json ems = ems_lists();
             std::reverse(ems["pvSurplusPriolist"].begin(), ems["pvSurplusPriolist"].end());
             ems["pvSurplusPriolist"][0]["locked"] = true;
             hub->set_config("emsConfigurations", Json::array({ems}));
         },
         {1, 0, 0, 0}},
        {"a new default list with one more thing",
         [&] {
             Priolist more = defaults;
             more.push_back({hub->id_of("heatingrod")});
             config.write_default_pv_surplus_priolist(more);
         },
         {1, 1, 0, 0}},
    };
    for (auto &s : steps) {
        SCOPED_TRACE(s.what);
        s.act();
        for (std::size_t i = 0; i < s.writes_per_cycle.size(); ++i) {
            hub->reset_request_counts();
            cycle(config);
            EXPECT_EQ(hub->request_count("set_ems_config"), s.writes_per_cycle[i]) << "cycle " << i;
        }
        // Settled: what the handler holds is what the hub holds.
        EXPECT_EQ(config.ems_config, EmsConfiguration::from_hub_data(ems_lists()));
    }
    // The user's order and lock survive, the new thing is appended.
    Json pv = ems_lists()["pvSurplusPriolist"];
    ASSERT_EQ(pv.size(), 4u);
    EXPECT_EQ(pv[0], (Json{{"thingId", hub->id_of("wallbox")}, {"locked", true}}));
    EXPECT_EQ(pv[3]["thingId"], hub->id_of("heatingrod"));
}

TEST_F(HubPluginSimTest, SessionRecordIsMergedAndWrittenEveryCycle) {
    hub->set_config("chargingSessionConfigurations",
                    Json::parse(R"([{"evChargerThingId": "cp", "batteryLevel": 40, "state": 0, "startedAt": ""}])"));
    ChargingSessionConfigHandler session(*hub);
    const char *payloads[] = {
        R"({"batteryLevel": 41, "duration": 0.0, "state": 1, "startedAt": "10:00"})",
        R"({"batteryLevel": 42, "duration": 0.5, "energyCharged": 0.01})",
    };
    for (auto p : payloads) {
        session.set_data(Json::parse(p));
        session.write_charging_session();
        clock->advance(CYCLE_S);
    }
    EXPECT_EQ(hub->get_config("chargingSessionConfigurations").at(0).dump(),
              R"({"evChargerThingId":"cp","batteryLevel":42,"state":1,"startedAt":"10:00","duration":0.5,)"
              R"("energyCharged":0.01})");

    // A hub without a session record: the session is still kept, starting from an empty record.
    hub->set_config("chargingSessionConfigurations", Json::array());
    ChargingSessionConfigHandler fresh(*hub);
    fresh.set_data(Json::parse(payloads[0]));
    fresh.write_charging_session();
    EXPECT_EQ(hub->get_config("chargingSessionConfigurations").at(0), Json::parse(payloads[0]));
}

TEST_F(HubPluginSimTest, BatterySettersWriteWhatTheNextConfigurationReadTakesUp) {
    TervalonEnergyConfigHandler config(*hub);
    SignalRecorder seen;
    seen.listen(signals::battery_config_changed);
    BatteryConfigHandler writer(*hub);

    // Changed on the hub after the writer read it: the setter keeps that change.
    Json batteries = hub->get_config("batteryConfigurations");
    batteries[0]["minSoC"] = 12;
    hub->set_config("batteryConfigurations", batteries);

    hub->reset_request_counts();
    writer.set_avoid_zero_feed_in_active(true);
    EXPECT_EQ(hub->request_count("get_battery_configs"), 1);
    EXPECT_EQ(hub->request_count("set_battery_config"), 1);
    cycle(config);
    ASSERT_EQ(seen.events.size(), 1u);
    auto record = seen.events[0].args.data_as<BatteryConfiguration>();
    EXPECT_TRUE(record.avoidZeroFeedInActive);
    EXPECT_EQ(record.minSoC, 12);
    EXPECT_EQ(config.battery_config(), record);
    EXPECT_EQ(config.battery_last_changed, T0);

    // The same value again still reads and writes, and the next read sees no change.
    writer.set_avoid_zero_feed_in_active(true);
    cycle(config);
    EXPECT_EQ(hub->request_count("set_battery_config"), 2);
    EXPECT_EQ(seen.events.size(), 1u);
}

TEST_F(HubPluginSimTest, PublishedStateFollowsChangesAndTheHeartbeat) {
    QuellisStateHandler state(*hub);
    EXPECT_EQ(hub->published_state_writes(), 0);
    state.write(); // the EMS core's initial write
    ASSERT_EQ(hub->published_state_writes(), 1);
    EXPECT_EQ(hub->published_document(), Json::parse(R"({"forecast": null, "operating_state": 0,
        "runtime_exceeded_things": [], "switch_down_blocked_things": []})"));

    // 30 cycles of 0.5 s as the main loop runs them; a rescheduling in cycle 10 flips BUSY and back.
    std::vector<int> writes_at;
    for (int i = 0; i < 30; ++i) {
        int before = hub->published_state_writes();
        if (i == 10)
            state.state.set_operating_state(OperatingState::BUSY);
        state.state.set_operating_state(OperatingState::RUNNING);
        state.heartbeat();
        state.state.batch_changes([&] {
            state.state.set_runtime_exceeded_things(i >= 20 ? QuellisState::ThingIds{"sw-b", "sw-a"}
                                                            : QuellisState::ThingIds{});
            state.state.set_switch_down_blocked_things(i >= 20 ? QuellisState::ThingIds{"hp"}
                                                               : QuellisState::ThingIds{});
        });
        writes_at.push_back(hub->published_state_writes() - before);
        clock->advance(CYCLE_S);
    }
    std::vector<int> expected(30, 0);
    expected[0] = 2;  // RUNNING, then the first heartbeat at once
    expected[10] = 2; // BUSY and back
    expected[11] = 1; // heartbeat: 5.5 s after the one at cycle 0
    expected[20] = 1; // both lists in one batch
    expected[22] = 1; // heartbeat at 11.0 s
    EXPECT_EQ(writes_at, expected);

    Json published = hub->published_state();
    EXPECT_EQ(published["timestamp"], static_cast<long long>((T0 + 22 * CYCLE_S) * 1000));
    EXPECT_EQ(hub->published_document(), Json::parse(R"({"forecast": null, "operating_state": 1,
        "runtime_exceeded_things": ["sw-a", "sw-b"], "switch_down_blocked_things": ["hp"]})"));

    // A forecast arrives from the optimisation client while the state handler lives.
    signals::forecast_changed.send({}, Forecast{"foresol", {{T0, 0.0}, {T0 + 900, 1.25}}});
    EXPECT_EQ(hub->published_document()["forecast"],
              Json::parse(R"({"source": "foresol", "data": [[1782028800.0, 0.0], [1782029700.0, 1.25]]})"));
}

TEST_F(HubPluginSimTest, AFreshHubIsUsableAndTheDefaultListCreatesItsEmsConfiguration) {
    hub->set_config("emsConfigurations", Json::array());
    hub->set_config("devConfigPvSurplus", nullptr);
    LogCapture logs;
    TervalonEnergyConfigHandler config(*hub);
    PriolistMerger merger;
    for (int i = 0; i < 6; ++i)
        ASSERT_NO_THROW(cycle(config));
    EXPECT_EQ(
        std::count_if(logs.records.begin(), logs.records.end(), [](auto &r) { return r.level == Level::WARNING; }),
        2); // one each, however many cycles
    EXPECT_TRUE(logs.contains("No EMS configuration ('emsConfigurations') found in the hub."));
    EXPECT_TRUE(logs.contains("No PV surplus settings ('devConfigPvSurplus') found in the hub."));

    config.write_default_pv_surplus_priolist({{hub->id_of("heatpump")}});
    cycle(config);
    cycle(config);
    EXPECT_EQ(config.ems_config.pv_surplus_priolist, (Priolist{{hub->id_of("heatpump")}}));
    EXPECT_EQ(merger.merges, 1);
}

} // namespace hub_plugin_interface_test
} // namespace

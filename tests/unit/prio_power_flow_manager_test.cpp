// The priority power flow manager on its own, with controller doubles: the merge of the hub's priority lists, the
// active and battery-checked lists, the filtered surplus, the dead time on the process clock, the fault state of an
// unreadable grid meter, the offers to the on/off appliances with their battery correction and the switch-off of
// lower priorities, the walk of the PID output over the controllable appliances, and the settings.
#include "quellis/power_flow_manager/prio_power_flow_manager.hpp"

#include "quellis/devices/battery.hpp"
#include "quellis/devices/energy_meter.hpp"
#include "quellis/devices/heating_rod.hpp"
#include "quellis/devices/switch.hpp"
#include "quellis/platform/clock.hpp"
#include "quellis/signals.hpp"
#include "support/device_bench.hpp"
#include "support/log_capture.hpp"
#include "support/recording_controller.hpp"
#include "support/signal_recorder.hpp"
#include "support/surplus_controllers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {
namespace prio_power_flow_manager_test {

using namespace quellis;
using quellis::pfm::PrioPowerFlowManager;
using quellis::testing::BatteryDouble;
using quellis::testing::CallLog;
using quellis::testing::ControllableDouble;
using quellis::testing::DeviceBench;
using quellis::testing::log_lines;
using quellis::testing::LogCapture;
using quellis::testing::RecordingController;
using quellis::testing::ShiftableDouble;
using quellis::testing::SignalRecorder;

namespace {

// Start of the fake clock in seconds. The tests work with time differences, so a fixed start makes
// them independent of when they run.
constexpr double T0 = 1'800'000'000.0;
// Log comparisons are restricted to this logger, so lines written by other classes do not disturb
// the exact lists of expected messages.
const std::string LOGGER = "quellis.power_flow_manager.prio_power_flow_manager.PrioPowerFlowManager";
// Key of the grid net value, which shares the maps surplus_mean and surplus_now with the thing ids
// of the appliances.
const std::string NET = PrioPowerFlowManager::NET_ID;
using Entries = std::vector<PriolistEntry>;
using Ids = std::vector<std::string>;

// A household of two-way devices on a recording hub: the grid meter "meter", switches "sw-1".."sw-3", heating rods
// "rod-1", "rod-2" and the battery "bat-1" (5000 W charging rate); a fake clock; and the manager, built on demand
// after the doubles so that a priority list replayed at construction finds them.
struct Bench : DeviceBench {
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(T0);
    // Declared after the clock it is given and before the manager. Members are destroyed in
    // reverse order, so the manager is gone before the guard ends.
    ScopedClock clock_guard{clock};
    // One log shared by the doubles, which makes the order of calls across several appliances
    // testable. The doubles keep a plain pointer to it, so it has to be declared before the
    // controllers and outlive them.
    CallLog calls;
    // Keeps a reference to each double made by control(), so a test may drop the returned pointer
    // when it has nothing to check on that double.
    std::vector<std::shared_ptr<controllers::BaseController>> controllers;
    std::unique_ptr<PrioPowerFlowManager> pfm;

    Bench() {
        // Signals outlive a single test and replay their last data to a newly built manager.
        // Without this call, a priority list or setting sent by an earlier test would reach the
        // manager built here.
        forget_stateful_signal_data();
        things.add_thing("meter", "meter-class");
        set_states("meter", {{"totalEnergyConsumed", 0.0},
                             {"totalEnergyProduced", 0.0},
                             {"currentPower", 0.0},
                             {"currentPhaseA", 0.0},
                             {"voltagePhaseA", 230.0}});
        for (const char *id : {"sw-1", "sw-2", "sw-3"}) {
            things.add_thing(id, "switch-class");
            set_states(id, {{"totalEnergyConsumed", 0.0}, {"currentPower", 0.0}, {"power", false}});
        }
        for (const char *id : {"rod-1", "rod-2"}) {
            things.add_thing(id, "rod-class");
            set_states(id, {{"totalEnergyConsumed", 0.0},
                            {"currentPower", 0.0},
                            {"activateControlConsumer", false},
                            {"powerSetpointConsumer", {{"value", 0}, {"minValue", 0}, {"maxValue", 3000}}}});
        }
        things.add_thing("bat-1", "battery-class");
        // The charging rate of 5000 W enters the battery correction of the offers: a battery
        // taking 1000 W has 4000 W of headroom.
        set_states("bat-1", {{"currentPower", 0.0},
                             {"capacity", 10.0},
                             {"batteryCritical", false},
                             {"batteryLevel", {{"value", 50}, {"minValue", 0}, {"maxValue", 100}}},
                             {"maxChargingRate", 5000.0}});
        start();
        add<devices::EnergyMeter>("meter");
        for (const char *id : {"sw-1", "sw-2", "sw-3"})
            add<devices::Switch>(id);
        for (const char *id : {"rod-1", "rod-2"})
            add<devices::HeatingRod>(id);
        // The battery is registered after the heating rods although the default priority list
        // places it before them, so the test of that list can tell sorting by kind from plain
        // registration order.
        add<devices::Battery>("bat-1");
        refresh();
    }
    // Disconnects the manager's handlers while it still exists. Tests that have called cleanup()
    // themselves rely on a further call being harmless.
    ~Bench() {
        if (pfm)
            pfm->cleanup();
    }

    // A double of kind C on the device with that thing id, noting its calls in `calls`.
    template <class C> std::shared_ptr<C> control(const std::string &id) {
        auto c = std::make_shared<C>(manager->get_device_by_id(id));
        // Decided at compile time, so that a controller kind without a call log can be used
        // through the same function.
        if constexpr (requires { c->calls; })
            c->calls = &calls;
        controllers.push_back(c);
        return c;
    }
    // Construction connects the handlers and takes over replayed signal data, so whatever should
    // be replayed has to be sent before this call.
    PrioPowerFlowManager &make() {
        pfm = std::make_unique<PrioPowerFlowManager>(*manager);
        return *pfm;
    }
    // The manager with this priority list, every entry unlocked.
    PrioPowerFlowManager &make(const Ids &priolist) {
        // The ids are appended to the member directly instead of being sent as a signal. No merge,
        // log line or update signal results, and nothing is left behind for replay.
        make();
        for (const auto &id : priolist)
            pfm->_priolist.emplace_back(id);
        return *pfm;
    }
    // Positive power is import, negative is export. The refresh belongs to the change, otherwise
    // the device would still hold the previous reading.
    void grid(double power_w) {
        set_states("meter", {{"currentPower", power_w}});
        refresh();
    }
    void meter_connected(bool connected) {
        things.set_state("meter", "connected", connected);
        refresh();
    }
    // One cycle, after the pause that ends the previous one.
    void cycle(double pause_s = 0.5) {
        // Time has to pass before the update, because the PID loops give no output without a time
        // step and the cycle would end with an error instead of distributing power.
        clock->advance(pause_s);
        pfm->update();
    }
};

// Turns short texts into entries: "D*" becomes thing id "D", locked, and "B" stays an unlocked
// "B". The text must not be empty, since its last character is read.
Entries entries(std::initializer_list<const char *> ids) {
    Entries out;
    for (const char *id : ids) {
        std::string text = id;
        const bool locked = text.back() == '*'; // "D*": locked
        if (locked)
            text.pop_back();
        out.emplace_back(text, locked);
    }
    return out;
}

} // namespace

// ----- priority lists ---------------------------------------------------------------------------------------------

TEST(PrioPowerFlowManagerLists, TheHubsListsAreMergedIntoThePriorityList) {
    // The stored list is what the manager holds before the pair arrives, and want is both its list
    // afterwards and the payload of the update signal, if one is sent.
    struct Case {
        const char *name;
        Entries stored, default_list, custom, want;
        bool sent;
        std::vector<std::string> logs;
    };
    const std::string changed = "Priolist changed. New priolist: ";
    // The third case in steps: C is missing from the default list and is dropped from the custom
    // one, leaving B, A. The locked D goes to the front, then the locked E before it, giving E, D,
    // B, A. The unlocked F is added at the end. Inserting one by one at the front is what reverses
    // the locked entries. With an empty custom list, the entries count as added even if the stored
    // list had them.
    const Case cases[] = {
        {"first pair: the default list while the custom one is empty",
         {},
         entries({"A", "B"}),
         {},
         entries({"A", "B"}),
         true,
         {changed + "[PriolistEntry(thingId='A', locked=False), PriolistEntry(thingId='B', locked=False)]"}},
        {"first pair: the custom list in its own order",
         {},
         entries({"A", "B"}),
         entries({"B", "A"}),
         entries({"B", "A"}),
         true,
         {changed + "[PriolistEntry(thingId='B', locked=False), PriolistEntry(thingId='A', locked=False)]"}},
        {"removed, locked to the front in reverse, added at the end",
         entries({"A", "B", "C"}),
         entries({"A", "B", "D*", "E*", "F"}),
         entries({"B", "A", "C"}),
         entries({"E*", "D*", "B", "A", "F"}),
         true,
         {"Removed device from priolist: C", "Locked device in default priolist, adding to priolist: D in first place",
          "Locked device in default priolist, adding to priolist: E in first place", "Added device to priolist: D",
          "Added device to priolist: E", "Added device to priolist: F",
          changed + "[PriolistEntry(thingId='E', locked=True), PriolistEntry(thingId='D', locked=True), "
                    "PriolistEntry(thingId='B', locked=False), PriolistEntry(thingId='A', locked=False), "
                    "PriolistEntry(thingId='F', locked=False)]"}},
        {"an empty custom list gives up the stored one",
         entries({"B", "A"}),
         entries({"A", "B"}),
         {},
         entries({"A", "B"}),
         true,
         {"Added device to priolist: A", "Added device to priolist: B",
          changed + "[PriolistEntry(thingId='A', locked=False), PriolistEntry(thingId='B', locked=False)]"}},
        {"the same ids in another order and lock: the custom list as it is",
         entries({"A", "B"}),
         entries({"A", "B"}),
         entries({"B*", "A"}),
         entries({"B*", "A"}),
         true,
         {changed + "[PriolistEntry(thingId='B', locked=True), PriolistEntry(thingId='A', locked=False)]"}},
        {"the custom list equal to the stored one: nothing sent",
         entries({"B", "A"}),
         entries({"A", "B"}),
         entries({"B", "A"}),
         entries({"B", "A"}),
         false,
         {}},
        {"both empty: nothing at all", {}, {}, {}, {}, false, {}},
        {"a duplicate is kept",
         entries({"A", "A", "B"}),
         entries({"A", "B"}),
         entries({"A", "A", "B"}),
         entries({"A", "A", "B"}),
         false,
         {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench;
        auto &pfm = bench.make();
        // Set directly and before the recorder and the log capture start, so what they hold comes
        // from the pair sent below.
        pfm._priolist = c.stored;
        SignalRecorder sent;
        sent.listen(signals::pv_surplus_priolist_updated);
        LogCapture logs;
        signals::pv_surplus_priolist_changed.send({}, PriolistPair{c.default_list, c.custom});
        EXPECT_EQ(pfm._priolist, c.want);
        // The update signal is sent once or not at all; the assertion also protects the access to
        // the first event.
        ASSERT_EQ(sent.events.size(), c.sent ? 1u : 0u);
        if (c.sent) {
            EXPECT_EQ(sent.events[0].args.data_as<Entries>(), c.want);
            EXPECT_EQ(sent.events[0].args.sender_ptr<PrioPowerFlowManager>(), &pfm);
        }
        // Texts, number and order of the lines are compared, so the removals have to be logged
        // before the locked insertions, the additions after them and the new list last.
        EXPECT_EQ(log_lines(logs.records, LOGGER), c.logs);
        // Merged once, the result is stable.
        sent.clear();
        signals::pv_surplus_priolist_changed.send({}, PriolistPair{c.default_list, pfm._priolist});
        // When the merged list comes back as the custom list, no further update may follow.
        // Otherwise two sides that answer each other's lists would not come to rest.
        EXPECT_TRUE(sent.events.empty());
    }
}

// The three signals are sent while no manager exists, so the values checked first can have arrived
// through replay during construction alone.
TEST(PrioPowerFlowManagerLists, AListSentBeforeTheManagerArrivesInItsConstructorAndCleanupEndsTheHandlers) {
    Bench bench;
    signals::pv_surplus_priolist_changed.send({}, PriolistPair{entries({"sw-1", "sw-2"}), {}});
    signals::dev_config_pv_surplus_changed.send({}, DevConfigPvSurplus{.postSwitchTimeout = 30});
    signals::battery_config_changed.send({}, BatteryConfiguration{.fullymanagableBattery = true});
    auto &pfm = bench.make();
    EXPECT_EQ(pfm._priolist, entries({"sw-1", "sw-2"}));
    EXPECT_EQ(pfm._switching_dead_time_s, 30.0);
    EXPECT_TRUE(pfm.fully_managed_battery);

    // Called twice to show that the second call is harmless; the bench's destructor adds a third.
    // The signals sent afterwards carry different values, so a handler still connected would show
    // in the checks.
    pfm.cleanup();
    pfm.cleanup();
    signals::pv_surplus_priolist_changed.send({}, PriolistPair{entries({"sw-3"}), {}});
    signals::dev_config_pv_surplus_changed.send({}, DevConfigPvSurplus{.postSwitchTimeout = 90});
    signals::battery_config_changed.send({}, BatteryConfiguration{.fullymanagableBattery = false});
    EXPECT_EQ(pfm._priolist, entries({"sw-1", "sw-2"}));
    EXPECT_EQ(pfm._switching_dead_time_s, 30.0);
    EXPECT_TRUE(pfm.fully_managed_battery);
}

// An entry takes part if its device exists, has a controller and that controller has PV-surplus
// control switched on. Entries that fail are left out of the active list but remain on the
// priority list.
TEST(PrioPowerFlowManagerLists, TheActiveListHoldsTheEntriesWhoseControllersTakePartInOrder) {
    Bench bench;
    auto sw1 = bench.control<ShiftableDouble>("sw-1");
    auto sw2 = bench.control<ShiftableDouble>("sw-2");
    sw2->pv_optimization = false;
    bench.control<ControllableDouble>("rod-1");
    // "ghost": no device; sw-3: no controller; sw-2: PV-surplus control off; sw-1 twice: kept twice.
    auto &pfm = bench.make({"sw-1", "ghost", "sw-3", "rod-1", "sw-2", "sw-1"});
    pfm.update_active_priolist();
    EXPECT_EQ(pfm._active_priolist, (Ids{"sw-1", "rod-1", "sw-1"}));
    // Once switched on again, sw-2 returns between rod-1 and the second sw-1, its place on the
    // priority list. The active list is therefore rebuilt on each call, not extended.
    sw2->pv_optimization = true;
    pfm.update_active_priolist();
    EXPECT_EQ(pfm._active_priolist, (Ids{"sw-1", "rod-1", "sw-2", "sw-1"}));
}

// The net power is positive while exporting, the reverse of the meter's sign. The battery moves
// within the returned list alone; the priority list keeps the user's order.
TEST(PrioPowerFlowManagerLists, TheBatteryCheckMovesAFullyManagedBatteryToTheTopOrTheBottom) {
    struct Case {
        const char *name;
        bool fully_managed;
        double net_power, battery_power;
        bool soc_reached;
        Ids want;
    };
    // Without export, a battery charging at no more than the limit goes first: 50 W still
    // qualifies, 51 W does not, and discharging counts as below the limit. With export, it goes
    // last if it has reached its priority SoC and is not discharging. If neither rule applies, it
    // keeps its place.
    const Case cases[] = {
        {"not fully managed: the active list itself", false, 0, 0, true, {"sw-1", "bat-1", "rod-1"}},
        {"nothing exported, charging at the rate limit: first", true, 0, 50, false, {"bat-1", "sw-1", "rod-1"}},
        {"nothing exported, discharging: first", true, -300, -2000, true, {"bat-1", "sw-1", "rod-1"}},
        {"exporting, idle at its priority SoC: last", true, 10, 0, true, {"sw-1", "rod-1", "bat-1"}},
        {"exporting, discharging at its priority SoC: in place", true, 10, -10, true, {"sw-1", "bat-1", "rod-1"}},
        {"nothing exported, charging above the limit, below SoC: in place",
         true,
         0,
         51,
         false,
         {"sw-1", "bat-1", "rod-1"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench;
        bench.control<ShiftableDouble>("sw-1");
        auto battery = bench.control<BatteryDouble>("bat-1");
        bench.control<ControllableDouble>("rod-1");
        battery->current = c.battery_power;
        battery->soc_reached = c.soc_reached;
        auto &pfm = bench.make({"sw-1", "bat-1", "rod-1"});
        pfm.fully_managed_battery = c.fully_managed;
        pfm.update_active_priolist();
        EXPECT_EQ(pfm._get_battery_checked_priolist(c.net_power), c.want);
    }
}

TEST(PrioPowerFlowManagerLists, ASecondBatteryUsesTheLastPriorityThresholdWithOneWarning) {
    Bench bench;
    auto battery = bench.control<BatteryDouble>("bat-1");
    // Charging at its SoC while 100 W is exported makes the battery a candidate for the last
    // place, so the check has to ask for its SoC threshold.
    battery->soc_reached = true;
    battery->current = 100.0;
    // The same battery stands three times in the list to use up the thresholds: its places ask for
    // numbers 1, 2 and 3, while the configuration below holds two.
    auto &pfm = bench.make({"bat-1", "bat-1", "bat-1"});
    signals::battery_config_changed.send(
        {}, BatteryConfiguration{.targetSocPvSurplus = {60, 80}, .fullymanagableBattery = true});
    pfm.update_active_priolist();
    LogCapture logs;
    pfm._get_battery_checked_priolist(100.0);
    pfm._get_battery_checked_priolist(100.0);
    // The third place falls back to index 1, the last threshold. The second call begins at index 0
    // again, so the count belongs to one call and not to the manager.
    EXPECT_EQ(battery->soc_indexes, (std::vector<int>{0, 1, 1, 0, 1, 1}));
    const auto lines = log_lines(logs.records, LOGGER);
    // Two calls run out of thresholds, yet one warning is logged, which keeps a check repeated in
    // every cycle from filling the log.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Priority SoC threshold 3 asked for, but targetSocPvSurplus holds 2. Using the last one.");
    EXPECT_EQ(logs.records[0].level, Level::WARNING);
}

TEST(PrioPowerFlowManagerLists, TheDefaultListOrdersTheConsumersByKind) {
    Bench bench;
    auto &pfm = bench.make();
    // Switches, then the battery, then the heating rods; each kind in registration order; the meter is none.
    EXPECT_EQ(pfm.get_default_priolist(), (Ids{"sw-1", "sw-2", "sw-3", "bat-1", "rod-1", "rod-2"}));
    // Sorting must cope with a household that has no consumers.
    EXPECT_TRUE(PrioPowerFlowManager::sort_device_list_by_prio({}).empty());
}

// ----- filtered surplus -------------------------------------------------------------------------------------------

TEST(PrioPowerFlowManagerMeasure, EachActiveApplianceAndTheGridNetValueAreFiltered) {
    Bench bench;
    auto sw1 = bench.control<ShiftableDouble>("sw-1");
    auto sw2 = bench.control<ShiftableDouble>("sw-2");
    auto meter_controller = bench.control<RecordingController>("meter");
    meter_controller->pv_optimization = true; // a controller, but the meter is no consumer
    sw1->available_w = 1000.0;
    sw2->available_w = 1000.0;
    sw2->can_be_switched_down = false;
    bench.grid(-400.0);
    auto &pfm = bench.make({"sw-1", "sw-2", "meter", "sw-1"});
    pfm.update_active_priolist();
    LogCapture logs;
    // The filter starts from 0 with a weight of 0.005, so one step with 1000 W gives 5. The second
    // entry of sw-1 adds another step: 5 x 0.995 + 5 = 9.975. The export of 400 W gives 2.
    pfm.update_mean();
    // sw-1 stands twice: two steps of the average per cycle.
    EXPECT_DOUBLE_EQ(pfm.surplus_mean.at("sw-1"), 5.0 * 0.995 + 5.0);
    EXPECT_DOUBLE_EQ(pfm.surplus_now.at("sw-1"), 1000.0);
    EXPECT_DOUBLE_EQ(pfm.surplus_mean.at("sw-2"), 5.0);
    EXPECT_DOUBLE_EQ(pfm.surplus_now.at("sw-2"), 0.0) << "may not be switched down: nothing to free now";
    EXPECT_DOUBLE_EQ(pfm.surplus_mean.at(NET), 2.0);
    EXPECT_DOUBLE_EQ(pfm.surplus_now.at(NET), 400.0);
    // The meter's controller puts it on the active list, but the measurement refuses it with one
    // log line and must not store a value that would later count as power to be freed.
    EXPECT_FALSE(pfm.surplus_mean.count("meter"));
    EXPECT_EQ(log_lines(logs.records, LOGGER), (Ids{"#91 Device with ID meter not found in device manager."}));
}

// Without a readable meter the surplus is unknown, so the appliances are told to go to their fault
// state. This covers the whole priority list, including sw-2, which is not on the active one.
TEST(PrioPowerFlowManagerMeasure, AnUnreadableMeterPutsTheWholeListIntoItsSafeStateTwiceOutsideTheDeadTime) {
    for (bool in_dead_time : {false, true}) {
        SCOPED_TRACE(in_dead_time ? "in the dead time" : "outside the dead time");
        Bench bench;
        auto sw1 = bench.control<ShiftableDouble>("sw-1");
        auto rod = bench.control<ControllableDouble>("rod-1");
        auto off = bench.control<ShiftableDouble>("sw-2");
        off->pv_optimization = false; // out of PV-surplus control, still on the list
        for (auto *c : {sw1.get(), off.get()})
            c->available_w = 0.0;
        rod->available_w = 0.0;
        auto &pfm = bench.make({"sw-1", "rod-1", "sw-2"});
        pfm.update_active_priolist();
        // Leaves a stored net value behind, so the fault must be noticed from the meter itself and
        // not from a missing value in the map.
        pfm.update_mean(); // a grid net value from before
        bench.meter_connected(false);
        if (in_dead_time)
            pfm._last_switching_time = bench.clock->monotonic();
        LogCapture logs;
        bench.cycle();
        // The measurement runs in the dead time too and reports the fault once. Outside the dead
        // time the cycle goes on to calculate the excess for the distribution and reports it a
        // second time.
        const int times = in_dead_time ? 1 : 2;
        EXPECT_EQ(sw1->fault_states, times);
        EXPECT_EQ(rod->fault_states, times);
        EXPECT_EQ(off->fault_states, times);
        ASSERT_EQ(logs.with_code(95).size(), static_cast<std::size_t>(times));
        EXPECT_EQ(logs.with_code(95)[0].message,
                  "PrioPowerFlowManager: NTP is not connected. Cannot calculate solar excess.");
        EXPECT_EQ(logs.with_code(95)[0].level, Level::ERROR);
        // Neither path may reach the distribution with the old net value.
        EXPECT_TRUE(rod->deltas.empty());
    }
}

// ----- dead time --------------------------------------------------------------------------------------------------

TEST(PrioPowerFlowManagerDeadTime, NothingIsDistributedForTheDeadTimeOnTheProcessClock) {
    struct Case {
        const char *name;
        double since_switch_s;
        double wall_step_s; // the wall clock set back (or on) meanwhile
        bool distributes;
        std::vector<std::string> logs;
    };
    // The dead time is 60 s here, and exactly 60.0 s is already outside it. The message appears
    // when the whole seconds elapsed are a multiple of 10: 20.3 counts as 20 and leaves 60 - 20.3
    // = 39.7, whereas 59.4 and 45.5 count as 59 and 45 and stay silent.
    const Case cases[] = {
        {"never switched", -1, 0, true, {}},
        {"59.4 s after: still dead, no message (59 is no multiple of 10)", 59.4, 0, false, {}},
        {"60.0 s after: distributes", 60.0, 0, true, {}},
        {"20.3 s after: the message",
         20.3,
         0,
         false,
         {"In switching dead time (1.0 min), skipping update for 39.7 sec more to stabilize the system."}},
        {"the wall clock set back an hour does not stretch it", 60.0, -3600, true, {}},
        {"nor does a wall clock set on cut it", 45.5, 3600, false, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench;
        auto rod = bench.control<ControllableDouble>("rod-1");
        rod->current = 0.0;
        rod->min = 0.0;
        rod->max = 3000.0;
        rod->available_w = 0.0;
        auto &pfm = bench.make({"rod-1"});
        bench.grid(-2000.0);
        if (c.since_switch_s >= 0)
            pfm._last_switching_time = bench.clock->monotonic();
        // At least half a second passes even in the case that never switched, because the PID
        // loops need a time step to give an output.
        bench.clock->advance(std::max(c.since_switch_s, 0.5));
        // Moves the wall clock alone. The dead time is measured on the monotonic clock, so a jump
        // of an hour in either direction must leave the result unchanged.
        bench.clock->set_now(bench.clock->now() + c.wall_step_s);
        LogCapture logs;
        pfm.update();
        EXPECT_EQ(rod->deltas.size(), c.distributes ? 1u : 0u);
        EXPECT_EQ(log_lines(logs.records, LOGGER), c.logs);
        EXPECT_TRUE(pfm.surplus_mean.count(NET)) << "the averages follow also in the dead time";
    }
}

// ----- on/off appliances ------------------------------------------------------------------------------------------

TEST(PrioPowerFlowManagerShiftable, OffersAndSwitchOffsAlongTheList) {
    struct Case {
        const char *name;
        double answer_w;              // sw-1's answer to its offer
        double net_mean_w;            // the filtered grid net value
        bool rod_refuses;             // rod-1 (lowest) refuses the switch-off
        bool sw2_locked;              // sw-2 may not be switched down
        bool switched;                // the walk reports a switch
        std::vector<std::string> log; // what the doubles were asked, in order
    };
    // In the second case the export and rod-1 fall short of 1500 W, whether filtered (300 + 800)
    // or current (350 + 900), so sw-2 is asked too. In the third the filtered export of 2000 W
    // covers the need, while the current 350 W would not, which shows that the filtered value
    // counts. A locked sw-2 is passed over without being asked.
    const Case cases[] = {
        {"no switch: every shiftable appliance is offered, the rod is not",
         0.0,
         300,
         false,
         false,
         false,
         {"offer sw-1", "offer sw-2"}},
        {"switching on frees power from the lowest priority up until the need is covered",
         1500.0,
         300,
         false,
         false,
         true,
         {"offer sw-1", "switch off rod-1", "switch off sw-2"}},
        {"the grid export covers the need: the lowest is still asked, then the walk stops",
         1500.0,
         2000,
         false,
         false,
         true,
         {"offer sw-1", "switch off rod-1"}},
        {"a refusal or a lock leaves the need, the walk goes on",
         1500.0,
         300,
         true,
         true,
         true,
         {"offer sw-1", "switch off rod-1"}},
        {"switching off ends the walk; nobody is asked to switch off", -700.0, 300, false, false, true, {"offer sw-1"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench;
        auto sw1 = bench.control<ShiftableDouble>("sw-1");
        auto sw2 = bench.control<ShiftableDouble>("sw-2");
        auto rod = bench.control<ControllableDouble>("rod-1");
        // A positive answer means the appliance has switched on and needs that power, a negative
        // one that it has switched off, and 0 that nothing changed.
        sw1->answer = [&](double, double) { return c.answer_w; };
        sw2->can_be_switched_down = !c.sw2_locked;
        auto &pfm = bench.make({"sw-1", "sw-2", "rod-1"});
        pfm.update_active_priolist();
        // Both maps are filled by hand in place of a measurement, with different filtered and
        // current values so that mixing them up would show in the offers.
        pfm.surplus_mean = {{"sw-1", 100.0}, {"sw-2", 500.0}, {"rod-1", 800.0}, {NET, c.net_mean_w}};
        pfm.surplus_now = {{"sw-1", 50.0}, {"sw-2", 600.0}, {"rod-1", 900.0}, {NET, 350.0}};
        rod->accept_switch_off = !c.rod_refuses;
        const bool switched = pfm._prio_distribute_shiftable_power();
        EXPECT_EQ(switched, c.switched);
        EXPECT_EQ(bench.calls, c.log);
        // A switch in either direction starts the dead time; a walk without a switch must not.
        EXPECT_EQ(pfm._last_switching_time.has_value(), c.switched);
        // Everything from the appliance down and the grid net value; never what is above it.
        EXPECT_EQ(sw1->offers, (std::vector<ShiftableDouble::Offer>{{1400.0 + c.net_mean_w, 1900.0}}));
        // The offer to sw-2 leaves out sw-1 above it: 500 + 800 = 1300 plus the filtered net
        // value, and 600 + 900 + 350 = 1850 for the current one. If sw-1 has switched, the walk
        // ends before sw-2 is reached.
        const std::vector<ShiftableDouble::Offer> sw2_offers{{1300.0 + c.net_mean_w, 1850.0}};
        EXPECT_EQ(sw2->offers, c.switched ? std::vector<ShiftableDouble::Offer>{} : sw2_offers);
    }
}

// A battery above an appliance has the first claim on the surplus. Below its SoC the headroom it
// does not use is subtracted: 1000 - 5000 = -4000 filtered and 1200 - 5000 = -3800 current, so the
// offer to sw-1 turns negative. At its SoC, the power it is taking is added to the offer instead.
TEST(PrioPowerFlowManagerShiftable, TheOfferIsCorrectedForTheBatteriesAbove) {
    struct Case {
        const char *name;
        bool soc_reached;
        double want_mean, want_now;
    };
    // sw-1's own offer: its 0 W and the grid net value (300 mean, 350 now). The battery: mean 1000, now 1200.
    const Case cases[] = {
        {"below its priority SoC: its unused headroom stays reserved", false, 300 - 4000, 350 - 3800},
        {"at its priority SoC: what it takes now may go on", true, 300 + 1000, 350 + 1200},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench;
        auto battery = bench.control<BatteryDouble>("bat-1");
        auto sw1 = bench.control<ShiftableDouble>("sw-1");
        battery->soc_reached = c.soc_reached;
        auto &pfm = bench.make({"bat-1", "sw-1"});
        pfm.update_active_priolist();
        pfm.surplus_mean = {{"bat-1", 1000.0}, {"sw-1", 0.0}, {NET, 300.0}};
        pfm.surplus_now = {{"bat-1", 1200.0}, {"sw-1", 0.0}, {NET, 350.0}};
        // The double keeps its default answer of no switch, so the walk goes through the whole
        // list and the offer can be examined afterwards.
        EXPECT_FALSE(pfm._prio_distribute_shiftable_power());
        ASSERT_EQ(sw1->offers.size(), 1u);
        EXPECT_EQ(sw1->offers[0], (ShiftableDouble::Offer{c.want_mean, c.want_now}));
        // Asked once for sw-1's offer; the battery's own offer is not corrected.
        EXPECT_EQ(battery->soc_indexes, std::vector<int>{0});
    }
}

// Until a net value has been stored, the surplus is incomplete. An offer made from the appliances'
// own power alone could cause a switch that the grid does not support, so none is made although
// sw-1 would accept.
TEST(PrioPowerFlowManagerShiftable, WithoutAGridNetValueYetTheOnOffStepWaits) {
    Bench bench;
    auto sw1 = bench.control<ShiftableDouble>("sw-1");
    sw1->answer = [](double, double) { return 800.0; };
    auto &pfm = bench.make({"sw-1"});
    pfm.update_active_priolist();
    pfm.surplus_mean = {{"sw-1", 0.0}};
    pfm.surplus_now = {{"sw-1", 0.0}};
    EXPECT_FALSE(pfm._prio_distribute_shiftable_power());
    EXPECT_TRUE(sw1->offers.empty());
    pfm.surplus_mean[NET] = 900.0;
    pfm.surplus_now[NET] = 900.0;
    EXPECT_TRUE(pfm._prio_distribute_shiftable_power());
}

TEST(PrioPowerFlowManagerShiftable, OneSwitchPerCycleAndTheCycleEndsThere) {
    Bench bench;
    auto sw1 = bench.control<ShiftableDouble>("sw-1");
    auto sw2 = bench.control<ShiftableDouble>("sw-2");
    auto rod = bench.control<ControllableDouble>("rod-1");
    // With nothing to free from the appliances, the offers consist of the grid net value alone.
    sw1->available_w = sw2->available_w = rod->available_w = 0.0;
    rod->current = 0.0;
    rod->min = 0.0;
    rod->max = 3000.0;
    // Each switch accepts the first offer that is not negative and answers 0 once it is on, so it
    // cannot switch a second time and the walk moves on to the next appliance.
    for (auto *sw : {sw1.get(), sw2.get()})
        sw->answer = [sw](double mean_w, double) {
            if (sw->on || mean_w < 0)
                return 0.0;
            sw->on = true;
            return 500.0;
        };
    bench.make({"sw-1", "sw-2", "rod-1"});
    signals::dev_config_pv_surplus_changed.send({}, DevConfigPvSurplus{.filterTimeConstant = 1});
    // A large export makes the offers positive from the first cycle, and the short filter time
    // constant set above lets the averages follow within a few cycles.
    bench.grid(-3000.0);
    LogCapture logs;
    bench.cycle();
    EXPECT_TRUE(sw1->on);
    EXPECT_FALSE(sw2->on) << "one switch per cycle";
    EXPECT_TRUE(rod->deltas.empty()) << "the cycle ends with the switch";
    EXPECT_TRUE(
        logs.contains("while handling shiftable loads, a load has switched, wait for next update to continue."));
    for (int i = 0; i < 119; ++i) // 59.5 s more: the dead time
        bench.cycle();
    EXPECT_FALSE(sw2->on);
    EXPECT_TRUE(rod->deltas.empty());
    // This is the 120th half second after the switch, so exactly 60.0 s have passed and the dead
    // time is over. sw-1 is on and answers 0, which lets the offer reach sw-2.
    bench.cycle();
    EXPECT_TRUE(sw2->on) << "after 60 s the next one switches";
}

// ----- continuously controllable appliances -----------------------------------------------------------------------

TEST(PrioPowerFlowManagerControllable, ThePidOutputWalksTheListUntilItIsUsedUp) {
    struct Case {
        const char *name;
        Ids priolist;
        // The outputs of the two PID loops. The walk hands out the first one and changes to the
        // net-only one when it passes a priority battery that is still below its SoC.
        double control, control_net_only;
        bool fully_managed, battery_soc_reached;
        std::vector<std::string> calls;
        // The second number of a delta is the current surplus of the entries further down the
        // list. In the first case rod-1 gets 400 + 150 = 550, from rod-2 and its own second entry,
        // and rod-2 gets 150.
        std::vector<ControllableDouble::Delta> rod1, rod2; // rod-1 draws 200 W more at most
        double want_left;
    };
    // In the first case rod-1 takes 200 of the 300 W and rod-2 the remaining 100, so the third
    // entry is not visited. In the battery case rod-1 again takes 200, and the battery replaces
    // the remainder with 250 - 100 - 200 = -50, which lowers rod-2 by 50 W. A positive walk stops
    // at 0, while a negative one still passes the 0 on to the next appliance.
    const Case cases[] = {
        {"positive: served from the top, the walk ends when used up",
         {"rod-1", "rod-2", "rod-1"},
         300,
         0,
         false,
         false,
         {"accumulate rod-1", "accumulate rod-2"},
         {{300, 550}},
         {{100, 150}},
         0},
        {"negative: a remainder of exactly 0 is handed on",
         {"rod-2", "rod-1"},
         -300,
         0,
         false,
         false,
         {"accumulate rod-2", "accumulate rod-1"},
         {{0, 0}},
         {{-300, 150}},
         0},
        {"a priority battery below its SoC hands on the net-only output less its margin and what was taken",
         {"rod-1", "bat-1", "rod-2"},
         400,
         250,
         false,
         false,
         {"accumulate rod-1", "soc bat-1", "margin bat-1", "accumulate rod-2"},
         {{400, 1400}},
         {{-50, 0}},
         0},
        {"a priority battery at its SoC is passed over",
         {"bat-1", "rod-2"},
         400,
         100,
         false,
         true,
         {"soc bat-1", "accumulate rod-2"},
         {},
         {{400, 0}},
         0},
        {"a priority battery is not asked while the output is negative",
         {"bat-1", "rod-2"},
         -200,
         100,
         false,
         false,
         {"accumulate rod-2"},
         {},
         {{-200, 0}},
         0},
        {"a fully managed battery takes its share like any appliance",
         {"bat-1", "rod-2"},
         400,
         100,
         true,
         false,
         {"accumulate bat-1"},
         {},
         {},
         0},
        {"an unknown id is skipped with the remainder unchanged",
         {"ghost", "rod-1"},
         150,
         0,
         false,
         false,
         {"accumulate rod-1"},
         {{150, 0}},
         {},
         0},
        {"an empty list leaves the output", {}, 300, 0, false, false, {}, {}, {}, 300},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench;
        auto rod1 = bench.control<ControllableDouble>("rod-1");
        auto rod2 = bench.control<ControllableDouble>("rod-2");
        auto battery = bench.control<BatteryDouble>("bat-1");
        // Both rods start at 1000 W, away from their limits, so they can follow the output in
        // either direction.
        for (auto *rod : {rod1.get(), rod2.get()}) {
            rod->current = 1000.0;
            rod->min = 0.0;
            rod->max = 3000.0;
            rod->power_device_surplus = 1000.0;
        }
        rod1->max = 1200.0;
        battery->soc_reached = c.battery_soc_reached;
        battery->margin_w = 100.0;
        // Built without a priority list, because the walk receives its list as an argument.
        auto &pfm = bench.make();
        pfm.fully_managed_battery = c.fully_managed;
        pfm.surplus_now = {{"rod-1", 150.0}, {"rod-2", 400.0}, {"bat-1", 1000.0}};
        LogCapture logs;
        EXPECT_DOUBLE_EQ(pfm._prio_distribute_controllable_power(c.priolist, c.control, c.control_net_only),
                         c.want_left);
        // The order matters: the battery is asked for its margin after its SoC, and not at all if
        // the SoC has been reached or the battery is fully managed.
        EXPECT_EQ(bench.calls, c.calls);
        EXPECT_EQ(rod1->deltas, c.rod1);
        EXPECT_EQ(rod2->deltas, c.rod2);
        const bool ghost = std::count(c.priolist.begin(), c.priolist.end(), "ghost") > 0;
        EXPECT_EQ(log_lines(logs.records, LOGGER),
                  ghost ? Ids{"#87 Device with ID ghost not found in device manager. Or not a consumer device"}
                        : Ids{});
    }
}

TEST(PrioPowerFlowManagerControllable, TheSignOfTheOutputSetsTheDirectionOfTheWalk) {
    struct Case {
        const char *name;
        double grid_w; // the meter: negative while exporting
        std::vector<std::string> calls;
    };
    // An export of 2000 W gives an output of 0.05 x 2000 = 100, which rod-1 takes completely, so
    // rod-2 is not asked. An import gives -100, which rod-2 takes, and the remainder of 0 is still
    // handed on to rod-1.
    const Case cases[] = {
        {"export: the highest priority first", -2000.0, {"accumulate rod-1"}},
        {"import: taken back from the lowest priority first", 2000.0, {"accumulate rod-2", "accumulate rod-1"}},
        {"balanced: nothing to distribute", 0.0, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench;
        for (const char *id : {"rod-1", "rod-2"}) {
            auto rod = bench.control<ControllableDouble>(id);
            // Half of the range leaves 1500 W of room both ways, so neither rod reaches a limit
            // and the calls depend on the direction alone.
            rod->current = 1500.0;
            rod->min = 0.0;
            rod->max = 3000.0;
            rod->power_device_surplus = 1500.0;
            rod->available_w = 0.0;
        }
        bench.make({"rod-1", "rod-2"});
        bench.grid(c.grid_w);
        bench.cycle();
        EXPECT_EQ(bench.calls, c.calls);
    }
}

TEST(PrioPowerFlowManagerControllable, AFullyManagedBatteryLeavesTheMainLoopTheGridExportAlone) {
    struct Case {
        bool fully_managed;
        double want_delta; // the main loop's output: 0.05 x the excess it sees
    };
    // Exporting 1000 W while the battery charges with 2000 W.
    for (const Case c : {Case{false, 150.0}, Case{true, 50.0}}) {
        SCOPED_TRACE(c.fully_managed);
        Bench bench;
        // Takes effect with the refresh inside grid() below. The battery has no controller here;
        // its power reaches the excess through the device.
        bench.set_states("bat-1", {{"currentPower", 2000.0}});
        auto rod = bench.control<ControllableDouble>("rod-1");
        rod->current = 0.0;
        rod->min = 0.0;
        rod->max = 3000.0;
        rod->available_w = 0.0;
        auto &pfm = bench.make({"rod-1"});
        pfm.fully_managed_battery = c.fully_managed;
        bench.grid(-1000.0);
        bench.cycle();
        ASSERT_EQ(rod->deltas.size(), 1u);
        EXPECT_DOUBLE_EQ(rod->deltas[0].delta_w, c.want_delta);
    }
}

TEST(PrioPowerFlowManagerControllable, APidWithoutOutputEndsTheCycleWithCode86) {
    Bench bench;
    auto rod = bench.control<ControllableDouble>("rod-1");
    rod->current = 0.0;
    rod->min = 0.0;
    rod->max = 3000.0;
    rod->available_w = 0.0;
    auto &pfm = bench.make({"rod-1"});
    bench.grid(-1000.0);
    // An ordinary cycle first shows that the setup does distribute power, so the missing delta
    // further down can come from the missing time step alone.
    bench.cycle();
    ASSERT_EQ(rod->deltas.size(), 1u);
    LogCapture logs;
    // Called directly, since cycle() would advance the clock. The cycle has to end with the error
    // and must not treat the missing output as 0.
    pfm.update(); // no time has passed: the loops have no time step
    EXPECT_EQ(rod->deltas.size(), 1u);
    ASSERT_EQ(logs.with_code(86).size(), 1u);
    EXPECT_EQ(logs.with_code(86)[0].message, "PrioPowerFlowManager: control_power is None!");
    EXPECT_EQ(logs.with_code(86)[0].level, Level::ERROR);
}

// ----- settings ---------------------------------------------------------------------------------------------------

TEST(PrioPowerFlowManagerSettings, TheHubsSettingsTuneTheLoopsTheFilterAndTheDeadTime) {
    struct Case {
        const char *name;
        DevConfigPvSurplus data;
        bool pids_reset;
        double want_alpha; // 0: unchanged
        double want_dead_time_s;
        std::vector<std::string> logs;
    };
    // These values agree with the ones the manager starts with, so a case that changes nothing
    // else must not reset the loops. The other fields keep the defaults of the type.
    const DevConfigPvSurplus own{.filterTimeConstant = 300, .pidKp = 0.05}; // the manager's own PID values
    // Works on a copy, so a change made for one case does not reach the next.
    auto with = [&](auto change) {
        DevConfigPvSurplus d = own;
        change(d);
        return d;
    };
    // The expected weights follow 1 - exp(-1.5 / T) for a time constant T: 600 gives 0.0024969,
    // 300 gives 0.0049875 and 60 gives 0.0246901. By the same formula, -600 would give a negative
    // weight that pushes the average away from the readings, so values of 0 and below leave the
    // filter as it is.
    const Case cases[] = {
        {"the loops' own values: no reset, even with the filter and dead time changed",
         with([](auto &d) {
             d.filterTimeConstant = 600;
             d.postSwitchTimeout = 30;
         }),
         false,
         0.0024969,
         30,
         {"Updated new alpha 0.0024968776025399153 for EWMA: 0.005, filterTimeConstant: 600",
          "Updated switching dead time to 30 seconds"}},
        {"only the set-point: both loops get all four values and a reset",
         with([](auto &d) { d.pidSetpoint = 50; }),
         true,
         0.0049875,
         60,
         {"Updated new alpha 0.00498752080731768 for EWMA: 0.005, filterTimeConstant: 300"}},
        {"60 s",
         with([](auto &d) { d.filterTimeConstant = 60; }),
         false,
         0.0246901,
         60,
         {"Updated new alpha 0.024690087971667385 for EWMA: 0.005, filterTimeConstant: 60"}},
        {"a dead time of 0",
         with([](auto &d) { d.postSwitchTimeout = 0; }),
         false,
         0.0049875,
         0,
         {"Updated new alpha 0.00498752080731768 for EWMA: 0.005, filterTimeConstant: 300",
          "Updated switching dead time to 0 seconds"}},
        {"a time constant of 0 is ignored",
         with([](auto &d) { d.filterTimeConstant = 0; }),
         false,
         0.005,
         60,
         {"filterTimeConstant 0 is not a positive number of seconds. Keeping the surplus filter (alpha 0.005)."}},
        {"nor one below 0",
         with([](auto &d) { d.filterTimeConstant = -600; }),
         false,
         0.005,
         60,
         {"filterTimeConstant -600 is not a positive number of seconds. Keeping the surplus filter (alpha 0.005)."}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench;
        auto &pfm = bench.make();
        // Filled in beforehand to show what a new weight clears: the averages are dropped, while
        // the current values stay.
        pfm.surplus_mean = {{NET, 800.0}};
        pfm.surplus_now = {{NET, 800.0}};
        // Gives both loops a last output, without which a reset would leave no trace to check.
        for (PID *pid : {&pfm.pid_surplus, &pfm.pid_surplus_net_only})
            (*pid)(-1000.0); // history that a reset clears
        LogCapture logs;
        signals::dev_config_pv_surplus_changed.send({}, c.data);
        // The expected weights are rounded to seven decimals, hence the tolerance. It is still far
        // smaller than the distance between the starting weight of 0.005 and the 0.0049875 that
        // 300 s gives.
        EXPECT_NEAR(pfm.alpha, c.want_alpha, 5e-8);
        EXPECT_EQ(pfm.surplus_mean.empty(), c.want_alpha != 0.005) << "the averages start again";
        EXPECT_EQ(pfm.surplus_now.size(), 1u);
        EXPECT_EQ(pfm._switching_dead_time_s, c.want_dead_time_s);
        for (PID *pid : {&pfm.pid_surplus, &pfm.pid_surplus_net_only}) {
            // A reset clears the last output. Keeping it for unchanged values matters because
            // settings can arrive while the loops are running, and a reset would throw away their
            // history.
            EXPECT_EQ(pid->last_output().has_value(), !c.pids_reset);
            EXPECT_EQ(pid->setpoint, c.data.pidSetpoint);
            EXPECT_EQ(pid->Kp, c.data.pidKp);
        }
        EXPECT_EQ(log_lines(logs.records, LOGGER), c.logs);
    }
}

// A configuration that does not mention the flag switches full management off again, because each
// message replaces the setting and the field defaults to false.
TEST(PrioPowerFlowManagerSettings, TheBatteryConfigurationSaysWhetherTheBatteryIsFullyManaged) {
    Bench bench;
    auto &pfm = bench.make();
    EXPECT_FALSE(pfm.fully_managed_battery);
    signals::battery_config_changed.send({}, BatteryConfiguration{.fullymanagableBattery = true});
    EXPECT_TRUE(pfm.fully_managed_battery);
    signals::battery_config_changed.send({}, BatteryConfiguration{});
    EXPECT_FALSE(pfm.fully_managed_battery);
}

} // namespace prio_power_flow_manager_test
} // namespace

// Battery controller: the forced power of a fully managed and of a controllable battery, the blocking rule while a
// car charges from the grid, the tapered power range and the priority role, the force-power actions and the charge
// limits on the device, charging and holding by dynamic price, and the controller's own switching and clean-up.
#include "quellis/controllers/battery_controller.hpp"

#include "hubkit/hub_client.hpp"
#include "quellis/controllers/cycle_inputs.hpp"
#include "quellis/devices/battery.hpp"
#include "quellis/devices/dyn_electricity_pricing.hpp"
#include "quellis/devices/energy_meter.hpp"
#include "quellis/devices/grid_support.hpp"
#include "quellis/devices/heating_rod.hpp"
#include "quellis/errors.hpp"
#include "quellis/hub_plugin_interface/tervalon_energy_config_handler.hpp"
#include "quellis/power_flow_manager/power_flow_constrains.hpp"
#include "quellis/signals.hpp"
#include "support/battery_bench.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {
namespace battery_controller_test {

using namespace quellis;
using quellis::controllers::BatteryController;
using quellis::controllers::CycleInputs;
using quellis::controllers::EvChargingStatus;
using quellis::testing::BAT;
using quellis::testing::BatteryBench;
using quellis::testing::CONTROLLABLE;
using quellis::testing::DeviceBench;
using quellis::testing::DYNAMIC_PRICING;
using quellis::testing::FULLY_MANAGED;
using quellis::testing::log_lines;
using quellis::testing::LogCapture;
using quellis::testing::LOGGER;
using quellis::testing::TARIFF;
using quellis::testing::Written;

namespace {

// Tests compare this list as a whole, so an extra line or a different order fails them just as a
// missing line does.
std::vector<std::string> messages(const LogCapture &logs) {
    return log_lines(logs.records, LOGGER);
}

// The match is on the complete message, not on a part of it, and says nothing about how often it
// occurs. Tests that care about repetition count the lines from messages() instead.
bool logged(const LogCapture &logs, const std::string &message) {
    auto lines = messages(logs);
    return std::find(lines.begin(), lines.end(), message) != lines.end();
}

} // namespace

// ----- construction ------------------------------------------------------------------------------------------------

TEST(BatteryController, AnotherDeviceKindIsRefusedAndKeepsNoLink) {
    // The link between device and controller is checked in both directions: a constructor that
    // throws must leave no pointer behind in the device it refused, and a controller that is
    // destroyed must remove the pointer it had set.
    BatteryBench bench;
    DeviceBench rod_bench;
    rod_bench.things.add_class("rod-class");
    auto rod = rod_bench.add<devices::HeatingRod>("rod-1");
    try {
        BatteryController controller(rod, BatteryConfiguration{}, nullptr, bench.hub);
        // Reached only if the constructor does not throw. Without this line a controller that
        // accepts the rod would be reported less clearly, by the link check below alone.
        ADD_FAILURE() << "built for a heating rod";
    } catch (const TypeError &e) {
        EXPECT_STREQ(e.what(), "Device is not of class Battery.");
    }
    EXPECT_EQ(rod->controller, nullptr);
    EXPECT_EQ(bench.bat->controller, bench.controller.get()) << "the priority manager finds it through the device";
    // The controller goes away while the battery lives on. If its destructor did not clear the
    // link, the device would hold a dangling pointer.
    bench.controller.reset();
    EXPECT_EQ(bench.bat->controller, nullptr);
}

// ----- the battery action --------------------------------------------------------------------------------------------

TEST(BatteryController, AFullyManagedBatteryIsForcedToTheLargerTargetWithinItsLimitsAndRange) {
    // An empty net_w is no price request, which differs from a request of 0 W. With surplus -2000
    // and no request the result is -2000; if the missing request counted as 0, the larger of the
    // two would be 0 and the battery would never discharge.
    struct Case {
        const char *name;
        double surplus_w;
        std::optional<double> net_w;
        std::optional<double> azfi_limit_w;
        bool car_charging;
        int level;
        std::optional<double> lpc_w;
        double forced_w;
    };
    // The steps apply in a fixed order: larger target, AZFI cap, power range, grid operator's
    // limit. For surplus 1500, request 3000 and cap 2000, the larger target is 3000 and the cap
    // makes it 2000. At 90 % a surplus of 4000 meets a tapered maximum of 2500, at 95 % a maximum
    // of 0. A block overrides the targets and still forces 0 W; it does not release the battery.
    const std::vector<Case> cases = {
        {"nothing asked yet: 0 W", 0, std::nullopt, std::nullopt, false, 50, std::nullopt, 0.0},
        {"surplus only", 1500, std::nullopt, std::nullopt, false, 50, std::nullopt, 1500.0},
        {"the larger of surplus and price request", 1500, 3000.0, std::nullopt, false, 50, std::nullopt, 3000.0},
        {"a hold does not stop the surplus", 1500, 0.0, std::nullopt, false, 50, std::nullopt, 1500.0},
        {"the AZFI limit caps both", 1500, 3000.0, 2000.0, false, 50, std::nullopt, 2000.0},
        {"blocked: 0 W whatever the targets", 1500, 3000.0, 2000.0, true, 50, std::nullopt, 0.0},
        {"a discharge target", -2000, std::nullopt, std::nullopt, false, 50, std::nullopt, -2000.0},
        {"tapered at 90 %", 4000, std::nullopt, std::nullopt, false, 90, std::nullopt, 2500.0},
        {"full at 95 %", 4000, 5000.0, std::nullopt, false, 95, std::nullopt, 0.0},
        {"tapered discharge at 10 %", -4000, std::nullopt, std::nullopt, false, 10, std::nullopt, -2500.0},
        {"the grid operator's limit after the range", 3000, std::nullopt, std::nullopt, false, 50, 2000.0, 2000.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        BatteryBench bench(FULLY_MANAGED, {{"fullymanagableBattery", true}});
        // The level has to be in the bench before push(), as with the other states. Tests that
        // call a controller method directly push first, while those that run cycle() do not push
        // themselves.
        bench.battery_state("batteryLevel", {{"value", c.level}, {"minValue", 0}, {"maxValue", 100}});
        if (c.car_charging)
            bench.car_charging();
        bench.lpc_w = c.lpc_w;
        bench.push();
        auto &controller = *bench.controller;
        // The targets are written straight into the controller, so this test covers only how they
        // are combined and not how surplus, price or AZFI arrive at them.
        controller.power_device_surplus = c.surplus_w;
        controller.power_device_net = c.net_w;
        controller.avoid_zero_feedin_power_limit = c.azfi_limit_w;
        LogCapture logs;
        controller._battery_actions();
        // The comparison covers the order too: the power value goes out before the switch, so
        // forcing does not start with an older value still in place.
        EXPECT_EQ(bench.force_written(), (Written{{"forcePower", c.forced_w}, {"enableForcePower", true}}));
        const auto lines = messages(logs);
        // Only lines with this prefix are counted, because the power follows it and other lines
        // may be logged in the same action.
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string &line) {
                                    return line.rfind("Fully managed battery - setting power to ", 0) == 0;
                                }),
                  1);
    }
}

TEST(BatteryController, AControllableBatteryIsForcedOnlyByARequestOrTheBlock) {
    // The expected writes depend on force_enabled_before, since the switch is sent only when it
    // changes. A hold with forcing already on sends just forcePower 0.0, while the block with
    // forcing off sends the power and then the switch. An empty list means that neither was sent.
    struct Case {
        const char *name;
        std::vector<std::string> interfaces;
        std::optional<double> net_w;
        bool car_charging;
        bool force_enabled_before;
        Written sent;
    };
    // This set has the fully managed interface but not the controllable one. Without the matching
    // configuration the battery fits neither way of forcing, so even a 3000 W request together
    // with a block sends no force action.
    const std::vector<std::string> managed_interface_only = {"battery", "fullymanagedbattery", "limitableconsumer"};
    const std::vector<Case> cases = {
        {"no request: released", CONTROLLABLE, std::nullopt, false, true, {{"enableForcePower", false}}},
        {"no request, released already: nothing sent", CONTROLLABLE, std::nullopt, false, false, {}},
        {"blocked without request: 0 W",
         CONTROLLABLE,
         std::nullopt,
         true,
         false,
         {{"forcePower", 0.0}, {"enableForcePower", true}}},
        {"hold: 0 W", CONTROLLABLE, 0.0, false, true, {{"forcePower", 0.0}}},
        {"a charge request is forced even while blocked",
         CONTROLLABLE,
         5000.0,
         true,
         false,
         {{"forcePower", 5000.0}, {"enableForcePower", true}}},
        {"a negative request releases", CONTROLLABLE, -1000.0, false, true, {{"enableForcePower", false}}},
        {"fully managed interface, not so configured: controllable",
         FULLY_MANAGED,
         std::nullopt,
         true,
         false,
         {{"forcePower", 0.0}, {"enableForcePower", true}}},
        {"fully managed interface only, not so configured: no force action",
         managed_interface_only,
         3000.0,
         true,
         true,
         {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        BatteryBench bench(c.interfaces);
        // This is the state the battery reports, and the release is decided against it: with true
        // a release is written, with false there is nothing left to do.
        bench.battery_state("enableForcePower", c.force_enabled_before);
        if (c.car_charging)
            bench.car_charging();
        bench.push();
        bench.controller->power_device_surplus = 2500; // not used for a battery that runs itself
        bench.controller->power_device_net = c.net_w;
        bench.controller->_battery_actions();
        // Releasing is the answer to a missing and to a negative request alike. A request of 0 W
        // is different: it keeps the battery forced at standstill.
        EXPECT_EQ(bench.force_written(), c.sent);
        // The charge limit is configured in every case.
        EXPECT_EQ(bench.written().back(), (std::pair<std::string, Json>{"activateLpc", false}));
    }
}

TEST(BatteryController, TheBatteryIsBlockedWhileACarChargesFromTheGridInTheModesThatAskForIt) {
    // The numbers in block add up from 1 for the charge point, 2 for the heat pump and 4 for the
    // heating rod, as the case names show. Only the charge point part matters here: 5 is 4 + 1 and
    // blocks, 6 is 4 + 2 and does not.
    struct Case {
        const char *name;
        int block;
        std::optional<EvChargingStatus> status;
        std::optional<double> solar_excess_w;
        bool blocked;
        const char *said; // the deciding debug line; empty: none
    };
    // The two flags are plugged in and charging, in that order. Cases that need one of them false
    // build the status themselves.
    const auto charging = [](EvChargingMode mode) { return EvChargingStatus{true, true, mode}; };
    const EvChargingStatus no_opt = charging(EvChargingMode::NO_OPTIMIZATION);
    const char *blocking = "Charging session active - disabling force power action for battery.";
    // A block needs all of these: the charge point part configured, a known status, a plugged-in
    // and charging car, one of the modes NO_OPTIMIZATION, DYN_PRICING or SCHEDULED, and no solar
    // excess. Excess starts above zero: 0 W and -800 W block, 1 W does not. A missing measurement
    // is treated as no excess, so it blocks as well.
    const std::vector<Case> cases = {
        {"no blocking configured", 0, no_opt, 0.0, false, "Battery blocking during charging session is disabled"},
        {"no charge point status", 1, std::nullopt, 0.0, false,
         "No charge point status available. Cannot check for active charging session."},
        {"NO_OPTIMIZATION, grid charging", 1, no_opt, 0.0, true, blocking},
        {"importing", 1, no_opt, -800.0, true, blocking},
        {"1 W of solar excess lifts it", 1, no_opt, 1.0, false,
         "Solar excess detected. Not blocking battery actions during charging session."},
        {"no grid meter: no excess measured", 1, no_opt, std::nullopt, true, blocking},
        {"not plugged in", 1, EvChargingStatus{false, true, EvChargingMode::NO_OPTIMIZATION}, 0.0, false,
         "EV is not plugged in - not blocking battery actions during charging session."},
        {"plugged in, not charging", 1, EvChargingStatus{true, false, EvChargingMode::NO_OPTIMIZATION}, 0.0, false, ""},
        {"DYN_PRICING", 1, charging(EvChargingMode::DYN_PRICING), 0.0, true, blocking},
        {"SCHEDULED", 1, charging(EvChargingMode::SCHEDULED), 0.0, true, blocking},
        {"PV_OPTIMIZED", 1, charging(EvChargingMode::PV_OPTIMIZED), 0.0, false, ""},
        {"PV_EXCESS", 1, charging(EvChargingMode::PV_EXCESS), 0.0, false, ""},
        {"SIMPLE_PV_EXCESS", 1, charging(EvChargingMode::SIMPLE_PV_EXCESS), 0.0, false, ""},
        {"UNSET", 1, charging(EvChargingMode::UNSET), 0.0, false, ""},
        {"3: charge point and heat pump", 3, no_opt, 0.0, true, blocking},
        {"5: charge point and heating rod", 5, no_opt, 0.0, true, blocking},
        {"7: all", 7, no_opt, 0.0, true, blocking},
        {"2: heat pump only", 2, no_opt, 0.0, false, ""},
        {"4: heating rod only", 4, no_opt, 0.0, false, ""},
        {"6: heat pump and heating rod never block", 6, no_opt, 0.0, false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        BatteryBench bench;
        bench.entry["blockBatteryOnGridConsumption"] = c.block;
        bench.ev = c.status;
        bench.solar_excess_w = c.solar_excess_w;
        bench.push();
        LogCapture logs;
        EXPECT_EQ(bench.controller->_check_blocking_for_charging_session(), c.blocked);
        // An empty text becomes an empty list, not a list with one empty line. Those cases
        // therefore assert that the check stays silent.
        const std::vector<std::string> said = *c.said ? std::vector<std::string>{c.said} : std::vector<std::string>{};
        EXPECT_EQ(messages(logs), said);
    }
}

// ----- power range and priority role ---------------------------------------------------------------------------------

TEST(BatteryController, TheRangeOfAFullyManagedBatteryTapersToZeroAtItsLimits) {
    // Both ends of the range are checked for each level, because the taper acts on one side only:
    // near maxSoC charging shrinks while discharging stays at -5000, and near minSoC it is the
    // other way round.
    struct Case {
        const char *name;
        std::vector<std::string> interfaces;
        bool configured_fully_managed;
        int taper_soc;
        int level;
        double max_w;
        double min_w;
    };
    const std::vector<std::string> no_managed = CONTROLLABLE;
    // Within the band the power falls in a straight line. With maxSoC 95 and a band of 10, level
    // 94 gives 5000 * (95 - 94) / 10 = 500. With minSoC 5, level 10 gives -5000 * (10 - 5) / 10 =
    // -2500. Beyond the limits the result stays at 0 and does not change sign. A band of 0 leaves
    // no width to divide by, so the power drops in one step at the limit itself.
    const std::vector<Case> cases = {
        {"84 %", FULLY_MANAGED, true, 10, 84, 5000, -5000},
        {"85 %: the band starts", FULLY_MANAGED, true, 10, 85, 5000, -5000},
        {"90 %", FULLY_MANAGED, true, 10, 90, 2500, -5000},
        {"94 %", FULLY_MANAGED, true, 10, 94, 500, -5000},
        {"95 %: maxSoC", FULLY_MANAGED, true, 10, 95, 0, -5000},
        {"above maxSoC", FULLY_MANAGED, true, 10, 99, 0, -5000},
        {"16 %", FULLY_MANAGED, true, 10, 16, 5000, -5000},
        {"15 %: the band starts", FULLY_MANAGED, true, 10, 15, 5000, -5000},
        {"10 %", FULLY_MANAGED, true, 10, 10, 5000, -2500},
        {"5 %: minSoC", FULLY_MANAGED, true, 10, 5, 5000, 0},
        {"below minSoC", FULLY_MANAGED, true, 10, 2, 5000, 0},
        {"no band: full below maxSoC", FULLY_MANAGED, true, 0, 94, 5000, -5000},
        {"no band: 0 at maxSoC", FULLY_MANAGED, true, 0, 95, 0, -5000},
        {"no band: full above minSoC", FULLY_MANAGED, true, 0, 6, 5000, -5000},
        {"no band: 0 at minSoC", FULLY_MANAGED, true, 0, 5, 5000, 0},
        {"not configured fully managed: the full range", FULLY_MANAGED, false, 10, 95, 5000, -5000},
        {"no fully managed interface: the full range", no_managed, true, 10, 5, 5000, -5000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The SoC limits are set explicitly, so the numbers in the table do not depend on default
        // values. Taper and limits need both the interface and the configuration; with one of the
        // two missing, the full range applies.
        BatteryBench bench(c.interfaces, {{"fullymanagableBattery", c.configured_fully_managed},
                                          {"taperSoC", c.taper_soc},
                                          {"maxSoC", 95},
                                          {"minSoC", 5}});
        bench.battery_state("batteryLevel", {{"value", c.level}, {"minValue", 0}, {"maxValue", 100}});
        bench.push();
        // The tapered values come from a division, so they are compared with a small tolerance and
        // not for exact equality.
        EXPECT_NEAR(bench.controller->max_power_w(), c.max_w, 1e-9);
        EXPECT_NEAR(bench.controller->min_power_w(), c.min_w, 1e-9);
    }
}

// The controller keeps part of the offered surplus for the battery and returns the rest. The part
// kept is the device maximum minus the present charging power minus the rate limit, at least 0 and
// at most the margin.
TEST(BatteryController, BelowItsPrioritySocTheBatteryKeepsTheSmallerOfItsHeadroomAndItsMargin) {
    struct Case {
        double charging_w;
        double left_w;
    };
    // Device maximum 5000 W (untapered), rate limit 50 W, margin 100 W, 1000 W offered.
    for (const auto &c : std::vector<Case>{{4900, 950}, {1000, 900}, {5000, 1000}, {4950, 1000}, {-2000, 900}}) {
        SCOPED_TRACE(c.charging_w);
        BatteryBench bench(
            FULLY_MANAGED,
            {{"fullymanagableBattery", true}, {"batteryPowerRateLimit", 50.0}, {"batteryPowerMargin", 100.0}});
        bench.battery_state("currentPower", c.charging_w);
        // At 94 % a taper over 10 % would bring the maximum down to 500 W. The case of 1000 W
        // charging would then have no headroom and return 1000; the expected 900 shows that the
        // untapered device maximum is used.
        bench.battery_state("batteryLevel", {{"value", 94}, {"minValue", 0}, {"maxValue", 100}});
        bench.push();
        EXPECT_DOUBLE_EQ(bench.controller->preserve_battery_control_margin_w(1000), c.left_w);
    }
    // Other values for margin and rate limit show that both come from the configuration: 1000 -
    // 700 leaves 300.
    BatteryBench wide(CONTROLLABLE, {{"batteryPowerMargin", 700.0}, {"batteryPowerRateLimit", 80.0}});
    wide.push();
    EXPECT_DOUBLE_EQ(wide.controller->preserve_battery_control_margin_w(1000), 300.0);
    EXPECT_DOUBLE_EQ(wide.controller->battery_power_rate_limit_w(), 80.0);
}

TEST(BatteryController, ThePrioritySocIsReportedOncePerCrossing) {
    // One bench serves all the steps, because the controller has to remember between calls which
    // thresholds it has already reported.
    BatteryBench bench(CONTROLLABLE, {{"targetSocPvSurplus", {80, 90}}});
    struct Step {
        int level;
        int index;
        bool reached;
        bool said;
    };
    // A threshold is reached at equality. Falling to 79 re-arms the message, so the second 80 is
    // reported again. The memory is kept for each index: asking for index 1 at 85 and 90 leaves
    // the report for index 0 as it was, so the last step is reached but silent.
    const std::vector<Step> steps = {{79, 0, false, false}, {80, 0, true, true}, {81, 0, true, false},
                                     {79, 0, false, false}, {80, 0, true, true}, {85, 1, false, false},
                                     {90, 1, true, true},   {90, 0, true, false}};
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto &s = steps[i];
        SCOPED_TRACE(i);
        bench.battery_state("batteryLevel", {{"value", s.level}, {"minValue", 0}, {"maxValue", 100}});
        bench.push();
        // A new capture in each step ties the logged lines to that one call.
        LogCapture logs;
        EXPECT_EQ(bench.controller->prio_soc_reached(s.index), s.reached);
        const auto threshold = s.index == 0 ? 80 : 90;
        const std::vector<std::string> said =
            s.said ? std::vector<std::string>{fmt::format(
                         "Battery has reached the priority SoC threshold of {}%. Current SoC: {}%", threshold, s.level)}
                   : std::vector<std::string>{};
        EXPECT_EQ(messages(logs), said);
    }
    // Two thresholds are configured, so index 2 does not exist. The call throws; it does not
    // answer false, which a caller could take for a threshold not yet reached.
    EXPECT_THROW(bench.controller->prio_soc_reached(2), KeyError);
}

// The priority thresholds are those of the configuration the configuration handler has just sent, from that moment
// on, as for the power flow manager, which asks for them in the same cycle; an empty list is the default of one
// threshold of 80 %.
TEST(BatteryController, ThePriorityThresholdsAreThoseJustSentAndAnEmptyListIsTheDefault) {
    BatteryBench bench(CONTROLLABLE, {{"targetSocPvSurplus", {80}}});
    bench.battery_state("batteryLevel", {{"value", 60}, {"minValue", 0}, {"maxValue", 100}});
    bench.push();
    EXPECT_FALSE(bench.controller->prio_soc_reached(0));
    // The copy starts from the current configuration, so the thresholds are the only thing that
    // changes with the signal.
    BatteryConfiguration sent = bench.config->battery_config();
    sent.targetSocPvSurplus = {50, 90};
    signals::battery_config_changed.send(SignalSender{}, sent);
    // There is no push and no cycle between the signal and this question. The level is still 60,
    // which reaches the new 50 but not the 90.
    EXPECT_TRUE(bench.controller->prio_soc_reached(0));
    EXPECT_FALSE(bench.controller->prio_soc_reached(1));
    sent.targetSocPvSurplus = {};
    signals::battery_config_changed.send(SignalSender{}, sent);
    // Index 0 stays valid with an empty list and now means 80, which the level of 60 misses. The
    // old threshold of 50 would still answer true here.
    EXPECT_FALSE(bench.controller->prio_soc_reached(0));
    // Raising the level to exactly 80 tells the default of 80 apart from a threshold that cannot
    // be reached at all.
    bench.battery_state("batteryLevel", {{"value", 80}, {"minValue", 0}, {"maxValue", 100}});
    bench.push();
    EXPECT_TRUE(bench.controller->prio_soc_reached(0));
}

TEST(BatteryController, WithoutAGridReadingTheSurplusTargetGoesToZero) {
    BatteryBench bench(FULLY_MANAGED, {{"fullymanagableBattery", true}});
    bench.push();
    bench.controller->power_device_surplus = 2500;
    LogCapture logs;
    bench.controller->set_device_pv_surplus_fault_state();
    // Only the stored target changes in this call. The battery receives it with the next battery
    // action, which is why that action is run below.
    EXPECT_EQ(bench.controller->power_device_surplus, 0.0);
    EXPECT_EQ(messages(logs), std::vector<std::string>{"#96 NTP is not connected. Setting battery pv power to 0 W to "
                                                       "avoid overloading the grid."});
    bench.controller->_battery_actions();
    // A fully managed battery is held at 0 W under force. It is not released, because it would
    // then choose its own power.
    EXPECT_EQ(bench.force_written(), (Written{{"forcePower", 0.0}, {"enableForcePower", true}}));
}

// ----- force power ---------------------------------------------------------------------------------------------------

TEST(BatteryController, AForcedChargeIsCutToTheGridOperatorsLimitADischargePasses) {
    // A limit of 0.0 is a real limit and cuts a charge of 1500 to 0, whereas an empty one cuts
    // nothing. The limit works as an upper bound only: the smaller of -3000 and 2000 is -3000, so
    // a discharge is left as asked.
    struct Case {
        std::optional<double> lpc_w;
        double asked_w;
        double forced_w;
    };
    for (const auto &c :
         std::vector<Case>{{2000.0, 3000, 2000}, {2000.0, -3000, -3000}, {std::nullopt, 3000, 3000}, {0.0, 1500, 0}}) {
        SCOPED_TRACE(c.asked_w);
        BatteryBench bench;
        bench.lpc_w = c.lpc_w;
        bench.push();
        EXPECT_EQ(bench.controller->lpc_power_limit(), c.lpc_w);
        bench.controller->exec_force_power_action(c.asked_w);
        EXPECT_EQ(bench.force_written(), (Written{{"forcePower", c.forced_w}, {"enableForcePower", true}}));
    }
}

TEST(BatteryController, OnlyAChangedForcedPowerOrSwitchIsSent) {
    BatteryBench bench;
    // The battery already reports 2000 W with forcing on. The controller compares each command
    // with these reported values and leaves out what is the same.
    bench.battery_state("forcePower", {{"value", 2000.0}, {"minValue", -5000.0}, {"maxValue", 5000.0}});
    bench.battery_state("enableForcePower", true);
    bench.push();
    bench.controller->exec_force_power_action(2000);
    EXPECT_EQ(bench.force_written(), Written{});
    bench.controller->exec_force_power_action(1800);
    // Only the power differs from what is reported, so the switch is not sent a second time.
    EXPECT_EQ(bench.force_written(), (Written{{"forcePower", 1800.0}}));
    // Earlier writes are dropped, so that the empty list expected below can refer to the release
    // alone.
    bench.clear_calls();
    bench.battery_state("enableForcePower", false);
    bench.push();
    bench.controller->exec_disable_force_power_action();
    EXPECT_EQ(bench.force_written(), Written{}) << "released already";
}

// Forcing needs both states and reports #76 if either is missing; releasing needs only
// enableForcePower and reports #77. A battery without forcePower can therefore still be released.
TEST(BatteryController, ABatteryWithoutTheForcePowerStatesSaysSoOnEveryAttempt) {
    // The second case starts with forcing on, because a release is written only if there is
    // something to release.
    struct Case {
        const char *name;
        const char *removed;
        bool force_enabled;
        std::vector<std::string> said;
        Written sent;
    };
    const std::vector<Case> cases = {
        {"no enableForcePower",
         "enableForcePower",
         false,
         {"#76 Battery does not support force power action.", "#77 Battery does not support force power action."},
         {}},
        {"no forcePower: forcing refused, releasing works",
         "forcePower",
         true,
         {"#76 Battery does not support force power action."},
         {{"enableForcePower", false}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        BatteryBench bench;
        bench.battery_state("enableForcePower", c.force_enabled);
        // The state is removed after it was given a value, since in the first case both lines
        // concern the same state.
        bench.things.remove_state(BAT, c.removed);
        bench.push();
        // The second round shows that these messages are not limited to one occurrence, unlike the
        // warnings about missing charge limit states.
        for (int round = 0; round < 2; ++round) {
            LogCapture logs;
            bench.clear_calls();
            bench.controller->exec_force_power_action(1000);
            bench.controller->exec_disable_force_power_action();
            EXPECT_EQ(messages(logs), c.said);
            EXPECT_EQ(bench.force_written(), c.sent);
        }
    }
}

// Forcing consists of two writes, and a failure of either is reported under the same code #12.
// Releasing has its own code #13, and switching the force on by itself has #14.
TEST(BatteryController, AFailedForcePowerWriteIsLoggedAndTheCycleGoesOn) {
    struct Case {
        const char *name;
        const char *failing_state;
        std::optional<double> net_w;
        bool force_enabled;
        const char *said;
    };
    const std::vector<Case> cases = {
        {"forcing", "forcePower", 0.0, false, "#12 Error setting force power: refused"},
        {"switching it on", "enableForcePower", 0.0, false, "#12 Error setting force power: refused"},
        {"releasing", "enableForcePower", std::nullopt, true, "#13 Error disabling force power: refused"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        BatteryBench bench(CONTROLLABLE, {{"optimizationEnabled", true}});
        bench.battery_state("enableForcePower", c.force_enabled);
        bench.use_cases = {DYNAMIC_PRICING};
        // The leading slash ties the match to a whole state name at the end of the id, so exactly
        // one of the two force states fails in each case.
        const std::string failing = std::string("/") + c.failing_state;
        bench.hub.on("execute_action", [failing](const Json &args) -> Json {
            const auto id = args.at("state_type_id").get<std::string>();
            // The length is checked first because the subtraction is unsigned: for a shorter id it
            // would wrap round, and compare() would throw an unrelated out_of_range exception.
            if (id.size() >= failing.size() && id.compare(id.size() - failing.size(), failing.size(), failing) == 0)
                throw hubkit::HubError("refused");
            // Every other action succeeds, so the charge limit that follows can be seen to go out.
            return Json::object();
        });
        // Held (0 W) by price, or no request.
        bench.price(0.0, c.net_w ? 25.0 : 40.0);
        // With these thresholds a price of 25 lies between 20 and 30 and gives a hold at 0 W, and
        // a price of 40 lies above 30 and gives no request. The price thus selects whether the
        // cycle forces or releases.
        bench.entry["priceThreshold"] = 20.0;
        bench.entry["dischargePriceThreshold"] = 30.0;
        LogCapture logs;
        EXPECT_NO_THROW(bench.cycle());
        // The request is kept although the write failed. It describes what was decided, not what
        // the battery accepted.
        EXPECT_EQ(bench.controller->power_device_net, c.net_w);
        const auto lines = messages(logs);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), c.said), 1);
        // The charge limit after it still went out.
        EXPECT_EQ(bench.written().back(), (std::pair<std::string, Json>{"activateLpc", false}));
    }
    BatteryBench bench;
    bench.hub.fail("execute_action", "refused");
    LogCapture logs;
    bench.controller->exec_enable_force_power_action();
    EXPECT_EQ(messages(logs), std::vector<std::string>{"#14 Error enabling force power: refused"});
}

// ----- charge limits -------------------------------------------------------------------------------------------------

TEST(BatteryController, TheChargeLimitGoesThroughThePowerLimitElseTheMaximumSoc) {
    // Two places are checked separately: sent holds the writes to the battery, in order, and
    // active_written holds the writes of avoidZeroFeedInActive in the configuration. That flag is
    // written only when it changes, so an empty list is right if it already had the wanted value.
    struct Case {
        const char *name;
        std::vector<std::string> interfaces;
        Json states;
        bool active_before;
        std::optional<double> power_limit;
        std::optional<int> soc_limit;
        Written sent;
        std::vector<bool> active_written;
        const char *said;
    };
    const std::vector<std::string> consumer = {"battery", "limitableconsumer"};
    const std::vector<std::string> soc = {"battery", "limitablesoc"};
    const std::vector<std::string> both = {"battery", "limitableconsumer", "limitablesoc"};
    // A limit of 3000 W is in force, below the device maximum of 5000 W. A release therefore has
    // both a value to raise and a switch to turn off.
    const Json consumer_at_3000 = {{"powerLimitConsumer", {{"value", 3000.0}, {"minValue", 0.0}, {"maxValue", 5000.0}}},
                                   {"activateLpc", true}};
    // The order differs by direction. Setting a limit switches it on and then writes the value;
    // releasing raises the value to the maximum and then switches off. The power release sends
    // activateLpc false on every call, even if it is already off, while the SoC release sends
    // nothing once released. A battery with both interfaces uses the power limit alone, so an SoC
    // limit of 80 with no power limit acts as a release.
    const std::vector<Case> cases = {
        {"power: release raises the limit and switches it off",
         consumer,
         consumer_at_3000,
         true,
         std::nullopt,
         std::nullopt,
         {{"powerLimitConsumer", 5000.0}, {"activateLpc", false}},
         {false},
         "Battery max power(3000.0 W) is lower than the maximum value(5000.0 W). Setting it to the maximum value."},
        {"power: release at the maximum, switched off on every call",
         consumer,
         Json::object(),
         false,
         std::nullopt,
         std::nullopt,
         {{"activateLpc", false}},
         {},
         ""},
        {"power: limit 1400 W",
         consumer,
         Json::object(),
         false,
         1400.0,
         std::nullopt,
         {{"activateLpc", true}, {"powerLimitConsumer", 1400.0}},
         {true},
         "Setting battery max current to 1400.0 W."},
        {"power: limit while switched on, flag already set",
         consumer,
         consumer_at_3000,
         true,
         1400.0,
         std::nullopt,
         {{"powerLimitConsumer", 1400.0}},
         {},
         "Setting battery max current to 1400.0 W."},
        {"SoC: limit 80 %",
         soc,
         Json::object(),
         false,
         std::nullopt,
         80,
         {{"activateMaxSoC", true}, {"setMaxSoC", 80}},
         {true},
         "Setting battery max SoC to 80 %."},
        {"SoC: release from 80 %",
         soc,
         {{"setMaxSoC", 80}, {"activateMaxSoC", true}},
         true,
         std::nullopt,
         std::nullopt,
         {{"setMaxSoC", 100}, {"activateMaxSoC", false}},
         {false},
         "Battery max SoC(80 %) is lower than the maximum value(100 %). Setting it to the maximum value."},
        {"SoC: release when released: nothing sent",
         soc,
         Json::object(),
         false,
         std::nullopt,
         std::nullopt,
         {},
         {},
         ""},
        {"both: the SoC limit is not used",
         both,
         Json::object(),
         false,
         std::nullopt,
         80,
         {{"activateLpc", false}},
         {},
         ""},
        {"both: limited by power",
         both,
         Json::object(),
         false,
         1400.0,
         80,
         {{"activateLpc", true}, {"powerLimitConsumer", 1400.0}},
         {true},
         "Setting battery max current to 1400.0 W."},
        {"neither", {"battery"}, Json::object(), true, 1400.0, 80, {}, {}, "Battery is not limitable."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        BatteryBench bench(c.interfaces, {{"avoidZeroFeedInActive", c.active_before}});
        bench.set_states(BAT, c.states);
        bench.push();
        LogCapture logs;
        bench.controller->_configure_battery_charge_limit(c.power_limit, c.soc_limit);
        EXPECT_EQ(bench.written(), c.sent);
        EXPECT_EQ(bench.active_written(), c.active_written);
        // For the cases without text this demands that nothing is logged.
        const std::vector<std::string> said = *c.said ? std::vector<std::string>{c.said} : std::vector<std::string>{};
        EXPECT_EQ(messages(logs), said);
    }
}

TEST(BatteryController, AChargeLimitStateTheBatteryLacksIsReportedOnceAndItsWriteSkipped) {
    // The flag starts as true and the three calls go through both directions, two releases and one
    // limit, all of which touch the missing state.
    BatteryBench consumer({"battery", "limitableconsumer"}, {{"avoidZeroFeedInActive", true}});
    consumer.things.remove_state(BAT, "powerLimitConsumer");
    consumer.push();
    LogCapture logs;
    EXPECT_NO_THROW(consumer.controller->_configure_battery_charge_limit());
    EXPECT_NO_THROW(consumer.controller->_configure_battery_charge_limit());
    EXPECT_NO_THROW(consumer.controller->_configure_battery_charge_limit(1400.0));
    // The other writes of each call go out.
    EXPECT_EQ(consumer.written(), (Written{{"activateLpc", false}, {"activateLpc", false}, {"activateLpc", true}}));
    // Only warnings of this logger are collected. One entry after three calls shows that the
    // report is made once for the state and not once for each call or direction.
    std::vector<std::string> warnings;
    for (const auto &r : logs.records)
        if (r.level == Level::WARNING && r.name == LOGGER)
            warnings.push_back(r.message);
    EXPECT_EQ(warnings, std::vector<std::string>{
                            "Battery has no powerLimitConsumer state; raising its charging power limit is skipped."});

    // Here both SoC states are gone, so neither a release nor a limit has anything left to write
    // to the battery.
    BatteryBench soc({"battery", "limitablesoc"});
    soc.things.remove_state(BAT, "setMaxSoC");
    soc.things.remove_state(BAT, "activateMaxSoC");
    soc.push();
    LogCapture soc_logs;
    EXPECT_NO_THROW(soc.controller->_configure_battery_charge_limit());
    EXPECT_NO_THROW(soc.controller->_configure_battery_charge_limit(std::nullopt, 80));
    EXPECT_EQ(soc.written(), Written{});
    EXPECT_EQ(soc.active_written(), std::vector<bool>{true});
    // Each matching record adds 1, since the condition converts to a number. The two calls use
    // both missing states, yet the sum is 2 and not 4.
    int soc_warnings = 0;
    for (const auto &r : soc_logs.records)
        soc_warnings += r.level == Level::WARNING && r.name == LOGGER;
    EXPECT_EQ(soc_warnings, 2) << "setMaxSoC and activateMaxSoC, once each";
}

// ----- dynamic prices ------------------------------------------------------------------------------------------------

TEST(BatteryController, ThePriceDecidesBetweenChargingHoldingAndNoRequest) {
    // net_w has three meanings: 5000 is charging at the maximum power, 0 is a hold that keeps the
    // battery from discharging, and empty is no request, which leaves the battery to itself.
    struct Case {
        const char *name;
        bool relative;
        std::optional<double> threshold;
        std::optional<double> discharge_threshold;
        double deviation;
        double price;
        std::optional<double> grid_w;
        double battery_w;
        std::optional<double> net_w;
        std::size_t warnings_49;
    };
    const auto none = std::nullopt;
    // Both thresholds belong to the hold: 19.99 charges, 20.0 and 30.0 hold, 30.01 makes no
    // request. A hold is dropped if less than 50 W comes from the grid, unless the battery is
    // discharging, because the low reading may then be the battery's own work. With relative
    // prices the deviation is compared with the charge threshold: -10.5 is below -10 and charges
    // although the price is 99.
    const std::vector<Case> cases = {
        {"below the charge threshold: the maximum", false, 20.0, 30.0, 0, 19.99, 500.0, 0, 5000.0, 0},
        {"at the charge threshold: held", false, 20.0, 30.0, 0, 20.0, 500.0, 0, 0.0, 0},
        {"at the discharge threshold: held", false, 20.0, 30.0, 0, 30.0, 500.0, 0, 0.0, 0},
        {"above the discharge threshold: no request", false, 20.0, 30.0, 0, 30.01, 500.0, 0, none, 0},
        {"49 W from the grid: surplus, no hold", false, 20.0, 30.0, 0, 25.0, 49.0, 0, none, 0},
        {"50 W from the grid: held", false, 20.0, 30.0, 0, 25.0, 50.0, 0, 0.0, 0},
        {"49 W but the battery discharges: held", false, 20.0, 30.0, 0, 25.0, 49.0, -100, 0.0, 0},
        {"no grid meter: held", false, 20.0, 30.0, 0, 25.0, none, 0, 0.0, 0},
        {"no discharge threshold: held at any price", false, 20.0, none, 0, 100.0, 500.0, 0, 0.0, 0},
        {"relative: the deviation counts", true, -10.0, 30.0, -10.5, 99.0, 500.0, 0, 5000.0, 0},
        {"relative: at the threshold, the price ignored", true, -10.0, 30.0, -10.0, -50.0, 500.0, 0, 0.0, 0},
        {"absolute: the deviation ignored", false, 20.0, 30.0, -50.0, 25.0, 500.0, 0, 0.0, 0},
        {"default -80: at it, held", false, none, 30.0, 0, -80.0, 500.0, 0, 0.0, 1},
        {"default -80: below it, charged", false, none, 30.0, 0, -80.5, 500.0, 0, 5000.0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A threshold that is not set is passed as JSON null, so the controller finds the key
        // without a number in it.
        BatteryBench bench(CONTROLLABLE, {{"optimizationEnabled", true},
                                          {"relativePriceEnabled", c.relative},
                                          {"priceThreshold", c.threshold ? Json(*c.threshold) : Json(nullptr)},
                                          {"dischargePriceThreshold",
                                           c.discharge_threshold ? Json(*c.discharge_threshold) : Json(nullptr)}});
        // Without this use case dynamic charging stays off for a controllable battery, and the
        // price would have no effect.
        bench.use_cases = {DYNAMIC_PRICING};
        bench.price(c.deviation, c.price);
        bench.grid_w = c.grid_w;
        bench.battery_state("currentPower", c.battery_w);
        LogCapture logs;
        bench.cycle();
        EXPECT_EQ(bench.controller->power_device_net, c.net_w);
        // A hold is forced like any other request, with 0.0 and the switch. With no request
        // nothing is sent, because forcing was not on before.
        const Written forced = c.net_w ? Written{{"forcePower", *c.net_w}, {"enableForcePower", true}} : Written{};
        EXPECT_EQ(bench.force_written(), forced);
        EXPECT_EQ(logs.with_code(49).size(), c.warnings_49);
        if (c.warnings_49) {
            EXPECT_EQ(logs.with_code(49)[0].message,
                      "Price threshold not found in battery config. Using default value of -80");
        }
        const std::string unit = c.relative ? "%" : "ct/kWh";
        // The log shows the configured value, so a missing threshold appears as None and not as
        // the default of -80 that the decision uses.
        const std::string configured = c.threshold ? json_convert::repr(*c.threshold) : "None";
        EXPECT_TRUE(logged(logs, "Price threshold: " + configured + " " + unit));
        // The charge request by price is not entered in the schedule: this value stays 0.0 even in
        // the cases that request 5000 W.
        EXPECT_EQ(bench.controller->get_curr_schedule_vals("charge"), 0.0);
    }
}

// Without a price threshold the default is used, and said once while the threshold stays missing, not every cycle.
TEST(BatteryController, AMissingPriceThresholdIsSaidOnceWhileItIsMissing) {
    BatteryBench bench(CONTROLLABLE,
                       {{"optimizationEnabled", true}, {"priceThreshold", nullptr}, {"dischargePriceThreshold", 30.0}});
    bench.use_cases = {DYNAMIC_PRICING};
    bench.price(0, 25.0);
    LogCapture logs;
    for (int i = 0; i < 10; ++i)
        bench.cycle();
    EXPECT_EQ(logs.with_code(49).size(), 1u);
    // A single cycle with a threshold present re-arms the warning. The next ten cycles without one
    // add exactly one more, which makes two in all.
    bench.entry["priceThreshold"] = 20.0;
    bench.cycle();
    bench.entry["priceThreshold"] = nullptr;
    for (int i = 0; i < 10; ++i)
        bench.cycle();
    EXPECT_EQ(logs.with_code(49).size(), 2u);
}

// The battery counts as full from 98 %. At 97 % it is charged; at 98 % the mode ends, the
// configuration is written once with chargeOnce false, and the price decides again in the same
// cycle.
TEST(BatteryController, ChargeOnceChargesWhateverThePriceUntilTheBatteryIsFull) {
    struct Case {
        int level;
        std::optional<double> net_w;
        std::size_t written;
    };
    for (const auto &c : std::vector<Case>{{97, 5000.0, 0}, {98, std::nullopt, 1}, {100, std::nullopt, 1}}) {
        SCOPED_TRACE(c.level);
        BatteryBench bench(CONTROLLABLE, {{"optimizationEnabled", true},
                                          {"chargeOnce", true},
                                          {"priceThreshold", 20.0},
                                          {"dischargePriceThreshold", 30.0}});
        bench.use_cases = {DYNAMIC_PRICING};
        // The price of 45 is above both thresholds, so by price alone there would be no request.
        // The 5000 W at 97 % can come only from the charge-once mode.
        bench.price(0, 45.0);
        bench.battery_state("batteryLevel", {{"value", c.level}, {"minValue", 0}, {"maxValue", 100}});
        LogCapture logs;
        bench.cycle();
        EXPECT_EQ(bench.controller->power_device_net, c.net_w);
        EXPECT_EQ(bench.hub.count("set_battery_config"), c.written);
        EXPECT_EQ(bench.entry.at("chargeOnce"), c.written == 0);
        EXPECT_TRUE(logged(logs, "Checking for charge once mode.True"));
    }
}

TEST(BatteryController, OnlyABatteryThatTheSystemMayControlIsChargedByPrice) {
    // The switch is held as JSON so that it can also be null. A missing switch acts like one that
    // is off, but in addition it is reported as error 10, which a deliberate false is not.
    struct Case {
        const char *name;
        std::vector<std::string> interfaces;
        std::vector<std::string> use_cases;
        Json optimization_enabled;
        bool enabled;
        bool error_10;
    };
    const std::vector<Case> cases = {
        {"controllable, use case, switched on", CONTROLLABLE, {DYNAMIC_PRICING}, true, true, false},
        {"switched off by the user", CONTROLLABLE, {DYNAMIC_PRICING}, false, false, false},
        {"the switch missing", CONTROLLABLE, {DYNAMIC_PRICING}, nullptr, false, true},
        {"no dynamic pricing use case", CONTROLLABLE, {}, true, false, false},
        {"not controllable", {"battery", "limitableconsumer"}, {DYNAMIC_PRICING}, true, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        BatteryBench bench(c.interfaces, {{"optimizationEnabled", c.optimization_enabled},
                                          {"priceThreshold", 20.0},
                                          {"dischargePriceThreshold", 30.0}});
        bench.use_cases = c.use_cases;
        // The price of 10 is below the threshold of 20, so a request is absent only because
        // charging by price is not allowed.
        bench.price(0, 10.0);
        LogCapture logs;
        bench.cycle();
        EXPECT_EQ(bench.controller->_is_dynamic_charging_enabled(), c.enabled);
        EXPECT_EQ(bench.controller->enabled, c.enabled);
        // Three things are needed together: the controllable interface, the use case and the
        // switch. If one is missing, the controller as a whole is disabled too, as nothing else in
        // these cases keeps it on.
        EXPECT_EQ(bench.controller->power_device_net, c.enabled ? std::optional<double>(5000.0) : std::nullopt);
        EXPECT_EQ(logs.has_code(10), c.error_10);
    }
}

TEST(BatteryController, WithoutAPricingDeviceThereIsNoPriceRequestAndTheBatteryActionsStillRun) {
    BatteryBench bench(FULLY_MANAGED,
                       {{"fullymanagableBattery", true}, {"optimizationEnabled", true}, {"priceThreshold", 20.0}});
    bench.use_cases = {DYNAMIC_PRICING};
    bench.price(0, 10.0); // cheap: a request whenever the tariff is there
    bench.pricing_present = false;
    bench.lpc_w = 2000.0;
    // The surplus target is set once and survives the cycles. It is what the battery is forced to
    // without a tariff: 3000, cut to 2000 by the grid operator's limit.
    bench.controller->power_device_surplus = 3000;
    struct Step {
        bool pricing;
        bool car_charging;
        std::optional<double> net_w;
        double forced_w;
        std::size_t warnings_50;
    };
    // In the third step the price request of 5000 exceeds the surplus of 3000, and the limit of
    // 2000 applies to it as well. The return of the tariff re-arms the warning, so its second loss
    // is reported again, and the old request of 5000 does not outlive it.
    const std::vector<Step> steps = {
        {false, false, std::nullopt, 2000.0, 1}, // the grid operator's limit applies
        {false, true, std::nullopt, 0.0, 0},     // the blocking rule applies; reported once
        {true, false, 5000.0, 2000.0, 0},
        {false, false, std::nullopt, 2000.0, 1}, // gone again: reported again, the request dropped
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        const auto &s = steps[i];
        bench.pricing_present = s.pricing;
        // Status and blocking setting are put back first, since the bench is shared and the car of
        // the second step would otherwise still block the later ones.
        bench.ev.reset();
        bench.entry["blockBatteryOnGridConsumption"] = 0;
        if (s.car_charging)
            bench.car_charging();
        // The battery is made to report -1 W, a value that no step asks for. An unchanged power is
        // not sent, so without this a step could produce no forcePower write to check.
        bench.battery_state("forcePower", {{"value", -1.0}, {"minValue", -5000.0}, {"maxValue", 5000.0}});
        bench.clear_calls();
        LogCapture logs;
        EXPECT_NO_THROW(bench.cycle());
        EXPECT_EQ(bench.controller->power_device_net, s.net_w);
        // A fatal check, because front() on an empty list is undefined behaviour. The count of
        // warnings below is fatal for the same reason, before the first one is read.
        ASSERT_FALSE(bench.force_written().empty());
        EXPECT_EQ(bench.force_written().front(), (std::pair<std::string, Json>{"forcePower", s.forced_w}));
        ASSERT_EQ(logs.with_code(50).size(), s.warnings_50);
        if (s.warnings_50) {
            EXPECT_EQ(logs.with_code(50)[0].message,
                      "Dynamic price mode selected for battery but no dynamic pricing thing available.");
        }
    }
}

// Both directions act on the change and not on the state: the request is dropped in the cycle that
// sees the switch go off, and the message about enabling appears in only one of two cycles.
TEST(BatteryController, SwitchingDynamicChargingOffDropsTheRequestOnceOnLogsOnce) {
    // Fully managed, so the controller stays enabled while the user switches price charging.
    BatteryBench bench(FULLY_MANAGED,
                       {{"fullymanagableBattery", true}, {"optimizationEnabled", true}, {"priceThreshold", 20.0}});
    bench.use_cases = {DYNAMIC_PRICING};
    bench.price(0, 10.0);
    bench.cycle();
    ASSERT_EQ(bench.controller->power_device_net, 5000.0);

    bench.entry["optimizationEnabled"] = false;
    LogCapture logs;
    bench.cycle();
    EXPECT_EQ(bench.controller->power_device_net, std::nullopt) << "dropped in the same cycle";
    EXPECT_TRUE(logged(logs, "Dynamic charging was not disabled. Disabling it now."));
    // Despite its name the flag is false once the switching-off has been handled. It keeps the
    // following cycles from repeating that step.
    EXPECT_FALSE(bench.controller->dyn_was_disabled);
    bench.controller->power_device_net = 1234.0; // nothing clears it again while it stays off
    bench.cycle();
    // The value put in by hand survives a further cycle, which shows that the clearing belongs to
    // the moment of switching off.
    EXPECT_EQ(bench.controller->power_device_net, 1234.0);

    bench.entry["optimizationEnabled"] = true;
    // The lines of the switched-off cycles are dropped, so the count covers just the two cycles
    // after switching on.
    logs.clear();
    bench.cycle();
    bench.cycle();
    const auto lines = messages(logs);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Dynamic charging was not enabled. Enabling it now."), 1);
    EXPECT_EQ(bench.controller->power_device_net, 5000.0);
}

// ----- the controller's switching and clean-up -----------------------------------------------------------------------

TEST(BatteryController, TheCycleFollowsTheUsersSwitchAndDropsTheRequestsWhenSwitchedOff) {
    // The test passes through on, off and on again with one controller, since the messages and
    // flags depend on the state before.
    BatteryBench bench(CONTROLLABLE, {{"optimizationEnabled", true},
                                      {"priceThreshold", 20.0},
                                      {"maxElectricalPower", 3000.0},
                                      {"avoidZeroFeedInActive", true}});
    bench.use_cases = {DYNAMIC_PRICING};
    bench.price(0, 10.0);
    LogCapture logs;
    bench.cycle();
    // The cycle also carries the configured maximum power over to the battery device.
    EXPECT_EQ(bench.bat->max_electrical_power_from_config, 3000.0);
    EXPECT_TRUE(bench.controller->enabled);
    EXPECT_EQ(bench.controller->power_device_net, 5000.0);
    EXPECT_TRUE(logged(logs, "AZFI: not enabled or not needed."));
    EXPECT_FALSE(logged(logs, "AZFI: is enabled - lets check the battery!"));
    // Both limits are set by hand, as AZFI is not enabled here and would not compute any. The
    // disable then has something to clear.
    bench.controller->avoid_zero_feedin_power_limit = 1400.0;
    bench.controller->avoid_zero_feedin_soc_limit = 70;

    // The hub shows what the last cycle forced, and a charge limit in force.
    bench.battery_state("enableForcePower", true);
    // The first cycle had no limit to apply, and such a release clears the flag. It is set again
    // so that its clearing by the disable can be observed.
    bench.entry["avoidZeroFeedInActive"] = true;
    bench.entry["optimizationEnabled"] = false;
    logs.clear();
    // Only the writes of the cycle that disables the controller are to be judged below.
    bench.clear_calls();
    bench.cycle();
    EXPECT_FALSE(bench.controller->enabled);
    // Like dyn_was_disabled, this flag reads false after the change was handled; was_enabled does
    // so after switching on again.
    EXPECT_FALSE(bench.controller->was_disabled);
    EXPECT_TRUE(logged(logs, "Battery controller optimization disabled by user. Disabling controller."));
    EXPECT_EQ(bench.controller->power_device_net, std::nullopt);
    EXPECT_EQ(bench.controller->avoid_zero_feedin_power_limit, std::nullopt);
    EXPECT_EQ(bench.controller->avoid_zero_feedin_soc_limit, std::nullopt) << "released with the power limit";
    EXPECT_EQ(bench.entry.at("avoidZeroFeedInActive"), false);
    // A fatal check, because front() is read next. The first write is the one that counts: later
    // steps of the cycle could clear the flag too, and the disable has to do it on its own.
    ASSERT_FALSE(bench.active_written().empty());
    EXPECT_FALSE(bench.active_written().front()) << "cleared by the disable itself";
    EXPECT_EQ(bench.force_written(), (Written{{"enableForcePower", false}})) << "the battery runs itself again";
    EXPECT_FALSE(logged(logs, "AZFI: not enabled or not needed.")) << "nothing recomputed while disabled";

    bench.entry["optimizationEnabled"] = true;
    logs.clear();
    bench.cycle();
    EXPECT_TRUE(bench.controller->enabled);
    EXPECT_FALSE(bench.controller->was_enabled);
    EXPECT_TRUE(logged(logs, "Battery controller optimization enabled by user. Enabling controller."));
}

TEST(BatteryController, TheUsersAvoidZeroFeedInSwitchAloneKeepsTheControllerOn) {
    // Charging by price is not switched on here, so the AZFI switch with its use case is the only
    // reason for the controller to be enabled.
    BatteryBench bench(CONTROLLABLE, {{"avoidZeroFeedInEnabled", true}});
    bench.use_cases = {"HemsUseCaseAvoidZeroCompensation"};
    LogCapture logs;
    bench.cycle();
    EXPECT_TRUE(bench.controller->enabled);
    // This controller has no forecast provider: the control runs and fails, and sets no limit.
    ASSERT_EQ(logs.with_code(15).size(), 1u);
    EXPECT_EQ(logs.with_code(15)[0].message, "AZFI: Error in avoid_zero_feedin_control: No forecast provider.");
    // After the failure the limit stays empty. A value of 0 would instead stop the battery from
    // charging.
    EXPECT_EQ(bench.controller->avoid_zero_feedin_power_limit, std::nullopt);
}

// The hub refuses the configuration writes: every step of the clean-up still runs (the forced power and the charge
// limit are released on the battery), each failure is logged, and nothing is thrown to the EMS.
TEST(BatteryController, CleanupRunsEveryStepWhenAnEarlierOneFails) {
    BatteryBench bench(FULLY_MANAGED, {{"fullymanagableBattery", true}, {"avoidZeroFeedInActive", true}});
    // Each of these states needs a write to be undone: forcing is on, the limit is switched on and
    // its 3000 W lie below the maximum. A clean-up step that is left out therefore shows up as a
    // missing write.
    bench.set_states(BAT, {{"enableForcePower", true},
                           {"activateLpc", true},
                           {"powerLimitConsumer", {{"value", 3000.0}, {"minValue", 0.0}, {"maxValue", 5000.0}}}});
    bench.push();
    // Only the configuration writes fail in this part. The actions on the battery succeed, so
    // their list must be complete.
    bench.hub.fail("set_battery_config", "refused");
    LogCapture logs;
    EXPECT_NO_THROW(bench.controller->cleanup());
    EXPECT_FALSE(bench.controller->enabled);
    EXPECT_EQ(bench.written(),
              (Written{{"enableForcePower", false}, {"powerLimitConsumer", 5000.0}, {"activateLpc", false}}));
    // The filter looks for the refusal text at warning level or above, so other messages of the
    // clean-up do not count.
    long failures = 0;
    for (const auto &r : logs.records)
        failures += r.name == LOGGER && r.level >= Level::WARNING && r.message.find("refused") != std::string::npos;
    EXPECT_EQ(failures, 2) << "the avoidZeroFeedInActive write of the disable and of the charge-limit release";

    // A refused action as well: the steps after it still run.
    BatteryBench second(FULLY_MANAGED, {{"fullymanagableBattery", true}});
    second.set_states(BAT, {{"enableForcePower", true},
                            {"activateLpc", true},
                            {"powerLimitConsumer", {{"value", 3000.0}, {"minValue", 0.0}, {"maxValue", 5000.0}}}});
    second.push();
    second.hub.on("execute_action", [](const Json &args) -> Json {
        const auto id = args.at("state_type_id").get<std::string>();
        if (id.find("powerLimitConsumer") != std::string::npos)
            throw hubkit::HubError("refused");
        return Json::object();
    });
    EXPECT_NO_THROW(second.controller->cleanup());
    // The refused powerLimitConsumer write is in the list as well, because the bench records what
    // was attempted. The activateLpc write after it is the proof that the clean-up went on.
    EXPECT_EQ(second.written(),
              (Written{{"enableForcePower", false}, {"powerLimitConsumer", 5000.0}, {"activateLpc", false}}));
}

TEST(BatteryController, CleanupLeavesTheBatteryUnforcedAndUnlimitedAndTheUsersSwitchAlone) {
    BatteryBench bench(
        FULLY_MANAGED,
        {{"fullymanagableBattery", true}, {"avoidZeroFeedInActive", true}, {"avoidZeroFeedInEnabled", true}});
    bench.set_states(BAT, {{"enableForcePower", true},
                           {"activateLpc", true},
                           {"powerLimitConsumer", {{"value", 3000.0}, {"minValue", 0.0}, {"maxValue", 5000.0}}}});
    bench.push();
    bench.controller->cleanup();
    EXPECT_FALSE(bench.controller->enabled);
    // Forcing ends first, then the limit is raised and switched off, in the same order as a
    // release outside the clean-up.
    EXPECT_EQ(bench.written(),
              (Written{{"enableForcePower", false}, {"powerLimitConsumer", 5000.0}, {"activateLpc", false}}));
    // The two settings look alike but differ in owner: avoidZeroFeedInActive is the controller's
    // own record of a limit in force and is cleared, while avoidZeroFeedInEnabled is the user's
    // choice and is kept.
    EXPECT_EQ(bench.entry.at("avoidZeroFeedInActive"), false);
    EXPECT_EQ(bench.entry.at("avoidZeroFeedInEnabled"), true);
    // A configuration write carries the user's switch along with the changed flag. Checking only
    // the final entry would miss a write in between that had sent it as false.
    for (const auto &args : bench.hub.args_of("set_battery_config"))
        EXPECT_EQ(args.at("params").at("batteryConfiguration").at("avoidZeroFeedInEnabled"), true);
}

} // namespace battery_controller_test
} // namespace

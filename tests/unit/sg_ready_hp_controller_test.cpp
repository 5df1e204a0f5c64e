// SG-Ready heat pump controller: construction, the switch-down lock, the minimum dwell rules with the grid operator's
// limit, the version and limit clamps, the daily runtime limit per local date, the price-driven level, the stepping
// on PV-surplus offers, the safe state, the modes and the clean-up.
#include "quellis/controllers/sg_ready_hp_controller.hpp"

#include "quellis/errors.hpp"
#include "support/hp_controller_bench.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {
namespace sg_ready_hp_controller_test {

using namespace quellis;
using quellis::controllers::HPOptimizationMode;
using quellis::controllers::SGReadyHPController;
using quellis::devices::SGReady;
using quellis::testing::EmsInitializedScope;
using quellis::testing::heating_config_in;
using quellis::testing::HPControllerBench;
using quellis::testing::log_lines;
using quellis::testing::LogCapture;

namespace {

// The two helpers below match on this logger name, so records from the bench, the device or other
// loggers do not disturb the exact line comparisons.
const std::string LOG = "quellis.controllers.base_controller.SGReadyHPController";
const std::vector<std::string> SG = {"heatpump", "smartgridheatpump"};
// The mode strings are matched by exact spelling: further down, the text
// "OptimizationModePvSurplus", which differs from this one only in the case of one letter, is
// treated as an unknown mode.
const std::string PV_MODE = "OptimizationModePVSurplus";
const std::string DYN_MODE = "OptimizationModeDynamicPricing";
const std::string OFF_MODE = "OptimizationModeOff";

using Written = std::vector<std::pair<std::string, Json>>;

// The defaults describe a version 1.1 heat pump drawing 450 W. Cases about an absent state build
// their Json by hand instead, because this helper fills in all three states.
Json sg_states(const std::string &mode, const std::string &version = "1.1", double power = 450.0) {
    return Json{{"currentPower", power}, {"sgReadyMode", mode}, {"sgReadyStandard", version}};
}

// Texts and enum names are offset by one word: the state texts run "Off" 1, "Low" 2, "Standard" 3,
// "High" 4, whereas SGReady::Standard is level 2 and SGReady::Increased is level 3. A controller
// that wants SGReady::Standard therefore writes "Low".
Written level_sent(const char *text) {
    // Null turns into an empty list, so one comparison proves both that the expected write went
    // out and that no second write came with it.
    if (!text)
        return {};
    return {{"sgReadyMode", text}};
}

// Records with a code come out with it in front, as in "#37 Value 3 exceeds ...", while records
// without one are the bare message. Expected texts have to be written in that form.
std::vector<std::string> lines(const LogCapture &capture) {
    return log_lines(capture.records, LOG);
}

// The whole line has to match, including a leading code; a part of a message is not found.
bool logged(const LogCapture &capture, const std::string &line) {
    const auto all = lines(capture);
    return std::find(all.begin(), all.end(), line) != all.end();
}

// 2026-01-15 20:00 CET.
constexpr double EVENING = 1768503600.0;

} // namespace

// The states the device holds at construction decide what is logged. A reported level 3 or 4
// starts the boost timer, while level 2, an absent mode or a device without states leaves it
// unset.
TEST(SGReadyHPController, ConstructionLogsTheVersionAndResumesABoostAlreadyRunning) {
    struct Case {
        const char *name;
        Json states;
        bool refreshed;
        std::vector<std::string> logged;
    };
    const std::string v11 = "Heat pump SG-Ready standard version: 1.1 (max level: 3).";
    const std::vector<Case> cases = {
        {"level 2", sg_states("Low"), true, {v11}},
        {"level 3",
         sg_states("Standard"),
         true,
         {v11, "Heat pump was already active at startup (SG-Ready Standard). Resuming on-time tracking."}},
        {"level 4, version 1.0",
         sg_states("High", "1.0"),
         true,
         {"Heat pump SG-Ready standard version: 1.0 (max level: 4).",
          "Heat pump was already active at startup (SG-Ready High). Resuming on-time tracking."}},
        {"no state record yet", sg_states("High", "1.0"), false, {v11}},
        {"no sgReadyMode state", Json{{"currentPower", 450.0}}, true, {v11}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HPControllerBench bench(SG, c.states);
        // The replacement device never received the bench's states, so "High" and version 1.0 stay
        // unknown to the controller: it assumes version 1.1 and resumes nothing.
        auto device = c.refreshed ? bench.hp : std::make_shared<devices::HeatPump>("hp-unrefreshed");
        // The capture has to exist before the controller, because the expected lines come from the
        // constructor.
        LogCapture capture;
        SGReadyHPController controller(device, heating_config_in(PV_MODE));
        EXPECT_EQ(lines(capture), c.logged);
        // The second expected line is the resume message, so the number of lines tells whether the
        // case expects a running boost timer.
        const bool resumed = c.logged.size() == 2;
        EXPECT_EQ(controller._turn_high_time.has_value(), resumed);
        // Resuming restores the timer only. The wanted level starts at 2 even when the heat pump
        // reports 3 or 4.
        EXPECT_EQ(controller._desired_pv_sg_ready_level, SGReady::Standard);
        if (resumed) {
            // PV-surplus mode wants level 2 until the manager steps it up: the first cycle ends the resumed boost.
            controller.update();
            EXPECT_FALSE(controller._turn_high_time);
        }
    }
}

// The lock has three outcomes, not two. With level 3 or 4 reported and a timer running, it blocks
// below 900 s and permits switching down from 900 s on. Without a timer, or at level 2 or lower,
// both queries return false: nothing is locked, but there is also no boost of ours to end.
TEST(SGReadyHPController, TheSwitchDownLockFollowsTheReportedLevelAndTheBoostsAge) {
    struct Case {
        const char *name;
        Json states;
        std::optional<double> boost_age_s;
        bool blocked;
        bool can_switch_down;
    };
    const std::vector<Case> cases = {
        {"level 3, boost 600 s old", sg_states("Standard"), 600.0, true, false},
        {"level 3, boost exactly 900 s old", sg_states("Standard"), 900.0, false, true},
        {"level 4, boost 1000 s old", sg_states("High", "1.0"), 1000.0, false, true},
        {"level 3 not raised by us", sg_states("Standard"), std::nullopt, false, false},
        {"level 2", sg_states("Low"), 100.0, false, false},
        {"level 1", sg_states("Off"), 100.0, false, false},
        {"a text that is no level counts as 2", sg_states("Boost"), 100.0, false, false},
        {"no sgReadyMode state", Json{{"currentPower", 450.0}}, 100.0, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HPControllerBench bench(SG, c.states);
        SGReadyHPController controller(bench.hp, heating_config_in(PV_MODE));
        // Level 4 is wanted in each case, so a refused request is recognisable by the unchanged
        // value and an accepted one by the drop to level 2.
        controller._desired_pv_sg_ready_level = SGReady::High;
        if (c.boost_age_s) {
            // This replaces whatever the constructor noted, so the age is exactly the time
            // advanced below, measured on the monotonic clock.
            controller._turn_high_time = bench.clock->monotonic();
            bench.advance(*c.boost_age_s);
        } else {
            // The constructor starts the timer itself when it finds level 3 reported. Without this
            // reset the case "not raised by us" would look like a resumed boost.
            controller._turn_high_time.reset();
        }
        // Opened after construction, so the version and resume lines do not count against the
        // check for an empty log.
        LogCapture capture;
        EXPECT_EQ(controller.switch_down_blocked(), c.blocked);
        EXPECT_EQ(controller.device_can_be_switched_down(), c.can_switch_down);
        EXPECT_TRUE(lines(capture).empty()); // unlike the base lock, no time-left message
        // The request succeeds exactly when device_can_be_switched_down() says so; not being
        // blocked is not enough, as the level 2 cases show.
        EXPECT_EQ(controller.request_switch_off(), c.can_switch_down);
        // Accepted: back to level 2 in one move, also from 4; refused: nothing changes.
        EXPECT_EQ(controller._desired_pv_sg_ready_level, c.can_switch_down ? SGReady::Standard : SGReady::High);
        EXPECT_EQ(logged(capture, "Turning heat pump to default (SG Ready 2 – switching to default)."),
                  c.can_switch_down);
        // An accepted request only changes the wanted level. The write is left to the next
        // update(), which this test does not call.
        EXPECT_TRUE(bench.written().empty());
    }
}

// The result is the current draw minus the 500 W the configuration gives for level 2, and not
// below zero: 2100 - 500 = 1600 W, while 300 - 500 = -200 W becomes 0. It is also 0 at level 2,
// where there is no boost to give up, and when the power or the mode state is absent.
TEST(SGReadyHPController, ThePowerFreedIsWhatTheHeatPumpDrawsAboveLevelTwo) {
    struct Case {
        const char *name;
        Json states;
        double freed_w;
    };
    const std::vector<Case> cases = {
        {"level 3 at 2100 W", sg_states("Standard", "1.1", 2100.0), 1600.0},
        {"level 3 at 300 W", sg_states("Standard", "1.1", 300.0), 0.0},
        {"level 2 at 2100 W", sg_states("Low", "1.1", 2100.0), 0.0},
        {"level 3 without currentPower", Json{{"sgReadyMode", "Standard"}}, 0.0},
        {"no sgReadyMode state", Json{{"currentPower", 2100.0}}, 0.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HPControllerBench bench(SG, c.states);
        SGReadyHPController controller(bench.hp, heating_config_in(PV_MODE));
        EXPECT_EQ(controller.available_power_for_system(), c.freed_w);
    }
}

// Each step: time passes, the heat pump may report a new level, the controller wants a level (PV-surplus mode) under
// a grid operator's limit, and its cycle writes (or not).
TEST(SGReadyHPController, MinimumDwellHoldsLevelOneAndBoostsButNeverTheGridOperatorsLimit) {
    // Times are relative to the previous step, so the moment of a step is the sum of the advances
    // up to it. In the first script the change to 2 is refused at 300 s and 599 s and goes out at
    // 600 s.
    struct Step {
        double advance_s;
        // A null report means the heat pump still shows its previous level, even if the controller
        // has written another one meanwhile.
        const char *reported; // null: unchanged
        int desired;
        std::optional<int> limit;
        const char *sent; // null: nothing
    };
    struct Script {
        const char *name;
        const char *version;
        std::vector<Step> steps;
    };
    // An empty limit means that the grid operator restricts nothing.
    const std::optional<int> none;
    // Two intervals appear in these scripts: a dwell of 600 s and a repeat of an unshown write
    // after 5 s, as in 0.5 + 4 + 0.5 s. In the last script "Low" is refused at 600 s and written
    // again at 610.5 s. The heat pump shows it at 611 s, but the dwell counts from the write:
    // level 1 is still held at 1210 s and goes out at 1210.5 s.
    const std::vector<Script> scripts = {
        {"3 -> 2 held until 3 has lasted 600 s",
         "1.1",
         {{0, "Low", 3, none, "Standard"}, // the first change is never held
          {0, "Standard", 3, none, nullptr},
          {300, nullptr, 2, none, nullptr},
          {299, nullptr, 2, none, nullptr},
          {1, nullptr, 2, none, "Low"}}},
        {"3 -> 4 and 4 -> 3 at once, then 3 is held",
         "1.0",
         {{0, "Low", 3, none, "Standard"},
          {1, "Standard", 4, none, "High"},
          {1, "High", 3, none, "Standard"},
          {1, "Standard", 2, none, nullptr}}},
        {"a level left for 2 is not re-entered within 600 s",
         "1.1",
         {{0, "Low", 3, none, "Standard"},
          {600, "Standard", 2, none, "Low"},
          {0, "Low", 3, none, nullptr},
          {599, nullptr, 3, none, nullptr},
          {1, nullptr, 3, none, "Standard"}}},
        {"after leaving 4 (noted as 3) a return to 3 is held, one to 4 is not",
         "1.0",
         {{0, "Low", 3, none, "Standard"},
          {0, "Standard", 4, none, "High"},
          {600, "High", 2, none, "Low"},
          {0, "Low", 3, none, nullptr},
          {0, nullptr, 4, none, "High"}}},
        {"the grid operator's limit lowers a young boost at once",
         "1.1",
         {{0, "Low", 3, none, "Standard"},
          {10, "Standard", 3, 2, "Low"},
          {0, "Low", 3, 1, "Off"},
          {0, "Off", 3, 1, nullptr},
          // Lifted: level 1 reached through the limit still lasts its 600 s.
          {10, nullptr, 3, none, nullptr},
          {590, nullptr, 3, none, "Standard"}}},
        {"the limit also overrides the re-entry lock",
         "1.1",
         {{0, "Low", 2, 1, "Off"}, {600, "Off", 2, none, "Low"}, {5, "Low", 2, 1, "Off"}}},
        {"kept at the level it shows, it leaves none: a level on its way is overtaken whatever the dwell",
         "1.1",
         {{0, "Low", 3, none, "Standard"},
          {0, "Standard", 3, 1, "Off"},
          {0.5, nullptr, 3, none, "Standard"}, // lifted before "Off" landed: "Standard" follows it
          {1, "Off", 3, 1, "Off"}}},           // the limit again as "Off" lands: "Standard" is not to land after it
        {"a write the hub does not show yet is repeated from level 2, at the pace of every write control relies on",
         "1.1",
         {{0, "Low", 3, none, "Standard"},
          {0.5, nullptr, 3, none, nullptr},
          {4, nullptr, 3, none, nullptr},
          {0.5, nullptr, 3, none, "Standard"}}},
        {"and from a boost that has lasted its 600 s: the dwell counts at the level the heat pump shows",
         "1.1",
         {{0, "Low", 3, none, "Standard"},
          {0, "Standard", 3, none, nullptr},
          {600, nullptr, 2, none, "Low"},
          {0.5, nullptr, 2, none, nullptr},
          {4.5, nullptr, 2, none, "Low"}}},
        {"a write the hub refuses starts no dwell: Off, once it has lasted, is left as soon as a write is taken",
         "1.1",
         {{0, "Low", 1, none, "Off"},
          {0, "Off", 1, none, nullptr},
          {600, nullptr, 2, none, "Low"}, // refused: never shown
          {0.5, nullptr, 2, none, nullptr},
          {10, nullptr, 2, none, "Low"},
          {0.5, "Low", 2, none, nullptr},
          // Low counts from the write the heat pump showed: Off is not re-entered before it has lasted 600 s.
          {0, nullptr, 1, none, nullptr},
          {599, nullptr, 1, none, nullptr},
          {0.5, nullptr, 1, none, "Off"}}},
    };
    for (const auto &script : scripts) {
        SCOPED_TRACE(script.name);
        // Each script gets its own bench and controller, since the dwell times and the noted
        // writes carry over from step to step and would distort the next script.
        HPControllerBench bench(SG, sg_states("Low", script.version));
        SGReadyHPController controller(bench.hp, heating_config_in(PV_MODE));
        int row = 0;
        for (const auto &step : script.steps) {
            SCOPED_TRACE(row++);
            // The order within a step matters: time passes first, then the report arrives, then
            // the wanted level and the limit change, and only then does the cycle run. A report is
            // thus dated at the end of the advance.
            bench.advance(step.advance_s);
            if (step.reported)
                bench.report("sgReadyMode", step.reported);
            // The wanted level is set directly, bypassing the surplus offers, so only the dwell
            // rules and the limit decide whether a write goes out.
            controller._desired_pv_sg_ready_level = static_cast<SGReady>(step.desired);
            controller.limits.lpc_sg_ready_limit = step.limit;
            controller.update();
            // take_written() also empties the record, so a step is compared with its own writes
            // only. The bench does not turn a write into a reported state; a script has to report
            // it.
            EXPECT_EQ(bench.take_written(), level_sent(step.sent));
        }
    }
}

// Two clamps follow one another: first to the version's maximum (3 for 1.1, 4 for 1.0), then to
// the grid operator's limit. The expected log lines prove the order as well as the result.
TEST(SGReadyHPController, TheLevelIsClampedToTheVersionAndTheGridOperatorsLimit) {
    struct Case {
        const char *name;
        Json states;
        int desired;
        std::optional<int> limit;
        const char *sent;
        std::vector<std::string> logged;
    };
    const std::string clamped_to_3 = "SG-Ready value 4 exceeds version 1.1 maximum 3. Clamping.";
    // In the last case 4 becomes 3 through the version and then 2 through the limit, so the second
    // message names 3, not 4. Level 2 is what the heat pump already shows, hence no write. With
    // limit 2 and wanted 2 no message appears, since a value equal to the limit does not exceed
    // it.
    const std::vector<Case> cases = {
        {"1.1: 4 becomes 3", sg_states("Low", "1.1"), 4, std::nullopt, "Standard", {clamped_to_3}},
        {"1.0: 4 stays", sg_states("Low", "1.0"), 4, std::nullopt, "High", {}},
        // Code 27 was said at the construction already, and is not said again for the same version.
        {"an unknown version counts as 1.1", sg_states("Low", "2.0"), 4, std::nullopt, "Standard", {clamped_to_3}},
        {"no version state: 1.1 without a warning",
         Json{{"sgReadyMode", "Low"}},
         4,
         std::nullopt,
         "Standard",
         {clamped_to_3}},
        {"limit 1, wanted 3",
         sg_states("Low"),
         3,
         1,
         "Off",
         {"#37 Value 3 exceeds maximum allowed value 1. Clamping to maximum."}},
        {"limit 2, wanted 2: nothing to clamp", sg_states("Off"), 2, 2, "Low", {}},
        {"limit 0 clamps nothing", sg_states("Low"), 3, 0, "Standard", {}},
        {"version first, then the limit",
         sg_states("Low", "1.1"),
         4,
         2,
         nullptr,
         {clamped_to_3, "#37 Value 3 exceeds maximum allowed value 2. Clamping to maximum."}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HPControllerBench bench(SG, c.states);
        SGReadyHPController controller(bench.hp, heating_config_in(PV_MODE));
        controller._desired_pv_sg_ready_level = static_cast<SGReady>(c.desired);
        controller.limits.lpc_sg_ready_limit = c.limit;
        // Starting the capture here keeps the constructor's version line, and its code 27 for
        // version 2.0, out of the expected lists.
        LogCapture capture;
        controller.update();
        EXPECT_EQ(bench.take_written(), level_sent(c.sent));
        EXPECT_EQ(lines(capture), c.logged);
    }
}

// The wanted level is compared with the reported one before writing. Level 3 is SGReady::Increased
// in the code and "Standard" in the state, so the first cycle has nothing to change.
TEST(SGReadyHPController, OnlyAChangedLevelIsWritten) {
    HPControllerBench bench(SG, sg_states("Standard"));
    SGReadyHPController controller(bench.hp, heating_config_in(PV_MODE));
    controller._desired_pv_sg_ready_level = SGReady::Increased;
    controller.update();
    EXPECT_TRUE(bench.take_written().empty());
    // The dwell starts with a write, not with a cycle that confirms the level. That is why the
    // change to level 2 right after this goes out without waiting 600 s.
    EXPECT_FALSE(controller._sg_ready_entered_at); // nothing sent, no dwell started
    controller._desired_pv_sg_ready_level = SGReady::Standard;
    controller.update();
    EXPECT_EQ(bench.take_written(), level_sent("Low"));

    // Without an sgReadyMode state: code 39 from the cycle, code 38 from a direct write, nothing sent.
    HPControllerBench no_mode(SG, Json{{"currentPower", 450.0}});
    // The missing state is noticed in two places: the cycle stops at the dwell check with code 39,
    // and the direct call, which skips that check, stops with code 38.
    SGReadyHPController blind(no_mode.hp, heating_config_in(PV_MODE));
    LogCapture capture;
    blind.update();
    blind.exec_sg_ready_action(3);
    EXPECT_EQ(lines(capture),
              (std::vector<std::string>{
                  "#39 SG Ready mode not available for this heat pump. Cannot enforce minimum dwell time.",
                  "#38 SG Ready mode not available for this heat pump."}));
    EXPECT_TRUE(no_mode.written().empty());
    EXPECT_DOUBLE_EQ(blind._today_high_seconds, 0.0);

    // The text of the exception is checked as well as its type, hence the try block. ADD_FAILURE
    // is reached only if the call returns without throwing.
    try {
        controller.exec_sg_ready_action(5);
        ADD_FAILURE() << "level 5 written";
    } catch (const TypeError &e) {
        EXPECT_STREQ(e.what(), "SG Ready value needs to be one of 1,2,3,4. Provided value: 5");
    }
}

// The hub carries a state's writes out in their order: a level raised a moment ago that the heat pump does not show yet
// lands all the same, so a lower level decided meanwhile follows it, even the level the heat pump still shows.
TEST(SGReadyHPController, ALowerLevelOvertakesARaiseOnItsWay) {
    // The bench keeps showing "Off" throughout, since nothing is reported after a write. A
    // comparison with the shown level alone would drop the second request as unchanged, and the
    // raise to "Low" would land last.
    HPControllerBench bench(SG, sg_states("Off"));
    SGReadyHPController controller(bench.hp, heating_config_in(PV_MODE));
    // The direct call returns whether it wrote something: true for both writes here and false for
    // the repeated request at the end.
    EXPECT_TRUE(controller.exec_sg_ready_action(2));
    EXPECT_EQ(bench.take_written(), level_sent("Low"));
    // Still "Off" as the grid operator's limit falls: Off goes out after the raise.
    EXPECT_TRUE(controller.exec_sg_ready_action(1));
    EXPECT_EQ(bench.take_written(), level_sent("Off"));
    // Decided once: not again while it shows it.
    EXPECT_FALSE(controller.exec_sg_ready_action(1));
    EXPECT_TRUE(bench.take_written().empty());
}

// Two questions are asked of the same counter. The first adds the 900 s minimum on-time of a new
// boost: 13499 + 900 = 14399 is below 14400, while 13500 + 900 = 14400 reaches it. The second
// compares the counter alone, so it turns true only at 14400. In PV-surplus mode the public answer
// follows the first one; in the other modes it is false.
TEST(SGReadyHPController, TheDailyLimitCountsFromTheRecordDefaultsInPvSurplusModeOnly) {
    struct Case {
        const char *name;
        double today_s;
        std::optional<int> max_total_s;
        std::string mode;
        bool would_exceed;
        bool has_exceeded;
        bool exceeded;
    };
    const std::vector<Case> cases = {
        {"13499 s", 13499, 14400, PV_MODE, false, false, false},
        {"13500 s: no new boost would fit", 13500, 14400, PV_MODE, true, false, true},
        {"14400 s: used up", 14400, 14400, PV_MODE, true, true, true},
        {"dynamic pricing mode reports nothing", 14400, 14400, DYN_MODE, true, true, false},
        {"off mode reports nothing", 14400, 14400, OFF_MODE, true, true, false},
        {"no limit", 99999, std::nullopt, PV_MODE, false, false, false},
        {"a limit of 0 is used up from the start", 0, 0, PV_MODE, true, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HPControllerBench bench(SG, sg_states("Low"));
        auto config = heating_config_in(c.mode);
        config.durationMaxTotal = c.max_total_s;
        SGReadyHPController controller(bench.hp, config);
        // The counter is set directly and no cycle runs, so neither elapsed time nor a date change
        // can alter it before the queries.
        controller._today_high_seconds = c.today_s;
        EXPECT_EQ(controller._would_exceed_daily_runtime(), c.would_exceed);
        EXPECT_EQ(controller._has_exceeded_daily_runtime(), c.has_exceeded);
        EXPECT_EQ(controller.daily_runtime_exceeded(), c.exceeded);
    }
}

// One controller is taken through an evening and the following day to show both effects of the
// limit: near it, no new boost starts, but a running one continues; once it is used up, the
// running boost is ended as well.
TEST(SGReadyHPController, BoostedTimeCountsPerLocalDateAndStopsBoostsAtTheLimit) {
    HPControllerBench bench(SG, sg_states("Standard", "1.1", 1500.0), false, EVENING);
    SGReadyHPController controller(bench.hp, heating_config_in(PV_MODE));
    // The first cycle only sets the reference for time and date. Later cycles add the time since
    // the cycle before, so without this call the first 13500 s would have nothing to count from.
    controller.update(); // 20:00: the date is noted
    bench.advance(13500);
    controller.update(); // 23:45
    // The count follows the level the heat pump reports. The controller itself wants level 2 here,
    // as no offer has been made yet, and the time at the reported level 3 still adds up: 20:00 to
    // 23:45 is 13500 s.
    EXPECT_DOUBLE_EQ(controller._today_high_seconds, 13500.0);
    EXPECT_TRUE(controller.daily_runtime_exceeded());

    // A boost of durationMinAfterTurnOn would reach the limit: none starts, a running one is not stopped.
    bench.report("sgReadyMode", "Low");
    // At reported level 2 an acceptance would open a new boost, and 13500 + 900 s reaches the
    // 14400 s limit. The offer is therefore declined although 2000 W is enough surplus for level
    // 3.
    EXPECT_EQ(controller.handle_shiftable_power_request_w(2000, 2000), 0.0);
    EXPECT_EQ(controller._desired_pv_sg_ready_level, SGReady::Standard);
    bench.report("sgReadyMode", "Standard");
    // With level 3 reported the boost counts as running, so the wanted level may go up. The answer
    // is 1500 - 1500 = 0 W, because no additional power will be drawn.
    EXPECT_EQ(controller.handle_shiftable_power_request_w(2000, 2000), 0.0); // it draws its level-3 power already
    EXPECT_EQ(controller._desired_pv_sg_ready_level, SGReady::Increased);

    // The interval across midnight counts for the new date.
    bench.advance(900);
    controller.update(); // 00:00 next day
    // The counter restarts with the new date instead of continuing from 13500 s, and 900 + 900 =
    // 1800 s is far below the limit again.
    EXPECT_DOUBLE_EQ(controller._today_high_seconds, 900.0);
    EXPECT_FALSE(controller.daily_runtime_exceeded());

    // Used up at 14400 s of the new date: the boost comes down once its minimum on-time is over.
    bench.advance(13500);
    controller.update();
    EXPECT_DOUBLE_EQ(controller._today_high_seconds, 14400.0);
    LogCapture capture;
    // A negative answer is power given back: the draw falls from 1500 W to the 500 W of level 2.
    // The 2000 W on offer does not prevent it, as the used-up limit takes precedence over the
    // surplus.
    EXPECT_EQ(controller.handle_shiftable_power_request_w(2000, 2000), -1000.0); // 500 - 1500 W
    EXPECT_EQ(controller._desired_pv_sg_ready_level, SGReady::Standard);
    EXPECT_TRUE(logged(capture, "Max daily runtime reached → heat pump to default (SG-Ready 2)."));
    // Writes from the earlier cycles are dropped here, so the comparison below sees only the one
    // made after the limit was used up.
    bench.clear_calls();
    controller.update();
    EXPECT_EQ(bench.take_written(), level_sent("Low"));
}

// The date comes from the wall clock in local time and the duration from the monotonic clock. The
// test separates the two with a 25-hour date and with a wall clock that jumps.
TEST(SGReadyHPController, TheDailyCountFollowsLocalDatesAcrossDstAndIgnoresWallClockSteps) {
    // 2026-10-25 00:00:30 CEST: the date has 25 hours.
    constexpr double AUTUMN_DST_DAY = 1792879230.0;
    HPControllerBench bench(SG, sg_states("Standard"), false, AUTUMN_DST_DAY);
    SGReadyHPController controller(bench.hp, heating_config_in(PV_MODE));
    controller.update();
    // A count reset after 86400 s, or at midnight in a fixed offset, would fail here: the clocks
    // go back an hour on this date, so a full day later it is still 25 October.
    bench.advance(86400); // 23:00:30 CET, still 25 October
    controller.update();
    EXPECT_DOUBLE_EQ(controller._today_high_seconds, 86400.0);
    bench.advance(3600); // 00:00:30 on 26 October
    controller.update();
    // The date has changed, so the 86400 s are discarded and just the last interval of 3600 s
    // remains.
    EXPECT_DOUBLE_EQ(controller._today_high_seconds, 3600.0);

    // The wall clock set forward by an hour (same date) adds nothing; only the 10 s that passed count.
    bench.clock->set_now(bench.clock->now() + 3600);
    bench.advance(10);
    controller.update();
    // 3600 + 10 = 3610 s. Measuring with the wall clock would have added the jump too and given
    // 7210 s.
    EXPECT_DOUBLE_EQ(controller._today_high_seconds, 3610.0);
}

// A slot is cheap only if its value is strictly below the threshold. With the relative setting the
// deviation is compared and the price ignored, so 40 ct at -12.5 % is cheap and 5 ct at -10 % is
// not; with the absolute setting it is the other way round.
TEST(SGReadyHPController, ACheapSlotAsksForLevelThreeFor1200SecondsAnyOtherForTwoFor900) {
    struct Case {
        const char *name;
        bool relative;
        double threshold;
        double price_ct;
        double deviation_pct;
        bool cheap;
    };
    const std::vector<Case> cases = {
        {"20 ct below 25", false, 25.0, 20.0, 0.0, true},
        {"25 ct at 25 counts as above", false, 25.0, 25.0, -50.0, false},
        {"30 ct above 25, whatever the deviation", false, 25.0, 30.0, -50.0, false},
        {"relative: -12.5 % below -10 %", true, -10.0, 40.0, -12.5, true},
        {"relative: -10 % at -10 % counts as above", true, -10.0, 5.0, -10.0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HPControllerBench bench(SG, sg_states("Low"), true);
        // The price is evaluated only while the EMS counts as initialised; without this scope the
        // slot change would be skipped.
        EmsInitializedScope ems(true);
        auto config = heating_config_in(DYN_MODE);
        config.priceThreshold = c.threshold;
        config.relativePriceEnabled = c.relative;
        SGReadyHPController controller(bench.hp, config, bench.pricing);
        controller.update();
        // The cycle before this runs ahead of the slot under test, and its writes must not show up
        // in the comparison after it.
        bench.clear_calls();

        bench.new_price_slot(c.price_ct, c.deviation_pct);
        const double slot_start = bench.clock->monotonic();
        EXPECT_EQ(controller._desired_dyn_sg_ready_level, c.cheap ? SGReady::Increased : SGReady::Standard);
        ASSERT_TRUE(controller._dyn_sg_ready_reset_at);
        // The hold is stored as a point on the monotonic clock, so its length is the difference
        // from the moment of the slot change.
        EXPECT_DOUBLE_EQ(*controller._dyn_sg_ready_reset_at - slot_start, c.cheap ? 1200.0 : 900.0);
        controller.update();
        // An expensive slot asks for level 2, which the heat pump already shows, so there is
        // nothing to write.
        EXPECT_EQ(bench.take_written(), level_sent(c.cheap ? "Standard" : nullptr));
        if (!c.cheap)
            continue;
        bench.report("sgReadyMode", "Standard");
        // One second before the end of the hold level 3 stays. At 1199 + 1 = 1200 s it ends, and
        // as the level has also lasted longer than the 600 s dwell, "Low" goes out in the same
        // cycle.
        bench.advance(1199);
        controller.update();
        EXPECT_TRUE(bench.take_written().empty());
        bench.advance(1);
        controller.update(); // the hold has run out: back to 2
        EXPECT_EQ(bench.take_written(), level_sent("Low"));
        EXPECT_FALSE(controller._dyn_sg_ready_reset_at);
    }
}

// Besides a slot change, two events trigger an evaluation of the current price: the signal that
// the EMS is initialised, and the first cycle after the mode has become dynamic pricing. Without
// them the controller would remain at level 2 until the next slot.
TEST(SGReadyHPController, ThePriceIsEvaluatedWhenTheEmsIsInitialisedAndWhenTheModeTurnsToDynamicPricing) {
    HPControllerBench bench(SG, sg_states("Low"), true);
    auto config = heating_config_in(DYN_MODE);
    config.priceThreshold = 35.0; // the tariff's 30 ct are cheap
    EmsInitializedScope ems(false);
    LogCapture capture;
    SGReadyHPController controller(bench.hp, config, bench.pricing);
    // The slot is cheap (30 ct below 35 ct) but arrives too early: the handler logs that it skips
    // the update and leaves the wanted level at 2.
    bench.new_price_slot(30.0, 0.0);
    EXPECT_TRUE(logged(capture, "EMS not initialized yet, skipping controller update."));
    EXPECT_EQ(controller._desired_dyn_sg_ready_level, SGReady::Standard);
    ems.send(true); // no need to wait for the next slot
    EXPECT_EQ(controller._desired_dyn_sg_ready_level, SGReady::Increased);

    // Built in PV-surplus mode, switched to dynamic pricing by the user later.
    HPControllerBench later(SG, sg_states("Low"), true);
    auto pv_config = heating_config_in(PV_MODE);
    pv_config.priceThreshold = 35.0;
    // The EMS scope above still applies and was set to initialised by the signal, so from here on
    // only the mode can hold back an evaluation.
    SGReadyHPController switched(later.hp, pv_config, later.pricing);
    later.new_price_slot(30.0, 0.0);
    EXPECT_EQ(switched._desired_dyn_sg_ready_level, SGReady::Standard); // not in that mode
    switched.update();
    EXPECT_TRUE(later.take_written().empty());
    // Only the setting changes, without any signal or slot. The controller has to notice the new
    // mode itself in its next cycle.
    switched.heating_config.optimizationMode = DYN_MODE;
    switched.update(); // evaluated at once
    EXPECT_EQ(later.take_written(), level_sent("Standard"));
    later.report("sgReadyMode", "Standard");
    // And the slots are followed from then on.
    later.advance(900);
    later.new_price_slot(40.0, 0.0);
    EXPECT_EQ(switched._desired_dyn_sg_ready_level, SGReady::Standard);
    switched.update();
    // 40 ct is above the 35 ct threshold, and level 3 has lasted 900 s, more than the 600 s dwell,
    // so the return to level 2 is not held.
    EXPECT_EQ(later.take_written(), level_sent("Low"));
}

// Both halves start with the heat pump at level 3, so falling back to level 2 is visible as a
// write of "Low" and not merely as the absence of one.
TEST(SGReadyHPController, DynamicPricingWithoutAPricingDeviceOrThresholdStaysAtLevelTwo) {
    // No pricing device: built all the same, warning code 61, level 2.
    {
        HPControllerBench bench(SG, sg_states("Standard"));
        EmsInitializedScope ems(false);
        LogCapture capture;
        SGReadyHPController controller(bench.hp, heating_config_in(DYN_MODE));
        EXPECT_TRUE(capture.has_code(61));
        controller.update();
        EXPECT_EQ(bench.take_written(), level_sent("Low"));
        // The constructor has already logged code 61 once. Clearing the capture leaves only what
        // the signal's evaluation adds.
        capture.clear();
        ems.send(true);
        EXPECT_EQ(lines(capture), (std::vector<std::string>{
                                      "Updating heatpump SG-Ready level based on dynamic pricing...",
                                      "#61 No dynamic electricity pricing thing available.",
                                      "#66 No dynamic pricing available, skipping update.",
                                  }));
        EXPECT_EQ(controller._desired_dyn_sg_ready_level, SGReady::Standard);
    }
    // No threshold: error code 59 at the slot change, level 2 with nothing pending, the cycle goes on.
    {
        HPControllerBench bench(SG, sg_states("Standard"), true);
        EmsInitializedScope ems(true);
        auto config = heating_config_in(DYN_MODE);
        config.priceThreshold = 35.0;
        SGReadyHPController controller(bench.hp, config, bench.pricing);
        // With the EMS already initialised, construction evaluates the tariff's 30 ct by itself.
        // The raised level matters for what follows: it shows that the failed evaluation resets
        // the level and does not just leave it alone.
        EXPECT_EQ(controller._desired_dyn_sg_ready_level, SGReady::Increased);
        controller.heating_config.priceThreshold = std::nullopt;
        LogCapture capture;
        // 10 ct would be cheap against the 35 ct used before, but with no threshold there is
        // nothing to compare with. The error is logged and must not escape through the slot change
        // to the caller.
        EXPECT_NO_THROW(bench.new_price_slot(10.0, -40.0));
        EXPECT_EQ(capture.with_code(59).size(), 1u);
        EXPECT_EQ(controller._desired_dyn_sg_ready_level, SGReady::Standard);
        // A leftover reset time would belong to the hold that has just been abandoned.
        EXPECT_FALSE(controller._dyn_sg_ready_reset_at);
        controller.update();
        EXPECT_EQ(bench.take_written(), level_sent("Low"));
    }
}

// An offer moves the wanted level by at most one step, and both the mean and the momentary surplus
// have to agree. The answer is the change in power the step is expected to cause: positive when
// entering level 3, negative when returning to level 2, and 0 for a hold or a step between 3 and
// 4.
TEST(SGReadyHPController, OffersStepTheWantedLevelOneStepAtATime) {
    struct Offer {
        double advance_s;
        std::optional<double> power_w; // the heat pump's draw from this offer on
        double mean_w;
        double now_w;
        double answer_w;
        int level;
    };
    struct Case {
        const char *name;
        std::string version;
        std::string mode;
        std::vector<Offer> offers;
        std::string last_info; // empty: not looked at
    };
    // An empty power leaves the reported draw as it was in the previous offer.
    const std::optional<double> same;
    // Entering 3 answers 1500 - 450 = 1050 W, or 0 when the draw of 1800 W is already higher;
    // leaving it answers 500 - 1600 = -1100 W. In the case starting from 4, that level is reached
    // at 0.5 s, so at 900 s it is only 899.5 s old and stays. It steps to 3 at 900.5 s and to 2 at
    // 1800.5 s.
    const std::vector<Case> cases = {
        {"950 / 1000 W: up to 3, answering 1500 - 450 W",
         "1.1",
         PV_MODE,
         {{0, same, 950, 1000, 1050, 3}},
         "Surplus 950 W ≥ threshold 1400 W → heat pump high (SG-Ready 3)."},
        {"900 / 900 W reach the threshold exactly", "1.1", PV_MODE, {{0, same, 900, 900, 1050, 3}}, ""},
        {"1000 / 850 W disagree: the level holds", "1.1", PV_MODE, {{0, same, 1000, 850, 0, 2}}, ""},
        {"version 1.0: to 4 in two offers",
         "1.0",
         PV_MODE,
         {{0, same, 1700, 1700, 1050, 3}, {0.5, same, 1700, 1700, 0, 4}},
         ""},
        {"version 1.1: 3 is the top",
         "1.1",
         PV_MODE,
         {{0, same, 1700, 1700, 1050, 3}, {0.5, same, 1700, 1700, 0, 3}},
         ""},
        {"down after 900 s, not before",
         "1.1",
         PV_MODE,
         {{0, same, 950, 1000, 1050, 3}, {600, 1600.0, 300, 300, 0, 3}, {300, same, 300, 300, -1100, 2}},
         "Surplus 300 W below threshold, min runtime elapsed → heat pump to default (SG-Ready 2)."},
        {"from 4 down through 3, 900 s for each step",
         "1.0",
         PV_MODE,
         {{0, same, 1700, 1700, 1050, 3},
          {0.5, same, 1700, 1700, 0, 4},
          {899.5, 3000.0, 0, 0, 0, 4},
          {0.5, same, 0, 0, 0, 3},
          {899, same, 0, 0, 0, 3},
          {1, same, 0, 0, -2500, 2}},
         ""},
        {"already drawing more than meanSgr3: the entry answers 0", "1.1", PV_MODE, {{0, 1800.0, 950, 1000, 0, 3}}, ""},
        {"dynamic pricing mode: no step, answer 0", "1.1", DYN_MODE, {{0, same, 2000, 2000, 0, 2}}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The reported level stays "Low" for the whole case and no cycle runs, so the steps and
        // their 900 s are counted from the offers, not from what the heat pump shows.
        HPControllerBench bench(SG, sg_states("Low", c.version, 450.0));
        SGReadyHPController controller(bench.hp, heating_config_in(c.mode));
        LogCapture capture;
        int row = 0;
        for (const auto &offer : c.offers) {
            SCOPED_TRACE(row++);
            bench.advance(offer.advance_s);
            // The new draw is reported before the offer, because the answer is calculated from it.
            if (offer.power_w)
                bench.report("currentPower", *offer.power_w);
            EXPECT_EQ(controller.handle_shiftable_power_request_w(offer.mean_w, offer.now_w), offer.answer_w);
            EXPECT_EQ(static_cast<int>(controller._desired_pv_sg_ready_level), offer.level);
        }
        if (!c.last_info.empty()) {
            std::vector<std::string> infos;
            for (const auto &r : capture.records)
                if (r.name == LOG && r.level == Level::INFO)
                    infos.push_back(r.message);
            // An assertion rather than an expectation: back() on an empty vector would be
            // undefined behaviour.
            ASSERT_FALSE(infos.empty());
            EXPECT_EQ(infos.back(), c.last_info);
        }
    }
    // Without a currentPower state the level still steps; the answer is 0.
    HPControllerBench blind(SG, Json{{"sgReadyMode", "Low"}});
    // The decision to step needs only the surplus, the answer also needs the present draw. Without
    // that draw the level rises and no power is claimed.
    SGReadyHPController controller(blind.hp, heating_config_in(PV_MODE));
    EXPECT_EQ(controller.handle_shiftable_power_request_w(2000, 2000), 0.0);
    EXPECT_EQ(controller._desired_pv_sg_ready_level, SGReady::Increased);
}

// The PV level and the price level are kept separately, and only the first one depends on the
// surplus control this fault concerns.
TEST(SGReadyHPController, TheSafeStateDropsThePvLevelOnEveryCallAndLeavesThePriceLevel) {
    HPControllerBench bench(SG, sg_states("Standard"));
    SGReadyHPController controller(bench.hp, heating_config_in(PV_MODE));
    controller.handle_shiftable_power_request_w(2000, 2000);
    controller._desired_dyn_sg_ready_level = SGReady::Increased;
    // This establishes the condition for the test: the constructor resumed the boost with an age
    // of 0 s, so an ordinary request to switch off would be refused for 900 s.
    ASSERT_TRUE(controller.switch_down_blocked());
    LogCapture capture;
    // The second call finds the level at 2 already and still logs the message, so code 99 is
    // repeated per call, unlike the warnings that are said once per cause.
    controller.set_device_pv_surplus_fault_state();
    controller.set_device_pv_surplus_fault_state();
    EXPECT_EQ(controller._desired_pv_sg_ready_level, SGReady::Standard); // the lock is not asked
    EXPECT_EQ(controller._desired_dyn_sg_ready_level, SGReady::Increased);
    const std::string line =
        "#99 NTP is not connected. Setting heat pump SG-Ready levels to default to avoid overloading the grid.";
    EXPECT_EQ(lines(capture), (std::vector<std::string>{line, line}));
}

// An unset mode behaves like PV surplus, whereas an unknown text behaves like the off mode. The
// warning is tied to the text: it appears when an unknown text is first seen and again if a known
// mode came in between.
TEST(SGReadyHPController, TheModeEnablesAndAnUnknownModeIsOffWithOneWarning) {
    struct Phase {
        std::optional<std::string> mode;
        bool enabled;
        bool optimization;
        bool pv_optimization;
        int warnings; // of this phase's two cycles
    };
    const std::vector<Phase> phases = {
        {std::nullopt, true, true, true, 0},
        {OFF_MODE, false, false, false, 0},
        {DYN_MODE, true, true, false, 0},
        {"OptimizationModePvSurplus", false, false, false, 1}, // the switch's spelling
        {"OptimizationModePvSurplus", false, false, false, 0}, // the same text: no new warning
        {PV_MODE, true, true, true, 0},
        {"OptimizationModePvSurplus", false, false, false, 1}, // back again: warned again
    };
    HPControllerBench bench(SG, sg_states("Standard"), true);
    // All phases share this controller, since the memory of the last text warned about is what
    // they test.
    SGReadyHPController controller(bench.hp, heating_config_in(PV_MODE), bench.pricing);
    int row = 0;
    for (const auto &phase : phases) {
        SCOPED_TRACE(row++);
        controller.heating_config.optimizationMode = phase.mode;
        LogCapture capture;
        // Two cycles per phase distinguish a message logged once from one logged in each cycle.
        controller.update();
        controller.update();
        EXPECT_EQ(controller.enabled, phase.enabled);
        EXPECT_EQ(controller.is_optimization_enabled(), phase.optimization);
        EXPECT_EQ(controller.is_pv_optimization_enabled(), phase.pv_optimization);
        int warnings = 0, off_messages = 0;
        for (const auto &r : capture.records) {
            if (r.name != LOG)
                continue;
            warnings += r.level == Level::WARNING;
            off_messages += r.message == "Optimization mode is off, disabling controller after setting default value.";
        }
        EXPECT_EQ(warnings, phase.warnings);
        // An unknown mode logs the same message as the off mode, so the expectation follows the
        // enabled flag and not the mode.
        EXPECT_EQ(off_messages, phase.enabled ? 0 : 2); // every cycle while off
    }
}

// cleanup() writes level 2 by itself, with no cycle needed, and disconnects the controller from
// the EMS signal and the pricing device. Like any other write, it is left out if the heat pump
// already shows level 2.
TEST(SGReadyHPController, CleanupReleasesTheHandlersAndLeavesLevelTwoTwiceOver) {
    struct Case {
        const char *name;
        bool with_pricing;
        const char *reported;
        const char *sent;
        bool warns_61;
    };
    const std::vector<Case> cases = {
        {"boosted, with a pricing device", true, "Standard", "Low", false},
        {"at level 2, without a pricing device", false, "Low", nullptr, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HPControllerBench bench(SG, sg_states(c.reported), c.with_pricing);
        EmsInitializedScope ems(true);
        auto config = heating_config_in(DYN_MODE);
        config.priceThreshold = 35.0;
        SGReadyHPController controller(bench.hp, config, bench.pricing);
        // With the pricing device, construction has already raised the level, as 30 ct is below 35
        // ct. Setting it back to 2 makes the later check meaningful: a handler still connected
        // would raise it again.
        controller._desired_dyn_sg_ready_level = SGReady::Standard;
        bench.clear_calls();
        LogCapture capture;
        controller.cleanup();
        EXPECT_EQ(bench.take_written(), level_sent(c.sent));
        EXPECT_EQ(capture.has_code(61), c.warns_61);
        // The signal is shared by the whole process, so a handler left behind would be called
        // after its controller is gone.
        EXPECT_TRUE(signals::ems_initialized.receivers().empty());
        if (c.with_pricing) {
            bench.new_price_slot(10.0, -50.0); // cheap, but nobody listens
            EXPECT_EQ(controller._desired_dyn_sg_ready_level, SGReady::Standard);
        }
        // Again: no error, and nothing but level 2.
        EXPECT_NO_THROW(controller.cleanup());
        // The bench does not show the first "Low", so a second one may or may not be written. The
        // loop accepts both and rejects only a different state or level.
        for (const auto &w : bench.take_written())
            EXPECT_EQ(w, (std::pair<std::string, Json>{"sgReadyMode", "Low"}));
    }
}

// A warning whose cause does not change is said once, not in every cycle: the grid operator's limit holding the
// heat pump below its wanted level when the clamping starts (again for a new limit) and when it ends; an unknown
// SG-Ready version and a missing sgReadyMode state once while they last.
TEST(SGReadyHPController, AWarningForAnUnchangedCauseIsSaidOncePerCause) {
    {
        SCOPED_TRACE("the grid operator's limit");
        HPControllerBench bench(SG, sg_states("Low"));
        SGReadyHPController controller(bench.hp, heating_config_in(PV_MODE));
        controller._desired_pv_sg_ready_level = SGReady::Increased;
        LogCapture capture;
        // The four phases cover the start of the clamping, a new limit while it lasts, its end,
        // and a fresh start with a limit seen before. 35 cycles give four messages.
        for (const auto &[limit, cycles] :
             std::vector<std::pair<std::optional<int>, int>>{{1, 10}, {2, 10}, {std::nullopt, 10}, {1, 5}}) {
            for (int i = 0; i < cycles; ++i) {
                controller.limits.lpc_sg_ready_limit = limit;
                controller.update();
                // The cycles are half a second apart, so the warnings are tested over passing time
                // and not just over repeated calls at one moment.
                bench.advance(0.5);
            }
        }
        std::vector<std::string> said;
        for (const auto &r : capture.with_code(37))
            said.push_back(r.message);
        // Going from limit 1 to limit 2 gives no message about an end, since 3 is still too high;
        // only lifting the limit does. Messages are read from the records directly, so the "#37"
        // prefix is absent.
        EXPECT_EQ(said, (std::vector<std::string>{
                            "Value 3 exceeds maximum allowed value 1. Clamping to maximum.",
                            "Value 3 exceeds maximum allowed value 2. Clamping to maximum.",
                            "Value 3 no longer exceeds the maximum allowed value. Clamping ended.",
                            "Value 3 exceeds maximum allowed value 1. Clamping to maximum.",
                        }));
    }
    {
        SCOPED_TRACE("an unknown version");
        // The capture starts before the controller here, because the one warning expected in the
        // first count is logged during construction.
        LogCapture capture;
        HPControllerBench bench(SG, sg_states("Low", "2.0"));
        SGReadyHPController controller(bench.hp, heating_config_in(PV_MODE));
        for (int i = 0; i < 10; ++i)
            controller.update();
        EXPECT_EQ(capture.with_code(27).size(), 1u);
        bench.report("sgReadyStandard", "1.1");
        // This cycle lets the controller see the known version. Without it the change from 2.0 to
        // 1.1 and back would pass unnoticed, and the second warning would not appear.
        controller.update();
        bench.report("sgReadyStandard", "2.0");
        for (int i = 0; i < 10; ++i)
            controller.update();
        // The capture is not cleared, so the count is cumulative: one warning for each of the two
        // periods with the unknown version.
        EXPECT_EQ(capture.with_code(27).size(), 2u);
    }
    {
        SCOPED_TRACE("no sgReadyMode state");
        HPControllerBench bench(SG, Json{{"currentPower", 450.0}});
        SGReadyHPController controller(bench.hp, heating_config_in(PV_MODE));
        LogCapture capture;
        for (int i = 0; i < 10; ++i)
            controller.update();
        EXPECT_EQ(capture.with_code(39).size(), 1u);
    }
}

} // namespace sg_ready_hp_controller_test
} // namespace

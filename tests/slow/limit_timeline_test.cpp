// The grid operator's limits over seeded random timelines: the whole daemon in process against the simulated household
// on the stepping clock, each seed a base household and a sequence of events drawn from one table (the car plugged in,
// out, paused and resumed; the limit on, off, raised, lowered and glitched; a device refusing writes for some cycles;
// a dropped connection; a restart; the charge point switched by hand; the heat pump's heating demand), each cycle
// judged by the household's own truth (sim/limit_timeline.hpp says how). A failing seed prints its whole timeline and
// the cycles that broke a check with their figures; bench/limit_timeline runs thousands of seeds and replays one
// (`limit_timeline --seeds 17 --report`).
//
// CI runs a fixed set of seeds of each family: the consumption limit's on both night households, the feed-in limit's
// on the sunny day, and seeds of both whose timelines have what the one count of what the devices draw must hold:
// a glitch of the value of the limit that is off, a heat pump drawing more than its configured mean, a car on one
// phase, room the devices below a car are to have.
#include "sim/limit_timeline.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace {
namespace limit_timeline_test {

using quellis::sim::describe;
using quellis::sim::make_timeline;
using quellis::sim::run_timeline;
using quellis::sim::TimelineEventKind;
using quellis::sim::TimelineFamily;
using quellis::sim::TimelineHousehold;

namespace {

// Seeds of the consumption family on today's code (each line: what the seed shows there). On the night with the
// SG-Ready heat pump:
const std::vector<std::uint64_t> CONSUMPTION_SEEDS_SG_READY = {
    3,   // a charge point switched on by hand under 800 W is kept on at 4,830 W
    61,  // a car plugged in starts at the 13 A its charge point held: 8,970 W under 4,000 W
    62,  // switched on by hand while the car is paused: held at 16 A, the car resumes at 11,040 W under 1,900 W
    65,  // a restart under 4,200 W switches the charging car off and on, 7 switchings in 16 s
    77,  // the heat pump set Off for a charge point without a car as the limit rises to 4,600 W
    279, // a refused current write, and the car switched on at 11 A beyond 5,000 W every other cycle
    317, // a car switched on by hand at 16 A capped to 12 A under 2,800 W, and held there after the limit was raised to
         // 5,400 W and lifted: 2,640 W of room unused for 435 s
    4, 5, 7, 10, // timelines that hold
};
// On the night with the heat pump limited by its power:
const std::vector<std::uint64_t> CONSUMPTION_SEEDS_POWER_LIMITED = {
    59,  // a car plugged in to a charge point left on at 16 A starts at 13 A: 8,970 W under 8,000 W
    67,  // the heat pump's limit lifted while it drew nothing: 1,000 W under 800 W when the heating starts
    73,  // room taken from the heat pump (2,500 W cut to 1,998 W) at the start for a car that is paused
    91,  // the same for a charge point without a car when the limit rises
    92,  // a refused current write, and the car switched on at 16 A beyond 8,200 W every other cycle
    376, // the heat pump's raised limit is refused, then lifted beside the car at 16 A: 13,540 W under 13,400 W
    80,  // a restart under 14,400 W switches the car charging at 11,040 W off and on again at 6 A
    56,  // a car switched on by hand kept at 4,140 W under 3,400 W for 30 s
    518, // a new pass raises the heat pump's limit and takes it back for the car: a raise shown counts no longer, or the
         // car is held off for 5 s with 4,140 W free
    1,   6, 8, 9, // timelines that hold
};
// Seeds of the feed-in family (each line: what the seed puts the feed-in limit through):
const std::vector<std::uint64_t> FEED_IN_SEEDS = {
    7,   // the start under 3,200 W with 5,703 W fed in; a restart
    8,   // the start, a restart under 2,600 W, a dropped connection
    11,  // the start under 2,400 W
    12,  // the limit switched on mid-run at 2,200 W; a dropped connection
    13,  // lppValue reading 99,999 W under 3,600 W
    14,  // the same under 500 W
    2,   // the sun out again under 2,100 W
    66,  // the surplus distribution switches a load on and the heating rod from 3,000 W off under a held inverter
    114, // it lowers the rod some 70 W a cycle for an empty battery, the export a few watts below the limit
    1,   // it sets the heat pump Standard and the rod off in one cycle
    301, // the heat pump stepped down from High to its default level under 200 W
    183, // it switches the rod off for a load in the cycle the inverter begins to refuse its production limit
    59,  // the limit lowered to 100 W while the inverter refuses its production limit
    188, // a dropped connection while the inverter refuses its production limit
};

// Seeds with what the model of one count must hold (each line: what the build before it did there).
const std::vector<std::uint64_t> CONSUMPTION_SEEDS_OF_THE_COUNT = {
    29,   // lppValue glitched while no feed-in limit is in force, the LPC lowered meanwhile: 400 W above for 91 s
    41,   // the SG-Ready heat pump draws 2,000 W at Low (its mean 500 W): 700 W above for 22 s under 1,300 W
    12,   // a car on one phase held at 6 A with 2,760 W free
    14,   // a car held at 7 A with 709 W free, the heat pump at 300 W
    30,   // the heat pump held at nothing beside a car whose ampere steps leave it 531 W
    416,  // a level refused while the heat pump was at Off started its dwell again: Off held with 6,633 W free
    2454, // the heat pump seen at 2,000 W at Low in the cycle it was set Off: the daemon knows that draw, and keeps Off
    922,  // the heating rod's limit left at all the room while it drew nothing: the heat pump held at Off beside it
    3838, // the heat pump's limit lowered from 1,701 W to 1,683 W under 1,700 W, less than its write step: not written
    2537, // a car the limit stopped kept all the room in its 20 s wait: the heat pump held at 0 W, 315 W left beside
          // the car's start
    1671, // a heat pump refusing its limit kept a lowering to 0 W after the car's switch-off met the excess: cut from
          // 1,963 W to nothing as the refusal ended, with 1,304 W of room
    3112, // the same with no room to spare beside it: cut from 800 W to nothing
    4976, // a limit refused as a pass starts, switched on over one of 1,719 W left from earlier: 2,500 W cut to 1,719 W
};
const std::vector<std::uint64_t> FEED_IN_SEEDS_OF_THE_COUNT = {
    13, // lpcValue glitched while no consumption limit is in force, the LPP lowered to 900 W meanwhile: 597 W above for
        // 92 s
    26, // lpcValue glitched for 340 s, the sun out again meanwhile under a lowered LPP: 126 W above for 21 s
};
// Seeds that draw from both tables (each line: what the build before it did there).
const std::vector<std::uint64_t> BOTH_LIMITS_SEEDS = {
    809, // a switch-on the hub refused, for a charge point with no car plugged in, counted at 11,040 W as the LPC came
         // on: the heat pump set Off from 2,000 W with 168 W to spare
    735, // a car started into room the heat pump and the rod gave up, under a feed-in limit of 600 W that cut the PV by
         // the export they left in the cycle the car was switched on: 496 W above the LPC of 2,600 W, the car cut again
    1101, // the same under 3,300 W and 100 W: 236 W above; later a refused switch-on while the export waits for it
    1466, // the same under 1,400 W and 1,800 W: 508 W above
    1989, // the same under 3,300 W and 0 W: 390 W above
    1074, // holds; the charge point shows the car's current (16 A to 6 A) a cycle before the car is switched on
    4032, // the LPC on at 7,200 W after a glitch of the limit that is off: the heat pump at level 3 drawing 1,000 W set
          // Off (level 2 had been seen at 2,000 W) with 5,277 W to spare under the set-point
    4288, // the sun out under an LPC of 2,900 W and an LPP of 500 W: the car raised from 8 to 14 A into the new
          // production in the cycle in which the feed-in limit curtailed it: 295 W above the LPC, and 985 W later
};

// Seeds against a hub that carries every write out 1.5 to 3 s after it answered it.
struct SlowHubSeed {
    TimelineFamily family;
    std::uint64_t seed;
};
const std::vector<SlowHubSeed> SLOW_HUB_SEEDS = {
    // On the night with the heat pump limited by its power.
    {TimelineFamily::Consumption, 89},  // the heat pump's limit switched on before the hub carried its value out: held
                                        // at the limit left from earlier (0 W) while it drew 2,500 W within a limit of
                                        // 4,800 W; again later (3,000 W held at 612 W)
    {TimelineFamily::Consumption, 111}, // the same at a new pass's first cycle after a dropped connection: 2,500 W held
                                        // at 0 W under 13,500 W
    {TimelineFamily::Consumption, 135}, // and under 17,000 W while the car charged: 2,500 W held at 1,305 W
    {TimelineFamily::Consumption, 12}, // a car about to start kept the room of its start when the LPC fell to 2,400 W
                                       // and the heat pump was lowered for it: switched on before the heat pump showed
                                       // its lower limit, 372 W above the LPC
    {TimelineFamily::Consumption, 191}, // a restart under an LPC lowered to 7,500 W: the car was let start at the 10 A
                                        // the pass's first cycle left it before the heat pump showed its limit of 0 W,
                                        // 200 W above
    {TimelineFamily::Consumption, 275}, // a new pass raised the heat pump's limit from 1,602 to 3,000 W and took the room
                                        // back for the car a cycle later, before the hub had carried the raise out:
                                        // counted at 1,602 W, the raise landed beside the car, 840 W above
    {TimelineFamily::Consumption, 353}, // the heat pump's limit switched off under a raised LPC, counted at the 1,905 W it
                                        // showed until the hub carried the switch-off out: the car raised into that
                                        // room, and the heat pump limited again to 1,905 W while it wanted 2,500 W
    {TimelineFamily::Consumption, 514}, // the LPC raised to 1,400 W and back to 800 W half a second later: the lower
                                        // limit meant to overtake the heat pump's raise on its way was not sent, as the
                                        // heat pump still showed it; the raise landed, 586 W above for 1.5 s
    // On the night with the SG-Ready heat pump: a dropped connection ends the pass while the car charges on for the next
    // one and the limit holds the heat pump off.
    {TimelineFamily::Consumption, 208}, // handed back to "Low" at the pass's end: 500 W beside the car, 280 W above the
                                        // LPC of 3,900 W for 1 s until the next pass set it off again
    {TimelineFamily::Consumption, 731}, // the same, 0.5 s above
    {TimelineFamily::Consumption, 432}, // the car off as the connection dropped: the heat pump handed back to "Low" from
                                        // the "Off" the limit held it at, and the next pass, started before the hub
                                        // carried that out, took it at "Off": as "Low" landed it was set "Off" again
                                        // with 1,920 W to spare under the LPC of 8,000 W
    {TimelineFamily::Consumption, 957}, // the LPC fell to 1,100 W while the heat pump's "Low" was on its way: "Off" was
                                        // not written while it still showed "Off"; "Low" landed, 100 W above
    // Under both limits at night: the connection drops while the car charges on a switch-on by hand (its controller
    // had no session: it had found the car full) and the limit holds the heat pump off.
    {TimelineFamily::All, 556}, // the car switched off by the hand-back and on again by the next pass within a second,
                                // the heat pump handed back to "Low" beside it: 480 W above the LPC of 1,400 W for 1 s
    // On the sunny day under both limits: the car is raised an ampere or two at a time into the room the production
    // makes as the production limit is raised, each raise carried out seconds after it was written.
    {TimelineFamily::All, 698}, // judged starved with the room its raise on its way was to take counted as free
    {TimelineFamily::All, 822}, // the heat pump set "Off" for the car's raise to 10 A on its way, judged needless with
                                // the car counted at the 6 A it showed
    // The same day: the household switches the charging car off by hand and its controller switches it on again at
    // once; the export the car gave up was cut from the PV before the switch-on landed, and the car drew it from the grid.
    {TimelineFamily::All, 39}, // a car at 15 A on three phases: 1,732 W above the LPC of 3,500 W for 1 s
    {TimelineFamily::All, 5},  // a car at 16 A on one phase, the heating rod raised into its export: 504 W above 2,600 W
    {TimelineFamily::All, 467}, // the same as a car plugged in starts: its export cut before its switch-on landed,
                                // 1,132 W above the LPC of 1,900 W for 3 s
    // The same day as a pass starts under the LPC: the surplus control raises the heating rod a step a cycle while the
    // car is let start and raised; each raise of the rod lands seconds after it was written.
    {TimelineFamily::All, 612}, // the car raised to 14 A with the rod counted at the 1,000 W it showed, its raises to
                                // 1,871 W on their way: 179 W above the LPC of 4,200 W for 1 s
    {TimelineFamily::All, 913}, // the same with the rod's raises to 2,000 W: 8 W above the LPC of 6,200 W for 2.5 s
    // The same day as a pass starts under both limits: the car is let start while the feed-in limit cuts the export
    // the heating rod's raises and the car's start are to take; its current and switch-on take two hub delays.
    {TimelineFamily::All, 220}, // the start's hold of its export lapsed a second after it was let, before the switch-on
                                // was written, and the PV was cut to 2,929 W beneath it: 711 W above the LPC of
                                // 3,500 W for 1.5 s
    // On the sunny day under the feed-in limit: the production limit is raised a step a cycle into the room measured, each
    // raise landing seconds after it was written.
    {TimelineFamily::FeedIn, 460},  // the LPP fell from 1,000 to 400 W with two raises on their way: they landed above
                                    // it, 27 W for 1 s
    {TimelineFamily::FeedIn, 1558}, // the LPP fell to 900 W with a raise on its way, which was written again meanwhile
                                    // as the export measured was within the new limit: 41 W above for 0.5 s
    {TimelineFamily::All, 921},     // raised into the room of a heat pump whose "Off" was on its way: 17 W above the LPP
                                    // of 800 W as it landed
    // On the sunny day: a consumer lowered under the feed-in limit gives its draw to the export only once the hub
    // carries the write out, and the tier's answer comes as late again.
    {TimelineFamily::FeedIn, 56}, // a new pass sets the heat pump from "Standard" to "Low" (written once, at the
                                  // written values' pace): 300 W more export from 3 s after the write
    {TimelineFamily::FeedIn, 79}, // the same after a dropped connection, from 2,000 W at "Standard": 1,220 W above the
                                  // LPP of 1,800 W for 1 s at the end of what the judge allowed
    // Writes on their way as a pass ends or begins: the hub carries out what the ending pass wrote (its hand-backs) in
    // the next one, which took each device at what it showed.
    {TimelineFamily::All, 1586}, // at night the connection drops as the LPC falls to 5,100 W: the heat pump handed back
                                 // to "Low" from "Off", the next pass counted it at "Off" and let the car on at 7 A
                                 // beside it, 930 W above once "Low" landed
    {TimelineFamily::All, 618},  // on the sunny day the heat pump's own controller lowers its level: the production
                                 // limit raised into the export its lower level was to give, 1.5 s above the LPP
    {TimelineFamily::All, 1561}, // a pass starts under both limits: the heating rod taken under control, its set-point
                                 // counted only once it showed the control, and the car raised into that room, 181 W
                                 // above the LPC of 5,200 W for 1 s
    {TimelineFamily::Consumption, 1710}, // the car unplugged and plugged in again: the heat pump's limit switched off
                                         // and on again before the hub carried the switch-off out; the switch-on was
                                         // not written as the heat pump still showed it, and the switch-off was no
                                         // longer counted: the car let start, 740 W above the LPC of 5,900 W
    {TimelineFamily::Consumption, 1604}, // the judge: the heat pump judged starved of the room the car's start held
                                         // while its switch-on was on its way (the car stopped by the limit, paused
                                         // at its own charge limit)
    {TimelineFamily::Consumption, 1970}, // the same for a car the household had switched off by hand, which the daemon
                                         // switches on again for a new session
    {TimelineFamily::Consumption, 2989}, // the household switches the charging car off by hand as the LPC falls to
                                         // 7,100 W, the heat pump's "Off" on its way: switched on again at once at the
                                         // 9 A it showed rather than as a start into the room free now (7 A); the
                                         // switch-on landed before "Off", 1,110 W above
    {TimelineFamily::All, 79}, // the judge: the heating rod's hand-back to its thermostat at a dropped connection, landing
                               // in the next pass, gave 460 W of export under an LPP of 0 W with no allowance, as a
                               // lowering in a cycle has
    {TimelineFamily::All, 2361}, // the LPP comes on at 3,200 W under an LPC of 2,600 W while the car charges: the
                                 // production limit's switch-on landed before its value and held the PV at the lower
                                 // limit left from an earlier LPP, 1,655 W above the LPC for 0.5 s
    {TimelineFamily::All, 2855}, // the LPC lifted the heat pump back to "Low" while its "Off" was on its way, and took
                                 // the room again for the car: as the stale "Low" it still showed matched the write,
                                 // "Low" was forgotten, not overtaken once "Off" landed, and the car raised beside it:
                                 // 984 W above the LPC of 4,600 W when "Low" landed
    {TimelineFamily::All, 2031}, // a car the LPC stopped for 2 W of excess was switched on again the next cycle, its
                                 // switch-off still on its way, as the production rose: off and on five times in five
                                 // seconds, 63 W above for 1 s; the judge counts a switch-off written again while the
                                 // first is on its way as the one lowering
    {TimelineFamily::All, 2950}, // a pass starts under both limits, the production limit cut step by step: the car was
                                 // raised into the production of a limit the inverter was to show after a lower one
                                 // on its way, 141 W above the LPC of 8,900 W as the production dipped to that one
    {TimelineFamily::All, 1283}, // the judge: the car unplugged and plugged in again within 0.5 s; the PV cut for the
                                 // unplugging on its way, the LPC lowered the car from 8 to 6 A for the production that
                                 // cut takes off, judged needless on the production the inverter still showed
    {TimelineFamily::All, 857},  // a car whose start needs more than the LPC and the LPP leave together: the heat pump
                                 // set "Off" for it, the export held for its start, and the production cut by the
                                 // whole of the LPC's room (rounded down a watt more), which took the start again;
                                 // the export held was cut a hub delay late, 854 W above the LPP of 1,000 W. The
                                 // judge: export held for a start whose current or switch-on is on its way counts up
                                 // to the car's start power
    {TimelineFamily::All, 2162}, // the judge: the same hold as a pass starts, 465 W above the LPP of 1,000 W
    {TimelineFamily::All, 2466}, // the judge: the heat pump lowered from "Standard" to "Low" as the LPC fell to
                                 // 5,000 W, drawing at "Low" the 2,000 W it drew at "Standard" (more than it was known to
                                 // draw there); set "Off" once it showed that, 578 W above for 1 s with no allowance, as
                                 // a heat pump raised into such a level has
};

class LimitTimelineConsumption : public ::testing::TestWithParam<std::uint64_t> {};
class LimitTimelineFeedIn : public ::testing::TestWithParam<std::uint64_t> {};
class LimitTimelineBoth : public ::testing::TestWithParam<std::uint64_t> {};

std::string seed_name(const ::testing::TestParamInfo<std::uint64_t> &info) {
    return "seed" + std::to_string(info.param);
}

} // namespace

// The consumption limit holds but for the cycles the limit tier's steps need after an outside change, no device is
// lowered below its draw while the limit had room for it nor held below what it wants while the limit leaves room for
// it, the charge point is never switched on beyond the limit and its relay does not flap.
TEST_P(LimitTimelineConsumption, TheLimitHoldsAndNothingIsLoweredNeedlessly) {
    const auto result = run_timeline(make_timeline(GetParam(), TimelineFamily::Consumption));
    std::printf("[ timeline ] %s (%.1f s)\n", result.summary().c_str(), result.wall_s);
    EXPECT_TRUE(result.passed()) << result.report();
}

INSTANTIATE_TEST_SUITE_P(NightSgReady, LimitTimelineConsumption, ::testing::ValuesIn(CONSUMPTION_SEEDS_SG_READY),
                         seed_name);
INSTANTIATE_TEST_SUITE_P(NightPowerLimited, LimitTimelineConsumption,
                         ::testing::ValuesIn(CONSUMPTION_SEEDS_POWER_LIMITED), seed_name);
INSTANTIATE_TEST_SUITE_P(OneCount, LimitTimelineConsumption, ::testing::ValuesIn(CONSUMPTION_SEEDS_OF_THE_COUNT),
                         seed_name);

// The same against a slow hub: each step may take as many cycles more as the hub takes to carry a write out.
class LimitTimelineSlowHub : public ::testing::TestWithParam<SlowHubSeed> {};

TEST_P(LimitTimelineSlowHub, TheLimitsHoldAndNothingIsLoweredNeedlessly) {
    auto timeline = make_timeline(GetParam().seed, GetParam().family);
    timeline.slow_hub_min_s = 1.5;
    timeline.slow_hub_max_s = 3.0;
    const auto result = run_timeline(timeline);
    std::printf("[ timeline ] %s (%.1f s)\n", result.summary().c_str(), result.wall_s);
    EXPECT_TRUE(result.passed()) << result.report();
}

INSTANTIATE_TEST_SUITE_P(Seeds, LimitTimelineSlowHub, ::testing::ValuesIn(SLOW_HUB_SEEDS),
                         [](const ::testing::TestParamInfo<SlowHubSeed> &info) {
                             return quellis::sim::family_name(info.param.family) + "Seed" +
                                    std::to_string(info.param.seed);
                         });

// The export stays within the feed-in limit but for the cycles the tier's steps need after an outside change, and the
// production limit is never lifted while the feed-in limit is in force.
TEST_P(LimitTimelineFeedIn, TheExportStaysWithinTheLimit) {
    const auto result = run_timeline(make_timeline(GetParam(), TimelineFamily::FeedIn));
    std::printf("[ timeline ] %s (%.1f s)\n", result.summary().c_str(), result.wall_s);
    EXPECT_TRUE(result.passed()) << result.report();
}

INSTANTIATE_TEST_SUITE_P(SunnyDay, LimitTimelineFeedIn, ::testing::ValuesIn(FEED_IN_SEEDS), seed_name);
INSTANTIATE_TEST_SUITE_P(OneCount, LimitTimelineFeedIn, ::testing::ValuesIn(FEED_IN_SEEDS_OF_THE_COUNT), seed_name);

// Both limits on the same timeline: each holds as above, and nothing is lowered needlessly.
TEST_P(LimitTimelineBoth, BothLimitsHold) {
    const auto result = run_timeline(make_timeline(GetParam(), TimelineFamily::All));
    std::printf("[ timeline ] %s (%.1f s)\n", result.summary().c_str(), result.wall_s);
    EXPECT_TRUE(result.passed()) << result.report();
}

INSTANTIATE_TEST_SUITE_P(OneCount, LimitTimelineBoth, ::testing::ValuesIn(BOTH_LIMITS_SEEDS), seed_name);

// A seed alone makes its timeline: the same events at the same times on every call, and over a few hundred seeds
// every entry of each family's table is drawn, on each of its households.
TEST(LimitTimelineDrawing, ASeedMakesOneTimelineAndTheTablesAreDrawnWhole) {
    EXPECT_EQ(describe(make_timeline(17, TimelineFamily::All)), describe(make_timeline(17, TimelineFamily::All)));
    EXPECT_NE(describe(make_timeline(17, TimelineFamily::All)), describe(make_timeline(18, TimelineFamily::All)));

    struct Family {
        TimelineFamily family;
        std::set<TimelineEventKind> expected;
        std::set<TimelineHousehold> households;
    };
    using K = TimelineEventKind;
    const std::set<K> common = {K::CarPlugIn, K::CarUnplug, K::CarPause, K::CarResume, K::RefuseWrites,
                                K::Drop,      K::Restart,   K::HandOn,   K::HandOff};
    std::set<K> consumption = common, feed_in = common, all;
    consumption.insert({K::LpcOn, K::LpcOff, K::LpcRaise, K::LpcLower, K::LpcGlitch, K::HeatingDemand,
                        K::OffLimitGlitch, K::HeatPumpDraw});
    feed_in.insert({K::LppOn, K::LppOff, K::LppRaise, K::LppLower, K::LppGlitch, K::Clouds, K::Sun, K::BatteryFull,
                    K::BatteryEmpty, K::OffLimitGlitch, K::HeatPumpDraw});
    all = consumption;
    all.insert(feed_in.begin(), feed_in.end());
    const Family families[] = {
        {TimelineFamily::Consumption,
         consumption,
         {TimelineHousehold::NightSgReady, TimelineHousehold::NightPowerLimited}},
        {TimelineFamily::FeedIn, feed_in, {TimelineHousehold::SunnyDay}},
        {TimelineFamily::All,
         all,
         {TimelineHousehold::NightSgReady, TimelineHousehold::NightPowerLimited, TimelineHousehold::SunnyDay}},
    };
    for (const auto &f : families) {
        std::set<K> drawn;
        std::set<TimelineHousehold> households;
        for (std::uint64_t seed = 1; seed <= 300; ++seed) {
            const auto t = make_timeline(seed, f.family);
            households.insert(t.household);
            double last_s = 0;
            for (const auto &e : t.events) {
                drawn.insert(e.kind);
                EXPECT_GE(e.at_s, last_s) << "in time order";
                EXPECT_LT(e.at_s, t.duration_s);
                last_s = e.at_s;
            }
            EXPECT_GE(t.duration_s, 20 * 60.0);
            EXPECT_LE(t.duration_s, 40 * 60.0);
        }
        EXPECT_EQ(drawn, f.expected) << quellis::sim::family_name(f.family);
        EXPECT_EQ(households, f.households) << quellis::sim::family_name(f.family);
    }
}

} // namespace limit_timeline_test
} // namespace

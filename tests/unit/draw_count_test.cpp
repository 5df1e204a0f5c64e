// What a controllable device may draw without a further command, by its kind and the states it shows, and the room
// and excess a count of them leaves under a set-point.
#include "quellis/power_flow_manager/draw_count.hpp"

#include "quellis/devices/battery.hpp"
#include "quellis/devices/charge_point.hpp"
#include "quellis/devices/heat_pump.hpp"
#include "quellis/devices/heating_rod.hpp"
#include "quellis/platform/clock.hpp"
#include "support/device_bench.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {
namespace draw_count_test {

using namespace quellis;
using namespace quellis::devices;
using quellis::pfm::device_draw;
using quellis::pfm::DeviceDraw;
using quellis::pfm::DrawCount;
using quellis::pfm::SgReadyLevelPowers;
using quellis::testing::DeviceBench;

Json ranged(Json value, Json lo, Json hi) {
    return Json{{"value", std::move(value)}, {"minValue", std::move(lo)}, {"maxValue", std::move(hi)}};
}

const SgReadyLevelPowers LEVELS{0, 0, 500, 1500, 3000};

struct Case {
    const char *what;
    const char *kind; // "cp", "sg", "hp", "rod", "battery"
    std::vector<std::string> interfaces;
    Json states;
    double drawn_w;
    double may_draw_w;
};

Json charge_point(bool on, long long current_a, long long phases, long long power_w) {
    return {{"power", on},
            {"maxChargingCurrent", ranged(current_a, 6, 16)},
            {"pluggedIn", true},
            {"charging", power_w > 100},
            {"phaseCount", ranged(phases, 0, 3)},
            {"currentPower", power_w}};
}

TEST(DrawCount, EachKindMayDrawWhatItShowsAsCommandedOrWhatItDrawsWhereMore) {
    const std::vector<std::string> cp_ifs{"evcharger", "smartmeterconsumer"};
    const std::vector<std::string> sg_ifs{"heatpump", "smartgridheatpump", "smartmeterconsumer"};
    const std::vector<std::string> hp_ifs{"heatpump", "limitableconsumer", "smartmeterconsumer"};
    const std::vector<std::string> rod_ifs{"heatingrod", "smartmeterconsumer"};
    const std::vector<std::string> bat_ifs{"battery", "limitableconsumer"};
    const Json rod_base = {{"totalEnergyConsumed", 0.0}, {"powerSetpointConsumer", ranged(0, 0, 3000)}};
    auto rod = [&](bool controlled, long long setpoint, double power) {
        Json s = rod_base;
        s["activateControlConsumer"] = controlled;
        s["powerSetpointConsumer"] = ranged(setpoint, 0, 3000);
        s["currentPower"] = power;
        return s;
    };
    auto battery = [](double power, std::optional<bool> forced, double force_w) {
        Json s = {{"currentPower", power},
                  {"capacity", 10.0},
                  {"batteryCritical", false},
                  {"batteryLevel", ranged(50, 0, 100)}};
        if (forced) {
            s["enableForcePower"] = *forced;
            s["forcePower"] = ranged(force_w, -5000.0, 5000.0);
        }
        return s;
    };
    const Case cases[] = {
        {"charge point on at 6 A, the car drawing nothing", "cp", cp_ifs, charge_point(true, 6, 3, 0), 0, 4140},
        {"charge point on at 16 A on one phase", "cp", cp_ifs, charge_point(true, 16, 1, 3680), 3680, 3680},
        {"charge point on, reporting no phases while idle: those it offers", "cp", cp_ifs, charge_point(true, 6, 0, 0),
         0, 4140},
        {"charge point off, whatever current it holds", "cp", cp_ifs, charge_point(false, 16, 3, 0), 0, 0},
        {"SG-Ready at the hub's Low: its level 2",
         "sg",
         sg_ifs,
         {{"sgReadyMode", "Low"}, {"currentPower", 400.0}},
         400,
         500},
        {"SG-Ready at the hub's High, drawing more than rated",
         "sg",
         sg_ifs,
         {{"sgReadyMode", "High"}, {"currentPower", 3200.0}},
         3200,
         3200},
        {"SG-Ready at Off", "sg", sg_ifs, {{"sgReadyMode", "Off"}, {"currentPower", 0.0}}, 0, 0},
        {"SG-Ready at a level it does not report: rated", "sg", sg_ifs, {{"currentPower", 0.0}}, 0, 3000},
        {"heat pump showing an active limit",
         "hp",
         hp_ifs,
         {{"currentPower", 900.0}, {"activateLpc", true}, {"powerLimitConsumer", ranged(1200.0, 0, 3000.0)}},
         900,
         1200},
        {"heat pump whose limit is not active: rated",
         "hp",
         hp_ifs,
         {{"currentPower", 900.0}, {"activateLpc", false}, {"powerLimitConsumer", ranged(1200.0, 0, 3000.0)}},
         900,
         3000},
        {"rod under outside control", "rod", rod_ifs, rod(true, 1500, 1400.0), 1400, 1500},
        {"rod on its own thermostat: what it draws", "rod", rod_ifs, rod(false, 0, 2800.0), 2800, 2800},
        {"battery charging", "battery", bat_ifs, battery(1200.0, std::nullopt, 0), 1200, 1200},
        {"battery discharging: nothing", "battery", bat_ifs, battery(-800.0, std::nullopt, 0), -800, 0},
        {"battery forced to charge more than it does", "battery", bat_ifs, battery(100.0, true, 2500.0), 100, 2500},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        DeviceBench bench;
        bench.things.add_thing("d", "class-d", c.interfaces);
        bench.set_states("d", c.states);
        std::shared_ptr<BaseDevice> device;
        const std::string kind = c.kind;
        if (kind == "cp")
            device = bench.add<ChargePoint>("d");
        else if (kind == "sg" || kind == "hp")
            device = bench.add<HeatPump>("d");
        else if (kind == "rod")
            device = bench.add<HeatingRod>("d");
        else
            device = bench.add<Battery>("d");
        bench.refresh();
        const DeviceDraw draw = device_draw(*device, 3000.0, LEVELS);
        EXPECT_DOUBLE_EQ(draw.drawn_w, c.drawn_w);
        EXPECT_DOUBLE_EQ(draw.may_draw_w, c.may_draw_w);
    }
}

// A write the hub has answered and the device has yet to show is drawn the moment the hub carries it out: a higher
// SG-Ready level counts at its power, a switch-off, a release to the thermostat or a lower level is export to come.
// A write of the pass before (its clean-up's hand-back, parked) counts for the next pass's device of the same thing.
TEST(DrawCount, WritesOnTheirWayCountAsTheyWillBeDrawn) {
    const auto fake = std::make_shared<FakeClock>(1'800'000'000.0);
    ScopedClock clock(fake);
    devices::forget_writes_on_their_way();
    const std::vector<std::string> sg_ifs{"heatpump", "smartgridheatpump", "smartmeterconsumer"};
    const std::vector<std::string> rod_ifs{"heatingrod", "smartmeterconsumer"};
    struct Step {
        const char *what;
        const char *kind;
        Json states;
        std::function<void(BaseDevice &)> write;
        double may_draw_w; // device_draw's, with the write on its way
        double falling_w;  // draw_falling_w's
        double shown_w;    // device_draw's once the write has had its time to show
    };
    const Json rod_on = {{"totalEnergyConsumed", 0.0},
                         {"activateControlConsumer", true},
                         {"powerSetpointConsumer", ranged(1500, 0, 3000)},
                         {"currentPower", 1400.0}};
    const Step steps[] = {
        {"SG-Ready at Off with Low on its way: its level 2", "sg", {{"sgReadyMode", "Off"}, {"currentPower", 0.0}},
         [](BaseDevice &d) { static_cast<HeatPump &>(d).set_sg_ready_state("Low"); }, 500, 0, 0},
        {"SG-Ready at Standard with Off on its way: what it draws is to come off", "sg",
         {{"sgReadyMode", "Standard"}, {"currentPower", 1600.0}},
         [](BaseDevice &d) { static_cast<HeatPump &>(d).set_sg_ready_state("Off"); }, 1600, 1600, 1600},
        {"SG-Ready at High with Low on its way: down to level 2's power", "sg",
         {{"sgReadyMode", "High"}, {"currentPower", 3100.0}},
         [](BaseDevice &d) { static_cast<HeatPump &>(d).set_sg_ready_state("Low"); }, 3100, 2600, 3100},
        {"rod released to its thermostat", "rod", rod_on,
         [](BaseDevice &d) { static_cast<HeatingRod &>(d).set_external_control(false); }, 1500, 1400, 1500},
        {"rod given a lower set-point", "rod", rod_on,
         [](BaseDevice &d) { static_cast<HeatingRod &>(d).set_heating_power(600); }, 1500, 800, 1500},
    };
    const auto make = [](DeviceBench &bench, const std::string &kind) -> std::shared_ptr<BaseDevice> {
        if (kind == "sg")
            return bench.add<HeatPump>("d");
        return bench.add<HeatingRod>("d");
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.what);
        DeviceBench bench;
        bench.things.add_thing("d", "class-d", std::string(step.kind) == "sg" ? sg_ifs : rod_ifs);
        bench.set_states("d", step.states);
        auto device = make(bench, step.kind);
        bench.refresh();
        step.write(*device);
        // The bench's hub answers a write and shows it only when told: the device still shows what it showed.
        bench.refresh();
        EXPECT_DOUBLE_EQ(device_draw(*device, 3000.0, LEVELS).may_draw_w, step.may_draw_w);
        EXPECT_DOUBLE_EQ(pfm::draw_falling_w(*device, LEVELS), step.falling_w);

        // The pass ends with the write on its way: the next pass's device of the thing counts it as well.
        devices::park_writes_on_their_way({{"d", device->writes_on_their_way()}});
        DeviceBench next;
        next.things.add_thing("d", "class-d", std::string(step.kind) == "sg" ? sg_ifs : rod_ifs);
        next.set_states("d", step.states);
        auto taken_over = make(next, step.kind);
        next.refresh();
        EXPECT_DOUBLE_EQ(device_draw(*taken_over, 3000.0, LEVELS).may_draw_w, step.may_draw_w);
        EXPECT_DOUBLE_EQ(pfm::draw_falling_w(*taken_over, LEVELS), step.falling_w);

        // Once its time to show is over the device is taken at what it shows.
        fake->advance(BaseDevice::WRITE_SHOWN_WITHIN_S);
        EXPECT_DOUBLE_EQ(device_draw(*taken_over, 3000.0, LEVELS).may_draw_w, step.shown_w);
        EXPECT_DOUBLE_EQ(pfm::draw_falling_w(*taken_over, LEVELS), 0.0);
        devices::forget_writes_on_their_way();
    }
}

// A hub carries the writes of one state out in the order they were written: a device that shows a value written again
// after another shows its old state, and the other value lands first. Each is counted until the device shows it.
TEST(DrawCount, WritesOfOneStateCountUntilShownInTheOrderWritten) {
    const auto fake = std::make_shared<FakeClock>(1'800'000'000.0);
    ScopedClock clock(fake);
    devices::forget_writes_on_their_way();
    DeviceBench bench;
    bench.things.add_thing("hp", "class-hp", {"heatpump", "smartgridheatpump", "smartmeterconsumer"});
    bench.set_states("hp", {{"sgReadyMode", "Off"}, {"currentPower", 0.0}});
    auto hp = bench.add<HeatPump>("hp");
    bench.refresh();
    // Raised to Low, and set Off again before Low landed: the heat pump still shows Off, Low lands all the same.
    hp->set_sg_ready_state("Low");
    fake->advance(0.5);
    hp->set_sg_ready_state("Off");
    bench.refresh();
    EXPECT_EQ(hp->values_on_their_way(hp->states()->sgReadyMode->stateTypeId), (std::vector<Json>{"Low", "Off"}));
    EXPECT_EQ(hp->sg_ready_level_on_its_way(), SGReady::Off);
    EXPECT_DOUBLE_EQ(device_draw(*hp, 3000.0, LEVELS).may_draw_w, 500);
    // Low lands: Off is still to come, and what Low draws with it.
    bench.set_states("hp", {{"sgReadyMode", "Low"}, {"currentPower", 500.0}});
    bench.refresh();
    EXPECT_EQ(hp->values_on_their_way(hp->states()->sgReadyMode->stateTypeId), (std::vector<Json>{"Off"}));
    EXPECT_DOUBLE_EQ(device_draw(*hp, 3000.0, LEVELS).may_draw_w, 500);
    EXPECT_DOUBLE_EQ(pfm::draw_falling_w(*hp, LEVELS), 500);
    // Off lands: nothing is on its way.
    bench.set_states("hp", {{"sgReadyMode", "Off"}, {"currentPower", 0.0}});
    bench.refresh();
    EXPECT_FALSE(hp->value_on_its_way(hp->states()->sgReadyMode->stateTypeId));
    EXPECT_DOUBLE_EQ(device_draw(*hp, 3000.0, LEVELS).may_draw_w, 0);

    // Each write has its own time to show: the older one lapses first.
    hp->set_sg_ready_state("High");
    fake->advance(BaseDevice::WRITE_SHOWN_WITHIN_S - 1);
    hp->set_sg_ready_state("Off");
    bench.refresh();
    EXPECT_DOUBLE_EQ(device_draw(*hp, 3000.0, LEVELS).may_draw_w, 3000);
    fake->advance(1);
    EXPECT_EQ(hp->values_on_their_way(hp->states()->sgReadyMode->stateTypeId), (std::vector<Json>{"Off"}));
    EXPECT_DOUBLE_EQ(device_draw(*hp, 3000.0, LEVELS).may_draw_w, 0);
    devices::forget_writes_on_their_way();
}

TEST(DrawCount, RoomIsTheSetPointLessWhatEveryDeviceHoldsAndALoweredLimitCountsOnceShown) {
    DrawCount count;
    // A heat pump at its limit, a car switched on at 6 A but not drawing, a rod whose limit allows more than it draws.
    count.add("hp", {2500, 2500}, 2500);
    count.add("cp", {0, 4140}, 4140);
    count.add("rod", {0, 0}, 1000);
    EXPECT_DOUBLE_EQ(count.room_w(9000), 9000 - 2500 - 4140 - 1000);
    EXPECT_DOUBLE_EQ(count.excess_w(4158), 2500 + 4140 + 1000 - 4158.0);

    // The heat pump's limit lowered in this cycle: expected to draw no more than it once it shows it, but its room is
    // not free before.
    count.allow("hp", 18);
    EXPECT_DOUBLE_EQ(count.find("hp")->expected_w(), 18);
    EXPECT_DOUBLE_EQ(count.find("hp")->held_w(), 2500);
    EXPECT_DOUBLE_EQ(count.room_w(9000), 9000 - 2500 - 4140 - 1000);
    // A raise holds its room at once; a limit never allows less than nothing.
    count.allow("rod", 2000);
    EXPECT_DOUBLE_EQ(count.find("rod")->held_w(), 2000);
    count.allow("rod", -300);
    EXPECT_DOUBLE_EQ(count.find("rod")->allowed_w, 0);

    // Told a while ago and still not shown: counted at what it may draw. Within the tolerance it counts as shown.
    DrawCount later;
    later.add("hp", {2500, 2500}, 18, /*following=*/false);
    EXPECT_DOUBLE_EQ(later.find("hp")->expected_w(), 2500);
    later.add("hp", {2450, 2450}, 2400, /*following=*/false);
    EXPECT_DOUBLE_EQ(later.find("hp")->expected_w(), 2400);
    EXPECT_EQ(later.find("nothing"), nullptr);
}

} // namespace draw_count_test
} // namespace

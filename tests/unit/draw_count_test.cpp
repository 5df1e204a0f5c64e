// What a controllable device may draw without a further command, by its kind and the states it shows, and the room
// and excess a count of them leaves under a set-point.
#include "quellis/power_flow_manager/draw_count.hpp"

#include "quellis/devices/battery.hpp"
#include "quellis/devices/charge_point.hpp"
#include "quellis/devices/heat_pump.hpp"
#include "quellis/devices/heating_rod.hpp"
#include "support/device_bench.hpp"

#include <gtest/gtest.h>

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

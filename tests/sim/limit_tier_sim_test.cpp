// The limit tier over many cycles against the simulated household: each cycle re-reads the configuration,
// refreshes the devices and runs the limit tier, as the main loop does, with the fake clock moving 0.5 s per cycle.
//
// Open loop: the devices ignore their limits, so the walk is seen exactly as the limit tier computes it, step after
// step. Following: a stand-in for the device controllers applies each limit to the household the plain way (battery
// consumption limit, heating rod set-point, SG-Ready level, charging current, PV production limit), so the
// measured consumption and feed-in answer the limits and the loop settles.
#include "quellis/controllers/commanded_value.hpp"
#include "quellis/device_manager.hpp"
#include "quellis/devices/battery.hpp"
#include "quellis/devices/car.hpp"
#include "quellis/devices/charge_point.hpp"
#include "quellis/devices/energy_meter.hpp"
#include "quellis/devices/grid_support.hpp"
#include "quellis/devices/heat_pump.hpp"
#include "quellis/devices/heating_rod.hpp"
#include "quellis/devices/pv.hpp"
#include "quellis/devices/switch.hpp"
#include "quellis/hub_plugin_interface/tervalon_energy_config_handler.hpp"
#include "quellis/platform/clock.hpp"
#include "quellis/power_flow_manager/power_flow_constrains.hpp"
#include "sim/sim_hub.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {
namespace limit_tier_sim_test {

using namespace quellis;
using namespace quellis::devices;
using quellis::pfm::DeviceLimits;
using quellis::pfm::LimitTier;
using quellis::sim::SimHub;

namespace {

constexpr double WINTER_NIGHT = 1768510800.0; // 2026-01-15 22:00 CET: no PV
constexpr double SUMMER_NOON = 1782036000.0;  // 2026-06-21 12:00 CEST

struct LimitTierOnSimHub : ::testing::Test {
    std::shared_ptr<FakeClock> clock;
    std::unique_ptr<ScopedClock> guard;
    std::unique_ptr<SimHub> hub;
    std::unique_ptr<DeviceManager> manager;
    std::unique_ptr<TervalonEnergyConfigHandler> config;
    std::unique_ptr<LimitTier> tier;

    std::shared_ptr<GridSupport> gridop;
    std::shared_ptr<EnergyMeter> meter;
    std::shared_ptr<PV> pv;
    std::shared_ptr<Battery> battery;
    std::shared_ptr<HeatPump> heat_pump;
    std::shared_ptr<HeatingRod> rod;
    std::shared_ptr<ChargePoint> wallbox;

    // The full household with the battery, heat pump, heating rod and charge point configured as CLS (and the PV
    // inverter when asked), the battery standing still unless told otherwise.
    void start(double t0, bool pv_cls) {
        clock = std::make_shared<FakeClock>(t0);
        guard = std::make_unique<ScopedClock>(clock);
        hub = SimHub::from_scenario("full_household");
        const Json cls = {{"controllableLocalSystem", true}};
        hub->update_config_entry("batteryConfigurations", hub->id_of("battery"), cls);
        hub->update_config_entry("heatingConfigurations", hub->id_of("heatpump"), cls);
        hub->update_config_entry("heatingRodConfigurations", hub->id_of("heatingrod"), cls);
        hub->update_config_entry("chargingOptimizationConfigurations", hub->id_of("wallbox"), cls);
        hub->update_config_entry("pvConfigurations", hub->id_of("pv"), {{"controllableLocalSystem", pv_cls}});
        hub->set_param(hub->id_of("battery"), "selfConsumption", false);

        manager = std::make_unique<DeviceManager>(*hub);
        gridop = add<GridSupport>("gridop");
        meter = add<EnergyMeter>("grid");
        pv = add<PV>("pv");
        battery = add<Battery>("battery");
        heat_pump = add<HeatPump>("heatpump");
        rod = add<HeatingRod>("heatingrod");
        add<Switch>("switch_1");
        add<Switch>("switch_2");
        wallbox = add<ChargePoint>("wallbox");
        wallbox->assigned_car = add<Car>("car");
        config = std::make_unique<TervalonEnergyConfigHandler>(*hub);
        manager->update_devices();
        tier = std::make_unique<LimitTier>(*manager, gridop, meter, std::vector{pv}, *config);
    }
    // The limits the tier keeps for a device, as its controller receives them.
    template <class D> const DeviceLimits &limits(const std::shared_ptr<D> &device) const {
        return tier->limits_of(device->hub_thing_id);
    }
    template <class D> std::shared_ptr<D> add(const std::string &key) {
        auto device = std::make_shared<D>(hub->id_of(key));
        manager->add_device(device);
        return device;
    }

    enum class Follow { nothing, lpc, lpp };

    // One main-loop cycle of the limit tier's share, then the pause.
    void cycle(Follow follow = Follow::nothing) {
        config->update_all();
        manager->update_devices();
        tier->update_limits();
        if (follow == Follow::lpc)
            apply_lpc_limits();
        if (follow == Follow::lpp)
            apply_lpp_limits();
        hub->advance(0.5);
    }

    // What the controllers will do with the limits, in the plainest form.
    void apply_lpc_limits() {
        if (auto limit = limits(battery).lpc_power_limit_w) {
            battery->enable_power_limit_consumer(true);
            battery->set_max_charging_power(std::max(0.0, *limit));
        } else {
            battery->enable_power_limit_consumer(false);
        }
        rod->set_external_control(true);
        rod->set_heating_power(static_cast<long long>(std::min(3000.0, limits(rod).lpc_power_limit_w.value_or(3000))));
        // The heat pump wants SG-Ready level Standard (the hub's "Low") and gets at most its limit.
        int level = std::min(2, limits(heat_pump).lpc_sg_ready_limit.value_or(4));
        heat_pump->set_sg_ready_state(HeatPump::sg_ready2hubval.at(static_cast<SGReady>(level)));
        // Whole amperes on three phases; below the car's 6 A the charge point pauses.
        auto current = static_cast<int>(std::floor(limits(wallbox).lpc_power_limit_w.value_or(11040) / 690.0));
        if (current >= 6) {
            wallbox->set_power(true);
            wallbox->set_max_curr(std::min(current, 16));
        } else {
            wallbox->set_power(false);
        }
    }
    void apply_lpp_limits() {
        if (auto limit = limits(pv).lpp_power_limit_w)
            pv->set_max_production_power(*limit);
        else
            pv->enable_power_limit_producer(false);
    }

    void lpc(bool active, double value) {
        hub->set_state(gridop->hub_thing_id, "isLpcActive", active);
        hub->set_state(gridop->hub_thing_id, "lpcValue", value);
    }
    void lpp(bool active, double value) {
        hub->set_state(gridop->hub_thing_id, "isLppActive", active);
        hub->set_state(gridop->hub_thing_id, "lppValue", value);
    }
    // The CLS devices' consumption as the last refresh saw it.
    double cls_draw() const {
        return battery->states()->currentPower.value + rod->states()->currentPower.value +
               heat_pump->states()->currentPower->value + wallbox->states()->currentPower->value;
    }
    bool no_lpc_limits() const {
        return !limits(battery).lpc_power_limit_w && !limits(rod).lpc_power_limit_w &&
               !limits(heat_pump).lpc_sg_ready_limit && !limits(wallbox).lpc_power_limit_w;
    }
};

} // namespace

TEST_F(LimitTierOnSimHub, LpcOpenLoopTakesTheExcessOffInOneStepLowestPriorityFirst) {
    start(WINTER_NIGHT, false);
    hub->set_param(rod->hub_thing_id, "idlePowerW", 3000); // the rod heats on its own thermostat
    // The limit arrives while the tier runs: the walk from no limits at all.
    cycle();
    lpc(true, 4200);
    manager->update_devices();
    // Battery idle, rod 3000 W, heat pump 500 W at "Low", charge point 11040 W: 14540 W against a set-point of
    // 4158 W.
    ASSERT_NEAR(tier->_calculate_cls_consumption(), 14540, 1e-6);
    ASSERT_EQ(tier->prio_list, (std::vector<std::string>{battery->hub_thing_id, rod->hub_thing_id,
                                                         heat_pump->hub_thing_id, wallbox->hub_thing_id}));
    // One step takes the whole excess of what the devices may draw, from the lowest priority up: the battery to
    // nothing, the rod to nothing, the heat pump to Off, the charge point to what is left.
    cycle();
    EXPECT_EQ(limits(battery).lpc_power_limit_w, 0.0);
    EXPECT_EQ(limits(rod).lpc_power_limit_w, 0.0);
    EXPECT_EQ(limits(heat_pump).lpc_sg_ready_limit, 1);
    ASSERT_TRUE(limits(wallbox).lpc_power_limit_w);
    EXPECT_NEAR(*limits(wallbox).lpc_power_limit_w, 4158.0, 1e-6);

    // Nothing answers: while the devices have time to show their limits, nothing more is lowered; then one that has
    // not come down to what it was told is lowered further, to its least (the charge point: below the car's minimum,
    // off), and the devices at their least stay there.
    for (int i = 0; i < 10; ++i) {
        cycle();
        const bool shown_in_time = (i + 1) * 0.5 < controllers::CommandedValue<int>::RETRY_INTERVAL_S;
        EXPECT_EQ(limits(battery).lpc_power_limit_w, 0.0) << "cycle " << i;
        EXPECT_EQ(limits(rod).lpc_power_limit_w, 0.0) << "cycle " << i;
        EXPECT_EQ(limits(heat_pump).lpc_sg_ready_limit, 1) << "cycle " << i;
        EXPECT_NEAR(*limits(wallbox).lpc_power_limit_w, shown_in_time ? 4158.0 : 0.0, 1e-6) << "cycle " << i;
    }

    // The grid operator lifts the limit: all limits are none at once.
    lpc(false, 4200);
    cycle();
    EXPECT_TRUE(no_lpc_limits());
}

TEST_F(LimitTierOnSimHub, LpcLimitsSettleWhereTheConsumptionFitsAndRelaxWhenLifted) {
    start(WINTER_NIGHT, false);
    hub->set_param(rod->hub_thing_id, "idlePowerW", 3000);
    // The limit arrives while the tier runs.
    for (int i = 0; i < 3; ++i)
        cycle(Follow::lpc); // the rod wants its full power: the stand-in sets it to 3000 W
    lpc(true, 4200);
    manager->update_devices();
    ASSERT_GT(cls_draw(), 10000);

    // Enforcement: the limits came down in priority order, and no limit rises while the consumption is above the
    // set-point.
    std::optional<double> last_wallbox;
    for (int i = 0; i < 150; ++i) {
        cycle(Follow::lpc);
        if (limits(wallbox).lpc_power_limit_w && *limits(wallbox).lpc_power_limit_w < 11040.0) {
            // The charge point's turn comes when the rod is down to nothing but what the car's ampere steps leave it,
            // and the heat pump held at Off.
            EXPECT_LT(limits(rod).lpc_power_limit_w.value_or(3000.0), 3 * 230.0) << "cycle " << i;
            EXPECT_EQ(limits(heat_pump).lpc_sg_ready_limit, 1) << "cycle " << i;
        }
        if (last_wallbox && limits(wallbox).lpc_power_limit_w && cls_draw() > 4158.0) {
            EXPECT_LE(*limits(wallbox).lpc_power_limit_w, *last_wallbox + 1e-6) << "cycle " << i;
        }
        last_wallbox = limits(wallbox).lpc_power_limit_w;
    }
    EXPECT_EQ(limits(battery).lpc_power_limit_w, 0);
    EXPECT_EQ(limits(heat_pump).lpc_sg_ready_limit, 1);
    // The charge point charges on at 6 A, and the consumption stays just under the set-point.
    ASSERT_TRUE(limits(wallbox).lpc_power_limit_w.has_value());
    EXPECT_GE(*limits(wallbox).lpc_power_limit_w, 4140.0);
    EXPECT_EQ(wallbox->states()->currentPower->value, 4140);
    double draw = cls_draw();
    EXPECT_LE(draw, 4158.0 + 1.0);
    EXPECT_GT(draw, 4100.0);
    // Settled: the limits no longer move down.
    auto wallbox_limit = *limits(wallbox).lpc_power_limit_w;
    for (int i = 0; i < 40; ++i)
        cycle(Follow::lpc);
    EXPECT_GE(*limits(wallbox).lpc_power_limit_w, wallbox_limit - 1e-6);
    EXPECT_LE(cls_draw(), 4158.0 + 1.0);

    // A much higher limit: relaxation from the charge point down, the room given out in a step (an SG-Ready heat pump a
    // level a cycle), until every limit is lifted but the charge point's, which stays at its most while a limit is in
    // force (a car may be switched to more phases).
    lpc(true, 30000);
    auto relaxed = [&] {
        return !limits(battery).lpc_power_limit_w && !limits(rod).lpc_power_limit_w &&
               !limits(heat_pump).lpc_sg_ready_limit && limits(wallbox).lpc_power_limit_w == 11040.0;
    };
    int cycles = 0;
    while (!relaxed() && cycles < 100) {
        cycle(Follow::lpc);
        ++cycles;
    }
    EXPECT_TRUE(relaxed());
    EXPECT_LE(cycles, 6); // a step for the room, a cycle for each of the heat pump's levels
    cycle(Follow::lpc);
    cycle(Follow::lpc);
    EXPECT_EQ(wallbox->states()->currentPower->value, 11040);
    EXPECT_EQ(heat_pump->states()->sgReadyMode->value, "Low");
    EXPECT_NEAR(rod->states()->currentPower.value, 3000, 1.0);

    // Limits again, then lifted by the grid operator: cleared in the very next cycle.
    lpc(true, 4200);
    for (int i = 0; i < 20; ++i)
        cycle(Follow::lpc);
    EXPECT_FALSE(no_lpc_limits());
    lpc(false, 4200);
    cycle(Follow::lpc);
    EXPECT_TRUE(no_lpc_limits());
}

TEST_F(LimitTierOnSimHub, LppInverterLimitFollowsTheFeedInLimit) {
    start(SUMMER_NOON, true);
    hub->set_state(wallbox->hub_thing_id, "power", false); // nothing charging: the PV feeds in
    for (int i = 0; i < 2; ++i)
        cycle(Follow::lpp);
    double free_feed_in = -meter->states()->currentPower.value;
    ASSERT_GT(free_feed_in, 4000.0);
    EXPECT_EQ(limits(pv).lpp_power_limit_w, std::nullopt); // LPP inactive

    // LPP 3000 W: the inverter is limited from what it produces, each step taking the measured excess over 99 % of
    // the grid operator's value off (at most 2000 W), so the feed-in stands within the limit once those steps are
    // written; then it stays within (the controller's own steps move it a few watts about its set-point).
    const double produced = -pv->states()->currentPower.value;
    lpp(true, 3000);
    const int steps = static_cast<int>(std::ceil((free_feed_in - 2970.0) / 2000));
    for (int i = 0; i < steps; ++i) {
        cycle(Follow::lpp);
        ASSERT_TRUE(limits(pv).lpp_power_limit_w.has_value());
        EXPECT_LT(*limits(pv).lpp_power_limit_w, produced - 2000.0 * i) << "step " << i;
    }
    for (int i = 0; i < 150; ++i) {
        cycle(Follow::lpp); // the refresh shows the write of the cycle before
        EXPECT_LE(-meter->states()->currentPower.value, 3000.0) << "cycle " << i;
    }
    double feed_in = -meter->states()->currentPower.value;
    EXPECT_NEAR(feed_in, 2970.0, 30.0);
    EXPECT_LT(*limits(pv).lpp_power_limit_w, -pv->states()->currentPower.value + 1.0 + 2000);

    // A higher value: the limit follows upwards.
    double limit_before = *limits(pv).lpp_power_limit_w;
    lpp(true, 4000);
    for (int i = 0; i < 150; ++i)
        cycle(Follow::lpp);
    EXPECT_GT(*limits(pv).lpp_power_limit_w, limit_before + 500);
    EXPECT_NEAR(-meter->states()->currentPower.value, 3960.0, 40.0);

    // LPP lifted: no limit, the inverter produces freely again.
    lpp(false, 4000);
    cycle(Follow::lpp);
    EXPECT_EQ(limits(pv).lpp_power_limit_w, std::nullopt);
    cycle(Follow::lpp);
    cycle(Follow::lpp);
    EXPECT_GT(-meter->states()->currentPower.value, 4000.0);
}

TEST_F(LimitTierOnSimHub, LppEveryExcessIsGoneWithinTheStepsItNeedsWhateverComesFirst) {
    start(SUMMER_NOON, true);
    hub->set_state(wallbox->hub_thing_id, "power", false);
    gridop->export_bound_w = 43500; // the household's bound, as the EMS hands it in
    const std::string gridop_id = gridop->hub_thing_id;
    // What changes the feed-in from outside, cycle by cycle: the grid operator, the sun, the house's own load, a new
    // pass (the tier made anew, the inverter keeping its limit) and a glitch of the grid operator's box.
    const struct Event {
        int cycle;
        std::function<void()> apply;
    } events[] = {
        {0, [&] { lpp(true, 3000); }},
        {40, [&] { hub->set_site("cloudFactor", 0.3); }},
        {80, [&] { hub->set_site("cloudFactor", 1.0); }},
        {120, [&] { lpp(true, 1500); }},
        {160, [&] { lpp(true, 5000); }},
        {200, [&] { hub->set_state(heat_pump->hub_thing_id, "sgReadyMode", "High"); }},
        {240,
         [&] {
             tier = std::make_unique<LimitTier>(*manager, gridop, meter, std::vector{pv}, *config);
             hub->set_state(heat_pump->hub_thing_id, "sgReadyMode", "Off");
         }},
        {280, [&] { lpp(false, 5000); }},
        {300, [&] { lpp(true, 2000); }},
        {320, [&] { hub->set_state(heat_pump->hub_thing_id, "sgReadyMode", "High"); }},
        {340, [&] { hub->override_state(gridop_id, "lppValue", 99999.0); }},
        {360, [&] { hub->set_state(heat_pump->hub_thing_id, "sgReadyMode", "Off"); }},
        {380, [&] { hub->clear_state_overrides(); }},
    };
    int above = 0; // cycles in a row with the feed-in above the grid operator's value, as the cycle read it
    double peak_excess_w = 0;
    int stretches = 0;
    for (int c = 0; c < 420; ++c) {
        for (const auto &e : events)
            if (e.cycle == c)
                e.apply();
        cycle(Follow::lpp);
        const bool active = gridop->states()->isLppActive.value;
        const double excess_w = -meter->states()->currentPower.value - tier->lpp.current_lpp / 0.99;
        if (active && excess_w > 0) {
            ++above;
            peak_excess_w = std::max(peak_excess_w, excess_w);
        } else {
            // Each step takes up to 2000 W of the excess the cycle reads; the next cycle reads what it left.
            EXPECT_LE(above, std::ceil(peak_excess_w / 2000)) << "cycles above before cycle " << c;
            stretches += above > 0;
            above = 0;
            peak_excess_w = 0;
        }
        if (active) {
            EXPECT_TRUE(limits(pv).lpp_power_limit_w.has_value()) << "never lifted while in force, cycle " << c;
        }
    }
    // The limit's arrival, a lower limit, the heat pump stopping in a new pass, the limit's return and the heat pump
    // stopping during the glitch each put the feed-in above it; the sun after the cloud does not, the production limit
    // having been raised only into the room there was.
    EXPECT_EQ(stretches, 5);
}

TEST_F(LimitTierOnSimHub, LppLeavesAnInverterThatIsNotClsAlone) {
    start(SUMMER_NOON, false);
    hub->set_state(wallbox->hub_thing_id, "power", false);
    lpp(true, 1000);
    for (int i = 0; i < 20; ++i)
        cycle(Follow::lpp);
    EXPECT_EQ(limits(pv).lpp_power_limit_w, std::nullopt);
    // Its peak power is allowed on top of the grid operator's value.
    EXPECT_NEAR(tier->lpp.current_lpp, 990 + 9800, 1e-6);
}

} // namespace limit_tier_sim_test
} // namespace

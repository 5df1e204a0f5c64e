// PV controller: the grid operator's production limit reaches the inverter through its export limit when its class
// offers one, else through its producer limit; none lifts the limit, 0 W is a limit.
#include "quellis/controllers/pv_controller.hpp"

#include "hubkit/hub_client.hpp"

#include "quellis/controllers/cycle_inputs.hpp"
#include "quellis/devices/energy_meter.hpp"
#include "quellis/devices/grid_support.hpp"
#include "quellis/devices/heating_rod.hpp"
#include "quellis/devices/pv.hpp"
#include "quellis/errors.hpp"
#include "quellis/hub_plugin_interface/tervalon_energy_config_handler.hpp"
#include "quellis/platform/clock.hpp"
#include "quellis/power_flow_manager/power_flow_constrains.hpp"
#include "support/device_bench.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {
namespace pv_controller_test {

using namespace quellis;
using quellis::controllers::CycleInputs;
using quellis::controllers::PVController;
using quellis::testing::DeviceBench;
using quellis::testing::log_lines;
using quellis::testing::LogCapture;

namespace {

const std::string INVERTER = "pv-1";
const std::string CONTROLLER_LOG = "quellis.controllers.base_controller.PVController";

using Written = std::vector<std::pair<std::string, Json>>;

// An inverter of a class with the given limit interfaces, both limit pairs switched on, and a limit tier that
// limits nothing unless told.
struct PVControllerBench : DeviceBench {
    std::shared_ptr<devices::PV> pv;
    std::unique_ptr<TervalonEnergyConfigHandler> config;
    std::unique_ptr<pfm::LimitTier> tier;

    explicit PVControllerBench(std::vector<std::string> interfaces) {
        // What the configuration handler reads at construction: an empty household configuration.
        answer_empty_configuration_lists(hub);
        hub.answers["get_hems_use_cases"] = Json{{"availableUseCases", Json::array()}};
        hub.answers["get_root_meter"] = Json{{"rootMeterThingId", nullptr}};
        hub.answers["get_phase_limit"] = Json{{"housholdPhaseLimit", nullptr}};
        hub.answers["get_grid_support_thing_id"] = nullptr;
        hub.answers["get_ems_config"] = Json{{"emsConfigurations", Json::array()}};
        hub.answers["get_dev_config_pv_surplus"] = Json::object();
        interfaces.insert(interfaces.begin(), "solarinverter");
        things.add_class("pv-class", interfaces);
        things.add_thing(INVERTER, "pv-class");
        set_states(INVERTER, {{"totalEnergyProduced", 5000.0},
                              {"currentPower", -2300.0},
                              {"exportLimit", 0.0},
                              {"enableExportLimit", true},
                              {"activateLpp", true}});
        things.set_state(INVERTER, "powerLimitProducer", 9800.0, 0.0, 9800.0);
        things.add_thing("gridop", "class-gridop", {});
        set_states("gridop", {{"isLpcActive", false}, {"lpcValue", 4200.0}, {"isLppActive", false}, {"lppValue", 0.0}});
        things.add_thing("meter", "class-meter", {});
        set_states("meter", {{"totalEnergyConsumed", 0.0},
                             {"totalEnergyProduced", 0.0},
                             {"currentPower", 0.0},
                             {"currentPhaseA", 0.0},
                             {"voltagePhaseA", 230.0}});
        auto grid = add<devices::GridSupport>("gridop");
        auto meter = add<devices::EnergyMeter>("meter");
        pv = add<devices::PV>(INVERTER);
        refresh();
        config = std::make_unique<TervalonEnergyConfigHandler>(hub);
        tier = std::make_unique<pfm::LimitTier>(*manager, grid, meter, std::vector<std::shared_ptr<devices::PV>>{},
                                                *config);
        clear_calls();
    }
    // The hub takes the writes of the last step: its states show them from the next refresh on.
    void show_written() {
        for (const auto &[state, value] : written()) {
            if (state == "powerLimitProducer")
                things.set_state(INVERTER, state, value, 0.0, 9800.0);
            else
                things.set_state(INVERTER, state, value);
        }
        refresh();
        clear_calls();
    }
    // One controller step with this limit handed in.
    void cycle(PVController &controller, std::optional<double> lpp_w) {
        tier->limits_of(INVERTER).lpp_power_limit_w = lpp_w;
        CycleInputs inputs;
        inputs.limit_tier = tier.get();
        controller.set_inputs(inputs);
        controller.update();
    }
};

} // namespace

TEST(PVController, TheLimitTakesTheInterfaceTheInverterOffersExportFirst) {
    struct Case {
        const char *name;
        std::vector<std::string> interfaces;
        std::optional<double> lpp_w;
        Written sent;
        std::vector<std::string> logged;
        // In the next cycle with the same limit, once the hub shows what was written.
        Written sent_again;
    };
    const std::vector<std::string> both = {"limitableproducer", "limitgridexport"};
    const std::vector<Case> cases = {
        {"both: the export limit only", both, 3000.0, {{"exportLimit", 3000.0}}, {"PV is limited to 3000.0 W."}, {}},
        {"both, 0 W: a limit", both, 0.0, {{"exportLimit", 0.0}}, {"PV is limited to 0.0 W."}, {}},
        {"both, whole watts rounded down",
         both,
         3038.7314766844,
         {{"exportLimit", 3038.0}},
         {"PV is limited to 3038.0 W."},
         {}},
        {"both, no limit: the export limit lifted",
         both,
         std::nullopt,
         {{"enableExportLimit", false}},
         {},
         {{"enableExportLimit", false}}},
        {"producer only",
         {"limitableproducer"},
         1500.0,
         {{"powerLimitProducer", 1500.0}},
         {"PV pv-1 is limited to 1500.0 W."},
         {}},
        {"producer only, 0 W: a limit",
         {"limitableproducer"},
         0.0,
         {{"powerLimitProducer", 0.0}},
         {"PV pv-1 is limited to 0.0 W."},
         {}},
        {"producer only, no limit: lifted",
         {"limitableproducer"},
         std::nullopt,
         {{"activateLpp", false}},
         {},
         {{"activateLpp", false}}},
        {"neither: nothing sent, but said",
         {},
         3000.0,
         {},
         {"PV pv-1 offers neither \"limitgridexport\" nor \"limitableproducer\": the feed-in limit of 3000.0 W "
          "cannot reach it."},
         {}},
        {"neither, no limit: nothing sent", {}, std::nullopt, {}, {}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PVControllerBench bench(c.interfaces);
        PVController controller(bench.pv);
        LogCapture capture;
        bench.cycle(controller, c.lpp_w);
        EXPECT_EQ(bench.written(), c.sent);
        EXPECT_EQ(log_lines(capture.records, CONTROLLER_LOG), c.logged);
        // The limit the hub shows is not written again; the lifting goes out in every cycle.
        bench.show_written();
        bench.cycle(controller, c.lpp_w);
        EXPECT_EQ(bench.written(), c.sent_again);
    }
}

TEST(PVController, ALimitIsWrittenLowerAtOnceHigherOnlyPastABandAndAgainWhenTheHubDoesNotShowIt) {
    struct Step {
        std::optional<double> lpp_w;
        std::optional<double> written_w; // the limit written in that step
    };
    // 3000 W written; rising by up to 50 W it stays; beyond, it is written; any fall goes out at once.
    const Step steps[] = {{3000.7, 3000}, {3010.2, {}},   {3049.9, {}}, {3051.5, 3051}, {3051.9, {}},
                          {3050.4, 3050}, {3049.6, 3049}, {2000, 2000}, {2000, {}},     {0, 0},
                          {0, {}},        {20, {}},       {51, 51}};
    for (const auto &interfaces :
         {std::vector<std::string>{"limitgridexport"}, std::vector<std::string>{"limitableproducer"}}) {
        SCOPED_TRACE(interfaces[0]);
        const std::string limit_state = interfaces[0] == "limitgridexport" ? "exportLimit" : "powerLimitProducer";
        const std::string switch_state = interfaces[0] == "limitgridexport" ? "enableExportLimit" : "activateLpp";
        PVControllerBench bench(interfaces);
        PVController controller(bench.pv);
        for (std::size_t i = 0; i < std::size(steps); ++i) {
            SCOPED_TRACE(i);
            bench.cycle(controller, steps[i].lpp_w);
            Written expected;
            if (steps[i].written_w)
                expected = {{limit_state, *steps[i].written_w}};
            EXPECT_EQ(bench.written(), expected);
            bench.show_written();
        }
        // Switched off on the hub by someone else: the same limit is written again, with its switch.
        bench.set_states(INVERTER, {{switch_state, false}});
        bench.refresh();
        bench.cycle(controller, 51.0);
        EXPECT_EQ(bench.written(), (Written{{switch_state, true}, {limit_state, 51.0}}));
        bench.show_written();
        // Lifted, then limited again: written at once.
        bench.cycle(controller, std::nullopt);
        bench.show_written();
        bench.cycle(controller, 51.0);
        EXPECT_EQ(bench.written(), (Written{{switch_state, true}, {limit_state, 51.0}}));
    }
}

// A producer limit switched off is left at the inverter's highest production (its maxValue), so that a switch-on the
// hub carries out before the next limit's value holds the PV at no lower limit left from earlier.
TEST(PVController, ALiftedProducerLimitIsLeftAtTheInvertersHighestProduction) {
    PVControllerBench bench({"limitableproducer"});
    auto clock = std::make_shared<FakeClock>();
    ScopedClock clock_guard(clock);
    PVController controller(bench.pv);
    bench.cycle(controller, 1500.0);
    bench.show_written();
    // Lifted: switched off, and the value left at 9,800 W; while that is on its way it is not written again.
    bench.cycle(controller, std::nullopt);
    EXPECT_EQ(bench.written(), (Written{{"activateLpp", false}, {"powerLimitProducer", 9800.0}}));
    bench.clear_calls();
    clock->advance(0.5);
    bench.cycle(controller, std::nullopt);
    EXPECT_EQ(bench.written(), (Written{{"activateLpp", false}}));
    // Shown: the switch-off alone in every cycle.
    bench.show_written();
    bench.things.set_state(INVERTER, "powerLimitProducer", 9800.0, 0.0, 9800.0);
    bench.refresh();
    bench.cycle(controller, std::nullopt);
    EXPECT_EQ(bench.written(), (Written{{"activateLpp", false}}));
    bench.clear_calls();

    // The hub refuses it: written again at the written values' pace, not in every cycle.
    bench.cycle(controller, 2000.0);
    bench.show_written();
    clock->advance(5.0);
    bench.hub.on("execute_action", [](const Json &args) -> Json {
        if (args.dump().find("9800") != std::string::npos)
            throw hubkit::RequestRefusedError("refused", "error -32000: Value out of range");
        return Json::object();
    });
    int written_at_highest = 0;
    for (int i = 0; i < 21; ++i) { // 10 s
        bench.cycle(controller, std::nullopt);
        for (const auto &[state, value] : bench.written())
            written_at_highest += state == "powerLimitProducer" && value == 9800.0;
        bench.clear_calls();
        clock->advance(0.5);
    }
    EXPECT_EQ(written_at_highest, 3); // at 0, 5 and 10 s
}

TEST(PVController, TheLimitFollowsEachCyclesInputs) {
    PVControllerBench bench({"limitgridexport"});
    PVController controller(bench.pv);
    controller.update(); // before any inputs: no limit
    bench.cycle(controller, 2500.0);
    bench.cycle(controller, std::nullopt);
    EXPECT_EQ(bench.written(),
              (Written{{"enableExportLimit", false}, {"exportLimit", 2500.0}, {"enableExportLimit", false}}));
}

TEST(PVController, ALimitThatCannotReachTheInverterIsAWarningOnceAndReported) {
    PVControllerBench bench({});
    PVController controller(bench.pv);
    LogCapture capture;
    bench.cycle(controller, std::nullopt);
    EXPECT_FALSE(controller.limit_unreachable());
    for (double limit : {3000.0, 2500.0, 0.0}) {
        bench.cycle(controller, limit);
        EXPECT_TRUE(controller.limit_unreachable()) << limit;
    }
    bench.cycle(controller, std::nullopt);
    EXPECT_FALSE(controller.limit_unreachable());
    bench.cycle(controller, 1000.0);
    // One warning for the controller's life (a pass), with the first limit that could not reach the inverter.
    std::vector<std::string> warnings;
    for (const auto &r : capture.records)
        if (r.level == Level::WARNING)
            warnings.push_back(r.message);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("3000.0 W"), std::string::npos) << warnings[0];
    EXPECT_TRUE(bench.written().empty());
}

TEST(PVController, AnotherDeviceKindIsRefusedAndKeepsNoLink) {
    DeviceBench bench;
    bench.things.add_class("rod-class");
    auto rod = bench.add<devices::HeatingRod>("rod-1");
    try {
        PVController controller(rod);
        ADD_FAILURE() << "built for a heating rod";
    } catch (const TypeError &e) {
        EXPECT_STREQ(e.what(), "Device is not of class PV.");
    }
    EXPECT_EQ(rod->controller, nullptr);

    PVControllerBench pv_bench({});
    {
        PVController controller(pv_bench.pv);
        EXPECT_EQ(pv_bench.pv->controller, &controller);
    }
    EXPECT_EQ(pv_bench.pv->controller, nullptr);
}

} // namespace pv_controller_test
} // namespace

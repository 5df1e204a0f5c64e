// PV device: every setter sends on every call; the limit setters switch their limit on first when the state reads
// off and the limit is at least 0, so the hub sees the switch before the value.
#include "quellis/devices/pv.hpp"

#include "support/device_bench.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {
namespace pv_test {

using namespace quellis;
using namespace quellis::devices;
using quellis::testing::DeviceBench;
using quellis::testing::log_lines;
using quellis::testing::LogCapture;

namespace {

const std::string INVERTER = "pv-1";
const std::string MODULE_LOG = "quellis.devices.pv";

// Device bench with one inverter on it. The constructor only describes the inverter on the hub
// side; a test gets its PV object, with its states read, from registered().
struct PVBench : DeviceBench {
    // An inverter with both limit pairs; `optional_states` false leaves them all out.
    explicit PVBench(bool export_enabled = false, bool lpp_active = false, bool optional_states = true) {
        things.add_class("pv-class", {"solarinverter", "limitgridexport", "limitableproducer"});
        things.add_thing(INVERTER, "pv-class");
        // These two states are set in both variants, so an inverter without the optional ones can
        // still be read.
        set_states(INVERTER, {{"totalEnergyProduced", 5000.0}, {"currentPower", -2300.0}});
        if (optional_states) {
            // The two flags decide which path a limit setter takes: with a flag false, a limit of
            // 0 W or more sends the switch first; with it true, only the limit goes out.
            set_states(INVERTER,
                       {{"exportLimit", 0.0}, {"enableExportLimit", export_enabled}, {"activateLpp", lpp_active}});
            things.set_state(INVERTER, "powerLimitProducer", 9800.0, 0.0, 9800.0);
        }
    }
    // Adds the inverter, reads its states and then forgets the calls recorded so far, so that
    // written() and actions() hold only what the test itself triggers. The refresh has to come
    // before the setters, since they look at the state to decide whether to switch on.
    std::shared_ptr<PV> registered() {
        auto pv = add<PV>(INVERTER);
        refresh();
        clear_calls();
        return pv;
    }
};

} // namespace

// Runs each setter on a fresh bench and compares what was sent and what was logged, both in order.
// The two orders differ: the limit setter logs its own line first and the switch's line second,
// while the switch goes out before the limit. For 0 W with the export limit off, the log reads
// exportLimit, enablePVLimit, but the hub gets enableExportLimit, exportLimit.
TEST(PV, EnableThenLimitOrder) {
    struct Case {
        const char *name;
        bool export_enabled;
        bool lpp_active;
        std::function<void(PV &)> call;
        std::vector<std::pair<std::string, Json>> sent;
        std::vector<std::string> logged;
    };
    const std::vector<Case> cases = {
        {"export limit 0 W while off: switched on first",
         false,
         false,
         [](PV &p) { p.set_export_limit(0); },
         {{"enableExportLimit", true}, {"exportLimit", 0.0}},
         {"Setting exportLimit to 0.0.", "Setting enablePVLimit to True."}},
        {"a negative export limit is sent without switching on",
         false,
         false,
         [](PV &p) { p.set_export_limit(-5); },
         {{"exportLimit", -5.0}},
         {"Setting exportLimit to -5.0."}},
        {"export limit while on: only the limit",
         true,
         false,
         [](PV &p) { p.set_export_limit(3000); },
         {{"exportLimit", 3000.0}},
         {"Setting exportLimit to 3000.0."}},
        {"production limit while off: switched on first, twice until the hub reports it",
         false,
         false,
         [](PV &p) {
             // There is no refresh between the two calls, so the state still reads off at the
             // second one and the switch is sent again: two calls, four writes.
             p.set_max_production_power(1500);
             p.set_max_production_power(1500);
         },
         {{"activateLpp", true}, {"powerLimitProducer", 1500.0}, {"activateLpp", true}, {"powerLimitProducer", 1500.0}},
         {"Setting maxProductionPower to 1500.0.", "Setting activateLpp to True.",
          "Setting maxProductionPower to 1500.0.", "Setting activateLpp to True."}},
        {"production limit while on: only the limit",
         false,
         true,
         [](PV &p) { p.set_max_production_power(0); },
         {{"powerLimitProducer", 0.0}},
         {"Setting maxProductionPower to 0.0."}},
        {"a negative production limit is sent without switching on",
         false,
         false,
         [](PV &p) { p.set_max_production_power(-1); },
         {{"powerLimitProducer", -1.0}},
         {"Setting maxProductionPower to -1.0."}},
        {"switching the export limit off is sent although it is off",
         false,
         false,
         [](PV &p) { p.set_enable_pv_limit(false); },
         {{"enableExportLimit", false}},
         {"Setting enablePVLimit to False."}},
        {"switching the production limit off is sent although it is off",
         false,
         false,
         [](PV &p) { p.enable_power_limit_producer(false); },
         {{"activateLpp", false}},
         {"Setting activateLpp to False."}},
        {"the production limit's value left alone: its switch as it is",
         false,
         false,
         [](PV &p) { p.leave_production_limit_at(9800); },
         {{"powerLimitProducer", 9800.0}},
         {"Leaving powerLimitProducer at 9800.0."}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PVBench bench(c.export_enabled, c.lpp_active);
        auto pv = bench.registered();
        // Capturing starts after registration, which keeps log lines from the setup out of the
        // comparison.
        LogCapture capture;
        c.call(*pv);
        // Comparing whole vectors also catches a surplus or repeated write, not just a wrong
        // order.
        EXPECT_EQ(bench.written(), c.sent);
        EXPECT_EQ(log_lines(capture.records, MODULE_LOG), c.logged);
        for (const auto &a : bench.actions())
            EXPECT_EQ(a["thing_id"], INVERTER);
    }
}

// JSON numbers compare equal across integer and float (0 == 0.0), so the table above cannot tell
// which kind was sent; the type has to be asked for explicitly. Both limits are off on this bench,
// so the two switches are sent as well and must be booleans.
TEST(PV, LimitsAreSentAsRealNumbers) {
    PVBench bench;
    auto pv = bench.registered();
    pv->set_export_limit(0);
    pv->set_max_production_power(1500);
    for (const auto &[state, value] : bench.written()) {
        SCOPED_TRACE(state);
        if (state == "exportLimit" || state == "powerLimitProducer")
            EXPECT_TRUE(value.is_number_float());
        else
            EXPECT_TRUE(value.is_boolean());
    }
}

// The hub accepts the first action and fails the second. With the export limit off, the first is
// the switch and the second the limit, so the error reaches the caller when enableExportLimit has
// already gone out.
TEST(PV, FailedLimitActionComesAfterTheEnablingAction) {
    PVBench bench;
    auto pv = bench.registered();
    int calls = 0;
    bench.hub.on("execute_action", [&](const Json &) -> Json {
        if (++calls == 2)
            throw hubkit::HubError("hub gone");
        return Json::object();
    });
    EXPECT_THROW(pv->set_export_limit(100), hubkit::HubError);
    // The failed attempt is recorded too, hence two entries. The assertion ends the test on a
    // wrong count before an element is read.
    ASSERT_EQ(bench.written().size(), 2u);
    EXPECT_EQ(bench.written()[0].first, "enableExportLimit");
}

// An inverter that lacks the optional states can be read as usual, but each of its five setters
// throws PreconditionError and sends nothing.
TEST(PV, WithoutTheOptionalStatesOnlyTheSettersFail) {
    PVBench bench(false, false, /*optional_states=*/false);
    auto pv = bench.registered();
    EXPECT_DOUBLE_EQ(pv->states()->currentPower.value, -2300.0);
    EXPECT_FALSE(pv->states()->powerLimitProducer.has_value());

    LogCapture capture;
    const std::vector<std::pair<const char *, std::function<void()>>> calls = {
        {"set_enable_pv_limit", [&] { pv->set_enable_pv_limit(true); }},
        {"set_export_limit", [&] { pv->set_export_limit(100); }},
        {"enable_power_limit_producer", [&] { pv->enable_power_limit_producer(true); }},
        {"set_max_production_power", [&] { pv->set_max_production_power(100); }},
        {"leave_production_limit_at", [&] { pv->leave_production_limit_at(100); }},
    };
    for (const auto &[name, call] : calls) {
        SCOPED_TRACE(name);
        EXPECT_THROW(call(), PreconditionError);
    }
    // Even the two limit setters, called with 100 W, got no switch out before they threw.
    EXPECT_TRUE(bench.actions().empty());
    // Five lines for five calls also means that the limit setters stopped before the switch's own
    // log line, which would have made it seven.
    EXPECT_EQ(log_lines(capture.records, MODULE_LOG).size(), 5u); // each logs its line before the check
}

// This PV is built directly instead of through add(), and refresh_alone() gives it its states.
// Both limits read off and 100 W would call for the switch first, so the empty action list shows
// that the setter throws before it sends even that.
TEST(PV, UnregisteredInverterRaisesBeforeEnabling) {
    PVBench bench;
    bench.start();
    PV pv(INVERTER);
    bench.refresh_alone(pv, "pv-class");
    bench.clear_calls();
    EXPECT_THROW(pv.set_export_limit(100), PreconditionError);
    EXPECT_THROW(pv.set_max_production_power(100), PreconditionError);
    EXPECT_TRUE(bench.actions().empty());
}

// The plain DeviceBench is enough here: the class has none of the capabilities PVBench gives it,
// and the check is only that adding a PV puts nothing into the manager's list of controllable
// consumers.
TEST(PV, NewInverterIsNoControllableConsumer) {
    DeviceBench bench;
    bench.things.add_class("pv-class");
    auto pv = bench.add<PV>(INVERTER);
    EXPECT_TRUE(bench.manager->get_all_controllable_consumers().empty());
}

} // namespace pv_test
} // namespace

// The device manager: registration, look-ups and the refresh of every device from the hub.
#include "quellis/device_manager.hpp"
#include "quellis/devices/battery.hpp"
#include "quellis/devices/car.hpp"
#include "quellis/devices/charge_point.hpp"
#include "quellis/devices/energy_meter.hpp"
#include "quellis/devices/grid_support.hpp"
#include "quellis/devices/pv.hpp"
#include "quellis/platform/clock.hpp"

#include "support/log_capture.hpp"
#include "support/recording_hub.hpp"
#include "support/state_signals.hpp"
#include "support/thing_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <utility>

namespace {
namespace device_manager_test {

using namespace quellis;
using namespace quellis::devices;
using quellis::testing::LogCapture;
using quellis::testing::RecordingHub;
using quellis::testing::SignalRecorder;
using quellis::testing::state_signal_value;
using quellis::testing::ThingTable;

namespace {

// Keep currentPower first: a later test patches the first entry of the battery's value answer and
// expects that to change the power.
void battery_states(ThingTable &t, const std::string &id, double power = 100.0) {
    t.set_state(id, "currentPower", power)
        .set_state(id, "capacity", 10.0)
        .set_state(id, "batteryCritical", false)
        .set_state(id, "batteryLevel", 55, 0, 100);
}
void car_states(ThingTable &t, const std::string &id) {
    t.set_state(id, "capacity", 60)
        .set_state(id, "minChargingCurrent", 6, 6, 16)
        .set_state(id, "phaseCount", 3, 1, 3)
        .set_state(id, "batteryCritical", false)
        .set_state(id, "batteryLevel", 40, 0, 100);
}
void charge_point_states(ThingTable &t, const std::string &id) {
    t.set_state(id, "power", true)
        .set_state(id, "maxChargingCurrent", 16, 6, 32)
        .set_state(id, "pluggedIn", true)
        .set_state(id, "charging", false)
        .set_state(id, "phaseCount", 3, 1, 3);
}

// The hub is declared before the table because the table is built on it. Things and their classes
// have to be in the table before a test creates its DeviceManager, since the manager requests the
// class list once, in its constructor.
struct DeviceManagerTest : ::testing::Test {
    RecordingHub hub;
    ThingTable table{hub};
    std::shared_ptr<Battery> battery = std::make_shared<Battery>("bat");
    std::shared_ptr<Car> car = std::make_shared<Car>("car");
    std::shared_ptr<ChargePoint> cp = std::make_shared<ChargePoint>("cp");

    void SetUp() override {
        table.add_thing("bat", "batteryClass", {"battery", "limitableconsumer"});
        table.add_thing("car", "carClass", {"electricvehicle"});
        table.add_thing("cp", "cpClass", {"evcharger", "smartmeterconsumer"});
        // A thing without a registered device. It appears in the manager's thing list but must
        // cause no state requests.
        table.add_thing("unused", "meterClass", {"energymeter"});
        battery_states(table, "bat");
        car_states(table, "car");
        charge_point_states(table, "cp");
    }
};

TEST_F(DeviceManagerTest, RefreshSetsClassIdsStatesAndInterfacesOnce) {
    DeviceManager dm(hub);
    for (auto d : std::vector<std::shared_ptr<BaseDevice>>{battery, car, cp})
        dm.add_device(d);
    EXPECT_EQ(battery->device_manager, &dm);
    // Drops the class request made by the constructor, so that the recorded calls begin with the
    // refresh.
    hub.clear_calls();
    SignalRecorder rec;
    quellis::testing::listen_all(rec, {"batteryLevel_changed", "pluggedIn_changed"});

    dm.update_devices();
    // One thing list and two requests per device, in registration order.
    EXPECT_EQ(hub.methods(),
              (std::vector<std::string>{"get_things", "get_state_types", "get_state_vals", "get_state_types",
                                        "get_state_vals", "get_state_types", "get_state_vals"}));
    // Index 1 is the second device's request, the car's. State types are asked for by thing class,
    // not by thing id.
    EXPECT_EQ(hub.args_of("get_state_types")[1], (Json{{"thing_class_id", "carClass"}}));
    // The three registered devices and the thing called "unused".
    EXPECT_EQ(dm.available_thing_ids.size(), 4u);
    EXPECT_EQ(battery->hub_thing_class_id, std::optional<std::string>("batteryClass"));
    EXPECT_EQ(cp->interfaces, (std::vector<std::string>{"evcharger", "smartmeterconsumer"}));
    EXPECT_TRUE(battery->initialized && car->initialized && cp->initialized);
    EXPECT_EQ(battery->states()->batteryLevel.value, 55);
    // Signals go out during the walk: the battery's level, then car and charge point plugged in.
    EXPECT_EQ(rec.names(),
              (std::vector<std::string>{"batteryLevel_changed", "batteryLevel_changed", "pluggedIn_changed"}));
    // Battery and car send a signal of the same name, so only the sender proves that the second
    // event is the car's.
    EXPECT_EQ(rec.events[1].args.sender_ptr<BaseDevice>(), car.get());

    // Interfaces are read at the first refresh only.
    cp->interfaces = {"changed by hand"};
    // A changed value shows that the second refresh really read the device, so the interfaces did
    // not survive merely because nothing was done.
    table.set_state("bat", "currentPower", -500.0);
    dm.update_devices();
    EXPECT_EQ(cp->interfaces, std::vector<std::string>{"changed by hand"});
    EXPECT_EQ(battery->states()->currentPower.value, -500.0);
}

TEST_F(DeviceManagerTest, UnchangedAnswersKeepTheRecordAndSendNothingWhileEveryRequestIsStillMade) {
    DeviceManager dm(hub);
    dm.add_device(battery);
    dm.add_device(cp);
    dm.update_devices();
    SignalRecorder rec;
    quellis::testing::listen_all(rec, {"currentPower_changed", "batteryLevel_changed", "pluggedIn_changed"});
    struct Step {
        const char *what;
        std::function<void()> change;
        // Whether states() must point to another record after the refresh. This is about the
        // identity of the record; the signals column covers its values.
        bool battery_rebuilt;
        std::vector<std::string> signals;
    };
    const std::vector<Step> steps = {
        {"nothing changed", [] {}, false, {}},
        {"a value changed", [&] { table.set_state("bat", "currentPower", -200.0); }, true, {"currentPower_changed"}},
        {"again nothing", [] {}, false, {}},
        // The answer differs, so the record is rebuilt; its values are the same, so nothing is announced.
        {"only a filter changed",
         [&] { table.set_filter("bat", "batteryLevel", "StateValueFilterAdaptive"); },
         true,
         {}},
        {"a real sent as an integer", [&] { table.set_state("bat", "currentPower", -200); }, true, {}},
    };
    // The steps share one table and build on each other: "again nothing" repeats the answer with
    // -200.0, and the last step replaces that same -200.0 by the integer -200. Reordering them
    // changes what each one tests.
    for (const auto &step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        // Taken after the change but before the refresh, so a difference later on can only come
        // from update_devices.
        auto battery_before = battery->states();
        auto cp_before = cp->states();
        hub.clear_calls();
        rec.clear();
        dm.update_devices();
        EXPECT_EQ(hub.methods(), (std::vector<std::string>{"get_things", "get_state_types", "get_state_vals",
                                                           "get_state_types", "get_state_vals"}));
        EXPECT_EQ(battery->states() != battery_before, step.battery_rebuilt);
        // The charge point's answers stay the same in every step, so its record must survive even
        // when the battery's is rebuilt in the same refresh.
        EXPECT_EQ(cp->states(), cp_before);
        EXPECT_EQ(rec.names(), step.signals);
    }
    EXPECT_EQ(battery->states()->batteryLevel.filter, "StateValueFilterAdaptive");
}

TEST_F(DeviceManagerTest, ARefreshThatDidNotGoThroughIsTriedAgainWithTheSameAnswers) {
    DeviceManager dm(hub);
    dm.add_device(battery);
    dm.update_devices();

    // A value that cannot be read fails every refresh, not only the first.
    table.set_state("bat", "currentPower", "much");
    // The second call gets exactly the same answers as the first. If a failed answer were
    // remembered as already handled, that call would skip it and return without an error.
    EXPECT_THROW(dm.update_devices(), TypeError);
    EXPECT_THROW(dm.update_devices(), TypeError);

    // A receiver that fails: the record is current, so the same answers again announce nothing.
    table.set_state("bat", "currentPower", 750.0);
    SignalRecorder rec;
    quellis::testing::listen_all(rec, {"currentPower_changed"});
    bool fail = true;
    // exchange returns the old flag and clears it, so only the first event throws. The exception
    // passes through the sending of the signal and out of update_devices.
    rec.on_event = [&](const SignalRecorder::Event &) {
        if (std::exchange(fail, false))
            throw ValueError("receiver failed");
    };
    EXPECT_THROW(dm.update_devices(), ValueError);
    // The new value was stored before the signal went out, so the receiver's exception does not
    // undo it.
    EXPECT_EQ(battery->states()->currentPower.value, 750.0);
    dm.update_devices();
    // The single entry stems from the refresh that threw; the repeated refresh adds none.
    EXPECT_EQ(rec.names(), std::vector<std::string>{"currentPower_changed"});

    // A refresh by other means than the hub's answers makes the next one read them again.
    auto from_hub = battery->states();
    // A copy, so the hub's own answer keeps 750.0 while the device is given 1.0.
    Json other = hub.answers["get_state_vals:bat"];
    other[0]["value"] = 1.0;
    std::vector<StateType> types;
    for (const auto &raw : hub.answers["get_state_types:batteryClass"])
        types.push_back(StateType::from_json(raw));
    // Sets the record directly, past the manager. The hub's answers are still those of the last
    // refresh, so comparing them with the previous answers alone would leave 1.0 in place.
    battery->set_states(types, other);
    EXPECT_EQ(battery->states()->currentPower.value, 1.0);
    dm.update_devices();
    EXPECT_EQ(battery->states()->currentPower.value, 750.0);
}

TEST_F(DeviceManagerTest, AMissingThingRaisesWithItsPayloadBeforeAnyStateRefresh) {
    DeviceManager dm(hub);
    auto ghost = std::make_shared<Car>("{car}"); // braces make it another id
    dm.add_device(battery);
    // Registered after the battery, so the walk that matches devices with things has already dealt
    // with the battery when it fails here.
    dm.add_device(ghost);
    hub.clear_calls();
    LogCapture logs;
    try {
        dm.update_devices();
        FAIL();
    } catch (const ThingNotFoundError &e) {
        ASSERT_TRUE(e.payload);
        EXPECT_EQ(e.payload->hub_thing_class_id, std::nullopt);
        EXPECT_EQ(e.payload->hub_thing_id, "{car}");
        EXPECT_EQ(e.payload->type, "Car");
        EXPECT_STREQ(e.what(), R"({"hub_thing_class_id":null,"hub_thing_id":"{car}","type":"Car"})");
    }
    // All devices are matched with the thing list before the first state request. That is why the
    // battery below has its class id and is still not initialized.
    EXPECT_EQ(hub.methods(), std::vector<std::string>{"get_things"}); // no device was refreshed
    EXPECT_FALSE(battery->is_initialized());
    EXPECT_EQ(battery->hub_thing_class_id, std::optional<std::string>("batteryClass")); // walked before
    EXPECT_TRUE(logs.contains("Configured device not available in the hub {\"hub_thing_class_id\":null"));

    // A thing that was found before and then vanished carries its class id.
    DeviceManager dm2(hub);
    // The car must go through one successful refresh first, because that is where it gets the
    // class id the later error reports.
    dm2.add_device(car);
    dm2.update_devices();
    table.remove_thing("car");
    try {
        dm2.update_devices();
        FAIL();
    } catch (const ThingNotFoundError &e) {
        EXPECT_EQ(e.payload->hub_thing_class_id, std::optional<std::string>("carClass"));
    }
}

TEST_F(DeviceManagerTest, RegistrationRefusesEqualDevices) {
    DeviceManager dm(hub);
    dm.add_device(battery);
    // The first candidate is the very same object, the second a separate Battery with the same id.
    // Both are refused, so equality does not rest on the pointer.
    for (auto dup : std::vector<std::shared_ptr<BaseDevice>>{battery, std::make_shared<Battery>("bat")}) {
        try {
            dm.add_device(dup);
            FAIL();
        } catch (const Error &e) {
            EXPECT_STREQ(e.what(), "Device is already registered");
        }
    }
    EXPECT_EQ(dm.devices().size(), 1u);
    // Another class family under the same id is accepted; the index finds one of them.
    auto car_same_id = std::make_shared<Car>("bat");
    dm.add_device(car_same_id);
    EXPECT_EQ(dm.devices().size(), 2u);
    auto found = dm.get_device_by_id("bat");
    // Which of the two the index returns is left open on purpose; callers must not rely on either.
    EXPECT_TRUE(found == battery || found == car_same_id);
    // Ids are compared as written, and braces are not stripped.
    EXPECT_EQ(dm.get_device_by_id("{bat}"), nullptr);
    EXPECT_EQ(dm.get_device_by_id("nothing"), nullptr);
}

TEST_F(DeviceManagerTest, LookUpsByKind) {
    DeviceManager dm(hub);
    EXPECT_EQ(dm.get_battery(), nullptr);
    EXPECT_EQ(dm.get_ntp(), nullptr);
    EXPECT_TRUE(dm.get_all_controllable_consumers().empty());
    dm.add_device(car);
    dm.add_device(cp);
    dm.add_device(battery);
    EXPECT_EQ(dm.get_battery(), battery);
    // The list follows registration order. The car was registered first and is left out, as it
    // does not count as a controllable consumer.
    EXPECT_EQ(dm.get_all_controllable_consumers(), (std::vector<std::shared_ptr<BaseDevice>>{cp, battery}));
    // A new list every time: changing it changes nothing in the manager.
    auto list = dm.get_all_controllable_consumers();
    list.clear();
    EXPECT_EQ(dm.get_all_controllable_consumers().size(), 2u);
    // Holders of the device list see later registrations.
    const auto &devices = dm.devices();
    dm.add_device(std::make_shared<Car>("car-2"));
    EXPECT_EQ(devices.size(), 4u);
}

TEST_F(DeviceManagerTest, ThingClassesAreReadOnceAndUnknownClassesFailEveryRefresh) {
    DeviceManager dm(hub);
    EXPECT_EQ(hub.count("get_thing_classes"), 1u);
    EXPECT_EQ(dm.get_interfaces_for_thingclass("carClass"), std::vector<std::string>{"electricvehicle"});
    // Asking for an unknown class throws; it neither returns an empty list nor triggers another
    // request to the hub.
    EXPECT_THROW(dm.get_interfaces_for_thingclass("newClass"), KeyError);

    // A class the hub added after the manager was created.
    table.add_thing("late", "newClass");
    car_states(table, "late");
    auto late = std::make_shared<Car>("late");
    dm.add_device(late);
    // The first refresh looks up the interfaces of the device's class, and this class is not in
    // the list read by the constructor. The device stays uninitialized, so the next refresh makes
    // the same look-up and fails again.
    EXPECT_THROW(dm.update_devices(), KeyError);
    EXPECT_FALSE(late->initialized);
    EXPECT_THROW(dm.update_devices(), KeyError);
    EXPECT_EQ(hub.count("get_thing_classes"), 1u);
}

TEST_F(DeviceManagerTest, HubErrorsReachTheCaller) {
    hub.fail("get_thing_classes");
    // The constructor itself requests the classes, so a failing hub means that no manager comes
    // into being.
    EXPECT_THROW(DeviceManager dm(hub), hubkit::HubError);
    hub.clear_failure("get_thing_classes");

    DeviceManager dm(hub);
    dm.add_device(battery);
    dm.update_devices();
    // A copy, to compare with after the failed refreshes.
    auto known = dm.available_thing_ids;
    table.add_thing("new", "carClass");
    hub.fail("get_things");
    EXPECT_THROW(dm.update_devices(), hubkit::HubError);
    EXPECT_EQ(dm.available_thing_ids, known); // the previous thing list stays
    hub.clear_failure("get_things");
    // An answer that arrives but lacks the thing list. The old list must survive this as well, so
    // it may be replaced only after the new answer has been read completely.
    hub.answers["get_things"] = Json{{"params", Json::object()}};
    EXPECT_THROW(dm._update_hub_things(), std::exception);
    EXPECT_EQ(dm.available_thing_ids, known);
}

TEST_F(DeviceManagerTest, HandshakeAndSchemaFlag) {
    DeviceManager dm(hub);
    LogCapture logs;
    dm.hub_handshake();
    EXPECT_EQ(hub.count("handshake"), 1u);
    EXPECT_TRUE(logs.contains("Hub handshake sucessful."));
    // The handshake alone leaves the flag unset; only sync_hub_schemas sets it.
    EXPECT_FALSE(dm.hub_schemas_synced);
    dm.sync_hub_schemas();
    EXPECT_TRUE(dm.hub_schemas_synced);
}

} // namespace

// A household of a PV inverter, a grid meter, the grid operator's device and a battery, for the readings' bounds.
struct ReadingBounds : DeviceManagerTest {
    // Declared before the guard, which is initialized from it and makes it the process clock for
    // the test.
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    ScopedClock guard{clock};
    // Adds to the base fixture's things, so the base version has to run first. The manager is not
    // created here, which lets a test change states or the peak before the first refresh.
    void SetUp() override {
        DeviceManagerTest::SetUp();
        table.add_thing("pv-x", "pvClass", {"solarinverter", "smartmeterproducer", "limitableproducer"});
        table.set_state("pv-x", "totalEnergyProduced", 1.0)
            .set_state("pv-x", "currentPower", -3000.0)
            .set_state("pv-x", "activateLpp", false)
            .set_state("pv-x", "powerLimitProducer", 9800.0, 0.0, 9800.0);
        table.add_thing("grid-x", "meterClass2", {"energymeter"});
        for (const char *name : {"totalEnergyConsumed", "totalEnergyProduced", "currentPhaseA", "voltagePhaseA"})
            table.set_state("grid-x", name, 1.0);
        table.set_state("grid-x", "currentPower", 500.0);
        table.add_thing("gridop-x", "gridSupportClass", {"gridsupport"});
        table.set_state("gridop-x", "isLpcActive", true)
            .set_state("gridop-x", "lpcValue", 4200.0)
            .set_state("gridop-x", "isLppActive", true)
            .set_state("gridop-x", "lppValue", 3000.0);
    }
    // The devices registered and refreshed once; the PV with the configured peak, the meter and the grid
    // operator's device with the household's bounds (import 45800 W, export 33500 W).
    void build(std::optional<double> peak_w = 9800) {
        pv = std::make_shared<PV>("pv-x");
        pv->installed_peak_w = peak_w;
        meter = std::make_shared<EnergyMeter>("grid-x");
        meter->import_bound_w = 45800;
        meter->export_bound_w = 33500;
        gridop = std::make_shared<GridSupport>("gridop-x");
        gridop->import_bound_w = 45800;
        gridop->export_bound_w = 33500;
        dm = std::make_unique<DeviceManager>(hub);
        for (auto d : std::vector<std::shared_ptr<BaseDevice>>{pv, meter, gridop, battery})
            dm->add_device(d);
        dm->update_devices();
    }
    // Returns the messages of one level in the order they were captured since the last clear, so
    // tests clear the log before the part they count.
    std::vector<std::string> messages(Level level) const {
        std::vector<std::string> out;
        for (const auto &r : logs.records)
            if (r.level == level)
                out.push_back(r.message);
        return out;
    }
    std::unique_ptr<DeviceManager> dm;
    std::shared_ptr<PV> pv;
    std::shared_ptr<EnergyMeter> meter;
    std::shared_ptr<GridSupport> gridop;
    LogCapture logs;
};

TEST_F(ReadingBounds, AReadingNoHouseholdCanHaveKeepsItsLastValueWithOneWarningAndOneNotePerEpisode) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Signs matter: PV production and feed-in are negative, drawing is positive. The PV bound is
    // the peak plus a quarter, 9800 W * 1.25 = 12250 W. On the meter and the limits the general
    // 100000 W bound is named first, so -99999 is needed to reach the household's own 33500 W. The
    // battery has no bound configured here and meets only the general one.
    const struct {
        const char *thing;
        const char *state;
        Json value;
        const char *why;
    } rows[] = {
        {"pv-x", "currentPower", -65535.0, "-65535.0 W lies beyond the 12250.0 W the installation can produce"},
        {"pv-x", "currentPower", nan, "is no power"},
        {"pv-x", "currentPower", 1e308, "lies beyond the 300.0 W an inverter draws on standby"},
        {"pv-x", "currentPower", 5000.0, "5000.0 W lies beyond the 300.0 W an inverter draws on standby"},
        {"grid-x", "currentPower", -1e308, "lies beyond the 100000.0 W no household reaches"},
        {"grid-x", "currentPower", -99999.0, "-99999.0 W lies beyond the 33500.0 W the household can feed in"},
        {"grid-x", "currentPower", 60000.0, "60000.0 W lies beyond the 45800.0 W the household can draw"},
        {"gridop-x", "lpcValue", 1e308, "lies beyond the 100000.0 W no household reaches"},
        {"gridop-x", "lpcValue", 99999.0, "99999.0 W lies beyond the 45800.0 W the household can draw"},
        {"gridop-x", "lppValue", 99999.0, "99999.0 W lies beyond the 33500.0 W the household can feed in"},
        {"bat", "currentPower", -100001.0, "lies beyond the 100000.0 W no household reaches"},
    };
    build();
    for (const auto &row : rows) {
        SCOPED_TRACE(fmt::format("{}.{} = {}", row.thing, row.state, row.value.dump()));
        auto device = dm->get_device_by_id(row.thing);
        // The value held before the glitch. It is both what the device must go on reporting and
        // what is put back later, so each row leaves the device readable for the next.
        const Json plausible = *device->base_states()->state_value(row.state);
        // Twice the same glitch, each an episode of its own.
        for (int episode = 0; episode < 2; ++episode) {
            logs.clear();
            table.set_state(row.thing, row.state, row.value);
            // Three refreshes with the same bad answer must give one warning in all, while the
            // state goes on counting as unreadable.
            for (int refresh = 0; refresh < 3; ++refresh) {
                EXPECT_NO_THROW(dm->update_devices());
                EXPECT_TRUE(device->unreadable());
                EXPECT_TRUE(device->unreadable(row.state));
                EXPECT_EQ(device->base_states()->state_value(row.state), plausible) << "the last reading stays";
            }
            // One warning, naming the device, the state and why.
            const auto warnings = messages(Level::WARNING);
            // ASSERT rather than EXPECT, because the next checks index the first warning.
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_NE(warnings[0].find(fmt::format("\"{}\": state \"{}\" cannot be read: ", row.thing, row.state)),
                      std::string::npos)
                << warnings[0];
            EXPECT_NE(warnings[0].find(row.why), std::string::npos) << warnings[0];
            // Read plausibly again, it counts at once, with one note.
            table.set_state(row.thing, row.state, plausible);
            dm->update_devices();
            dm->update_devices();
            EXPECT_FALSE(device->unreadable());
            EXPECT_EQ(device->base_states()->state_value(row.state), plausible);
            const auto notes = messages(Level::INFO);
            // Counts only this device's recovery note, so other INFO messages do not disturb the
            // result. The second refresh above would reveal a repeated note.
            EXPECT_EQ(std::count_if(notes.begin(), notes.end(),
                                    [&](const std::string &m) {
                                        return m.find(fmt::format("\"{}\" reads plausibly again", row.thing)) !=
                                               std::string::npos;
                                    }),
                      1);
        }
    }
}

// A reading that cannot be read holds only itself: the device's other states are read as they come, and the grid
// operator's box has the value of a limit read only while that limit is in force.
TEST_F(ReadingBounds, ARefusedReadingHoldsOnlyItselfAndTheValueOfALimitThatIsOffIsNotRead) {
    build();
    // The rows build on each other, since the table keeps what earlier rows set. In the second row
    // lppValue becomes 0.0: the 99999.0 taken over while the limit was off is no fallback once the
    // limit is on. In the third row the refused lpcValue keeps the 5000.0 of the row before.
    const struct {
        const char *what;
        std::vector<std::pair<const char *, Json>> states; // set on the box in one refresh
        std::vector<const char *> refused;
        Json lpc_value, lpp_value;
        bool lpc_active, lpp_active;
    } rows[] = {
        {"the feed-in limit off, its value the box's maximum",
         {{"isLppActive", false}, {"lppValue", 99999.0}},
         {},
         4200.0,
         99999.0,
         true,
         false},
        {"the feed-in limit on with that value, the consumption limit raised",
         {{"isLppActive", true}, {"lpcValue", 5000.0}},
         {"lppValue"},
         5000.0,
         0.0,
         true,
         true},
        {"the consumption limit's value glitches as the feed-in limit gets a value",
         {{"lpcValue", 99999.0}, {"lppValue", 2500.0}},
         {"lpcValue"},
         5000.0,
         2500.0,
         true,
         true},
        {"the consumption limit goes off with the glitch still there, the feed-in limit too",
         {{"isLpcActive", false}, {"isLppActive", false}},
         {},
         99999.0,
         2500.0,
         false,
         false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        logs.clear();
        // All changes of a row are in the table before the one refresh, so the device sees flag
        // and value together.
        for (const auto &[state, value] : row.states)
            table.set_state("gridop-x", state, value);
        dm->update_devices();
        const auto states = gridop->states();
        EXPECT_EQ(states->isLpcActive.value, row.lpc_active);
        EXPECT_EQ(states->isLppActive.value, row.lpp_active);
        EXPECT_EQ(Json(states->lpcValue.value), row.lpc_value);
        EXPECT_EQ(Json(states->lppValue.value), row.lpp_value);
        // Without a name, unreadable() tells whether any state is held back; with a name it
        // answers for that state alone.
        EXPECT_EQ(gridop->unreadable(), !row.refused.empty());
        for (const char *state : {"lpcValue", "lppValue"})
            EXPECT_EQ(gridop->unreadable(state),
                      std::find(row.refused.begin(), row.refused.end(), std::string_view(state)) != row.refused.end())
                << state;
        // One warning per refused state. The first and last rows expect none, although a value of
        // 99999.0 is present, because the limit it belongs to is off.
        EXPECT_EQ(messages(Level::WARNING).size(), row.refused.size());
    }
}

TEST_F(ReadingBounds, APvReadingBeyondItsConfiguredPeakForMinutesSaysWhatToCheckOncePerEpisode) {
    // With the margin the bound is 980 * 1.25 = 1225 W, so the -3000 W set by the fixture is
    // refused from the first refresh in build on.
    build(980); // kwPeak typed as 0.98 instead of 9.8
    for (int episode = 0; episode < 2; ++episode) {
        logs.clear();
        table.set_state("pv-x", "currentPower", -3000.0);
        // 600 refreshes with 0.5 s each make 300 s on the fake clock; no real time passes.
        for (int refresh = 0; refresh < 600; ++refresh) { // 5 minutes of cycles
            dm->update_devices();
            clock->advance(0.5);
        }
        EXPECT_TRUE(pv->unreadable());
        auto hints = messages(Level::WARNING);
        // The ordinary warning of the episode is logged too, so it is removed here and only the
        // advice about the peak is counted.
        std::erase_if(hints, [](const std::string &m) { return m.find("check kwPeak") == std::string::npos; });
        ASSERT_EQ(hints.size(), 1u);
        EXPECT_NE(hints[0].find("configured peak 0.98 kWp, reading -3000.0 W: check kwPeak"), std::string::npos)
            << hints[0];
        // -900 W lies within the 1225 W bound and ends the episode, which is what allows the hint
        // to appear once more in the second round.
        table.set_state("pv-x", "currentPower", -900.0);
        dm->update_devices();
        EXPECT_FALSE(pv->unreadable());
    }
}

TEST_F(ReadingBounds, ThePvBoundIsItsConfiguredPeakWithoutACapOrTheInvertersOwnMaximumWithoutAPeak) {
    // A positive peak gives peak * 1.25, so 100000 W allows 125000 W, beyond the 100000 W that
    // bounds other devices. A peak of zero, a negative one or none falls back on the 9800 W
    // maximum of powerLimitProducer, which allows 12250 W: -12000 passes and -65535 does not.
    const struct {
        std::optional<double> peak_w;
        double reading_w;
        bool readable;
    } rows[] = {
        {100000, -110000, true},  // a 100 kWp installation: 125 kW are plausible
        {100000, -126000, false}, //
        {9800, -12000, true},     //
        {0, -12000, true},        // no usable peak: the inverter's own maximum, 9800 W, with the margin
        {0, -65535, false},       //
        {-5, -65535, false},      //
        {std::nullopt, -65535, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(fmt::format("peak {} reading {}", row.peak_w.value_or(-1), row.reading_w));
        // A new device and a new manager for each row, so that no reading or episode carries over
        // from the row before.
        pv = std::make_shared<PV>("pv-x");
        pv->installed_peak_w = row.peak_w;
        DeviceManager own(hub);
        own.add_device(pv);
        // A plausible reading first, so the row tests a later reading and not the special case of
        // a first one.
        table.set_state("pv-x", "currentPower", -1000.0);
        own.update_devices();
        table.set_state("pv-x", "currentPower", row.reading_w);
        own.update_devices();
        EXPECT_EQ(pv->unreadable(), !row.readable);
    }
}

TEST_F(ReadingBounds, AFirstReadingNoHouseholdCanHaveIsReadAsNothingAndTheRefreshGoesOn) {
    // Set before build, so that the very first refresh meets these values and there is no earlier
    // reading to keep.
    table.set_state("pv-x", "currentPower", -65535.0);
    table.set_state("grid-x", "currentPower", std::numeric_limits<double>::quiet_NaN());
    EXPECT_NO_THROW(build());
    for (const auto &device : std::vector<std::shared_ptr<BaseDevice>>{pv, meter}) {
        EXPECT_TRUE(device->is_initialized());
        EXPECT_TRUE(device->unreadable());
        // With nothing to fall back on, the power reads as 0.0. The device still counts as
        // initialized, so users of this value need unreadable() to tell it from a real zero.
        EXPECT_EQ(device->base_states()->state_value("currentPower"), Json(0.0));
    }
    // One for the PV and one for the meter; the other two devices read normally in the same
    // refresh.
    EXPECT_EQ(messages(Level::WARNING).size(), 2u);
    // The first plausible reading counts.
    table.set_state("pv-x", "currentPower", -3000.0);
    table.set_state("grid-x", "currentPower", 200.0);
    dm->update_devices();
    EXPECT_FALSE(pv->unreadable());
    // The 0.0 was only a placeholder, so the first plausible reading replaces it in a single
    // refresh.
    EXPECT_EQ(pv->states()->currentPower.value, -3000.0);
    EXPECT_EQ(meter->states()->currentPower.value, 200.0);
}

} // namespace device_manager_test
} // namespace

// The car and charge point devices: their setters and their own fields.
#include "quellis/device_manager.hpp"
#include "quellis/devices/car.hpp"
#include "quellis/devices/charge_point.hpp"

#include "support/log_capture.hpp"
#include "support/recording_hub.hpp"
#include "support/thing_table.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace {
namespace car_charge_point_test {

using namespace quellis;
using namespace quellis::devices;
using quellis::testing::LogCapture;
using quellis::testing::RecordingHub;
using quellis::testing::ThingTable;

namespace {

// Members are built in declaration order, so hub must stay above table, which is constructed from
// it. The two charge points get the same states except desiredPhaseCount, which only cp has; the
// phase tests rest on that difference.
struct EvTest : ::testing::Test {
    RecordingHub hub;
    ThingTable table{hub};
    std::unique_ptr<DeviceManager> dm;
    std::shared_ptr<Car> car = std::make_shared<Car>("car");
    std::shared_ptr<ChargePoint> cp = std::make_shared<ChargePoint>("cp");
    std::shared_ptr<ChargePoint> cp_fixed = std::make_shared<ChargePoint>("cp-fixed"); // no phase switching

    void SetUp() override {
        table.add_thing("car", "carClass");
        // The car gets no pluggedIn state, and OwnFieldsAndStates relies on its absence. Where
        // three numbers are given they are value, minimum and maximum.
        table.set_state("car", "capacity", 60)
            .set_state("car", "minChargingCurrent", 6, 6, 16)
            .set_state("car", "phaseCount", 3, 1, 3)
            .set_state("car", "batteryCritical", false)
            .set_state("car", "batteryLevel", 40, 0, 100);
        for (const char *id : {"cp", "cp-fixed"}) {
            table.add_thing(id, "cpClass");
            table.set_state(id, "power", false)
                .set_state(id, "maxChargingCurrent", 16, 6, 32)
                .set_state(id, "pluggedIn", true)
                .set_state(id, "charging", false)
                .set_state(id, "phaseCount", 3, 1, 3)
                .set_state(id, "totalEnergyConsumed", 12)
                .set_state(id, "currentPower", 0);
        }
        // Giving this state to cp-fixed as well would turn it into a switching charge point, and
        // the rows that expect error 81 would fail.
        table.set_state("cp", "desiredPhaseCount", 3, 1, 3);
        dm = std::make_unique<DeviceManager>(hub);
        dm->add_device(car);
        dm->add_device(cp);
        dm->add_device(cp_fixed);
        // Adding a device is not enough: until a refresh has filled its record, a setter throws
        // PreconditionError, as RefusedCalls shows with a second manager.
        dm->update_devices();
        // Drops the calls made during setup, so that a test counts only its own.
        hub.clear_calls();
    }
};

// Runs each setter against the recording hub and checks three things per row: the action sent, the
// error code and the debug line. A refused phase count is logged as an error and does not throw,
// unlike the battery levels in RefusedCalls.
TEST_F(EvTest, SetterTable) {
    struct Case {
        const char *what;
        std::function<void()> call;
        std::string thing, state;
        Json sent; // null: nothing sent
        int code;  // error code, 0 for none
        const char *debug;
    };
    std::vector<Case> cases = {
        {"battery level 0", [&] { car->set_battery_level(0); }, "car", "batteryLevel", 0, 0,
         "Setting battery level to 0."},
        {"battery level 100", [&] { car->set_battery_level(100); }, "car", "batteryLevel", 100, 0,
         "Setting battery level to 100."},
        {"battery level unchanged is sent again", [&] { car->set_battery_level(40); }, "car", "batteryLevel", 40, 0,
         "Setting battery level to 40."},
        {"max current above the range is sent unchanged", [&] { cp->set_max_curr(40); }, "cp", "maxChargingCurrent", 40,
         0, "Setting max. current to 40."},
        {"power off while off", [&] { cp->set_power(false); }, "cp", "power", false, 0, "Setting power to False."},
        {"three phases", [&] { cp->set_desired_phase_count(3); }, "cp", "desiredPhaseCount", 3, 0,
         "Setting desired phase count to 3."},
        {"one phase", [&] { cp->set_desired_phase_count(1); }, "cp", "desiredPhaseCount", 1, 0,
         "Setting desired phase count to 1."},
        {"two phases", [&] { cp->set_desired_phase_count(2); }, "cp", "desiredPhaseCount", nullptr, 82,
         "Setting desired phase count to 2."},
        {"no phase switching", [&] { cp_fixed->set_desired_phase_count(1); }, "cp-fixed", "desiredPhaseCount", nullptr,
         81, "Setting desired phase count to 1."},
        {"no phase switching, invalid count", [&] { cp_fixed->set_desired_phase_count(2); }, "cp-fixed",
         "desiredPhaseCount", nullptr, 81, "Setting desired phase count to 2."},
    };
    for (const auto &c : cases) {
        // The rows share one hub, so without this the sends of earlier rows would be counted
        // again.
        hub.clear_calls();
        LogCapture logs;
        // Called twice to show that a repeated value is not suppressed: setting level 40 on a car
        // already at 40 must send two actions, and a refused call must log its error both times.
        c.call();
        c.call();
        auto sent = hub.args_of("execute_action");
        // Only nullptr makes a null Json. The rows with 0 and false hold real values and so still
        // expect two sends.
        if (c.sent.is_null()) {
            EXPECT_TRUE(sent.empty()) << c.what;
        } else {
            ASSERT_EQ(sent.size(), 2u) << c.what; // every accepted call sends
            for (const auto &a : sent)
                EXPECT_EQ(a, (Json{{"thing_id", c.thing},
                                   {"state_type_id", table.state_type_id_of(c.thing, c.state)},
                                   {"value", c.sent}}))
                    << c.what;
        }
        // Both codes are checked for every row, so a row also proves that the other code is
        // absent. With count 2 on cp-fixed both objections apply, yet only 81 may appear: lack of
        // phase switching is reported ahead of an invalid count.
        for (int code : {81, 82}) {
            auto errors = logs.with_code(code);
            EXPECT_EQ(errors.size(), code == c.code ? 2u : 0u) << c.what << " code " << code;
            for (const auto &e : errors)
                EXPECT_EQ(e.level, Level::ERROR);
        }
        // The debug line is expected for refused calls too, so it must be logged whether or not
        // anything is sent.
        EXPECT_TRUE(logs.contains(c.debug)) << c.what;
    }
}

TEST_F(EvTest, LoggersAndMessages) {
    LogCapture logs;
    car->set_battery_level(50);
    cp->set_desired_phase_count(2);
    cp_fixed->set_desired_phase_count(3);
    // Three debug lines and two errors make five. The assertion ends the test here if there are
    // fewer, before the records are indexed.
    ASSERT_GE(logs.records.size(), 5u);
    EXPECT_EQ(logs.records[0].name, "quellis.devices.car");
    EXPECT_EQ(logs.with_code(82)[0].message, "Invalid phase count. Must be 1 or 3.");
    // The phase count errors come from a logger named after the base device module plus the class,
    // while the car's first record carries the car module's own name.
    EXPECT_EQ(logs.with_code(82)[0].name, "quellis.devices.base_device.ChargePoint");
    EXPECT_EQ(logs.with_code(81)[0].message, "Device does not support phase switching.");
}

TEST_F(EvTest, RefusedCalls) {
    // The values just outside each end of the range; SetterTable shows that 0 and 100 themselves
    // are accepted.
    for (int level : {101, -1}) {
        LogCapture logs;
        try {
            car->set_battery_level(level);
            FAIL() << level;
        } catch (const ValueError &e) {
            EXPECT_STREQ(e.what(), "Percentage value must be between 0 and 100.");
        }
        EXPECT_TRUE(logs.contains("Setting battery level to " + std::to_string(level) + "."));
    }
    EXPECT_EQ(hub.count("execute_action"), 0u);

    // Unregistered devices: a precondition error after the debug line, nothing sent.
    Car loose_car("car");
    // The ids are ones the table knows, so the refusal comes from the device not having been added
    // to a manager, not from an unknown thing.
    ChargePoint loose_cp("cp");
    std::vector<std::function<void()>> calls = {[&] { loose_car.set_battery_level(50); },
                                                [&] { loose_cp.set_max_curr(10); }, [&] { loose_cp.set_power(true); },
                                                [&] { loose_cp.set_desired_phase_count(1); }};
    for (auto &call : calls) {
        LogCapture logs;
        EXPECT_THROW(call(), PreconditionError);
        EXPECT_TRUE(logs.contains("Setting "));
    }
    // Registered but never refreshed: the record error.
    DeviceManager other(hub);
    // It shares its id with the fixture's cp, which dm has refreshed. The exception shows that a
    // record belongs to the device object and its manager and is not found by id alone.
    auto fresh = std::make_shared<ChargePoint>("cp");
    other.add_device(fresh);
    EXPECT_THROW(fresh->set_power(true), PreconditionError);
    EXPECT_EQ(hub.count("execute_action"), 0u);
}

TEST_F(EvTest, OwnFieldsAndStates) {
    ChargePoint created("x");
    EXPECT_EQ(created.assigned_car, nullptr);
    EXPECT_EQ(Car::charging_efficiency, 0.9);
    EXPECT_EQ(car->charging_efficiency, 0.9);
    EXPECT_EQ(cp->current_power(), std::nullopt); // read from the record, not the accessor
    EXPECT_EQ(car->max_power(), std::nullopt);
    EXPECT_EQ(cp->states()->currentPower->value, 0);
    // The table holds the integer 12; the typed state reads it as a floating-point value.
    EXPECT_EQ(cp->states()->totalEnergyConsumed->value, 12.0);
    // A state the thing does not report is an empty optional, not a default value, so callers must
    // test it before reading.
    EXPECT_FALSE(cp_fixed->states()->desiredPhaseCount.has_value());
    EXPECT_FALSE(car->states()->pluggedIn.has_value());
    EXPECT_EQ(car->states()->minChargingCurrent.minValue, 6);
}

// The phases a charge point charges on, what a limit's current and a car's minimum are reckoned on: those in use while
// it charges (those told where more: a switch under way), else those told or offered; never more than its car takes.
TEST_F(EvTest, ThePhasesAChargePointChargesOn) {
    struct Case {
        const char *what;
        bool charging;
        int in_use;
        std::optional<int> told;     // desiredPhaseCount; none: a charge point without phase switching
        std::optional<int> told_now; // a count being told that the states do not show yet
        int offered;                 // phaseCount's maxValue
        int car;                     // the car's phaseCount
        int want;
    };
    // While charging, the larger of in_use and the told count wins, with told_now replacing told:
    // in use 1, told 1, told_now 3 gives 3. Idle, in_use is ignored: in use 3, told 1 gives 1.
    // With nothing told, the idle rows take the offered maximum, or 3 when that is 0. The car's
    // count caps the result, so in use 1 and told 3 with a one-phase car gives 1.
    const Case cases[] = {
        {"charging on three", true, 3, 3, {}, 3, 3, 3},
        {"charging on the one it was told", true, 1, 1, {}, 3, 3, 1},
        {"a one-phase car on a charge point told three", true, 1, 3, {}, 3, 1, 1},
        {"a switch to three written, not shown yet", true, 1, 1, 3, 3, 3, 3},
        {"a switch to three shown, not in use yet", true, 1, 3, {}, 3, 3, 3},
        {"a switch to one under way: three until it is in use", true, 3, 1, {}, 3, 3, 3},
        {"idle, reporting the count it would use", false, 3, 1, {}, 3, 3, 1},
        {"idle, reporting none in use", false, 0, 1, {}, 3, 3, 1},
        {"idle, about to start on one", false, 3, 3, 1, 3, 3, 1},
        {"idle, no phase switching: those it offers", false, 0, {}, {}, 3, 3, 3},
        {"idle, no phase switching, a one-phase car", false, 0, {}, {}, 3, 1, 1},
        {"no range reported: three", false, 0, {}, {}, 0, 3, 3},
        {"a one-phase charge point", true, 1, {}, {}, 1, 3, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The presence of told picks the device, because a charge point without phase switching is
        // one that lacks the desiredPhaseCount state altogether.
        const char *id = c.told ? "cp" : "cp-fixed";
        auto &device = c.told ? cp : cp_fixed;
        // The minimum is 0 here, unlike in SetUp, so that the rows with no phase in use stay
        // within the range. Each row sets these states afresh, as the devices carry over from the
        // row before.
        table.set_state(id, "charging", c.charging).set_state(id, "phaseCount", c.in_use, 0, c.offered);
        if (c.told)
            table.set_state(id, "desiredPhaseCount", *c.told, 1, 3);
        table.set_state("car", "phaseCount", c.car, 1, 3);
        // The new table values reach the devices' records only through this refresh, so it has to
        // come before charging_phases is asked.
        dm->update_devices();
        device->assigned_car = car;
        EXPECT_EQ(device->charging_phases(c.told_now), c.want);
    }
}

} // namespace

} // namespace car_charge_point_test
} // namespace

// The household roles look-up on the simulated household, without an EMS: each role finds the device registered
// under the id its configuration names, the id rules (none, empty, the all-zero id, braces and blanks), the lists in
// configuration order, and every look-up reading the configuration as it stands.
#include "quellis/household_roles.hpp"

#include "quellis/device_manager.hpp"
#include "quellis/devices/battery.hpp"
#include "quellis/devices/car.hpp"
#include "quellis/devices/charge_point.hpp"
#include "quellis/devices/dyn_electricity_pricing.hpp"
#include "quellis/devices/energy_meter.hpp"
#include "quellis/devices/grid_support.hpp"
#include "quellis/devices/heat_pump.hpp"
#include "quellis/devices/pv.hpp"
#include "quellis/devices/switch.hpp"
#include "quellis/hub_plugin_interface/tervalon_energy_config_handler.hpp"
#include "quellis/platform/clock.hpp"
#include "quellis/signals.hpp"
#include "sim/sim_hub.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {
namespace household_roles_test {

using namespace quellis;
using namespace quellis::devices;
using quellis::sim::SimHub;

namespace {

// Looks up devices by role through two inputs: the hub's configuration, which names an id for each
// role, and the device manager, which holds the registered devices. A test changes either side and
// asks again through the same HouseholdRoles object, without rebuilding it. A device is found when
// the configured id, once tidied, matches a registered device of the expected kind; otherwise the
// answer is null, or an entry left out of a list. A changed setting has to pass from the hub into
// the config handler before the look-up can see it.
constexpr double T0 = 1768479300.0; // 2026-01-15 13:15 CET

// The order of the members matters, since they are built from top to bottom: the clock is in place
// before the hub, the manager and the config handler need the hub, and the roles need both of
// these. Destruction runs the other way round. Signal data is forgotten before and after each test
// so that nothing retained carries over into another one.
struct RolesOnSimHub : ::testing::Test {
    RolesOnSimHub() { forget_stateful_signal_data(); }
    ~RolesOnSimHub() override { forget_stateful_signal_data(); }

    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(T0);
    ScopedClock guard{clock};
    std::unique_ptr<SimHub> hub = SimHub::from_scenario("full_household");
    DeviceManager manager{*hub};
    TervalonEnergyConfigHandler config{*hub};
    HouseholdRoles roles{manager, config};

    // Registers a device under the id the hub gives to this scenario key and leaves the
    // configuration untouched. The returned pointer lets a test check that a look-up yields this
    // very object, not merely one with the same id.
    template <class D> std::shared_ptr<D> add(const std::string &key) {
        auto device = std::make_shared<D>(hub->id_of(key));
        manager.add_device(device);
        return device;
    }
    // Changes one member of the hub's configuration and lets the handler read it, as the next cycle would.
    void configure(const std::string &member, const Json &value) {
        // The hub must be changed first: reading before the change would leave the handler with
        // the old value.
        hub->set_config(member, value);
        config.update_all();
    }
    // Sets one member of the (first) charging configuration.
    void configure_charging(const std::string &member, const Json &value) {
        // The charging configurations are one list-valued setting, so the whole list is fetched,
        // changed in its first entry and written back. Other members keep their values, including
        // those set by earlier calls.
        Json charging = hub->get_config("chargingConfigurations");
        charging[0][member] = value;
        configure("chargingConfigurations", charging);
    }
};

using Found = std::shared_ptr<BaseDevice>;

TEST_F(RolesOnSimHub, EachRoleIsTheDeviceRegisteredUnderItsConfiguredId) {
    struct Role {
        const char *name;
        const char *key;
        std::function<Found(const HouseholdRoles &)> get;
    };
    const Role roles_table[] = {
        {"grid support", "gridop", [](const HouseholdRoles &r) -> Found { return r.get_grid_support(); }},
        {"charge point", "wallbox", [](const HouseholdRoles &r) -> Found { return r.get_cp(); }},
        {"car", "car", [](const HouseholdRoles &r) -> Found { return r.get_car(); }},
        {"grid meter", "grid", [](const HouseholdRoles &r) -> Found { return r.get_ntp(); }},
        {"battery", "battery", [](const HouseholdRoles &r) -> Found { return r.get_battery(); }},
        {"pricing", "tariff", [](const HouseholdRoles &r) -> Found { return r.get_dyn_e_pricing(); }},
    };
    // The scenario's configuration already names these ids, so null here shows that a configured
    // id alone is not enough without a registered device.
    for (const auto &role : roles_table)
        EXPECT_EQ(role.get(roles), nullptr) << role.name << ": not registered yet";
    EXPECT_TRUE(roles.get_hps().empty());
    EXPECT_TRUE(roles.get_switches().empty());
    EXPECT_TRUE(roles.get_pvs().empty());

    // The order must match the rows of roles_table, because the loop below pairs the two arrays by
    // index. A new role needs an entry at the same place in both.
    const Found registered[] = {
        add<GridSupport>("gridop"), add<ChargePoint>("wallbox"), add<Car>("car"),
        add<EnergyMeter>("grid"),   add<Battery>("battery"),     add<DynamicElectricityPricing>("tariff")};
    for (std::size_t i = 0; i < std::size(roles_table); ++i)
        EXPECT_EQ(roles_table[i].get(roles), registered[i]) << roles_table[i].name;
    auto hp = add<HeatPump>("heatpump");
    auto pv = add<PV>("pv");
    // Heat pumps and PV systems come back as typed lists, so they are compared as vectors and kept
    // out of the table of single devices.
    EXPECT_EQ(roles.get_hps(), (std::vector<std::shared_ptr<HeatPump>>{hp}));
    EXPECT_EQ(roles.get_pvs(), (std::vector<std::shared_ptr<PV>>{pv}));
}

TEST_F(RolesOnSimHub, IdsThatNameNoThingOrAnotherKindFindNothing) {
    // These devices are registered up front, so a null result in the cases below is due to the
    // configured id and not to an absent device.
    auto cp = add<ChargePoint>("wallbox");
    auto car = add<Car>("car");
    add<EnergyMeter>("grid");
    auto grid_support = add<GridSupport>("gridop");
    const std::string cp_id = hub->id_of("wallbox"), car_id = hub->id_of("car"), gridop_id = hub->id_of("gridop");

    struct Case {
        const char *what;
        std::function<void()> configure;
        std::function<Found()> get;
        Found expected;
    };
    // The cases run in order on one configuration, and each change stays in force for those after
    // it. The charge point's own id is therefore restored after the car's id, which shows that a
    // failed look-up leaves nothing behind. Blanks and braces around an id are stripped on both
    // sides of the brace, so "{ id }" and "  {id}  " both mean id, while "{}" and " {} " leave
    // nothing and count as no device.
    const Case cases[] = {
        {"charge point: all-zero id", [&] { configure_charging("evChargerThingId", NULL_THING_ID); },
         [&] { return roles.get_cp(); }, nullptr},
        {"charge point: empty id", [&] { configure_charging("evChargerThingId", ""); }, [&] { return roles.get_cp(); },
         nullptr},
        {"charge point: the id of the car", [&] { configure_charging("evChargerThingId", car_id); },
         [&] { return roles.get_cp(); }, nullptr},
        {"charge point: back to its own id", [&] { configure_charging("evChargerThingId", cp_id); },
         [&] { return roles.get_cp(); }, cp},
        {"car: blanks inside braces around the id", [&] { configure_charging("carThingId", "{ " + car_id + " }"); },
         [&] { return roles.get_car(); }, car},
        {"car: blanks around the braces", [&] { configure_charging("carThingId", "  {" + car_id + "}  "); },
         [&] { return roles.get_car(); }, car},
        {"car: the all-zero id in braces",
         [&] { configure_charging("carThingId", std::string("{") + NULL_THING_ID + "}"); },
         [&] { return roles.get_car(); }, nullptr},
        {"grid meter: none", [&] { configure("rootMeterThingId", nullptr); }, [&] { return roles.get_ntp(); }, nullptr},
        {"grid meter: the grid-operator device's id", [&] { configure("rootMeterThingId", gridop_id); },
         [&] { return roles.get_ntp(); }, nullptr},
        {"grid support: in braces", [&] { configure("gridSupportThingId", "{" + gridop_id + "}"); },
         [&] { return roles.get_grid_support(); }, grid_support},
        {"grid support: braces only", [&] { configure("gridSupportThingId", "{}"); },
         [&] { return roles.get_grid_support(); }, nullptr},
        {"grid support: blanks around the braces", [&] { configure("gridSupportThingId", "  {" + gridop_id + "}  "); },
         [&] { return roles.get_grid_support(); }, grid_support},
        {"grid support: blanks and braces only", [&] { configure("gridSupportThingId", " {} "); },
         [&] { return roles.get_grid_support(); }, nullptr},
    };
    for (const auto &c : cases) {
        // The setting must be applied before the look-up in the same row; the result is compared
        // by identity with the pointer kept from registration.
        c.configure();
        EXPECT_EQ(c.get(), c.expected) << c.what;
    }
}

TEST_F(RolesOnSimHub, ListsFollowTheConfigurationOrderAndSkipWhatIsNotRegistered) {
    // The second switch is registered first on purpose: alone, it shows that an unregistered entry
    // is skipped without a null in its place, and later that the order of registration does not
    // decide the order of the list.
    auto second = add<Switch>("switch_2");
    EXPECT_EQ(roles.get_switches(), (std::vector<std::shared_ptr<Switch>>{second}));
    auto first = add<Switch>("switch_1");
    EXPECT_EQ(roles.get_switches(), (std::vector<std::shared_ptr<Switch>>{first, second}));

    // A switch that leaves the configuration leaves the role, registered or not.
    Json switches = hub->get_config("switchConfigurations");
    // Entry 0 belongs to switch_1. Its device stays registered with the manager, so its absence
    // from the result comes from the configuration alone.
    switches.erase(0);
    configure("switchConfigurations", switches);
    EXPECT_EQ(roles.get_switches(), (std::vector<std::shared_ptr<Switch>>{second}));
}

} // namespace

} // namespace household_roles_test
} // namespace

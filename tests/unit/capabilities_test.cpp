// Which capability interfaces each controller class offers. The power flow managers find them by these tests
// alone, so a class that gains or loses one changes what the household does: the heating rod must never be offered
// on/off switching, the PV controller takes no part in surplus control.
#include "quellis/controllers/battery_controller.hpp"
#include "quellis/controllers/capabilities.hpp"
#include "quellis/controllers/cp_controller.hpp"
#include "quellis/controllers/heating_rod_controller.hpp"
#include "quellis/controllers/pv_controller.hpp"
#include "quellis/controllers/pv_surplus_hp_controller.hpp"
#include "quellis/controllers/sg_ready_hp_controller.hpp"
#include "quellis/controllers/switch_controller.hpp"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

namespace {
namespace capabilities_test {

using namespace quellis::controllers;

namespace {

struct Membership {
    std::string cls;
    bool controllable, shiftable, fault, battery;
};

template <class C> Membership membership_of(const char *name) {
    return {name, std::is_base_of_v<ControllableController, C>, std::is_base_of_v<ShiftableController, C>,
            std::is_base_of_v<PvSurplusFaultController, C>, std::is_base_of_v<BatteryPrioController, C>};
}

TEST(Capabilities, MembershipOfEveryControllerClass) {
    const Membership want[] = {
        {"BatteryController", true, false, true, true},      {"CPController", true, true, true, false},
        {"HeatingRodController", true, false, true, false},  {"SGReadyHPController", false, true, true, false},
        {"PVSurplusHPController", false, true, true, false}, {"SwitchController", false, true, true, false},
        {"PVController", false, false, false, false},
    };
    const Membership have[] = {
        membership_of<BatteryController>("BatteryController"),
        membership_of<CPController>("CPController"),
        membership_of<HeatingRodController>("HeatingRodController"),
        membership_of<SGReadyHPController>("SGReadyHPController"),
        membership_of<PVSurplusHPController>("PVSurplusHPController"),
        membership_of<SwitchController>("SwitchController"),
        membership_of<PVController>("PVController"),
    };
    static_assert(std::size(want) == std::size(have));
    for (std::size_t i = 0; i < std::size(want); ++i) {
        SCOPED_TRACE(want[i].cls);
        EXPECT_EQ(have[i].cls, want[i].cls);
        EXPECT_EQ(have[i].controllable, want[i].controllable);
        EXPECT_EQ(have[i].shiftable, want[i].shiftable);
        EXPECT_EQ(have[i].fault, want[i].fault);
        EXPECT_EQ(have[i].battery, want[i].battery);
    }
}

} // namespace

} // namespace capabilities_test
} // namespace

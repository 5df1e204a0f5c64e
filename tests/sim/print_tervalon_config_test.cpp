// The configuration dump for debugging sessions: one DEBUG record per attribute, in name order.
#include "quellis/hub_plugin_interface/tervalon_energy_config_handler.hpp"
#include "quellis/platform/clock.hpp"
#include "quellis/startup.hpp"
#include "sim/sim_hub.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {
namespace print_tervalon_config_test {

using namespace quellis;

TEST(PrintTervalonConfig, OneDebugRecordPerAttributeInNameOrder) {
    ScopedClock clock(std::make_shared<FakeClock>(1782028800.0));
    auto hub = sim::SimHub::from_scenario("full_household");
    TervalonEnergyConfigHandler config(*hub);
    // Set up after the handler is built, so that records from its construction do not mix with the
    // dump's.
    quellis::testing::LogCapture logs;
    print_tervalon_config(config);

    std::vector<std::string> names;
    for (const auto &r : logs.records) {
        EXPECT_EQ(r.name, "quellis");
        EXPECT_EQ(r.level, Level::DEBUG);
        // The attribute's name is what stands before the first colon and blank; a value may
        // contain more of them. A record without any would count with its whole text.
        names.push_back(r.message.substr(0, r.message.find(": ")));
    }
    // An empty list counts as sorted and has no front(), so the size is asserted before both are
    // used.
    ASSERT_GT(names.size(), 20u);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_EQ(names.front(), "_battery_configs"); // private attributes sort first, as names do
    EXPECT_TRUE(logs.contains("use_cases: ['HemsUseCasePv'"));
    EXPECT_TRUE(logs.contains("current_car: None"));
    EXPECT_TRUE(std::find(names.begin(), names.end(), "hubrpc") != names.end()) << "the hub client is an attribute too";
}

} // namespace print_tervalon_config_test
} // namespace

// The reaction to configuration changes against the simulated household: the first reading consumed at
// initialisation, one rescheduling request per changed kind afterwards, the cached PV forecasts, and a charging
// change without a charge point controller.
#include "quellis/devices/charge_point.hpp"
#include "support/ems_sim.hpp"
#include "support/log_capture.hpp"
#include "support/recording_controller.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace {
namespace ems_config_followup_test {

using namespace quellis;
using quellis::testing::EmsSim;
using quellis::testing::LogCapture;
using quellis::testing::RecordingController;
namespace fs = std::filesystem;

namespace {

constexpr double T0 = 1768479300.0; // 2026-01-15 13:15 CET

// The EMS's private PV forecast cache directory, standing in for /tmp.
struct CacheDir {
    void touch(const std::string &name) const { std::ofstream(path / name) << "{}"; }
    bool has(const std::string &name) const { return fs::exists(path / name); }
    const fs::path &path;
};

struct FollowupSim {
    FollowupSim() : sim(T0) { sim.prepare_cycles(); }
    // Edits the first entry of a configuration list on the hub and lets the handler read it.
    void edit(const std::string &list, const std::function<void(Json &)> &f) {
        Json configs = sim.hub->get_config(list);
        f(configs[0]);
        sim.hub->set_config(list, configs);
        sim.ems->tervalon_config->update_all();
    }
    std::vector<std::string> changes(const LogCapture &logs) const {
        std::vector<std::string> out;
        for (auto &r : logs.records)
            if (r.level == Level::INFO && r.message.size() > 16 &&
                r.message.compare(r.message.size() - 16, 16, " config changed.") == 0)
                out.push_back(r.message);
        return out;
    }
    void settle() {
        sim.ems->_check_configs_changed();
        // Not initialised yet: the changes ask for no rescheduling.
        EXPECT_FALSE(sim.ems->_is_time_to_reschedule());
    }

    EmsSim sim;
    CacheDir dir{sim.pv_forecast_cache.path()};
};

TEST(EmsConfigFollowup, TheFirstReadingIsConsumedAtInitialisationWithoutRescheduling) {
    FollowupSim f;
    f.dir.touch("pv_forecast_cached_0.json");
    f.dir.touch("pv_forecast_cached_1.json");
    f.dir.touch("pv_forecast_cached_1.txt");
    auto cp = f.sim.add<devices::ChargePoint>("wallbox");
    auto &config = *f.sim.ems->tervalon_config;
    ASSERT_GT(config.heating_last_changed, 0);
    ASSERT_GT(config.charging_last_changed, 0);
    ASSERT_GT(config.pv_last_changed, 0);
    ASSERT_GT(config.battery_last_changed, 0);

    LogCapture logs;
    f.sim.ems->_check_configs_changed();
    EXPECT_EQ(f.changes(logs), (std::vector<std::string>{"Heating config changed.", "Charging config changed.",
                                                         "PV config changed.", "Battery config changed."}));
    EXPECT_FALSE(f.sim.ems->rescheduling_clock().requested());
    EXPECT_EQ(f.sim.published_operating_state(), static_cast<int>(OperatingState::UNSET));
    EXPECT_EQ(config.heating_last_changed, 0);
    EXPECT_EQ(config.charging_last_changed, 0);
    EXPECT_EQ(config.pv_last_changed, 0);
    EXPECT_EQ(config.battery_last_changed, 0);
    // The charging configuration was evaluated; the cached forecasts are gone, other files stay.
    EXPECT_TRUE(cp->assigned_car);
    EXPECT_FALSE(f.dir.has("pv_forecast_cached_0.json"));
    EXPECT_FALSE(f.dir.has("pv_forecast_cached_1.json"));
    EXPECT_TRUE(f.dir.has("pv_forecast_cached_1.txt"));
    EXPECT_TRUE(logs.contains("Deleted cached pv forecasts"));
    // Each kind's new records follow "New config:" in the same text form ('...' keys, True/None).
    for (const char *kind : {"Charging config changed.", "PV config changed.", "Battery config changed."}) {
        SCOPED_TRACE(kind);
        auto at =
            std::find_if(logs.records.begin(), logs.records.end(), [&](const auto &r) { return r.message == kind; });
        ASSERT_LT(at + 2, logs.records.end());
        EXPECT_EQ(at[1].message, "New config:");
        EXPECT_EQ(at[2].message.find('"'), std::string::npos) << at[2].message;
        EXPECT_NE(at[2].message.find('\''), std::string::npos) << at[2].message;
    }

    // Nothing changed since: no message at all.
    logs.clear();
    f.sim.ems->_check_configs_changed();
    EXPECT_TRUE(logs.records.empty());
}

TEST(EmsConfigFollowup, OnceInitialisedEachChangeAsksForARescheduling) {
    struct Case {
        const char *what;
        std::vector<std::pair<std::string, std::function<void(Json &)>>> edits;
        std::vector<std::string> changes;
    };
    const Case cases[] = {
        {"battery only", {{"batteryConfigurations", [](Json &c) { c["maxSoC"] = 90; }}}, {"Battery config changed."}},
        {"heating and PV in one cycle",
         {{"pvConfigurations", [](Json &c) { c["kwPeak"] = 10.5; }},
          {"heatingConfigurations", [](Json &c) { c["priceThreshold"] = 0.25; }}},
         {"Heating config changed.", "PV config changed."}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        FollowupSim f;
        f.settle();
        f.sim.ems->set_initialized(true);
        for (auto &[list, edit] : c.edits)
            f.edit(list, edit);
        LogCapture logs;
        f.sim.ems->_check_configs_changed();
        EXPECT_EQ(f.changes(logs), c.changes);
        EXPECT_TRUE(f.sim.ems->rescheduling_clock().requested());
        EXPECT_EQ(f.sim.published_operating_state(), static_cast<int>(OperatingState::BUSY));
        EXPECT_TRUE(f.sim.ems->_is_time_to_reschedule());
        EXPECT_FALSE(f.sim.ems->_is_time_to_reschedule()); // one rescheduling for all of them
    }
}

TEST(EmsConfigFollowup, AChargingChangeWithoutAChargePointControllerWarnsOnceAndTheOtherKindsGoOn) {
    FollowupSim f;
    auto cp = f.sim.add<devices::ChargePoint>("wallbox");
    f.settle();
    f.sim.ems->set_initialized(true);
    f.edit("chargingConfigurations", [](Json &c) { c["targetPercentage"] = 70; });
    f.edit("batteryConfigurations", [](Json &c) { c["minSoC"] = 10; });

    LogCapture logs;
    f.sim.ems->_check_configs_changed();
    EXPECT_EQ(f.changes(logs), (std::vector<std::string>{"Charging config changed.", "Battery config changed."}));
    ASSERT_EQ(logs.with_code(92).size(), 1u);
    EXPECT_EQ(logs.with_code(92)[0].message, "No CP controller found.");
    EXPECT_TRUE(f.sim.ems->rescheduling_clock().requested()); // from the battery change
    logs.clear();
    f.sim.ems->_check_configs_changed();
    EXPECT_FALSE(logs.has_code(92));

    // With a charge point controller the charging change asks for a rescheduling itself.
    f.sim.ems->add_controller<RecordingController>(cp);
    ASSERT_TRUE(f.sim.ems->_is_time_to_reschedule()); // serves the battery change's request
    f.edit("chargingConfigurations", [](Json &c) { c["targetPercentage"] = 60; });
    f.sim.ems->_check_configs_changed();
    EXPECT_TRUE(f.sim.ems->rescheduling_clock().requested());
    EXPECT_EQ(f.sim.ems->tervalon_config->charging_last_changed, 0);
}

TEST(EmsConfigFollowup, ACacheFileThatCannotBeDeletedGivesWarning18AndTheStepGoesOn) {
    FollowupSim f;
    f.settle();
    f.sim.ems->set_initialized(true);
    // A non-empty directory under a cache file's name cannot be removed as a file.
    fs::create_directory(f.dir.path / "pv_forecast_cached_7.json");
    f.dir.touch("pv_forecast_cached_7.json/inside");
    f.edit("pvConfigurations", [](Json &c) { c["kwPeak"] = 11.0; });
    LogCapture logs;
    f.sim.ems->_check_configs_changed();
    ASSERT_EQ(logs.with_code(18).size(), 1u);
    EXPECT_EQ(logs.with_code(18)[0].message, "Failed to delete cached PV forecasts");
    EXPECT_FALSE(logs.contains("Deleted cached pv forecasts"));
    EXPECT_EQ(f.sim.ems->tervalon_config->pv_last_changed, 0);
    EXPECT_TRUE(f.sim.ems->rescheduling_clock().requested());
}

TEST(EmsConfigFollowup, APvChangeWithoutCacheFilesDeletesNothingAndWarnsNothing) {
    FollowupSim f;
    f.settle();
    f.edit("pvConfigurations", [](Json &c) { c["kwPeak"] = 12.0; });
    LogCapture logs;
    f.sim.ems->_check_configs_changed();
    EXPECT_TRUE(logs.contains("Deleted cached pv forecasts"));
    EXPECT_FALSE(logs.has_code(18));
}

} // namespace

} // namespace ems_config_followup_test
} // namespace

// What the daemon's log says about a state that lasts, end to end: the daemon binary at -v in the foreground against
// quellis-hubsim over a real websocket. A lasting state is said when it begins, at a slow cadence while it lasts and
// once when it ends, never on every cycle.
#include "hubkit/hub_link.hpp"
#include "sim/cloud_services.hpp"
#include "support/daemon_process.hpp"
#include "support/hubsim_process.hpp"
#include "support/hubsim_scenario.hpp"
#include "support/hung_mount.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace quellisd_repeated_logs_test {

using hubkit::HubLink;
using hubkit::Json;
using quellis::testing::DaemonProcess;
using quellis::testing::eventually;
using quellis::testing::HubsimProcess;
using namespace std::chrono_literals;

class RepeatedLogs : public ::testing::Test {
protected:
    void SetUp() override {
        if (HubsimProcess::binary().empty() || DaemonProcess::binary().empty())
            GTEST_SKIP() << "quellisd or quellis-hubsim not built";
    }
    void TearDown() override {
        daemon.reset();
        control.reset();
        sim.reset();
    }
    void start_hub(const Json &scenario, std::vector<std::string> hub_args = {}) {
        sim = std::make_unique<HubsimProcess>(
            quellis::testing::hubsim_scenario_args(tmp / "scenario.json", scenario, hub_args));
        control = std::make_unique<HubLink>("127.0.0.1", sim->port());
        ids = quellis::testing::sim_thing_ids(*control);
    }
    void start_daemon(std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"-n", "-v", "-H", "127.0.0.1", "-P", std::to_string(sim->port())};
        args.insert(args.end(), extra.begin(), extra.end());
        daemon = std::make_unique<DaemonProcess>(args);
    }
    void patch_charging_config(const Json &patch) {
        control->call("sim.update_config_entry",
                      {{"member", "chargingConfigurations"}, {"thing", "wallbox"}, {"patch", patch}});
    }

    quellis::testing::TempDir tmp{"quellisd-repeated-logs"};
    std::unique_ptr<HubsimProcess> sim;
    std::unique_ptr<HubLink> control;
    std::unique_ptr<DaemonProcess> daemon;
    std::map<std::string, std::string> ids;
};

// "Time left: 290.9 seconds" -> 290.9
double seconds_left(const std::string &line) {
    const std::string mark = "Time left: ";
    const auto at = line.find(mark);
    return at == std::string::npos ? -1.0 : std::stod(line.substr(at + mark.size()));
}

// The demo's household at noon in June: the charge point and the pool pump are switched on and held by their minimum
// on-time while the surplus moves.
TEST_F(RepeatedLogs, AMinimumOnTimeLockIsSaidOnceEveryTenSecondsPerDeviceWithItsName) {
    start_hub(quellis::sim::load_scenario("full_household"), {"--sun-date", "06-21", "--sun-hour", "11"});
    start_daemon();
    ASSERT_TRUE(eventually([&] { return daemon->count("Switchoff blocked by minimum on duration") >= 1; }, 20s))
        << daemon->log();
    std::this_thread::sleep_for(22s);
    const auto lines = daemon->lines_with("Switchoff blocked by minimum on duration");
    ASSERT_GE(lines.size(), 2u) << daemon->log();
    std::map<std::string, std::vector<double>> left_by_device;
    for (const auto &line : lines) {
        std::string named;
        for (const auto &[key, id] : ids)
            if (line.find("\"" + id + "\"") != std::string::npos)
                named = key;
        ASSERT_FALSE(named.empty()) << "names no device: " << line;
        left_by_device[named].push_back(seconds_left(line));
    }
    for (const auto &[device, left] : left_by_device)
        for (std::size_t i = 1; i < left.size(); ++i)
            EXPECT_GE(left[i - 1] - left[i], 9.0)
                << device << ": said " << left[i - 1] << " s and " << left[i] << " s before the lock ends:\n"
                << daemon->log();
}

// The scheduled charging mode with a weekly schedule the daemon cannot read: said once, not on every cycle; once
// when it is mended; and anew, once, when another bad text replaces it.
TEST_F(RepeatedLogs, ARefusedChargingScheduleIsSaidWhenItBeginsAndWhenItEnds) {
    Json doc = quellis::sim::load_scenario("full_household");
    doc["things"]["wallbox"]["config"]["optimizationMode"] = 5;
    doc["things"]["wallbox"]["config"]["chargingSchedule"] = "[{\"day\": \"monday\", \"startTime\": ";
    start_hub(doc, {"--sun-hour", "12"});
    start_daemon();
    ASSERT_TRUE(eventually([&] { return daemon->count("chargingSchedule") >= 1; }, 15s)) << daemon->log();
    std::this_thread::sleep_for(8s);
    auto refused = daemon->lines_with("Failed to parse chargingSchedule JSON");
    ASSERT_EQ(refused.size(), 1u) << daemon->log();
    EXPECT_NE(refused[0].find("WARNING WQUELLIS0082"), std::string::npos) << refused[0];
    EXPECT_NE(refused[0].find("\"" + ids.at("wallbox") + "\""), std::string::npos) << refused[0];

    // Mended: one line says so.
    Json week = Json::array();
    for (const char *day : {"monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"})
        week.push_back({{"day", day}, {"startTime", "00:00"}, {"endTime", "23:59"}});
    patch_charging_config({{"chargingSchedule", week.dump()}});
    ASSERT_TRUE(eventually([&] { return daemon->count("chargingSchedule of charge point") >= 2; }, 5s))
        << daemon->log();
    std::this_thread::sleep_for(3s);
    const auto mended = daemon->lines_with("can be read again");
    ASSERT_EQ(mended.size(), 1u) << daemon->log();
    EXPECT_NE(mended[0].find("\"" + ids.at("wallbox") + "\""), std::string::npos) << mended[0];

    // Another text it cannot use: a new episode, said once.
    week.erase(week.size() - 1);
    patch_charging_config({{"chargingSchedule", week.dump()}});
    ASSERT_TRUE(eventually([&] { return daemon->count("Invalid chargingSchedule") >= 1; }, 5s)) << daemon->log();
    std::this_thread::sleep_for(5s);
    const auto invalid = daemon->lines_with("Invalid chargingSchedule");
    ASSERT_EQ(invalid.size(), 1u) << daemon->log();
    EXPECT_NE(invalid[0].find("WARNING WQUELLIS0081"), std::string::npos) << invalid[0];
    EXPECT_NE(invalid[0].find("\"" + ids.at("wallbox") + "\""), std::string::npos) << invalid[0];
    EXPECT_EQ(daemon->count("Failed to parse chargingSchedule JSON"), 1) << daemon->log();
    EXPECT_TRUE(daemon->running()) << daemon->log();
}

// A run of the optimiser whose test forecast file hangs on reading (a file system that does not answer): the cycles go
// on, and the charge point, without a schedule yet, says so on every cycle (warning 43, as ever). Once the run has
// lasted longer than the time-outs of its requests allow, one warning of its own says that it hangs.
TEST_F(RepeatedLogs, ARunOfTheOptimiserThatNeverEndsIsOneWarningOfItsOwn) {
    quellis::testing::HungMount hung((tmp / "hung").string());
    if (!hung.usable())
        GTEST_SKIP() << hung.why_not();
    // Without PV the run's only request is the optimisation (20 s at most); the demand comes from the file.
    Json doc = quellis::sim::load_scenario("full_household");
    doc["things"].erase("pv");
    doc["things"]["battery"]["config"]["avoidZeroFeedInEnabled"] = true;
    start_hub(doc, {"--sun-hour", "12", "--cloud-services"});
    std::string opti_url;
    ASSERT_TRUE(eventually(
        [&] {
            for (const auto &line : sim->lines())
                if (line.rfind("optimizer ", 0) == 0)
                    opti_url = line.substr(10);
            return !opti_url.empty();
        },
        3s));
    Json use_cases = control->get_hems_use_cases()["availableUseCases"];
    use_cases.push_back("HemsUseCaseAvoidZeroCompensation");
    control->call("sim.set_use_cases", {{"useCases", use_cases}});
    daemon = std::make_unique<DaemonProcess>(
        std::vector<std::string>{"-n", "-v", "--test-forecast", "--forecast-file", hung.mount_point() + "/forecast.csv",
                                 "--opti-url", opti_url, "--pv-forecast-url", opti_url, "-H", "127.0.0.1", "-P",
                                 std::to_string(sim->port())},
        DaemonProcess::Output::Collected, [&] { hung.enter_in_child(); });
    hung.close_device();
    ASSERT_TRUE(eventually([&] { return daemon->count("Attempting to fetch 24h schedule") >= 1; }, 10s))
        << daemon->log();
    const auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(15s);
    ASSERT_TRUE(daemon->running()) << daemon->log();
    EXPECT_EQ(daemon->count("has not ended"), 0) << "within the time-outs: " << daemon->log();
    const int no_schedule = daemon->count("Controller has no schedule.");
    EXPECT_GE(no_schedule, 10) << daemon->log();
    ASSERT_TRUE(eventually([&] { return daemon->count("has not ended") >= 1; }, 20s)) << daemon->log();
    const double after_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_GE(after_s, 20.0);
    std::this_thread::sleep_for(3s);
    const auto stuck = daemon->lines_with("has not ended");
    ASSERT_EQ(stuck.size(), 1u) << daemon->log();
    EXPECT_NE(stuck[0].find("WARNING"), std::string::npos) << stuck[0];
    EXPECT_GT(daemon->count("Controller has no schedule."), no_schedule) << "warning 43 goes on as before";
    // The stop does not wait for the run: it is left to end on its own.
    EXPECT_EQ(daemon->stop(SIGTERM, 8s), 0) << daemon->log();
}

} // namespace quellisd_repeated_logs_test
} // namespace

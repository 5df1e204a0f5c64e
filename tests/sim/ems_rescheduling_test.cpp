// Rescheduling against the simulated household on the fake clock: the three triggers and when they fire, BUSY
// while a rescheduling is pending and RUNNING after it, the schedules the controllers receive, the optimiser
// decision, and the retry of a failed rescheduling with its growing pause.
#include "quellis/devices/charge_point.hpp"
#include "quellis/devices/energy_meter.hpp"
#include "quellis/devices/heat_pump.hpp"
#include "quellis/devices/switch.hpp"
#include "quellis/schedule.hpp"
#include "support/ems_sim.hpp"
#include "support/log_capture.hpp"
#include "support/recording_controller.hpp"
#include "support/signal_recorder.hpp"

#include <gtest/gtest.h>

namespace {
namespace ems_rescheduling_test {

using namespace quellis;
using quellis::testing::EmsSim;
using quellis::testing::LogCapture;
using quellis::testing::RecordingController;
using quellis::testing::SignalRecorder;

namespace {

constexpr double T0 = 1768479300.0; // 2026-01-15 13:15 CET
constexpr const char *DAILY = "Automatic rescheduling after 23h 45m...";
constexpr const char *TIMESTAMP = "Timestamp based rescheduling trigger detected.";
constexpr const char *MANUAL = "Manual rescheduling trigger detected.";

// Which trigger the last check reported.
std::string trigger_of(const LogCapture &logs) {
    for (auto it = logs.records.rbegin(); it != logs.records.rend(); ++it)
        for (const char *text : {DAILY, TIMESTAMP, MANUAL})
            if (it->message == text)
                return text;
    return "";
}

struct Firing {
    double at_s; // since T0
    std::string trigger;
    bool operator==(const Firing &) const = default;
};
std::ostream &operator<<(std::ostream &out, const Firing &f) {
    return out << "{" << f.at_s << ", " << f.trigger << "}";
}

// Checks every `step_s` until `until_s` after T0, rescheduling whenever a trigger fires.
std::vector<Firing> run_checks(EmsSim &sim, double step_s, double until_s) {
    std::vector<Firing> out;
    while (sim.clock->now() - T0 < until_s) {
        sim.advance(step_s);
        LogCapture logs;
        if (sim.ems->_is_time_to_reschedule()) {
            out.push_back({sim.clock->now() - T0, trigger_of(logs)});
            sim.ems->_reschedule();
        }
    }
    return out;
}

TEST(EmsRescheduling, DailyAndTimestampTriggersFireAtTheirTimes) {
    EmsSim sim(T0);
    sim.prepare_cycles();
    EXPECT_EQ(sim.ems->rescheduling_clock().next_timestamp_s(), T0 + 90000);
    EXPECT_EQ(sim.ems->rescheduling_clock().last_success_s(), T0 - 3600);
    sim.ems->_reschedule(); // the first one, as initialisation runs it
    EXPECT_EQ(sim.ems->rescheduling_clock().last_success_s(), T0);

    // Daily: 23 h 45 min after the last success; time stamp: 25 h after construction and every 25 h after that.
    const std::vector<Firing> expected = {{85560, DAILY}, {90060, TIMESTAMP}, {175620, DAILY}, {180060, TIMESTAMP}};
    EXPECT_EQ(run_checks(sim, 60, 52 * 3600), expected);
    EXPECT_EQ(sim.ems->rescheduling_clock().next_timestamp_s(), T0 + 270000);
}

TEST(EmsRescheduling, APendingManualRequestSurvivesAnotherTriggerAndFiresNext) {
    EmsSim sim(T0);
    sim.prepare_cycles();
    sim.ems->_reschedule();
    sim.clock->set_now(T0 + 90000.5);
    sim.ems->_trigger_rescheduling();
    LogCapture logs;
    ASSERT_TRUE(sim.ems->_is_time_to_reschedule());
    EXPECT_EQ(trigger_of(logs), TIMESTAMP);
    EXPECT_TRUE(sim.ems->rescheduling_clock().requested());
    sim.ems->_reschedule();
    ASSERT_TRUE(sim.ems->_is_time_to_reschedule());
    EXPECT_EQ(trigger_of(logs), MANUAL);
    EXPECT_FALSE(sim.ems->rescheduling_clock().requested());
    EXPECT_FALSE(sim.ems->_is_time_to_reschedule());
}

// Stops the main loop from inside a controller's update.
struct StopLoop : Error {
    StopLoop() : Error("test: stop the loop") {}
};

TEST(EmsRescheduling, TheMainLoopPublishesBusyForAManualRequestAndRunningAfterTheRescheduling) {
    EmsSim sim(T0);
    sim.add<devices::EnergyMeter>("grid"); // every cycle measures the solar excess there
    auto hp = sim.add<devices::HeatPump>("heatpump");
    auto controller = sim.ems->add_controller<RecordingController>(hp);
    ASSERT_TRUE(controller);
    std::vector<int> published;
    SignalRecorder recorder;
    recorder.listen(signals::quellisstate_changed);
    recorder.on_event = [&](const auto &) {
        published.push_back(sim.ems->quellis_state_handler()->state.operating_state);
    };
    controller->on_update = [&] {
        if (controller->updates == 3) {
            published.push_back(-1); // marks the request
            sim.ems->_trigger_rescheduling();
        }
        if (controller->updates == 6)
            throw StopLoop();
    };
    EXPECT_THROW(sim.ems->run(), StopLoop);

    // The request publishes BUSY at once; the next cycle reschedules and then publishes RUNNING.
    const int BUSY = static_cast<int>(OperatingState::BUSY), RUNNING = static_cast<int>(OperatingState::RUNNING);
    auto request = std::find(published.begin(), published.end(), -1);
    ASSERT_NE(request, published.end());
    EXPECT_EQ(std::vector<int>(request + 1, published.end()), (std::vector<int>{BUSY, RUNNING}));
    // The first rescheduling at initialisation, then the requested one: two schedules for the heat pump.
    EXPECT_EQ(controller->schedules.size(), 2u);
    EXPECT_FALSE(sim.ems->rescheduling_clock().requested());
}

TEST(EmsRescheduling, ControllersReceiveSchedulesCoveringTheNewPeriod) {
    EmsSim sim(T0 + 421); // 13:22:01: the period starts at the current slot, 13:15
    auto hp = sim.add<devices::HeatPump>("heatpump");
    auto cp = sim.add<devices::ChargePoint>("wallbox");
    auto sw = sim.add<devices::Switch>("switch_1");
    auto hp_controller = sim.ems->add_controller<RecordingController>(hp);
    auto cp_controller = sim.ems->add_controller<RecordingController>(cp);
    auto sw_controller = sim.ems->add_controller<RecordingController>(sw);
    sim.prepare_cycles();
    LogCapture logs;
    sim.ems->_reschedule();

    const auto start = DateTime::local(2026, 1, 15, 13, 15), end = DateTime::local(2026, 1, 16, 13, 15);
    EXPECT_EQ(sim.ems->start_time(), start);
    EXPECT_EQ(sim.ems->slot_clock().period_start(), start);
    EXPECT_EQ(sim.ems->slot_clock().period_end(), end);

    ASSERT_EQ(hp_controller->schedules.size(), 1u);
    auto &hp_schedule = *hp_controller->schedule;
    EXPECT_EQ(hp_schedule.start, start);
    EXPECT_EQ(hp_schedule.end, end);
    EXPECT_FALSE(hp_schedule.context);
    EXPECT_EQ(hp_schedule.series_default("sg_ready"), ScheduleValue{std::int64_t{2}});
    EXPECT_EQ(schedule_value_as_double(hp_schedule.get_schedule_val("sg_ready", DateTime::now())), 2.0);

    // Without the optimisation service the charge point gets the constant 32 A and the charging demand.
    ASSERT_EQ(cp_controller->schedules.size(), 1u);
    auto &cp_schedule = *cp_controller->schedule;
    EXPECT_EQ(cp_schedule.start, start);
    EXPECT_EQ(cp_schedule.end, end);
    EXPECT_EQ(cp_schedule.series_default("max_curr"), ScheduleValue{std::int64_t{32}});
    EXPECT_EQ(schedule_value_as_double(cp_schedule.get_schedule_val("max_curr", DateTime::now())), 32.0);
    ASSERT_TRUE(cp_schedule.context);
    EXPECT_EQ(cp_schedule.context->uuid, "sim-charging-request");
    EXPECT_EQ(cp_schedule.context->req_energy, sim.ems->tervalon_config->charging_energy_needed);
    EXPECT_EQ(cp_schedule.context->req_energy, 1.0); // simple PV-excess mode: the flat need
    EXPECT_EQ(cp_schedule.context->target_time, "07:00:00");
    EXPECT_FALSE(cp_schedule.has_series("sg_ready"));

    EXPECT_TRUE(sw_controller->schedules.empty());
    EXPECT_TRUE(logs.contains("Using default chargepoint schedule."));
    EXPECT_TRUE(logs.contains("Generated heatpump schedule."));
    EXPECT_TRUE(logs.contains("Generated chargepoint schedule."));
    EXPECT_TRUE(logs.contains("Applied new schedule covering 2026-01-15 13:15:00 until 2026-01-16 13:15:00 "));
    EXPECT_FALSE(logs.contains("Using cloud optimizer for scheduling."));
}

TEST(EmsRescheduling, AvoidZeroFeedInAsksForTheOptimiserOnlyWithAChargePointController) {
    for (bool with_cp_controller : {false, true}) {
        SCOPED_TRACE(with_cp_controller);
        EmsSim sim(T0);
        Json battery = sim.hub->get_config("batteryConfigurations");
        battery[0]["avoidZeroFeedInEnabled"] = true;
        sim.hub->set_config("batteryConfigurations", battery);
        auto uc = sim.ems->tervalon_config->use_cases;
        uc.push_back("HemsUseCaseAvoidZeroCompensation");
        sim.set_use_cases(uc);
        auto cp = sim.add<devices::ChargePoint>("wallbox");
        std::shared_ptr<RecordingController> cp_controller;
        if (with_cp_controller)
            cp_controller = sim.ems->add_controller<RecordingController>(cp);
        sim.prepare_cycles();

        LogCapture logs;
        EXPECT_EQ(sim.ems->_needs_cloud_optimizer(), with_cp_controller);
        EXPECT_EQ(logs.contains("No CP controller found. Will not use cloud optimizer."), !with_cp_controller);
        sim.ems->_reschedule();
        EXPECT_EQ(logs.contains("Using cloud optimizer for scheduling."), with_cp_controller);
        // The run goes out to the services; none answers here, so only the run with the optimiser fails.
        EXPECT_EQ(logs.contains("Attempting to fetch 24h schedule starting at 2026-01-15 13:15:00..."),
                  with_cp_controller);
        EXPECT_EQ(logs.has_code(15), with_cp_controller);
        EXPECT_EQ(sim.ems->rescheduling_clock().last_success_s() == T0, !with_cp_controller);
        if (cp_controller) {
            EXPECT_TRUE(cp_controller->schedules.empty());
        }
    }
}

TEST(EmsRescheduling, AFailedReschedulingIsRetriedAfterAGrowingPauseNotEveryCycle) {
    EmsSim sim(T0);
    auto hp = sim.add<devices::HeatPump>("heatpump");
    auto controller = sim.ems->add_controller<RecordingController>(hp);
    sim.prepare_cycles();
    sim.ems->_reschedule();

    // The daily rescheduling fails, and keeps failing for a while: the first retry ~10 s later, the next ~20 s after
    // that, not one per cycle, also with a manual request pending.
    controller->fail_set_schedule = true;
    sim.clock->set_now(T0 + 85500.5);
    LogCapture logs;
    ASSERT_TRUE(sim.ems->_is_time_to_reschedule());
    sim.ems->_reschedule();
    const double failed_at = sim.clock->now();
    EXPECT_EQ(logs.with_code(15).size(), 1u);
    EXPECT_EQ(logs.with_code(15)[0].message, "Updating schedules failed. Retrying in 10s...");
    EXPECT_EQ(logs.with_code(15)[0].level, Level::WARNING);
    EXPECT_TRUE(logs.contains("set_schedule refused by the test:"));
    EXPECT_EQ(sim.ems->rescheduling_clock().last_success_s(), T0);
    EXPECT_EQ(sim.ems->rescheduling_clock().next_timestamp_s(), failed_at + 10);
    // The period laid out before the failure stays.
    EXPECT_EQ(sim.ems->slot_clock().period_start(), round_time(std::nullopt, 900, "down"));
    sim.ems->_trigger_rescheduling();

    std::vector<double> attempts;
    while (sim.clock->now() < failed_at + 35) {
        sim.advance(0.5);
        if (sim.ems->_is_time_to_reschedule()) {
            attempts.push_back(sim.clock->now() - failed_at);
            sim.ems->_reschedule();
        }
    }
    EXPECT_EQ(attempts, (std::vector<double>{10.5, 31.0}));
    ASSERT_EQ(logs.with_code(15).size(), 3u);
    EXPECT_EQ(logs.with_code(15)[1].message, "Updating schedules failed. Retrying in 20s...");
    EXPECT_EQ(logs.with_code(15)[2].message, "Updating schedules failed. Retrying in 40s...");

    // Once it works again the pending triggers are served and the daily clock restarts from the success.
    controller->fail_set_schedule = false;
    attempts.clear();
    while (sim.clock->now() < failed_at + 80) {
        sim.advance(0.5);
        if (sim.ems->_is_time_to_reschedule()) {
            attempts.push_back(sim.clock->now() - failed_at);
            sim.ems->_reschedule();
        }
    }
    EXPECT_EQ(attempts, (std::vector<double>{71.5, 72.0})); // time stamp retry, then the pending manual request
    EXPECT_EQ(sim.ems->rescheduling_clock().last_success_s(), failed_at + 72.0);
    EXPECT_EQ(sim.ems->rescheduling_clock().next_timestamp_s(), failed_at + 31.0 + 40 + 90000);
    EXPECT_EQ(sim.ems->rescheduling_clock().retry_pause_s(), 0);
}

TEST(EmsRescheduling, TimeStampsAsText) {
    quellis::testing::ScopedTZ tz;
    EXPECT_EQ(EMS::ts2string(T0), "2026-01-15 13:15:00");
    EXPECT_EQ(EMS::ts2string(T0 + 0.25), "2026-01-15 13:15:00.250000");
    EXPECT_EQ(EMS::ts2string(1782040500.0), "2026-06-21 13:15:00");
}

} // namespace

} // namespace ems_rescheduling_test
} // namespace

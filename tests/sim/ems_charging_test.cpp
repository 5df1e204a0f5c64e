// The charging configuration evaluation against the simulated household: the energy the car needs by charging
// mode and levels, the car id forms, registering a new car, the charge point's power range, and when the
// evaluation runs at all.
#include "quellis/devices/car.hpp"
#include "quellis/devices/charge_point.hpp"
#include "quellis/devices/switch.hpp"
#include "support/ems_sim.hpp"
#include "support/log_capture.hpp"
#include "support/recording_controller.hpp"
#include "support/registered.hpp"

#include <gtest/gtest.h>

namespace {
namespace ems_charging_test {

using namespace quellis;
using quellis::testing::all_registered;
using quellis::testing::EmsSim;
using quellis::testing::LogCapture;
using quellis::testing::RecordingController;
using quellis::testing::registered;

namespace {

constexpr double T0 = 1768479300.0; // 2026-01-15 13:15 CET
constexpr double UNTOUCHED = -99;

// The household with the charge point registered and the charging configuration and car states as given.
struct ChargingSim {
    explicit ChargingSim(const std::function<void(Json &config)> &edit_config = {}) : sim(T0) {
        if (edit_config) {
            Json configs = sim.hub->get_config("chargingConfigurations");
            edit_config(configs[0]);
            sim.hub->set_config("chargingConfigurations", configs);
            sim.ems->tervalon_config->update_all();
        }
        cp = sim.add<devices::ChargePoint>("wallbox");
        sim.prepare_cycles();
        sim.ems->tervalon_config->charging_energy_needed = UNTOUCHED;
    }
    void set_car(long long level, long long capacity) {
        sim.hub->set_state(sim.id("car"), "batteryLevel", level);
        sim.hub->set_state(sim.id("car"), "capacity", capacity);
        sim.ems->device_manager->update_devices();
    }
    double energy() const { return sim.ems->tervalon_config->charging_energy_needed; }

    EmsSim sim;
    std::shared_ptr<devices::ChargePoint> cp;
};

TEST(EmsCharging, EnergyNeedByModeAndLevels) {
    struct Case {
        const char *what;
        int mode;
        bool enabled;
        int target;
        long long level;
        double energy;
        bool level_warning;  // code 19
        bool demand_cleared; // the clearing step ran (code 91 without a charge point controller)
    };
    const double pv_need = (80 - 30) * 0.01 * 50 / 0.9;
    const Case cases[] = {
        {"PV-optimised", 1, true, 80, 30, pv_need, false, false},
        {"PV-optimised with options", 1000, true, 80, 30, pv_need, false, false},
        {"PV-optimised, target reached", 1, true, 80, 80, 0, false, false},
        {"level above the target", 1, true, 80, 90, 0, true, false},
        {"level above the target, optimisation off", 1, false, 80, 90, 0, true, false},
        // Only the PV-optimised mode charges to the target: a car that a mode charging until full filled is no news.
        {"full car above the target, no optimisation", 0, true, 80, 100, 0, false, false},
        {"level above the target, dynamic pricing", 4100, true, 80, 90, 0, false, false},
        {"level above the target, scheduled", 5, true, 80, 90, 0, false, false},
        {"optimisation off", 1, false, 80, 30, 0, false, true},
        {"scheduled", 5, true, 80, 30, 1, false, false},
        {"simple PV excess", 3, true, 80, 30, 1, false, false},
        {"no optimisation", 0, true, 80, 30, 1, false, false},
        {"dynamic pricing with options", 4100, true, 80, 30, 1, false, false},
        {"unset", 9, true, 80, 30, 1, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ChargingSim s([&](Json &config) {
            config["optimizationMode"] = c.mode;
            config["optimizationEnabled"] = c.enabled;
            config["targetPercentage"] = c.target;
        });
        s.set_car(c.level, 50);
        LogCapture logs;
        s.sim.ems->_eval_charging_config();
        EXPECT_DOUBLE_EQ(s.energy(), c.energy);
        EXPECT_EQ(logs.has_code(19), c.level_warning);
        if (c.level_warning) {
            EXPECT_EQ(logs.with_code(19)[0].message,
                      fmt::format("Target charging level ({}%) is smaller than current battery level ({}%) of car.",
                                  c.target, c.level));
        }
        EXPECT_EQ(logs.has_code(91), c.demand_cleared);
        // The car is assigned and the power range written on every path: over the phase a PV-optimised charge
        // starts on (automatic phase switching), else over every phase the charge point offers.
        ASSERT_TRUE(s.cp->assigned_car);
        EXPECT_EQ(s.cp->assigned_car->hub_thing_id, s.sim.id("car"));
        EXPECT_EQ(s.sim.ems->tervalon_config->cp_phase_count, c.mode == 1 || c.mode == 1000 ? 1 : 3);
    }
}

TEST(EmsCharging, PvOptimisedNeedIsLoggedInItsShortestForm) {
    ChargingSim s([](Json &config) {
        config["optimizationMode"] = 1;
        config["optimizationEnabled"] = true;
        config["targetPercentage"] = 80;
    });
    s.set_car(30, 50);
    LogCapture logs;
    s.sim.ems->_eval_charging_config();
    EXPECT_TRUE(logs.contains("Charging mode: EvChargingMode.PV_OPTIMIZED"));
    EXPECT_TRUE(logs.contains("Energy needed for EV charging: 27.77777777777778 kWh"));
}

TEST(EmsCharging, ModeNumbersAreReadAsTheChargePointControllerReadsThem) {
    // A number that names no charging mode is read as UNSET (the flat need of the modes without a plan); a longer
    // number is its first digit with options.
    const double pv_need = (80 - 30) * 0.01 * 50 / 0.9;
    const std::pair<int, double> cases[] = {{6, 1},  {7, 1},        {7000, 1},      {35, 1},
                                            {-1, 1}, {10, pv_need}, {123, pv_need}, {12345, pv_need}};
    for (const auto &[mode, energy] : cases) {
        SCOPED_TRACE(mode);
        ChargingSim s([&](Json &config) {
            config["optimizationMode"] = mode;
            config["optimizationEnabled"] = true;
            config["targetPercentage"] = 80;
        });
        s.set_car(30, 50);
        EXPECT_NO_THROW(s.sim.ems->_eval_charging_config());
        EXPECT_DOUBLE_EQ(s.energy(), energy);
    }
}

TEST(EmsCharging, CarIdFormsAndNoCar) {
    struct Case {
        const char *what;
        std::function<Json(const std::string &car_id)> form;
        bool has_car;
    };
    const Case cases[] = {
        {"as the hub names it", [](const std::string &id) { return Json(id); }, true},
        {"in braces", [](const std::string &id) { return Json("{" + id + "}"); }, true},
        {"in braces with blanks", [](const std::string &id) { return Json("{ " + id + " }"); }, true},
        {"empty", [](const std::string &) { return Json(""); }, false},
        {"null", [](const std::string &) { return Json(nullptr); }, false},
        {"only braces", [](const std::string &) { return Json("{}"); }, false},
        {"only blanks", [](const std::string &) { return Json("  "); }, false},
        {"all-zero UUID", [](const std::string &) { return Json("00000000-0000-0000-0000-000000000000"); }, false},
        {"all-zero UUID in braces", [](const std::string &) { return Json("{00000000-0000-0000-0000-000000000000}"); },
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string car_id;
        ChargingSim s([&](Json &config) {
            car_id = config["carThingId"].get<std::string>();
            config["carThingId"] = c.form(car_id);
            config["optimizationMode"] = 1;
            config["optimizationEnabled"] = true;
            config["targetPercentage"] = 80;
        });
        s.set_car(30, 50);
        LogCapture logs;
        s.sim.ems->_eval_charging_config();
        EXPECT_EQ(logs.contains("No car defined. EV optimization disabled. No energy will be needed for charging."),
                  !c.has_car);
        if (c.has_car) {
            ASSERT_TRUE(s.cp->assigned_car);
            EXPECT_EQ(s.cp->assigned_car->hub_thing_id, car_id);
            EXPECT_GT(s.energy(), 27);
        } else {
            EXPECT_FALSE(s.cp->assigned_car);
            EXPECT_EQ(s.energy(), 0);
            EXPECT_TRUE(logs.has_code(91)); // the charging use case is enabled: the demand is cleared
        }
        // Exactly one car is ever registered, under the id the hub knows it by.
        EXPECT_EQ(all_registered<devices::Car>(*s.sim.ems).size(), c.has_car ? 1u : 0u);
    }
}

TEST(EmsCharging, ANewCarIsRegisteredRefreshedAndAssigned) {
    ChargingSim s;
    const auto car_id = s.sim.id("car");
    ASSERT_FALSE(s.sim.ems->device_manager->get_device_by_id(car_id));
    LogCapture logs;
    s.sim.ems->_eval_charging_config();
    auto car = registered<devices::Car>(*s.sim.ems, car_id);
    ASSERT_TRUE(car);
    EXPECT_TRUE(car->is_initialized());
    EXPECT_EQ(s.cp->assigned_car, car);
    EXPECT_EQ(s.sim.ems->tervalon_config->current_car, car);
    EXPECT_TRUE(logs.contains("Registering new car with thing ID " + car_id + "."));

    // A second evaluation finds it.
    logs.clear();
    s.sim.ems->_eval_charging_config();
    EXPECT_FALSE(logs.contains("Registering new car"));
}

TEST(EmsCharging, ACarIdNamingAnotherDeviceIsAnError) {
    ChargingSim s([](Json &config) { config["carThingId"] = "placeholder"; });
    auto sw = s.sim.add<devices::Switch>("switch_1");
    Json configs = s.sim.hub->get_config("chargingConfigurations");
    configs[0]["carThingId"] = sw->hub_thing_id;
    s.sim.hub->set_config("chargingConfigurations", configs);
    s.sim.ems->tervalon_config->update_all();
    EXPECT_THROW(s.sim.ems->_eval_charging_config(), TypeError);
}

TEST(EmsCharging, PowerRangeOfTheChargePointAndTheControllerStep) {
    for (bool with_controller : {false, true}) {
        SCOPED_TRACE(with_controller);
        ChargingSim s;
        if (with_controller)
            s.sim.ems->add_controller<RecordingController>(s.cp);
        LogCapture logs;
        s.sim.ems->_eval_charging_config();
        auto &config = *s.sim.ems->tervalon_config;
        // 3 phases, 6 A to 16 A settable.
        EXPECT_DOUBLE_EQ(config.cp_min_power, 3 * 6 * 0.23);
        EXPECT_DOUBLE_EQ(config.cp_max_power, 3 * 16 * 0.23);
        EXPECT_EQ(config.cp_phase_count, 3);
        EXPECT_EQ(logs.has_code(90), !with_controller);
        EXPECT_EQ(logs.contains("Cp min power: 4.14 kW"), with_controller);
        EXPECT_EQ(logs.contains("Cp max power: 11.04 kW"), with_controller);
        EXPECT_EQ(logs.contains("Cp number of phases: 3"), with_controller);
    }
}

// A plan is reckoned over the phases it is charged on. In the PV-optimised mode those are the phases its charging
// starts on: one with automatic phase switching, else the configured count, whatever the charge point uses now. In the
// other modes (a plan for the avoid-zero-feed-in control) a charge point that switches by itself counts every phase it
// offers, one with a fixed count the phases in use.
TEST(EmsCharging, APlanIsReckonedOverThePhasesItIsChargedOn) {
    struct Case {
        const char *what;
        int mode;
        int phase_mode;
        long long in_use;
        int phases;
    };
    const Case cases[] = {
        {"PV-optimised, automatic, on 3 phases now", 1, 0, 3, 1},
        {"PV-optimised, automatic, on 1 phase now", 1, 0, 1, 1},
        {"PV-optimised, fixed at 3, on 1 phase now", 1, 3, 1, 3},
        {"PV-optimised, fixed at 1, on 3 phases now", 1, 1, 3, 1},
        {"simple PV excess, automatic, on 1 phase now", 3, 0, 1, 3},
        {"simple PV excess, fixed at 1", 3, 1, 1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ChargingSim s([&](Json &config) {
            config["optimizationMode"] = c.mode;
            config["desiredPhaseCount"] = c.phase_mode;
        });
        s.sim.hub->set_state(s.sim.id("wallbox"), "desiredPhaseCount", c.in_use);
        s.sim.ems->device_manager->update_devices();
        ASSERT_EQ(s.cp->states()->phaseCount.value, c.in_use);
        s.sim.ems->_eval_charging_config();
        const auto &config = *s.sim.ems->tervalon_config;
        EXPECT_EQ(config.cp_phase_count, c.phases);
        EXPECT_DOUBLE_EQ(config.cp_min_power, c.phases * 6 * 0.23);
        EXPECT_DOUBLE_EQ(config.cp_max_power, c.phases * 16 * 0.23);
    }
}

// A PV-optimised request on automatic phase switching, 17 h 45 min before its end time, goes to every phase where one
// cannot charge it in time, and stays on them for the request (also when one would do for what is left); where even
// three phases cannot, one warning however often it is evaluated. Nothing of it for a car that is not plugged in.
TEST(EmsCharging, APvOptimisedRequestGoesToEveryPhaseWhereOneCannotChargeItInTime) {
    struct Case {
        const char *what;
        bool plugged_in;
        long long capacity;                // kWh; the target is 80 %
        long long level_first, level_then; // %
        int phases_first, phases_then;
        long warnings;
    };
    const Case cases[] = {
        {"in time on one phase", true, 60, 30, 30, 1, 1, 0},
        {"in time on three phases only, then on three for the rest", true, 120, 0, 60, 3, 3, 0},
        {"not in time even on three phases", true, 300, 0, 0, 3, 3, 1},
        {"not plugged in", false, 300, 0, 0, 1, 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ChargingSim s([](Json &config) {
            config["optimizationMode"] = 1;
            config["desiredPhaseCount"] = 0;
        });
        s.sim.hub->set_state(s.sim.id("wallbox"), "pluggedIn", c.plugged_in);
        s.set_car(c.level_first, c.capacity);
        LogCapture logs;
        s.sim.ems->_eval_charging_config();
        EXPECT_EQ(s.sim.ems->tervalon_config->cp_phase_count, c.phases_first);
        s.set_car(c.level_then, c.capacity);
        s.sim.ems->_eval_charging_config();
        s.sim.ems->_eval_charging_config();
        EXPECT_EQ(s.sim.ems->tervalon_config->cp_phase_count, c.phases_then);
        EXPECT_DOUBLE_EQ(s.sim.ems->tervalon_config->cp_max_power, c.phases_then * 16 * 0.23);
        EXPECT_EQ(logs.count(Level::WARNING, "The charging target of 80 % cannot be reached by 07:00"), c.warnings);
        if (c.warnings > 0) {
            EXPECT_TRUE(logs.contains("at full power on 3 phases the car is expected to have 59 % then."));
        }
    }
}

TEST(EmsCharging, EvaluatedOnlyWithTheChargingUseCaseAndAChargePoint) {
    {
        SCOPED_TRACE("charging use case disabled");
        ChargingSim s;
        s.sim.set_use_cases({"HemsUseCasePv", "HemsUseCaseHeating"});
        s.sim.ems->_eval_charging_config();
        EXPECT_EQ(s.energy(), UNTOUCHED);
        EXPECT_FALSE(s.cp->assigned_car);
        EXPECT_EQ(s.sim.ems->tervalon_config->cp_phase_count, 0);
    }
    {
        SCOPED_TRACE("no charge point registered");
        EmsSim sim(T0);
        sim.prepare_cycles();
        ASSERT_TRUE(sim.ems->use_case_charging());
        sim.ems->tervalon_config->charging_energy_needed = UNTOUCHED;
        LogCapture logs;
        EXPECT_NO_THROW(sim.ems->_reschedule());
        EXPECT_EQ(sim.ems->tervalon_config->charging_energy_needed, UNTOUCHED);
        EXPECT_FALSE(logs.has_code(15));
    }
}

} // namespace

} // namespace ems_charging_test
} // namespace

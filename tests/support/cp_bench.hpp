#pragma once
// A charge point controller on the ChargingBench's charge point (6..16 A, 3 phases, car with 6 A minimum), built
// with the charging configuration given, holding a schedule whose context asks for `req_energy` kWh.
//
//   CPBench bench({.optimizationMode = 21});
//   bench.controller->evaluate_opti_mode();
#include "quellis/configurations.hpp"
#include "quellis/controllers/cp_controller.hpp"
#include "quellis/devices/dyn_electricity_pricing.hpp"
#include "quellis/schedule.hpp"
#include "support/charging_bench.hpp"

#include <memory>
#include <string>
#include <vector>

namespace quellis::testing {

struct CPBench : ChargingBench {
    std::unique_ptr<controllers::CPController> controller;

    explicit CPBench(ChargingConfiguration config = {}, std::vector<std::string> cp_interfaces = {"evcharger"})
        : ChargingBench(std::move(cp_interfaces)) {
        controller = std::make_unique<controllers::CPController>(cp, std::move(config));
        give_schedule(1.0);
        clear_calls();
    }

    // A schedule over the day around now, "max_curr" 32 A, with a context asking for `req_energy` kWh; handed
    // over without set_schedule's own steps, as the plan of the PV-optimised mode.
    void give_schedule(double req_energy) {
        const DateTime start = DateTime::from_timestamp(clock->now()).add_seconds(-3600);
        auto schedule =
            std::make_shared<Schedule>(start, start.add_seconds(86400), Context{"request-1", req_energy, "07:00:00"});
        schedule->add_default_schedule("max_curr", std::int64_t{32});
        controller->schedule = schedule;
        controller->schedule_is_plan = true;
    }

    // A pricing device with its states from the bench's hub; the controller only reads them.
    std::shared_ptr<devices::DynamicElectricityPricing>
    add_pricing(double current, double average, std::optional<double> lowest, std::optional<double> highest) {
        things.add_thing("price", "priceClass");
        set_states("price", {{"priceSeries", Json::object()},
                             {"currentSlot", 0},
                             {"currentSlotISO", "2026-01-15T13:00:00"},
                             {"currentTotalCost", current},
                             {"averageDeviation", 0.0},
                             {"averageTotalCost", average}});
        if (lowest)
            things.set_state("price", "lowestPrice", *lowest);
        if (highest)
            things.set_state("price", "highestPrice", *highest);
        auto pricing = std::make_shared<devices::DynamicElectricityPricing>("price");
        refresh_alone(*pricing, "priceClass");
        return pricing;
    }
    // The controller's pricing device at 20 ct, below its threshold (the average price, 30 ct).
    void low_price() {
        controller->dyn_pricing = add_pricing(20, 30, 20, 40);
        controller->charging_config.priceThreshold = 0.0;
    }

    // Sets the configuration's optimizationMode and evaluates it.
    void set_mode(int optimization_mode) {
        controller->charging_config.optimizationMode = optimization_mode;
        controller->evaluate_opti_mode();
    }
};

} // namespace quellis::testing

#pragma once
// A car and a charge point on a RecordingHub, registered and refreshed, the car assigned to the charge point, on
// a fake clock at a Thursday afternoon (2026-01-15 13:15 CET) in the CET/CEST time zone. Tests change states on
// the hub with `set` (refreshed at once) and read what the setters wrote with `written`.
//
//   ChargingBench bench;                                  // car: 60 kWh at 40 %, min 6 A; charge point 6..16 A, 3
//   phases bench.set("cp", "totalEnergyConsumed", 22.0); bench.clock->advance(60);
#include "quellis/devices/car.hpp"
#include "quellis/devices/charge_point.hpp"
#include "quellis/platform/clock.hpp"
#include "support/device_bench.hpp"
#include "support/scoped_tz.hpp"

#include <memory>
#include <string>
#include <vector>

namespace quellis::testing {

struct ChargingBench : DeviceBench {
    static constexpr double T0 = 1768479300.0; // Thursday 2026-01-15 13:15:00 CET

    ScopedTZ tz;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(T0);
    ScopedClock clock_guard{clock};
    std::shared_ptr<devices::Car> car;
    std::shared_ptr<devices::ChargePoint> cp;

    // `cp_interfaces`: the charge point's thing class interfaces; `with_meter`: whether it reports
    // totalEnergyConsumed (12 kWh).
    explicit ChargingBench(std::vector<std::string> cp_interfaces = {"evcharger"}, bool with_meter = true) {
        things.add_thing("car", "carClass");
        set_states("car", {{"capacity", 60},
                           {"minChargingCurrent", {{"value", 6}, {"minValue", 6}, {"maxValue", 16}}},
                           {"phaseCount", {{"value", 3}, {"minValue", 1}, {"maxValue", 3}}},
                           {"batteryCritical", false},
                           {"batteryLevel", {{"value", 40}, {"minValue", 0}, {"maxValue", 100}}}});
        things.add_thing("cp", "cpClass", std::move(cp_interfaces));
        set_states("cp", {{"power", false},
                          {"maxChargingCurrent", {{"value", 16}, {"minValue", 6}, {"maxValue", 16}}},
                          {"pluggedIn", true},
                          {"charging", false},
                          {"phaseCount", {{"value", 3}, {"minValue", 1}, {"maxValue", 3}}},
                          {"currentPower", 0}});
        if (with_meter)
            things.set_state("cp", "totalEnergyConsumed", 12.0);
        car = add<devices::Car>("car");
        cp = add<devices::ChargePoint>("cp");
        refresh();
        cp->assigned_car = car;
        clear_calls();
    }

    // Sets one state on the hub (a ranged one as {"value", "minValue", "maxValue"}) and refreshes.
    void set(const std::string &thing_id, const std::string &name, const Json &value) {
        set_states(thing_id, {{name, value}});
        refresh();
    }
};

} // namespace quellis::testing

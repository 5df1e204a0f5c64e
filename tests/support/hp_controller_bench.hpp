#pragma once
// A heat pump (and, when asked, a dynamic tariff) on a recording hub, on a fake clock in the CET/CEST zone, for the
// heat pump controller tests. The hub reports a written level only when the test says so (report), as a real heat
// pump does with the next refresh.
#include "quellis/configurations.hpp"
#include "quellis/devices/dyn_electricity_pricing.hpp"
#include "quellis/devices/heat_pump.hpp"
#include "quellis/platform/clock.hpp"
#include "quellis/signals.hpp"
#include "support/device_bench.hpp"
#include "support/scoped_tz.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quellis::testing {

// 2026-01-15 10:00 CET.
inline constexpr double HP_BENCH_T0 = 1768467600.0;

struct HPControllerBench : DeviceBench {
    static constexpr const char *HP = "hp-1";
    static constexpr const char *HP_CLASS = "heatpump-class";
    static constexpr const char *PRICING = "tariff-1";

    ScopedTZ tz;
    std::shared_ptr<FakeClock> clock;
    ScopedClock clock_guard;
    std::shared_ptr<devices::HeatPump> hp;
    std::shared_ptr<devices::DynamicElectricityPricing> pricing;

    // `hp_states` as {name: value}; a tariff at 30 ct/kWh (deviation 0 %) when `with_pricing`.
    HPControllerBench(std::vector<std::string> interfaces, const Json &hp_states, bool with_pricing = false,
                      double t0 = HP_BENCH_T0)
        : clock(std::make_shared<FakeClock>(t0)), clock_guard(clock) {
        things.add_class(HP_CLASS, std::move(interfaces));
        things.add_thing(HP, HP_CLASS);
        set_states(HP, hp_states);
        if (with_pricing) {
            things.add_class("pricing-class", {"dynamicelectricitypricing"});
            things.add_thing(PRICING, "pricing-class");
            set_states(PRICING, {{"priceSeries", Json::object()},
                                 {"currentSlot", 0},
                                 {"currentSlotISO", "2026-01-15T10:00:00+01:00"},
                                 {"currentTotalCost", 30.0},
                                 {"averageDeviation", 0.0},
                                 {"averageTotalCost", 30.0}});
        }
        hp = add<devices::HeatPump>(HP);
        if (with_pricing)
            pricing = add<devices::DynamicElectricityPricing>(PRICING);
        refresh();
        clear_calls();
    }

    // The heat pump reports a new state value from the next refresh on, which happens at once.
    void report(const std::string &state, const Json &value) {
        things.set_state(HP, state, value);
        refresh();
    }
    // The tariff starts a new slot at this price (ct/kWh) and deviation (%); the refresh announces it.
    void new_price_slot(double price_ct, double deviation_pct) {
        ++_slot;
        set_states(PRICING,
                   {{"currentSlot", _slot}, {"currentTotalCost", price_ct}, {"averageDeviation", deviation_pct}});
        refresh();
    }
    void advance(double seconds) { clock->advance(seconds); }
    // What was written since the last call, as (state, value).
    std::vector<std::pair<std::string, Json>> take_written() {
        auto out = written();
        clear_calls();
        return out;
    }

private:
    int _slot = 0;
};

// A heating configuration with the record's defaults and this mode.
inline HeatingConfiguration heating_config_in(std::optional<std::string> mode) {
    HeatingConfiguration config;
    config.optimizationMode = std::move(mode);
    return config;
}

// The EMS's ems_initialized as the test sends it; forgotten at the end of the scope, so that nothing is replayed
// to later tests.
struct EmsInitializedScope {
    EmsInitializedScope() = default;
    explicit EmsInitializedScope(bool value) { send(value); }
    ~EmsInitializedScope() { signals::ems_initialized.forget(); }
    EmsInitializedScope(const EmsInitializedScope &) = delete;
    EmsInitializedScope &operator=(const EmsInitializedScope &) = delete;
    void send(bool value) { signals::ems_initialized.send(SignalSender{}, value); }
};

} // namespace quellis::testing

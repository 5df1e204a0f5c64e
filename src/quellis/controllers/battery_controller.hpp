#pragma once
// The controller of the household's stationary battery. Every cycle it follows the user's configuration (on while
// the battery is fully managed or charged by price), turns the dynamic-price plan into a requested power, and then
// acts on the battery: a fully managed battery is forced to the PV-surplus target that the priority power flow
// manager set (or the price request, whichever is larger), within its tapered power range; a controllable battery
// is forced only while the price logic or the blocking rule asks for it, and otherwise runs itself. While a car
// charges from the grid in a mode that asks for it, the battery does not charge.
//
// Its parts, by file:
//   battery_controller.cpp          construction, enabling, clean-up, the cycle, the battery action and the
//                                   blocking rule
//   battery_controller_range.cpp    the tapered power range and the battery's part in the priority handling
//   battery_controller_actions.cpp  forced power and charge limits on the device
//   battery_controller_prices.cpp   charging and holding by dynamic price, charge-once
//   battery_controller_azfi.cpp     avoid-zero-feed-in control: when it runs, and the power and SoC limits it
//                                   sets ahead of the zero- and negative-price slots of a sunny day
//
// Powers in W, positive while the battery charges; states of charge in %.
#include "quellis/configurations.hpp"
#include "quellis/controllers/base_controller.hpp"
#include "quellis/controllers/cp_controller.hpp"
#include "quellis/signals.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace hubkit {
class HubClient;
}
namespace quellis {
class BatteryConfigHandler;
class ForecastProvider;
} // namespace quellis
namespace quellis::devices {
class Battery;
class DynamicElectricityPricing;
} // namespace quellis::devices

namespace quellis::controllers {

// Slots of 15 minutes before sunset at which the forecast for avoid-zero-feed-in control is cut off.
inline constexpr int SUNDOWNER_FACTOR = 8;

class BatteryController : public ControllableBaseController,
                          public PvSurplusFaultController,
                          public BatteryPrioController,
                          public SignalReceiver {
public:
    // Type error "Device is not of class Battery." for another device kind, before the device is linked back.
    // Reads the hub's battery configuration once, for the writer of single configuration keys.
    BatteryController(std::shared_ptr<devices::BaseDevice> device, BatteryConfiguration battery_config,
                      std::shared_ptr<ForecastProvider> forecast_provider, hubkit::HubClient &hubrpc);
    ~BatteryController() override;

    devices::Battery &battery() const;

    // ----- state ---------------------------------------------------------------------------------------------
    BatteryConfiguration battery_config;
    // Source of the aligned forecast for avoid-zero-feed-in control; null: every run of that control fails.
    std::shared_ptr<ForecastProvider> forecast_provider;
    // Writes single keys of the hub's battery configuration (chargeOnce, avoidZeroFeedInActive).
    std::unique_ptr<BatteryConfigHandler> writeable_battery_config;
    std::shared_ptr<devices::DynamicElectricityPricing> dyn_pricing;
    // Dynamic-price charging has just been switched off: the cycle drops the price request once.
    bool dyn_was_disabled = false;
    bool dyn_previously_enabled = true;
    bool avoid_zero_feedin_control_previously_enabled = false;
    int soc_full_threshold = 98;       // %, ends charge-once mode
    int default_price_threshold = -80; // % or ct/kWh, whichever unit is active
    // Monotonic seconds of the last avoid-zero-feed-in run (the construction until the first), so that a step of the
    // wall clock neither delays nor hurries the next run.
    double last_zero_feedin_update = 0.0;
    int call_interval = 300;     // s between avoid-zero-feed-in runs
    int current_precision = 200; // W, step of the avoid-zero-feed-in power limit
    int datapoints_per_hour = 4;
    // Charge limits of avoid-zero-feed-in control; none: no limit (0.0 W is a limit).
    std::optional<double> avoid_zero_feedin_power_limit;
    std::optional<int> avoid_zero_feedin_soc_limit;
    // Power requested by dynamic-price control (0.0 W: hold); none: no request.
    std::optional<double> power_device_net;
    bool _soc_reached_logged = false;

    // ----- this cycle's inputs ---------------------------------------------------------------------------------
    // battery_config also follows battery_config_changed, which the configuration refresh sends at the start of the
    // cycle, before the power flow manager asks for the priority thresholds: both read the same list in that cycle.
    std::optional<EvChargingStatus> ev_charging_status;
    // W, the battery's charging counted as surplus; 0 while no grid meter can be read.
    double solar_excess = 0.0;
    std::vector<std::string> use_cases;
    // W the grid meter reads, positive while drawing; none without a grid meter.
    std::optional<double> ntp_power;
    // The grid operator's consumption limit for the battery, W; none: no limit.
    std::optional<double> lpc_battery_power_limit;

    // ----- cycle (battery_controller.cpp) -----------------------------------------------------------------------
    void set_inputs(const CycleInputs &inputs) override;
    void update() override;
    void enable() override;
    // Also clears the hub's avoidZeroFeedInActive when it is set.
    void disable() override;
    // Leaves the battery unforced and without charge limit. The user's avoid-zero-feed-in switch stays as it is.
    // Every step runs, also after an earlier one failed; each failure is logged (warning), none is thrown.
    void cleanup() override;
    bool cleanup_hands_device_back() const override { return true; }
    bool is_pv_optimization_enabled() const override { return true; }
    std::optional<double> lpc_power_limit() const override { return lpc_battery_power_limit; }
    // Whether the battery must not charge now: a car charges from the grid in a mode that asks for it.
    bool _check_blocking_for_charging_session() const;
    void _battery_actions();

    // ----- power range and priority role (battery_controller_range.cpp) -----------------------------------------
    double battery_power_rate_limit_w() const override;
    double current_power_w() const override;
    // The device's range, narrowed linearly to 0 over the last taperSoC points before maxSoC (charging) and
    // minSoC (discharging) for a fully managed battery.
    double max_power_w() const override;
    double min_power_w() const override;
    void set_device_pv_surplus_fault_state() override;
    double preserve_battery_control_margin_w(double control_output_power_delta_w) override;
    // KeyError for an index that targetSocPvSurplus does not have (an empty list reads as the default).
    bool prio_soc_reached(int index_soc_threshold = 0) override;

    // ----- device actions and charge limits (battery_controller_actions.cpp) --------------------------------------
    // The force-power actions log their failures (codes 12, 13, 14, 76, 77); the cycle goes on.
    void exec_force_power_action(double value);
    void exec_disable_force_power_action();
    void exec_enable_force_power_action();
    // Sets the limit the battery's interfaces allow ("limitableconsumer": power, else "limitablesoc": SoC), or
    // releases it for none. Hub errors reach the caller.
    void _configure_battery_charge_limit(std::optional<double> power_limit = std::nullopt,
                                         std::optional<int> soc_limit = std::nullopt);

    // ----- dynamic prices (battery_controller_prices.cpp) -------------------------------------------------------
    bool _is_dynamic_charging_enabled() const;
    bool is_optimization_enabled() const override;
    bool is_under_dyn_pricing_threshold(double deviation, double current_price) const;
    bool is_over_discharge_price_threshold(double deviation, double current_price) const;
    bool charging_condition(double deviation, double current_price) const;
    bool is_surplus_on_ntp() const;
    bool hold_condition(double deviation, double current_price) const;
    double dynamic_pricing2force_power(double deviation, double current_price) const;
    // "force_power": W to force (the device's maximum, or 0); "hold": 1 or 0; any other name: 0.
    double get_curr_schedule_vals(const std::string &name);
    int _handle_hold_vals() const;
    double _handle_forcepower_vals();
    // Whether a pricing device is there; a missing one is reported once per change (warning 50).
    bool _update_dyn_e_pricing();
    bool _should_update_dynamic_charging();

    // ----- avoid-zero-feed-in (battery_controller_azfi.cpp) -----------------------------------------------------
    // The user's switch; a configuration without it counts as off (error 11).
    bool is_avoid_zero_feed_in_enabled() const;
    // Writes avoidZeroFeedInActive to the hub when the configuration holds another value.
    void _set_avoid_zero_feed_in_active(bool value);
    // Whether the control runs in this cycle: the switch and the use case are on, and the switch was just turned
    // on, the interval has passed or the forecast is the test file's. Switching off releases both limits.
    bool _should_update_avoid_zero_feedin();
    // Sets both limits from the aligned forecast: none while the day's PV surplus will not fill the battery,
    // no price in the forecast is at or below 0 or the current one is; otherwise enough free capacity for the
    // surplus of those slots. Errors (forecast, no hours left) reach the caller with the limits unchanged.
    void avoid_zero_feedin_control();
    // Both limits off.
    void _release_avoid_zero_feedin_limits();
    // Wh of PV surplus over the series, the PV counted at most at the battery's charging power.
    double _get_pv_surplus_of_the_day_in_wh(const std::vector<double> &forecast_pv,
                                            const std::vector<double> &forecast_demand) const;
    // The same over the slots whose price is at or below 0.
    double _get_pv_surplus_in_neg_time_zone_in_wh(const std::vector<double> &forecast_pv,
                                                  const std::vector<double> &forecast_da,
                                                  const std::vector<double> &forecast_demand) const;
    // (W, %): the charging power that fills the capacity left beside the negative-price surplus by the cut-off, in
    // steps of current_precision and at most the battery's charging power, and the SoC that leaves that surplus
    // room. ValueError "No available hours for charging." when no time is left outside those slots.
    std::pair<double, int> _get_max_battery_limits_w_and_soc(double energy_bat_wh, double energy_pv_surplus_neg_wh,
                                                             long sunset_index, long neg_price_slots,
                                                             double battery_capacity_wh) const;
    // W: the powerLimitConsumer maximum, else, for a battery limited by SoC, its own maximum power. Error for a
    // battery with neither.
    double _max_battery_charge_power_w() const;

private:
    void _on_battery_config_changed(const BatteryConfiguration &data);
    // In the clean-up a failed step is logged and the next one runs; in the cycle it ends the cycle.
    void _step(const char *what, const std::function<void()> &step);
    bool _is_fully_managed() const;
    double _device_max_power_w() const;
    double _device_min_power_w() const;
    // Warns once per state that a charge-limit write needs and the battery lacks.
    void _report_missing_state(const std::string &state, const char *write);

    bool _missing_pricing_reported = false;
    std::set<std::string> _missing_states_reported;
    bool _cleaning_up = false;
    // Warning 49 said for the present lack of a price threshold.
    mutable bool _missing_price_threshold_reported = false;
    // The night after the day's sunset has been said (info) since the last run that had a day to plan.
    bool _sun_set_reported = false;
};

} // namespace quellis::controllers

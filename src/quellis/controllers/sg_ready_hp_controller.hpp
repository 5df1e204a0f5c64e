#pragma once
// The controller of an SG-Ready heat pump: it sets the heat pump's operating level (1 off, 2 normal, 3 increased,
// 4 high; 3 and 4 are "boosted", 4 only for heat pumps of SG-Ready version "1.0").
//
// The heating configuration's mode picks where the wanted level comes from:
//   PV surplus       the priority power flow manager offers PV surplus every cycle; the wanted level moves one step
//                    per offer towards what the surplus justifies, holding a boost for its minimum on-time
//   dynamic pricing  a cheap price slot asks for level 3 for 20 minutes, any other slot for level 2 for 15
//   off              level 2, and the controller is disabled
// Every cycle the wanted level is clamped to the heat pump's version and the grid operator's limit, and applied
// under the minimum dwell rules (a level 1 or a boost stays at least durationMinDwell; a level just left is not
// re-entered from level 2 before durationMinDwell). The grid operator's limit is never held back by them. A level
// is written only when the heat pump reports another one, and a level it does not show is written again at the pace of
// every write control relies on (CommandedValue), not in every cycle.
//
// Time spent at a boosted level is counted per local date (from 00:00) against durationMaxTotal; in PV-surplus mode
// no new boost starts once a boost of durationMinAfterTurnOn would reach the limit, and a running one is ended when
// it is reached. Every duration is measured on the monotonic clock, so a step of the wall clock neither stretches
// nor cuts one.
#include "quellis/controllers/capabilities.hpp"
#include "quellis/controllers/commanded_value.hpp"
#include "quellis/controllers/hp_controller.hpp"
#include "quellis/devices/base_device.hpp"
#include "quellis/devices/heat_pump.hpp"

#include <map>
#include <optional>
#include <string>
#include <tuple>

namespace quellis::controllers {

class SGReadyHPController : public HPController, public ShiftableController, public PvSurplusFaultController {
public:
    using SGReady = devices::SGReady;

    // A heat pump in dynamic-pricing mode without a pricing device runs at level 2 (warning code 61).
    SGReadyHPController(std::shared_ptr<devices::BaseDevice> device, HeatingConfiguration heating_config,
                        std::shared_ptr<devices::DynamicElectricityPricing> dyn_pricing = nullptr);

    // The level texts written to the hub: the hub's "Standard" is level 3.
    const std::map<int, std::string> sg_ready2hubval{{1, "Off"}, {2, "Low"}, {3, "Standard"}, {4, "High"}};

    // ----- mode -------------------------------------------------------------------------------------------------
    // The configuration's mode: none is PV surplus; a text that names no mode is read as off, with one warning for
    // each new such text.
    HPOptimizationMode get_opti_mode() const;
    bool is_optimization_enabled() const override;
    bool is_pv_optimization_enabled() const override;
    // Disables the controller in off mode and enables it in the others.
    void handle_enabling();

    // ----- the cycle --------------------------------------------------------------------------------------------
    void set_inputs(const CycleInputs &inputs) override;
    // Applies the wanted level of the mode, clamped and under the dwell rules; counts the boosted time.
    void update() override;
    // Writes a level (1 to 4, else a type error) when the heat pump reports another one, or a higher one written before
    // is on its way (the hub carries a state's writes out in their order: the lower level follows it); one written
    // before that it has not shown since is written again only when that is due (CommandedValue). Answers whether it
    // wrote.
    bool exec_sg_ready_action(int value);
    // "1.0" or "1.1"; another reported version is read as "1.1" with warning code 27.
    std::string _sg_ready_version() const;
    int _max_sg_ready_level() const;
    // The level clamped to the version's maximum and to the grid operator's limit; warning code 37 when the limit's
    // clamping starts and when it ends.
    int _sgr_within_max_value(int value) const;
    // The same, without a word.
    int _clamped_level(int value) const;
    // Why the dwell rules hold a change from the reported level `current` to `desired` now (the debug text); none
    // when it may be made.
    std::optional<std::string> _dwell_hold(int current, int desired, double mono_now) const;
    // Whether this cycle's update would write `level` as the wanted PV level: not cut by the grid operator's limit
    // on the way up, not held by the dwell rules.
    bool _level_writable_now(int level, double mono_now) const;
    void _apply_level_with_min_dwell(int desired, double mono_now);
    // Adds the time since the last call to today's boosted time when the heat pump reports a boost; the count
    // starts from 0 on each new local date.
    void _accumulate_runtime(double mono_now, double epoch_now);

    // ----- dynamic pricing --------------------------------------------------------------------------------------
    // The pricing device; null with warning code 61.
    std::shared_ptr<devices::DynamicElectricityPricing> get_dyn_pricing_thing() const;
    // Whether the price (or its deviation from the average, when relative) lies strictly below the threshold; none
    // without a threshold (error code 59).
    std::optional<bool> is_under_dyn_pricing_threshold() const;
    // Sets the pricing level and its hold time from the current price.
    void _apply_dyn_pricing_level();

    // ----- PV surplus (the priority power flow manager) ---------------------------------------------------------
    // Steps the wanted PV level once towards what the offer justifies; answers the power change of entering
    // (positive) or leaving (negative) the boosted levels, else 0.
    double handle_shiftable_power_request_w(double power_mean_for_device_w, double power_now_for_device_w) override;
    int _compute_target_level(double power_mean_w, double power_now_w) const;
    // W needed for level 4.
    double _pv_surplus_threshold_high() const;
    bool daily_runtime_exceeded() const override;
    bool _has_exceeded_daily_runtime() const;
    bool _would_exceed_daily_runtime() const;
    bool switch_down_blocked() const override;
    bool device_can_be_switched_down() override;
    bool request_switch_off() override;
    // Back to level 2 at once (error code 99); the pricing level is left as it is.
    void set_device_pv_surplus_fault_state() override;
    // What the heat pump would stop drawing at level 2, W.
    double available_power_for_system() const override;
    // The heat pump's currentPower, W; none without the state.
    std::optional<double> current_power() const;

    // ----- the end of a pass ------------------------------------------------------------------------------------
    // The pass ends leaving a car charging for the next pass: a level the grid operator's limit holds below the one
    // the clean-up hands back is kept instead, and parked for the next pass (park_left_held_down, charging.hpp).
    void keep_limit_hold_over_pass_end() { _keep_limit_hold = true; }

    // ----- state ------------------------------------------------------------------------------------------------
    // Times are monotonic-clock seconds.
    std::optional<double> _turn_high_time;
    double _today_high_seconds = 0.0;
    std::optional<std::tuple<int, int, int>> _last_runtime_date; // local (year, month, day)
    SGReady _desired_pv_sg_ready_level = SGReady::Standard;
    SGReady _desired_dyn_sg_ready_level = SGReady::Standard;
    std::optional<double> _dyn_sg_ready_reset_at;
    std::optional<double> _sg_ready_level_since;
    double _last_update_ts;
    // The level the heat pump shows, when it was entered (the time of the write it shows) and the one before it: the
    // dwell rules count at the level shown, never from a write the heat pump did not take.
    SGReady _level_before_current = SGReady::Standard;
    std::optional<double> _sg_ready_entered_at;
    std::optional<int> _shown_level;
    // The last level written, when, and from which level; forgotten once the heat pump shows another level.
    std::optional<int> _written_level;
    double _written_at = 0.0;
    // The level control wrote and relies on, written again while the heat pump does not show it.
    CommandedValue<int> _level_commanded;
    // The grid operator's level limit of the cycle before: a new one is a new decision.
    std::optional<int> _level_limit_before;
    // See keep_limit_hold_over_pass_end.
    bool _keep_limit_hold = false;

protected:
    void _disconnect_signals() override;
    // Leaves the heat pump at level 2, without clamps or dwell rules; but see keep_limit_hold_over_pass_end.
    void _reset_device_on_cleanup() override;
    // The EMS's initialisation evaluates the price at once in dynamic-pricing mode.
    void _on_ems_initialized_changed() override;

private:
    // The level the heat pump reports: none without an sgReadyMode state, 2 for a text that names no level.
    std::optional<int> _device_level() const;
    // Writes the level's hub text when the heat pump reports another, or `even_if_shown`; false (with warning code 38)
    // without a level state.
    bool _write_level(int value, bool even_if_shown = false);
    // A level written before is on its way to the heat pump (not shown yet) that would leave it elsewhere than at
    // `value`: a raise this controller wrote, or any other level the device has on its way (the hand-back of the pass
    // before among them). `value` is then written even where the heat pump shows it, to overtake that one.
    bool _overtakes(int value) const;
    // Notes a change of the level the heat pump shows: the dwell at a level written counts from the write it shows.
    void _follow_shown_level();
    // Listens to the pricing device's slot changes (whatever the mode), leaving a device listened to before.
    void _follow_pricing_device();
    void _on_price_slot_changed(const SignalSender &sender, const devices::StateData &data);
    // Evaluates the price when the mode has just become dynamic pricing.
    void _check_mode_entered(HPOptimizationMode mode);

    std::shared_ptr<devices::DynamicElectricityPricing> _listened_pricing;
    std::optional<HPOptimizationMode> _last_mode;
    // The text of an unknown mode already warned about; cleared while the mode is known.
    mutable std::optional<std::string> _unknown_mode_warned;
    // Warnings for a cause that lasts, said once: an unknown version text, the grid operator's limit clamping the
    // level (its value), the missing sgReadyMode state.
    mutable std::optional<std::string> _unknown_version_said;
    mutable std::optional<int> _limit_clamp_said;
    bool _no_sg_ready_mode_said = false;
};

} // namespace quellis::controllers

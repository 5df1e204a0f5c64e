#pragma once
// The controller of the EV charge point and the car assigned to it. It charges by the charging mode of the
// charging configuration, keeps the charging session, and takes part in PV-surplus charging twice: as an on/off
// appliance through its phase decision (0, 1 or 3 phases) and as a continuously controllable one through its
// power target.
//
// Its parts, by file:
//   cp_controller.cpp          construction, charging mode and options, current and power limits, disabling,
//                              the session's hand-over to the EMS
//   cp_controller_surplus.cpp  PV-surplus phase decisions, the power target, the charging status
//   cp_controller_modes.cpp    what each charging mode does on entry and the current it asks for; weekly
//                              charging windows
//   cp_controller_cycle.cpp    the control cycle: low current, pause and resume, phase-switch windows, the
//                              current set-point
//   cp_controller_session.cpp  the session's creation, start, end, the car-full rule, the unplugged car and
//                              the per-cycle work of an enabled controller
//
// Currents are in A, powers in W; every conversion between them uses 230 V per phase.
#include "quellis/charging.hpp"
#include "quellis/configurations.hpp"
#include "quellis/controllers/base_controller.hpp"
#include "quellis/controllers/commanded_value.hpp"
#include "quellis/logging_helpers.hpp"
#include "quellis/platform/json.hpp"
#include "quellis/schedule.hpp"

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quellis {
class ChargingSession;
}
namespace quellis::devices {
struct BaseStates;
class ChargePoint;
class DynamicElectricityPricing;
} // namespace quellis::devices

namespace quellis::controllers {

// The charge point as other controllers need to know it, taken once per cycle.
struct EvChargingStatus {
    bool plugged_in = false;        // the charge point's pluggedIn state, as the hub reports it
    bool actively_charging = false; // a session is held and is running, not paused
    EvChargingMode opti_mode = EvChargingMode::NO_OPTIMIZATION;

    bool operator==(const EvChargingStatus &) const = default;
};

// Relative width of the hysteresis band around a phase count's minimum charging power.
inline constexpr double POWER_BUFFER_FACTOR = 0.1;
// How far beyond the next whole ampere the current wanted from the surplus must be before the charge point gets it, A.
inline constexpr double SURPLUS_CURRENT_MARGIN_A = 0.25;
// A deficit (the household draws from the grid or the battery) lowers a current from the surplus at once when the
// appliances below the car cannot cover it by more than this part of a step of the current; a smaller one when it has
// lasted SURPLUS_DEFICIT_LASTING_S; one the appliances below can cover when they have given up nothing more of it for
// that long (they give it up, the lowest first); one of SURPLUS_NOISE_STEP_FRACTION of a step or less never.
inline constexpr double SURPLUS_DEFICIT_STEP_FRACTION = 0.1;
inline constexpr double SURPLUS_DEFICIT_LASTING_S = 3.0;
inline constexpr double SURPLUS_NOISE_STEP_FRACTION = 0.02;
// Less than this of a cut left to the car by the appliances below is nothing, W.
inline constexpr double SURPLUS_LEFT_BY_BELOW_W = 1e-6;
// A target is reckoned in time at full power with this margin: 10 % more time, and a slot besides (the charging
// without a plan starts at full power that early, and a plan goes to more phases where its start phases lack it).
inline constexpr double CP_DEADLINE_TIME_FACTOR = 1.1;
inline constexpr double CP_DEADLINE_MARGIN_S = 900.0;

class CPController : public ControllableBaseController,
                     public ShiftableController,
                     public PvSurplusFaultController,
                     public DrawIntentController {
public:
    // Type error "Charge point device is not of class ChargePoint." for another device kind, before the device
    // is linked back. A new controller is disabled until charging starts; the charging mode is evaluated here
    // (UNSET disables it once more, switching the charge point off).
    CPController(std::shared_ptr<devices::BaseDevice> device, ChargingConfiguration charging_config);

    devices::ChargePoint &cp() const;

    // ----- state ---------------------------------------------------------------------------------------------
    ChargingConfiguration charging_config;
    // Smallest change of the current set-point that is written, A.
    double current_precision = 0.99;
    std::shared_ptr<ChargingSession> charging_session;
    // The pricing device of this cycle (null without one).
    std::shared_ptr<devices::DynamicElectricityPricing> dyn_pricing;
    // The grid operator's consumption limit on the charge point, W; none: no limit. From the cycle's inputs, so
    // the power flow step of a cycle sees the limit of the cycle before; the current written in update() always
    // obeys the cycle's own.
    std::optional<double> lpc_charging_power_limit_w;
    // The number of the charging mode in force and its option digits; evaluate_opti_mode sets both.
    int opti_mode = 0;
    std::array<int, 3> opti_options{0, 0, 0};
    // A phase-switch window runs since phase_switching_hysteresis_start (monotonic s, so that neither a DST change
    // nor a clock step stretches or cuts it).
    bool started_phase_switching_hysteresis = false;
    double phase_switching_hysteresis_start = 0;
    // The schedule was handed over in the PV-optimised mode: the optimiser's plan.
    bool schedule_is_plan = false;
    // The PV-surplus phase decision: 0 (no charging from surplus), 1 or 3, or a fixed configured count.
    int surplus_desired_phase_count = 0;
    // The cycle's current came from the PV surplus (the PV-excess rule), not from the price, the plan or the mode;
    // only then does the surplus decision choose the phases. Set by the mode's current rule.
    mutable bool _current_by_surplus = true;
    // The cycle's current came from the optimiser's plan, which is charged on the phases its charging starts on.
    bool _current_by_plan = false;
    // Monotonic s since a plugged-in car stopped charging (the car-full wait); none while not waiting.
    std::optional<double> _start_time_stop_charging;

    // ----- per cycle ---------------------------------------------------------------------------------------------
    // Takes the pricing device, the charge point's consumption limit, the readings of the grid meter and the solar
    // excess (for the power target in the power flow step of the cycles to come) and the configuration's charging
    // demand (for the PV-optimised mode without a plan); drops a finished session (asking for a rescheduling first
    // when it was interrupted) and remembers whether it ended SUCCESS (see _arm_always_on_mode).
    void set_inputs(const CycleInputs &inputs) override;
    // The charge point's control cycle: checks its inputs, lets the mode prepare, keeps a session, takes the
    // mode's current through the low-current rule, the phase-switch window and a grid operator's limit below the
    // charge point's minimum, pauses or resumes the session, runs the session handlers and writes the current; last,
    // the power and phase count written in an earlier cycle that the charge point has not shown since are written
    // again (a refused write), every few seconds for a few minutes, then every few minutes and at each new decision
    // while control wants them. Hub errors of the setters leave it (the
    // power-off inside disable aside). In the PV-optimised mode without a plan the car waits while an optimisation run
    // is under way, and once one has brought none (or the plan ran out) it charges for the configuration's demand: from
    // the PV surplus only, and at full current from the latest start that reaches the target by its end time. A demand
    // whose target level a session has reached opens no further session, whatever the car reports, until the car is
    // plugged in again, the configuration changes or a schedule asks for a higher level.
    void update() override;
    void _update_config() override;

    // ----- charging mode ------------------------------------------------------------------------------------------
    // Takes the mode and options from the configuration. A changed mode drops a completed session; UNSET
    // disables the controller and drops its session. A number whose mode digit names no mode, or whose first
    // option digit is not 0, 1 or 2, is warned about once and counts as UNSET until it changes. A single-digit
    // number resets the options to 0.
    void evaluate_opti_mode();
    // ValueError when opti_mode names no mode (only a direct assignment can do that).
    EvChargingMode get_opti_mode() const;
    // The first option digit; 0 is the minimum-current option. The PV-optimised mode without a plan charges from the
    // surplus only: 1, whatever its digit.
    int get_opti_mode_opts() const;
    bool is_optimization_enabled() const override;
    // Also in the PV-optimised mode while it has no plan: the car then charges from the surplus.
    bool is_pv_optimization_enabled() const override;

    // ----- limits -------------------------------------------------------------------------------------------------
    // The larger of the car's and the charge point's minimum; the charge point's alone without a car (warning 79
    // on every read).
    double min_cp_curr() const;
    // The charge point's maximum, lowered to the whole amperes the consumption limit allows.
    double max_cp_curr() const;
    double current_power_w() const override;
    // Over the phases of the surplus decision while charging from surplus (the current set-point shares the target
    // over them, also before a phase switch has completed), else over the phases in use.
    double min_power_w() const override;
    double max_power_w() const override;
    // phaseCount × min_cp_curr × 230.
    double min_cp_power() const;
    // In the minimum-current option only the power above the minimum counts as freeable.
    double available_power_for_system() const override;
    void set_device_pv_surplus_fault_state() override;
    bool daily_runtime_exceeded() const override { return false; }

    // What the charge point is about to draw: what the cycle's current asked for before a grid operator's limit cut it
    // (0 while no car is to charge), reckoned on the phases the car charges on, as a limit is turned into amperes.
    DrawIntent draw_intent() const override;

    // ----- enabling, configuration and sessions -------------------------------------------------------------------
    // The base disable, the session finished (when asked), the charge point switched off. A charge point that
    // cannot be written yet (not registered or not refreshed) is warned about (110) and disabling completes.
    void disable() override { disable(true); }
    void disable(bool finish_session);
    void cleanup() override;
    bool cleanup_hands_device_back() const override { return true; }
    // Finishes the session through disable, drops it and takes the new configuration.
    void apply_config(const ChargingConfiguration &new_config);
    // As a pass starts with the configuration the controller was built with: the charge point is switched off after
    // the next cycle unless that cycle has charging going on.
    void switch_off_unless_charging_goes_on() { _off_unless_charging = true; }
    // No energy to charge: the schedule's demand becomes 0 (nothing without a schedule context).
    void clear_charging_demand();
    // Logs the session's report while one has started and not finished.
    void report_running_session() const;
    // Goes on with the session an earlier pass ended with (attached to this pass's devices): the controller holds it,
    // and the start handler starts it again, keeping its start time, its energy and when its car was plugged in.
    void carry_on_session(std::shared_ptr<ChargingSession> session);
    // The pass ends and its charging session goes on in the next one: the clean-up leaves a car that charges within
    // the grid operator's limit on (the next pass starts from what it draws), instead of switching it off and on again.
    void session_goes_on_in_next_pass() { _session_goes_on = true; }
    // The charge point the clean-up left on for the next pass, for it to take over; none when it handed it back.
    const std::optional<LeftCharging> &left_on_for_next_pass() const { return _left_on; }
    // Whether the clean-up will leave the car charging for the next pass (session_goes_on_in_next_pass, a car plugged in
    // that charges at a current shown within the grid operator's limit).
    bool leaves_car_on_for_next_pass() const;
    // The session's hub record; none without a session.
    std::optional<Json> session_sync_dict() const;

    // ----- control cycle (cp_controller_cycle.cpp) ------------------------------------------------------------------
    // Writes the schedule's default current once after a disable, reports the held session, clears was_disabled.
    void _reset_odefault();
    // While enabled, a current below the minimum becomes the minimum (minimum-current option, or charging from
    // surplus, so the phase count holds) or 0.0 (the session pauses).
    double _handle_low_computed_current(double curr_val);
    // Whether one of the pause reasons holds now; every reason is tested on each call.
    bool _should_be_paused(double curr_val) const;
    // Pauses or resumes an unfinished session, at most once per cycle.
    void _reconcile_pause_state(double curr_val);
    // Carries the wanted phase count out through a window of switchDelayPhase seconds (monotonic `now_s`) in which
    // the current is 0.0; the count is sent from 0.75 of the window on, and at its end at the latest. Without a
    // window it is sent with the decision and the current passes on. The counts compared are the wanted one and the
    // one the charge point was told (the phases in use where it has no such state); one that reports no phases in use
    // is not charging now, which asks for no switch.
    double _handle_phase_switching(double curr_val, double now_s);
    // The phase count the cycle's current wants: the surplus decision's for a current from the surplus, the charge
    // point's largest for one from the price, the plan or the mode (0 while that asks for none); 0: none.
    int _wanted_phase_count(double curr_val) const;
    // The phase count the charge point was told (desiredPhaseCount), else the phases it reports in use.
    long long _phases_set() const;
    // The phases the plan is charged on: those its currents were reckoned over (the schedule's context says), else
    // those PV-optimised charging starts on.
    int _plan_phases() const;
    // A grid operator's limit that leaves the charge point less than its own minimum current stops charging: the
    // cycle's current becomes 0.0 (a change of that is logged once).
    double _handle_limit_below_minimum(double curr_val);
    // A current from the surplus moves with a hysteresis of one step, so that a steady sun gives a steady current. Up:
    // to the whole amperes of the wanted current once that is at least one ampere plus SURPLUS_CURRENT_MARGIN_A above
    // the current set (room free by measurement, and what the appliances below draw, which they give up to the car).
    // Down: by more than a step at once; by a step at a real deficit (see SURPLUS_DEFICIT_STEP_FRACTION; monotonic
    // `now_s`), not at a tenth of a watt, nor at once while the appliances below can give up what is missing; else the
    // current set stays. A grid operator's limit lowers it as ever (exec_set_curr_action).
    double _steady_surplus_current(double curr_val, double now_s);
    // Since when the wanted current from the surplus has been below the current set (monotonic s).
    std::optional<double> _lower_wanted_since_s;
    bool _limit_below_charge_point_minimum() const;
    // Writes a current clamped to min_cp_curr, then max_cp_curr, when it is at least current_precision away from
    // the charge point's; whole amperes, half to even. Nothing below the charge point's own minimum, which it
    // would refuse.
    void exec_set_curr_action(double value);
    // A phase-switch window pauses the session: it is neither ended nor finished, and the charge point is held at
    // its minimum current instead of being given the window's 0 A.
    bool _in_phase_window() const { return enabled && started_phase_switching_hysteresis; }

    // ----- session handling (cp_controller_session.cpp) -----------------------------------------------------------
    // Opens a session for the schedule's demand when none is held: infinite energy (until the car is full) in
    // every mode but PV_OPTIMIZED. A car without a usable capacity opens none (one warning until it has one).
    void _create_charging_session();
    // Starts the session of a disabled controller when a plugged-in car has demand and a current above 0: the
    // phase count first (on a charge point that switches phases), then the session, the cycle's current (which the
    // enabled handler then leaves alone in this cycle), power on and enable.
    void _handle_start_of_charging_session(double curr_val);
    // A current of exactly 0 on an enabled controller ends charging: the session finishes, or in the PV and
    // scheduled modes stays open with the charge point off.
    void _handle_end_of_charging_session(double curr_val);
    // A plugged-in car that stopped drawing for 120 s (monotonic `now_s`) while its session runs is full.
    void _handle_car_full(double now_s);
    // Ends charging for an unplugged car and drops a successful session; in NO_OPTIMIZATION readies the charge
    // point for the next car at full current.
    void _handle_car_unplugged();
    // Enabled: updates the car's level, ends a reached PV-optimised plan, reports once after a start and writes
    // the current (the minimum while a phase-switch window runs). Disabled: the reset once after a disable.
    void _handle_controller_enabled(double curr_val);

    // ----- PV surplus ---------------------------------------------------------------------------------------------
    bool is_surplus_charging() const { return surplus_desired_phase_count > 0; }
    double handle_shiftable_power_request_w(double power_mean_for_device_w, double power_now_for_device_w) override;
    bool request_switch_off() override;
    // Seeds the power target with the decision's minimum power first; then the base ramp, kept within the decision's
    // range (only the phase decision, with its hysteresis, stops charging from surplus) and at or below what the car
    // could draw now: its own draw and, taking more, the export and what the controllable appliances below it draw,
    // taking less, the excess with the battery's charging (a deficit the appliances below could not cover).
    double accumulate_power_delta_w(double control_output_power_delta_w, double power_now_to_steal_w) override;
    // What the controllable appliances below the car drew when the power flow manager last offered it more, W: a
    // deficit up to that is theirs to give up first. Since when they have left the car some of a cut to take, walked
    // from the bottom (monotonic s; none while they take all of it).
    double _draw_below_w = 0;
    std::optional<double> _below_short_since_s;
    // Of what the appliances below draw, the part not counted as spare already (a battery's charging is), W.
    double _loads_below_w(double power_now_to_steal_w) const;
    EvChargingStatus charging_status() const;
    // Takes the decision, restarts the minimum on-time and sets the target to the new minimum power; answers the
    // power change that causes.
    double _switch_phase(int new_phase, double surplus_mean_w);
    double _evaluate_fixed_phase_switch(double power_mean_for_device_w, double power_now_for_device_w,
                                        int desired_phase_count);
    // A switch between 1 and 3 phases waits a phase window (switchDelayPhase) after the last phase count was sent.
    // The switch from 3 phases down judges what the car could have on them: the offer with the car's own draw counted
    // whole (in the minimum-current option the offer leaves out the minimum the car always draws).
    double _evaluate_auto_phase_switch(double power_mean_for_device_w, double power_now_for_device_w);

    // ----- charging modes -----------------------------------------------------------------------------------------
    // Stores the schedule, disables the controller when it asks for no energy, re-evaluates the mode. A schedule
    // handed over in the PV-optimised mode is the optimiser's plan. PreconditionError for a schedule without context.
    void set_schedule(std::shared_ptr<Schedule> new_schedule) override;
    // The charging demand the cycle serves: the schedule's context, or without a plan the configuration's demand;
    // null without either.
    Context *_demand();
    const Context *_demand() const;
    void _handle_optimization_modes();
    void _log_mode(EvChargingMode chargingmode) const;
    void _handle_simple_pv_excess_mode();
    void _handle_dyn_pricing_mode();
    void _handle_no_optimization_mode();
    void _handle_scheduled_mode();
    // While disabled with a car plugged in: arms a demand of 1 kWh in the schedule's context and drops the session
    // so that a fresh one is created (a paused one survives unless reset_paused_session). With guard_success a
    // completed session, held or dropped while its car stays plugged in, arms nothing and keeps the demand cleared.
    // PreconditionError without a schedule context.
    void _arm_always_on_mode(bool guard_success, bool reset_paused_session,
                             const std::string &log_msg = "Car plugged in");
    void _handle_no_scheduled_energy_demand() const;
    // The current the mode asks for, A; 0 asks the control cycle to pause.
    double get_curr_schedule_vals();
    double _handle_pv_excess_mode_vals() const;
    double _handle_dyn_pricing_mode_vals() const;
    // The price `threshold_deviation` % of the way from the average towards the lowest (below 0) or highest
    // price, to two decimals; none (with a warning) when the pricing device reports no lowest or highest price.
    std::optional<double> _rel_price_to_abs_price(const devices::DynamicElectricityPricing &dynamic_price,
                                                  double threshold_deviation) const;
    bool is_under_dyn_pricing_threshold(std::optional<double> threshold_price, double current_price) const;
    double dynamic_pricing2grid_consumption(std::optional<double> threshold_price, double current_price) const;
    // PreconditionError without a schedule.
    double _handle_pv_optimized_mode_vals() const;
    // The PV-optimised mode without a plan: from the surplus, and from the latest start that still reaches the
    // session's target by its end time (the energy left at full power on the charge point's phases, with a margin)
    // at full current until the target is reached.
    double _handle_no_plan_vals();

    // ----- weekly charging windows --------------------------------------------------------------------------------
    // An entry of the chargingSchedule as the window test meets it.
    struct ScheduleEntry {
        std::optional<std::string> day; // in lower case; none for an entry that cannot be used on any day
        std::optional<int> start_min, end_min;
        bool no_window = false;  // "00:00" to "00:00"
        std::optional<int> code; // of `fault`
        std::string fault;       // the warning of an entry that cannot be used; empty for one that can
    };
    // The chargingSchedule as read from one text. A text is read once for as long as the configuration holds it: a
    // window test costs the same whatever the text's size.
    struct ReadSchedule {
        std::string text;
        std::size_t text_hash = 0;
        int refusal_code = 0;
        std::string refusal; // the warning of a text that cannot be used; empty for one that can
        std::vector<ScheduleEntry> entries;
    };
    // The configuration's chargingSchedule as read; empty (with a warning) when it is not 7 entries of JSON.
    const std::vector<ScheduleEntry> &_parse_charging_schedule() const;
    bool _is_in_schedule_window() const;
    double _handle_scheduled_mode_vals() const;
    mutable std::optional<ReadSchedule> _read_schedule;
    // The chargingSchedule text that could not be used, said when that began (it would repeat every cycle).
    mutable LastingFault _schedule_text_fault;
    // The day's entries that could not be used, said when that began, and the text (its hash) they were found in.
    mutable LastingFault _schedule_entry_fault;
    mutable std::size_t _schedule_entry_fault_text = 0;

private:
    // The phases the power range is computed over (see min_power_w).
    long long _power_phases() const;
    // The phases the car charges on (ChargePoint::charging_phases, with a count this controller wrote that the charge
    // point does not show yet, or, switched off, the count its charging starts on): a power limit is turned into
    // amperes over them.
    int _limit_phases() const;
    // The phase count charging starts on, on a charge point that switches phases.
    int _start_phase_count() const;
    // The charge point's thing class offers switching between 1 and 3 phases.
    bool _has_phase_switching() const;
    // A charge point that switches phases, configured to switch them automatically.
    bool _auto_phase_switching() const;
    void _log_switch(int new_phase, const std::string &surplus_text) const;
    double _switch_phase_logged(int new_phase, const std::string &surplus_text);

    // The optimizationMode last warned about as unusable; warned once until it changes.
    std::optional<int> _refused_opti_mode;
    // A car without a usable capacity was warned about; cleared once a session opens.
    bool _unusable_car_warned = false;
    // No session could be opened (error 93) for the car's record as it was then; said again when the record changes.
    bool _no_session_reported = false;
    std::shared_ptr<const devices::BaseStates> _no_session_car_record;
    // The grid operator's limit was last found below the charge point's minimum current.
    bool _limit_blocks_charging = false;
    // The grid operator's limit caps the current written, and that was said.
    bool _limit_cap_said = false;
    // The start handler wrote the cycle's current before switching the charge point on (cleared as a cycle begins).
    bool _current_written_at_start = false;
    // What the cycle's current asked for before a grid operator's limit cut it, W (see draw_intent); set by the cycle.
    double _wanted_power_w = 0;
    // W the charge point is to draw once it shows a raise written to it that it has not shown yet, while it has time to
    // show it, or a switch-on this cycle writes again (_goes_on_again); none without either.
    std::optional<double> _raise_not_shown_w() const;
    // See switch_off_unless_charging_goes_on.
    bool _off_unless_charging = false;
    // max_cp_curr answers the charge point's own maximum while the mode's current is taken as if no grid operator's
    // limit were in force (_current_without_limit).
    mutable bool _limit_set_aside = false;
    // The current the mode asks for as if no grid operator's limit were in force, A: what the car is to draw once the
    // limit allows it (`curr_val`, the cycle's, while no limit is in force).
    double _current_without_limit(double curr_val);
    // A charge point switched on outside a session was switched off by a grid operator's limit below the car's
    // minimum; said once until the limit allows it again.
    bool _held_off_by_limit = false;
    // The grid operator's limit as the cycle's inputs gave it, with its reason, for the warnings.
    std::string _limit_reason;
    // A charge point switched on while the controller has no session (by the household, or readied for the next car)
    // is held to the grid operator's limit like any other: its current lowered to what the limit allows, switched off
    // only where that is below the car's minimum; and raised back to the current it had as the limit first capped it,
    // as far as the limit allows, once the limit no longer needs the cap.
    void _hold_to_limit();
    // The current the charge point showed when the grid operator's limit first capped a switch-on that is not
    // control's (A), while it stays on and nobody else sets its current; none otherwise.
    std::optional<int> _capped_from_a;
    // Raises the capped current back as far as the limit allows (`shown_a`: the current the charge point shows);
    // forgets it once it is back.
    void _give_back_capped_current(int shown_a, bool switching_off);
    // Tells the limit tier the capped current is wanted (draw_intent).
    void _want_capped_current();
    // Under a grid operator's limit the charge point is switched on only once it shows a current the limit allows: it
    // charges the car at the current it holds the moment it is switched on.
    bool _current_shown_within_limit() const;
    // A charge point that does not show the lower current a grid operator's limit asked for (the hub refused it, or
    // it did not follow by the time the write was due again) is switched off until it does: its current cannot be
    // relied on. Said once while it lasts.
    void _switch_off_where_the_current_is_not_shown();
    // How long the charge point has to show a write of the state: CommandedValue's rule (until the next cycle where the
    // hub refused the write, else until the write is due again).
    double _time_to_show_s(const std::string &state_type_id) const;
    // The current last written that the charge point has not shown yet while it has time to show it (a write on its
    // way through a slow hub); none otherwise.
    std::optional<int> _current_on_its_way() const;
    bool _current_not_shown_said = false;
    // See session_goes_on_in_next_pass.
    bool _session_goes_on = false;
    // See left_on_for_next_pass.
    std::optional<LeftCharging> _left_on;
    // The running phase-switch window has sent its count.
    bool _window_count_sent = false;
    // When a phase count was last sent to the charge point by the phase handler (monotonic s): the contactors
    // switched then, and the surplus decision waits a phase window before it switches between 1 and 3 phases again.
    std::optional<double> _phase_count_sent_s;
    void _send_phase_count(int phases, double now_s);
    // A switch between 1 and 3 phases now would come within a phase window of the last one.
    bool _phase_switch_held_back() const;
    // Read the grid meter (W, positive while drawing) and the solar excess (W, the export with the battery's charging)
    // as the present cycle's refresh left them; from the cycle inputs.
    std::function<double()> _grid_power_w, _solar_excess_w;
    // What the car could draw now beyond its own draw, for a power delta given to it: W; none without a grid meter.
    std::optional<double> _surplus_beyond_draw_w(double control_output_power_delta_w,
                                                 double power_now_to_steal_w) const;
    // The last session ended SUCCESS and was dropped; in the modes that guard a completed session it keeps the
    // demand cleared until the car is unplugged, the mode changes or a new configuration is applied.
    bool _completed_session_dropped = false;
    // The car was found full (it stopped drawing while its session ran) and has stayed plugged in since. In every
    // mode that re-arms a demand while disabled it keeps a full car from being switched on again, also where a
    // completed session alone does not (with dynamic prices a spell at a high price also ends SUCCESS).
    bool _car_found_full = false;
    // The level (%) a session for a target level (a finite request) reached and ended SUCCESS at. While the car stays
    // plugged in and the configuration stays, the demand left in the schedule (the plan's remaining slots) opens no
    // further session, whatever level the car reports; a schedule asking for a higher level lifts it.
    std::optional<long long> _reached_target_level;
    // Records the target of a session that has just ended SUCCESS for a finite request.
    void _note_target_reached();
    // The session held was carried on from an earlier pass and has not been started again: arming a demand keeps it.
    bool _session_carried_over = false;
    // The PV-optimised mode has no plan and charges without one (the fallback); said once as it begins and ends.
    bool _without_plan = false;
    // The PV-optimised mode has no plan, but an optimisation run is under way: the car waits for its plan as before
    // any plan, and the fallback begins only when the run brings none.
    bool _awaiting_plan = false;
    // An optimisation run was under way as the cycle began (from the cycle's inputs).
    bool _plan_run_pending = false;
    void _note_plan(bool missing);
    // The schedule held is the optimiser's plan and answers for now from its slots (up to an hour past the last).
    bool _plan_in_force() const;
    // When the car was last plugged in (epoch s; none while unplugged): the end time of its request is the first
    // after it. Kept with the session, so that a pass that goes on with it keeps the deadline.
    std::optional<double> _plugged_in_since;
    // Charging at full current to reach the target by its end time; holds until the target, a plan, an unplugged
    // car or a new session.
    bool _charging_for_deadline = false;
    // The end time of the demand's request after the car was plugged in (epoch s); none without one.
    std::optional<double> _request_deadline() const;
    // The phases full power is reckoned over without a plan: every phase the charge point may switch to, the
    // configured count, or the phases it uses (those it offers while it reports none).
    long long _full_power_phases() const;
    // The configuration's demand as the EMS last evaluated it, for the PV-optimised mode without a plan.
    std::optional<Context> _configured_demand;

    // What the controller last wrote to the charge point's power and phase count, which it writes once and then relies
    // on: written again while the charge point has not shown it (a write the hub refused, or one the charge point
    // dropped), every few seconds for a few minutes, then every few minutes and at each new decision, for as long as
    // control wants it; once shown, a change on the charge point is the household's.
    CommandedValue<bool> _power_commanded;
    CommandedValue<int> _phases_commanded;
    // The charging current, decided anew in every cycle while the controller drives the charge point: a value the
    // charge point has not shown is written again only every few seconds, not in every cycle.
    CommandedValue<int> _current_commanded;
    void _write_current(int current_a);
    void _set_power(bool on);
    void _set_phase_count(int phases);
    // At the start of a cycle: what the charge point, as refreshed, shows of the earlier writes.
    void _observe_commanded();
    // At the end of a cycle: a write the charge point has not shown, made again when it is due (said once when its
    // burst of writes is over). A session whose power-on the charge point has not shown stays RUNNING: control
    // pursues it.
    void _write_again_what_was_not_shown();
    // What control decides on: the schedule (a new plan), the slot of the time of day and the grid operator's limit.
    // When one of them changes, the values the charge point has not shown are decided again: written at once,
    // whatever the slow pace.
    struct DecisionGrounds {
        const Schedule *schedule = nullptr;
        DateTime slot;
        std::optional<double> limit_w;
        bool operator==(const DecisionGrounds &) const = default;
    };
    std::optional<DecisionGrounds> _decision_grounds;
    void _note_decision_grounds();
    // While a session runs and the car is to charge, a charge point that showed it was switched on and shows it no
    // longer (it went off by itself) is switched on again: a new decision, written again by the rule of commanded
    // values.
    void _pursue_power();
    // The charge point went off by itself while the car charges in a session: this cycle switches it on again, once it
    // shows a current within the grid operator's limit.
    bool _goes_on_again() const;

    // The control cycle itself (update: the writes observed, this, then the writes made again).
    void _cycle();
};

} // namespace quellis::controllers

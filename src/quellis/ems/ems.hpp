#pragma once
// The run-time core of the daemon. One EMS exists per pass of the start-up sequence: it connects to the hub,
// owns the device manager, the configuration handlers, the optimisation client, the grid-operator limit tier,
// the priority power flow manager and the controllers, and runs the control cycle (every 0.5 s after the work
// of the cycle) until something asks for a fresh start; then the start-up sequence cleans it up and builds the
// next one.
//
// What is logic rather than wiring lives in small pieces of its own, usable and tested without a household:
//   SlotClock (slot_clock.hpp)              the period, its slots, the current slot and slot changes
//   RescheduleClock (reschedule_clock.hpp)  the three rescheduling triggers and the retry pause
//   HouseholdRoles (household_roles.hpp)    which registered device plays which role (charge point, heat pumps,
//                                           PV inverters, grid meter, battery, pricing device ...)
//   controllers::CycleInputs                what every controller gets each cycle before its update
// The EMS holds one of each and keeps its named operations (_get_current_slot, _is_time_to_reschedule, get_cp
// ...) as thin forwarders to them; its state is private, read through accessors.
//
// The rescheduling's requests to the cloud services run off the control thread, on one worker: a rescheduling
// that needs the optimiser starts its run there (Plenopt::begin_run) and the cycle goes on every 0.5 s; the first
// cycle after the run ended takes it over at the one hand-over point (_reschedule_step), with the run's log lines,
// and makes the schedules from it. No other rescheduling starts meanwhile, and the published state stays BUSY.
// Under a simulated clock time moves only in the pauses, so there the rescheduling waits for its run, as if the
// services answered at once. A pass that ends (cleanup, destruction) stops a run still going, at once.
//
// The class itself is split over several files by concern:
//   ems_construction.cpp     construction, hub connection, price data source, accessors
//   ems_main_loop.cpp        run, _initialize, _update, cleanup, device added/removed, use-case change
//   ems_slots.cpp            slots and periods through the slot clock, slot-change signal, energy logs
//   ems_rescheduling.cpp     rescheduling through the rescheduling clock, optimisation run, schedules
//   ems_charging.cpp         charging configuration evaluation
//   ems_inputs.cpp           the cycle's controller inputs, charging-session sync, published controller status
//   ems_config_followup.cpp  reaction to configuration changes
//   ems_health.cpp           health report, battery grid-discharge check
//   ems_registration.cpp     device and controller registration, look-ups
//   ems_priolist.cpp         default PV-surplus priority list, heat pump assignment
#include "quellis/configurations.hpp"
#include "quellis/controllers/base_controller.hpp"
#include "quellis/devices/base_device.hpp"
#include "quellis/ems/reschedule_clock.hpp"
#include "quellis/ems/slot_clock.hpp"
#include "quellis/errors.hpp"
#include "quellis/helpers.hpp"
#include "quellis/household_roles.hpp"
#include "quellis/logging_helpers.hpp"
#include "quellis/optimizer/ems_instance.hpp"
#include "quellis/platform/datetime.hpp"
#include "quellis/platform/worker.hpp"
#include "quellis/signals.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

namespace hubkit {
class HubClient;
}

namespace quellis {

class DeviceManager;
class Schedule;
class TervalonEnergyConfigHandler;
class ChargingSessionConfigHandler;
class QuellisStateHandler;
class ForecastProvider;

namespace devices {
class BaseDevice;
class Battery;
class Car;
class ChargePoint;
class DynamicElectricityPricing;
class EnergyMeter;
class EPEXDataSource;
class GridSupport;
class HeatPump;
class PV;
class Switch;
} // namespace devices

namespace controllers {
struct CycleInputs;
}
namespace optimizer {
class Plenopt;
}
namespace pfm {
class LimitTier;
class PrioPowerFlowManager;
} // namespace pfm
namespace testing {
struct EmsTestAccess;
}

// Base URL of the cloud optimisation service, handed to the optimisation client.
extern const char *const opti_base_url;
// W; threshold of the battery grid-discharge check of the health report.
inline constexpr double W_LIMIT_2MIN = 300;

// Builds the hub client of a pass: host, port and, when both are given, user and password. The default builds
// a HubLink (websocket); tests hand in the simulated hub.
using HubFactory = std::function<std::shared_ptr<hubkit::HubClient>(const std::string &host, int port,
                                                                    const std::optional<std::string> &user,
                                                                    const std::optional<std::string> &password)>;
// The factory that builds a HubLink.
HubFactory hub_link_factory();

// Pauses on the process clock. A keyboard interrupt ends the pause early: it is raised (KeyboardInterrupt) at the
// end of the pause, which is a safe point of every caller.
void pause_s(double seconds);

// Why a pass's main loop ended: what its clean-up may carry over to the next pass.
enum class PassEnd {
    // The refresh failed: the connection was lost, the hub answered with an error or with something unreadable, or a
    // configured thing was gone. The next pass is most likely the same household: a car charging within the grid
    // operator's limit is left on for it, and taken over only by a pass that controls that charge point.
    refresh_failed,
    // The household changed what the daemon controls: everything is handed back.
    use_cases_changed,
    configuration_lists_changed,
};

// The household's roles that the hub names in a setting of its own rather than in a configuration list. A pass runs
// without such a thing while the hub does not list it, looks for it again at every refresh (which reads the hub's
// thing list anyway) and takes it up once it is listed.
enum class RoleThing {
    grid_meter,    // rootMeterThingId
    grid_operator, // gridSupportThingId
};

// Switches off, on the hub, the charge point an ended pass left on (left_charging(), charging.hpp), and forgets it:
// no pass controls it. True when nothing is left on after it; a write the hub refuses is a warning that keeps it
// (false); a failure of the connection passes out.
bool hand_back_left_charging(hubkit::HubClient &hub);
// Hands back, on the hub, the devices an ended pass left held down by the grid operator's limit (left_held_down(),
// charging.hpp), but those `keep` answers true for, and forgets them. True when none of those is left after it; a write
// the hub refuses is a warning that keeps that device (false); a failure of the connection passes out.
bool hand_back_left_held_down(hubkit::HubClient &hub,
                              const std::function<bool(const std::string &thing_id)> &keep = nullptr);
// The final record of the charging session an ended pass kept (park_charging_session, charging.hpp), written to the hub
// when the hub's record is still that running session's; the session is taken. Asks check_stop_bound() first; a
// failure is an error line.
void write_kept_session_record(hubkit::HubClient &hub);

// The per-slot log of the solar excess.
struct EnergyLogEntry {
    MeanAggregator pv_excess; // W
    // "{'pv_excess': MeanAggregator(total=<mean>, samples=<n>)}"
    std::string to_string() const;
};

// What an EMS is built with; the start-up sequence fills it from the command line.
struct EmsOptions {
    std::string host{};
    int port = 0;
    // Hub credentials; the connection authenticates only when both are given (and not empty).
    std::optional<std::string> user{};
    std::optional<std::string> password{};
    // Handed on unchanged to the optimisation client.
    std::optional<std::string> opti_user{};
    std::optional<std::string> opti_pass{};
    // Base URLs of the optimisation service and the public PV forecast service; none: the built-in defaults.
    std::optional<std::string> opti_url{};
    std::optional<std::string> pv_forecast_url{};
    bool test_forecast = false;
    std::string test_forecast_file{};
    // Opens the interactive debugging shell once initialised.
    bool init_interpreter = false;
    // Builds the hub client; empty: a HubLink.
    HubFactory hub_factory{};
    // The private state directory of the optimisation client's files: the cached PV forecasts (deleted here when
    // the PV configuration changes) and the debug copies of the last request and schedules.
    std::string pv_forecast_cache_dir = "/tmp";
};

class EMS : public SignalReceiver, public optimizer::EmsInstance {
    // Built first, in this order: the connection needs the options and the logger, the handlers below need it.
    EmsOptions _options;
    Logger &_log;
    bool _initialized = false;
    // The one hub client of this pass; never replaced once connected, never closed.
    std::shared_ptr<hubkit::HubClient> _hubrpc;

public:
    // Connects to the hub (retrying every 5 s without limit), builds the device manager and the configuration
    // handler (which reads the whole hub configuration once), sets the first period and looks up the hub's price
    // data source. Errors other than those of the connection attempts reach the caller.
    explicit EMS(EmsOptions options);
    ~EMS() override;
    EMS(const EMS &) = delete;
    EMS &operator=(const EMS &) = delete;

    // The device manager and the configuration handler of this pass: built at construction, never replaced.
    const std::unique_ptr<DeviceManager> device_manager;
    const std::unique_ptr<TervalonEnergyConfigHandler> tervalon_config;

    static constexpr int slot_length = 900;            // s per slot
    static constexpr double update_interval = 0.5;     // s of pause at the end of each cycle
    static constexpr int health_report_interval = 300; // s
    // s that the end of a pass waits for a run of the optimiser it stopped before leaving it to end on its own.
    static constexpr double rescheduling_stop_wait_s = 5.0;
    // s that the way out waits for such a run after the hand-back: what is left of the stop bound, but at least the
    // first and at most the second (a run asked to stop ends at once; one that does not will not end soon).
    static constexpr double rescheduling_stop_grace_s = 0.2;
    static constexpr double rescheduling_stop_wait_on_exit_s = 1.0;

    // ----- state, read-only -------------------------------------------------------------------------------------
    const EmsOptions &options() const { return _options; }
    bool initialized() const { return _initialized; }
    // Which device plays which role, for the parts that need the household without the EMS.
    const HouseholdRoles &roles() const { return _roles; }
    // One controller per device and controller class family, in registration order.
    const std::vector<std::shared_ptr<controllers::BaseController>> &controllers() const { return _controllers; }
    // The enabled use cases noted at initialisation; not refreshed while the loop runs.
    const std::vector<std::string> &use_cases() const { return _use_cases; }
    // The published-state handler; null before initialisation and after cleanup.
    QuellisStateHandler *quellis_state_handler() const { return _quellis_state_handler.get(); }
    // The PV-surplus distribution by priority list; null before initialisation.
    pfm::PrioPowerFlowManager *prio_power_flow_manager() const { return _prio_power_flow_manager.get(); }
    // The current period and its slots (empty until the first rescheduling), and the slot noted as current.
    const SlotClock &slot_clock() const { return _slot_clock; }
    // The slot starts of the current period (what the optimisation client takes over).
    const std::vector<DateTime> &slots() const override { return _slot_clock.slots(); }
    // The optimisation client, built with the EMS and kept for its life.
    optimizer::Plenopt &plenopt() const { return *_plenopt; }
    const RescheduleClock &rescheduling_clock() const { return _rescheduling; }
    // Per slot start: the mean solar excess of the cycles in that slot.
    const std::map<DateTime, EnergyLogEntry> &energy_logs() const { return _energy_logs; }
    // Start of the period laid out by the last rescheduling.
    const std::optional<DateTime> &start_time() const { return _start_time; }
    const std::optional<std::string> &epex_datasource_thing_id() const { return _epex_datasource_thing_id; }

    // ----- construction and hub connection --------------------------------------------------------------------
    // Builds the hub client and completes the handshake; retries every 5 s, never gives up.
    std::shared_ptr<hubkit::HubClient> _connect();
    // Registers the hub's price data source as an EPEXDataSource device when the hub offers one.
    void _set_epex_datasource();
    // Stores and announces (ems_initialized) a changed value; an unchanged value does nothing.
    void set_initialized(bool value);
    // Epoch seconds, from the process clock.
    double now() const;
    bool use_case_heating() const;
    bool use_case_heating_rod() const;
    bool use_case_charging() const override;
    // The charge point's phaseCount maxValue; none without a registered charge point.
    std::optional<int> cp_max_phase_count() const override;
    bool use_case_battery() const;
    bool use_case_pv() const;
    bool use_case_dyn_pricing() const;
    bool use_case_avoid_zero_compensation() const;

    // ----- main loop, initialisation and shutdown ---------------------------------------------------------------
    // Runs cycles until the use cases change, a configured thing is missing or the refresh fails (pass_end() says
    // which); every other error passes out.
    void run();
    // Why the main loop ended; none while it runs, or when nothing but a clean-up ends the pass.
    std::optional<PassEnd> pass_end() const { return _pass_end; }
    bool _should_run() const { return true; }
    void _initialize();
    void _update();
    // Tells each PV inverter its configured peak power, the bound of a plausible production reading (a missing,
    // zero or negative kwPeak is said once), and the grid meter and the grid operator's device what the household
    // can draw from the grid and feed into it at most (none while a device's power is not known).
    void _hand_reading_bounds_to_devices();
    // Keeps a running charging session for the next pass, releases the handlers and waits until no shared signal
    // has receivers left; gives up after 11 checks with error code 5 and ProcessExit{1}. A second call finds nothing
    // left. Every controller hands its device back, but for a pass that ended for a failed refresh (pass_end()) the
    // charge point, which is left charging its car within the grid operator's limit, for the next pass to take over
    // (left_charging(), charging.hpp).
    void cleanup();
    // The clean-up on the way out of the process: the same releases, with the devices read afresh first (the
    // controllers' clean-ups write what differs from their records), every controller's clean-up even when an
    // earlier one failed, then the charging session's final record, but no wait for the signals' receivers (nothing
    // follows that could meet them). A failure of the connection to the hub that the hub client does not get past ends
    // it there (CleanupCut): nothing more could be sent. A request the hub does not answer in time is given up: its
    // controller stays pending and the next one goes on. Before each controller it asks check_stop_bound(). A run of
    // the optimiser still going is stopped only after all this, with what is left of the bound (stop_bound_left_s).
    void cleanup_on_exit();
    // On the way out of a pass that did not get as far as its first cycle: the charging session an earlier pass kept
    // for it is finished as it stood, and its final record written on this pass's connection (when the hub's record is
    // still that session's). Within the stop bound; a failure is an error line.
    void write_kept_session_record_on_exit();
    // The hub client of this pass.
    hubkit::HubClient &hub() const { return *_hubrpc; }
    // The controllers with a device to hand back whose clean-up has not run to its end in the latest clean-up, or gave
    // up a request the hub did not answer in time (all of them before any), as "BatteryController of Battery
    // \"<thing id>\"".
    std::vector<std::string> cleanup_pending() const;
    // Whether the hub refused a write of the clean-up of one of those (the others left a request unanswered).
    bool cleanup_pending_refused() const;
    // On the way out: the record of a charging session the clean-up finished, written to the hub.
    void _write_final_charging_record();
    // Handler of device_added / device_removed: cleans up and throws DeviceAddedRemovedError.
    void on_device_added_or_removed(const std::vector<std::string> &thing_ids);
    void _check_use_cases_changed();

    // ----- slots, periods and energy logs (through the slot clock) ---------------------------------------------
    void _set_new_period(const DateTime &start);
    void _set_slots(std::vector<DateTime> new_slots);
    void _check_slot_changed();
    // Whole 15-minute steps from the period start to now (wall clock); may lie outside 0..95 after the clock
    // was set back or when the period ran out before a rescheduling renewed it.
    long _get_current_slot_idx() const;
    void _write_energy_logs();
    // The current slot; none while no slots are laid out or the current index lies outside the period (the
    // slot-change check then asks for a rescheduling).
    std::optional<DateTime> _get_current_slot() const;
    std::optional<DateTime> _get_previous_slot() const;
    // Warning code 22 "End of period reached" when the current slot is the last one (or beyond).
    std::optional<DateTime> _get_next_slot() const;
    // From start (included) to start + duration hours (excluded), len_intervals minutes apart.
    std::vector<DateTime> _gen_timestamps(const DateTime &start, int duration = 24, int len_intervals = 60) const;
    // The 96 slot starts of a period beginning at start_time.
    std::vector<DateTime> _gen_slots(const DateTime &start_time) const;

    // ----- rescheduling and schedules (through the rescheduling clock) -----------------------------------------
    bool _needs_cloud_optimizer();
    // The hand-over point of the cycle: takes over a run of the optimiser that has ended, or starts a rescheduling
    // that is due; nothing while a run goes on.
    void _reschedule_step();
    // A rescheduling: the new period, and the schedules at once, or once the optimiser's run has ended (under a
    // simulated clock: at once too).
    void _reschedule();
    // A run of the optimiser is under way.
    bool rescheduling_pending() const { return _rescheduling_worker.busy(); }
    // Publishes BUSY and asks for a rescheduling at the next check.
    void _trigger_rescheduling();
    bool _is_time_to_reschedule();
    // "2026-01-01 13:15:00" (with ".ffffff" when the second has a fraction), local time.
    static std::string ts2string(double ts);
    // Starts the optimiser's run on the worker.
    void _run_optimizer();
    // Takes the ended run over: its log lines, its results, then the schedules.
    void _finish_rescheduling();
    // One warning when the run under way has lasted longer than the time-outs of its requests allow.
    void _check_run_overdue();
    // Logs the failure of a rescheduling and sets the retry pause.
    void _rescheduling_failed(const std::exception &e);
    // Stops a run still going and drops it (its log lines are written), waiting for it at most `within_s`: a run that
    // has not ended by then is left to end on its own (a warning), holding what it works on.
    void _stop_rescheduling(double within_s) noexcept;
    // Hands the optimisation client the first heat pump's heating configuration (none without a heat pump; KeyError
    // when the hub has no configuration for it), the charging and the PV configurations.
    void _hand_configs_to_plenopt();
    // `from_optimizer`: whether the charge point's plan comes from the optimiser's answer; none: asks
    // _needs_cloud_optimizer.
    void _update_schedules(std::optional<bool> from_optimizer = std::nullopt);
    // The schedules handed out: a heat pump's ("sg_ready", default 2) and the charge point's ("max_curr", from
    // the optimisation answer with default 6 when the cloud optimiser is used, else constant 32 A), each over
    // the current period.
    std::shared_ptr<Schedule> _make_hp_schedule() const;
    std::shared_ptr<Schedule> _make_cp_schedule(std::optional<bool> from_optimizer = std::nullopt);

    // ----- charging configuration evaluation --------------------------------------------------------------------
    void _eval_charging_config();
    void _clear_charging_demand();
    // The phases a PV-optimised request of `energy_kwh` (at the charge point) is planned and charged on: `start`, the
    // phases its charging starts on, where those reach the target by the end time (at full power, with the margin the
    // charging without a plan keeps) or no car is plugged in; else every phase the charge point offers, where it
    // switches them by itself, and for the rest of the request. Where even the phases chosen cannot charge it by then,
    // one warning per request names the level expected.
    long long _phases_for_the_deadline(const ChargingConfiguration &config, const devices::ChargePoint &cp,
                                       const devices::Car &car, double energy_kwh, long long start, bool may_switch);
    // The request (its identifier, target and end time) that went to more phases, and how many; forgotten while no car
    // is plugged in.
    std::optional<std::pair<std::string, long long>> _request_phases;
    // The request last warned about as out of reach; forgotten while no car is plugged in.
    std::optional<std::string> _unreachable_request_warned;

    // ----- controller inputs and published controller status ---------------------------------------------------
    void _update_charging_session();
    // A pass ends while the charge point's session runs: the session is kept for the next pass (charging.hpp)
    // instead of being finished in memory only.
    void _park_charging_session();
    // At initialisation: goes on with the session the last pass ended with when the same car is still plugged in at
    // the same charge point and the hub's record is still that running session; otherwise writes that session's
    // final record (or, with the charging use case, marks a record that an earlier run left running as interrupted)
    // before a new session takes the hub's record.
    void _take_over_charging_session();
    // At initialisation: a charge point the last pass left on is this pass's when one of its controllers controls it
    // (taken over once initialised); else it is handed back now. The same for a device it left held down.
    void _settle_left_charging();
    // Whether a controller of this pass controls the charge point of that thing.
    bool _controls_charge_point(const std::string &thing_id) const;
    // Whether a controller of this pass controls the device of that thing.
    bool _controls_device(const std::string &thing_id) const;
    // In the clean-up, when the charge point leaves its car charging for the next pass: the heat pumps the grid
    // operator's limit holds down are kept so (SGReadyHPController::keep_limit_hold_over_pass_end).
    void _keep_limit_holds_for_left_car();
    // In the clean-up: the charge point its controller left on for the next pass, parked (park_left_charging).
    void _park_left_charging();
    // In the clean-up, after the hand-backs: what the devices have written that they have yet to show, for the next
    // pass's devices (devices::park_writes_on_their_way).
    void _park_writes_on_their_way();
    // s between two switch-offs of a charge point the last pass left charging that the hub refused.
    static constexpr double LEFT_CHARGING_RETRY_S = 5.0;

    // Builds the cycle's inputs once and hands them to every controller right before its update.
    void _apply_controllers();
    // The inputs of this cycle: the look-ups (charge point controller, pricing device) happen here, once.
    controllers::CycleInputs _cycle_inputs();
    void _publish_controller_status();
    // RUNNING, or ERROR while a grid operator's limit cannot reach a device (as the last published status found).
    OperatingState _cycle_operating_state() const;
    // The thing ids of the shiftable controllers whose daily runtime is used up.
    std::set<std::string> _collect_runtime_exceeded_things();
    std::set<std::string> _collect_switch_down_blocked_things();

    // ----- configuration change follow-up ----------------------------------------------------------------------
    void _check_configs_changed();
    // Deletes every "pv_forecast_cached_*.json" in the options' pv_forecast_cache_dir (warning code 18 on the
    // first failure).
    void _delete_cached_pv_forecasts();

    // ----- health report ----------------------------------------------------------------------------------------
    void check_battery_grid_discharge();
    void _health_report();

    // ----- registration and look-ups ----------------------------------------------------------------------------
    // s between the warnings that a configured role's thing is still missing on the hub.
    static constexpr double MISSING_THING_REPEAT_S = 300.0;
    // Registers the role's configured thing when the hub lists it and no device of its kind is registered yet (one
    // is registered when it is refreshed next), and answers whether the role has its device now. `read_things`: the
    // hub's thing list is read first (at a pass's start); else the one the last refresh read counts. A configured
    // thing the hub does not list is said when it is found missing and every MISSING_THING_REPEAT_S while it stays so,
    // and once when it is taken up.
    bool take_up_role_thing(RoleThing role, bool read_things);
    // Registers a device (a charge point also gets its charging/plugged-in changes forwarded).
    void add_device(std::shared_ptr<devices::BaseDevice> device);
    // Builds a controller of class C for a registered device, C(device, args...), and registers it. Refused
    // (null, nothing built): the device is not registered (error log), or a controller of C's class family
    // already controls that thing (warning code 28).
    template <class C, class... A>
    std::shared_ptr<C> add_controller(std::shared_ptr<devices::BaseDevice> device, A &&...args) {
        static_assert(std::is_base_of_v<controllers::BaseController, C>);
        auto is_c = [](const controllers::BaseController &existing) {
            return dynamic_cast<const C *>(&existing) != nullptr;
        };
        if (!_admit_controller(device, typeid(C), is_c))
            return nullptr;
        auto controller = std::make_shared<C>(device, std::forward<A>(args)...);
        _controllers.push_back(controller);
        return controller;
    }
    // The pre-build checks of add_controller; is_instance tells whether an existing controller is a `cls`.
    bool _admit_controller(const std::shared_ptr<devices::BaseDevice> &device, const std::type_info &cls,
                           const std::function<bool(const controllers::BaseController &)> &is_instance);

    // The household roles (HouseholdRoles): null, or empty, when the role is not configured or no device of that
    // kind is registered under the configured id.
    std::shared_ptr<devices::GridSupport> get_grid_support() const { return _roles.get_grid_support(); }
    std::shared_ptr<devices::ChargePoint> get_cp() const { return _roles.get_cp(); }
    std::shared_ptr<devices::Car> get_car() const { return _roles.get_car(); }
    std::shared_ptr<devices::EnergyMeter> get_ntp() const { return _roles.get_ntp(); }
    std::shared_ptr<devices::Battery> get_battery() const { return _roles.get_battery(); }
    std::shared_ptr<devices::DynamicElectricityPricing> get_dyn_e_pricing() const { return _roles.get_dyn_e_pricing(); }
    std::vector<std::shared_ptr<devices::HeatPump>> get_hps() const { return _roles.get_hps(); }
    std::vector<std::shared_ptr<devices::Switch>> get_switches() const { return _roles.get_switches(); }
    std::vector<std::shared_ptr<devices::PV>> get_pvs() const { return _roles.get_pvs(); }
    // Registers the price data source first when none is registered yet (and refreshes all devices then).
    std::shared_ptr<devices::EPEXDataSource> get_epex_datasource();
    // The controller linked to the charge point, or null (logged at info level).
    controllers::BaseController *get_cp_controller() const;
    // W, positive while power is exported; Error "No NTP defined" without a grid meter.
    double get_solar_excess(bool battery_charge_is_surplus = true) const;
    // W produced by the PV inverters (positive).
    double get_pv_power() const;
    // kWp as configured.
    double get_pv_kwp() const;
    // A new forecast provider over the price data source and the optimisation client.
    std::shared_ptr<ForecastProvider> get_forecast_provider();

    // ----- default priority list and heat pump assignment -------------------------------------------------------
    // Handler of a heat pump's assigned_changed.
    void _on_hp_assigned_changed(const SignalSender &sender, const devices::StateData &value);
    // `value` none stands for a value that is neither true nor false.
    void _on_hp_assigned_changed(devices::HeatPump &hp, std::optional<bool> value);
    void handle_heat_pump_assignment(std::optional<bool> value, devices::HeatPump &hp,
                                     std::vector<PriolistEntry> &default_priolist,
                                     const std::vector<std::string> &thing_ids);
    std::vector<PriolistEntry> generate_default_priolist() const;

private:
    // Tests set single steps up through this door instead of running whole cycles.
    friend struct testing::EmsTestAccess;

    // Sends ems_initialized false (controllers that connect later get it at once until initialisation sends
    // true), then connects.
    std::shared_ptr<hubkit::HubClient> _announce_and_connect();
    // The releases of cleanup(), the controllers' clean-ups included; on the way out, the clean-up of a controller
    // whose request the hub left unanswered is made once more after the others', within the bound.
    void _release(bool on_the_way_out);
    // One controller's clean-up; it stays pending while a request of it was given up unanswered.
    void _clean_up(controllers::BaseController &controller, bool on_the_way_out);
    // On the way out: the devices read afresh before the controllers hand them back.
    void _refresh_before_handing_back();

    HouseholdRoles _roles;
    // Built after the connection, so that its clocks start when the pass can run.
    RescheduleClock _rescheduling;
    SlotClock _slot_clock{slot_length};
    bool _use_cases_changed = false;
    std::optional<PassEnd> _pass_end;
    // When a charge point the last pass left charging was last switched off by this pass (process clock, monotonic s).
    double _left_charging_tried_s = 0;
    std::vector<std::string> _use_cases;
    std::shared_ptr<optimizer::Plenopt> _plenopt;
    double _next_health_report_time = 0; // epoch s; 0: the first cycle reports
    std::vector<std::shared_ptr<controllers::BaseController>> _controllers;
    std::map<DateTime, EnergyLogEntry> _energy_logs;
    std::unique_ptr<QuellisStateHandler> _quellis_state_handler;
    std::optional<std::string> _epex_datasource_thing_id;
    MeanAggregator _loop_duration_monitor; // s per cycle, pause included, since construction
    std::unique_ptr<ChargingSessionConfigHandler> _charging_session_config;
    // Grid-operator limit control; null without a grid-operator device or grid meter.
    std::shared_ptr<pfm::LimitTier> _limit_tier;
    // PV-surplus distribution by priority list; made at initialisation.
    std::shared_ptr<pfm::PrioPowerFlowManager> _prio_power_flow_manager;
    // A configured role's thing that the hub does not list, said while it lasts (take_up_role_thing).
    LastingFault _grid_meter_missing;
    LastingFault _grid_operator_missing;
    // Builds the limit tier when the grid-operator device and the grid meter are both there.
    bool _make_limit_tier();
    // The pass has said once that without a grid meter no PV surplus is distributed.
    bool _no_grid_meter_reported = false;
    std::optional<DateTime> _start_time;
    std::optional<double> _loop_start_time;
    std::optional<double> _loop_end_time;
    // The energy log failed in the previous cycle (its warning is not repeated).
    bool _energy_log_failing = false;
    // The optimiser's run under way: the client's copy it works on and the log lines it holds back until taken
    // over; the PV configuration changed meanwhile (its cached forecasts are deleted again once it ends).
    // Shared with the job, which keeps them when it is left to end on its own.
    std::shared_ptr<optimizer::Plenopt> _pending_run;
    std::shared_ptr<HeldRecords> _pending_run_logs;
    // When the run under way began (process clock, monotonic s), how long its requests' time-outs allow it, and
    // whether its overrunning them was said.
    double _pending_run_since_s = 0;
    double _pending_run_longest_s = 0;
    bool _pending_run_overdue_said = false;
    bool _pv_config_changed_during_run = false;
    // Last, so it is stopped before anything its job works on goes.
    Worker _rescheduling_worker;
    // A controller's grid-operator limit could not reach its device in the last cycle.
    bool _limit_unreachable = false;
    // The controllers still to hand their device back in the clean-up under way; none before any clean-up.
    std::optional<std::vector<controllers::BaseController *>> _cleanup_pending;
    // Those whose latest clean-up met a write the hub refused.
    std::vector<controllers::BaseController *> _cleanup_refused;
};

} // namespace quellis

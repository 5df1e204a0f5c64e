// EMS: rescheduling through the rescheduling clock (reschedule_clock.hpp: its triggers, checked once per cycle, and
// the retry pause after a failure), the optimisation run and the schedules handed to the controllers.
#include "quellis/ems/ems.hpp"

#include "quellis/controllers/cp_controller.hpp"
#include "quellis/devices/charge_point.hpp"
#include "quellis/devices/heat_pump.hpp"
#include "quellis/hub_plugin_interface/quellis_state.hpp"
#include "quellis/hub_plugin_interface/tervalon_energy_config_handler.hpp"
#include "quellis/optimizer/plenopt.hpp"
#include "quellis/platform/clock.hpp"
#include "quellis/schedule.hpp"
#include "quellis/truth.hpp"
#include "quellis/use_cases.hpp"

#include <fmt/format.h>

#include <exception>
#include <stop_token>
#include <utility>

namespace quellis {

namespace {

constexpr std::int64_t HP_DEFAULT_SG_READY = 2;
constexpr std::int64_t CP_DEFAULT_MAX_CURR_A = 32;
// For the moments the optimiser's plan does not cover.
constexpr std::int64_t CP_PLAN_DEFAULT_MAX_CURR_A = 6;

// "2026-01-01 13:15:00", with ".ffffff" when the second has a fraction.
std::string datetime_text(const DateTime &dt) {
    std::string out = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", dt.year, dt.month, dt.day, dt.hour,
                                  dt.minute, dt.second);
    if (dt.microsecond)
        out += fmt::format(".{:06d}", dt.microsecond);
    return out;
}

// Heat pump controllers control heat pumps and the charge point controller the charge point, so the kind of the
// controlled device tells which schedule a controller takes.
bool controls_heat_pump(const controllers::BaseController &controller) {
    return devices::device_cast<devices::HeatPump>(controller.device.get()) != nullptr;
}
bool controls_charge_point(const controllers::BaseController &controller) {
    return devices::device_cast<devices::ChargePoint>(controller.device.get()) != nullptr;
}

} // namespace

std::string EMS::ts2string(double ts) {
    return datetime_text(DateTime::from_timestamp(ts));
}

bool EMS::_is_time_to_reschedule() {
    switch (_rescheduling.due(now())) {
    case RescheduleClock::Trigger::NONE:
        return false;
    case RescheduleClock::Trigger::TIMESTAMP:
        _log.debug("Timestamp based rescheduling trigger detected.");
        return true;
    case RescheduleClock::Trigger::DAILY:
        _log.info("Automatic rescheduling after 23h 45m...");
        return true;
    case RescheduleClock::Trigger::MANUAL:
        _log.debug("Manual rescheduling trigger detected.");
        return true;
    }
    return false;
}

void EMS::_trigger_rescheduling() {
    if (!_quellis_state_handler)
        throw PreconditionError("Cannot trigger a rescheduling before the published-state handler exists");
    _quellis_state_handler->state.set_operating_state(OperatingState::BUSY);
    _rescheduling.request();
}

void EMS::_reschedule_step() {
    if (_rescheduling_worker.busy()) {
        if (_rescheduling_worker.ready())
            _finish_rescheduling();
        else
            _check_run_overdue();
        return;
    }
    if (_is_time_to_reschedule())
        _reschedule();
}

void EMS::_reschedule() {
    // One at a time: asked for while a run goes on, it follows that run.
    if (_rescheduling_worker.busy()) {
        _rescheduling.request();
        return;
    }
    _log.info("Rescheduling");
    if (use_case_charging())
        _eval_charging_config();
    try {
        if (!_quellis_state_handler)
            throw PreconditionError("The published-state handler does not exist yet");
        _quellis_state_handler->state.set_operating_state(OperatingState::BUSY);
        _start_time = round_time(std::nullopt, slot_length, "down");
        auto new_slots = _gen_slots(*_start_time);
        _set_new_period(*_start_time);
        _set_slots(std::move(new_slots));
        if (_needs_cloud_optimizer()) {
            _log.debug("Using cloud optimizer for scheduling.");
            _run_optimizer();
            // Time stands still under a simulated clock: the services answer at once there.
            if (!runs_in_real_time(process_clock())) {
                _rescheduling_worker.wait();
                _finish_rescheduling();
            }
            return;
        }
        _update_schedules(false);
        _rescheduling.succeeded(now());
    } catch (const std::exception &e) {
        _rescheduling_failed(e);
    }
}

void EMS::_check_run_overdue() {
    if (_pending_run_overdue_said)
        return;
    const double running_s = process_clock().monotonic() - _pending_run_since_s;
    if (running_s <= _pending_run_longest_s)
        return;
    _pending_run_overdue_said = true;
    _log.warning("The rescheduling has run for {} s, longer than the time-outs of its requests allow ({} s): it waits "
                 "on something that does not answer (a file that hangs?) and has not ended. Control goes on without "
                 "its schedules; no other rescheduling starts until it ends.",
                 static_cast<long long>(running_s), static_cast<long long>(_pending_run_longest_s));
}

void EMS::_finish_rescheduling() {
    auto run = std::move(_pending_run);
    std::exception_ptr failure;
    try {
        _rescheduling_worker.take();
    } catch (...) {
        failure = std::current_exception();
    }
    // The run's own lines come before what follows from them.
    if (auto logs = std::exchange(_pending_run_logs, nullptr))
        logs->release();
    try {
        if (!run)
            throw PreconditionError("The optimizer's run is gone");
        _plenopt->end_run(*run);
        if (std::exchange(_pv_config_changed_during_run, false))
            _delete_cached_pv_forecasts();
        if (failure)
            std::rethrow_exception(failure);
        _update_schedules(true);
        _rescheduling.succeeded(now());
    } catch (const std::exception &e) {
        _rescheduling_failed(e);
    }
}

void EMS::_rescheduling_failed(const std::exception &e) {
    _log.error("{}:", e.what());
    _rescheduling.failed(now());
    _log.warning(Code{15}, "Updating schedules failed. Retrying in {}s...",
                 static_cast<long long>(_rescheduling.retry_pause_s()));
}

void EMS::_stop_rescheduling(double within_s) noexcept {
    if (!_rescheduling_worker.busy())
        return;
    const bool ended = _rescheduling_worker.stop(within_s);
    _pending_run.reset();
    // A run left to end on its own still writes its lines into its own held records: they are not read here.
    const auto logs = std::exchange(_pending_run_logs, nullptr);
    try {
        if (ended) {
            _log.debug("The pass ends: the optimizer's run was stopped.");
            if (logs)
                logs->release();
        } else {
            _log.warning("The optimizer's run did not end within {} s of being asked to; it is left to end on its own.",
                         float_text(within_s));
        }
    } catch (...) {
        // Lines lost on the way out are no reason to fail it.
    }
}

std::optional<int> EMS::cp_max_phase_count() const {
    auto cp = get_cp();
    if (!cp || !cp->states())
        return std::nullopt;
    return static_cast<int>(cp->states()->phaseCount.maxValue);
}

bool EMS::_needs_cloud_optimizer() {
    auto *cp_controller = get_cp_controller();
    if (!cp_controller) {
        _log.debug("No CP controller found. Will not use cloud optimizer.");
        return false;
    }
    // Another kind linked to the charge point (a test double) has no charging mode.
    auto *cp_ctrl = dynamic_cast<controllers::CPController *>(cp_controller);
    if (use_case_charging() && cp_ctrl && cp_ctrl->get_opti_mode() == EvChargingMode::PV_OPTIMIZED)
        return true;
    if (use_case_avoid_zero_compensation() && is_exactly_true(tervalon_config->battery_config().avoidZeroFeedInEnabled))
        return true;
    return false;
}

void EMS::_run_optimizer() {
    _log.info("Attempting to fetch 24h schedule starting at {}...", _start_time ? datetime_text(*_start_time) : "None");
    _plenopt->tervalon_config = tervalon_config.get();
    if (_start_time)
        _plenopt->set_forecast_start(*_start_time);
    _hand_configs_to_plenopt();
    // The job holds the run and its log lines itself: a run that does not end when the pass does is left to end on
    // its own with them.
    _pending_run = _plenopt->begin_run();
    _pending_run_logs = std::make_shared<HeldRecords>();
    _pending_run_since_s = process_clock().monotonic();
    _pending_run_longest_s = _pending_run->longest_run_s();
    _pending_run_overdue_said = false;
    _rescheduling_worker.start([run = _pending_run, logs = _pending_run_logs](std::stop_token stop) {
        const LogHold hold(*logs);
        run->run(std::move(stop));
    });
}

void EMS::_hand_configs_to_plenopt() {
    std::optional<HeatingConfiguration> heating_conf;
    if (auto hps = get_hps(); !hps.empty())
        heating_conf = tervalon_config->heating_configs.at(hps.front()->hub_thing_id);
    _plenopt->set_heating_conf(heating_conf);
    _plenopt->set_charging_conf(tervalon_config->charging_config());
    _plenopt->set_photovoltaic_confs(tervalon_config->pv_configs);
}

std::shared_ptr<Schedule> EMS::_make_hp_schedule() const {
    auto schedule = std::make_shared<Schedule>(_slot_clock.period_start(), _slot_clock.period_end());
    schedule->add_default_schedule("sg_ready", HP_DEFAULT_SG_READY);
    return schedule;
}

std::shared_ptr<Schedule> EMS::_make_cp_schedule(std::optional<bool> from_optimizer) {
    const auto config = tervalon_config->charging_config();
    Context context{config.uniqueIdentifier, tervalon_config->charging_energy_needed, config.endTime};
    auto schedule = std::make_shared<Schedule>(_slot_clock.period_start(), _slot_clock.period_end(), context);
    if (from_optimizer ? *from_optimizer : _needs_cloud_optimizer()) {
        ScheduledValues currents;
        for (const auto &[slot, current] : _plenopt->gen_cp_schedule())
            currents.push_back({slot, current});
        // A plan without slots (no charging use case, or an empty answer) leaves the default alone.
        if (currents.empty())
            schedule->add_default_schedule("max_curr", CP_PLAN_DEFAULT_MAX_CURR_A);
        else
            schedule->add_schedule("max_curr", std::move(currents), CP_PLAN_DEFAULT_MAX_CURR_A);
        schedule->context->phases = _plenopt->cp_schedule_phases();
        return schedule;
    }
    schedule->add_default_schedule("max_curr", CP_DEFAULT_MAX_CURR_A);
    _log.info("Using default chargepoint schedule.");
    return schedule;
}

void EMS::_update_schedules(std::optional<bool> from_optimizer) {
    _log.info("Updating schedules...");
    for (const auto &controller : _controllers) {
        if (controls_heat_pump(*controller)) {
            controller->set_schedule(_make_hp_schedule());
            _log.info("Generated heatpump schedule.");
        }
        if (controls_charge_point(*controller)) {
            controller->set_schedule(_make_cp_schedule(from_optimizer));
            _log.info("Generated chargepoint schedule.");
        }
    }
    _log.info("Applied new schedule covering {} until {} ", datetime_text(_slot_clock.period_start()),
              datetime_text(_slot_clock.period_end()));
}

} // namespace quellis

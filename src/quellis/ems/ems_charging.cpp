// EMS: charging configuration evaluation.
//
// Turns the hub's charging configuration into the figures rescheduling and the optimisation need: the car
// (registered on first sight and assigned to the charge point), the energy the car needs by charging mode, and
// the charge point's power range and phase count, all written into the configuration handler.
#include "quellis/ems/ems.hpp"

#include "quellis/controllers/cp_controller.hpp"
#include "quellis/device_manager.hpp"
#include "quellis/devices/car.hpp"
#include "quellis/devices/charge_point.hpp"
#include "quellis/helpers.hpp"
#include "quellis/hub_plugin_interface/tervalon_energy_config_handler.hpp"
#include "quellis/platform/clock.hpp"
#include "quellis/units.hpp"
#include "quellis/use_cases.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <optional>

namespace quellis {

namespace {

constexpr double FLAT_ENERGY_NEED_KWH = 1;

// The first moment of the request's end time ("HH:MM" or "HH:MM:SS", to the minute, as the optimiser takes it) after
// now, epoch s; none when it reads otherwise.
std::optional<double> ems_request_end_after_now(const std::string &end_time) {
    int hour = 0, minute = 0, second = 0;
    char extra = 0;
    const int read = std::sscanf(end_time.c_str(), "%2d:%2d:%2d%c", &hour, &minute, &second, &extra);
    if ((read != 2 && read != 3) || hour < 0 || hour > 23 || minute < 0 || minute > 59)
        return std::nullopt;
    return next_timestamp(DateTime::now(), hour, {.minute = minute, .second = 0, .microsecond = 0});
}

} // namespace

void EMS::_eval_charging_config() {
    if (!use_case_charging() || !get_cp()) {
        _log.debug("Charging use case disabled or no charge point registered. Charging config not evaluated.");
        return;
    }
    const auto config = tervalon_config->charging_config();
    // Read as the charge point controller reads it: a number that names no mode is UNSET (the controller says so,
    // once for the number, when it evaluates the mode).
    const EvChargingMode mode = config.read_charging_mode().mode.value_or(EvChargingMode::UNSET);
    // As at start-up: the car goes by its id without braces and blanks.
    const std::optional<std::string> car_id = cleaned_car_thing_id(config.carThingId);

    std::shared_ptr<devices::BaseDevice> car_device;
    if (car_id) {
        car_device = device_manager->get_device_by_id(*car_id);
        if (!car_device) {
            car_device = std::make_shared<devices::Car>(*car_id);
            _log.info("Registering new car with thing ID {}.", cut_text(*car_id));
            device_manager->add_device(car_device);
            device_manager->update_devices();
        }
    }

    auto &energy_needed = tervalon_config->charging_energy_needed;
    if (!car_device) {
        _log.info("No car defined. EV optimization disabled. No energy will be needed for charging.");
        energy_needed = 0;
        if (use_case_enabled(tervalon_config->use_cases, HemsUseCase::Charging))
            _clear_charging_demand();
    } else {
        auto car = devices::device_cast<devices::Car>(car_device);
        if (!car)
            throw TypeError(fmt::format("Device {} named as the car is a {}, not a Car",
                                        cut_text(car_device->hub_thing_id), car_device->class_name()));
        auto cp = get_cp();
        if (!cp)
            throw PreconditionError("A car is configured but no charge point is registered");
        cp->assigned_car = car;
        tervalon_config->current_car = car;

        const long long target_level = config.targetPercentage;
        const auto car_states = car->states();
        const long long curr_level = car_states->batteryLevel.value;
        if (curr_level > target_level) {
            // News only in the mode that charges to the target; a car that a mode charging until full filled is
            // above it as a matter of course.
            if (mode == EvChargingMode::PV_OPTIMIZED)
                _log.warning(Code{19},
                             "Target charging level ({}%) is smaller than current battery level ({}%) of car.",
                             target_level, curr_level);
            else
                _log.debug("Target charging level ({}%) is smaller than current battery level ({}%) of car.",
                           target_level, curr_level);
            energy_needed = 0;
        } else if (!config.optimizationEnabled) {
            _log.info("EV optimization disabled. No energy will be needed for charging.");
            energy_needed = 0;
            _clear_charging_demand();
        } else {
            _log.debug("Charging mode: {}", to_text(mode));
            if (mode == EvChargingMode::PV_OPTIMIZED) {
                energy_needed = static_cast<double>(target_level - curr_level) * PERCENT *
                                static_cast<double>(car_states->capacity.value) / devices::Car::charging_efficiency;
                _log.info("Energy needed for EV charging: {} kWh", float_text(energy_needed));
            } else if (mode == EvChargingMode::SCHEDULED) {
                _log.debug("Scheduled charging mode. Energy needed for charging will be set to 1 kWh.");
                energy_needed = FLAT_ENERGY_NEED_KWH;
            } else {
                _log.debug(
                    "Simple PV excess or dynamic pricing mode. Energy needed for charging will be set to 1 kWh.");
                energy_needed = FLAT_ENERGY_NEED_KWH;
            }
        }
    }

    auto cp = get_cp();
    if (!cp)
        throw PreconditionError("No charge point registered for the charging configuration");
    const auto cp_states = cp->states();
    // The plan and its currents are reckoned over the phases the plan is charged on, whatever the charge point uses
    // now. On a charge point that switches phases: in the PV-optimised mode those its charging starts on (one with
    // automatic switching, else the configured count); in the other modes (a plan for the avoid-zero-feed-in
    // control) every phase a charge point that switches by itself offers.
    const bool phase_switching = cp->has_interface("phaseswitching");
    const bool automatic = config.desiredPhaseCount == static_cast<int>(PhaseMode::AutomaticPhaseSwitching);
    long long phases = cp_states->phaseCount.value;
    if (phase_switching && mode == EvChargingMode::PV_OPTIMIZED)
        phases = config.pv_optimized_phases();
    else if (phase_switching && automatic)
        phases = cp_states->phaseCount.maxValue;
    // A request the start phases cannot charge by its end time goes to every phase the charge point offers.
    if (mode == EvChargingMode::PV_OPTIMIZED && car_device)
        phases = _phases_for_the_deadline(config, *cp, static_cast<const devices::Car &>(*car_device), energy_needed,
                                          phases, phase_switching && automatic);
    // A charge point that is not charging may report 0 phases in use; its power range then counts the phases it
    // offers, or the optimiser would plan no charging at all.
    const auto range_phases = phases > 0 ? phases : cp_states->phaseCount.maxValue;
    tervalon_config->cp_min_power =
        static_cast<double>(range_phases * cp_states->maxChargingCurrent.minValue) * KW_PER_AMPERE_AND_PHASE;
    tervalon_config->cp_max_power =
        static_cast<double>(range_phases * cp_states->maxChargingCurrent.maxValue) * KW_PER_AMPERE_AND_PHASE;
    tervalon_config->cp_phase_count = static_cast<int>(phases);

    auto *cp_controller = get_cp_controller();
    if (!cp_controller) {
        _log.warning(Code{90}, "No CP controller found.");
        return;
    }
    // Another kind linked to the charge point (a test double) has no charging mode to take up.
    if (auto *cp_ctrl = dynamic_cast<controllers::CPController *>(cp_controller))
        cp_ctrl->evaluate_opti_mode();
    _log.debug("Cp min power: {:.2f} kW", tervalon_config->cp_min_power);
    _log.debug("Cp max power: {:.2f} kW", tervalon_config->cp_max_power);
    _log.debug("Cp number of phases: {}", tervalon_config->cp_phase_count);
}

long long EMS::_phases_for_the_deadline(const ChargingConfiguration &config, const devices::ChargePoint &cp,
                                        const devices::Car &car, double energy_kwh, long long start, bool may_switch) {
    const auto cp_states = cp.states();
    // Only a car that is plugged in can be charged for its end time (one away reports the level it left with).
    if (!cp_states->pluggedIn.value) {
        _request_phases.reset();
        _unreachable_request_warned.reset();
        return start;
    }
    const auto end = ems_request_end_after_now(config.endTime);
    // An idle charge point may report 0 phases in use: its power is reckoned over those it offers.
    const long long start_phases = start > 0 ? start : cp_states->phaseCount.maxValue;
    const double kw_per_phase = static_cast<double>(cp_states->maxChargingCurrent.maxValue) * KW_PER_AMPERE_AND_PHASE;
    if (!(energy_kwh > 0) || !end || start_phases <= 0 || !(kw_per_phase > 0))
        return start;
    const double hours_left = std::max(0.0, *end - now()) / 3600;
    // Reached at full power with the margin the charging without a plan starts with.
    const auto in_time = [&](long long p) {
        return energy_kwh / (static_cast<double>(p) * kw_per_phase) * controllers::CP_DEADLINE_TIME_FACTOR +
                   controllers::CP_DEADLINE_MARGIN_S / 3600 <=
               hours_left;
    };
    const std::string request =
        fmt::format("{} {} {}", config.uniqueIdentifier, config.targetPercentage, config.endTime);
    long long phases = start;
    const long long most = may_switch ? cp_states->phaseCount.maxValue : start_phases;
    if (_request_phases && _request_phases->first == request && _request_phases->second > start_phases &&
        _request_phases->second <= most) {
        // A request charged on more phases stays on them: going down would interrupt its charging for a phase window,
        // for the little left.
        phases = _request_phases->second;
    } else if (!in_time(start_phases) && most > start_phases) {
        phases = most;
        _request_phases = {request, most};
        _log.info("Charging on {} phases: {} cannot charge {:.2f} kWh by {}.", most,
                  start_phases == 1 ? std::string("one phase") : fmt::format("{} phases", start_phases), energy_kwh,
                  local_hh_mm(*end));
    }
    const long long charged_on = phases > 0 ? phases : start_phases;
    const double deliverable_kwh = static_cast<double>(charged_on) * kw_per_phase * hours_left;
    const auto car_states = car.states();
    if (deliverable_kwh < energy_kwh && car_states && car_states->capacity.value > 0 &&
        _unreachable_request_warned != request) {
        _unreachable_request_warned = request;
        const double expected_pct = std::min(100.0, static_cast<double>(car_states->batteryLevel.value) +
                                                        deliverable_kwh * devices::Car::charging_efficiency /
                                                            static_cast<double>(car_states->capacity.value) * 100);
        _log.warning("The charging target of {} % cannot be reached by {}: at full power on {} phases the car is "
                     "expected to have {} % then.",
                     config.targetPercentage, local_hh_mm(*end), charged_on, round_to_int(expected_pct));
    }
    return phases;
}

void EMS::_clear_charging_demand() {
    auto *cp_controller = get_cp_controller();
    if (!cp_controller) {
        _log.warning(Code{91}, "No CP controller found.");
        return;
    }
    if (auto *cp_ctrl = dynamic_cast<controllers::CPController *>(cp_controller))
        cp_ctrl->clear_charging_demand();
}

} // namespace quellis

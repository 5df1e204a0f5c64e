// The charging modes of the charge point: what each does when the control cycle enters it (the always-on modes
// arm a charging demand for a plugged-in car), the current each asks for on every cycle, the schedule hand-over,
// and the weekly charging windows of the scheduled mode.
#include "quellis/charging.hpp"
#include "quellis/controllers/cp_controller.hpp"
#include "quellis/devices/car.hpp"
#include "quellis/devices/charge_point.hpp"
#include "quellis/devices/dyn_electricity_pricing.hpp"
#include "quellis/errors.hpp"
#include "quellis/helpers.hpp"
#include "quellis/logging_helpers.hpp"
#include "quellis/platform/clock.hpp"
#include "quellis/platform/json.hpp"
#include "quellis/schedule.hpp"
#include "quellis/units.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace quellis::controllers {

namespace {

constexpr std::size_t SCHEDULE_DAYS = 7;
// Indexed by tm_wday (Sunday 0).
constexpr const char *DAY_NAMES[] = {"sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"};

// A "%H:%M" time as minutes since midnight: hours 0..23 and minutes 0..59, one or two digits each, nothing else.
std::optional<int> parse_hh_mm(const Json &value) {
    if (!value.is_string())
        return std::nullopt;
    const auto &text = value.get_ref<const std::string &>();
    const auto colon = text.find(':');
    if (colon == std::string::npos)
        return std::nullopt;
    const auto number = [](std::string_view digits) -> std::optional<int> {
        if (digits.empty() || digits.size() > 2 ||
            !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); }))
            return std::nullopt;
        int n = 0;
        for (char c : digits)
            n = n * 10 + (c - '0');
        return n;
    };
    const auto hours = number(std::string_view(text).substr(0, colon));
    const auto minutes = number(std::string_view(text).substr(colon + 1));
    if (!hours || !minutes || *hours > 23 || *minutes > 59)
        return std::nullopt;
    return *hours * 60 + *minutes;
}

// A member's text as the warnings show it: a text as it is, a missing member empty, anything else as JSON.
std::string member_text(const Json &entry, const char *name) {
    const auto it = entry.find(name);
    if (it == entry.end())
        return "";
    return it->is_string() ? it->get<std::string>() : it->dump();
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// A request's end time, "HH:MM" or "HH:MM:SS", as seconds after midnight; none when it reads otherwise.
std::optional<int> cp_time_of_day(const std::string &text) {
    int h = 0, m = 0, sec = 0;
    char extra = 0;
    const int read = std::sscanf(text.c_str(), "%2d:%2d:%2d%c", &h, &m, &sec, &extra);
    if ((read != 2 && read != 3) || h < 0 || h > 23 || m < 0 || m > 59 || sec < 0 || sec > 59)
        return std::nullopt;
    return h * 3600 + m * 60 + (read == 3 ? sec : 0);
}

} // namespace

// ----- entry handling ----------------------------------------------------------------------------------------------

void CPController::set_schedule(std::shared_ptr<Schedule> new_schedule) {
    BaseController::set_schedule(std::move(new_schedule));
    if (!schedule || !schedule->context)
        throw PreconditionError("A charge point schedule needs a context.");
    if (schedule->context->req_energy == 0)
        disable();
    evaluate_opti_mode();
    schedule_is_plan = get_opti_mode() == EvChargingMode::PV_OPTIMIZED;
    // A reached target holds for its request until a schedule asks for a higher level than the one reached.
    const auto &car = cp().assigned_car;
    if (_reached_target_level && schedule->context->req_energy > 0 && ChargingSession::usable_car(car.get())) {
        const auto car_states = car->states();
        const double asked_pct = static_cast<double>(car_states->batteryLevel.value) +
                                 schedule->context->req_energy * devices::Car::charging_efficiency /
                                     static_cast<double>(car_states->capacity.value) * 100;
        if (round_to_int(asked_pct) > *_reached_target_level) {
            log().info("The new schedule asks for {} %, more than the {} % reached: charging again.",
                       round_to_int(asked_pct), *_reached_target_level);
            _reached_target_level.reset();
        }
    }
}

void CPController::_log_mode(EvChargingMode chargingmode) const {
    if (enabled)
        log().debug("Controller enabled in {} mode...", to_text(chargingmode));
    else
        log().debug("Controller disabled in {} mode...", to_text(chargingmode));
}

void CPController::_handle_optimization_modes() {
    const EvChargingMode optimode = get_opti_mode();
    _log_mode(optimode);
    switch (optimode) {
    case EvChargingMode::SIMPLE_PV_EXCESS:
        log().debug("Detected simple pv excess mode...");
        _handle_simple_pv_excess_mode();
        break;
    case EvChargingMode::NO_OPTIMIZATION:
        log().debug("Detected no optimization mode");
        _handle_no_optimization_mode();
        break;
    case EvChargingMode::DYN_PRICING:
        log().debug("Detected dynamic pricing mode...");
        _handle_dyn_pricing_mode();
        break;
    case EvChargingMode::SCHEDULED:
        log().debug("Detected scheduled charging mode...");
        _handle_scheduled_mode();
        break;
    case EvChargingMode::PV_EXCESS:
    case EvChargingMode::PV_OPTIMIZED:
    case EvChargingMode::UNSET:
        break;
    }
}

void CPController::_handle_simple_pv_excess_mode() {
    _arm_always_on_mode(false, false);
}

void CPController::_handle_dyn_pricing_mode() {
    _handle_simple_pv_excess_mode();
}

void CPController::_handle_no_optimization_mode() {
    _arm_always_on_mode(true, true);
}

void CPController::_handle_scheduled_mode() {
    _arm_always_on_mode(true, false, "Scheduled mode: Car plugged in");
}

void CPController::_arm_always_on_mode(bool guard_success, bool reset_paused_session, const std::string &log_msg) {
    if (enabled)
        return;
    const bool plugged_in = cp().states()->pluggedIn.value;
    if (!plugged_in) {
        _completed_session_dropped = false;
        _car_found_full = false;
    }
    // A completed session blocks re-arming for as long as it is held, and after the EMS has dropped it for as long
    // as its car stays plugged in: a full car is not switched on again to be found full once more. The demand
    // left in the context would open a new session, so it is cleared.
    if (guard_success && charging_session && charging_session->state() == ChargingState::SUCCESS)
        return;
    if ((guard_success && _completed_session_dropped) || _car_found_full) {
        if (schedule && schedule->context && schedule->context->req_energy > 0)
            clear_charging_demand();
        return;
    }
    if (!plugged_in)
        return;
    log().debug("{}", log_msg);
    if (!schedule || !schedule->context)
        throw PreconditionError("Arming a charging demand needs a schedule with a context.");
    schedule->context->req_energy = 1;
    if (charging_session && !_session_carried_over && (reset_paused_session || !charging_session->is_paused()))
        charging_session.reset();
}

void CPController::_handle_no_scheduled_energy_demand() const {
    log().debug("No energy demand scheduled for EV.");
}

// ----- currents ----------------------------------------------------------------------------------------------------

double CPController::get_curr_schedule_vals() {
    // The PV-excess rule says otherwise when it makes the current, the PV-optimised rule when the plan does.
    _current_by_surplus = false;
    _current_by_plan = false;
    switch (get_opti_mode()) {
    case EvChargingMode::PV_EXCESS:
    case EvChargingMode::SIMPLE_PV_EXCESS:
        return _handle_pv_excess_mode_vals();
    case EvChargingMode::DYN_PRICING:
        return _handle_dyn_pricing_mode_vals();
    case EvChargingMode::PV_OPTIMIZED:
        if (_without_plan)
            return _handle_no_plan_vals();
        _current_by_plan = true;
        return _handle_pv_optimized_mode_vals();
    case EvChargingMode::NO_OPTIMIZATION:
        return max_cp_curr();
    case EvChargingMode::SCHEDULED:
        return _handle_scheduled_mode_vals();
    case EvChargingMode::UNSET:
        break;
    }
    // Nothing to change: the present set-point.
    return static_cast<double>(cp().states()->maxChargingCurrent.value);
}

double CPController::_handle_pv_excess_mode_vals() const {
    _current_by_surplus = true;
    if (min_cp_curr() >= max_cp_curr()) {
        log().debug("Minimum charge point current is greater than or equal to maximum charge point current.");
        return 0;
    }
    if (is_surplus_charging()) {
        // The target was set for the phases of the decision, so it is shared over those; an idle charge point may
        // report 0 phases in use.
        const int phases = surplus_desired_phase_count > 0 ? surplus_desired_phase_count : 1;
        return power_device_surplus / VOLTS_PER_PHASE / phases;
    }
    log().debug("Not enough solar excess for charge point available.");
    const int option = get_opti_mode_opts();
    if (option == 0) {
        log().debug("Returning minimum charge point current.");
        return min_cp_curr();
    }
    if (option == 1 || option == 2)
        return 0;
    log().warning(Code{96}, "Unknown option for PV excess mode: {}. Defaulting to 0 A.", option);
    return 0;
}

double CPController::_handle_dyn_pricing_mode_vals() const {
    if (!dyn_pricing) {
        log().warning(Code{98}, "{} mode selected but no dynamic pricing thing available.", to_text(get_opti_mode()));
        return _handle_pv_excess_mode_vals();
    }
    // Always a deviation from the average price in %, whatever relativePriceEnabled says.
    const auto threshold_deviation = charging_config.priceThreshold;
    if (!threshold_deviation) {
        log().error(Code{8}, "Could not read priceThreshold from charging config using minimum pricThreshold (-100)");
        return _handle_pv_excess_mode_vals();
    }
    const auto threshold_price = _rel_price_to_abs_price(*dyn_pricing, *threshold_deviation);
    if (!threshold_price)
        return _handle_pv_excess_mode_vals();
    return dynamic_pricing2grid_consumption(threshold_price, dyn_pricing->states()->currentTotalCost.value);
}

std::optional<double> CPController::_rel_price_to_abs_price(const devices::DynamicElectricityPricing &dynamic_price,
                                                            double threshold_deviation) const {
    const auto states = dynamic_price.states();
    if (!states->lowestPrice || !states->highestPrice) {
        log().warning("The dynamic pricing thing reports no lowest or highest price; charging from PV surplus only.");
        return std::nullopt;
    }
    const double average = states->averageTotalCost.value;
    const double lowest = states->lowestPrice->value;
    const double highest = states->highestPrice->value;
    if (average == lowest || average == highest)
        return round_half_even(average, 2);
    double threshold;
    if (threshold_deviation <= 0)
        threshold = average - 0.01 * threshold_deviation * (lowest - average);
    else
        threshold = 0.01 * threshold_deviation * (highest - average) + average;
    return round_half_even(threshold, 2);
}

bool CPController::is_under_dyn_pricing_threshold(std::optional<double> threshold_price, double current_price) const {
    if (!threshold_price) {
        log().warning(Code{99}, "No price threshold found in charging config. Incompatible versions?");
        return false;
    }
    return current_price <= *threshold_price;
}

double CPController::dynamic_pricing2grid_consumption(std::optional<double> threshold_price,
                                                      double current_price) const {
    if (is_under_dyn_pricing_threshold(threshold_price, current_price)) {
        log().debug("Price is below threshold. Allowing grid consumption.");
        return max_cp_curr();
    }
    log().debug("Price is above threshold. No grid consumption allowed.");
    return _handle_pv_excess_mode_vals();
}

double CPController::_handle_pv_optimized_mode_vals() const {
    if (!schedule)
        throw PreconditionError("The PV-optimised charging mode needs a schedule.");
    return schedule_value_as_double(schedule->get_schedule_val("max_curr", DateTime::now()));
}

double CPController::_handle_no_plan_vals() {
    const auto &session = charging_session;
    if (!session || session->is_finished())
        _charging_for_deadline = false;
    else if (!_charging_for_deadline && std::isfinite(session->req_energy)) {
        const auto deadline = _request_deadline();
        const double full_power_w = max_cp_curr() * VOLTS_PER_PHASE * static_cast<double>(_full_power_phases());
        // What the charge point has to let through for the battery's energy left.
        const double energy_wh =
            std::max(0.0, session->energy_left_to_charge()) / devices::Car::charging_efficiency * 1000;
        if (deadline && full_power_w > 0 && energy_wh > 0) {
            const double needed_s = energy_wh / full_power_w * 3600 * CP_DEADLINE_TIME_FACTOR + CP_DEADLINE_MARGIN_S;
            if (now() >= *deadline - needed_s) {
                _charging_for_deadline = true;
                log().info("Charging at full power from now on: {:.2f} kWh to charge by {} for the target of {} %.",
                           energy_wh / 1000, local_hh_mm(*deadline), session->target_battery_level);
            }
        }
    }
    if (_charging_for_deadline)
        return max_cp_curr();
    return _handle_pv_excess_mode_vals();
}

std::optional<double> CPController::_request_deadline() const {
    const Context *demand = _demand();
    if (!demand || !_plugged_in_since)
        return std::nullopt;
    const auto time_of_day = cp_time_of_day(demand->target_time);
    if (!time_of_day)
        return std::nullopt;
    // The first such time after the car was plugged in: today's or tomorrow's.
    for (int day = 0; day < 2; ++day) {
        std::tm tm = local_tm(*_plugged_in_since);
        tm.tm_mday += day;
        tm.tm_hour = *time_of_day / 3600;
        tm.tm_min = *time_of_day / 60 % 60;
        tm.tm_sec = *time_of_day % 60;
        const double t = from_local_tm(tm);
        if (t > *_plugged_in_since)
            return t;
    }
    return std::nullopt;
}

long long CPController::_full_power_phases() const {
    const auto states = cp().states();
    if (_has_phase_switching()) {
        if (charging_config.desiredPhaseCount == static_cast<int>(PhaseMode::AutomaticPhaseSwitching))
            return states->phaseCount.maxValue;
        return charging_config.desiredPhaseCount;
    }
    return states->phaseCount.value > 0 ? states->phaseCount.value : states->phaseCount.maxValue;
}

// ----- weekly charging windows -------------------------------------------------------------------------------------

namespace {

// The chargingSchedule text as the window test uses it: whether it can be used at all, and each entry with what
// the test needs of it (its day, its window, or the warning that it cannot be used). The warnings are written here,
// each value of the text in them cut, so that no window test formats them anew.
CPController::ReadSchedule read_charging_schedule(const std::string &text, const std::string &thing_id) {
    CPController::ReadSchedule read;
    read.text = text;
    read.text_hash = std::hash<std::string>{}(text);
    const auto refused = [&](int code, std::string message) {
        read.refusal_code = code;
        read.refusal = std::move(message);
        return read;
    };
    const std::string named = fmt::format("(the chargingSchedule of charge point \"{}\")", cut_text(thing_id));
    if (text.empty())
        return refused(80, fmt::format("No chargingSchedule found in charging config. {}", named));
    // JSON inside a text of the hub: the hub link's bounds never saw it, so it is read within the bounds of every
    // text from outside.
    Json parsed;
    try {
        parsed = read_json_text(text, fmt::format("The chargingSchedule of charge point \"{}\"", cut_text(thing_id)));
    } catch (const Error &e) {
        return refused(82, fmt::format("Failed to parse chargingSchedule JSON: {}", e.what()));
    }
    if (!parsed.is_array() || parsed.size() != SCHEDULE_DAYS)
        return refused(81, fmt::format("Invalid chargingSchedule: must be a JSON array with 7 entries. {}", named));
    for (std::size_t i = 0; i < parsed.size(); ++i) {
        const Json &entry = parsed[i];
        CPController::ScheduleEntry &out = read.entries.emplace_back();
        // Named by its place: its text may be anything.
        if (!entry.is_object() || (entry.contains("day") && !entry.at("day").is_string())) {
            out.fault = fmt::format("Invalid schedule entry {} of the chargingSchedule: not an object with a text day. "
                                    "Skipping it.",
                                    i + 1);
            continue;
        }
        out.day = lower(member_text(entry, "day"));
        const std::string start_str = member_text(entry, "startTime");
        const std::string end_str = member_text(entry, "endTime");
        out.start_min = parse_hh_mm(entry.contains("startTime") ? entry.at("startTime") : Json(""));
        out.end_min = parse_hh_mm(entry.contains("endTime") ? entry.at("endTime") : Json(""));
        if (!out.start_min || !out.end_min) {
            out.code = 83;
            out.fault = fmt::format("Invalid time format in schedule entry for {}: startTime={}, endTime={}",
                                    cut_text(*out.day), cut_text(start_str), cut_text(end_str));
        } else if (start_str == "00:00" && end_str == "00:00") {
            out.no_window = true;
        } else if (*out.start_min >= *out.end_min) {
            out.code = 84;
            out.fault = fmt::format("Invalid schedule entry for {}: startTime ({}) must be before endTime ({}). "
                                    "Midnight-crossing windows are not supported.",
                                    cut_text(*out.day), start_str, end_str);
        }
    }
    return read;
}

} // namespace

const std::vector<CPController::ScheduleEntry> &CPController::_parse_charging_schedule() const {
    // A text that cannot be used stays until the configuration changes, and it is met every cycle: it is said when
    // it begins, every few minutes while it lasts, and once when it ends.
    static constexpr double SCHEDULE_TEXT_REPEAT_S = 300.0;
    if (!_read_schedule || _read_schedule->text != charging_config.chargingSchedule)
        _read_schedule = read_charging_schedule(charging_config.chargingSchedule, device->hub_thing_id);
    const ReadSchedule &read = *_read_schedule;
    if (!read.refusal.empty()) {
        if (_schedule_text_fault.due(fmt::format("{}\x1f{}", read.refusal, read.text_hash), SCHEDULE_TEXT_REPEAT_S))
            log().warning(Code{read.refusal_code}, "{}", read.refusal);
        static const std::vector<ScheduleEntry> none;
        return none;
    }
    if (_schedule_text_fault.over())
        log().info("The chargingSchedule of charge point \"{}\" can be read again.", cut_text(device->hub_thing_id));
    return read.entries;
}

bool CPController::_is_in_schedule_window() const {
    const auto &entries = _parse_charging_schedule();
    if (entries.empty())
        return false;
    const double t = now();
    const std::tm local = local_tm(t);
    const std::string current_day = DAY_NAMES[local.tm_wday];
    // To the second and below: a window ends before its end minute begins.
    const double current_s = local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec + (t - std::floor(t));

    // The day's entries that cannot be used. They stay until the configuration changes, and the window test meets
    // them twice a cycle: they are said together when they begin, every few minutes while they last, and once when
    // the text mends them.
    std::vector<const ScheduleEntry *> faults;
    bool inside = false;
    for (const auto &entry : entries) {
        if (entry.day && *entry.day != current_day)
            continue;
        if (!entry.fault.empty()) {
            faults.push_back(&entry);
            continue;
        }
        if (entry.no_window) {
            log().debug("No charging window configured for {} (startTime=00:00, endTime=00:00)", *entry.day);
            continue;
        }
        if (*entry.start_min * 60.0 <= current_s && current_s < *entry.end_min * 60.0)
            inside = true;
    }

    static constexpr double SCHEDULE_ENTRY_REPEAT_S = 300.0;
    const std::size_t text = _read_schedule->text_hash;
    if (faults.empty()) {
        // Only a changed text mends them: on another day the entries of the day before are not looked at.
        if (_schedule_entry_fault.over() && text != _schedule_entry_fault_text)
            log().info("The chargingSchedule entries of charge point \"{}\" can be read again.",
                       cut_text(device->hub_thing_id));
        return inside;
    }
    _schedule_entry_fault_text = text;
    std::string key;
    for (const auto *fault : faults)
        key += fault->fault + '\x1f';
    if (_schedule_entry_fault.due(key, SCHEDULE_ENTRY_REPEAT_S))
        for (const auto *fault : faults) {
            if (fault->code)
                log().warning(Code{*fault->code}, "{}", fault->fault);
            else
                log().warning("{}", fault->fault);
        }
    return inside;
}

double CPController::_handle_scheduled_mode_vals() const {
    if (_is_in_schedule_window()) {
        log().debug("Within schedule window - allowing charging");
        return max_cp_curr();
    }
    log().debug("Outside schedule window - stopping charging");
    return 0;
}

} // namespace quellis::controllers

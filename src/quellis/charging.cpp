#include "quellis/charging.hpp"

#include "quellis/devices/car.hpp"
#include "quellis/devices/charge_point.hpp"
#include "quellis/errors.hpp"
#include "quellis/helpers.hpp"
#include "quellis/logging_helpers.hpp"
#include "quellis/platform/clock.hpp"
#include "quellis/units.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ctime>

namespace quellis {

namespace {

Logger &session_log() {
    return get_logger("quellis.charging");
}

// "2026-01-15 13:15:00", with ".ffffff" when the second has a fraction; local time.
std::string local_datetime_text(double epoch) {
    std::string text = DateTime::from_timestamp(epoch).isoformat();
    text[10] = ' ';
    return text;
}

// "%H:%M" of the local time.
std::string local_hh_mm(double epoch) {
    const std::tm tm = local_tm(epoch);
    return fmt::format("{:02d}:{:02d}", tm.tm_hour, tm.tm_min);
}

// A span as "H:MM:SS", with ".ffffff" when it has a fraction and "N day(s), " before it from a day on.
std::string span_text(double seconds) {
    const std::int64_t us_per_day = 86400LL * 1000000;
    const std::int64_t total_us = std::llround(seconds * 1e6);
    std::int64_t days = total_us / us_per_day;
    std::int64_t rest_us = total_us % us_per_day;
    if (rest_us < 0) {
        rest_us += us_per_day;
        --days;
    }
    const std::int64_t secs = rest_us / 1000000, us = rest_us % 1000000;
    std::string text = fmt::format("{}:{:02d}:{:02d}", secs / 3600, secs / 60 % 60, secs % 60);
    if (days != 0)
        text = fmt::format("{} day{}, ", days, std::llabs(days) == 1 ? "" : "s") + text;
    if (us != 0)
        text += fmt::format(".{:06d}", us);
    return text;
}

} // namespace

std::string_view name_of(ChargingState state) {
    switch (state) {
    case ChargingState::INITIALIZED:
        return "INITIALIZED";
    case ChargingState::RUNNING:
        return "RUNNING";
    case ChargingState::SUCCESS:
        return "SUCCESS";
    case ChargingState::INTERRUPTED:
        return "INTERRUPTED";
    case ChargingState::FAILED:
        return "FAILED";
    case ChargingState::PENDING:
        return "PENDING";
    case ChargingState::INACTIVE:
        return "INACTIVE";
    }
    return "?";
}

bool is_terminal(ChargingState state) {
    return state == ChargingState::SUCCESS || state == ChargingState::INTERRUPTED || state == ChargingState::FAILED;
}

bool transition_allowed(ChargingState from, ChargingState to) {
    switch (from) {
    case ChargingState::INITIALIZED:
        return to == ChargingState::RUNNING || is_terminal(to);
    case ChargingState::RUNNING:
        return is_terminal(to);
    default:
        return false;
    }
}

bool ChargingSession::usable_car(const devices::Car *car) {
    return car && car->is_initialized() && car->states()->capacity.value > 0;
}

ChargingSession::ChargingSession(std::shared_ptr<devices::Car> car_, std::shared_ptr<devices::ChargePoint> cp_,
                                 std::string uuid_, double req_energy_kwh, std::string target_time_)
    : uuid(std::move(uuid_)), car(std::move(car_)), cp(std::move(cp_)), req_energy(req_energy_kwh),
      target_time(std::move(target_time_)) {
    if (!usable_car(car.get()))
        throw ValueError("A charging session needs a car with a battery capacity above 0 kWh.");
    if (!cp)
        throw ValueError("A charging session needs a charge point.");
    const auto car_states = car->states();
    _capacity_at_start_kwh = static_cast<double>(car_states->capacity.value);
    initial_battery_energy = static_cast<double>(car_states->batteryLevel.value) * _capacity_at_start_kwh * PERCENT;
    const auto &meter = cp->states()->totalEnergyConsumed;
    cp_initial_battery_energy = meter ? meter->value : 0.0;
    _last_reading_kwh = cp_initial_battery_energy;
    target_battery_energy = initial_battery_energy + req_energy * devices::Car::charging_efficiency;
    target_battery_level =
        std::isinf(target_battery_energy) ? 100 : round_to_int(target_battery_energy / _capacity_at_start_kwh * 100);
}

ChargingState ChargingSession::state() const {
    return _paused ? ChargingState::PENDING : _state;
}

void ChargingSession::set_state(ChargingState new_state) {
    if (new_state == ChargingState::PENDING) {
        pause();
        return;
    }
    _paused = false;
    if (new_state == _state)
        return;
    if (transition_allowed(_state, new_state)) {
        session_log().debug("Charging session {}: {} -> {}", uuid, name_of(_state), name_of(new_state));
        _state = new_state;
        return;
    }
    session_log().error(Code{111}, "Illegal charging state transition {} -> {} (session {}). Ignoring.",
                        name_of(_state), name_of(new_state), uuid);
}

void ChargingSession::pause() {
    if (is_terminal(_state)) {
        session_log().error(Code{112}, "Cannot pause a finished charging session (state={}, session {}).",
                            name_of(_state), uuid);
        return;
    }
    if (_state == ChargingState::INITIALIZED)
        _state = ChargingState::RUNNING;
    _paused = true;
}

void ChargingSession::start() {
    if (!started)
        started = quellis::now();
    set_state(ChargingState::RUNNING);
}

void ChargingSession::finish() {
    finished = quellis::now();
    session_log().info("Charging session finished");
    if (target_level_reached()) {
        session_log().info("Planned charging target was reached");
        set_state(ChargingState::SUCCESS);
    } else {
        session_log().warning(Code{1}, "Charging target not reached");
        set_state(ChargingState::INTERRUPTED);
    }
    report();
}

bool ChargingSession::target_level_reached() const {
    return round_to_int(battery_level()) >= target_battery_level;
}

std::optional<double> ChargingSession::_metered_kwh() const {
    const auto &meter = cp->states()->totalEnergyConsumed;
    if (!meter)
        return std::nullopt;
    const double reading = meter->value;
    if (reading < cp_initial_battery_energy) {
        // A cumulative meter only goes back when it was reset or replaced: keep what it counted up to its last
        // reading and count on from the new one, rather than predicting a level below 0.
        session_log().warning("Charge point energy meter went back from {} to {} kWh (session {}). Counting on from "
                              "the new reading.",
                              float_text(_last_reading_kwh), float_text(reading), uuid);
        _metered_before_reset_kwh += _last_reading_kwh - cp_initial_battery_energy;
        cp_initial_battery_energy = reading;
    }
    _last_reading_kwh = reading;
    return _metered_before_reset_kwh + reading - cp_initial_battery_energy;
}

double ChargingSession::_capacity_kwh() const {
    // A capacity that the car stops reporting sensibly mid-session: the one from the beginning still divides.
    const long long now_kwh = car->is_initialized() ? car->states()->capacity.value : 0;
    return now_kwh > 0 ? static_cast<double>(now_kwh) : _capacity_at_start_kwh;
}

double ChargingSession::energy_charged() const {
    const auto metered = _metered_kwh();
    return metered ? *metered * devices::Car::charging_efficiency : 0.0;
}

double ChargingSession::energy_battery() const {
    return initial_battery_energy + energy_charged();
}

double ChargingSession::energy_left_to_charge() const {
    return target_battery_energy - energy_battery();
}

double ChargingSession::battery_level() const {
    const double level = energy_battery() / _capacity_kwh() * 100;
    if (level > 100) {
        session_log().debug("Car consumed more energy than assumed. This might be due to a low charging efficiency or "
                            "a bug in the battery level prediction of Quellis. Setting battery level to 100%.");
        return 100.0;
    }
    return std::max(level, 0.0);
}

double ChargingSession::duration() const {
    if (!started)
        return 0.0;
    return (finished ? *finished : quellis::now()) - *started;
}

void ChargingSession::update_battery_level() {
    const auto level = round_to_int(battery_level());
    if (car->states()->batteryLevel.value != level)
        car->set_battery_level(static_cast<int>(level));
}

void ChargingSession::report() const {
    Logger &log = session_log();
    log.info("Charging report:");
    log.info("UUID: {}", uuid);
    log.info("Charging state: {}", name_of(state()));
    if (!finished) {
        log.info("Charging since {}", span_text(duration()));
        log.info("Started at {}", started ? local_datetime_text(*started) : "not started");
        log.info("Initial battery energy: {:.2f} kWh", initial_battery_energy);
        log.info("Energy charged: {:.2f} kWh", energy_charged());
        log.info("Current battery energy: {:.2f} kWh", energy_battery());
        log.info("Target battery energy: {:.2f} kWh", target_battery_energy);
        log.info("Battery level: {:.2f} %", battery_level());
        log.info("Target battery level: {:.2f} %", static_cast<double>(target_battery_level));
        log.info("Energy left to be charged: {:.2f} kWh", energy_left_to_charge());
        return;
    }
    if (started)
        log.info("Started at {}", local_datetime_text(*started));
    log.info("Charging time: {}", span_text(duration()));
    log.info("Initial battery energy: {:.2f} kWh", initial_battery_energy);
    log.info("Energy charged: {:.2f} kWh", energy_charged());
    log.info("Target battery energy: {:.2f} kWh", target_battery_energy);
    log.info("Reached battery energy: {:.2f} kWh", energy_battery());
    log.info("Target battery level: {:.2f} %", static_cast<double>(target_battery_level));
    log.info("Reached battery level: {:.2f} %", battery_level());
    log.info("To be charged energy remaining: {:.2f} kWh", energy_left_to_charge());
}

Json ChargingSession::sync_dict() const {
    const bool metered = cp->states()->totalEnergyConsumed.has_value();
    Json record = Json::object();
    record["batteryLevel"] = round_to_int(battery_level());
    record["duration"] = duration();
    record["energyBattery"] = energy_battery();
    record["energyCharged"] = metered ? Json(energy_charged()) : Json(0);
    record["finishedAt"] = finished ? local_hh_mm(*finished) : "00:00";
    record["initialBatteryEnergy"] = initial_battery_energy;
    record["state"] = static_cast<int>(state());
    record["startedAt"] = started ? local_hh_mm(*started) : "";
    return record;
}

} // namespace quellis

/*
 * Follows one charging of a car at a charge point, from the request to the closing report. Meter
 * readings pass through MeterCount::take, which sorts out implausible jumps; the counted kWh times
 * the charging efficiency, added to the initial battery energy, give the estimate behind levels,
 * reports and hub records. update_battery_level weighs that estimate against the car's reading and
 * corrects one of the two. A session can let go of its devices, wait in a process-wide slot and be
 * attached to devices again. Similar slots hold other things left behind until they are taken or
 * forgotten.
 */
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
#include <utility>

namespace quellis {

namespace {

// Room over the charge point's largest power for a meter reading that arrives late, and for a meter that counts in
// steps (kWh), before a reading counts as more than the charge point can have let through.
constexpr double METER_POWER_ROOM = 1.25;
constexpr double METER_STEP_KWH = 0.05;
// Less than the report shows as 0.01 kWh: nothing charged.
constexpr double NOTHING_CHARGED_KWH = 0.01;
// The car reports whole percent: a reading of L stands for the levels that round to L (a little inside their edges,
// so that rounding half to even cannot take the estimate past them).
constexpr double LEVEL_READING_HALF_STEP_PCT = 0.5 - 1e-6;
// An estimate this far from the car's reading is one a car that reports its own level would have followed by now:
// the half percent the reading stands for, and a whole percent of charge besides.
constexpr double LEVEL_BEYOND_READING_PCT = 1.5;

Logger &session_log() {
    return get_logger("quellis.charging");
}

// "2026-01-15 13:15:00", with ".ffffff" when the second has a fraction; local time.
std::string local_datetime_text(double epoch) {
    std::string text = DateTime::from_timestamp(epoch).isoformat();
    // Index 10 is the separator that follows the ten characters of the date.
    text[10] = ' ';
    return text;
}

// A span as "H:MM:SS", with ".ffffff" when it has a fraction and "N day(s), " before it from a day on.
std::string span_text(double seconds) {
    const std::int64_t us_per_day = 86400LL * 1000000;
    // Rounded to whole microseconds before it is split, so that a carry reaches the minutes:
    // 59.9999996 s becomes 0:01:00, not 60 seconds.
    const std::int64_t total_us = std::llround(seconds * 1e6);
    std::int64_t days = total_us / us_per_day;
    std::int64_t rest_us = total_us % us_per_day;
    // Division truncates towards zero, so a negative span leaves a negative rest. Borrowing a day
    // mends that: -1 s becomes day -1 and 86399 s, "-1 day, 23:59:59".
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

// The ends of a session: transition_allowed() lets nothing lead out of them, and pause() and
// is_running_record() refuse a session that is in one.
bool is_terminal(ChargingState state) {
    return state == ChargingState::SUCCESS || state == ChargingState::INTERRUPTED || state == ChargingState::FAILED;
}

// PENDING is no target here, because set_state() hands it to pause(), which keeps it as a flag
// beside _state. A session may end straight from INITIALIZED, without having run.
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

// The capacity divides in the level calculations, so a car with 0 kWh is refused. The states are
// looked at only once the car is there and initialized.
bool ChargingSession::usable_car(const devices::Car *car) {
    return car && car->is_initialized() && car->states()->capacity.value > 0;
}

namespace {

// Takes null because the constructor calls it in its initializer list, before its body has checked
// the car and the charge point.
std::string thing_id_of(const devices::BaseDevice *device) {
    return device ? device->hub_thing_id : std::string();
}

} // namespace

// The ids are read from the members car and cp, since the parameters have been moved from by then.
// Members are initialized in the order of their declaration, so car and cp must be declared before
// the ids.
ChargingSession::ChargingSession(std::shared_ptr<devices::Car> car_, std::shared_ptr<devices::ChargePoint> cp_,
                                 std::string uuid_, double req_energy_kwh, std::string target_time_)
    : uuid(std::move(uuid_)), car(std::move(car_)), cp(std::move(cp_)), car_thing_id(thing_id_of(car.get())),
      cp_thing_id(thing_id_of(cp.get())), req_energy(req_energy_kwh), target_time(std::move(target_time_)) {
    if (!usable_car(car.get()))
        throw ValueError("A charging session needs a car with a battery capacity above 0 kWh.");
    if (!cp)
        throw ValueError("A charging session needs a charge point.");
    const auto car_states = car->states();
    _capacity_at_start_kwh = static_cast<double>(car_states->capacity.value);
    initial_battery_energy = static_cast<double>(car_states->batteryLevel.value) * _capacity_at_start_kwh * PERCENT;
    cp_initial_battery_energy = 0.0;
    // Called for its effect: the meter's present reading becomes the base of the count, so that
    // what it counted before the session is left out. It also sets cp_initial_battery_energy,
    // which stays 0 without a reading.
    _metered_kwh();
    // The request is energy at the charge point, of which the battery gets the efficiency's share.
    // With 20 kWh in a 50 kWh battery, 10 kWh requested and an efficiency of 0.9, the target is 29
    // kWh or 58 %.
    target_battery_energy = initial_battery_energy + req_energy * devices::Car::charging_efficiency;
    // A request without limit has an infinite target energy, which cannot be rounded to a whole
    // percent; its target level is 100.
    target_battery_level =
        std::isinf(target_battery_energy) ? 100 : round_to_int(target_battery_energy / _capacity_at_start_kwh * 100);
    _level_shown = car_states->batteryLevel.value;
}

void ChargingSession::_take_car_level(long long level_pct, bool exactly) {
    // A whole percent stands for the half percent either side: mid-session the estimate, finer than that, moves only
    // as far as it must to agree with it.
    double pct = static_cast<double>(level_pct);
    // With an estimate of 41.8 % and a reading of 43, the level moves to just above 42.5; an
    // estimate of 42.7 stays as it is.
    if (!exactly)
        pct = std::clamp(energy_battery() / _capacity_kwh() * 100, pct - LEVEL_READING_HALF_STEP_PCT,
                         pct + LEVEL_READING_HALF_STEP_PCT);
    // The correction goes into the initial energy, because the metered energy is a count that has
    // to stay as it is. Adding energy_charged() again then gives the level just chosen.
    initial_battery_energy = pct * _capacity_kwh() * PERCENT - energy_charged();
    _level_shown = level_pct;
}

// Sets the starting point anew from the car's present level, as long as the session has not
// started. A given target_pct fixes the level and the request follows from it; otherwise the
// request is fixed and the target moves along with the start.
void ChargingSession::begin_at_car_level(std::optional<long long> target_pct) {
    const auto states = _car_states();
    if (started || !states)
        return;
    _take_car_level(states->batteryLevel.value, true);
    // A request without limit has nothing to work out again: its target does not depend on the
    // starting level.
    if (std::isinf(req_energy))
        return;
    const double capacity_kwh = _capacity_kwh();
    if (target_pct) {
        target_battery_level = *target_pct;
        target_battery_energy = static_cast<double>(*target_pct) * capacity_kwh * PERCENT;
        // For 80 % of 50 kWh with 20 kWh in the battery, 20 kWh are missing, which takes 25 kWh
        // from the charge point at an efficiency of 0.8. A car already past the target gets a
        // request of 0, not a negative one.
        req_energy = std::max(0.0, target_battery_energy - initial_battery_energy) / devices::Car::charging_efficiency;
        return;
    }
    target_battery_energy = initial_battery_energy + req_energy * devices::Car::charging_efficiency;
    target_battery_level = round_to_int(target_battery_energy / capacity_kwh * 100);
}

// The pause lies over _state, which stays RUNNING underneath, so going on needs no transition.
ChargingState ChargingSession::state() const {
    return _paused ? ChargingState::PENDING : _state;
}

void ChargingSession::set_state(ChargingState new_state) {
    if (new_state == ChargingState::PENDING) {
        pause();
        return;
    }
    // Cleared before the comparison: a paused session has _state RUNNING already, so a request for
    // RUNNING resumes it here and returns at the next check.
    _paused = false;
    if (new_state == _state)
        return;
    if (transition_allowed(_state, new_state)) {
        session_log().debug("Charging session {}: {} -> {}", cut_text(uuid), name_of(_state), name_of(new_state));
        _state = new_state;
        return;
    }
    session_log().error(Code{111}, "Illegal charging state transition {} -> {} (session {}). Ignoring.",
                        name_of(_state), name_of(new_state), cut_text(uuid));
}

void ChargingSession::pause() {
    if (is_terminal(_state)) {
        session_log().error(Code{112}, "Cannot pause a finished charging session (state={}, session {}).",
                            name_of(_state), cut_text(uuid));
        return;
    }
    // A session paused before it began counts as running underneath, but started stays unset until
    // start() is called.
    if (_state == ChargingState::INITIALIZED)
        _state = ChargingState::RUNNING;
    _paused = true;
}

void ChargingSession::start() {
    // The first start time is kept, so calling this again to resume does not shorten duration(),
    // which includes the pauses.
    if (!started)
        started = quellis::now();
    set_state(ChargingState::RUNNING);
}

void ChargingSession::finish() {
    _finish(false);
}

void ChargingSession::replace() {
    _finish(true);
}

void ChargingSession::_finish(bool replaced) {
    // Set before the rest, because report() chooses its closing form by it and duration() stops at
    // it.
    finished = quellis::now();
    session_log().info("Charging session finished");
    if (target_level_reached()) {
        session_log().info("Planned charging target was reached");
        set_state(ChargingState::SUCCESS);
    } else {
        // A session that gave way to a new request before charging anything is no cause for a
        // warning. Its state becomes INTERRUPTED all the same.
        if (replaced && energy_charged() < NOTHING_CHARGED_KWH)
            session_log().info("Charging session replaced by a new charging request before it charged anything");
        else
            session_log().warning(Code{1}, "Charging target not reached");
        set_state(ChargingState::INTERRUPTED);
    }
    report();
}

// A battery declared full counts as reached whatever the readings say. Otherwise whole percents
// are compared with the target level, not kWh with the target energy.
bool ChargingSession::target_level_reached() const {
    if (_declared_full)
        return true;
    // On the car's reading where it stands for the car's level; on the estimate where the daemon writes it to a car
    // that reports none of its own.
    const auto states = _car_states();
    if (states && _reading_stands(states->batteryLevel.value))
        return states->batteryLevel.value >= target_battery_level;
    // Rounded as the target level was, so an estimate of 79.6 % reaches a target of 80.
    return round_to_int(battery_level()) >= target_battery_level;
}

// The car's reading counts for good once the car has moved it by itself. Until then it counts
// while no estimate has been written to the car and the two are less than 1.5 points apart: a
// reading of 40 stands against 41.4, not against 41.6.
bool ChargingSession::_reading_stands(long long shown) const {
    return _car_reports_level ||
           (!_level_written && std::abs(battery_level() - static_cast<double>(shown)) < LEVEL_BEYOND_READING_PCT);
}

void ChargingSession::declare_full() {
    // Brings battery_level() to 100 at once, since the charged energy can only add to a full
    // battery. The flag is needed besides, because the car's reading may still be below the
    // target.
    initial_battery_energy = _capacity_kwh();
    _declared_full = true;
}

// Adds up the rises between accepted readings instead of subtracting the first from the last, so a
// meter that starts again does not spoil the sum. _count_kwh and _count_since hold the last
// accepted reading and when it first appeared; _off_kwh and _off_since hold a reading that does
// not fit, until a later one shows whether the meter returns to its count or goes on from there.
void MeterCount::take(double reading_kwh, double t, double max_kw, const std::string &session_uuid) {
    const auto ignore = [&](const std::string &why) {
        // One warning lasts until the count moves on again, so a meter that keeps showing odd
        // values does not fill the log.
        if (!_warned)
            session_log().warning("Ignoring the charge point's energy meter reading of {} kWh (session {}): {}.",
                                  float_text(reading_kwh), cut_text(session_uuid), why);
        _warned = true;
    };
    // The most the meter can have moved on from `from_kwh`, first shown at `since`, by now: the charge point's
    // largest power over the time, with room for a meter that reports late or in steps.
    const auto reachable = [&](double from_kwh, double since) {
        // At 11 kW and 60 s this allows 11 * 60 / 3600 * 1.25 + 0.05, about 0.28 kWh. A clock that
        // was set back counts as no time passed, so the limit does not fall below the step.
        return from_kwh + max_kw * std::max(0.0, t - since) / 3600.0 * METER_POWER_ROOM + METER_STEP_KWH;
    };
    // Neither the count nor a reading held off it is touched, so the next usable reading is judged
    // as if this one had not come.
    if (!std::isfinite(reading_kwh) || reading_kwh < 0) {
        ignore(std::isfinite(reading_kwh) ? "below 0" : "not a number");
        return;
    }
    // The first usable reading is the base and adds nothing to the counted energy.
    if (!_count_kwh) {
        _first_kwh = _count_kwh = reading_kwh;
        _count_since = t;
        return;
    }
    const auto back_at_count = [&] {
        if (_off_kwh)
            session_log().info("The charge point's energy meter read {} kWh for a moment and is back at its count "
                               "(session {}).",
                               float_text(*_off_kwh), cut_text(session_uuid));
        _off_kwh.reset();
    };
    // _count_since is left alone on an unchanged reading. The room thus grows from when the value
    // first appeared, and a meter that moves rarely may then take a larger step.
    if (reading_kwh == *_count_kwh) {
        back_at_count();
        return;
    }
    if (reading_kwh > *_count_kwh && reading_kwh <= reachable(*_count_kwh, _count_since)) {
        back_at_count();
        _counted_kwh += reading_kwh - *_count_kwh;
        _count_kwh = reading_kwh;
        _count_since = t;
        _warned = false;
        return;
    }
    // Off the count. When the meter goes on counting from the reading it went to, it was reset or replaced.
    if (_off_kwh && reading_kwh >= *_off_kwh && reading_kwh <= reachable(*_off_kwh, _off_since)) {
        // The same reading again proves nothing yet; a rise does. After a count of 1200, a first 0
        // is held off, a second 0 changes nothing, and 0.1 soon after adds 0.1 kWh and moves the
        // count there.
        if (reading_kwh > *_off_kwh) {
            session_log().warning("The charge point's energy meter went from {} to {} kWh and counts on from there "
                                  "(session {}). Counting on from the new reading.",
                                  float_text(*_count_kwh), float_text(*_off_kwh), cut_text(session_uuid));
            _counted_kwh += reading_kwh - *_off_kwh;
            _count_kwh = reading_kwh;
            _count_since = t;
            _off_kwh.reset();
            _warned = false;
        }
        return;
    }
    // A reading below the count gets no message yet: it may be a moment's slip or a reset, and
    // each has its own message once the next readings decide.
    if (reading_kwh > *_count_kwh)
        ignore(
            fmt::format("more than the charge point can have charged since it read {} kWh", float_text(*_count_kwh)));
    // The latest odd reading replaces an earlier one that the meter did not go on from.
    _off_kwh = reading_kwh;
    _off_since = t;
}

// The live states while the session is attached, else those kept by detach(). Callers use the
// result without a check, so one of the two has to be there.
std::shared_ptr<const devices::ChargePointStates> ChargingSession::_cp_states() const {
    return cp ? cp->states() : _cp_left;
}

std::shared_ptr<const devices::CarStates> ChargingSession::_car_states() const {
    if (!car)
        return _car_left;
    // None while the car is there but not initialized; callers must check, and _capacity_kwh()
    // falls back on the capacity from the start.
    return car->is_initialized() ? car->states() : nullptr;
}

void ChargingSession::detach() {
    if (detached())
        return;
    // Both states are taken before the pointers go, because the two helpers read them through cp
    // and car.
    _cp_left = _cp_states();
    _car_left = _car_states();
    car.reset();
    cp.reset();
}

void ChargingSession::attach(std::shared_ptr<devices::Car> new_car, std::shared_ptr<devices::ChargePoint> new_cp) {
    // Checked before anything changes, so a refused call leaves the session as it was.
    if (!new_car || !new_cp)
        throw ValueError("A charging session needs a car and a charge point.");
    car = std::move(new_car);
    cp = std::move(new_cp);
    // The kept states give way to the live ones. The meter count stays, with the time of its last
    // reading, so energy that flowed while the session was detached is still counted if the charge
    // point could have delivered it in that time.
    _car_left.reset();
    _cp_left.reset();
}

// Tells whether a record of the form sync_dict() writes is of this session and not yet ended. The
// record has no uuid, so the start time in hours and minutes and the initial energy identify it;
// once a car level has shifted the initial energy, an earlier record no longer matches.
bool ChargingSession::is_running_record(const Json &record) const {
    if (!record.is_object() || is_terminal(_state))
        return false;
    const auto state = record.find("state");
    const auto started_at = record.find("startedAt");
    const auto initial = record.find("initialBatteryEnergy");
    if (state == record.end() || !state->is_number_integer() || started_at == record.end() || initial == record.end() ||
        !initial->is_number())
        return false;
    // A number that stands for no state is cast too, and is then turned down by the comparison
    // with the three states that are not ends.
    const auto recorded_state = static_cast<ChargingState>(state->get<long long>());
    if (recorded_state != ChargingState::INITIALIZED && recorded_state != ChargingState::RUNNING &&
        recorded_state != ChargingState::PENDING)
        return false;
    // The hub may hand a real back in another form of the same value.
    return *started_at == Json(started ? local_hh_mm(*started) : "") &&
           std::abs(initial->get<double>() - initial_battery_energy) < 1e-9;
}

// At least one phase is assumed, so a phase count of 0 does not make the limit 0. A negative
// current counts as 0, which leaves MeterCount::take only the step as room.
double ChargingSession::_max_power_kw() const {
    const auto states = _cp_states();
    const auto phases = std::max<long long>(states->phaseCount.maxValue, 1);
    return static_cast<double>(std::max<long long>(states->maxChargingCurrent.maxValue, 0) * phases) *
           KW_PER_AMPERE_AND_PHASE;
}

// Asking is also what feeds the meter count: though const, each call passes the present reading to
// take(). Energy, level and report figures therefore move the count on as they are read. A refused
// reading leaves the sum so far; a charge point without a reading gives none.
std::optional<double> ChargingSession::_metered_kwh() const {
    const auto states = _cp_states();
    const auto &meter = states->totalEnergyConsumed;
    if (!meter)
        return std::nullopt;
    _meter.take(meter->value, quellis::now(), _max_power_kw(), uuid);
    cp_initial_battery_energy = _meter.first_reading_kwh().value_or(0.0);
    return _meter.counted_kwh();
}

double ChargingSession::_capacity_kwh() const {
    // A capacity that the car stops reporting sensibly mid-session: the one from the beginning still divides.
    const auto states = _car_states();
    const long long now_kwh = states ? states->capacity.value : 0;
    return now_kwh > 0 ? static_cast<double>(now_kwh) : _capacity_at_start_kwh;
}

double ChargingSession::energy_charged() const {
    const auto metered = _metered_kwh();
    return metered ? *metered * devices::Car::charging_efficiency : 0.0;
}

double ChargingSession::energy_battery() const {
    return initial_battery_energy + energy_charged();
}

// Negative once the battery is past the target, and infinite for a request without limit.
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

// 0 before the start, then growing up to the present until the session is finished.
double ChargingSession::duration() const {
    if (!started)
        return 0.0;
    return (finished ? *finished : quellis::now()) - *started;
}

// Decides on each call who owns the level the car shows. A car that moves its reading by itself
// corrects the estimate; for one that does not, the estimate is written to the car once it has
// drifted far enough.
void ChargingSession::update_battery_level() {
    if (detached())
        return;
    const long long shown = car->states()->batteryLevel.value;
    const auto level = round_to_int(battery_level());
    const bool changed = _level_shown && shown != *_level_shown;
    // A change to the value written last is the daemon's own. After writing 45, a move from 40 to
    // 45 is an echo, while a later 46 comes from the car.
    const bool written = _level_written && shown == *_level_written;
    _level_shown = shown;
    if (changed && !written) {
        // The car reports its own level: from now on the estimate is never written over it.
        _car_reports_level = true;
        if (shown != level) {
            session_log().info("The car reports a battery level of {} % (estimated: {} %): the session goes on from "
                               "the car's level (session {}).",
                               shown, level, cut_text(uuid));
            _take_car_level(shown, false);
        }
        return;
    }
    // Not before the estimate has left the car's reading behind: a car that reports its own level moves its reading
    // by itself first, and a level written before that would be read back as its own.
    if (shown != level && !_reading_stands(shown)) {
        // _level_shown keeps the reading from before the write, so the next call sees the change
        // and knows it by _level_written. After a first write _reading_stands() no longer holds
        // the estimate back, and each new whole percent is written.
        car->set_battery_level(static_cast<int>(level));
        _level_written = level;
    }
}

void ChargingSession::report() const {
    Logger &log = session_log();
    log.info("Charging report:");
    log.info("UUID: {}", cut_text(uuid));
    log.info("Charging state: {}", name_of(state()));
    // An unfinished session reports where it stands now, a finished one what it reached.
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
    const bool metered = _cp_states()->totalEnergyConsumed.has_value();
    Json record = Json::object();
    record["batteryLevel"] = round_to_int(battery_level());
    record["duration"] = duration();
    record["energyBattery"] = energy_battery();
    // Without a meter this is the integer 0, not the real 0.0 of energy_charged(), and as JSON
    // values the two differ in kind.
    record["energyCharged"] = metered ? Json(energy_charged()) : Json(0);
    record["finishedAt"] = finished ? local_hh_mm(*finished) : "00:00";
    record["initialBatteryEnergy"] = initial_battery_energy;
    record["state"] = static_cast<int>(state());
    // Empty before the start, which is the same text is_running_record() compares with.
    record["startedAt"] = started ? local_hh_mm(*started) : "";
    return record;
}

namespace {

// One slot for the whole process, made on first use, so it does not depend on the order in which
// static objects are set up.
std::shared_ptr<ChargingSession> &parked_session() {
    static std::shared_ptr<ChargingSession> parked;
    return parked;
}

} // namespace

// Detached first, so that the waiting session does not keep the car and the charge point alive. A
// session already in the slot is dropped, and null just empties it.
void park_charging_session(std::shared_ptr<ChargingSession> session) {
    if (session)
        session->detach();
    parked_session() = std::move(session);
}

// The slot is emptied in the same step, so a parked session is handed out once.
std::shared_ptr<ChargingSession> take_parked_charging_session() {
    return std::exchange(parked_session(), nullptr);
}

bool charging_session_parked() {
    return parked_session() != nullptr;
}

namespace {

std::optional<LeftCharging> &left_charging_place() {
    static std::optional<LeftCharging> left;
    return left;
}

} // namespace

void park_left_charging(LeftCharging left) {
    left_charging_place() = std::move(left);
}

// A look without taking: the reference is to the slot itself and shows whatever is parked or taken
// later.
const std::optional<LeftCharging> &left_charging() {
    return left_charging_place();
}

std::optional<LeftCharging> take_left_charging() {
    return std::exchange(left_charging_place(), std::nullopt);
}

namespace {

std::vector<LeftHeldDown> &left_held_down_place() {
    static std::vector<LeftHeldDown> held;
    return held;
}

} // namespace

void park_left_held_down(LeftHeldDown held) {
    // Removes an older entry for the same thing, so the list holds at most one for each id. It
    // must come before the move, which may empty held.thing_id.
    take_left_held_down(held.thing_id);
    left_held_down_place().push_back(std::move(held));
}

const std::vector<LeftHeldDown> &left_held_down() {
    return left_held_down_place();
}

// An unknown id changes nothing. The id must not be a reference into the list itself, because
// erasing moves the entries while they are still being compared.
void take_left_held_down(const std::string &thing_id) {
    std::erase_if(left_held_down_place(), [&](const LeftHeldDown &held) { return held.thing_id == thing_id; });
}

// Empties all the slots above and the writes that the devices part keeps, so nothing from an ended
// pass is picked up by a later one. The taken values are dropped here.
void forget_left_by_ended_passes() {
    take_parked_charging_session();
    take_left_charging();
    left_held_down_place().clear();
    devices::forget_writes_on_their_way();
}

} // namespace quellis

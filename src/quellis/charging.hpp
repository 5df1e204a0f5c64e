#pragma once
// One charge of the car at the charge point, from the moment a charging demand exists until it ends: the
// lifecycle state with a pause flag beside it, the car's battery energy and level predicted from what the charge
// point meters, the decision at the end whether the planned target was reached, the report in the log and the
// charging-session record for the hub.
//
// Only the charge point controller creates sessions (one at a time) and drives them: start, pause, resume,
// update while it is enabled, finish. The EMS drops a finished session before the controller's next cycle and
// asks for a rescheduling when it was interrupted.
//
// Energies are in kWh, levels in %. Start and finish are epoch seconds from the process clock, so a duration
// never stretches over a DST change; the record and the report show them as local time.
#include "quellis/platform/json.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quellis::devices {
class Car;
class ChargePoint;
struct CarStates;
struct ChargePointStates;
} // namespace quellis::devices

namespace quellis {

// The session states; the number is what the hub receives.
enum class ChargingState : int {
    INITIALIZED = 1, // created; charging has not begun
    RUNNING = 2,     // live, charging or paused
    SUCCESS = 3,     // finished with the planned target reached
    INTERRUPTED = 4, // finished without reaching it
    FAILED = 5,      // terminal; nothing assigns it
    PENDING = 6,     // how a paused session reads; never stored
    INACTIVE = 7,    // never entered
};
// "RUNNING".
std::string_view name_of(ChargingState state);
// SUCCESS, INTERRUPTED and FAILED.
bool is_terminal(ChargingState state);
// Whether a session stored in `from` may be assigned `to` (INITIALIZED: RUNNING or terminal; RUNNING: terminal).
bool transition_allowed(ChargingState from, ChargingState to);

// What a charge point's cumulative energy meter counted for one session, reading by reading. A reading that cannot be
// (not finite, below 0, or more than the charge point can have let through since the count last moved) is ignored,
// with one warning until a usable one is counted again. A reading off the count (below it, or such a jump) counts
// nothing by itself: when the meter goes on counting from it, the meter was reset or replaced and the count goes on
// from there, keeping what it had; when the meter comes back to the count, it was a glitch and nothing counts twice.
class MeterCount {
public:
    // The meter shows `reading_kwh` at `t` (epoch s); the charge point draws `max_kw` at most.
    void take(double reading_kwh, double t, double max_kw, const std::string &session_uuid);
    // kWh counted since the first usable reading.
    double counted_kwh() const { return _counted_kwh; }
    // The first usable reading, the one the count started from; none before it.
    std::optional<double> first_reading_kwh() const { return _first_kwh; }

private:
    std::optional<double> _first_kwh;
    std::optional<double> _count_kwh; // the last reading counted
    double _count_since = 0;          // when the meter first showed it
    double _counted_kwh = 0;
    std::optional<double> _off_kwh; // a reading off the count, not counted
    double _off_since = 0;
    bool _warned = false; // an ignored reading was warned about since the count last moved
};

class ChargingSession {
public:
    // Reads the car's level and capacity and the charge point's meter now. req_energy_kwh may be infinite (charge
    // until full). A car without states, or with a capacity that is not above 0, gives no usable session:
    // ValueError (the creator checks usable_car first).
    ChargingSession(std::shared_ptr<devices::Car> car, std::shared_ptr<devices::ChargePoint> cp, std::string uuid,
                    double req_energy_kwh, std::string target_time);

    // The car's figures allow a session: it has states and a capacity above 0 kWh.
    static bool usable_car(const devices::Car *car);

    const std::string uuid;
    // The devices of the pass that holds the session; null while it is detached (see detach).
    std::shared_ptr<devices::Car> car;
    std::shared_ptr<devices::ChargePoint> cp;
    // Which car at which charge point, also while detached.
    const std::string car_thing_id;
    const std::string cp_thing_id;
    double req_energy; // kWh, may be infinite
    const std::string target_time;
    // Battery energy at the beginning; the controller's car-full rule sets it to a full battery.
    double initial_battery_energy;
    // The charge point's meter reading that the charged energy counts from: its first usable reading (0 without a
    // meter, or until it gives one).
    mutable double cp_initial_battery_energy;
    double target_battery_energy; // infinite with an infinite request
    // Not capped: a request beyond the car's free capacity gives a level above 100 that is never reached.
    long long target_battery_level;
    // Epoch seconds; started is set once, by start(); finished by every finish().
    std::optional<double> started;
    std::optional<double> finished;
    // When the car was plugged in for this charge (epoch s), as its creator saw it: the request's end time is the first
    // after it, also for a pass that goes on with the session.
    std::optional<double> plugged_in_since;

    // PENDING while paused, else the stored state.
    ChargingState state() const;
    // Clears the pause flag, then applies an allowed transition (error code 111 for any other, which changes
    // nothing). PENDING pauses instead.
    void set_state(ChargingState new_state);
    // A finished session cannot pause (error code 112). From INITIALIZED the session goes to RUNNING without
    // being started, so waiting does not count as charging time.
    void pause();
    void resume() { _paused = false; }
    // Before the first start: the session begins from the car's level now, its reading at plug-in (a session opened
    // while the car was away holds the level it left with), and a request for a target level aims at `target_pct`, the
    // target in force as charging starts (a session opened before the request changed holds the old one). Nothing
    // once started.
    void begin_at_car_level(std::optional<long long> target_pct);
    void start();
    // Decides SUCCESS or INTERRUPTED by the target and logs the report.
    void finish();
    // Finishes a session that a new charging request replaces. One that has charged nothing yet (less than shows as
    // 0.01 kWh) has not failed: it ends INTERRUPTED without the warning of a target not reached.
    void replace();

    bool is_finished() const { return is_terminal(_state); }
    bool is_active_charging() const { return _state == ChargingState::RUNNING && !_paused; }
    bool is_paused() const { return _paused; }
    bool needs_reschedule() const { return _state == ChargingState::INTERRUPTED; }
    // The car's reading has reached the target level where it stands for the car's level (see update_battery_level);
    // the rounded estimate has where the daemon writes the level to a car that reports none of its own.
    bool target_level_reached() const;
    // The car stopped drawing before its target: it is full. The session's level reads 100 % and its target counts as
    // reached.
    void declare_full();

    // kWh that reached the battery since the beginning (metered × the car's charging efficiency).
    double energy_charged() const;
    double energy_battery() const;
    double energy_left_to_charge() const;
    // %, predicted, within 0..100.
    double battery_level() const;
    // Seconds of charging: 0 before the start, up to now while running, up to the finish after it.
    double duration() const;

    // A pass ends while the session runs: the session lets go of that pass's devices, keeping their last states, so
    // that the next pass can go on with it (attach) or finish it as it stood. Writes nothing while detached.
    void detach();
    // Takes the devices of the pass that goes on with the session; the meter's count goes on from where it was.
    void attach(std::shared_ptr<devices::Car> new_car, std::shared_ptr<devices::ChargePoint> new_cp);
    bool detached() const { return !cp; }
    // The hub's record is this session's, still running: not finished, with its start time and initial energy.
    bool is_running_record(const Json &record) const;

    // Writes the rounded predicted level to the car when it differs from the car's own, once the estimate has left the
    // car's reading behind by more than the reading's half percent and a whole percent besides (before that, a car
    // that reports its own level moves its reading by itself). A level the car shows that is newer than the estimate
    // (it changed since the last look, and not to what was written) is the car's reading: the estimate goes on from
    // it, and nothing is ever written over the level of such a car.
    void update_battery_level();
    void update() { update_battery_level(); }
    // The report, one info line per figure.
    void report() const;
    // The hub's charging-session record, members in the hub's order.
    Json sync_dict() const;

private:
    void _finish(bool replaced);
    // What the meter counted since the session began, its present reading taken (see MeterCount); none without a
    // meter.
    std::optional<double> _metered_kwh() const;
    double _capacity_kwh() const;
    // What the charge point can draw at most: its largest current on the phases it offers.
    double _max_power_kw() const;
    // The devices' states: as refreshed, or as they were when the session was detached.
    std::shared_ptr<const devices::ChargePointStates> _cp_states() const;
    std::shared_ptr<const devices::CarStates> _car_states() const;
    std::shared_ptr<const devices::ChargePointStates> _cp_left;
    std::shared_ptr<const devices::CarStates> _car_left;

    // The estimate goes on from the car's level `level_pct` now: exactly, or as little moved as agrees with it.
    void _take_car_level(long long level_pct, bool exactly);
    // The car's level as the session last saw it, and the level it last wrote to the car.
    std::optional<long long> _level_shown, _level_written;
    // The car has shown a level of its own since the session began: its estimate is no longer written to it.
    bool _car_reports_level = false;
    // The car's reading `shown` stands for its level: the car reports its own, or nothing was written to it and the
    // estimate is still within what the reading and a percent of charge stand for.
    bool _reading_stands(long long shown) const;
    bool _declared_full = false;

    ChargingState _state = ChargingState::INITIALIZED;
    bool _paused = false;
    double _capacity_at_start_kwh;
    // Every read of the energies takes the meter's present reading; reading it again changes nothing.
    mutable MeterCount _meter;
};

// The session a pass ended with while it ran, detached, kept for the next pass of the process to go on with or to
// finish; one at a time, parking another drops the one parked before.
void park_charging_session(std::shared_ptr<ChargingSession> session);
// The parked session, leaving the place empty; null when none is parked.
std::shared_ptr<ChargingSession> take_parked_charging_session();
// Whether a session is parked.
bool charging_session_parked();

// A charge point that a pass left on for the next pass, charging the car of its parked session: the thing, and the
// state type of its `power` switch. It is carried over only to a pass that controls that charge point, which takes it
// over once its first cycle is through; a pass that does not control it hands it back (switches it off), and so does
// every way out of the process before a pass has taken it over. One at a time.
struct LeftCharging {
    std::string cp_thing_id;
    std::string power_state_type_id;
};
void park_left_charging(LeftCharging left);
// The charge point left on, without taking it; none when none is.
const std::optional<LeftCharging> &left_charging();
// The charge point left on, leaving the place empty.
std::optional<LeftCharging> take_left_charging();

// A heat pump the grid operator's limit held below the level it is handed back to, when a pass left a car charging for
// the next pass: handed back, it would draw its level's power beside the car under the same limit before the next pass
// lowered it again. It is left held as the car is left on, and carried over the same way: the next pass that controls
// it takes it over, one that does not hands it back (writes `hand_back` to the state), and so does every way out of the
// process before a pass has taken it over. `what` names it in the log.
struct LeftHeldDown {
    std::string thing_id;
    std::string state_type_id;
    Json hand_back;
    std::string what;
};
void park_left_held_down(LeftHeldDown held);
// The devices left held down, without taking them.
const std::vector<LeftHeldDown> &left_held_down();
// Forgets the one of that thing (nothing when none is).
void take_left_held_down(const std::string &thing_id);

// Forgets all that ended passes left for the next: the parked session, the charge point left charging, the devices left
// held down, the writes on their way. For a new process in the same address space (the simulated household's restarts
// and tests).
void forget_left_by_ended_passes();

} // namespace quellis

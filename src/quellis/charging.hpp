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

namespace quellis::devices {
class Car;
class ChargePoint;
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
    const std::shared_ptr<devices::Car> car;
    const std::shared_ptr<devices::ChargePoint> cp;
    const double req_energy; // kWh, may be infinite
    const std::string target_time;
    // Battery energy at the beginning; the controller's car-full rule sets it to a full battery.
    double initial_battery_energy;
    // The charge point's meter reading that the charged energy counts from (0 without a meter). Moved to the new
    // reading when the meter goes back, which may happen on any read.
    mutable double cp_initial_battery_energy;
    double target_battery_energy; // infinite with an infinite request
    // Not capped: a request beyond the car's free capacity gives a level above 100 that is never reached.
    long long target_battery_level;
    // Epoch seconds; started is set once, by start(); finished by every finish().
    std::optional<double> started;
    std::optional<double> finished;

    // PENDING while paused, else the stored state.
    ChargingState state() const;
    // Clears the pause flag, then applies an allowed transition (error code 111 for any other, which changes
    // nothing). PENDING pauses instead.
    void set_state(ChargingState new_state);
    // A finished session cannot pause (error code 112). From INITIALIZED the session goes to RUNNING without
    // being started, so waiting does not count as charging time.
    void pause();
    void resume() { _paused = false; }
    void start();
    // Decides SUCCESS or INTERRUPTED by the target and logs the report.
    void finish();

    bool is_finished() const { return is_terminal(_state); }
    bool is_active_charging() const { return _state == ChargingState::RUNNING && !_paused; }
    bool is_paused() const { return _paused; }
    bool needs_reschedule() const { return _state == ChargingState::INTERRUPTED; }
    bool target_level_reached() const;

    // kWh that reached the battery since the beginning (metered × the car's charging efficiency).
    double energy_charged() const;
    double energy_battery() const;
    double energy_left_to_charge() const;
    // %, predicted, within 0..100.
    double battery_level() const;
    // Seconds of charging: 0 before the start, up to now while running, up to the finish after it.
    double duration() const;

    // Writes the rounded predicted level to the car when it differs from the car's own.
    void update_battery_level();
    void update() { update_battery_level(); }
    // The report, one info line per figure.
    void report() const;
    // The hub's charging-session record, members in the hub's order.
    Json sync_dict() const;

private:
    // The meter reading, with the reference moved when the meter went back (a reset or a replaced meter).
    std::optional<double> _metered_kwh() const;
    double _capacity_kwh() const;

    ChargingState _state = ChargingState::INITIALIZED;
    bool _paused = false;
    double _capacity_at_start_kwh;
    // What the meter counted before it went back; the reference then starts from the new reading.
    mutable double _metered_before_reset_kwh = 0.0;
    mutable double _last_reading_kwh;
};

} // namespace quellis

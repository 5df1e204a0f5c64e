#pragma once
// The base of every controller: one controller drives one device. The EMS core builds controllers through
// EMS::add_controller, hands them schedules, hands every one the cycle's inputs and then runs its update once per
// cycle, and cleans them up at the end of a pass. The controller kinds (heat pumps, heating rod, switches, charge
// point, battery, PV) derive from this class and from the capability interfaces they offer (capabilities.hpp).
#include "quellis/controllers/capabilities.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <utility>

namespace quellis {
class Logger;
}

namespace quellis {
class Schedule;
}
namespace quellis::devices {
class BaseDevice;
}

namespace quellis::controllers {

struct CycleInputs;

class BaseController {
public:
    // Keeps the device and links it back to this controller (device->controller).
    explicit BaseController(std::shared_ptr<devices::BaseDevice> device);
    // Drops the device's back link when it still points here.
    virtual ~BaseController();
    BaseController(const BaseController &) = delete;
    BaseController &operator=(const BaseController &) = delete;

    // The controlled device.
    const std::shared_ptr<devices::BaseDevice> device;
    // The schedule of the current period, as the last rescheduling handed it over; null before.
    std::shared_ptr<Schedule> schedule;

    // Takes this cycle's inputs, right before update(); a kind copies what it needs (the value does not outlive
    // the cycle's controller step). The base needs none.
    virtual void set_inputs(const CycleInputs &) {}
    // One control step on the current inputs; ends in device setters (hub actions). Errors reach the caller.
    virtual void update() = 0;
    // Keeps the schedule. The rescheduling may add series to it after the hand-over.
    virtual void set_schedule(std::shared_ptr<Schedule> new_schedule);
    // Disconnects the controller's own signal handlers (and, for some kinds, gives up control of the device).
    // The base holds none. Calling it again repeats the same steps.
    virtual void cleanup() {}
    // True for the kinds whose cleanup() hands the device back (writes to the hub); the others leave it as it is.
    virtual bool cleanup_hands_device_back() const { return false; }
    // True while a limit of the grid operator that the last update was handed cannot reach the device.
    virtual bool limit_unreachable() const { return false; }

    // Hook to re-read the controller's configuration at start and after a configuration change.
    virtual void _update_config() {}

    // Whether the controller takes part in control; disable() and enable() change it and set the edge markers
    // was_disabled / was_enabled, which the controllers that need the edge read and reset themselves.
    bool enabled = true;
    bool was_disabled = false;
    bool was_enabled = false;
    virtual void disable();
    virtual void enable();

    // Whether the controller optimises its device at all, and by PV surplus in particular. Every controller kind
    // answers the second; the base has no answer (NotImplementedError).
    virtual bool is_optimization_enabled() const { return false; }
    virtual bool is_pv_optimization_enabled() const;

    // The consumption limit of the grid operator that the controller works under, W; none without one.
    virtual std::optional<double> lpc_power_limit() const { return std::nullopt; }

    // The power target, W, kept by accumulate_power_delta_w and by the controllers themselves.
    double power_device_surplus = 0.0;
    // Largest distance between the power target and the measured power that the ramp guard tolerates, W.
    double gap_threshold = 1000.0;
    // Epoch seconds of the last switch-on (0.0: never), and the minimum on-time after it, s.
    double last_switch_time = 0.0;
    double duration_min_after_turn_on = 0.0;

    // Asks the controller to switch its device off; false when a lock forbids it. The base accepts and does
    // nothing.
    virtual bool request_switch_off() { return true; }
    // Seconds left of the minimum on-time lock; 0 or less: unlocked.
    double _seconds_until_switch_down() const;
    virtual bool switch_down_blocked() const { return _seconds_until_switch_down() > 0; }
    // Whether the lock allows a switch-off now. While locked it logs the time left, naming the device, once in each
    // second of the lock whose whole seconds left are a multiple of 10: once every 10 s.
    virtual bool device_can_be_switched_down();
    // What the device would free for the system if it stopped, W: its measured currentPower. KeyError when its
    // state record carries none.
    virtual double available_power_for_system() const;

    // Wall-clock seconds since the epoch, from the process clock.
    static double now();
    // "quellis.controllers.base_controller.<class name>".
    Logger &get_logger() const;
    Logger &log() const { return get_logger(); }

    // The class name without namespace, as the logs show it ("SGReadyHPController").
    std::string class_name() const;
    // Equal when one is an instance of the other's class (the same class or one derived from it) and both
    // control the same thing id.
    bool operator==(const BaseController &other) const;

private:
    // The lock (its switch-on time) and the whole second of it that device_can_be_switched_down said last.
    std::optional<std::pair<double, std::int64_t>> _switchoff_blocked_said;
    // The logger get_logger found last and the class it was for (a constructor's call names its own class): the
    // cycle asks for it often, and finding it by name takes a lock and a walk through the registry. The rescheduling
    // worker may ask too; after construction every call finds the same pair.
    mutable std::atomic<const std::type_info *> _logger_class{nullptr};
    mutable std::atomic<Logger *> _logger{nullptr};
};

// A controller that steers its device's power continuously towards a target (power_device_surplus) within
// [min_power, max_power]. A device whose minimum is above 0 (a heating rod with a minimum heating power) can be
// off: its target lies in {0} and [min, max]. It switches on at its minimum, on a positive delta, only once the
// filtered surplus that the priority power flow manager measures as available to it has covered the minimum for the
// manager's dead time (never from the deltas alone, which add up over time whatever the surplus, nor on one gap
// between clouds); once on, a target that would fall below the minimum stays at it, and goes to 0 only when that
// surplus has stayed below the minimum past the dead time. Such a device is switched by a relay stage: once on it
// stays on for MIN_ON_TIME_S, once off it stays off for MIN_OFF_TIME_S, however the surplus moves. The controller's
// own safe states are not held back, and the grid operator's limit does not go through the target at all.
class ControllableBaseController : public BaseController, public ControllableController {
public:
    using BaseController::BaseController;

    // The shortest run and the shortest pause of a device with a minimum power above 0, s.
    static constexpr double MIN_ON_TIME_S = 300.0;
    static constexpr double MIN_OFF_TIME_S = 300.0;

    // Applies a power delta (W, positive: take more) to the target and answers the part not applied.
    // power_now_to_steal: what lower-priority devices draw now, W; a small request (< 20 W) may take over up to
    // 200 W of it, so the loop near its set-point still moves power up the priority list.
    // Ramp guard: while the device draws less than the target by the gap or more, the target is held at the
    // measured power plus the gap and takes no positive delta, so it moves only when the draw or the surplus does.
    double accumulate_power_delta_w(double delta, double power_now_to_steal) override;

    // The PV surplus that the priority power flow manager measured as available to this device at its place in
    // the priority list (filtered, W), handed over in every cycle with the manager's monotonic seconds and its
    // switching dead time (s), the time the surplus must stay below the device's minimum before it goes off, and
    // cover it before it comes on.
    void set_available_surplus_w(double surplus_mean_w, double monotonic_s, double switch_off_delay_s);

protected:
    // A device with a minimum power above 0 that was switched on less than MIN_ON_TIME_S ago.
    bool _minimum_on_time_running() const { return _on && _switched_within(MIN_ON_TIME_S); }

private:
    // Notes a switch-on or switch-off of a device with a minimum power: the target crossed it, here or elsewhere
    // (a switch-off request, a safe state).
    void _note_switching(double min_power_w);
    // Whether the last switching lies less than `seconds` back.
    bool _switched_within(double seconds) const;

    // The minimum power as the last delta found it; none before the first.
    std::optional<double> _min_power_w;
    // The manager's monotonic seconds of this cycle; none until it has handed over a surplus (no on or off time is
    // then held).
    std::optional<double> _now_s;
    // Monotonic seconds since which the available surplus has been below the minimum, or has covered it; none while
    // it does the other.
    std::optional<double> _surplus_below_min_since_s;
    std::optional<double> _surplus_covers_min_since_s;
    // The available surplus has stayed below the minimum past the dead time; has covered it for the dead time.
    bool _surplus_gone = false;
    bool _surplus_stands = false;
    // The target at or above a minimum above 0 when last looked at, and when that last changed (monotonic s).
    bool _on = false;
    std::optional<double> _switched_at_s;
};

// True when the class `derived` is the class `base` or derives from it (public or not, at any depth).
// Lets the EMS refuse a duplicate controller before building it.
bool class_derives_from(const std::type_info &derived, const std::type_info &base);

} // namespace quellis::controllers

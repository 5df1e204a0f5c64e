#pragma once
// The base of every controller: one controller drives one device. The EMS core builds controllers through
// EMS::add_controller, hands them schedules, hands every one the cycle's inputs and then runs its update once per
// cycle, and cleans them up at the end of a pass. The controller kinds (heat pumps, heating rod, switches, charge
// point, battery, PV) derive from this class and from the capability interfaces they offer (capabilities.hpp).
#include "quellis/controllers/capabilities.hpp"

#include <memory>
#include <optional>
#include <string>
#include <typeinfo>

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
    // Whether the lock allows a switch-off now. While locked it logs the time left whenever the whole seconds
    // left are a multiple of 10, which throttles the message to about twice per 10 s at the 0.5 s cycle.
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
};

// A controller that steers its device's power continuously towards a target (power_device_surplus) within
// [min_power, max_power]. A device whose minimum is above 0 (a heating rod with a minimum heating power) can be
// off: its target lies in {0} and [min, max]; from 0 it switches on at its minimum only once the positive deltas
// offered add up to it, never on a negative delta, and a target that would fall below the minimum becomes 0.
class ControllableBaseController : public BaseController, public ControllableController {
public:
    using BaseController::BaseController;

    // Applies a power delta (W, positive: take more) to the target and answers the part not applied.
    // power_now_to_steal_w: what lower-priority devices draw now; a small request (< 20 W) may take over up to
    // 200 W of it, so the loop near its set-point still moves power up the priority list.
    double accumulate_power_delta_w(double control_output_power_delta_w, double power_now_to_steal_w) override;

private:
    // Positive deltas offered while off, towards the switch-on at min_power.
    double _offered_while_off_w = 0.0;
};

// True when the class `derived` is the class `base` or derives from it (public or not, at any depth).
// Lets the EMS refuse a duplicate controller before building it.
bool class_derives_from(const std::type_info &derived, const std::type_info &base);

} // namespace quellis::controllers

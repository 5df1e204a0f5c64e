#pragma once
// The base of every controller: one controller drives one device. The EMS core builds controllers through
// EMS::add_controller, hands them schedules, hands every one the cycle's inputs and then runs its update once per
// cycle, and cleans them up at the end of a pass. The controller kinds (heat pumps, heating rod, switches, charge
// point, battery, PV) derive from this class and from the capability interfaces they offer (capabilities.hpp).
#include <memory>
#include <string>
#include <typeinfo>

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

    // The class name without namespace, as the logs show it ("SGReadyHPController").
    std::string class_name() const;
    // Equal when the other is an instance of this controller's class (or a class derived from it) and both
    // control the same thing id.
    bool operator==(const BaseController &other) const;
};

// True when the class `derived` is the class `base` or derives from it (public or not, at any depth).
// Lets the EMS refuse a duplicate controller before building it.
bool class_derives_from(const std::type_info &derived, const std::type_info &base);

} // namespace quellis::controllers

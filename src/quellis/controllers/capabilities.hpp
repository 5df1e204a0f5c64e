#pragma once
// The optional kinds of control a controller may offer, as small interfaces beside BaseController. The power flow
// managers and the EMS test a controller for one with dynamic_cast and drive it through it, without knowing the
// controller classes:
//
//   if (auto *shiftable = dynamic_cast<controllers::ShiftableController *>(device->controller)) ...
//
// A controller class derives from each interface it offers, which fixes what it offers by its class:
//
//   controller             controllable  shiftable  PV-surplus fault  battery priority  draw intent
//   BatteryController          yes          no           yes               yes               no
//   CPController               yes          yes          yes               no                yes
//   HeatingRodController       yes          no           yes               no                no
//   SGReadyHPController        no           yes          yes               no                no
//   PVSurplusHPController      no           yes          yes               no                no
//   SwitchController           no           yes          yes               no                no
//   PVController               no           no           no                no                no
//
// Powers are in W; positive asks a device to take more power. The switching locks that a shiftable controller is
// asked about (request_switch_off, device_can_be_switched_down, switch_down_blocked) belong to every controller
// and are no part of these interfaces.
#include <optional>

namespace quellis::controllers {

// Continuous power control: devices that take part in the ramp-rate control loop.
class ControllableController {
public:
    virtual ~ControllableController() = default;
    // The device's measured power and the bounds of its power target.
    virtual double current_power_w() const = 0;
    virtual double min_power_w() const = 0;
    virtual double max_power_w() const = 0;
    // Applies a power delta to the power target and answers the part of it not applied, for the next device.
    // power_now_to_steal_w: what lower-priority devices draw now and this one may take over.
    virtual double accumulate_power_delta_w(double control_output_power_delta_w, double power_now_to_steal_w) = 0;
};

// Devices switched on and off (or up and down by steps) as a block rather than modulated.
class ShiftableController {
public:
    virtual ~ShiftableController() = default;
    // Offers the filtered mean and the instantaneous power available to this device; the device decides whether
    // to switch and answers the change of power its decision causes (positive: takes more, 0.0: no change).
    virtual double handle_shiftable_power_request_w(double power_mean_for_device_w, double power_now_for_device_w) = 0;
    // The device has used up (or would exceed) its allowed daily running time.
    virtual bool daily_runtime_exceeded() const = 0;
};

// Devices that must go to a safe state when the solar excess cannot be measured (the grid meter fails).
class PvSurplusFaultController {
public:
    virtual ~PvSurplusFaultController() = default;
    virtual void set_device_pv_surplus_fault_state() = 0;
};

// The battery's part in the priority handling.
class BatteryPrioController {
public:
    virtual ~BatteryPrioController() = default;
    // The battery's measured power (positive while it charges).
    virtual double current_power_w() const = 0;
    // The battery has reached its priority state-of-charge threshold number `index_soc_threshold` (0: the first).
    virtual bool prio_soc_reached(int index_soc_threshold) = 0;
    // The part of the offered delta left for the other appliances once the battery keeps its control margin.
    virtual double preserve_battery_control_margin_w(double control_output_power_delta_w) = 0;
    // The battery's power rate limit, a stable value for the power managers.
    virtual double battery_power_rate_limit_w() const = 0;
};

// What a controller tells the limit tier of what its device is about to draw, once a cycle: all the consumption limit
// knows of the controller, so that room under the limit is made for a device before it draws it, and only for one that
// will. Powers in W.
struct DrawIntent {
    // Switched on, and a car plugged in, as the device shows them.
    bool on = false;
    bool plugged_in = false;
    // What the controller wanted its device to draw in its last cycle, were it not for the grid operator's limit: 0
    // while it wants it to draw nothing (nothing plugged in, no demand).
    double wanted_w = 0;
    // One step of what the device draws (an ampere on the phases it charges on, switched on or about to be: what a
    // power limit is reckoned on), and the least it draws once switched on (the car's minimum current on them).
    double step_w = 0;
    double start_w = 0;
    // What the device is to draw once it shows a raise written to it that it has not shown yet (a hub may take seconds
    // to carry a write out), while it has time to show it; none without such a raise.
    std::optional<double> raise_not_shown_w;
    // What the device is to draw at most once it shows a switch-off or a lower current written to it that it has not
    // shown yet, while it has time to show it (nothing for a switch-off); none without such a write.
    std::optional<double> lowering_not_shown_w;
    // A current written to it that it has not shown yet, while it has time to show it: a car the controller starts
    // is switched on once its charge point shows the current to start at.
    bool current_on_its_way = false;
    // The hub refused the last write of its switch-on or of its current.
    bool write_refused = false;
    // Switched off while its car charges (by hand, or by itself), and to be switched on again by its controller, which
    // has yet to write that: a start, counted meanwhile as one on its way (raise_not_shown_w).
    bool goes_on_again = false;
};

// Devices held by a power limit or set-point that tell the limit tier what a raise of it on its way lets them draw.
class PowerLimitedController {
public:
    virtual ~PowerLimitedController() = default;
    // W the device may draw once it shows a raise of its limit or set-point written to it that it has not shown yet
    // (infinite for a limit switched off), while it has time to show it; none without such a raise.
    virtual std::optional<double> raised_limit_not_shown_w() const = 0;
};

// Devices that tell the limit tier what they are about to draw.
class DrawIntentController {
public:
    virtual ~DrawIntentController() = default;
    virtual DrawIntent draw_intent() const = 0;
};

} // namespace quellis::controllers

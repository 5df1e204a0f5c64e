#pragma once
// The controller of a PV inverter. It has no optimisation of its own: it hands the grid operator's production limit
// (LPP) that the limit tier decided on to the inverter (a lower one at once, a higher one past a small band),
// through the inverter's export limit when its thing class offers one, else through its producer limit, and lifts
// that limit while none applies (a producer limit is left at the inverter's highest production meanwhile). A limit it
// set stays on the inverter when the daemon stops. A limit that no interface of the inverter can take is said, and
// shown in the published state (limit_unreachable).
#include "quellis/controllers/base_controller.hpp"

#include <memory>
#include <optional>

namespace quellis::devices {
class PV;
} // namespace quellis::devices

namespace quellis::controllers {

class PVController : public BaseController {
public:
    // Type error "Device is not of class PV." for another device kind, before the device is linked back.
    explicit PVController(std::shared_ptr<devices::BaseDevice> device);

    // There is nothing to optimise on an inverter.
    bool is_optimization_enabled() const override { return true; }
    bool is_pv_optimization_enabled() const override { return true; }

    // Keeps this cycle's production limit of the inverter (none: no limit).
    void set_inputs(const CycleInputs &inputs) override;
    // Sends the limit in whole watts (rounded down) when it is lower than the one last written, higher by more than a
    // small band, or when the hub does not show the last one written (switched off, another value); lifts it on
    // every call while there is none. A 0 W limit is a limit. An inverter whose class offers neither limit interface
    // cannot take it: said once in the controller's life (a pass), with the limit.
    void update() override;
    // True while the last update had a limit that no interface of the inverter can take.
    bool limit_unreachable() const override { return _limit_unreachable; }

private:
    // Whether `limit_w` goes out now, the limit's switch and value as the hub shows them.
    bool _limit_write_due(double limit_w, bool switched_on, std::optional<double> on_the_hub_w) const;
    // A producer limit switched off is left at the inverter's highest production: the hub carries a switch-on and
    // its value out in either order, and a switch-on landing first would hold the PV at the lower value left from
    // earlier while the next limit is on its way (the production gone from beneath what the consumption limit lets
    // the household draw). Written where the inverter shows less and nothing of that state is on its way, again at
    // the written values' pace while the hub does not show it (refused or lost).
    void _leave_producer_limit_at_highest(devices::PV &pv);

    std::optional<double> _lpp_limit_w;
    // The limit last written in this pass; none while the limit is lifted.
    std::optional<double> _written_limit_w;
    // When the producer limit was last left at the inverter's highest production (monotonic s).
    std::optional<double> _left_at_highest_s;
    bool _limit_unreachable = false;
    bool _unreachable_said = false;
};

} // namespace quellis::controllers

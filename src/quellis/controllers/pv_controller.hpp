#pragma once
// The controller of a PV inverter. It has no optimisation of its own: every cycle it hands the grid operator's
// production limit (LPP) that the limit tier decided on to the inverter, through the inverter's export limit when
// its thing class offers one, else through its producer limit, and lifts that limit while none applies. A limit
// it set stays on the inverter when the daemon stops.
#include "quellis/controllers/base_controller.hpp"

#include <memory>
#include <optional>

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
    // Sends the limit (or lifts it) on every call; a 0 W limit is a limit.
    void update() override;

private:
    std::optional<double> _lpp_limit_w;
};

} // namespace quellis::controllers

#include "quellis/controllers/pv_controller.hpp"

#include "quellis/controllers/cycle_inputs.hpp"
#include "quellis/devices/pv.hpp"
#include "quellis/errors.hpp"
#include "quellis/logging_helpers.hpp"
#include "quellis/platform/json_convert.hpp"

#include <algorithm>

namespace quellis::controllers {

namespace {

Logger &controller_log() {
    return get_logger("quellis.controllers.base_controller.PVController");
}

// Checked before the base links the device back, so a refused device keeps no link to a controller that never was.
std::shared_ptr<devices::BaseDevice> checked_pv(std::shared_ptr<devices::BaseDevice> device) {
    if (device && !dynamic_cast<devices::PV *>(device.get()))
        throw TypeError("Device is not of class PV.");
    return device;
}

bool offers(const devices::BaseDevice &device, const char *interface) {
    return std::find(device.interfaces.begin(), device.interfaces.end(), interface) != device.interfaces.end();
}

} // namespace

PVController::PVController(std::shared_ptr<devices::BaseDevice> device_) : BaseController(checked_pv(device_)) {}

void PVController::set_inputs(const CycleInputs &inputs) {
    _lpp_limit_w = inputs.limits(device->hub_thing_id).lpp_power_limit_w;
}

void PVController::update() {
    auto &pv = static_cast<devices::PV &>(*device);
    // The export limit takes precedence: an inverter that offers both is never limited through its producer limit.
    if (offers(pv, "limitgridexport")) {
        if (_lpp_limit_w) {
            controller_log().debug("PV is limited to {} W.", json_convert::repr(*_lpp_limit_w));
            pv.set_export_limit(*_lpp_limit_w);
        } else {
            pv.set_enable_pv_limit(false);
        }
    } else if (offers(pv, "limitableproducer")) {
        if (_lpp_limit_w) {
            controller_log().debug("PV {} is limited to {} W.", pv.hub_thing_id, json_convert::repr(*_lpp_limit_w));
            pv.set_max_production_power(*_lpp_limit_w);
        } else {
            pv.enable_power_limit_producer(false);
        }
    } else if (_lpp_limit_w) {
        _limit_unreachable = true;
        if (!_unreachable_said) {
            _unreachable_said = true;
            controller_log().warning(
                "PV {} offers neither \"limitgridexport\" nor \"limitableproducer\": the feed-in limit of {} W cannot "
                "reach it.",
                pv.hub_thing_id, json_convert::repr(*_lpp_limit_w));
        }
        return;
    }
    _limit_unreachable = false;
}

} // namespace quellis::controllers

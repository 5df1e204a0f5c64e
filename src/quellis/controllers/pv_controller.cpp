#include "quellis/controllers/pv_controller.hpp"

#include "quellis/controllers/cycle_inputs.hpp"
#include "quellis/devices/pv.hpp"
#include "quellis/errors.hpp"
#include "quellis/logging_helpers.hpp"
#include "quellis/platform/clock.hpp"
#include "quellis/platform/json_convert.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace quellis::controllers {

namespace {

Logger &controller_log() {
    return get_logger("quellis.controllers.base_controller.PVController");
}

// Checked before the base links the device back, so a refused device keeps no link to a controller that never was.
std::shared_ptr<devices::BaseDevice> checked_pv(std::shared_ptr<devices::BaseDevice> device) {
    if (device && !devices::device_cast<devices::PV>(device.get()))
        throw TypeError("Device is not of class PV.");
    return device;
}

bool offers(const devices::BaseDevice &device, const char *interface) {
    return std::find(device.interfaces.begin(), device.interfaces.end(), interface) != device.interfaces.end();
}

// W a feed-in limit must rise beyond the one last written before it is written again (a lower one goes out at once).
constexpr double FEED_IN_LIMIT_BAND_W = 50;

} // namespace

PVController::PVController(std::shared_ptr<devices::BaseDevice> device_)
    : BaseController(checked_pv(std::move(device_))) {}

void PVController::set_inputs(const CycleInputs &inputs) {
    _lpp_limit_w = inputs.limits(device->hub_thing_id).lpp_power_limit_w;
}

void PVController::update() {
    auto &pv = static_cast<devices::PV &>(*device);
    // Whole watts, rounded down: the inverter is never allowed more than the limit.
    const std::optional<double> limit_w = _lpp_limit_w ? std::optional(std::floor(*_lpp_limit_w)) : std::nullopt;
    const auto states = pv.is_initialized() ? pv.states() : nullptr;
    // The export limit takes precedence: an inverter that offers both is never limited through its producer limit.
    if (offers(pv, "limitgridexport")) {
        if (limit_w) {
            if (_limit_write_due(*limit_w, states && states->enableExportLimit && states->enableExportLimit->value,
                                 states && states->exportLimit ? std::optional(states->exportLimit->value)
                                                               : std::nullopt)) {
                controller_log().debug("PV is limited to {} W.", json_convert::repr(*limit_w));
                pv.set_export_limit(*limit_w);
                _written_limit_w = limit_w;
            }
        } else {
            pv.set_enable_pv_limit(false);
            _written_limit_w.reset();
        }
    } else if (offers(pv, "limitableproducer")) {
        if (limit_w) {
            if (_limit_write_due(*limit_w, states && states->activateLpp && states->activateLpp->value,
                                 states && states->powerLimitProducer ? std::optional(states->powerLimitProducer->value)
                                                                      : std::nullopt)) {
                controller_log().debug("PV {} is limited to {} W.", cut_text(pv.hub_thing_id),
                                       json_convert::repr(*limit_w));
                pv.set_max_production_power(*limit_w);
                _written_limit_w = limit_w;
            }
        } else {
            pv.enable_power_limit_producer(false);
            _written_limit_w.reset();
            _leave_producer_limit_at_highest(pv);
        }
    } else if (_lpp_limit_w) {
        _limit_unreachable = true;
        if (!_unreachable_said) {
            _unreachable_said = true;
            controller_log().warning(
                "PV {} offers neither \"limitgridexport\" nor \"limitableproducer\": the feed-in limit of {} W cannot "
                "reach it.",
                cut_text(pv.hub_thing_id), json_convert::repr(*_lpp_limit_w));
        }
        return;
    }
    _limit_unreachable = false;
}

void PVController::_leave_producer_limit_at_highest(devices::PV &pv) {
    const auto states = pv.is_initialized() ? pv.states() : nullptr;
    if (!states || !states->powerLimitProducer)
        return;
    const auto &limit = *states->powerLimitProducer;
    const double highest_w = std::floor(limit.maxValue);
    if (!std::isfinite(highest_w) || highest_w <= 0 || limit.value >= highest_w ||
        pv.value_on_its_way(limit.stateTypeId))
        return;
    const double now_s = process_clock().monotonic();
    if (_left_at_highest_s && now_s - *_left_at_highest_s < devices::BaseDevice::WRITE_SHOWN_WITHIN_S)
        return;
    pv.leave_production_limit_at(highest_w);
    _left_at_highest_s = now_s;
}

bool PVController::_limit_write_due(double limit_w, bool switched_on, std::optional<double> on_the_hub_w) const {
    // Nothing written yet, or the hub does not show what was written (switched off, another value): written again.
    if (!_written_limit_w || !switched_on || !on_the_hub_w || std::abs(*on_the_hub_w - *_written_limit_w) >= 1)
        return true;
    return limit_w < *_written_limit_w || limit_w - *_written_limit_w > FEED_IN_LIMIT_BAND_W;
}

} // namespace quellis::controllers

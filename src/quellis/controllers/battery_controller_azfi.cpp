// Battery controller: avoid-zero-feed-in control, which shifts the battery's charging into the zero- and
// negative-price slots of a sunny day. The control itself and its forecast come later; until then the user's
// switch counts as off, so the control never runs and sets no limit, and the cycle logs it as not enabled.
#include "quellis/controllers/battery_controller.hpp"

#include "quellis/hub_plugin_interface/battery_config_handler.hpp"

namespace quellis::controllers {

bool BatteryController::is_avoid_zero_feed_in_enabled() const {
    return false;
}

void BatteryController::_set_avoid_zero_feed_in_active(bool value) {
    // The configuration is re-read every cycle, so an equal value costs no hub request.
    if (battery_config.avoidZeroFeedInActive != value)
        writeable_battery_config->set_avoid_zero_feed_in_active(value);
}

bool BatteryController::_should_update_avoid_zero_feedin() {
    return false;
}

void BatteryController::avoid_zero_feedin_control() {}

} // namespace quellis::controllers

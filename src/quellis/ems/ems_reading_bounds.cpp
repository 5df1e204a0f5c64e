// EMS: the bounds of a plausible reading that rest on the household's configuration, handed to the devices before
// each refresh: each PV inverter's configured peak, and what the household can draw from the grid and feed into it
// (for the grid meter's readings, and the grid operator's consumption and feed-in limits).
#include "quellis/ems/ems.hpp"

#include "quellis/configurations.hpp"
#include "quellis/device_manager.hpp"
#include "quellis/devices/battery.hpp"
#include "quellis/devices/charge_point.hpp"
#include "quellis/devices/energy_meter.hpp"
#include "quellis/devices/grid_support.hpp"
#include "quellis/devices/heat_pump.hpp"
#include "quellis/devices/heating_rod.hpp"
#include "quellis/devices/pv.hpp"
#include "quellis/devices/switch.hpp"
#include "quellis/hub_plugin_interface/tervalon_energy_config_handler.hpp"
#include "quellis/logging_helpers.hpp"
#include "quellis/platform/json_convert.hpp"
#include "quellis/plausibility.hpp"
#include "quellis/units.hpp"

#include <algorithm>
#include <cmath>

namespace quellis {

namespace {

// W a switched load takes when its configuration gives no power: what a socket delivers.
constexpr double SOCKET_POWER_W = 16 * VOLTS_PER_PHASE;
// W the battery charges or discharges at most, from whatever it reports; without anything, the usual assumption.
double battery_reach_w(const devices::Battery &battery) {
    auto s = battery.states();
    double reach = 0;
    if (s->maxChargingRate)
        reach = std::max(reach, std::abs(s->maxChargingRate->value));
    if (s->maxDischargingRate)
        reach = std::max(reach, std::abs(s->maxDischargingRate->value));
    if (s->forcePower)
        reach = std::max({reach, std::abs(s->forcePower->minValue), std::abs(s->forcePower->maxValue)});
    if (s->powerLimitConsumer)
        reach = std::max(reach, std::abs(s->powerLimitConsumer->maxValue));
    if (battery.max_electrical_power_from_config)
        reach = std::max(reach, std::abs(*battery.max_electrical_power_from_config));
    return reach > 0 ? reach : devices::Battery::ASSUMED_POWER_W;
}

} // namespace

void EMS::_hand_reading_bounds_to_devices() {
    // Sums of what the known devices can draw and feed in; none once a device's power is not known.
    struct Sum {
        double w = 0.0;
        bool known = true;
    };
    Sum draw_w, feed_w;
    auto add = [](Sum &sum, std::optional<double> w) {
        if (sum.known && w && std::isfinite(*w))
            sum.w += std::max(0.0, *w);
        else
            sum.known = false;
    };

    // A device whose bounds move has its present record checked against them: the first record of a pass was read
    // before any bound was known.
    for (const auto &pv : get_pvs()) {
        const auto peak_before = pv->installed_peak_w;
        pv->installed_peak_w.reset();
        const Json *entry = nullptr;
        for (const auto &e : tervalon_config->pv_configs)
            if (PvConfigView(e).thing_id() == pv->hub_thing_id)
                entry = &e;
        if (entry)
            pv->installed_peak_w = PvConfigView(*entry).peak_power_w();
        if (!usable_peak_w(pv->installed_peak_w)) {
            const std::string configured =
                entry && entry->contains("kwPeak") ? (*entry)["kwPeak"].dump() : std::string("none");
            warn_once(_log.name(), fmt::format("kwPeak {} {}", pv->hub_thing_id, configured),
                      fmt::format("PV {} has no usable kwPeak configured ({}): check kwPeak. Until then its readings "
                                  "are held to the inverter's own highest production.",
                                  cut_text(pv->hub_thing_id), cut_text(configured)));
        }
        add(feed_w, pv->production_peak_w(pv->is_initialized() ? pv->states().get() : nullptr));
        if (pv->installed_peak_w != peak_before)
            pv->recheck_plausible();
    }

    for (const auto &device : device_manager->devices()) {
        const std::string &id = device->hub_thing_id;
        if (auto battery = devices::device_cast<devices::Battery>(device)) {
            const std::optional<double> reach =
                battery->is_initialized() ? std::optional<double>(battery_reach_w(*battery)) : std::nullopt;
            add(draw_w, reach);
            add(feed_w, reach);
        } else if (devices::device_cast<devices::HeatPump>(device.get())) {
            const auto *config = tervalon_config->heating_configs.find(id);
            add(draw_w, config ? std::optional<double>(config->max_electrical_power_w()) : std::nullopt);
        } else if (devices::device_cast<devices::HeatingRod>(device.get())) {
            add(draw_w, tervalon_config->heating_rod_config().max_electrical_power_w());
        } else if (auto cp = devices::device_cast<devices::ChargePoint>(device)) {
            std::optional<double> w;
            if (cp->is_initialized()) {
                const auto s = cp->states();
                w = static_cast<double>(s->maxChargingCurrent.maxValue) * VOLTS_PER_PHASE *
                    std::max(static_cast<double>(s->phaseCount.maxValue), static_cast<double>(s->phaseCount.value));
            }
            add(draw_w, w);
        } else if (devices::device_cast<devices::Switch>(device.get())) {
            const auto *config = tervalon_config->switch_configs.find(id);
            const double w = config ? config->max_electrical_power_w() : 0.0;
            add(draw_w, w > 0 ? w : SOCKET_POWER_W);
        }
    }

    const auto import_bound = draw_w.known ? std::optional<double>(household_bound_w(draw_w.w)) : std::nullopt;
    const auto export_bound = feed_w.known ? std::optional<double>(household_bound_w(feed_w.w)) : std::nullopt;
    if (auto meter = get_ntp()) {
        const bool moved = meter->import_bound_w != import_bound || meter->export_bound_w != export_bound;
        meter->import_bound_w = import_bound;
        meter->export_bound_w = export_bound;
        if (moved)
            meter->recheck_plausible();
    }
    if (auto gridop = get_grid_support()) {
        const bool moved = gridop->import_bound_w != import_bound || gridop->export_bound_w != export_bound;
        gridop->import_bound_w = import_bound;
        gridop->export_bound_w = export_bound;
        if (moved)
            gridop->recheck_plausible();
    }
}

} // namespace quellis

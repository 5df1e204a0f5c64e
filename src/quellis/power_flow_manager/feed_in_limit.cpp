#include "quellis/power_flow_manager/feed_in_limit.hpp"

#include "quellis/configurations.hpp"
#include "quellis/controllers/base_controller.hpp"
#include "quellis/controllers/capabilities.hpp"
#include "quellis/device_manager.hpp"
#include "quellis/devices/energy_meter.hpp"
#include "quellis/devices/grid_support.hpp"
#include "quellis/devices/pv.hpp"
#include "quellis/errors.hpp"
#include "quellis/hub_plugin_interface/tervalon_energy_config_handler.hpp"
#include "quellis/power_flow_manager/power_flow_constrains.hpp"
#include "quellis/truth.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace quellis::pfm {

using devices::device_cast;
using devices::PV;

namespace {

// Production-limited inverters ignore control powers up to this size while a hybrid inverter produces.
constexpr double LPP_DEAD_BAND_W = 250;
// W of the consumption limit's room that the export left to cars keeps beyond what it takes off: a production limit
// goes out in whole watts rounded down (up to 1 W more is cut), and a car short of its start by more than the count's
// tolerance (1 W) is not started: a cut that took all of the room would take the start it was left for.
constexpr double CAR_ROOM_KEPT_W = 2;

std::optional<double> &parked_lpp_value() {
    static std::optional<double> parked;
    return parked;
}

} // namespace

void park_lpp_value(std::optional<double> lpp_value_w) {
    parked_lpp_value() = lpp_value_w;
}

std::optional<double> take_parked_lpp_value() {
    return std::exchange(parked_lpp_value(), std::nullopt);
}

void FeedInLimit::take_over_value(std::optional<double> value_w) {
    if (!_value_w)
        _value_w = value_w;
}

std::shared_ptr<PV> FeedInLimit::_pv_device(const PvConfigView &pv_config) const {
    auto thing_id = pv_config.thing_id();
    if (!thing_id)
        return nullptr;
    return device_cast<PV>(_tier.device_manager.get_device_by_id(*thing_id));
}

double FeedInLimit::_get_lpp_limit() const {
    double limit = SAFETY_MARGIN * _value_w.value_or(_tier.grid_device->states()->lppValue.value);
    for (const auto &entry : _tier.configurations.pv_configs) {
        const PvConfigView pv_config(entry);
        if (pv_config.names_no_thing()) {
            _tier.log.error(Code{0}, "No pvThingID in pv config: {}", LimitTier::text(entry));
            continue;
        }
        auto pv = _pv_device(pv_config);
        if (!pv)
            continue;
        // The peak power of the inverters that are not limited is allowed on top of the grid operator's value.
        if (is_exactly_false(_tier._get_device_cls_status(*pv, &entry)))
            if (auto peak = pv_config.peak_power_w())
                limit += *peak;
    }
    return limit;
}

void FeedInLimit::update() {
    // The value in force is the last one read (in this pass, or taken over from the pass before): a reading the
    // household cannot have stays out.
    const double feed_in_w = -_tier.ntp_device->states()->currentPower.value;
    const bool lpp_active = _tier.grid_device->states()->isLppActive.value;
    // The value is read only while the limit is in force.
    if (lpp_active && !_tier.grid_device->unreadable("lppValue"))
        _value_w = _tier.grid_device->states()->lppValue.value;
    double lpp_limit = _get_lpp_limit();
    if (!_value_w && lpp_active) {
        // No value is known: what is fed in as the limit is first seen is all that is known to be allowed, and it
        // holds until a value can be read.
        if (!_held_feed_in_w) {
            _held_feed_in_w = std::max(0.0, feed_in_w);
            _tier.log.info(
                "LPP in force, but its value cannot be read: the feed-in is held at most at the {} W fed in now "
                "until it can.",
                LimitTier::text(*_held_feed_in_w));
        }
        lpp_limit = *_held_feed_in_w;
    }
    if (!pid || lpp_limit != current_lpp) {
        _tier.log.debug("Updating current LimitTier Controller due new lpp Value {} (old {})",
                        LimitTier::text(lpp_limit), LimitTier::text(current_lpp));
        current_lpp = lpp_limit;
        pid = _tier._init_pid(current_lpp);
    }
    // Production the inverters have yet to shed to meet the limits set: that part of the excess is met already.
    const double shedding_w = lpp_active ? still_to_shed_w() : 0.0;
    // A feed-in that rose in the last cycle beyond what its steps left (a load going away step by step as the excess is
    // taken off) is expected to rise as much again in the coming one.
    const double rising_w = _expected_feed_in_w ? std::max(0.0, feed_in_w - shedding_w - *_expected_feed_in_w) : 0.0;
    const double held_w = lpp_active ? _held_for_cars_w(feed_in_w + rising_w - shedding_w - current_lpp, shedding_w)
                                     : 0.0;
    const double ahead_w = feed_in_w - held_w;
    // Regulates the feed-in (positive while exporting); called every cycle so its history stays current.
    const auto lpp_controll_power = (*pid)(ahead_w);
    // As for LPC: no production limit is raised on a reading that cannot be read.
    const bool readings_unreadable = _tier._readings_unreadable("lppValue");
    // Above the limit the steps take at least the measured excess off what the inverters produce, as far as the
    // output's clamp allows: the gain alone would walk the production down a few hundred watts a second.
    // Raises of the production limits the inverters have yet to show add to the feed-in as they land.
    const double raises_to_come_w = lpp_active ? _raises_to_come_w() : 0.0;
    double excess_left_w =
        std::clamp(ahead_w + rising_w - shedding_w + raises_to_come_w - current_lpp, 0.0, double(MAX_DOWN_LIMIT));
    // A limit is raised only into the room free by measurement, so that what it lets the inverter add stays within
    // the limit.
    // Nor into room that the writes on their way take: raises of production limits the inverters have yet to show, and
    // consumers that have yet to give up their draw. These are not cut ahead: the consumption limit's set-point counts
    // the production, and a cut that lands before the draw falls (or a draw its controller takes up again) would be
    // drawn from the grid.
    double room_left_w = std::max(0.0, current_lpp - feed_in_w - rising_w -
                                           (lpp_active ? raises_to_come_w + _draws_falling_w() : 0.0));
    double taken_w = 0.0;
    _expected_feed_in_w.reset();

    for (const auto &entry : _tier.configurations.pv_configs) {
        const PvConfigView pv_config(entry);
        if (pv_config.names_no_thing()) {
            _tier.log.error(Code{1}, "No pvThingID in pv config: {}", LimitTier::text(entry));
            continue;
        }
        auto pv = _pv_device(pv_config);
        if (!pv || !pv->is_initialized()) {
            _tier.log.error(Code{2}, "No device found for pvThingID: {}", cut_text(pv_config.thing_id_text()));
            continue;
        }
        auto &limits = _tier.limits_of(pv->hub_thing_id);
        if (!lpp_active || !truthy(_tier._get_device_cls_status(*pv, &entry))) {
            clear_device_limit(limits, LPP_POWER_LIMIT);
            _unlimitable_pvs.erase(pv->hub_thing_id);
            _tier.log.debug("LPP is unrestricted or device is no cls, no limits applied.");
            continue;
        }
        _tier.log.debug("LPP_Status is {}, lpp_limit: {}", LimitTier::text(Json(lpp_active)),
                        LimitTier::text(lpp_limit));
        if (!lpp_controll_power) {
            _tier.log.warning(Code{57}, "PID controller did not return a valid output.");
            return;
        }

        if (pv->has_interface("limitgridexport")) {
            set_device_limit(limits, LPP_POWER_LIMIT, lpp_limit, _reason());
            continue;
        }
        auto states = pv->states();
        if (!states->powerLimitProducer) {
            // Neither an export limit nor a production limit: nothing can limit this inverter.
            if (_unlimitable_pvs.insert(pv->hub_thing_id).second)
                _tier.log.error("PV {} is marked as controllable local system but has neither an export limit nor a "
                                "powerLimitProducer state. LPP can't be applied to it.",
                                cut_text(pv->hub_thing_id));
            continue;
        }
        _unlimitable_pvs.erase(pv->hub_thing_id);

        // A production limit comes into force from what the inverter produces now, never from its top.
        if (!limits.lpp_power_limit_w)
            set_device_limit(limits, LPP_POWER_LIMIT, _start_limit(*pv, pv_config), _reason());
        double control = *lpp_controll_power;
        if (excess_left_w > 0)
            control = std::min(control, -excess_left_w);
        // While export is left to cars the steps take off what that leaves of the excess and no more: the output's
        // walk on the export left to them would cut the production they are to take.
        if (held_w > 0)
            control = std::max(control, -excess_left_w);
        if (!_hybrid_inverter_not_in_controll() && !(std::abs(control) > LPP_DEAD_BAND_W))
            continue;
        if (control > 0) {
            // Nor while the feed-in left to a car is above the limit by measurement.
            if (readings_unreadable || (held_w > 0 && feed_in_w > current_lpp))
                continue;
            const double limit = *limits.lpp_power_limit_w;
            const double produced_w = std::max(0.0, -states->currentPower.value);
            const double raise_w = std::min(control, produced_w + room_left_w - limit);
            if (limit < MAX_UP_LIMIT + std::abs(states->currentPower.value) && raise_w > 0) {
                _tier.log.debug("LPP Limit not reached, relaxing limits with controll_power {}.",
                                LimitTier::text(raise_w));
                _relax(raise_w, *pv, pv_config);
                room_left_w -= std::max(0.0, *limits.lpp_power_limit_w - std::max(limit, produced_w));
            }
        } else if (*limits.lpp_power_limit_w != 0) {
            _tier.log.debug("LPP Limit reached, enforcing limits with controll_power {}.", LimitTier::text(control));
            const double taken = _enforce(control, *pv, pv_config);
            excess_left_w -= taken;
            taken_w += taken;
        }
    }
    if (taken_w > 0)
        _expected_feed_in_w = feed_in_w - shedding_w - taken_w;
}

double FeedInLimit::_held_for_cars_w(double excess_w, double shedding_w) const {
    // The export a car is to take whose start or raise under the consumption limit is under way (its room counted the
    // production of the moment), as far as one step could still take it off should the car not come; and the whole of
    // what a switch-on or raise the hub has taken is to draw while it is on its way (the hub refusing it ends that at
    // once, its time to show at the latest).
    const double to_take_w =
        std::min(_tier.lpc.about_to_draw_w(), double(MAX_DOWN_LIMIT)) + _tier.lpc.on_its_way_w();
    const auto room_w = _tier.lpc.room_left_w();
    if (to_take_w <= 0 || !room_w)
        return 0.0;
    // Shed, that production would be drawn from the grid by the cars: only what the consumption limit's room cannot
    // take (less the production still being shed) is left to them; the rest of the excess is taken off as ever.
    return std::clamp(excess_w - (*room_w - shedding_w - CAR_ROOM_KEPT_W), 0.0, to_take_w);
}

std::vector<std::shared_ptr<PV>> FeedInLimit::_production_limited_pvs() const {
    std::vector<std::shared_ptr<PV>> pvs;
    for (const auto &entry : _tier.configurations.pv_configs) {
        const PvConfigView pv_config(entry);
        auto pv = pv_config.names_no_thing() ? nullptr : _pv_device(pv_config);
        if (pv && pv->is_initialized() && !pv->has_interface("limitgridexport"))
            pvs.push_back(std::move(pv));
    }
    return pvs;
}

double FeedInLimit::still_to_shed_w() const {
    double shedding_w = 0.0;
    for (const auto &pv : _production_limited_pvs()) {
        if (const auto &limit = _tier.limits_of(pv->hub_thing_id).lpp_power_limit_w)
            shedding_w += std::max(0.0, -pv->states()->currentPower.value - *limit);
    }
    return shedding_w;
}

double FeedInLimit::still_to_dip_w() const {
    double dipping_w = 0.0;
    for (const auto &pv : _production_limited_pvs()) {
        const auto &limit = _tier.limits_of(pv->hub_thing_id).lpp_power_limit_w;
        if (!limit)
            continue;
        double lowest_w = *limit;
        if (const auto &state = pv->states()->powerLimitProducer)
            for (const auto &written : pv->values_on_their_way(state->stateTypeId))
                if (written.is_number())
                    lowest_w = std::min(lowest_w, written.get<double>());
        dipping_w += std::max(0.0, -pv->states()->currentPower.value - lowest_w);
    }
    return dipping_w;
}

double FeedInLimit::_draws_falling_w() const {
    double w = 0.0;
    for (const auto &device : _tier.devices) {
        if (!dynamic_cast<const devices::ControllableConsumer *>(device.get()))
            continue;
        const auto &thing_id = device->hub_thing_id;
        double falling_w = _tier.lpc.lowering_to_come_w(thing_id);
        if (const auto *controller = dynamic_cast<const controllers::DrawIntentController *>(device->controller))
            if (const auto lowered_w = controller->draw_intent().lowering_not_shown_w)
                if (const auto drawn = LimitTier::_current_power(*device); drawn && std::isfinite(*drawn))
                    falling_w = std::max(falling_w, *drawn - *lowered_w);
        falling_w = std::max(falling_w, draw_falling_w(*device, _tier.lpc.level_powers(thing_id).value_or(
                                                                     SgReadyLevelPowers{})));
        w += std::max(0.0, falling_w);
    }
    return w;
}

double FeedInLimit::_raises_to_come_w() const {
    double w = 0.0;
    for (const auto &pv : _production_limited_pvs()) {
        const auto &limit = _tier.limits_of(pv->hub_thing_id).lpp_power_limit_w;
        const auto states = pv->states();
        if (!limit || !states->powerLimitProducer || !states->activateLpp || !states->activateLpp->value)
            continue;
        // Held at the limit it shows, the inverter produces up to the higher one set once it shows that.
        const double shown_w = states->powerLimitProducer->value;
        if (*limit > shown_w && -states->currentPower.value >= shown_w - LPP_DEAD_BAND_W)
            w += *limit - shown_w;
    }
    return w;
}

double FeedInLimit::_start_limit(const PV &pv_device, const PvConfigView &pv_config) const {
    auto states = pv_device.states();
    double limit_w = -states->currentPower.value;
    // A limit the inverter holds already is never raised by a new start.
    if (states->activateLpp && states->activateLpp->value && states->powerLimitProducer)
        limit_w = std::min(limit_w, states->powerLimitProducer->value);
    return std::clamp(limit_w, double(MIN_LIMIT), std::max<double>(MIN_LIMIT, _max_pv_power(pv_device, pv_config)));
}

bool FeedInLimit::_hybrid_inverter_not_in_controll() const {
    bool result = true;
    for (const auto &entry : _tier.configurations.pv_configs) {
        const PvConfigView pv_config(entry);
        if (pv_config.names_no_thing()) {
            _tier.log.error(Code{18}, "No pvThingID in pv config: {}", LimitTier::text(entry));
            continue;
        }
        auto pv = _pv_device(pv_config);
        if (!pv || !pv->is_initialized()) {
            _tier.log.error(Code{19}, "No device found for pvThingID: {}", cut_text(pv_config.thing_id_text()));
            continue;
        }
        if (pv->has_interface("limitgridexport") && truthy(_tier._get_device_cls_status(*pv, &entry)) &&
            pv->states()->currentPower.value < 0)
            result = false;
    }
    return result;
}

double FeedInLimit::_max_pv_power(const PV &pv_device, const PvConfigView &pv_config) const {
    auto states = pv_device.states();
    if (!states->powerLimitProducer)
        throw PreconditionError("");
    const double max_value = states->powerLimitProducer->maxValue;
    auto peak = pv_config.peak_power_w();
    if (!peak) {
        _tier.log.error(Code{79}, "No kwPeak configured for pvThingID: {}", cut_text(pv_device.hub_thing_id));
        return max_value;
    }
    return std::min(max_value, *peak);
}

void FeedInLimit::_relax(double lpp_controll_power, const PV &pv_device, const PvConfigView &pv_config) {
    auto &limits = _tier.limits_of(pv_device.hub_thing_id);
    const auto limit = limits.lpp_power_limit_w;
    if (!limit)
        return;
    if (*limit >= MAX_UP_LIMIT + std::abs(pv_device.states()->currentPower.value))
        return;
    // At the inverter's highest production the limit stays in force: lifted, the inverter would be free until the
    // next excess, and that would be met from its top.
    set_device_limit(limits, LPP_POWER_LIMIT,
                     std::min(*limit + lpp_controll_power, _max_pv_power(pv_device, pv_config)), _reason());
}

double FeedInLimit::_enforce(double lpp_controll_power, const PV &pv_device, const PvConfigView &pv_config) {
    auto &limits = _tier.limits_of(pv_device.hub_thing_id);
    const double max_pv_power = _max_pv_power(pv_device, pv_config);
    const auto limit = limits.lpp_power_limit_w;
    // A limit above what the inverter produces takes nothing off it: the step lowers from what it produces.
    const double produced_w = std::max<double>(MIN_LIMIT, -pv_device.states()->currentPower.value);
    const double current_limit = std::min({limit.value_or(max_pv_power), max_pv_power, produced_w});
    const double target = current_limit + lpp_controll_power;
    const double new_limit = std::max<double>(MIN_LIMIT, std::min(target, max_pv_power));
    set_device_limit(limits, LPP_POWER_LIMIT, new_limit, _reason());
    return std::max(0.0, current_limit - new_limit);
}

std::string FeedInLimit::_reason() const {
    return fmt::format("LPP {} W", LimitTier::text(current_lpp));
}

} // namespace quellis::pfm

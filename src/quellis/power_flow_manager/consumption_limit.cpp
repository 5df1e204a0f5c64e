#include "quellis/power_flow_manager/consumption_limit.hpp"

#include "quellis/configurations.hpp"
#include "quellis/controllers/base_controller.hpp"
#include "quellis/controllers/capabilities.hpp"
#include "quellis/devices/battery.hpp"
#include "quellis/devices/car.hpp"
#include "quellis/devices/charge_point.hpp"
#include "quellis/devices/energy_meter.hpp"
#include "quellis/devices/grid_support.hpp"
#include "quellis/devices/heat_pump.hpp"
#include "quellis/devices/heating_rod.hpp"
#include "quellis/hub_plugin_interface/tervalon_energy_config_handler.hpp"
#include "quellis/platform/clock.hpp"
#include "quellis/power_flow_manager/power_flow_constrains.hpp"
#include "quellis/units.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace quellis::pfm {

using devices::BaseDevice;
using devices::Battery;
using devices::ChargePoint;
using devices::device_cast;
using devices::HeatingRod;
using devices::HeatPump;

namespace {

// W: an excess of what the devices may draw up to this is none.
constexpr double LPC_EXCESS_TOLERANCE_W = 1;
// W: what a power compares with no difference.
constexpr double LPC_EPSILON_W = 1e-9;
// A car that draws this share of what its charge point may draw follows its current (one at its own charge limit draws
// nothing).
constexpr double CP_FOLLOWS_SHARE = 0.9;

bool lpc_sg_ready(const BaseDevice &device) {
    auto hp = device_cast<HeatPump>(&device);
    return hp && hp->is_sg_ready();
}

// What an SG-Ready heat pump may draw under a level limit: the most of the levels up to it (a lower level may draw more
// than a higher one: heating water at Low, say).
double lpc_level_allows_w(const SgReadyLevelPowers &powers, int level) {
    double w = 0.0;
    for (int l = 1; l <= level && l < static_cast<int>(powers.size()); ++l)
        w = std::max(w, powers.at(static_cast<std::size_t>(l)));
    return w;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// The step

void ConsumptionLimit::update() {
    auto &log = _tier.log;
    // What the SG-Ready heat pumps draw at their levels is noted whether the limit is in force or not: it may come
    // while one is at a level that draws less.
    const double now_s = process_clock().monotonic();
    for (const auto &device : _tier.devices)
        if (auto hp = device_cast<HeatPump>(device); hp && hp->is_sg_ready())
            _note_level_draw(hp->hub_thing_id, *hp, now_s);
    const auto grid = _tier.grid_device->states();
    _starting_w = 0;
    _raised_w = 0;
    _on_its_way_w = 0;
    _room_left_w.reset();
    if (!grid->isLpcActive.value) {
        log.debug("LPC is unrestricted, no limits applied.");
        _tier._reset_limits();
        _memory.limit_lifted();
        _seen = true;
        return;
    }
    // The value is read only while the limit is in force; one that cannot be read leaves the last one read in force.
    const bool readable = !_tier.grid_device->unreadable("lpcValue");
    _value_read = _value_read || readable;
    const double lpc_value = readable ? grid->lpcValue.value : current_lpc;
    log.debug("LPC_Status is {}, lpc_limit: {}", LimitTier::text(Json(grid->isLpcActive.value)),
              LimitTier::text(lpc_value));
    if (!_value_read) {
        // No value of this pass has been read: what every device may draw now is all that is known to be allowed, and
        // it holds until a value can be read.
        if (!std::exchange(_unread_said, true))
            _start_from_present_draw(std::nullopt);
        _room_left_w = 0.0;
        _seen = true;
        return;
    }
    const bool first = !std::exchange(_seen, true);
    if (first)
        _start_from_present_draw(lpc_value);
    if (lpc_value != current_lpc) {
        log.debug("The LPC value in force is now {} W (before {} W).", LimitTier::text(lpc_value),
                  LimitTier::text(current_lpc));
        current_lpc = lpc_value;
    }

    _cls = _tier._get_cls_devices();
    const double cls_consumption_w = _tier._calculate_cls_consumption();
    _setpoint_w = grid_confirmed_setpoint_w(setpoint_w(), cls_consumption_w + _other_loads_w());
    _count_draws(now_s, first);
    _allow_what_they_draw_untold();
    const double excess_w = _count.excess_w(_setpoint_w);
    if (excess_w > LPC_EXCESS_TOLERANCE_W) {
        log.info("Limit reached, enforcing limits with controll_power {}.", LimitTier::text(-excess_w));
        _lower(excess_w);
    } else if (_tier._readings_unreadable("lpcValue")) {
        // Room measured on a reading that cannot be read is no room: the limits stay until it reads again.
        log.info("Limit not reached by the count, but a reading cannot be read: no limit is raised.");
    } else {
        const double room_w = _count.room_w(_setpoint_w);
        log.info("Limit not reached, relaxing limits with controll_power {}. ClS_consumption: {}, setpoint: {}",
                 LimitTier::text(room_w), LimitTier::text(cls_consumption_w), LimitTier::text(_setpoint_w));
        _raise(room_w);
    }
    _hold_starts_until_room_shows();
    _starting_w = _cars_starting_w(now_s);
    _on_its_way_w = _cars_on_their_way_w();
    _room_left_w = _room_left_after_steps_w();
    _remember_lowerings(now_s);
}

void ConsumptionLimit::_remember_lowerings(double now_s) {
    // A limit lowered again in this cycle is a new command, with its own time to be shown.
    for (const auto &entry : _count.entries()) {
        if (!entry.lowered_below_draw() || !entry.told)
            _memory.not_lowered(entry.thing_id);
        else if (entry.lowered_now)
            _memory.lowered(entry.thing_id, now_s);
        else
            _memory.stays_lowered(entry.thing_id, now_s);
    }
}

double ConsumptionLimit::setpoint_w() const {
    const double all_pv_production = _tier._get_pv_power();
    double all_battery_production = 0.0;
    for (const auto &device : _tier.devices) {
        auto battery = device_cast<Battery>(device);
        if (!battery || _tier._get_device_cls_status(*battery, _tier.configurations.battery_config()))
            continue;
        // The discharge of a battery that is not limited counts as production.
        auto power = LimitTier::_current_power(*battery);
        if (power && *power < 0)
            all_battery_production += *power;
    }
    // Production the feed-in limit has cut already and the inverters have yet to shed is no room, down to the lowest
    // cut on its way (a raise written after it lands only after it).
    const double shedding_w = _tier.grid_device->states()->isLppActive.value ? _tier.lpp.still_to_dip_w() : 0.0;
    const double setpoint = current_lpc * SAFETY_MARGIN - (all_pv_production + all_battery_production) - shedding_w;
    _tier.log.debug("Calculated PID setpoint: {}", LimitTier::text(setpoint));
    return setpoint;
}

double ConsumptionLimit::grid_confirmed_setpoint_w(double setpoint, double loads_w) const {
    const double limit = current_lpc * SAFETY_MARGIN;
    const double credit = setpoint - limit;
    if (credit <= 0)
        return setpoint;
    // What the measured loads draw beyond the grid import is what the house's own production covers of them.
    const double shown = std::max(0.0, loads_w - _tier.ntp_device->states()->currentPower.value);
    if (credit <= shown)
        return setpoint;
    _tier.log.debug("Production of {} W counted towards the LPC, of which the grid meter shows {} W.",
                    LimitTier::text(credit), LimitTier::text(shown));
    return limit + shown;
}

void ConsumptionLimit::_start_from_present_draw(std::optional<double> lpc_value) {
    auto &log = _tier.log;
    if (lpc_value)
        log.info("LPC of {} W in force as the limits are first set: every controllable local system starts from what "
                 "it may draw now.",
                 LimitTier::text(*lpc_value));
    else
        log.info("LPC in force, but its value cannot be read: every controllable local system is held at what it "
                 "may draw now until it can.");
    const std::string reason =
        lpc_value ? fmt::format("LPC {} W, start", LimitTier::text(*lpc_value)) : "LPC unreadable, held";
    for (const auto &[thing_id, device] : _tier._get_cls_devices()) {
        auto &limits = _tier.limits_of(thing_id);
        if (auto hp = device_cast<HeatPump>(device); hp && hp->is_sg_ready()) {
            // The level it runs at; Off when that cannot be read.
            const auto level = static_cast<int>(
                (hp->is_initialized() ? hp->sg_ready_level() : std::nullopt).value_or(devices::SGReady::Off));
            set_device_limit(limits, LPC_LEVEL_LIMIT, level, reason);
            continue;
        }
        const double max_w = _max_w(thing_id, *device);
        const double may_draw_w = device->is_initialized() ? device_draw(*device, max_w).may_draw_w : 0.0;
        // A power limit at what the device may draw now, within 0 .. its most.
        set_device_limit(limits, LPC_POWER_LIMIT, std::clamp(may_draw_w, double(MIN_LIMIT), std::max(0.0, max_w)),
                         reason);
    }
}

// ---------------------------------------------------------------------------------------------------------------
// The count

double ConsumptionLimit::_other_loads_w() const {
    double w = 0.0;
    for (const auto &device : _tier.devices) {
        if (!dynamic_cast<const devices::ControllableConsumer *>(device.get()) || _cls.contains(device->hub_thing_id))
            continue;
        // A heat pump without a meter of its own has no reading of its own.
        if (auto hp = device_cast<HeatPump>(device);
            hp && (!hp->has_interface("smartmeterconsumer") ||
                   (hp->is_initialized() && !hp->is_assignable_consumer_active())))
            continue;
        if (device->unreadable())
            continue;
        if (const auto power = LimitTier::_current_power(*device); power && std::isfinite(*power))
            w += std::max(0.0, *power);
    }
    return w;
}

void ConsumptionLimit::_count_draws(double now_s, bool set_now) {
    _count = DrawCount{};
    _raises_on_their_way.clear();
    // In the priority list's order, lowest first; a CLS device registered after it was made counts too (it holds its
    // room), but no step moves it.
    std::vector<std::string> ids;
    for (const auto &id : _tier.prio_list)
        if (_cls.contains(id))
            ids.push_back(id);
    for (const auto &id : _cls.ids())
        if (std::find(ids.begin(), ids.end(), id) == ids.end())
            ids.push_back(id);
    for (const auto &thing_id : ids) {
        const auto device = _cls.find(thing_id);
        double rated_w = 0.0;
        SgReadyLevelPowers level_powers{};
        if (auto hp = device_cast<HeatPump>(device)) {
            rated_w = _max_w(thing_id, *hp);
            level_powers = _level_powers(thing_id);
        }
        DeviceDraw draw = device_draw(*device, rated_w, level_powers);
        const auto intent = _intent_of(*device);
        // A raise written to a charge point that it has not shown yet counts at what it asks: nothing else takes that
        // room while it is on its way.
        if (intent && intent->raise_not_shown_w && std::isfinite(*intent->raise_not_shown_w)) {
            if (!intent->write_refused &&
                (!intent->on || draw.drawn_w >= CP_FOLLOWS_SHARE * draw.may_draw_w))
                _raises_on_their_way.emplace_back(thing_id, *intent->raise_not_shown_w);
            draw.may_draw_w = std::max(draw.may_draw_w, *intent->raise_not_shown_w);
        }
        // So does a raise of a power limit or set-point on its way (a lift: the device's most), even where the tier
        // has taken it back since: the hub carries it out all the same.
        if (const auto *limited = dynamic_cast<const controllers::PowerLimitedController *>(device->controller))
            if (const auto raised_w = limited->raised_limit_not_shown_w())
                draw.may_draw_w = std::max(draw.may_draw_w, std::min(*raised_w, _max_w(thing_id, *device)));
        _count.add(thing_id, draw, _allowed_w(thing_id, *device), _memory.following(thing_id, now_s, draw.refused),
                   _memory.told(thing_id), intent);
        if (set_now)
            _count.note_set(thing_id, false);
    }
}

void ConsumptionLimit::_allow_what_they_draw_untold() {
    const std::string reason = fmt::format("LPC {} W, as drawn", LimitTier::text(current_lpc));
    for (const auto &entry : _count.entries()) {
        if (!entry.lowered_below_draw() || entry.told)
            continue;
        const auto device = _cls.find(entry.thing_id);
        if (!device)
            continue;
        if (auto hp = device_cast<HeatPump>(device); hp && hp->is_sg_ready()) {
            // At a level above its limit that the tier did not tell it (set by someone else, or handed back by the pass
            // before and carried out by the hub only now): the level it runs at is its limit, as for any device.
            const auto shown = hp->is_initialized() ? hp->sg_ready_level() : std::nullopt;
            if (shown && static_cast<int>(*shown) > _limit_level(entry.thing_id)) {
                set_device_limit(_tier.limits_of(entry.thing_id), LPC_LEVEL_LIMIT, static_cast<int>(*shown), reason);
                _count.allow(entry.thing_id, _allowed_w(entry.thing_id, *device));
            }
            continue;
        }
        _count.allow(entry.thing_id, _set_allowed(entry.thing_id, *device, entry.draw.may_draw_w, reason));
    }
}

double ConsumptionLimit::_max_w(const std::string &thing_id, const BaseDevice &device) const {
    if (!device.is_initialized())
        return 0.0;
    if (auto cp = device_cast<ChargePoint>(&device))
        return static_cast<double>(cp->states()->maxChargingCurrent.maxValue) * VOLTS_PER_PHASE * cp->offered_phases();
    if (device_cast<HeatPump>(&device))
        return _tier.configurations.heating_configs.at(thing_id).max_electrical_power_w();
    if (device_cast<HeatingRod>(&device))
        return _tier.configurations.heating_rod_config().max_electrical_power_w();
    if (auto battery = device_cast<Battery>(&device)) {
        const auto states = battery->states();
        return states->powerLimitConsumer ? states->powerLimitConsumer->maxValue : 0.0;
    }
    return 0.0;
}

std::optional<controllers::DrawIntent> ConsumptionLimit::_intent_of(const BaseDevice &device) const {
    auto cp = device_cast<ChargePoint>(&device);
    if (!cp)
        return std::nullopt;
    if (auto *intent = dynamic_cast<const controllers::DrawIntentController *>(cp->controller))
        return intent->draw_intent();
    // Without a controller that says: from what the charge point shows; it may want its most.
    controllers::DrawIntent intent;
    if (!cp->is_initialized())
        return intent;
    const auto states = cp->states();
    intent.on = states->power.value;
    intent.plugged_in = states->pluggedIn.value;
    intent.wanted_w = _max_w(cp->hub_thing_id, *cp);
    intent.step_w = VOLTS_PER_PHASE * cp->charging_phases();
    auto min_current = static_cast<double>(states->maxChargingCurrent.minValue);
    if (cp->assigned_car && cp->assigned_car->is_initialized())
        min_current = std::max(static_cast<double>(cp->assigned_car->states()->minChargingCurrent.value), min_current);
    intent.start_w = min_current * intent.step_w;
    intent.write_refused = cp->last_write_refused(states->power.stateTypeId) ||
                           cp->last_write_refused(states->maxChargingCurrent.stateTypeId);
    return intent;
}

double ConsumptionLimit::_start_w(const std::string &thing_id, const DrawCount::Entry &entry) const {
    const auto device = _cls.find(thing_id);
    if (!entry.intent || !device)
        return 0.0;
    return std::min(entry.intent->start_w, _max_w(thing_id, *device));
}

bool ConsumptionLimit::_to_start(const DrawCount::Entry &entry) {
    return entry.intent && !entry.intent->on && entry.intent->plugged_in && entry.intent->wanted_w > 0;
}

SgReadyLevelPowers ConsumptionLimit::_level_powers(const std::string &thing_id) const {
    const auto &config = _tier.configurations.heating_configs.at(thing_id);
    const double rated = std::max(0.0, config.max_electrical_power_w());
    // A configured mean that is no power within the rated one counts as the rated power.
    auto mean = [&](double w) { return std::isfinite(w) && w >= 0 && w <= rated ? w : rated; };
    SgReadyLevelPowers powers{0.0, 0.0, mean(config.meanSgr2), mean(config.meanSgr3), rated};
    // A level at which the heat pump was seen to draw more counts what it drew there.
    const double now_s = process_clock().monotonic();
    for (int level = 1; level <= 4; ++level)
        if (const auto seen = _memory.seen_at_level_w(thing_id, level, now_s))
            powers.at(static_cast<std::size_t>(level)) = std::max(powers.at(static_cast<std::size_t>(level)), *seen);
    return powers;
}

void ConsumptionLimit::_note_level_draw(const std::string &thing_id, const HeatPump &hp, double now_s) {
    // Above the level its limit allows it has no chance to show what it draws: what it drew there is kept.
    if (const auto &limit = _tier.limits_of(thing_id).lpc_sg_ready_limit)
        _memory.kept_below(thing_id, *limit + 1, now_s);
    if (!hp.is_initialized() || !hp.states()->currentPower)
        return;
    const auto level = hp.sg_ready_level();
    const double drawn_w = hp.states()->currentPower->value;
    if (!level || !std::isfinite(drawn_w))
        return;
    _memory.seen_at_level(thing_id, static_cast<int>(*level), std::max(0.0, drawn_w), now_s);
}

int ConsumptionLimit::_limit_level(const std::string &thing_id) const {
    const auto &limit = _tier.limits_of(thing_id).lpc_sg_ready_limit;
    return limit ? std::clamp(*limit, 1, 4) : 4;
}

double ConsumptionLimit::_allowed_w(const std::string &thing_id, const BaseDevice &device) const {
    if (lpc_sg_ready(device))
        return lpc_level_allows_w(_level_powers(thing_id), _limit_level(thing_id));
    const double max_w = _max_w(thing_id, device);
    const auto &limit = _tier.limits_of(thing_id).lpc_power_limit_w;
    return limit ? std::clamp(*limit, 0.0, std::max(0.0, max_w)) : max_w;
}

double ConsumptionLimit::_set_allowed(const std::string &thing_id, const BaseDevice &device, double allowed_w,
                                      const std::string &reason) {
    auto &limits = _tier.limits_of(thing_id);
    const double max_w = _max_w(thing_id, device);
    allowed_w = std::max(0.0, allowed_w);
    if (auto hp = device_cast<HeatPump>(&device); hp && hp->is_sg_ready()) {
        // Lowered only: to the highest level below its limit whose draw fits, no further than the excess needs (Off at
        // least); never below the level it runs at while what it is allowed leaves it what it may draw there.
        const auto powers = _level_powers(thing_id);
        const int level = _limit_level(thing_id);
        if (allowed_w + LPC_EPSILON_W < lpc_level_allows_w(powers, level)) {
            const auto *entry = _count.find(thing_id);
            const bool keeps_its_draw = entry && allowed_w + LPC_EPSILON_W >= entry->draw.may_draw_w;
            const auto shown = hp->is_initialized() ? hp->sg_ready_level() : std::nullopt;
            int lowered = static_cast<int>(devices::SGReady::Off);
            for (int below = level - 1; below > lowered; --below)
                if (allowed_w + LPC_EPSILON_W >= lpc_level_allows_w(powers, below) ||
                    (keeps_its_draw && shown && below == static_cast<int>(*shown))) {
                    lowered = below;
                    break;
                }
            set_device_limit(limits, LPC_LEVEL_LIMIT, lowered, reason);
        }
        return _allowed_w(thing_id, device);
    }
    const auto *entry = _count.find(thing_id);
    if (entry && entry->intent) {
        // A charge point: never lifted while the limit is in force (the car may be switched to more phases).
        allowed_w = std::min(allowed_w, max_w);
        // A car charges at its minimum or not at all; one the limit stops waits before it is started again.
        if (allowed_w + LPC_EPSILON_W < _start_w(thing_id, *entry)) {
            if (entry->intent->on && limits.lpc_power_limit_w.value_or(1.0) > 0)
                _memory.stopped(thing_id, process_clock().monotonic());
            allowed_w = 0.0;
        }
        set_device_limit(limits, LPC_POWER_LIMIT, allowed_w, reason);
        return allowed_w;
    }
    if (allowed_w >= max_w && !(entry && entry->set_now)) {
        clear_device_limit(limits, LPC_POWER_LIMIT);
        return max_w;
    }
    allowed_w = std::min(allowed_w, max_w);
    set_device_limit(limits, LPC_POWER_LIMIT, allowed_w, reason);
    return allowed_w;
}

double ConsumptionLimit::_allow(const std::string &thing_id, const BaseDevice &device, double allowed_w,
                                const std::string &reason) {
    const double held_before = _count.find(thing_id)->held_w();
    _count.allow(thing_id, _set_allowed(thing_id, device, allowed_w, reason));
    return _count.find(thing_id)->held_w() - held_before;
}

bool ConsumptionLimit::_missing_state(const std::string &thing_id, const BaseDevice &device, bool raising) const {
    auto &log = _tier.log;
    if (device_cast<ChargePoint>(&device) && !LimitTier::_current_power(device)) {
        if (raising)
            log.error(Code{64}, "Device {} has no currentPower state. So LPC limit can't be lowered",
                      cut_text(thing_id));
        else
            log.error(Code{72}, "Device {} has no currentPower state.", cut_text(thing_id));
        return true;
    }
    if (auto hp = device_cast<HeatPump>(&device); hp && !hp->is_sg_ready() && !LimitTier::_current_power(*hp)) {
        if (!raising)
            log.error(Code{74}, "HeatPump {} has no currentPower state.", cut_text(thing_id));
        return !raising;
    }
    if (auto battery = device_cast<Battery>(&device);
        battery && (!battery->is_initialized() || !battery->states()->powerLimitConsumer)) {
        if (raising)
            log.error(Code{65}, "Battery {} has no powerLimitConsumer state. can't relax limit", cut_text(thing_id));
        else
            log.error(Code{71}, "Battery {} has no powerLimitConsumer state.", cut_text(thing_id));
        return true;
    }
    return false;
}

ConsumptionLimit::Below ConsumptionLimit::_below(const std::string &thing_id) const {
    const double room_w = _count.room_w(_setpoint_w);
    Below below;
    for (const auto &id : _tier.prio_list) {
        if (id == thing_id)
            break;
        const auto *entry = _count.find(id);
        if (!entry)
            continue;
        below.spare_w += std::max(0.0, entry->allowed_w - _keeps_w(id, *entry, room_w));
        below.expected_w += entry->expected_w();
        if (entry->lowered_below_draw()) {
            below.lowered = true;
            if (entry->following)
                below.coming_w += entry->held_w() - entry->expected_w();
        }
    }
    return below;
}

double ConsumptionLimit::_cars_starting_w(double now_s) {
    double w = 0.0;
    for (const auto &thing_id : _memory.starts_under_way(now_s)) {
        const auto *entry = _count.find(thing_id);
        // Under way while it is still to be switched on, the limit still lets it and the hub took every write of it.
        if (entry && _to_start(*entry) && !entry->intent->write_refused &&
            entry->allowed_w + LPC_EPSILON_W >= _start_w(thing_id, *entry)) {
            // Its controller switches it on once the charge point shows the current it was given to start at: the
            // start is under way until then (a hub may take seconds to carry the current out).
            if (entry->intent->current_on_its_way)
                _memory.start_let(thing_id, now_s);
            // Once its switch-on is on its way it counts among those on their way, in full.
            if (std::none_of(_raises_on_their_way.begin(), _raises_on_their_way.end(),
                             [&](const auto &raise) { return raise.first == thing_id; }))
                w += _start_w(thing_id, *entry);
        } else
            _memory.start_over(thing_id);
    }
    return w;
}

double ConsumptionLimit::_room_left_after_steps_w() const {
    // Every device at what it may draw (a raise on its way included), or at a lowering it is following; the cars at
    // the start or raise let in this cycle.
    double soon_w = _starting_w + _raised_w;
    for (const auto &entry : _count.entries())
        soon_w += std::min(entry.draw.may_draw_w, entry.expected_w());
    return std::max(0.0, _setpoint_w - soon_w);
}

double ConsumptionLimit::lowering_to_come_w(const std::string &thing_id) const {
    if (!_room_left_w)
        return 0.0;
    const auto *entry = _count.find(thing_id);
    if (!entry || !entry->told || !entry->following)
        return 0.0;
    return std::max(0.0, entry->draw.drawn_w - entry->expected_w());
}

std::optional<SgReadyLevelPowers> ConsumptionLimit::level_powers(const std::string &thing_id) const {
    if (!_tier.configurations.heating_configs.contains(thing_id))
        return std::nullopt;
    return _level_powers(thing_id);
}

double ConsumptionLimit::_cars_on_their_way_w() const {
    double w = 0.0;
    for (const auto &[thing_id, to_draw_w] : _raises_on_their_way) {
        const auto *entry = _count.find(thing_id);
        if (!entry)
            continue;
        w += std::max(0.0, std::min(to_draw_w, entry->allowed_w) - entry->draw.drawn_w);
    }
    return w;
}

void ConsumptionLimit::_hold_starts_until_room_shows() {
    for (const auto &entry : _count.entries()) {
        // A car to be switched on again (its switch-on not written yet) is a start too, though counted as on its way.
        const bool counted_on =
            entry.intent && (entry.intent->raise_not_shown_w || entry.draw.may_draw_w > LPC_EPSILON_W);
        if (!entry.intent || entry.intent->on || (counted_on && !entry.intent->goes_on_again))
            continue;
        const double start_w = _start_w(entry.thing_id, entry);
        if (entry.allowed_w + LPC_EPSILON_W < start_w)
            continue; // its controller does not switch it on under this limit
        // Free for it now: the room, and what its limit holds for it while it draws nothing. It starts with the whole
        // amperes of that (none below its minimum), and is raised as the devices below show the rest.
        const double free_w = _count.room_w(_setpoint_w) + entry.held_w();
        const auto device = _cls.find(entry.thing_id);
        if (free_w + LPC_EXCESS_TOLERANCE_W >= entry.allowed_w || !device)
            continue;
        const double step_w = entry.intent->step_w;
        double to_w = step_w > 0 ? std::floor((free_w + LPC_EXCESS_TOLERANCE_W) / step_w) * step_w : 0.0;
        if (to_w + LPC_EPSILON_W < start_w)
            to_w = 0.0;
        _tier.log.info("Charge point {} is let start at no more than the {} W free now: the devices below have yet to "
                       "show the rest of its room.",
                       cut_text(entry.thing_id), LimitTier::text(to_w));
        _allow(entry.thing_id, *device, to_w, _room_for(entry.thing_id));
    }
}

bool ConsumptionLimit::_can_start(const std::string &thing_id, const DrawCount::Entry &entry, double room_w) const {
    const double start_w = _start_w(thing_id, entry);
    const double need_w = start_w - entry.held_w();
    const Below below = _below(thing_id);
    const double could_w = room_w + below.coming_w + below.expected_w;
    if (need_w > could_w)
        _tier.log.debug("Charge point {} cannot be started at {} W under the limit: {} W of room needed, {} W at most.",
                        cut_text(thing_id), LimitTier::text(start_w), LimitTier::text(need_w),
                        LimitTier::text(could_w));
    return need_w <= could_w;
}

// ---------------------------------------------------------------------------------------------------------------
// Lowering

void ConsumptionLimit::_lower(double excess_w) {
    _tier.log.debug("Enforce LPC limits towards max limit");
    _tier.log.debug("The limits to come down by {} W.", LimitTier::text(excess_w));
    _take_off(excess_w, {}, fmt::format("LPC {} W, limit reached", LimitTier::text(current_lpc)), true);
}

ConsumptionLimit::Taken ConsumptionLimit::_take_off(double need_w, const std::string &stop_at,
                                                    const std::string &reason, bool draws) {
    Taken taken;
    const double room_w = _count.room_w(_setpoint_w);
    auto lower = [&](const std::string &thing_id, const BaseDevice &device, double allowed_w) {
        const auto *entry = _count.find(thing_id);
        const double held_before = entry->held_w();
        const double expected_before = entry->expected_w();
        _count.allow(thing_id, _set_allowed(thing_id, device, allowed_w, reason));
        _count.note_set(thing_id, true);
        entry = _count.find(thing_id);
        taken.expected_w += expected_before - entry->expected_w();
        taken.free_now_w += held_before - entry->held_w();
    };
    auto left = [&] { return need_w - taken.expected_w; };
    // First what the limits allow beyond what the devices are to keep: no device draws less for that, and the room is
    // free at once.
    for (const auto &thing_id : _tier.prio_list) {
        if (thing_id == stop_at || left() <= LPC_EXCESS_TOLERANCE_W)
            break;
        const auto device = _cls.find(thing_id);
        const auto *entry = _count.find(thing_id);
        if (!device || !entry)
            continue;
        const double spare_w = entry->allowed_w - _keeps_w(thing_id, *entry, room_w);
        if (spare_w > 0)
            lower(thing_id, *device, entry->allowed_w - std::min(spare_w, left()));
    }
    // Then what they draw, from the lowest priority up. One that has not come down to what it was told is lowered
    // further, to its least, before any device above it; at its least, the next one gives way.
    for (const auto &thing_id : draws ? _tier.prio_list : std::vector<std::string>{}) {
        if (thing_id == stop_at || left() <= LPC_EXCESS_TOLERANCE_W)
            break;
        const auto device = _cls.find(thing_id);
        const auto *entry = _count.find(thing_id);
        if (!device || !entry || _missing_state(thing_id, *device, false) || entry->expected_w() <= 0)
            continue;
        lower(thing_id, *device, std::min(entry->allowed_w, entry->expected_w()) - left());
    }
    return taken;
}

double ConsumptionLimit::_keeps_w(const std::string &thing_id, const DrawCount::Entry &entry, double room_w) const {
    if (entry.intent) {
        if (_to_start(entry) && _can_start(thing_id, entry, room_w))
            return std::max(entry.draw.may_draw_w, _start_w(thing_id, entry));
        if (entry.intent->on && !entry.intent->plugged_in)
            return entry.draw.drawn_w;
    }
    return entry.draw.may_draw_w;
}

// ---------------------------------------------------------------------------------------------------------------
// Raising

void ConsumptionLimit::_raise(double room_w) {
    _tier.log.debug("Relax LPC limits towards no limit");
    const std::string reason = fmt::format("LPC {} W, limit not reached", LimitTier::text(current_lpc));
    for (auto it = _tier.prio_list.rbegin(); it != _tier.prio_list.rend(); ++it) {
        const std::string &thing_id = *it;
        const auto device = _cls.find(thing_id);
        const auto *entry = _count.find(thing_id);
        // One lowered in this cycle to make room is not raised again in it, nor one that has yet to show a limit
        // lowered below what it may draw while the room does not cover what it may draw: raised, it would be let off a
        // lowering that is still needed. Where the room does (it counts the device at what it may draw), the lowering
        // is needed no more (the excess it was made for went another way): the limit is raised as for any other.
        if (!device || !entry || entry->lowered_now || _missing_state(thing_id, *device, true) ||
            (entry->lowered_below_draw() && room_w < -LPC_EXCESS_TOLERANCE_W))
            continue;
        if (entry->intent) {
            if (!_raise_charge_point(thing_id, *device, room_w, reason))
                return;
        } else if (lpc_sg_ready(*device)) {
            if (!_raise_sg_ready(thing_id, room_w, reason))
                return;
        } else if (_tier.limits_of(thing_id).lpc_power_limit_w) {
            // A battery, heating rod or heat pump limited by its power: up to its most as far as the room goes; at its
            // most the limit is lifted (not in a cycle that set it).
            const double max_w = _max_w(thing_id, *device);
            room_w += _spare_below(thing_id, max_w - entry->held_w() - room_w);
            const double up_to_w = std::min(max_w, entry->held_w() + std::max(0.0, room_w));
            if (up_to_w > entry->allowed_w + LPC_EPSILON_W || (up_to_w >= max_w && !entry->set_now))
                room_w -= _allow(thing_id, *device, up_to_w, reason);
        }
        // Without room the step ends, unless the devices below hold what they do not draw (that is room for the
        // devices above them), or one of them has yet to show a lowering that the room no longer needs.
        if (room_w > 0)
            continue;
        const Below below = _below(thing_id);
        if (below.spare_w <= LPC_EPSILON_W && (room_w < -LPC_EXCESS_TOLERANCE_W || !below.lowered))
            return;
    }
}

bool ConsumptionLimit::_raise_charge_point(const std::string &thing_id, const BaseDevice &cp, double &room_w,
                                           const std::string &reason) {
    const auto &entry = *_count.find(thing_id);
    const auto &intent = *entry.intent;
    const double max_w = _max_w(thing_id, cp);
    const double wanted_w = std::min(intent.wanted_w, max_w);
    // Gives back what its limit allows beyond what it may draw (and `keep_w`): the car draws no less for it.
    auto trim_to = [&](double keep_w) {
        const double target_w = std::max(entry.draw.may_draw_w, keep_w);
        if (entry.allowed_w > target_w + LPC_EPSILON_W)
            room_w -= _allow(thing_id, cp, target_w, reason);
    };
    if (intent.on && entry.allowed_w <= LPC_EPSILON_W &&
        _memory.waits_after_stop(thing_id, process_clock().monotonic())) {
        // Stopped by the limit a moment ago, the switch-off not shown yet: not switched on again before its wait is
        // over (the relay would go off and on within seconds); it keeps the room of its start, as a car that shows
        // the stop does.
        room_w -= _start_w(thing_id, entry);
        return room_w > 0;
    }
    if (intent.on) {
        // Switched on, by control or by hand: up to what its controller wants as far as the room goes, in the whole
        // amperes its controller makes of it (the rest of the room goes to the devices below); never below what it
        // may draw now.
        const double target_w = std::max(wanted_w, entry.draw.may_draw_w);
        // What it may have beyond what it may draw now: what its limit allows beyond that already, and the room, and
        // what the devices below hold beyond what they may draw, where that makes up a whole ampere.
        const double beyond_w = entry.held_w() - entry.draw.may_draw_w + std::max(0.0, room_w);
        const double could_w = std::min(target_w - entry.draw.may_draw_w, beyond_w + _below(thing_id).spare_w);
        const double allowed_w =
            entry.draw.may_draw_w + std::max(0.0, std::floor(could_w / intent.step_w + LPC_EPSILON_W) * intent.step_w);
        if (allowed_w - entry.draw.may_draw_w > beyond_w + LPC_EPSILON_W)
            room_w += _spare_below(thing_id, allowed_w - entry.draw.may_draw_w - beyond_w);
        const double allowed_before_w = entry.allowed_w;
        if (std::abs(allowed_w - allowed_before_w) > LPC_EPSILON_W)
            room_w -= _allow(thing_id, cp, allowed_w, reason);
        // A car that draws its current takes what it is raised to in this cycle, up to what its controller wants.
        if (allowed_w > allowed_before_w + LPC_EPSILON_W &&
            entry.draw.drawn_w >= CP_FOLLOWS_SHARE * entry.draw.may_draw_w)
            _raised_w += std::max(0.0, std::min(allowed_w, wanted_w) - std::max(allowed_before_w, entry.draw.drawn_w));
        return true;
    }
    if (!_to_start(entry) || wanted_w <= 0) {
        // Nothing to start: no room is kept for it.
        trim_to(0.0);
        return true;
    }
    if (!_can_start(thing_id, entry, room_w)) {
        // It cannot start under this limit, whatever the devices below give up: they take its room, and give it back
        // once the limit leaves enough for its start.
        trim_to(0.0);
        return true;
    }
    const double start_w = _start_w(thing_id, entry);
    const double need_w = start_w - entry.held_w();
    if (_memory.waits_after_stop(thing_id, process_clock().monotonic())) {
        // Stopped by the limit a moment ago: it waits, keeping the room of its start; the devices below have the rest.
        // Where the room does not cover its start, the step ends: what they hold is what it is to have.
        room_w -= std::max(0.0, need_w);
        return room_w > 0;
    }
    // Switched on at its minimum or not at all, into room that is free. What it lacks is taken from the devices below
    // it; that room is its once they show it.
    const double coming_w = _below(thing_id).coming_w;
    _tier.log.debug("Charge point {} to be started at {} W: {} W of room needed, {} W free, {} W to come.",
                    cut_text(thing_id), LimitTier::text(start_w), LimitTier::text(need_w), LimitTier::text(room_w),
                    LimitTier::text(coming_w));
    // Short of the room by no more than the count's tolerance of an excess is no shortage (nor what a lowering takes).
    if (need_w > room_w + LPC_EXCESS_TOLERANCE_W) {
        const double missing_w = need_w - room_w - coming_w;
        if (missing_w > LPC_EXCESS_TOLERANCE_W) {
            const auto taken = _take_off(missing_w, thing_id, _room_for(thing_id), true);
            if (taken.expected_w > 0)
                _tier.log.info("Room of {} W taken from devices of lower priority for {}.",
                               LimitTier::text(taken.expected_w), cut_text(thing_id));
            room_w += taken.free_now_w;
        }
    }
    if (need_w > room_w + LPC_EXCESS_TOLERANCE_W)
        return false; // the room free now is its too, until it starts: none of it goes to the devices below
    if (entry.allowed_w + LPC_EPSILON_W < start_w)
        _memory.start_let(thing_id, process_clock().monotonic());
    room_w -= _allow(thing_id, cp, std::max(entry.allowed_w, start_w), reason);
    return true;
}

double ConsumptionLimit::_spare_below(const std::string &thing_id, double missing_w) {
    if (missing_w <= LPC_EPSILON_W)
        return 0.0;
    return _take_off(missing_w, thing_id, _room_for(thing_id), false).free_now_w;
}

std::string ConsumptionLimit::_room_for(const std::string &thing_id) const {
    return fmt::format("LPC {} W, room for {}", LimitTier::text(current_lpc), cut_text(thing_id));
}

bool ConsumptionLimit::_raise_sg_ready(const std::string &thing_id, double &room_w, const std::string &reason) {
    const auto &entry = *_count.find(thing_id);
    auto &limits = _tier.limits_of(thing_id);
    const auto powers = _level_powers(thing_id);
    const int level = _limit_level(thing_id);
    const int standard = static_cast<int>(devices::SGReady::Standard);
    const double standard_w = lpc_level_allows_w(powers, standard);
    if (level < standard) {
        // Raised into room for what it draws at Standard (what the devices below hold beyond what they may draw is
        // given up for it, where that makes the room); from Off that ends the step (a level a cycle).
        const double need_w = standard_w - entry.held_w();
        if (need_w > room_w + _below(thing_id).spare_w)
            return true;
        room_w += _spare_below(thing_id, need_w - room_w);
        set_device_limit(limits, LPC_LEVEL_LIMIT, standard, reason);
        room_w -= std::max(0.0, standard_w - entry.held_w());
        _count.allow(thing_id, standard_w);
        return false;
    }
    // Lifted into room for the most it draws at any level (not in a cycle that set it).
    const double most_w = lpc_level_allows_w(powers, static_cast<int>(devices::SGReady::High));
    if (limits.lpc_sg_ready_limit && !entry.set_now && most_w - entry.held_w() <= room_w) {
        room_w -= std::max(0.0, most_w - entry.held_w());
        clear_device_limit(limits, LPC_LEVEL_LIMIT);
        _count.allow(thing_id, most_w);
    }
    return true;
}

} // namespace quellis::pfm

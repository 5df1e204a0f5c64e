#include "quellis/power_flow_manager/draw_count.hpp"

#include "quellis/devices/battery.hpp"
#include "quellis/devices/charge_point.hpp"
#include "quellis/devices/heat_pump.hpp"
#include "quellis/devices/heating_rod.hpp"
#include "quellis/devices/switch.hpp"
#include "quellis/units.hpp"

#include <algorithm>
#include <cmath>

namespace quellis::pfm {

using devices::device_cast;

namespace {

// A reading that is no number counts nothing.
double finite_or_zero(double value) {
    return std::isfinite(value) ? value : 0.0;
}

// The hub refused the last write of one of the states (null: a state the device does not have).
template <class... States> bool refused_any(const devices::BaseDevice &device, const States *...states) {
    return ((states && device.last_write_refused(states->stateTypeId)) || ...);
}

DeviceDraw charge_point_draw(const devices::ChargePoint &cp) {
    const auto states = cp.states();
    const double drawn = states->currentPower ? finite_or_zero(double(states->currentPower->value)) : 0.0;
    double shown = 0.0;
    if (states->power.value)
        shown = double(states->maxChargingCurrent.value) * cp.charging_phases() * VOLTS_PER_PHASE;
    return {drawn, std::max(shown, drawn), refused_any(cp, &states->power, &states->maxChargingCurrent)};
}

DeviceDraw heat_pump_draw(const devices::HeatPump &hp, double rated_w, const SgReadyLevelPowers &level_powers) {
    const auto states = hp.states();
    const double drawn = states->currentPower ? finite_or_zero(states->currentPower->value) : 0.0;
    double shown = rated_w;
    if (hp.has_interface("smartgridheatpump")) {
        if (const auto level = hp.sg_ready_level())
            shown = level_powers.at(static_cast<std::size_t>(*level));
        // A higher level written that the heat pump has yet to show (the pass before's hand-back among them) is
        // drawn the moment the hub carries it out, one that a lower level written after it is to overtake too.
        if (const auto coming = hp.highest_sg_ready_level_on_its_way())
            shown = std::max(shown, level_powers.at(static_cast<std::size_t>(*coming)));
    } else if (states->powerLimitConsumer && states->activateLpc && states->activateLpc->value) {
        shown = finite_or_zero(states->powerLimitConsumer->value);
    }
    const auto ptr = [](const auto &state) { return state ? &*state : nullptr; };
    return {drawn, std::max(shown, drawn),
            refused_any(hp, ptr(states->sgReadyMode), ptr(states->powerLimitConsumer), ptr(states->activateLpc))};
}

DeviceDraw heating_rod_draw(const devices::HeatingRod &rod) {
    const auto states = rod.states();
    const double drawn = finite_or_zero(states->currentPower.value);
    // Left to its own thermostat it shows no command: what it draws is all that is known (its controller takes it
    // under control as soon as it draws beyond its limit).
    double shown =
        states->activateControlConsumer.value ? finite_or_zero(double(states->powerSetpointConsumer.value)) : 0.0;
    // Taken under control by a write on its way: it draws its set-point (one on its way where higher) as that lands.
    if (const auto control = rod.value_on_its_way(states->activateControlConsumer.stateTypeId);
        control && control->is_boolean() && control->get<bool>()) {
        shown = std::max(shown, finite_or_zero(double(states->powerSetpointConsumer.value)));
        for (const auto &setpoint : rod.values_on_their_way(states->powerSetpointConsumer.stateTypeId))
            if (setpoint.is_number())
                shown = std::max(shown, finite_or_zero(setpoint.get<double>()));
    }
    return {drawn, std::max(shown, drawn),
            refused_any(rod, &states->activateControlConsumer, &states->powerSetpointConsumer)};
}

DeviceDraw battery_draw(const devices::Battery &battery) {
    const auto states = battery.states();
    const double drawn = finite_or_zero(states->currentPower.value);
    double shown = 0.0;
    if (states->enableForcePower && states->enableForcePower->value && states->forcePower)
        shown = finite_or_zero(states->forcePower->value);
    const auto ptr = [](const auto &state) { return state ? &*state : nullptr; };
    return {drawn, std::max({shown, drawn, 0.0}),
            refused_any(battery, ptr(states->enableForcePower), ptr(states->forcePower),
                        ptr(states->powerLimitConsumer), ptr(states->activateLpc))};
}

} // namespace

DeviceDraw device_draw(const devices::BaseDevice &device, double rated_w, const SgReadyLevelPowers &level_powers) {
    if (!device.is_initialized())
        return {0.0, rated_w};
    if (auto cp = device_cast<devices::ChargePoint>(&device))
        return charge_point_draw(*cp);
    if (auto hp = device_cast<devices::HeatPump>(&device))
        return heat_pump_draw(*hp, rated_w, level_powers);
    if (auto rod = device_cast<devices::HeatingRod>(&device))
        return heating_rod_draw(*rod);
    if (auto battery = device_cast<devices::Battery>(&device))
        return battery_draw(*battery);
    return {0.0, rated_w};
}

double draw_falling_w(const devices::BaseDevice &device, const SgReadyLevelPowers &level_powers) {
    if (!device.is_initialized())
        return 0.0;
    // What it is to draw at most once the writes land; none: as much as now.
    std::optional<double> to_draw_w;
    // Every write on its way switches it off (a switch-on among them is drawn as it lands).
    const auto switched_off = [&](const auto &power) {
        const auto coming = device.values_on_their_way(power.stateTypeId);
        return power.value && !coming.empty() && std::all_of(coming.begin(), coming.end(), [](const Json &value) {
                   return value.is_boolean() && !value.get<bool>();
               });
    };
    double drawn_w = 0.0;
    if (auto cp = device_cast<devices::ChargePoint>(&device)) {
        const auto states = cp->states();
        drawn_w = states->currentPower ? finite_or_zero(double(states->currentPower->value)) : 0.0;
        if (switched_off(states->power))
            to_draw_w = 0.0;
    } else if (auto load = device_cast<devices::Switch>(&device)) {
        const auto states = load->states();
        drawn_w = finite_or_zero(states->currentPower.value);
        if (switched_off(states->power))
            to_draw_w = 0.0;
    } else if (auto rod = device_cast<devices::HeatingRod>(&device)) {
        const auto states = rod->states();
        drawn_w = finite_or_zero(states->currentPower.value);
        if (switched_off(states->activateControlConsumer))
            to_draw_w = 0.0;
        else if (const auto coming = rod->values_on_their_way(states->powerSetpointConsumer.stateTypeId);
                 !coming.empty() && states->activateControlConsumer.value) {
            // The highest set-point on its way, each shown in turn.
            for (const auto &setpoint : coming)
                if (setpoint.is_number())
                    to_draw_w = std::max(to_draw_w.value_or(0.0), setpoint.get<double>());
        }
    } else if (auto hp = device_cast<devices::HeatPump>(&device); hp && hp->is_sg_ready()) {
        const auto states = hp->states();
        drawn_w = states->currentPower ? finite_or_zero(states->currentPower->value) : 0.0;
        const auto shown = hp->sg_ready_level();
        const auto coming = hp->highest_sg_ready_level_on_its_way();
        if (shown && coming && *coming < *shown)
            to_draw_w = level_powers.at(static_cast<std::size_t>(*coming));
    }
    return to_draw_w ? std::max(0.0, drawn_w - *to_draw_w) : 0.0;
}

double DrawCount::Entry::held_w() const {
    return std::max(draw.may_draw_w, allowed_w);
}

bool DrawCount::Entry::lowered_below_draw() const {
    return allowed_w < draw.may_draw_w - SHOWN_TOLERANCE_W;
}

double DrawCount::Entry::expected_w() const {
    if (allowed_w >= draw.may_draw_w || (told && following) || !lowered_below_draw())
        return allowed_w;
    return draw.may_draw_w;
}

void DrawCount::add(std::string thing_id, DeviceDraw draw, double allowed_w, bool following, bool told,
                    const std::optional<controllers::DrawIntent> &intent) {
    // What a limit allows is never less than nothing: a discharge it asks for is no room for others.
    allowed_w = std::max(0.0, allowed_w);
    Entry entry{std::move(thing_id), draw, allowed_w, following, told, intent};
    if (auto *known = _find(entry.thing_id)) {
        *known = std::move(entry);
        return;
    }
    _entries.push_back(std::move(entry));
}

void DrawCount::note_set(const std::string &thing_id, bool lowered) {
    if (auto *entry = _find(thing_id)) {
        entry->set_now = true;
        entry->lowered_now = entry->lowered_now || lowered;
    }
}

const DrawCount::Entry *DrawCount::find(const std::string &thing_id) const {
    for (const auto &entry : _entries)
        if (entry.thing_id == thing_id)
            return &entry;
    return nullptr;
}

DrawCount::Entry *DrawCount::_find(const std::string &thing_id) {
    return const_cast<Entry *>(std::as_const(*this).find(thing_id));
}

void DrawCount::allow(const std::string &thing_id, double allowed_w) {
    auto *entry = _find(thing_id);
    if (!entry)
        return;
    allowed_w = std::max(0.0, allowed_w);
    if (allowed_w < entry->allowed_w) {
        // A device whose lowering the hub refused follows no further lowering either: the next device gives way at
        // once.
        if (!(entry->told && entry->draw.refused))
            entry->following = true;
        entry->told = true;
    }
    entry->allowed_w = allowed_w;
}

double DrawCount::room_w(double setpoint_w) const {
    double held = 0.0;
    for (const auto &entry : _entries)
        held += entry.held_w();
    return setpoint_w - held;
}

double DrawCount::excess_w(double setpoint_w) const {
    double expected = 0.0;
    for (const auto &entry : _entries)
        expected += entry.expected_w();
    return expected - setpoint_w;
}

} // namespace quellis::pfm

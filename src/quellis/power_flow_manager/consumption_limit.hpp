#pragma once
// The consumption limit (LPC) of the limit tier: keeps what the controllable local systems (CLS) draw within the
// grid operator's limit, one step a cycle, by one model: a count of what every CLS device may draw (DrawCount:
// what it shows as commanded, what it draws where that is more, or what its limit allows it where that is more
// still).
//
//   set-point  = 0.99 x lpcValue + PV production + discharge of the batteries that are not CLS, the production part
//                held to what the grid meter confirms (what the measured loads draw beyond the import), less the
//                production the feed-in limit has cut and the inverters have yet to shed
//   excess     = what the devices are expected to draw beyond the set-point
//   room       = the set-point less what every device holds
//
// While there is an excess, the limits come down by it in one step, lowest priority first (batteries, heating rods,
// heat pumps, charge points): first what a limit allows beyond what its device may draw, then what the devices draw.
// An SG-Ready heat pump comes down to the highest level that fits. A device that does not come down to what it was told
// in its time to show a write (from the next cycle on where the hub refused the write, LimitMemory) is counted at what
// it draws and lowered further, to its least (an SG-Ready heat pump to Off), before any device above it. Otherwise the
// room is given out in one step, highest priority first, each device raised only into room that is free in this cycle
// (one that has yet to show a lowering only where the room covers what it may draw: the lowering is needed no more):
//   - a charge point switched on: up to what its controller wants, in the whole amperes its controller makes of it;
//   - a car to be started: at its minimum or not at all; what it lacks is taken from the devices below it, and the
//     room is its once they show it (the set-point does not fall as they come down: the production it counts is what
//     the measured loads draw beyond the import); a car that cannot start even so holds no room (the devices below
//     take it until the limit leaves enough; a car given room and not switched on yet gives back what is not free now,
//     should the limit fall before it starts), and a car the limit stopped waits CP_START_AFTER_LIMIT_STOP_S before it
//     is started again, keeping the room of its start (the devices below have the rest); a start is under way while
//     its charge point has yet to show the current it starts at, and CP_SWITCHED_ON_WITHIN_S after, and meanwhile
//     (about_to_draw_w) the feed-in limit leaves the car the export it is to take, as it does for a switch-on or a
//     raise on its way (on_its_way_w), as far as the room left (room_left_w) cannot take that production cut;
//   - an SG-Ready heat pump: one level a cycle (Off to Standard ends the step), into room for what it draws there;
//   - a battery, heating rod or heat pump limited by its power: up to its most, where the limit is lifted.
// A charge point's power is reckoned on the phases it charges on; an SG-Ready heat pump's levels by their configured
// means, or by what it was seen to draw at a level where that is more (LEVEL_DRAW_KEPT_S, and as long as the limit
// keeps it below that level), a level limit allowing the most of the levels up to it. A device that draws beyond its
// limit without having been told to (switched on by hand) is allowed what it draws, and lowered in its turn. A pass
// that starts under the limit holds every device at what it may draw then; one that cannot read the value holds them
// there until it can. What a charge point is about to draw its controller says (controllers::DrawIntent); what the
// limit remembers from one cycle to the next, with every rule of time, is LimitMemory's.
#include "quellis/power_flow_manager/cls_devices.hpp"
#include "quellis/power_flow_manager/draw_count.hpp"
#include "quellis/power_flow_manager/limit_memory.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quellis::devices {
class BaseDevice;
class HeatPump;
} // namespace quellis::devices

namespace quellis::pfm {

class LimitTier;

class ConsumptionLimit {
public:
    explicit ConsumptionLimit(LimitTier &tier) : _tier(tier) {}
    ConsumptionLimit(const ConsumptionLimit &) = delete;
    ConsumptionLimit &operator=(const ConsumptionLimit &) = delete;

    // One step, once per cycle.
    void update();

    // W: the grid operator's value in force (22000 until one is read).
    double current_lpc = 22000;
    // W: 99 % of the value in force less the production (PV, discharge of batteries that are not CLS; both negative).
    double setpoint_w() const;
    // The set-point with its production part held to what the grid meter confirms: what the household's measured loads
    // draw (`loads_w`: the CLS consumption, and every other controllable consumer with a reading of its own, a
    // battery's charging included) beyond the grid import. A production reading, right or wrong, can lower what the
    // CLS devices may draw, never let them draw more from the grid than the limit. Production a battery takes up
    // counts as confirmed: it is there for a device the limit lets draw, and lowering a device does not take it away.
    double grid_confirmed_setpoint_w(double setpoint_w, double loads_w) const;
    // W the cars the limit let start or raised are about to draw beyond what they draw now: a start (what the car is to
    // draw once switched on) from the cycle that let it until the charge point shows it, within
    // CP_SWITCHED_ON_WITHIN_S, as long as the hub takes its writes; a raise of a car that draws its current, in the
    // cycle that raised it. Their room counted the production of that cycle, which the feed-in limit leaves them.
    double about_to_draw_w() const { return _starting_w + _raised_w; }
    // W the charge points are to draw beyond what they draw now once they show a switch-on or raise the hub has taken
    // and has yet to carry out (a raise only of a car that draws its current; a switch-on its controller writes again
    // in this cycle for a car that went off while it charges counts too), within its time to show and as far as the
    // limit allows it: the car takes that production as the write lands.
    double on_its_way_w() const { return _on_its_way_w; }
    // W the set-point leaves beyond what the devices are to draw once this cycle's steps and the writes on their way
    // land (a start or raise let in this cycle at what it is to draw, a lowering being followed at its limit):
    // production the feed-in limit may take off without the devices drawing beyond the limit. None while no limit is
    // in force; nothing while its value cannot be read yet.
    std::optional<double> room_left_w() const { return _room_left_w; }
    // W the device is to draw less once it shows the lowering it is following (its time to show not over): export to
    // come under a feed-in limit.
    double lowering_to_come_w(const std::string &thing_id) const;
    // What an SG-Ready heat pump of the heating configuration draws at each level as the limit reckons it; none for a
    // thing without one.
    std::optional<SgReadyLevelPowers> level_powers(const std::string &thing_id) const;

private:
    // What lowering took: what the devices are expected to draw less, and the room that is free at once.
    struct Taken {
        double expected_w = 0;
        double free_now_w = 0;
    };
    // What the devices below one in the priority list hold, by one walk (see _below).
    struct Below {
        double spare_w = 0;    // what their limits allow beyond what they keep: room for a raise above them
        double expected_w = 0; // what they are expected to draw: the most their limits could give up
        double coming_w = 0;   // room that frees once they show the limits lowered below what they may draw
        bool lowered = false;  // one of them has a limit below what it may draw
    };

    // The limits of a pass's first cycle under the limit: every CLS device held at what it may draw now (an SG-Ready
    // heat pump at its present level). Without a value (none could be read yet) they stay there until one is read.
    void _start_from_present_draw(std::optional<double> lpc_value);
    // Counts what every CLS device draws and may draw now, and what its limit allows it; `set_now`: the limits were
    // set in this cycle.
    void _count_draws(double now_s, bool set_now);
    // What the controllable consumers that are no CLS draw by their own readings, W: a battery's charging, a switch, a
    // heat pump with its own meter (the CLS devices are in the CLS consumption).
    double _other_loads_w() const;
    // A device that draws beyond its limit without having been told to come down is allowed what it draws: it holds
    // that room already, and is lowered in its turn where the set-point needs it.
    void _allow_what_they_draw_untold();
    // Takes `excess_w` off the limits, lowest priority first.
    void _lower(double excess_w);
    // Gives out `room_w`, highest priority first.
    void _raise(double room_w);
    // Notes for the cycles to come which limits are below what their devices may draw, and since when.
    void _remember_lowerings(double now_s);

    // Lowers the limits of the devices before `stop_at` in the priority list (all of them without) by up to
    // `need_w`, lowest priority first: what they allow beyond what they may draw, then (with `draws`) what they draw.
    Taken _take_off(double need_w, const std::string &stop_at, const std::string &reason, bool draws);
    // What the devices before `thing_id` in the priority list hold, walked once.
    Below _below(const std::string &thing_id) const;
    // What the devices before `thing_id` hold beyond what they may draw, up to `missing_w`, given up for a raise of it:
    // no device draws less for that. Answers the room freed.
    double _spare_below(const std::string &thing_id, double missing_w);
    // What a device keeps of what its limit allows when the limits come down: what it may draw; a car about to be
    // started that can be, its start; a charge point switched on with nothing plugged in draws for nobody: what it
    // draws.
    double _keeps_w(const std::string &thing_id, const DrawCount::Entry &entry, double room_w) const;
    // "LPC 4200.0 W, room for <thing id>": the reason of a limit lowered to make room.
    std::string _room_for(const std::string &thing_id) const;
    // Sets what a device's limit allows, as its kind takes a limit; answers what it allows then:
    //   a charge point: nothing below the car's minimum (its stop is noted), never lifted;
    //   an SG-Ready heat pump: only lowered, to the highest level below its limit whose power fits (Off at least);
    //   any other: within 0 .. its most, lifted at its most (not in a cycle that set it).
    double _set_allowed(const std::string &thing_id, const devices::BaseDevice &device, double allowed_w,
                        const std::string &reason);
    // _set_allowed, and the count with it; answers what the device holds more (less: negative).
    double _allow(const std::string &thing_id, const devices::BaseDevice &device, double allowed_w,
                  const std::string &reason);
    // The raise of one charge point; false when the step ends with it (a car waiting for its room).
    bool _raise_charge_point(const std::string &thing_id, const devices::BaseDevice &cp, double &room_w,
                             const std::string &reason);
    // The raise of one SG-Ready heat pump, a level at most; false when the step ends with it.
    bool _raise_sg_ready(const std::string &thing_id, double &room_w, const std::string &reason);
    // A car on the charge point can be started under the limit: its start fits into `room_w` with what the devices
    // below it could give up.
    bool _can_start(const std::string &thing_id, const DrawCount::Entry &entry, double room_w) const;
    // What the cars whose start is under way are to draw (about_to_draw_w); forgets the starts that are not.
    double _cars_starting_w(double now_s);
    // See room_left_w.
    double _room_left_after_steps_w() const;
    // See on_its_way_w; the cars whose start is under way are counted by _cars_starting_w.
    double _cars_on_their_way_w() const;
    // A car that is neither switched on nor being switched on is let start only into room that is free now: where what
    // its limit allows is still to come from devices below that have yet to show a lowering (the limit fell after its
    // room was given, or a pass starts under it), its limit is taken back to the whole amperes free (nothing below its
    // minimum) until they show it.
    void _hold_starts_until_room_shows();

    // What a limit allows a device now, W: a charge point's power, an SG-Ready heat pump's level limit as that level's
    // power; its most without a limit.
    double _allowed_w(const std::string &thing_id, const devices::BaseDevice &device) const;
    // The most a device can draw, W (a charge point on every phase it offers).
    double _max_w(const std::string &thing_id, const devices::BaseDevice &device) const;
    // What a charge point is about to draw, from its controller; from its states where it has none (it may want its
    // most).
    std::optional<controllers::DrawIntent> _intent_of(const devices::BaseDevice &device) const;
    // The least a car draws once switched on: its minimum current on the phases it charges on.
    double _start_w(const std::string &thing_id, const DrawCount::Entry &entry) const;
    // The car on the charge point is about to be started: plugged in, switched off, its controller wanting it to draw.
    static bool _to_start(const DrawCount::Entry &entry);
    // What an SG-Ready heat pump draws at each level: its configured means at levels 2 and 3 and its rated power at 4,
    // or what it was seen to draw there within LEVEL_DRAW_KEPT_S where that is more.
    SgReadyLevelPowers _level_powers(const std::string &thing_id) const;
    // The level its limit allows, 1 .. 4 (4 without a limit).
    int _limit_level(const std::string &thing_id) const;
    // Notes what the heat pump draws at the level it shows now.
    void _note_level_draw(const std::string &thing_id, const devices::HeatPump &hp, double now_s);
    // A device is missing a state that moving its limit needs (said with its code); it keeps its limit.
    bool _missing_state(const std::string &thing_id, const devices::BaseDevice &device, bool raising) const;

    LimitTier &_tier;
    DrawCount _count;
    ClsDevices _cls; // this cycle's CLS devices
    double _setpoint_w = 0;
    LimitMemory _memory;
    double _starting_w = 0;
    // W the charge points raised in this cycle are to draw more (see about_to_draw_w).
    double _raised_w = 0;
    // See on_its_way_w.
    double _on_its_way_w = 0;
    // See room_left_w.
    std::optional<double> _room_left_w;
    // This cycle's charge points with a switch-on or raise on its way that the car is to follow (a raise only where it
    // draws its current: a car that has paused charging takes nothing more for it), and what they are to draw then.
    std::vector<std::pair<std::string, double>> _raises_on_their_way;
    // A step has run (the limit active or not): from then on a limit that becomes active is met from the limits the
    // devices have.
    bool _seen = false;
    // A value has been read in this pass while the limit was in force.
    bool _value_read = false;
    // A limit that could not be read as the pass started has been said.
    bool _unread_said = false;
};

} // namespace quellis::pfm

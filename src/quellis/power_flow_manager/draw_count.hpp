#pragma once
// What the controllable devices may draw without a further command, and the room that leaves under the set-point of
// the consumption limit. The limit tier builds one count a cycle from the devices' states and its own limits and asks
// it before it moves anything:
//
//   DrawCount count;
//   count.add("cp", device_draw(*charge_point, 0), allowed_w);   // one entry per controllable device
//   if (count.room_w(setpoint) >= raise_w) ...                    // a raise fits
//   count.allow("cp", new_allowed_w);                              // a limit set in this cycle
//   count.excess_w(setpoint)                                       // what the limits must come down by
//
// A device may draw what it shows as commanded, and what it draws where that is higher, whoever gave the command:
// the household's switch-on counts as much as the daemon's. A command counts once the device shows it, so a write the
// hub refused opens no room. A device holds the larger of that and what its limit allows it (its controller may raise
// it that far without asking); room is the set-point less what every device holds. What a device shows is all the
// count knows of it (DeviceDraw): a value written that the device does not show yet would enter there, a raise at what
// it asks, a lowering as a limit the device is following.
#include "quellis/controllers/capabilities.hpp"

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace quellis::devices {
class BaseDevice;
}

namespace quellis::pfm {

// What one controllable device draws and may draw, W.
struct DeviceDraw {
    double drawn_w = 0;    // its reading now; 0 when it has none
    double may_draw_w = 0; // without a further command: what it shows as commanded, drawn_w where that is higher
    // The hub refused the last write of a state that carries its command: what it shows is what it keeps.
    bool refused = false;
};

// What an SG-Ready heat pump draws at each level, W, by the level's number (1 Off .. 4 High; 0 unused): nothing at
// Off, the configured means at levels 2 and 3, its rated power at 4.
using SgReadyLevelPowers = std::array<double, 5>;

// From the device's states; `rated_w` is what it draws at most where it shows no command that bounds it:
//  - a charge point switched on: the current it shows on the phases it uses (those it offers while it reports none);
//    switched off: nothing;
//  - an SG-Ready heat pump: the power of the level it shows (`level_powers`); a level it does not report counts
//    `rated_w`;
//  - a heat pump limited by its power: the limit it shows while that is active, else `rated_w`;
//  - a heating rod under outside control: the set-point it shows; left to its own thermostat, what it draws (it shows
//    no command; its controller takes it under control once it draws beyond its limit);
//  - a battery: its charging, or the forced charging it shows where that is more; a discharge counts nothing.
// A device without states yet may draw `rated_w`.
DeviceDraw device_draw(const devices::BaseDevice &device, double rated_w, const SgReadyLevelPowers &level_powers = {});

// W the device is to draw less than its reading now once the writes on their way to it land (BaseDevice::
// value_on_its_way; the pass before's hand-backs among them): a charge point or switch switched off, a heating rod
// released to its own thermostat (which may draw nothing) or given a lower set-point, an SG-Ready heat pump set to a
// lower level (`level_powers`). Nothing where no such write is on its way.
double draw_falling_w(const devices::BaseDevice &device, const SgReadyLevelPowers &level_powers = {});

class DrawCount {
public:
    // A device's limit below what it may draw, by this much or less, counts as shown: a device takes a limit in its
    // own steps (whole amperes, a write only when the limit moves by a step that matters).
    static constexpr double SHOWN_TOLERANCE_W = 100.0;

    struct Entry {
        std::string thing_id;
        DeviceDraw draw;
        double allowed_w = 0; // what its limit allows it; its most without a limit
        // Its limit was lowered below what it may draw a moment ago: it will draw no more than the limit once it shows
        // it. A device that has not shown a lowered limit in good time is counted at what it may draw.
        bool following = false;
        // The limit tier lowered its limit below what it may draw (the device has not shown it yet). One that draws
        // beyond its limit without being told (switched on by hand) was not.
        bool told = false;
        // What its controller says it is about to draw (charge points).
        std::optional<controllers::DrawIntent> intent;
        // Its limit was set in this cycle (none is lifted in it), and lowered in it (none is raised again in it).
        bool set_now = false;
        bool lowered_now = false;
        // The larger of what it may draw and what its limit allows: what a raise elsewhere must leave it.
        double held_w() const;
        // What it will draw at most once it has shown its limit, as far as that can be relied on.
        double expected_w() const;
        // Its limit is below what it may draw by more than the tolerance.
        bool lowered_below_draw() const;
    };

    void add(std::string thing_id, DeviceDraw draw, double allowed_w, bool following = false, bool told = false,
             const std::optional<controllers::DrawIntent> &intent = std::nullopt);
    // The entry of a device; null for one not counted.
    const Entry *find(const std::string &thing_id) const;
    // A limit set in this cycle: what it allows from now on. A limit lowered in this cycle is told and followed, but
    // where the hub refused the lowering it was told before.
    void allow(const std::string &thing_id, double allowed_w);
    // The device's limit was set in this cycle by a step down (`lowered`) or a pass's start.
    void note_set(const std::string &thing_id, bool lowered);

    // The set-point less what every device holds: the room a raise may take. Negative while more is held.
    double room_w(double setpoint_w) const;
    // What the devices are expected to draw at most beyond the set-point: what their limits must come down by.
    double excess_w(double setpoint_w) const;

    const std::vector<Entry> &entries() const { return _entries; }

private:
    Entry *_find(const std::string &thing_id);
    std::vector<Entry> _entries;
};

} // namespace quellis::pfm

#pragma once
// What the consumption limit remembers of each device from one cycle to the next, and every rule of time that rests on
// it, in one place:
//   - a limit lowered below what the device may draw has the time of any write control relies on to be shown
//     (CommandedValue::time_to_show_s: until the next cycle where the hub refused the write, else until it is due
//     again): until then the lowering answers the excess it was made for, and the room it frees is nobody's; after it,
//     the device is counted at what it may draw and lowered further;
//   - a car the limit stopped waits CP_START_AFTER_LIMIT_STOP_S before it is started again;
//   - a start the limit let is under way for CP_SWITCHED_ON_WITHIN_S (let anew by the caller each cycle its charge
//     point's current is on its way);
//   - what an SG-Ready heat pump was seen to draw at a level counts for LEVEL_DRAW_KEPT_S, and for as long as the limit
//     keeps it below that level (it has no chance to show another draw there: raised to find out, it would pulse).
// Times are monotonic seconds, handed in by the caller: the unit reads no clock.
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quellis::pfm {

// s a car the consumption limit stopped (its charge point switched off below the car's minimum) waits before the limit
// starts it again: a limit about the car's minimum does not switch the charge point every few seconds.
inline constexpr double CP_START_AFTER_LIMIT_STOP_S = 20.0;
// s an SG-Ready heat pump's draw at a level counts for that level (noted whether a limit is in force or not): it may
// draw more there than its configured mean (heating water, say), and is not raised back to a level whose draw the limit
// has no room for.
inline constexpr double LEVEL_DRAW_KEPT_S = 900.0;
// s within which a car the limit let start is switched on by its controller: in the cycle that lets it, or in the next
// where the charge point is to show its current first.
inline constexpr double CP_SWITCHED_ON_WITHIN_S = 1.0;

class LimitMemory {
public:
    // ----- lowerings ------------------------------------------------------------------------------------------------
    // The tier lowered the device's limit below what it may draw at `now_s`: a new command, with its own time to be
    // shown.
    void lowered(const std::string &thing_id, double now_s);
    // Its limit stays below what it may draw: its time goes on (from `now_s` where none was noted).
    void stays_lowered(const std::string &thing_id, double now_s);
    // Its limit is below what it may draw no more (or was not lowered by the tier).
    void not_lowered(const std::string &thing_id);
    // The tier lowered its limit below what it may draw, in a cycle before this one.
    bool told(const std::string &thing_id) const;
    // ... and the device has its time to show it yet: a lowering counts at what it allows meanwhile. `refused`: the hub
    // refused the last write of a state that carries its command.
    bool following(const std::string &thing_id, double now_s, bool refused) const;

    // ----- cars -----------------------------------------------------------------------------------------------------
    // The limit stopped the car on the charge point at `now_s`.
    void stopped(const std::string &thing_id, double now_s);
    // It waits before it is started again.
    bool waits_after_stop(const std::string &thing_id, double now_s) const;
    // The limit let the car start at `now_s`.
    void start_let(const std::string &thing_id, double now_s);
    // The charge points whose start the limit let, while that is under way (CP_SWITCHED_ON_WITHIN_S).
    std::vector<std::string> starts_under_way(double now_s) const;
    // A start is over (switched on, or let no more).
    void start_over(const std::string &thing_id);

    // ----- SG-Ready levels ------------------------------------------------------------------------------------------
    // The heat pump draws `w` at `level` now.
    void seen_at_level(const std::string &thing_id, int level, double w, double now_s);
    // The limit keeps it below `level` now: what it drew there is kept meanwhile.
    void kept_below(const std::string &thing_id, int level, double now_s);
    // What it was seen to draw at `level` within LEVEL_DRAW_KEPT_S; none.
    std::optional<double> seen_at_level_w(const std::string &thing_id, int level, double now_s) const;

    // The limit is lifted: its lowerings, stops and starts are forgotten (what the levels draw is kept).
    void limit_lifted();

private:
    struct SeenDraw {
        double w = 0;
        double at_s = 0;
    };
    struct Device {
        std::optional<double> lowered_s;
        std::optional<double> stopped_s;
        std::optional<double> start_let_s;
        std::map<int, SeenDraw> levels;
    };
    const Device *_find(const std::string &thing_id) const;
    std::map<std::string, Device> _devices;
};

} // namespace quellis::pfm

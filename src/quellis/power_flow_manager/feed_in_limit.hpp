#pragma once
// The feed-in limit (LPP) of the limit tier: keeps the power fed in at the grid connection within the grid
// operator's production limit by the production limits of the CLS inverters.
//
//   LPP limit = 0.99 x lppValue + the peak power of the inverters that are not CLS
//
// One PID controller regulates the feed-in (the negated grid power) to the LPP limit; its output, the control power,
// moves each production-limited inverter's limit, while an export-limit inverter simply holds the whole limit. A
// production limit comes into force from what the inverter produces at that moment (in a pass's first cycle, or when
// the limit arrives), never above a limit the inverter already holds, and stays in force at the inverter's top until
// the feed-in limit is lifted. While the feed-in is above the limit a step takes at least that excess off what the
// inverters produce (within the output's clamp), so whatever raised the feed-in (the sun, a load going away, the
// daemon's own lowering of a consumer) is met by the next steps; a raise of a production limit that the inverter has
// yet to show counts as fed in already (a hub may take seconds to carry it out, and the feed-in limit may fall
// meanwhile). A limit is raised only into room free by measurement, less what the writes on their way take: those
// raises, the consumers the consumption limit lowered that have yet to give up their draw, and a charge point's
// switch-off or lower current on its way. The exception is a car the consumption limit lets start or raises (ConsumptionLimit::about_to_draw_w):
// while that is under way the steps leave it the export it is to take, up to MAX_DOWN_LIMIT (what the next step can
// take off should it not come), so that the production its room counted is there as it draws. A switch-on the hub has
// taken and not carried out yet (or one written again in this cycle for a car that went off while it charges), and a
// raise of a car that draws its current (ConsumptionLimit::on_its_way_w), are left the whole of what the car is to
// draw while the write is on its way: the car takes that export as the write lands. Either is left only as far as the
// consumption limit's room cannot take the production cut (ConsumptionLimit::room_left_w, less the production still
// being shed): where it can, the excess is cut as ever and the cars draw from the grid within the limit; and while
// export is left to cars the steps take off what that leaves of the excess and no more. A car that takes no charge
// once switched on (paused at its own charge limit) cannot be told from one that does before: its export is met from
// then. While a hybrid inverter
// produces, the production-limited inverters ignore control powers up to 250 W. A value that cannot be read leaves the
// last one read in force (a pass takes over the one its predecessor read last); before one is known, the feed-in of
// that moment is held as the limit. Either way no production limit is raised meanwhile.
#include "quellis/platform/pid.hpp"

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quellis {
class PvConfigView;
namespace devices {
class PV;
}
} // namespace quellis

namespace quellis::pfm {

class LimitTier;

class FeedInLimit {
public:
    explicit FeedInLimit(LimitTier &tier) : _tier(tier) {}
    FeedInLimit(const FeedInLimit &) = delete;
    FeedInLimit &operator=(const FeedInLimit &) = delete;

    // One step, once per cycle.
    void update();

    double current_lpp = 22000; // W; the LPP limit the controller was made for
    std::unique_ptr<PID> pid;
    // The feed-in limit last read in this pass while it was in force (lppValue, W; one taken over from an earlier pass
    // until a value is read); none while no value is known.
    std::optional<double> value_w() const { return _value_w; }
    // Goes on with the feed-in limit an earlier pass of the process read last, until this pass reads one.
    void take_over_value(std::optional<double> value_w);

    // W the production-limited inverters produce beyond the feed-in limit's production limits set for them (not
    // followed yet): production on its way out.
    double still_to_shed_w() const;
    // The same beyond the lowest production limit each is to pass through: the one set for it, and every one written
    // to it on its way (the hub carries them out in their order, and the production follows each, a raise written
    // after a cut only once the cut has landed): production the consumption limit cannot count on meanwhile.
    double still_to_dip_w() const;

    // ----- the parts of update(), open to tests -----------------------------------------------------------------
    // The LPP limit, W.
    double _get_lpp_limit() const;
    // True while no hybrid inverter (export limit, CLS) is producing.
    bool _hybrid_inverter_not_in_controll() const;
    // The registered PV inverter under a configuration entry's thing id (none for a non-text id or another kind).
    std::shared_ptr<devices::PV> _pv_device(const PvConfigView &pv_config) const;
    // The inverter's highest production power; PreconditionError without its powerLimitProducer state.
    double _max_pv_power(const devices::PV &pv_device, const PvConfigView &pv_config) const;

private:
    // The production limit with which a feed-in limit takes hold of an inverter: what it produces now, never above a
    // production limit it shows switched on, within 0 .. its highest production.
    double _start_limit(const devices::PV &pv_device, const PvConfigView &pv_config) const;
    // The registered, initialised inverters of the configuration that take a production limit (no export limit).
    std::vector<std::shared_ptr<devices::PV>> _production_limited_pvs() const;
    // W the production-limited inverters are to produce more once they show the raises of their limits set for them:
    // an inverter held at the limit it shows produces up to the higher one (the sun permitting).
    double _raises_to_come_w() const;
    // W the consumers are to draw less once they show what is written to them, each by the largest of: the lowering
    // the consumption limit told it and it follows, a charge point's switch-off or lower current its controller wrote,
    // and the writes on their way to it (draw_falling_w: the hand-backs of the pass before among them). Export to come.
    double _draws_falling_w() const;
    // W of the export the steps leave to cars about to draw it under the consumption limit, of an `excess_w` not met
    // yet by the `shedding_w` on its way.
    double _held_for_cars_w(double excess_w, double shedding_w) const;
    // Raises the production limit by the control power, up to the inverter's highest production, where it stays.
    void _relax(double lpp_controll_power, const devices::PV &pv_device, const PvConfigView &pv_config);
    // Lowers the production limit by the control power (0 or less) from what the inverter produces where its limit
    // is higher, never below 0; returns what that takes off the inverter's production.
    double _enforce(double lpp_controll_power, const devices::PV &pv_device, const PvConfigView &pv_config);
    // "LPP 9900.0 W": the reason of a production limit.
    std::string _reason() const;

    LimitTier &_tier;
    std::optional<double> _value_w;
    // W fed in when the feed-in limit was first seen in force in this pass while no value of it had been read: the
    // limit held until one can be read.
    std::optional<double> _held_feed_in_w;
    // W the feed-in should come to once the inverters have followed the last cycle's lowering; none after a cycle that
    // lowered nothing.
    std::optional<double> _expected_feed_in_w;
    // CLS inverters that can take no limit, reported once each while that lasts.
    std::set<std::string> _unlimitable_pvs;
};

// The feed-in limit a pass read last, kept for the next pass of the process: a glitch of the grid operator's box that
// outlasts a lost connection is refused by the next pass with the value in force. Taking it leaves the place empty.
void park_lpp_value(std::optional<double> lpp_value_w);
std::optional<double> take_parked_lpp_value();

} // namespace quellis::pfm

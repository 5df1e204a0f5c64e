#pragma once
// The limit tier: turns the grid operator's consumption limit (LPC) and production limit (LPP), announced through
// the grid-operator device, into per-device limits (DeviceLimits, kept here by thing id with the reason they were
// set). It never sends hub actions: the controllers receive the limits with their inputs later in the same cycle
// and turn them into set-points.
//
// Controllable local systems (CLS) are the heat pumps, heating rods, charge points and batteries whose
// configuration has controllableLocalSystem exactly true; only they are limited under LPC, and every other device
// of those kinds has its LPC limits cleared. Under LPP a PV inverter is limited when its raw PV configuration
// entry's "controllableLocalSystem" tests true.
//
// LPC: the CLS consumption is fed to a PID controller whose set-point is 99 % of the announced limit plus the PV
// production and the discharge of the non-CLS batteries, as far as the grid meter confirms that production. A positive
// output raises limits walking the priority list from its end (charge points first), a zero or negative one lowers them
// walking it from its start (batteries first). An SG-Ready heat pump steps its level limit one step per cycle, and that
// step ends the walk. A limit already in force at the tier's first cycle (a pass that starts under it) holds every CLS
// device at what it draws then, so the first cycle raises nothing beyond the limit; the control step goes on from
// there.
//
// The limits count what the devices may draw, not only what they draw (DrawCount): what each shows as commanded, its
// reading where that is higher, whoever gave the command. While the devices may draw more than the set-point, the
// limits come down by the excess in one step: first what a limit allows beyond what its device may draw, then, from
// the lowest priority up, what they draw. A device is raised, or switched on, only when what every device holds
// leaves room for the raise; a lowered limit gives room only once its device shows it. Room is taken from the devices
// of lower priority only for a charge point that is about to draw (its controller wants a car charged), and only what
// that needs. A limit that cannot be read as a pass starts holds every CLS device at what it may draw until it can.
//
// LPP: one PID controller regulates the feed-in at the grid connection to the LPP limit (99 % of the announced
// value plus the peak power of the inverters that are not CLS); its output moves the production limits of the
// CLS inverters, while an export-limit inverter simply holds the whole limit. A production limit comes into force
// from what the inverter produces at that moment (in a pass's first cycle, or when the limit arrives), never above a
// limit the inverter already holds, and stays in force until the feed-in limit is lifted; while the feed-in is above
// the limit, a step takes at least that excess off what the inverters produce (within the output's clamp). A value
// that cannot be read leaves the last one read in force (a pass takes over the one its predecessor read last); before
// one is known, the feed-in of that moment is held as the limit. Either way no production limit is raised meanwhile.
// What the daemon's own writes take from the consumers in a cycle (the surplus distribution switching the heating rod
// off for a load, lowering it step by step) is taken off the production limits in the same cycle, beyond the room the
// measured feed-in and the limits leave (meet_draw_given_up, after the consumers' controllers, before the inverters'):
// nothing outside
// changed, so the export must not rise above the limit for the cycles a control step needs to see it.
//
// Built by the EMS in its first cycle when the grid-operator device and the grid meter exist:
//   limit_tier = std::make_shared<pfm::LimitTier>(*device_manager, get_grid_support(), get_ntp(), get_pvs(),
//                                                 *tervalon_config);
// and run once per cycle after the device refresh: limit_tier->update_limits().
#include "quellis/logging_helpers.hpp"
#include "quellis/platform/json.hpp"
#include "quellis/platform/pid.hpp"
#include "quellis/power_flow_manager/device_limits.hpp"
#include "quellis/power_flow_manager/draw_count.hpp"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quellis {
class DeviceManager;
class TervalonEnergyConfigHandler;
struct HeatingConfiguration;
struct HeatingRodConfiguration;
struct ChargingOptimizationConfiguration;
struct BatteryConfiguration;
class PvConfigView;
namespace devices {
class BaseDevice;
class ChargePoint;
class EnergyMeter;
class GridSupport;
class HeatPump;
class PV;
} // namespace devices
} // namespace quellis

namespace quellis::pfm {

// W counted for a CLS heat pump without its own meter while its SG-Ready level is Off.
inline constexpr int VIRTUAL_HEATPUMP_CONSUMPTION = 4200;
// W; the lowest limit that enforcement sets.
inline constexpr int MIN_LIMIT = 0;
// W; the PID outputs of the limit tier stay within -MAX_DOWN_LIMIT .. MAX_UP_LIMIT.
inline constexpr int MAX_DOWN_LIMIT = 2000;
inline constexpr int MAX_UP_LIMIT = 2000;
// Applied to the grid operator's LPC and LPP values.
inline constexpr double SAFETY_MARGIN = 0.99;
// s a device has to show a limit lowered below what it may draw; one that has not by then is counted at what it may
// draw, and the others are lowered in its place.
inline constexpr double LIMIT_SHOWN_WITHIN_S = 2.0;
// s a car the consumption limit stopped (its charge point switched off below the car's minimum) waits before the limit
// starts it again: a limit about the car's minimum does not switch the charge point every few seconds.
inline constexpr double CP_START_AFTER_LIMIT_STOP_S = 20.0;
// s an SG-Ready heat pump's draw at a level counts for that level: it may draw more there than its configured mean
// (heating water, say), and is not raised back to a level whose draw the limit has no room for.
inline constexpr double LEVEL_DRAW_KEPT_S = 900.0;

// The CLS devices by thing id, in the order in which the device set yields them.
class ClsDevices {
public:
    using Entry = std::pair<std::string, std::shared_ptr<devices::BaseDevice>>;
    void add(std::shared_ptr<devices::BaseDevice> device);
    // The device under that thing id, or null.
    std::shared_ptr<devices::BaseDevice> find(const std::string &thing_id) const;
    bool contains(const std::string &thing_id) const { return find(thing_id) != nullptr; }
    std::size_t size() const { return _entries.size(); }
    bool empty() const { return _entries.empty(); }
    std::vector<std::string> ids() const;
    std::vector<Entry>::const_iterator begin() const { return _entries.begin(); }
    std::vector<Entry>::const_iterator end() const { return _entries.end(); }

private:
    std::vector<Entry> _entries;
};

class LimitTier {
public:
    LimitTier(DeviceManager &device_manager, std::shared_ptr<devices::GridSupport> grid_device,
              std::shared_ptr<devices::EnergyMeter> ntp_device, std::vector<std::shared_ptr<devices::PV>> pv_devices,
              TervalonEnergyConfigHandler &configurations);
    LimitTier(const LimitTier &) = delete;
    LimitTier &operator=(const LimitTier &) = delete;

    // The device manager's own device list: devices registered later are seen here.
    const std::vector<std::shared_ptr<devices::BaseDevice>> &devices;
    DeviceManager &device_manager;
    std::shared_ptr<devices::GridSupport> grid_device;
    std::shared_ptr<devices::EnergyMeter> ntp_device;
    // The PV inverters whose power counts as production (may be empty).
    std::vector<std::shared_ptr<devices::PV>> pv_devices;
    // Read afresh on every use.
    TervalonEnergyConfigHandler &configurations;
    // "quellis.power_flow_manager.power_flow_constrains.LimitTier".
    Logger &log;
    double current_lpc = 22000; // W; the LPC value the LPC controller was made for
    double current_lpp = 22000; // W; the LPP limit the LPP controller was made for
    std::unique_ptr<PID> pid_lpc;
    std::unique_ptr<PID> pid_lpp;
    // Thing ids of the LPC devices, lowest priority first: batteries, heating rods, heat pumps, charge points.
    // Made once at construction.
    std::vector<std::string> prio_list;

    static Logger &get_logger();

    // The limits of the device with that thing id; no limits for a device the tier never limited.
    const DeviceLimits &limits_of(const std::string &thing_id) const;
    DeviceLimits &limits_of(const std::string &thing_id);

    // ----- set-up, priority and CLS detection ---------------------------------------------------------------------
    std::vector<std::string> _get_priolist() const;
    // The configured controllableLocalSystem as read. From a record: its field. From a raw configuration entry
    // (null pointer: none): its member, exactly as the hub gives it (any JSON value); an entry that is not an object
    // or lacks the member logs warning code 2 and answers false.
    bool _get_device_cls_status(const devices::BaseDevice &device, const HeatingConfiguration &config) const;
    bool _get_device_cls_status(const devices::BaseDevice &device, const HeatingRodConfiguration &config) const;
    bool _get_device_cls_status(const devices::BaseDevice &device,
                                const ChargingOptimizationConfiguration &config) const;
    bool _get_device_cls_status(const devices::BaseDevice &device, const BatteryConfiguration &config) const;
    Json _get_device_cls_status(const devices::BaseDevice &device, const Json *config) const;
    // The CLS devices among heat pumps, charge points, heating rods and batteries; clears the LPC limits of the
    // others of those kinds.
    ClsDevices _get_cls_devices();
    // Every LPC limit back to none (an SG-Ready heat pump: its level limit only).
    void _reset_limits();
    // The phases a charge point's power is reckoned on: those in use, or, while it reports none in use (an idle charge
    // point may), the phases it offers (3 when it reports no range either).
    static double _charge_point_phases(const devices::BaseDevice &charge_point);
    // Kp 0.05, Ki 0, Kd 0.005, output limits -2000 .. 2000 W.
    std::unique_ptr<PID> _init_pid(double setpoint) const;

    // True when a reading the limit rests on could not be read in this cycle (BaseDevice::unreadable; of the
    // grid-operator device, the limit's own value `limit_value`): none of its limits is raised then; lowering goes on
    // with the last readings.
    bool _readings_unreadable(std::string_view limit_value) const;

    // ----- measurement (W, consumption positive) ------------------------------------------------------------------
    // Sum of the currentPower of the devices with their own meter ("smartmeterconsumer" / "smartmeterproducer").
    double _sum_all_hems_devices() const;
    // Grid connection power minus the metered devices: what an unmetered heat pump draws (and every other
    // unmetered load).
    double _estimated_heatpump_power() const;
    double _calculate_cls_consumption();
    double _get_pv_power() const;
    // The CLS devices before current_device_id in prio_list, never below 0.
    double _get_power_potential_lower_prio_devices(const std::string &current_device_id);
    // The power of one CLS device as the sum of the devices of lower priority counts it; none (with its error) when
    // that cannot be read.
    std::optional<double> _lower_prio_power(const std::string &thing_id, const devices::BaseDevice &device) const;

    // ----- LPC control ----------------------------------------------------------------------------------------------
    // The entry of each cycle: LPC control, then LPP control.
    void update_limits();
    void update_lpc_limits();
    double _get_lpc_setpoint() const;
    // The set-point with its production part (PV, discharge of batteries that are not limited) held to what the
    // grid meter confirms: the CLS consumption beyond the grid import. A production reading, right or wrong, can
    // lower what the CLS devices may draw, never let them draw more from the grid than the limit.
    double _grid_confirmed_setpoint(double setpoint, double cls_consumption) const;
    // The limits of the tier's first cycle under an active LPC (a pass that starts while the limit is in force):
    // every CLS device held at what it may draw now (an SG-Ready heat pump at its present level), so that nothing is
    // raised beyond the limit before the control step has counted it; the step of the same cycle goes on from
    // there, and raises them as gradually as ever.
    // Without a value (none could be read yet) the devices are held there until one can be read.
    void _start_from_present_draw(std::optional<double> lpc_value);
    // What every CLS device draws and may draw in this cycle, and what its limit allows it (DrawCount).
    DrawCount _draw_count(const ClsDevices &cls);
    // This cycle's count, which the walks ask and update (made by update_lpc_limits before them).
    DrawCount _count;
    void _count_draws() { _count = _draw_count(_get_cls_devices()); }
    // A device that draws beyond its limit without having been told to come down (switched on by hand, its
    // thermostat) is allowed what it draws: it holds that room already, and the step that follows lowers it, in its
    // turn, where the set-point needs it.
    void _allow_what_they_draw_untold();
    // What the limit of a device allows it, W: a charge point's power over every phase it offers, an SG-Ready heat
    // pump's level limit as the power of that level; without a limit its most.
    double _allowed_w(const std::string &thing_id, const devices::BaseDevice &device) const;
    // What an SG-Ready heat pump draws at each level: its configuration's means at levels 2 and 3, its rated power at
    // 4; more at a level where it was seen to draw more within LEVEL_DRAW_KEPT_S (while the limit is in force).
    SgReadyLevelPowers _level_powers(const std::string &thing_id) const;
    // Notes what the heat pump draws at the level it shows now.
    void _note_level_draw(const std::string &thing_id, const devices::HeatPump &hp, double now_s);
    // The level its limit allows, 1 .. 4 (4 without a limit).
    int _sg_ready_limit_level(const std::string &thing_id) const;
    // The most a device can draw, W (a charge point on every phase it offers).
    double _max_device_power(const std::string &thing_id, const devices::BaseDevice &device) const;
    // Sets what a device's limit allows, as its kind takes a limit: a charge point nothing below the car's minimum, an
    // SG-Ready heat pump only lowered, to Standard or Off, as the levels' powers fit. Returns what it allows then.
    double _set_allowed(const std::string &thing_id, const devices::BaseDevice &device, double allowed_w,
                        const std::string &reason);
    void _relax_lpc_limits(double lpc_surplus_power);
    // `required_reduction_w`: what the limits must come down by in this step (what the devices are expected to draw
    // beyond the set-point); first what the limits allow beyond what the devices may draw, then what they draw.
    void _enforce_lpc_limits(double lpc_deficit_power, double required_reduction_w = 0.0);
    // Lowers the limits of the CLS devices before `thing_id` in prio_list by up to `need_w`, lowest priority first:
    // what they allow beyond what their devices may draw first (room at once), then below that (room once the devices
    // show it). Returns the room free at once. Those devices are not raised again in this cycle.
    double _take_room_below(const std::string &thing_id, double need_w);
    // A car on the charge point can be started under the limit: its start fits into `room_w` with what the devices
    // below it could give up.
    bool _starts_under_limit(const std::string &thing_id, const devices::ChargePoint &cp, double room_w) const;
    // What the devices before `thing_id` are expected to draw: the most their limits could give up.
    double _room_below(const std::string &thing_id) const;
    // Room that frees once the devices before `thing_id` show the limits lowered below what they may draw.
    double _room_coming_below(const std::string &thing_id) const;
    // What a charge point's controller wants it to draw, W; none without a controller that says.
    static std::optional<double> _wanted_power_w(const devices::BaseDevice &device);
    // (new limit, remaining surplus)
    static std::pair<std::optional<double>, double> _relax_limit(std::optional<double> lpc_power_limit,
                                                                 double max_device_power, double lpc_surplus_power);
    // (new limit, remaining deficit)
    static std::pair<double, double> _enforce_limit(double max_device_power, std::optional<double> lpc_power_limit,
                                                    double lpc_deficit_power,
                                                    std::optional<double> current_device_power = std::nullopt);

    // ----- LPP control ----------------------------------------------------------------------------------------------
    void update_lpp_limits();
    // The feed-in limit last read in this pass (lppValue, W; one taken over from an earlier pass until a value is
    // read); none while no value is known.
    std::optional<double> lpp_value_w() const { return _lpp_value_w; }
    // Goes on with the feed-in limit an earlier pass of the process read last, until this pass reads one.
    void take_over_lpp_value(std::optional<double> lpp_value_w);
    double _get_lpp_limit() const;
    // True while no hybrid inverter (export limit, CLS) is producing.
    bool _hybrid_inverter_not_in_controll() const;
    // The registered PV inverter under a configuration entry's thing id (none for a non-text id or another kind).
    std::shared_ptr<devices::PV> _pv_device(const PvConfigView &pv_config) const;
    // The inverter's highest production power; PreconditionError without its powerLimitProducer state.
    double _max_pv_power(const devices::PV &pv_device, const PvConfigView &pv_config) const;
    // The production limit with which a feed-in limit takes hold of an inverter: what it produces now, never above a
    // production limit it shows switched on, within 0 .. its highest production.
    double _lpp_start_limit(const devices::PV &pv_device, const PvConfigView &pv_config) const;
    // W the production-limited inverters produce beyond the limits the tier has set for them (not followed yet).
    double _lpp_still_to_shed_w() const;
    // Raises the production limit by the control power, up to the inverter's highest production, where it stays.
    void _relax_lpp_limits(double lpp_controll_power, const devices::PV &pv_device, const PvConfigView &pv_config);
    // Lowers the production limit by the control power (0 or less) from what the inverter produces where its limit
    // is higher, never below 0; returns what that takes off the inverter's production.
    double _enforce_lpp_limits(double lpp_controll_power, const devices::PV &pv_device, const PvConfigView &pv_config);
    // The consumption the daemon's own writes take away in this cycle (W, after this cycle's control step, before
    // the inverters' controllers write): under a feed-in limit in force, what of it the room below the limit cannot
    // take (the measured room less what the limits let the inverters add) is taken off the production limits at once,
    // from what the inverters produce, so that the export
    // does not rise above the limit while nothing outside changed. The raises of the next cycles give it back into
    // the room measured then.
    void meet_draw_given_up(double given_up_w);

private:
    // "LPP 9900.0 W": the reason of a production limit.
    std::string _lpp_reason() const;

    // An LPC control step has run (the LPC active or not): from then on a limit that becomes active is met from the
    // limits the devices have.
    bool _lpc_seen = false;
    // The grid-operator device has been read plausibly in this pass: its LPC value is known.
    bool _lpc_value_read = false;
    // A limit that could not be read as the pass started has been said.
    bool _unread_limit_said = false;
    // Devices whose LPC limits were set in this cycle (held at the start, lowered): none of them is lifted in the same
    // cycle; those lowered to make room are not raised again either.
    std::set<std::string> _set_this_cycle;
    std::set<std::string> _lowered_this_cycle;
    // When each device's limit went below what it may draw (monotonic s), while it stays there.
    std::map<std::string, double> _lowered_since;
    // What each SG-Ready heat pump was last seen to draw at each level (W), and when (monotonic s).
    struct SeenDraw {
        double w = 0;
        double at_s = 0;
    };
    std::map<std::string, std::map<int, SeenDraw>> _level_draws_seen;
    // When the limit last stopped each charge point (monotonic s).
    std::map<std::string, double> _stopped_by_limit_s;
    std::optional<double> _lpp_value_w;
    // W fed in when the feed-in limit was first seen in force in this pass while no value of it had been read: the
    // limit held until one can be read.
    std::optional<double> _lpp_held_feed_in_w;
    // W the feed-in should come to once the inverters have followed the last cycle's lowering; none after a cycle that
    // lowered nothing.
    std::optional<double> _lpp_expected_feed_in_w;
    // W the feed-in measured in this cycle lies below the limit; none while no feed-in limit is in force.
    std::optional<double> _lpp_room_w;
    // CLS inverters that can take no limit, reported once each while that lasts.
    std::set<std::string> _unlimitable_pvs;
    std::unordered_map<std::string, DeviceLimits> _limits;
};

// The feed-in limit a pass read last, kept for the next pass of the process: a glitch of the grid operator's box that
// outlasts a lost connection is refused by the next pass with the value in force. Taking it leaves the place empty.
void park_lpp_value(std::optional<double> lpp_value_w);
std::optional<double> take_parked_lpp_value();

} // namespace quellis::pfm

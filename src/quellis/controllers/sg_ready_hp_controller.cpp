/*
 * Picks an SG-Ready level for the heat pump in each cycle and writes it when the dwell rules and
 * the grid operator's limit allow. Two wishes are kept apart: price evaluations, started by the
 * pricing device's slot signal, set one that expires, and surplus offers move the other by one
 * level at a time. update() takes the wish of the configured mode, clamps it and passes it through
 * the dwell check to a paced write. The level the heat pump then shows comes back through
 * _follow_shown_level(), which starts the dwell time, so that has to run before a new level is
 * judged.
 */
#include "quellis/controllers/sg_ready_hp_controller.hpp"

#include "quellis/charging.hpp"
#include "quellis/controllers/cycle_inputs.hpp"
#include "quellis/devices/dyn_electricity_pricing.hpp"
#include "quellis/errors.hpp"
#include "quellis/helpers.hpp"
#include "quellis/logging_helpers.hpp"
#include "quellis/platform/clock.hpp"
#include "quellis/platform/json_convert.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <string>

namespace quellis::controllers {

namespace {

const char *const PRICE_SLOT_SIGNAL = "currentSlot_changed";
// How long a price evaluation holds its level, s.
constexpr double CHEAP_SLOT_HOLD_S = 1200;
constexpr double DEFAULT_SLOT_HOLD_S = 900;

// Durations here are differences of this clock, so setting the system time does not lengthen or
// shorten a boost or a dwell. The calendar day of the runtime count comes from now() instead.
double mono_now() {
    return process_clock().monotonic();
}

// Any text other than "1.0" gives 3, so level 4 needs a heat pump that reports version 1.0.
int max_level_of(const std::string &version) {
    return version == "1.0" ? 4 : 3;
}

std::string text(double x) {
    return json_convert::repr(x);
}

} // namespace

// _last_update_ts starts at construction, so the first runtime count covers the time since then
// and not the whole reading of the clock.
SGReadyHPController::SGReadyHPController(std::shared_ptr<devices::BaseDevice> device_,
                                         HeatingConfiguration heating_config_,
                                         std::shared_ptr<devices::DynamicElectricityPricing> dyn_pricing_)
    : HPController(std::move(device_), std::move(heating_config_), std::move(dyn_pricing_)),
      _last_update_ts(mono_now()) {
    const std::string version = _sg_ready_version();
    log().info("Heat pump SG-Ready standard version: {} (max level: {}).", version, max_level_of(version));

    if (device->is_initialized()) {
        const auto states = heat_pump().states();
        // When the boost really began is not known here, so its on-time counts from now.
        if (states->sgReadyMode && _device_level() >= 3) {
            _turn_high_time = mono_now();
            log().info("Heat pump was already active at startup (SG-Ready {}). Resuming on-time tracking.",
                       states->sgReadyMode->value);
        }
    }

    _follow_pricing_device();
    // Remembered before the first update(), so that _check_mode_entered() does not take the start
    // for a change of mode. The price evaluation that a change would bring is made right here
    // instead.
    _last_mode = get_opti_mode();
    if (*_last_mode == HPOptimizationMode::OptimizationModeDynamicPricing) {
        if (!dyn_pricing)
            get_dyn_pricing_thing(); // warns: the heat pump stays at level 2
        // An empty sender passes the sender check and evaluates the price directly. While the EMS
        // is not initialized the call does nothing, and _on_ems_initialized_changed() makes up for
        // it.
        _on_price_slot_changed({}, {});
    }
}

// ----- mode ---------------------------------------------------------------------------------------------------------

HPOptimizationMode SGReadyHPController::get_opti_mode() const {
    // No mode at all means PV surplus, while a text that is not recognised means off. The
    // remembered text limits the warning to one per unknown mode; a valid or missing mode clears
    // it, so the same typo is said again if it comes back.
    const auto &mode_text = heating_config.optimizationMode;
    if (!mode_text) {
        _unknown_mode_warned.reset();
        return HPOptimizationMode::OptimizationModePVSurplus;
    }
    if (auto mode = hp_optimization_mode_from_text(*mode_text)) {
        _unknown_mode_warned.reset();
        return *mode;
    }
    // A mode this daemon does not know (a typo, or another device kind's spelling) must not stop the cycle.
    if (_unknown_mode_warned != *mode_text) {
        log().warning("Unknown heat pump optimization mode '{}'. Treating it as OptimizationModeOff.",
                      cut_text(*mode_text));
        _unknown_mode_warned = *mode_text;
    }
    return HPOptimizationMode::OptimizationModeOff;
}

bool SGReadyHPController::is_optimization_enabled() const {
    return get_opti_mode() != HPOptimizationMode::OptimizationModeOff;
}

bool SGReadyHPController::is_pv_optimization_enabled() const {
    return get_opti_mode() == HPOptimizationMode::OptimizationModePVSurplus;
}

// Calls enable() or disable() only where the state differs from what the mode asks for. The
// update() that calls this goes on afterwards, and in off mode it still asks for level 2.
void SGReadyHPController::handle_enabling() {
    if (get_opti_mode() == HPOptimizationMode::OptimizationModeOff) {
        log().debug("Optimization mode is off, disabling controller after setting default value.");
        if (enabled)
            disable();
    } else if (!enabled) {
        enable();
    }
}

// ----- the cycle ----------------------------------------------------------------------------------------------------

void SGReadyHPController::set_inputs(const CycleInputs &inputs) {
    HPController::set_inputs(inputs);
    // The base has taken over the inputs by now, so a dyn_pricing that differs from the device
    // listened to is followed from this cycle on.
    _follow_pricing_device();
}

void SGReadyHPController::update() {
    const double mono = mono_now();
    // Has to come before the level is decided: _dwell_hold() judges by the entry time and the
    // previous level that are set here.
    _follow_shown_level();
    if (const auto shown = device->is_initialized() ? _device_level() : std::nullopt)
        _level_commanded.observe(*shown);
    // A new limit of the grid operator's is a new decision: a level not shown is written again without waiting for the
    // slow pace.
    if (limits.lpc_sg_ready_limit != _level_limit_before)
        _level_commanded.decided_again();
    _level_limit_before = limits.lpc_sg_ready_limit;
    handle_enabling();
    // The monotonic time measures the elapsed seconds, the epoch time tells which local day they
    // belong to.
    _accumulate_runtime(mono, now());

    const HPOptimizationMode mode = get_opti_mode();
    // Runs before the switch below, so that a price evaluated on entering dynamic pricing already
    // sets the level of this cycle.
    _check_mode_entered(mode);
    int desired = static_cast<int>(SGReady::Standard);
    switch (mode) {
    case HPOptimizationMode::OptimizationModeDynamicPricing:
        // A price level lasts until its time is over unless another evaluation renews it. A cheap
        // price seen at 1000 s holds level 3 until 2200 s; without a new slot signal by then the
        // wish falls back to 2.
        if (_dyn_sg_ready_reset_at && mono >= *_dyn_sg_ready_reset_at) {
            _desired_dyn_sg_ready_level = SGReady::Standard;
            _dyn_sg_ready_reset_at.reset();
        }
        desired = static_cast<int>(_desired_dyn_sg_ready_level);
        break;
    case HPOptimizationMode::OptimizationModePVSurplus:
        // request_switch_off() and the fault state lower the wish but leave these times standing.
        // Cleared here, they cannot count towards the on-time of a later boost.
        if (_desired_pv_sg_ready_level < SGReady::Increased) {
            _turn_high_time.reset();
            _sg_ready_level_since.reset();
        }
        desired = static_cast<int>(_desired_pv_sg_ready_level);
        break;
    case HPOptimizationMode::OptimizationModeOff:
        break;
    }
    _apply_level_with_min_dwell(_sgr_within_max_value(desired), mono);
}

// Throws for a level without a hub text. Answers false when the heat pump shows the level and no
// other one is on its way; otherwise the result comes from _level_commanded, which sets the pace
// at which a level not shown is written again.
bool SGReadyHPController::exec_sg_ready_action(int value) {
    if (sg_ready2hubval.find(value) == sg_ready2hubval.end())
        throw TypeError("SG Ready value needs to be one of 1,2,3,4. Provided value: " + std::to_string(value));
    const auto states = heat_pump().states();
    const bool overtakes = _overtakes(value);
    if (states->sgReadyMode && states->sgReadyMode->value == sg_ready2hubval.at(value) && !overtakes)
        return false;
    return _level_commanded.decide(
        value, mono_now(), [&] { return _write_level(value, overtakes); },
        [&] {
            log().warning("{}", CommandedValue<int>::not_shown_text("The heat pump", "sgReadyMode",
                                                                    Json(sg_ready2hubval.at(value)).dump()));
        });
}

// Tells whether `value` must be written even though the heat pump may show it already. Example:
// level 3 was written and is not shown yet, the heat pump still shows 2, and 2 is wanted again.
// Without another write the 3 would land later and stay. The first check covers a higher level
// commanded here, the second any different level the device reports as on its way.
bool SGReadyHPController::_overtakes(int value) const {
    const auto &on_its_way = _level_commanded.value();
    if (on_its_way && !_level_commanded.shown() && *on_its_way > value)
        return true;
    const auto coming = device->is_initialized() ? heat_pump().sg_ready_level_on_its_way() : std::nullopt;
    return coming && static_cast<int>(*coming) != value;
}

// The write itself, without dwell check or pacing; the clean-up calls it directly for that reason.
// True means that a write was handed to the heat pump, not that the level is shown.
bool SGReadyHPController::_write_level(int value, bool even_if_shown) {
    const auto &hub_text = sg_ready2hubval.at(value);
    const auto states = heat_pump().states();
    if (!states->sgReadyMode) {
        log().warning(Code{38}, "SG Ready mode not available for this heat pump.");
        return false;
    }
    if (states->sgReadyMode->value == hub_text && !even_if_shown)
        return false;
    heat_pump().set_sg_ready_state(hub_text);
    return true;
}

// Falls back to "1.1", whose maximum is the lower one, so that level 4 is not asked of a heat pump
// whose version is missing or unknown. A known version clears the remembered one, and an unknown
// version is then said again if it returns.
std::string SGReadyHPController::_sg_ready_version() const {
    if (!device->is_initialized())
        return "1.1";
    const auto &standard = heat_pump().states()->sgReadyStandard;
    if (!standard)
        return "1.1";
    if (standard->value == "1.0" || standard->value == "1.1") {
        _unknown_version_said.reset();
        return standard->value;
    }
    // Read several times a cycle: said once for each unknown version the heat pump reports.
    if (_unknown_version_said != standard->value)
        log().warning(Code{27}, "Unknown SG-Ready standard version '{}'. Assuming 1.1.", cut_text(standard->value));
    _unknown_version_said = standard->value;
    return "1.1";
}

int SGReadyHPController::_max_sg_ready_level() const {
    return max_level_of(_sg_ready_version());
}

// The same clamping as _sgr_within_max_value(), but without log lines or a change to
// _limit_clamp_said, so a step can be tried out before it is decided. A limit of 0 counts as none.
// Example: 4 on version 1.1 becomes 3, and with a limit of 2 it becomes 2.
int SGReadyHPController::_clamped_level(int value) const {
    value = std::min(value, max_level_of(_sg_ready_version()));
    const auto &limit = limits.lpc_sg_ready_limit;
    return limit && *limit != 0 && value > *limit ? *limit : value;
}

int SGReadyHPController::_sgr_within_max_value(int value) const {
    const std::string version = _sg_ready_version();
    const int max_level = max_level_of(version);
    if (value > max_level) {
        log().debug("SG-Ready value {} exceeds version {} maximum {}. Clamping.", value, version, max_level);
        value = max_level;
    }
    // Said when the clamping starts (or the limit changes) and when it ends, not in every cycle it lasts.
    const auto &limit = limits.lpc_sg_ready_limit;
    if (limit && *limit != 0 && value > *limit) {
        if (_limit_clamp_said != *limit)
            log().warning(Code{37}, "Value {} exceeds maximum allowed value {}. Clamping to maximum.", value, *limit);
        _limit_clamp_said = *limit;
        return *limit;
    }
    // Also reached when the limit still stands but the wish itself has dropped to it or below.
    if (_limit_clamp_said)
        log().warning(Code{37}, "Value {} no longer exceeds the maximum allowed value. Clamping ended.", value);
    _limit_clamp_said.reset();
    return value;
}

// Gives the reason why the level may not change yet, or nothing when it may. With no entry time
// known, as before the first written level has been shown, nothing is held.
std::optional<std::string> SGReadyHPController::_dwell_hold(int current, int desired, double mono) const {
    const double min_dwell = heating_config.durationMinDwell;
    const std::optional<double> since_entered =
        _sg_ready_entered_at ? std::optional<double>(mono - *_sg_ready_entered_at) : std::nullopt;
    // The grid operator's limit takes effect at once: a level above it is left whatever the dwell rules say.
    const auto &limit = limits.lpc_sg_ready_limit;
    const bool above_grid_limit = limit && *limit != 0 && current > *limit;
    // Kept at the level it shows, the heat pump leaves none (another level written is on its way, and is overtaken).
    if (above_grid_limit || desired == current || !since_entered || *since_entered >= min_dwell)
        return std::nullopt;
    // At level 2 just the way back is barred. With a minimum dwell of 600 s and level 3 left 200 s
    // ago, 3 is refused but 1 is allowed.
    if (current == static_cast<int>(SGReady::Standard)) {
        // A level just left is not re-entered before it has rested at level 2 long enough.
        if (desired == static_cast<int>(_level_before_current))
            return fmt::format("can't leave SGR≥2 before minimum dwell time {} has elapsed. .", text(*since_entered));
    } else if (!(current >= 3 && desired >= 3)) {
        // Level 1 and the boosts stay for the minimum dwell time; a move between 3 and 4 is free.
        return fmt::format("can't leave SGR {} before minimum dwell time {} has elapsed. .", current,
                           text(*since_entered));
    }
    return std::nullopt;
}

// Answers in advance whether update() could bring the heat pump to `level`, so that the PV wish
// does not run ahead of what can be written.
bool SGReadyHPController::_level_writable_now(int level, double mono) const {
    // Without a level state nothing is ever written: the level moves as it would.
    if (!device->is_initialized() || !heat_pump().states()->sgReadyMode)
        return true;
    const int clamped = _clamped_level(level);
    // A step up that the grid operator's limit would cut is no step.
    if (level > static_cast<int>(_desired_pv_sg_ready_level) && clamped < level)
        return false;
    // Has a value here, because the presence of sgReadyMode was checked above.
    const int current = *_device_level();
    // A clamped level that the heat pump shows already needs no write. With a limit of 2 and level
    // 2 shown, a wish going down from 4 to 3 is therefore let through.
    return clamped == current || !_dwell_hold(current, clamped, mono);
}

void SGReadyHPController::_apply_level_with_min_dwell(int desired, double mono) {
    if (!device->is_initialized() || !heat_pump().states()->sgReadyMode) {
        if (!_no_sg_ready_mode_said)
            log().warning(Code{39},
                          "SG Ready mode not available for this heat pump. Cannot enforce minimum dwell time.");
        _no_sg_ready_mode_said = true;
        return;
    }
    _no_sg_ready_mode_said = false;
    const int current = *_device_level();
    // A level that is shown can still need a write, when another one on its way would replace it.
    if (desired == current && !_overtakes(desired))
        return;
    if (const auto held = _dwell_hold(current, desired, mono)) {
        log().debug("{}", *held);
        return;
    }
    if (!exec_sg_ready_action(desired))
        return;
    // Noted only after a write went out. The dwell time does not start here: _follow_shown_level()
    // starts it once the heat pump shows this level, using the time kept here.
    _written_level = desired;
    _written_at = mono;
}

// Compares the level shown with the one seen last, so further calls within a cycle change nothing.
// Both update() and the surplus handling call it, since either may ask for the dwell state first.
void SGReadyHPController::_follow_shown_level() {
    const auto shown = device->is_initialized() ? _device_level() : std::nullopt;
    if (!shown || shown == _shown_level)
        return;
    // A level the heat pump took without a write of it (the first read, a change by hand) starts no dwell.
    if (_shown_level && shown == _written_level) {
        // A boost at level 4 is remembered as 3, so after a drop from 4 to 2 it is the return to 3
        // that has to wait.
        _level_before_current = static_cast<SGReady>(std::min(*_shown_level, 3));
        // Counted from the write, not from when it was shown: written at 100 s and shown at 103 s,
        // a dwell of 600 s ends at 700 s.
        _sg_ready_entered_at = _written_at;
    }
    _shown_level = shown;
    // Forgotten after any change of the shown level, so that a later change by hand to the same
    // level is not taken for the effect of this write.
    _written_level.reset();
}

// The whole time since the last call is credited to the level shown now and to the current local
// day. With calls at 23:59:50 and 00:00:10 and level 3 shown, the new day starts with 20 s.
void SGReadyHPController::_accumulate_runtime(double mono, double epoch) {
    const std::tm local = local_tm(epoch);
    const std::tuple<int, int, int> today{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
    if (_last_runtime_date != today) {
        _today_high_seconds = 0.0;
        _last_runtime_date = today;
    }
    const double elapsed = mono - _last_update_ts;
    _last_update_ts = mono;
    const auto level = _device_level();
    if (level && *level >= 3)
        _today_high_seconds += elapsed;
}

// Empty means that the heat pump has no sgReadyMode state. A state whose level cannot be told
// counts as level 2, so callers that have checked for the state may dereference the result.
std::optional<int> SGReadyHPController::_device_level() const {
    const auto &hp = heat_pump();
    if (!hp.states()->sgReadyMode)
        return std::nullopt;
    return static_cast<int>(hp.sg_ready_level().value_or(SGReady::Standard));
}

// ----- dynamic pricing ----------------------------------------------------------------------------------------------

std::shared_ptr<devices::DynamicElectricityPricing> SGReadyHPController::get_dyn_pricing_thing() const {
    if (dyn_pricing)
        return dyn_pricing;
    log().warning(Code{61}, "No dynamic electricity pricing thing available.");
    return nullptr;
}

// Needs dyn_pricing to be set; the caller checks that. Empty means no threshold is configured. The
// comparison is strict: at a threshold of 25 ct/kWh a price of 25 is not below. With relative
// prices the deviation from the average is compared instead, so -12 % is below a threshold of -10
// %.
std::optional<bool> SGReadyHPController::is_under_dyn_pricing_threshold() const {
    const auto prices = dyn_pricing->states();
    const double deviation = prices->averageDeviation.value;
    const double price = prices->currentTotalCost.value;
    log().debug("Current deviation: {:f} %", deviation);
    log().debug("Current price: {:f} ct/kWh", price);
    const auto &threshold = heating_config.priceThreshold;
    const bool relative = heating_config.relativePriceEnabled;
    const char *unit = relative ? "%" : "ct/kWh";
    log().debug("Price threshold: {} {}", threshold ? text(*threshold) : std::string("None"), unit);
    if (!threshold) {
        log().error(Code{59}, "Price threshold not found in heating config.");
        return std::nullopt;
    }
    if (relative) {
        const bool below = deviation < *threshold;
        log().debug("Current deviation {} % is {} threshold {} %.", text(deviation), below ? "below" : "above",
                    text(*threshold));
        return below;
    }
    const bool below = price < *threshold;
    log().debug("Current price {} ct/kWh is {} threshold {} ct/kWh.", text(price), below ? "below" : "above",
                text(*threshold));
    return below;
}

// Sets the wish and its end, and leaves the writing to update(). Without a pricing device the
// earlier wish stays until its own time runs out.
void SGReadyHPController::_apply_dyn_pricing_level() {
    log().debug("Updating heatpump SG-Ready level based on dynamic pricing...");
    if (!get_dyn_pricing_thing()) {
        log().warning(Code{66}, "No dynamic pricing available, skipping update.");
        return;
    }
    const auto below = is_under_dyn_pricing_threshold();
    const double mono = mono_now();
    if (!below) {
        // Without a threshold there is nothing to compare: the default level, with no fall-back pending.
        _desired_dyn_sg_ready_level = SGReady::Standard;
        _dyn_sg_ready_reset_at.reset();
    } else if (*below) {
        log().info("Price below threshold: setting SG Ready 3 for 20 minutes.");
        _desired_dyn_sg_ready_level = SGReady::Increased;
        _dyn_sg_ready_reset_at = mono + CHEAP_SLOT_HOLD_S;
    } else {
        log().info("Price above threshold: keeping SG Ready 2 (default) for 15 minutes.");
        _desired_dyn_sg_ready_level = SGReady::Standard;
        _dyn_sg_ready_reset_at = mono + DEFAULT_SLOT_HOLD_S;
    }
}

// Moves the subscription when dyn_pricing points to another device. The old device is disconnected
// first, and the shared pointer kept to it holds it alive until then.
void SGReadyHPController::_follow_pricing_device() {
    if (dyn_pricing == _listened_pricing)
        return;
    if (_listened_pricing) {
        try {
            _listened_pricing->get_signal(PRICE_SLOT_SIGNAL)
                .disconnect(this, &SGReadyHPController::_on_price_slot_changed);
        } catch (const std::exception &) {
            // Never connected: nothing to release.
        }
    }
    _listened_pricing = dyn_pricing;
    // Listened to in every mode, so that a switch to dynamic pricing at run time follows the price slots.
    if (_listened_pricing)
        _listened_pricing->get_signal(PRICE_SLOT_SIGNAL, true)
            .connect(this, &SGReadyHPController::_on_price_slot_changed);
}

void SGReadyHPController::_on_price_slot_changed(const SignalSender &sender, const devices::StateData &) {
    // The slot signal is shared by name among devices: only the pricing device's own slot counts.
    if (sender.has_value()) {
        const auto *from = sender.as<devices::BaseDevice>();
        // Compared by address: a slot signal sent by another device is ignored even if it has the
        // same name.
        if (!_listened_pricing || from != static_cast<const devices::BaseDevice *>(_listened_pricing.get()))
            return;
    }
    if (!ems_initialized()) {
        log().debug("EMS not initialized yet, skipping controller update.");
        return;
    }
    if (get_opti_mode() == HPOptimizationMode::OptimizationModeDynamicPricing)
        _apply_dyn_pricing_level();
}

// Makes up for the evaluation that _on_price_slot_changed() skipped while the EMS was not
// initialized, instead of waiting for the next slot.
void SGReadyHPController::_on_ems_initialized_changed() {
    if (ems_initialized() && get_opti_mode() == HPOptimizationMode::OptimizationModeDynamicPricing)
        _apply_dyn_pricing_level();
}

void SGReadyHPController::_check_mode_entered(HPOptimizationMode mode) {
    // True on the change into dynamic pricing, not while it lasts. _last_mode is updated before
    // the early return, so leaving the mode and coming back counts as entering again.
    const bool entered = mode == HPOptimizationMode::OptimizationModeDynamicPricing && _last_mode != mode;
    _last_mode = mode;
    if (!entered)
        return;
    // Set by the user at run time: the price is evaluated now, not at the next slot.
    if (!dyn_pricing)
        get_dyn_pricing_thing(); // warns: the heat pump stays at level 2
    _on_price_slot_changed({}, {});
}

// ----- PV surplus ---------------------------------------------------------------------------------------------------

double SGReadyHPController::handle_shiftable_power_request_w(double power_mean_for_device_w,
                                                             double power_now_for_device_w) {
    if (get_opti_mode() == HPOptimizationMode::OptimizationModeDynamicPricing)
        return 0.0;
    const double mono = mono_now();
    _follow_shown_level();
    // Capped by the version but not by the grid operator's limit; that one is weighed in
    // _level_writable_now() for the step itself.
    const int target =
        std::min(_compute_target_level(power_mean_for_device_w, power_now_for_device_w), _max_sg_ready_level());
    const int prev = static_cast<int>(_desired_pv_sg_ready_level);
    int level = prev;
    // A step is taken only when this cycle's update can write it (the dwell rules and the grid operator's limit
    // allow it): the boost's minimum on-time and the power change the manager is told count from that write.
    if (target > prev) {
        if (!_level_writable_now(prev + 1, mono)) {
            log().debug("Surplus {:.0f} W: SG-Ready {} cannot be written yet; the step up waits.",
                        power_mean_for_device_w, prev + 1);
            return 0.0;
        }
        // One level per call: with a target of 4 and a wish of 2 this call gives 3, and a later
        // one gives 4 if the surplus is still there.
        level = prev + 1;
        _sg_ready_level_since = mono;
        log().debug("Surplus {:.0f} W → stepping up to SG-Ready {}.", power_mean_for_device_w, level);
    } else if (target < prev) {
        // A boost holds for its minimum on-time, counted from the last step.
        if (_sg_ready_level_since && mono - *_sg_ready_level_since < heating_config.durationMinAfterTurnOn)
            return 0.0;
        // Held back by the dwell rules too. The wish then stays where it is, so it does not part
        // from what the heat pump is doing.
        if (!_level_writable_now(prev - 1, mono))
            return 0.0;
        level = prev - 1;
        // Going from 4 to 3 starts the minimum on-time anew; at level 2 there is no boost left to
        // time.
        if (level > 2)
            _sg_ready_level_since = mono;
        else
            _sg_ready_level_since.reset();
        log().debug("Surplus {:.0f} W → stepping down to SG-Ready {}.", power_mean_for_device_w, level);
    }
    _desired_pv_sg_ready_level = static_cast<SGReady>(level);

    const auto power = current_power();
    if (prev < 3 && level >= 3) {
        _turn_high_time = mono;
        log().info("Surplus {:.0f} W ≥ threshold {:.0f} W → heat pump high (SG-Ready {}).", power_mean_for_device_w,
                   heating_config.pvSurplusThreshold, level);
        // The expected rise in draw, at least 0. With meanSgr3 at 2000 W and a draw of 600 W it is
        // 1400 W; at 2300 W it is 0. A step between 3 and 4 is answered with 0.
        return power ? std::max(0.0, heating_config.meanSgr3 - *power) : 0.0;
    }
    if (prev >= 3 && level < 3) {
        const std::string reason = _has_exceeded_daily_runtime()
                                       ? std::string("Max daily runtime reached")
                                       : fmt::format("Surplus {} W below threshold, min runtime elapsed",
                                                     round_to_int(power_mean_for_device_w));
        log().info("{} → heat pump to default (SG-Ready 2).", reason);
        // The expected drop, at most 0: with meanSgr2 at 500 W and a draw of 1900 W it is -1400 W.
        return power ? std::min(0.0, heating_config.meanSgr2 - *power) : 0.0;
    }
    return 0.0;
}

int SGReadyHPController::_compute_target_level(double power_mean_w, double power_now_w) const {
    if (_has_exceeded_daily_runtime())
        return 2;
    // A boost is not begun unless a full minimum on-time still fits into the day, while one
    // already running may go on until the maximum is reached. With a maximum of 7200 s and a
    // minimum of 1800 s, none starts from 5400 s on.
    if (_device_level().value_or(2) < 3 && _would_exceed_daily_runtime())
        return 2;
    const double threshold = heating_config.pvSurplusThreshold;
    // The offer counts the heat pump's own draw only above its level-2 power; add that back.
    const double mean = power_mean_w + heating_config.meanSgr2;
    const double now_w = power_now_w + heating_config.meanSgr2;
    // The mean and the present offer must agree. With a threshold of 2000 W and meanSgr2 at 500 W,
    // offers of 1600 W and 1200 W become 2100 W and 1700 W; that is neither above nor below, so
    // the present wish is kept and a short dip or peak moves nothing.
    const bool above = mean >= threshold && now_w >= threshold;
    const bool below = mean < threshold && now_w < threshold;
    const double high = _pv_surplus_threshold_high();
    const bool above_high = _max_sg_ready_level() >= 4 && mean >= high && now_w >= high;
    if (above_high)
        return 4;
    if (above)
        return 3;
    if (below)
        return 2;
    return static_cast<int>(_desired_pv_sg_ready_level);
}

double SGReadyHPController::_pv_surplus_threshold_high() const {
    // Without the cap, level 4 could ask for more surplus than the heat pump can draw. A threshold
    // of 2000 W gives 3000 W, or 2500 W where that is the maximum power.
    return std::min(1.5 * heating_config.pvSurplusThreshold, heating_config.max_electrical_power_w());
}

bool SGReadyHPController::_has_exceeded_daily_runtime() const {
    const auto &max_total = heating_config.durationMaxTotal;
    return max_total && _today_high_seconds >= *max_total;
}

bool SGReadyHPController::_would_exceed_daily_runtime() const {
    const auto &max_total = heating_config.durationMaxTotal;
    return max_total && _today_high_seconds + heating_config.durationMinAfterTurnOn >= *max_total;
}

// True as soon as another minimum on-time no longer fits, which can be while a running boost is
// still let go on by _compute_target_level().
bool SGReadyHPController::daily_runtime_exceeded() const {
    if (!is_pv_optimization_enabled())
        return false;
    return _would_exceed_daily_runtime() || _has_exceeded_daily_runtime();
}

// Not the plain opposite of device_can_be_switched_down(): at level 2 or below, or without a known
// boost start, both are false. With a minimum of 600 s, 599 s is still blocked and 600 s can be
// switched down.
bool SGReadyHPController::switch_down_blocked() const {
    const auto level = _device_level();
    if (!level || *level <= 2 || !_turn_high_time)
        return false;
    return mono_now() - *_turn_high_time < heating_config.durationMinAfterTurnOn;
}

bool SGReadyHPController::device_can_be_switched_down() {
    const auto level = _device_level();
    if (!level || *level <= 2 || !_turn_high_time)
        return false;
    return mono_now() - *_turn_high_time >= heating_config.durationMinAfterTurnOn;
}

// Lowers the wish and writes nothing. True means the request was taken; the level itself changes
// in a later update(), still subject to the dwell rules.
bool SGReadyHPController::request_switch_off() {
    if (!device_can_be_switched_down())
        return false;
    log().info("Turning heat pump to default (SG Ready 2 – switching to default).");
    _desired_pv_sg_ready_level = SGReady::Standard;
    return true;
}

// Drops the wish without regard to the boost's minimum on-time, but the write in update() still
// keeps to the minimum dwell time.
void SGReadyHPController::set_device_pv_surplus_fault_state() {
    _desired_pv_sg_ready_level = SGReady::Standard;
    log().error(Code{99},
                "NTP is not connected. Setting heat pump SG-Ready levels to default to avoid overloading the grid.");
}

double SGReadyHPController::available_power_for_system() const {
    const auto level = _device_level();
    if (!level || *level <= 2)
        return 0.0;
    const auto power = current_power();
    if (!power)
        return 0.0;
    // What a return to level 2 would set free: a draw of 1900 W with meanSgr2 at 500 W gives 1400
    // W. _compute_target_level() adds meanSgr2 back to the offer for the same reason.
    return std::max(0.0, *power - heating_config.meanSgr2);
}

std::optional<double> SGReadyHPController::current_power() const {
    const auto &power = heat_pump().states()->currentPower;
    return power ? std::optional<double>(power->value) : std::nullopt;
}

// ----- clean-up -----------------------------------------------------------------------------------------------------

void SGReadyHPController::_disconnect_signals() {
    HPController::_disconnect_signals();
    const auto thing = get_dyn_pricing_thing();
    // The device listened to and the current dyn_pricing can differ if the latter was exchanged
    // after the last _follow_pricing_device(). Where they are the same device, it is gone through
    // twice.
    for (const auto &pricing : {_listened_pricing, thing}) {
        if (!pricing)
            continue;
        try {
            pricing->get_signal(PRICE_SLOT_SIGNAL).disconnect(this, &SGReadyHPController::_on_price_slot_changed);
        } catch (const std::exception &) {
            // Never connected: nothing to release.
        }
    }
    _listened_pricing.reset();
}

void SGReadyHPController::_reset_device_on_cleanup() {
    const int hand_back = static_cast<int>(SGReady::Standard);
    if (_keep_limit_hold && device->is_initialized()) {
        const auto level = _device_level();
        const auto &limit = limits.lpc_sg_ready_limit;
        // Left alone only when both the level shown and the limit are below 2. If the heat pump is
        // at 1 but the limit no longer asks for it, level 2 is handed back as usual.
        if (level && *level < hand_back && limit && *limit < hand_back) {
            log().info("The heat pump is left at \"{}\": the grid operator's limit holds it there while a car charges "
                       "on into the next pass.",
                       sg_ready2hubval.at(*level));
            // Records the device, its level state and the hub's text for level 2, since the
            // hand-back is not made in this clean-up.
            park_left_held_down(LeftHeldDown{device->hub_thing_id, heat_pump().states()->sgReadyMode->stateTypeId,
                                             Json(sg_ready2hubval.at(hand_back)), class_name()});
            return;
        }
    }
    // The hand-back is made whatever was written before.
    _write_level(hand_back);
}

} // namespace quellis::controllers

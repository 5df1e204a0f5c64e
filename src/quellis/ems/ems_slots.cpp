// EMS: slots, periods, the slot-change signal and the per-slot energy log.
//
// Slots are local date-times: a period is 24 wall-clock hours from its start, laid out as 96 quarter hours, and the
// current index is the wall-clock distance from the period start. Across a DST change the list keeps the skipped
// quarter hours (spring) or holds the repeated hour once (autumn); the index then jumps or falls back.
#include "quellis/ems/ems.hpp"

#include "quellis/hub_plugin_interface/quellis_state.hpp"

#include <fmt/format.h>

namespace quellis {

namespace {

constexpr double SLOT_INDEX_STEP_S = 15 * 60;

// Seconds of the wall-clock reading of a date-time, counted as if the local clock never changed its offset;
// the difference of two of them is their wall-clock distance.
double wall_clock_seconds(DateTime dt) {
    dt.utc_offset_s = 0;
    dt.fold = 0;
    return dt.timestamp();
}

std::string slot_list_text(const std::vector<DateTime> &slots) {
    std::string out = "[";
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (i)
            out += ", ";
        out += slots[i].isoformat();
    }
    return out + "]";
}

} // namespace

std::string EnergyLogEntry::to_string() const {
    return fmt::format("{{'pv_excess': {}}}", pv_excess.to_string());
}

void EMS::_set_new_period(const DateTime &start) {
    current_period_start = start;
    current_period_end = start.add_days(1);
}

std::vector<DateTime> EMS::_gen_timestamps(const DateTime &start, int duration, int len_intervals) const {
    if (len_intervals <= 0)
        throw ValueError(fmt::format("Interval length must be positive, got {} minutes", len_intervals));
    const int count = duration * (60 / len_intervals);
    std::vector<DateTime> out;
    out.reserve(count > 0 ? static_cast<std::size_t>(count) : 0);
    for (int i = 0; i < count; ++i)
        out.push_back(start.add_seconds(static_cast<double>(len_intervals) * 60.0 * i));
    return out;
}

std::vector<DateTime> EMS::_gen_slots(const DateTime &start_time) const {
    return _gen_timestamps(start_time, 24, slot_length / 60);
}

void EMS::_set_slots(std::vector<DateTime> new_slots) {
    _log.debug("Setting new slots: {}", slot_list_text(new_slots));
    slots = std::move(new_slots);
    if (use_case_pv())
        for (const auto &slot : slots)
            energy_logs[slot] = EnergyLogEntry{};
    // Only the current slot's entry is ever read; keep the previous period for inspection and drop what is older,
    // so that a daemon running for months does not collect 96 entries a day without end.
    if (!slots.empty())
        energy_logs.erase(energy_logs.begin(), energy_logs.lower_bound(slots.front().add_days(-1)));
    _current_slot = _get_current_slot();
}

long EMS::_get_current_slot_idx() const {
    const double distance_s = wall_clock_seconds(DateTime::now()) - wall_clock_seconds(current_period_start);
    return static_cast<long>(truncate_to_int(distance_s / SLOT_INDEX_STEP_S));
}

std::optional<DateTime> EMS::_get_current_slot() {
    const long idx = _get_current_slot_idx();
    if (idx < 0 || idx >= static_cast<long>(slots.size()))
        return std::nullopt;
    return slots[static_cast<std::size_t>(idx)];
}

std::optional<DateTime> EMS::_get_previous_slot() {
    const long idx = _get_current_slot_idx() - 1;
    if (idx < 0 || idx >= static_cast<long>(slots.size()))
        return std::nullopt;
    return slots[static_cast<std::size_t>(idx)];
}

std::optional<DateTime> EMS::_get_next_slot() {
    const long idx = _get_current_slot_idx() + 1;
    if (idx >= static_cast<long>(slots.size())) {
        _log.warning(Code{22}, "End of period reached");
        return std::nullopt;
    }
    if (idx < 0)
        return std::nullopt;
    return slots[static_cast<std::size_t>(idx)];
}

void EMS::_check_slot_changed() {
    const auto current = _get_current_slot();
    if (!current) {
        // The clock stands outside the period (set back, or the period ran out before the daily rescheduling):
        // a new period from the current slot puts it right.
        if (!slots.empty() && !_should_trigger_rescheduling) {
            _log.warning("Current time {} lies outside the period {} until {}. Triggering rescheduling.",
                         DateTime::now().isoformat(), current_period_start.isoformat(), current_period_end.isoformat());
            if (quellis_state_handler)
                _trigger_rescheduling();
            else
                _should_trigger_rescheduling = true;
        }
        return;
    }
    if (_current_slot != current) {
        _log.debug("Sending signal slot_changed");
        signals::slot_changed.send();
        _current_slot = current;
    }
}

void EMS::_write_energy_logs() {
    const auto slot = _get_current_slot();
    if (!slot || energy_logs.empty())
        return;
    double excess = 0;
    try {
        excess = get_solar_excess();
    } catch (const Error &e) {
        // The energy log only feeds diagnostics; a missing grid meter must not end the pass.
        if (!_energy_log_failing)
            _log.warning("Energy log skipped: {}", e.what());
        _energy_log_failing = true;
        return;
    }
    _energy_log_failing = false;
    energy_logs[*slot].pv_excess.add(excess);
}

} // namespace quellis

// EMS: slots and periods through the slot clock (slot_clock.hpp), the slot-change signal and the per-slot energy log.
// The slot questions are asked at the local time of the process clock.
#include "quellis/ems/ems.hpp"

#include "quellis/hub_plugin_interface/quellis_state.hpp"

#include <fmt/format.h>

namespace quellis {

namespace {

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
    _slot_clock.set_period(start);
}

std::vector<DateTime> EMS::_gen_timestamps(const DateTime &start, int duration, int len_intervals) const {
    return SlotClock::timestamps(start, duration, len_intervals);
}

std::vector<DateTime> EMS::_gen_slots(const DateTime &start_time) const {
    return _slot_clock.slots_from(start_time);
}

void EMS::_set_slots(std::vector<DateTime> new_slots) {
    _log.debug("Setting new slots: {}", slot_list_text(new_slots));
    if (use_case_pv())
        for (const auto &slot : new_slots)
            _energy_logs[slot] = EnergyLogEntry{};
    // Only the current slot's entry is ever read; keep the previous period for inspection and drop what is older,
    // so that a daemon running for months does not collect 96 entries a day without end.
    if (!new_slots.empty())
        _energy_logs.erase(_energy_logs.begin(), _energy_logs.lower_bound(new_slots.front().add_days(-1)));
    _slot_clock.set_slots(std::move(new_slots), DateTime::now());
}

long EMS::_get_current_slot_idx() const {
    return _slot_clock.index_at(DateTime::now());
}

std::optional<DateTime> EMS::_get_current_slot() const {
    return _slot_clock.slot(_get_current_slot_idx());
}

std::optional<DateTime> EMS::_get_previous_slot() const {
    return _slot_clock.slot(_get_current_slot_idx() - 1);
}

std::optional<DateTime> EMS::_get_next_slot() const {
    const long idx = _get_current_slot_idx() + 1;
    if (idx >= static_cast<long>(_slot_clock.slots().size())) {
        _log.warning(Code{22}, "End of period reached");
        return std::nullopt;
    }
    return _slot_clock.slot(idx);
}

void EMS::_check_slot_changed() {
    const DateTime now = DateTime::now();
    switch (_slot_clock.check(now)) {
    case SlotClock::Change::UNCHANGED:
        return;
    case SlotClock::Change::OUTSIDE_PERIOD:
        // The clock stands outside the period (set back, or the period ran out before the daily rescheduling):
        // a new period from the current slot puts it right.
        if (!_rescheduling.requested()) {
            _log.warning("Current time {} lies outside the period {} until {}. Triggering rescheduling.",
                         now.isoformat(), _slot_clock.period_start().isoformat(), _slot_clock.period_end().isoformat());
            if (_quellis_state_handler)
                _trigger_rescheduling();
            else
                _rescheduling.request();
        }
        return;
    case SlotClock::Change::CHANGED:
        _log.debug("Sending signal slot_changed");
        signals::slot_changed.send();
        return;
    }
}

void EMS::_write_energy_logs() {
    const auto slot = _get_current_slot();
    if (!slot || _energy_logs.empty())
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
    _energy_logs[*slot].pv_excess.add(excess);
}

} // namespace quellis

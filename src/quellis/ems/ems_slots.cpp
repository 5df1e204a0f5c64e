// EMS: Slots, periods and energy logs.
// STUB: every function here throws "not implemented" until its implementation lands.
#include "quellis/ems/ems.hpp"

namespace quellis {

void EMS::_set_new_period(const DateTime &) {
    throw Error("EMS::_set_new_period: not implemented");
} // STUB
void EMS::_set_slots(std::vector<DateTime>) {
    throw Error("EMS::_set_slots: not implemented");
} // STUB
void EMS::_check_slot_changed() {
    throw Error("EMS::_check_slot_changed: not implemented");
} // STUB
long EMS::_get_current_slot_idx() const {
    throw Error("EMS::_get_current_slot_idx: not implemented");
} // STUB
void EMS::_write_energy_logs() {
    throw Error("EMS::_write_energy_logs: not implemented");
} // STUB
std::optional<DateTime> EMS::_get_current_slot() {
    throw Error("EMS::_get_current_slot: not implemented");
} // STUB
std::optional<DateTime> EMS::_get_previous_slot() {
    throw Error("EMS::_get_previous_slot: not implemented");
} // STUB
std::optional<DateTime> EMS::_get_next_slot() {
    throw Error("EMS::_get_next_slot: not implemented");
} // STUB
std::vector<DateTime> EMS::_gen_timestamps(const DateTime &, int, int) const {
    throw Error("EMS::_gen_timestamps: not implemented");
} // STUB
std::vector<DateTime> EMS::_gen_slots(const DateTime &) const {
    throw Error("EMS::_gen_slots: not implemented");
} // STUB
std::string EnergyLogEntry::to_string() const {
    throw Error("EnergyLogEntry::to_string: not implemented");
} // STUB

} // namespace quellis

// EMS: Rescheduling clocks and triggers, the optimisation run and the schedules.
// STUB: every function here throws "not implemented" until its implementation lands.
#include "quellis/ems/ems.hpp"

namespace quellis {

bool EMS::_needs_cloud_optimizer() {
    throw Error("EMS::_needs_cloud_optimizer: not implemented");
} // STUB
void EMS::_reschedule() {
    throw Error("EMS::_reschedule: not implemented");
} // STUB
void EMS::_trigger_rescheduling() {
    throw Error("EMS::_trigger_rescheduling: not implemented");
} // STUB
bool EMS::_is_time_to_reschedule() {
    throw Error("EMS::_is_time_to_reschedule: not implemented");
} // STUB
std::string EMS::ts2string(double) {
    throw Error("EMS::ts2string: not implemented");
} // STUB
void EMS::_run_optimizer() {
    throw Error("EMS::_run_optimizer: not implemented");
} // STUB
void EMS::_update_schedules() {
    throw Error("EMS::_update_schedules: not implemented");
} // STUB
std::shared_ptr<Schedule> EMS::_make_hp_schedule() const {
    throw Error("EMS::_make_hp_schedule: not implemented");
} // STUB
std::shared_ptr<Schedule> EMS::_make_cp_schedule() {
    throw Error("EMS::_make_cp_schedule: not implemented");
} // STUB

} // namespace quellis

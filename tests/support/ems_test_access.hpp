#pragma once
// The one door through which tests set an EMS's private state up for a single step, instead of running whole
// cycles to get there. Reads go through the EMS's own accessors.
#include "quellis/ems/ems.hpp"
#include "quellis/hub_plugin_interface/charging_session_config_handler.hpp"
#include "quellis/hub_plugin_interface/quellis_state.hpp"

#include <memory>
#include <string>
#include <vector>

namespace quellis::testing {

struct EmsTestAccess {
    // The enabled use cases the EMS noted (at initialisation in a real pass).
    static std::vector<std::string> &use_cases(EMS &ems) { return ems._use_cases; }
    // The published-state handler (made at initialisation in a real pass).
    static std::unique_ptr<QuellisStateHandler> &quellis_state_handler(EMS &ems) { return ems._quellis_state_handler; }
    // The charging-session handler (made at initialisation in a real pass).
    static std::unique_ptr<ChargingSessionConfigHandler> &charging_session_config(EMS &ems) {
        return ems._charging_session_config;
    }
    // Epoch s after which the next cycle reports its health; 0: at once.
    static double &next_health_report_time(EMS &ems) { return ems._next_health_report_time; }
    // The cycle durations the health report averages.
    static MeanAggregator &loop_duration_monitor(EMS &ems) { return ems._loop_duration_monitor; }
};

} // namespace quellis::testing

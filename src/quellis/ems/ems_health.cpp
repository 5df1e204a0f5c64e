// EMS: the health report every 300 s (charging session, mean cycle duration) and the check whether the battery
// discharges into the grid, from the hub's power logs of the last two and a half minutes: minute by minute where the
// hub stamps its samples, by the means where it does not. Both only log; a hub error or a malformed power log is
// reported as a warning and the check is skipped, never ending the pass.
#include "quellis/ems/ems.hpp"

#include "hubkit/hub_client.hpp"
#include "quellis/controllers/cp_controller.hpp"
#include "quellis/hub_plugin_interface/tervalon_energy_config_handler.hpp"
#include "quellis/platform/whole_numbers.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <map>
#include <numeric>

namespace quellis {

namespace {

constexpr double POWER_LOG_WINDOW_S = 150;
constexpr double HIGH_MEAN_LOOP_DURATION_S = 1;

double mean_of(const std::vector<double> &values) {
    return std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
}

} // namespace

void EMS::_health_report() {
    const double t = now();
    if (t <= _next_health_report_time)
        return;
    _next_health_report_time = t + health_report_interval;

    if (use_case_charging()) {
        if (!get_cp()) {
            _log.warning(Code{16}, "No charging point found.");
            return;
        }
        auto *cp_controller = get_cp_controller();
        if (!cp_controller) {
            _log.warning(Code{85}, "No CP controller found.");
            return;
        }
        if (auto *cp_ctrl = dynamic_cast<controllers::CPController *>(cp_controller))
            cp_ctrl->report_running_session();
    }

    const double mean_loop_duration = _loop_duration_monitor.mean();
    _log.info("Mean Loop Duration: {:.2f} seconds", mean_loop_duration);
    if (mean_loop_duration > HIGH_MEAN_LOOP_DURATION_S)
        _log.warning(Code{17}, "Loop duration is high: {:.2f} seconds", mean_loop_duration);

    check_battery_grid_discharge();
}

void EMS::check_battery_grid_discharge() {
    // An id that names no thing (empty, all-zero, braces only) is no battery and no meter, as at start-up.
    const auto battery_id = configured_thing_id(tervalon_config->battery_config().batteryThingId);
    if (!battery_id)
        return;
    const auto ntp_id = configured_thing_id(tervalon_config->root_meter_id);

    std::vector<std::string> thing_ids{*battery_id};
    if (ntp_id)
        thing_ids.push_back(*ntp_id);
    Json answer;
    try {
        answer = _hubrpc->get_thing_power_logs(thing_ids, now() - POWER_LOG_WINDOW_S, std::nullopt, "SampleRate1Min");
    } catch (const std::exception &e) {
        _log.warning("Battery grid discharge check skipped: power logs not available: {}", e.what());
        return;
    }

    // The samples per thing and, where the hub stamps them, per minute: a discharge then counts only against a
    // feed-in of the same minute. A hub that sends no time stamps leaves only the means to compare.
    std::vector<double> battery_powers, ntp_powers;
    std::map<long long, double> battery_at, ntp_at;
    bool all_stamped = true;
    int malformed = 0;
    const Json *entries =
        answer.is_object() && answer.contains("thingPowerLogEntries") ? &answer.at("thingPowerLogEntries") : nullptr;
    if (entries && !entries->is_null() && !entries->is_array()) {
        _log.warning("Battery grid discharge check skipped: thingPowerLogEntries is not a list");
        return;
    }
    if (entries && entries->is_array()) {
        for (const auto &entry : *entries) {
            if (!entry.is_object() || !entry.contains("thingId") || !entry.at("thingId").is_string() ||
                !entry.contains("currentPower") || !entry.at("currentPower").is_number()) {
                ++malformed;
                continue;
            }
            const auto &id = entry.at("thingId").get_ref<const std::string &>();
            const bool is_battery = id == *battery_id;
            const bool is_ntp = ntp_id && id == *ntp_id;
            if (!is_battery && !is_ntp)
                continue;
            const double power = entry.at("currentPower").get<double>();
            const auto stamp = entry.find("timestamp");
            // A time stamp beyond every whole number is no time: the entry counts as one without.
            const auto minute = stamp != entry.end() && stamp->is_number()
                                    ? checked_int64(std::floor(stamp->get<double>()))
                                    : std::nullopt;
            const bool stamped = minute.has_value();
            all_stamped = all_stamped && stamped;
            if (is_battery) {
                battery_powers.push_back(power);
                if (stamped)
                    battery_at[*minute] = power;
            }
            if (is_ntp) {
                ntp_powers.push_back(power);
                if (stamped)
                    ntp_at[*minute] = power;
            }
        }
    }
    if (malformed > 0)
        _log.warning("Skipped {} malformed power log entries", malformed);

    if (battery_powers.empty()) {
        _log.warning(Code{54}, "Battery logs are empty");
        return;
    }
    const double battery_mean = mean_of(battery_powers);
    if (ntp_powers.empty()) {
        _log.warning(Code{55}, "ntp powerlogs are empty");
        return;
    }
    const double ntp_mean = mean_of(ntp_powers);
    bool discharging_into_grid = false;
    if (all_stamped) {
        // What went from the battery into the grid: per minute the smaller of the discharge and the feed-in, over
        // the minutes logged for both. A battery that covers the load in one minute and a household that feeds in
        // the next make both means negative, yet nothing of the battery went into the grid.
        std::vector<double> into_grid;
        for (const auto &[minute, battery_w] : battery_at)
            if (auto ntp = ntp_at.find(minute); ntp != ntp_at.end())
                into_grid.push_back(std::max(0.0, std::min(-battery_w, -ntp->second)));
        discharging_into_grid = !into_grid.empty() && mean_of(into_grid) > W_LIMIT_2MIN;
    } else {
        discharging_into_grid = battery_mean < -W_LIMIT_2MIN && ntp_mean < -W_LIMIT_2MIN;
    }
    if (discharging_into_grid)
        _log.error(
            Code{17},
            "Battery is discharging into the grid! Battery production in last 2 minutes: {} W, NTP surplus: {} W",
            float_text(battery_mean), float_text(ntp_mean));
}

} // namespace quellis

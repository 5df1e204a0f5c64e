// EMS: reaction to configuration changes. The configuration handler stamps each kind of record when it changes;
// once per cycle the EMS logs the change, does what the kind needs (charging: evaluate it and hand it to the
// charge point controller; PV: drop the cached PV forecasts), asks for a rescheduling once initialised and clears
// the stamp.
#include "quellis/ems/ems.hpp"

#include "quellis/controllers/cp_controller.hpp"
#include "quellis/hub_plugin_interface/tervalon_energy_config_handler.hpp"
#include "quellis/platform/json_convert.hpp"

#include <filesystem>
#include <system_error>

namespace quellis {

namespace {

constexpr const char *PV_FORECAST_CACHE_PREFIX = "pv_forecast_cached_";
constexpr const char *PV_FORECAST_CACHE_SUFFIX = ".json";

std::string heating_configs_text(const KeyedConfigs<HeatingConfiguration> &configs) {
    std::string out = "{";
    bool first = true;
    for (const auto &[id, config] : configs) {
        if (!first)
            out += ", ";
        first = false;
        json_convert::repr_text(out, id);
        out += ": " + json_convert::repr(config);
    }
    return out + "}";
}

bool is_pv_forecast_cache_file(const std::string &name) {
    const std::string prefix = PV_FORECAST_CACHE_PREFIX, suffix = PV_FORECAST_CACHE_SUFFIX;
    return name.size() >= prefix.size() + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

} // namespace

void EMS::_delete_cached_pv_forecasts() {
    namespace fs = std::filesystem;
    try {
        std::vector<fs::path> files;
        for (const auto &entry : fs::directory_iterator(_options.pv_forecast_cache_dir))
            if (is_pv_forecast_cache_file(entry.path().filename().string()))
                files.push_back(entry.path());
        for (const auto &file : files)
            if (!fs::remove(file)) // gone meanwhile
                throw fs::filesystem_error("File vanished before it was deleted", file,
                                           std::make_error_code(std::errc::no_such_file_or_directory));
        _log.debug("Deleted cached pv forecasts");
    } catch (const std::exception &e) {
        _log.warning(Code{18}, "Failed to delete cached PV forecasts");
        _log.debug("{}", e.what());
    }
}

void EMS::_check_configs_changed() {
    auto &config = *tervalon_config;
    if (config.heating_last_changed > 0) {
        _log.info("Heating config changed.");
        _log.debug("New config:");
        _log.debug("{}", heating_configs_text(config.heating_configs));
        if (initialized())
            _trigger_rescheduling();
        config.heating_last_changed = 0;
    }
    if (config.charging_last_changed > 0) {
        _log.info("Charging config changed.");
        _log.debug("New config:");
        _log.debug("{}", json_convert::repr(config.charging_config()));
        _eval_charging_config();
        auto *cp_controller = get_cp_controller();
        if (!cp_controller) {
            // Controllers are only built at start-up, so none will appear later in this pass: warn once per
            // change rather than on every cycle, and go on with the other kinds.
            _log.warning(Code{92}, "No CP controller found.");
        } else {
            // The first reading of a pass is no new request where the controller was built with it: the charge point
            // is switched off in the first cycle only where charging does not go on in it, so that a car that charges
            // as the daemon starts is not switched off and on again.
            if (auto *cp_ctrl = dynamic_cast<controllers::CPController *>(cp_controller)) {
                if (!initialized() && cp_ctrl->charging_config == config.charging_config())
                    cp_ctrl->switch_off_unless_charging_goes_on();
                else
                    cp_ctrl->apply_config(config.charging_config());
            }
            if (initialized())
                _trigger_rescheduling();
        }
        config.charging_last_changed = 0;
    }
    if (config.pv_last_changed > 0) {
        _log.info("PV config changed.");
        _log.debug("New config:");
        _log.debug("{}", json_convert::repr(config.pv_configs));
        _delete_cached_pv_forecasts();
        // A run under way may still write a forecast made for the old configuration.
        if (rescheduling_pending())
            _pv_config_changed_during_run = true;
        if (initialized())
            _trigger_rescheduling();
        config.pv_last_changed = 0;
    }
    if (config.battery_last_changed > 0) {
        _log.info("Battery config changed.");
        _log.debug("New config:");
        _log.debug("{}", json_convert::repr(config.battery_config()));
        if (initialized())
            _trigger_rescheduling();
        config.battery_last_changed = 0;
    }
}

} // namespace quellis

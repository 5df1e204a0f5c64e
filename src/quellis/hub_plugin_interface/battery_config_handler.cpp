/*
 * Holds the hub's battery record and changes it in two ways. The single-value setters go through
 * _set_member, which reads, changes and writes in one call. set_data only merges into the record
 * last read, and nothing reaches the hub until write_battery_config; call that before any
 * single-value setter, whose fresh read drops merged changes not yet written. Without a record,
 * changes and writes end in a warning.
 */
#include "quellis/hub_plugin_interface/battery_config_handler.hpp"

#include "quellis/errors.hpp"
#include "quellis/hub_plugin_interface/charging_session_config_handler.hpp"
#include "quellis/logging_helpers.hpp"

namespace quellis {

namespace {
Logger &battery_config_log() {
    return get_logger("quellis.hub_plugin_interface");
}
} // namespace

BatteryConfigHandler::BatteryConfigHandler(hubkit::HubClient &hubrpc) : hubrpc(hubrpc) {
    read_battery_config();
}

void BatteryConfigHandler::read_battery_config() {
    // Asked before the reset, so a call that throws leaves the earlier record in place.
    Json answer = hubrpc.get_battery_configs();
    // The record is only ever what this read found: a configuration deleted on the hub must not be written back.
    data_raw.reset();
    if (!answer.is_object())
        return;
    auto it = answer.find("batteryConfigurations");
    if (it == answer.end() || !it->is_array())
        return;
    if (it->size() > 1)
        battery_config_log().warning(Code{14},
                                     "Multiple battery configurations setup in the hub. Using first configuration. "
                                     "Multiple batteries are not supported.");
    if (it->empty())
        return;
    const Json &first = it->front();
    // The reset has already happened, so no record is held after this throw.
    if (!first.is_object())
        throw TypeError("The hub's battery configuration is not a JSON object");
    data_raw = first;
}

void BatteryConfigHandler::set_data(const Json &data) {
    if (!data_raw) {
        battery_config_log().warning(
            "No battery configuration read from the hub. Ignoring the battery configuration update.");
        return;
    }
    // The merge is one level deep: {"b": {"c": 1, "d": 2}} updated with {"b": {"c": 5}} keeps no
    // "d".
    merge_record(*data_raw, data);
}

void BatteryConfigHandler::write_battery_config() {
    if (!data_raw) {
        battery_config_log().warning("No battery configuration read from the hub. Nothing to write.");
        return;
    }
    Json params = Json::object();
    params["batteryConfiguration"] = *data_raw;
    hubrpc.set_battery_config(params);
}

// The assignment replaces the member, or adds it when the record has none, so a misspelt name
// would create a new member.
void BatteryConfigHandler::_set_member(const std::string &member, const Json &value) {
    read_battery_config();
    if (!data_raw) {
        // The battery controller calls the setters without checking; a hub without a battery
        // configuration gets nothing rather than a record invented here.
        battery_config_log().warning("No battery configuration found in the hub. Cannot set '{}'.", member);
        return;
    }
    (*data_raw)[member] = value;
    write_battery_config();
}

void BatteryConfigHandler::set_charge_once(bool value) {
    _set_member("chargeOnce", value);
}
void BatteryConfigHandler::set_avoid_zero_feed_in_active(bool value) {
    _set_member("avoidZeroFeedInActive", value);
}
void BatteryConfigHandler::set_avoid_zero_feed_in_enabled(bool value) {
    _set_member("avoidZeroFeedInEnabled", value);
}
void BatteryConfigHandler::set_optimization_enabled(bool value) {
    _set_member("optimizationEnabled", value);
}
void BatteryConfigHandler::set_price_threshold(double value) {
    _set_member("priceThreshold", value);
}

} // namespace quellis

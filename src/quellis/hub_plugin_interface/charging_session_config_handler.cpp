#include "quellis/hub_plugin_interface/charging_session_config_handler.hpp"

#include "quellis/errors.hpp"

namespace quellis {

void merge_record(Json &record, const Json &data) {
    if (!record.is_object() || !data.is_object())
        throw TypeError("A configuration record and its update must both be JSON objects");
    // ordered_json keeps an existing member's position on assignment and appends a new one.
    for (auto it = data.begin(); it != data.end(); ++it)
        record[it.key()] = it.value();
}

ChargingSessionConfigHandler::ChargingSessionConfigHandler(hubkit::HubClient &hubrpc) : hubrpc(hubrpc) {
    read_charging_session();
}

void ChargingSessionConfigHandler::read_charging_session() {
    // Read as the repeated read it is: an answer the same as the last one is not parsed again.
    const hubkit::Answer shared = hubrpc.read(hubkit::Read::charging_sessions);
    const Json &answer = *shared;
    Json record = Json::object();
    auto it = answer.is_object() ? answer.find("chargingSessionConfigurations") : answer.end();
    if (answer.is_object() && it != answer.end() && it->is_array() && !it->empty()) {
        if (!it->front().is_object())
            throw TypeError("The hub's charging session record is not a JSON object");
        record = it->front();
    }
    data_raw = std::move(record);
}

void ChargingSessionConfigHandler::set_data(const Json &data) {
    merge_record(data_raw, data);
    merge_record(_changes, data);
}

void ChargingSessionConfigHandler::write_charging_session() {
    // What the hub holds now, so an edit made there since the last read is not overwritten.
    read_charging_session();
    merge_record(data_raw, _changes);
    Json params = Json::object();
    params["chargingSessionConfiguration"] = data_raw;
    try {
        hubrpc.set_charging_session(params);
    } catch (const hubkit::RequestRefusedError &e) {
        if (_refusals.due("set_charging_session"))
            get_logger("quellis.hub_plugin_interface")
                .warning("The hub refused the charging session record: {}. Written again in the next cycle.",
                         e.hub_message());
        return;
    }
    _refusals.clear("set_charging_session");
    _changes = Json::object();
}

} // namespace quellis

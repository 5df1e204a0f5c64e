#pragma once
// Mirrors the hub's charging-session record: read once, then the session's payload is merged in and the
// whole record written back, so members the daemon does not model go back exactly as they were read.
#include "hubkit/hub_client.hpp"
#include "quellis/platform/json.hpp"

namespace quellis {

class ChargingSessionConfigHandler {
public:
    explicit ChargingSessionConfigHandler(hubkit::HubClient &hubrpc);

    // Takes the first element of the hub's "chargingSessionConfigurations" list as the record.
    // An absent, null or empty list leaves the record as it is.
    void read_charging_session();
    // Merges a payload object: members already in the record keep their place, new ones are appended.
    void set_data(const Json &data);
    void write_charging_session();

    hubkit::HubClient &hubrpc;
    // The hub's record; an empty object when the hub had none, so a session can still be written.
    Json data_raw = Json::object();
};

// Copies every member of `data` into `record`: existing members keep their position, new ones follow.
// Both must be objects (TypeError otherwise).
void merge_record(Json &record, const Json &data);

} // namespace quellis

#pragma once
// Mirrors the hub's charging-session record. The session's payloads are merged in and the whole record written
// back; every write starts from the record as the hub holds it at that moment, so members the daemon does not
// set (also ones edited on the hub since an earlier write) go back exactly as the hub has them.
#include "hubkit/hub_client.hpp"
#include "quellis/logging_helpers.hpp"
#include "quellis/platform/json.hpp"

namespace quellis {

class ChargingSessionConfigHandler {
public:
    explicit ChargingSessionConfigHandler(hubkit::HubClient &hubrpc);

    // Takes the first element of the hub's "chargingSessionConfigurations" list as the record; an absent, null
    // or empty list leaves an empty record.
    void read_charging_session();
    // Merges a payload object: members already in the record keep their place, new ones are appended. The
    // members are kept as the daemon's changes until the next write.
    void set_data(const Json &data);
    // Reads the hub's record afresh, applies the changes set since the last write and writes the whole record. A
    // record the hub refuses is a WARNING with the hub's message (at most one a minute while the hub keeps refusing
    // it); the changes are kept for the next write. A failure of the connection reaches the caller.
    void write_charging_session();

    hubkit::HubClient &hubrpc;
    // The hub's record as last read, with the changes since merged in; an empty object when the hub has none, so
    // a session can still be written.
    Json data_raw = Json::object();

private:
    // The members set through set_data since the last successful write, with their latest values.
    Json _changes = Json::object();
    ThrottledWarnings _refusals;
};

// Copies every member of `data` into `record`: existing members keep their position, new ones follow.
// Both must be objects (TypeError otherwise).
void merge_record(Json &record, const Json &data);

} // namespace quellis

#pragma once
// Writes single members of the hub's battery configuration: every setter reads the configuration afresh,
// changes its one member and writes the whole object back, so it never writes a record older than the
// read just before the write.
#include "hubkit/hub_client.hpp"
#include "quellis/platform/json.hpp"

#include <optional>
#include <string>

namespace quellis {

class BatteryConfigHandler {
public:
    explicit BatteryConfigHandler(hubkit::HubClient &hubrpc);

    // Takes the first element of "batteryConfigurations"; an absent or empty list leaves no record.
    void read_battery_config();
    void set_data(const Json &data);
    void write_battery_config();

    void set_charge_once(bool value);
    void set_avoid_zero_feed_in_active(bool value);
    void set_avoid_zero_feed_in_enabled(bool value);
    void set_optimization_enabled(bool value);
    void set_price_threshold(double value);

    hubkit::HubClient &hubrpc;
    // None while the last read found no battery configuration.
    std::optional<Json> data_raw;

private:
    void _set_member(const std::string &member, const Json &value);
};

} // namespace quellis

#pragma once
// The client of the cloud optimisation service. The EMS builds one at its construction and keeps it for its life.
// The client holds what an optimisation run needs: the configuration records the EMS hands over, the request
// records, the period's slots, the PV and demand forecasts and the service's last answer.
//
// Every request to the optimisation service goes through POST, which adds the base URL, HTTP basic authentication
// (only when both a user and a password are set), a time-out and a memo cache of recent successful answers. A failed
// request is logged and yields none; it is never cached, so the next identical request asks the service again.
//
//   Plenopt plenopt(base_url, user, password, 900, ems, false, "test_forecast_file.csv");
//   plenopt.set_forecast_start(start);
//   plenopt.gen_slots();                                // the EMS's slots of the period
//   auto texts = plenopt.slots_forecast();              // "2026-03-29T01:45:00+00:00", ...
//   std::optional<Json> answer = plenopt.POST(PlenoptUrls::SG_PV_OPTIMIZED, body);
#include "quellis/configurations.hpp"
#include "quellis/optimizer/answer_records.hpp"
#include "quellis/optimizer/ems_instance.hpp"
#include "quellis/optimizer/request_records.hpp"
#include "quellis/platform/datetime.hpp"
#include "quellis/platform/http_client.hpp"
#include "quellis/platform/json.hpp"

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quellis {
class TervalonEnergyConfigHandler;
}

namespace quellis::optimizer {

// The public PV forecast service's base URL when no other is set; like the optimisation service's, an https URL
// ending in "/" (the real address is configured per installation).
inline constexpr const char *DEFAULT_PV_FORECAST_BASE_URL = "https://pv-forecast.quellis.invalid/";

// The optimisation service's endpoint paths, relative to its base URL (which ends in "/").
enum class PlenoptUrls {
    SG_PV_OPTIMIZED,                // the optimisation request
    EXPECTED_PV_PEAK,               // the fallback PV forecast, one request per PV system
    FLOOR_HEATING,                  // not requested
    STANDARD_ELECTRIC_LOAD_PROFILE, // the electric demand forecast
    LEGACY_PV_OPTIMIZED,            // not requested
};
// The path text: "api/hems-pv/v1/sg-pv-optimized/", ...
std::string_view value(PlenoptUrls url);

// How the client reaches the services, beyond its constructor's arguments.
struct PlenoptSettings {
    std::string pv_forecast_base_url = DEFAULT_PV_FORECAST_BASE_URL;
    // The HTTP client; null: one on libcurl.
    std::shared_ptr<HttpClient> http{};
    double post_timeout_s = 20; // towards the optimisation service
    double get_timeout_s = 20;
    double pv_forecast_timeout_s = 4; // towards the public PV forecast service
};

class Plenopt {
public:
    static constexpr std::size_t POST_CACHE_SIZE = 32;

    // Sends nothing. `user` and `password` may be absent; authentication is used only when both are there.
    Plenopt(std::string base_url, std::optional<std::string> user, std::optional<std::string> password, int slot_length,
            EmsInstance &ems_instance, bool test_forecast, std::string test_forecast_file,
            PlenoptSettings settings = {});
    Plenopt(const Plenopt &) = delete;
    Plenopt &operator=(const Plenopt &) = delete;

    // ----- configuration handed over by the EMS -----------------------------------------------------------------
    // Keeps the heat pump's configuration (none without a heat pump). With one, the house type (without its
    // "HouseType" prefix) and the floor heating area go into the records; without one the area becomes 1.
    void set_heating_conf(const std::optional<HeatingConfiguration> &heating_conf);
    void set_charging_conf(const ChargingConfiguration &charging_conf);
    // The hub's PV configuration entries (a JSON list); TypeError for anything else.
    void set_photovoltaic_confs(const Json &configs);

    // ----- slots and time stamps ---------------------------------------------------------------------------------
    // From `start` (included) to `duration` hours later (excluded), `len_intervals` minutes apart in wall-clock
    // time; duration × (60 / len_intervals, whole) entries. ValueError for an interval that is not positive.
    static std::vector<DateTime> gen_timestamps(const DateTime &start, int duration = 24, int len_intervals = 60);
    // Takes over the EMS's slots of the period. Error when no forecast start is set.
    void gen_slots();
    // 24 hourly date-times from the full hour at or before the forecast start, and the same a calendar day
    // earlier. Error when no forecast start is set.
    void gen_slots_weather();
    // The slots as slot time stamp texts / as epoch seconds, computed anew at each call.
    std::vector<std::string> slots_forecast() const;
    std::vector<double> slots_forecast_ts() const;
    void set_forecast_start(const DateTime &start) { schedule_start = start; }
    // The current offset of local time from UTC in seconds, east positive: the zone's summer offset while summer
    // time is in force, else its standard offset.
    static int get_utc_offset();
    // Whether any PV configuration is held.
    bool _needs_pv_forecast() const { return !photovoltaic_confs.empty(); }

    // ----- the optimisation service ------------------------------------------------------------------------------
    // POSTs `data` unchanged to the base URL followed by `endpoint`. Returns the answer read as JSON, or none when
    // the request failed (no connection, time-out, a status of 400 or above, a body that is not JSON), which is
    // logged. Never throws. A successful answer is remembered for one slot length: the same endpoint, body and
    // debug switch within that time give it again without a request and without a log line (at most 32 answers,
    // the least recently used goes first).
    std::optional<Json> POST(std::string_view endpoint, const std::string &data, bool debug = true);
    std::optional<Json> POST(PlenoptUrls endpoint, const std::string &data, bool debug = true) {
        return POST(value(endpoint), data, debug);
    }
    // GETs the base URL followed by `endpoint`. None (logged) for a status of 400 or above or a body that is not
    // JSON; HttpConnectionError when no answer arrives.
    std::optional<Json> GET(std::string_view endpoint);

    // Whether both a user and a password are set (the password itself is not readable).
    bool has_credentials() const;
    const std::optional<std::string> &user() const { return _user; }
    const PlenoptSettings &settings() const { return _settings; }

    // ----- state ---------------------------------------------------------------------------------------------------
    EmsInstance &ems_instance;
    const std::string base_url;
    Numbers thermal_demand{};
    std::optional<DateTime> schedule_start{};
    Numbers e_demand{};
    const int slot_length;
    std::vector<DateTime> slots_forecast_dt{};
    std::vector<DateTime> slots_history{};
    std::vector<DateTime> slots_forecast_weather{};
    std::vector<DateTime> slots_history_weather{};
    HouseConf house{};
    FloorHeatingConf floor_heating_conf{house};
    PVConf pv_conf{};
    std::vector<PhotovoltaicConf> photovoltaic_confs{};
    NtpConf ntp_conf{};
    ElectricDemandConf e_demand_conf{};
    HeatpumpConf hp_conf{};
    CpConf cp_conf{};
    bool use_cached_pv_forecast = true;
    std::int64_t last_optimized_ts = 0; // epoch s of the last optimisation run
    // The EMS's configuration handler, set before each run; not owned.
    const TervalonEnergyConfigHandler *tervalon_config = nullptr;
    std::optional<HeatingConfiguration> heating_conf{};
    std::optional<ChargingConfiguration> charging_conf{};
    bool dump_opti_data = true;
    const bool test_forecast;
    const std::string test_forecast_file;
    // The last optimisation request, the last expected-peak request and the last answer (none after a failure).
    std::optional<PVOptConf> opti_conf{};
    std::optional<PVForecastConf> pv_forecast_conf{};
    std::optional<SgPvOptimizedResponse> opti_out{};

    // Answers held by the memo cache now (expired ones included until they are looked up or pushed out).
    std::size_t _post_cache_entries() const { return _post_cache.size(); }

private:
    struct CachedAnswer {
        std::string endpoint;
        std::string data;
        bool debug;
        Json answer;
        double stored_s; // monotonic
    };

    std::optional<BasicAuth> _auth() const;
    void _require_schedule_start() const;

    std::optional<std::string> _user;
    std::optional<std::string> _password;
    PlenoptSettings _settings;
    std::shared_ptr<HttpClient> _http;
    // Most recently used first.
    std::list<CachedAnswer> _post_cache;
};

} // namespace quellis::optimizer

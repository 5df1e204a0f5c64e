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
//   plenopt.tervalon_config = &handler;                 // before each run
//   plenopt.set_forecast_start(start);
//   plenopt.update_all();                               // forecasts, request, answer
//   auto currents = plenopt.gen_cp_schedule();          // (slot, A) pairs of the charge point's plan
//
// One run (update_all) takes over the EMS's slots, obtains the PV forecast (test file, public PV forecast service,
// or the optimisation service's expected-peak fallback) and publishes it on forecast_changed, obtains the demand
// forecast, fills the request records and posts the request. Its files (the PV forecast cache, the debug copies of
// the request and of the schedules) live in the private state directory of PlenoptSettings::files_dir, written
// through write_state_file.
//
// A run's requests may wait on another thread than the one the client lives on. The run is then made in three
// parts: begin_run on the client's thread takes over the slots and copies everything the run reads into a client of
// the run's own; that copy's run() sends the requests on any one thread, touching nothing but itself; end_run on
// the client's thread takes the results, the memo cache and the files' state back and publishes the forecast.
// Between the two the client itself stays as the last run left it (the forecast provider reads it meanwhile).
//
//   auto run = plenopt.begin_run();
//   ... on a worker: run->run(stop_token); ...
//   plenopt.end_run(*run);                              // also after run() failed: what it did is kept
//
// Every answer is bounded before it is read (HttpRequest::max_answer_bytes, MAX_ANSWER_NESTING); an answer enters
// the memo cache or the PV forecast cache only once it passed the checks of its reader, PV forecasts beyond the
// installed peak included. The passwords and URL credentials the client is given are registered as log secrets
// (add_log_secret), so no log line shows them.
#include "quellis/configurations.hpp"
#include "quellis/optimizer/answer_records.hpp"
#include "quellis/optimizer/ems_instance.hpp"
#include "quellis/optimizer/request_records.hpp"
#include "quellis/platform/datetime.hpp"
#include "quellis/platform/http_client.hpp"
#include "quellis/platform/json.hpp"

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace quellis {
class TervalonEnergyConfigHandler;
struct Forecast;
} // namespace quellis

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
    // The private state directory of the client's files; empty: no file is written and no cache is read.
    std::string files_dir{};
    // How log lines name the public PV forecast service, and the source labels of the published forecast.
    std::string pv_forecast_name = "PV forecast service";
    std::string public_forecast_source = "pv_forecast_service";
    std::string fallback_forecast_source = "tervalon_expected_peak";
};

// (slot start, charging current in A) and (slot start, SG-Ready level) per slot of the answer.
using CpSchedule = std::vector<std::pair<DateTime, double>>;
using SgReadySchedule = std::vector<std::pair<DateTime, std::int64_t>>;

class Plenopt {
public:
    static constexpr std::size_t POST_CACHE_SIZE = 32;

    // Sends nothing. `user` and `password` may be absent; authentication is used only when both are there.
    Plenopt(std::string base_url, std::optional<std::string> user, std::optional<std::string> password, int slot_length,
            EmsInstance &ems_instance, bool test_forecast, std::string test_forecast_file,
            PlenoptSettings settings = {});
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
    // How a caller reads an answer: throws when it cannot use it.
    using AnswerCheck = std::function<void(const Json &)>;
    // POSTs `data` unchanged to the base URL followed by `endpoint`. Returns the answer read as JSON, or none when
    // the request failed (no connection, time-out, a status other than 2xx, an answer larger than
    // MAX_ANSWER_BYTES, nested deeper than MAX_ANSWER_NESTING or not JSON), which is logged. Never throws (but for
    // HttpTransferStopped). A successful answer that also passes `check` is remembered for one slot length: the
    // same endpoint, body and debug switch within that time give it again without a request and without a log line
    // (at most 32 answers, the least recently used goes first). An answer that fails `check` is returned as it is,
    // for its caller to fail on, and not remembered.
    std::optional<Json> POST(std::string_view endpoint, const std::string &data, bool debug = true,
                             const AnswerCheck &check = {});
    std::optional<Json> POST(PlenoptUrls endpoint, const std::string &data, bool debug = true,
                             const AnswerCheck &check = {}) {
        return POST(value(endpoint), data, debug, check);
    }
    // GETs the base URL followed by `endpoint`. None (logged) for a status other than 2xx or an answer that cannot be
    // read as JSON; HttpConnectionError when no answer arrives.
    std::optional<Json> GET(std::string_view endpoint);

    // ----- one optimisation run ------------------------------------------------------------------------------------
    // The refresh: slots, weather slots, PV forecast, thermal demand, demand slots, demand forecast, request
    // records, request. Catches nothing: an error ends the run and reaches the caller (last_optimized_ts unchanged).
    // begin_run, run and end_run in a row.
    void update_all();
    // The first part of a run, on the client's thread: takes over the slots (errors reach the caller) and returns
    // a client of the run's own with everything the run reads, the memo cache included.
    std::unique_ptr<Plenopt> begin_run();
    // The run's requests, on the copy begin_run made, on any one thread: PV forecast, thermal demand, demand slots,
    // demand forecast, request records, request. It reads nothing outside the copy and publishes nothing (end_run
    // does). Errors reach the caller; a stop request ends it with HttpTransferStopped.
    void run(std::stop_token stop = {});
    // The last part, on the client's thread: takes over what the run did (also when it failed or stopped), and
    // publishes the PV forecast it obtained.
    void end_run(Plenopt &done);
    // The longest a run can take by the time-outs of the requests it may make, s, with a few seconds for its own work:
    // the public PV forecast per PV system (none from the test file), the expected-peak fallback per PV system, the
    // demand forecast (none from the test file) and the optimisation. A run that lasts longer waits on something
    // without a time-out (a file that does not answer).
    double longest_run_s() const;
    // Fills the five request records from the slots, forecasts and configuration and builds a new opti_conf.
    // Warnings 30/31 for a heat pump power or thermal energy that is not above 0, 32 for a charging deadline before
    // the second slot. With the charging use case: Error without tervalon_config or with fewer than two slots,
    // ValueError for an end time that is not three ':'-separated parts with a whole hour and minute.
    void prepare_confs();
    // Writes the debug copies of the request (a failed write is a warning), posts it and keeps the answer in
    // opti_out (none after a failed request). PreconditionError before prepare_confs.
    void update_optimization();
    // The heat pump's thermal demand is not forecast: it stays empty.
    void update_thermal_demand() {}

    // ----- demand forecast -----------------------------------------------------------------------------------------
    // The demand per slot (kW), from the test file in test mode, else from the standard-load-profile service. Error
    // for no answer, TypeError for an answer that is no object of numbers, ValueError for a forecast whose length
    // is not the number of slots; e_demand is then unchanged.
    void update_electric_demand();
    // Reads the test forecast file (rows of local time stamp, PV kW, demand kW; only the time of day counts) into
    // pv_conf.forecast and e_demand, the rows at or after now first, then the earlier ones. Error for a file that
    // cannot be read, ValueError for a bad row or, once slots are laid out, a row count other than their number;
    // nothing changes then.
    void _load_test_forecast_from_file();

    // ----- PV forecast -----------------------------------------------------------------------------------------------
    // The PV forecast of the slots into pv_conf.forecast (96 zeros without PV systems, no request, nothing
    // published): from the test file or the public service; after any failure of those warnings 34 and 35 and the
    // expected-peak fallback, whose errors reach the caller. The forecast is then published on forecast_changed; a
    // failed publication is logged as an error and changes nothing else.
    void update_pv_forecast();
    // The public service's forecast per PV system (from its cache file while that covers the period), each
    // interpolated onto the slots (its first and last values held 4 h beyond its ends) and summed. Errors reach the
    // caller; pv_conf.forecast is then unchanged.
    void update_pv_forecast_foresol();
    // One GET of the public service's estimate: base URL, "estimate/", then latitude, longitude, tilt, the azimuth
    // (whole degrees, less 180) and kWp, "/"-separated. HttpConnectionError without an answer, HttpStatusError for a
    // status of 400 or above.
    HttpResponse fetch_foresol(Number lat, Number lon, Number tilt, double azimuth, Number kwp);
    // The expected-peak forecast of the optimisation service, one request per PV system, each answer times the
    // system's kWp, summed by slot. Error for a failed request or an answer that is no object of numbers, one value
    // per slot; pv_conf.forecast is then unchanged.
    void update_pv_forecast_qelt();
    // The published form of pv_conf.forecast: (slot epoch seconds, kW) pairs.
    Forecast published_forecast(const std::string &source) const;

    // ----- schedules from the answer -------------------------------------------------------------------------------
    // The charge point's plan as charging currents: empty without the charging use case or without a plan; else each
    // slot's power, clamped to [0, cp_max_power], over (phases × 0.23 kW/A) with the phases the charge point reported
    // (its largest phase count when it reports 0). Error without an answer, a configuration handler or any phase;
    // ValueError for a plan that is not one value per slot of the period in its order (a time stamp that is no slot
    // text, another length, another order) or holds a power beyond the plausible. Written as a CSV debug copy.
    CpSchedule gen_cp_schedule();
    // The phases gen_cp_schedule reckons the currents over: the configuration handler's phase count, else the charge
    // point's largest; 0 without either.
    int cp_schedule_phases() const;
    // The heat pump's plan as SG-Ready levels (0 gives 2, any other value its whole part). Errors as above.
    SgReadySchedule gen_sg_ready_schedule();

    // Files in files_dir.
    static constexpr const char *OPTI_PV_DATA_FILE = "last_quellis_opti_pv_data.json";
    static constexpr const char *OPTI_HEATDEMAND_DATA_FILE = "last_quellis_opti_heatdemand_data.json";
    static constexpr const char *OPTI_EDEMAND_DATA_FILE = "last_quellis_opti_edemand_data.json";
    static constexpr const char *CP_SCHEDULE_FILE = "last_quellis_cp_schedule.csv";
    static constexpr const char *SG_READY_SCHEDULE_FILE = "last_quellis_sg_ready_schedule.csv";
    // "pv_forecast_cached_<index>.json", one per PV system.
    static std::string pv_forecast_cache_file(std::size_t index);
    // Whether `name` is one of these files (a PV forecast cache of any index): the names the daemon writes into its
    // state directory, and no other.
    static bool is_state_file(std::string_view name);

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
    // A run's copy of the client (begin_run).
    Plenopt(const Plenopt &) = default;

    // What prepare_confs reads of the EMS and its configuration handler.
    struct ChargingInputs {
        double cp_max_power;
        double cp_min_power;
        double charging_energy_needed;
        std::string end_time;
    };
    struct RunInputs {
        bool use_case_charging = false;
        std::optional<ChargingInputs> charging; // none without a configuration handler
    };
    // The run's inputs as they are now.
    RunInputs _current_inputs() const;
    // Sends forecast_changed with the PV forecast labelled `source`; a failure is logged.
    void _publish(const std::string &source);
    // The answer's text read as JSON within the bounds; HttpAnswerRefused beyond them.
    Json _read_answer(const HttpResponse &response, const std::string &url) const;
    // Throws unless the public service's answer for `conf` holds watts at readable times, each within what the
    // installation can produce.
    void _check_public_pv_forecast(const PvForecast &answer, const PhotovoltaicConf &conf) const;
    // Registers the passwords and URL credentials as log secrets.
    void _register_secrets() const;

    struct CachedAnswer {
        std::string endpoint;
        std::string data;
        bool debug;
        Json answer;
        double stored_s; // monotonic
    };

    std::optional<BasicAuth> _auth() const;
    void _require_schedule_start() const;
    HttpClient &_client();
    // Writes a file of files_dir; a failure is a warning (the run goes on without it). No directory: nothing.
    void _write_file(const std::string &name, const std::string &content) const;
    // The (slot, value) pairs of a part ("chargepoint", "heatpump") of an optimisation answer: none when the part's
    // lists are both empty, else exactly the period's slots in order, each with a value in its range (a charge point
    // power within the plausible power, an SG-Ready level from 0 to 4). ValueError (or the reader's error) otherwise.
    std::vector<std::pair<DateTime, double>> _plan(const Json &answer, std::string_view part) const;
    // _plan of the last answer; Error without one.
    std::vector<std::pair<DateTime, double>> _answer_pairs(std::string_view part) const;
    // ValueError unless `kw` is a demand a household can have (0 to the plausible power); `where` names it.
    static void _require_demand_kw(double kw, const std::string &where);
    // ValueError unless `values` has one entry per slot.
    void _require_one_per_slot(std::size_t values, const char *what) const;

    std::optional<std::string> _user;
    std::optional<std::string> _password;
    PlenoptSettings _settings;
    std::shared_ptr<HttpClient> _http;
    // Most recently used first.
    std::list<CachedAnswer> _post_cache;
    // Set in a run's copy: what the run reads of the EMS and the configuration (none: read them when needed), the
    // stop token of its requests, and the source of the PV forecast it obtained, which end_run publishes.
    std::optional<RunInputs> _run_inputs;
    std::stop_token _stop;
    bool _defer_publication = false;
    std::optional<std::string> _publish_source;
};

} // namespace quellis::optimizer

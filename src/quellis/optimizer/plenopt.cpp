/*
 * Holds the configuration, slot lists and credentials of an optimisation run and carries its JSON
 * requests to the service. The setters and slot methods copy what they are given; gen_slots and
 * gen_slots_weather need schedule_start set first. POST looks through a list of recent answers,
 * then sends with the help of _client and _auth, reads the reply through _read_answer and stores
 * it if the caller's check accepts it. GET sends and reads the same way but stores nothing. They
 * differ when no reply arrives: POST returns none, GET lets the exception out.
 */
#include "quellis/optimizer/plenopt.hpp"

#include "hubkit/hub_link.hpp"
#include "quellis/ems/slot_clock.hpp"
#include "quellis/errors.hpp"
#include "quellis/helpers.hpp"
#include "quellis/logging_helpers.hpp"
#include "quellis/optimizer/slot_time.hpp"
#include "quellis/platform/clock.hpp"
#include "quellis/platform/json_convert.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

namespace quellis::optimizer {

namespace {

Logger &plenopt_log() {
    return get_logger("quellis.optimizer");
}

// Removes the word wherever it stands, not just at the front: "HouseTypeA" gives "A", and a text
// without it comes back unchanged.
std::string without_house_type_prefix(std::string text) {
    constexpr std::string_view PREFIX = "HouseType";
    for (auto pos = text.find(PREFIX); pos != std::string::npos; pos = text.find(PREFIX, pos))
        text.erase(pos, PREFIX.size());
    return text;
}

} // namespace

std::string_view value(PlenoptUrls url) {
    switch (url) {
    case PlenoptUrls::SG_PV_OPTIMIZED:
        return "api/hems-pv/v1/sg-pv-optimized/";
    case PlenoptUrls::EXPECTED_PV_PEAK:
        return "api/forecast/v1/pv/expected-peak";
    case PlenoptUrls::FLOOR_HEATING:
        return "api/forecast/v1/heating/floor-heating";
    case PlenoptUrls::STANDARD_ELECTRIC_LOAD_PROFILE:
        return "api/forecast/v1/electric/standard-load-profile";
    case PlenoptUrls::LEGACY_PV_OPTIMIZED:
        return "api/hems-pv/v1/pv-optimized/";
    }
    // Reached only by a number cast to the enum that matches none of its enumerators.
    throw ValueError("Unknown optimizer endpoint");
}

// The EMS is held by reference and must outlive the client. _http is initialised from _settings,
// which works because _settings is declared before it; a null HTTP client stays null until _client
// is first called.
Plenopt::Plenopt(std::string base_url_, std::optional<std::string> user, std::optional<std::string> password,
                 int slot_length_, EmsInstance &ems_instance_, bool test_forecast_, std::string test_forecast_file_,
                 PlenoptSettings settings)
    : ems_instance(ems_instance_), base_url(std::move(base_url_)), slot_length(slot_length_),
      test_forecast(test_forecast_), test_forecast_file(std::move(test_forecast_file_)), _user(std::move(user)),
      _password(std::move(password)), _settings(std::move(settings)), _http(_settings.http) {
    _register_secrets();
}

void Plenopt::_register_secrets() const {
    if (_password)
        for (const auto &form : hubkit::password_forms(_user, *_password))
            add_log_secret(form);
    // Both base URLs may carry a user and password of their own, apart from the constructor's, so
    // their forms are registered too.
    for (const std::string *url : {&base_url, &_settings.pv_forecast_base_url})
        if (auto credentials = url_credentials(*url))
            for (const auto &form : hubkit::password_forms(credentials->user, credentials->password))
                add_log_secret(form);
}

// ----- configuration ---------------------------------------------------------------------------------------------

void Plenopt::set_heating_conf(const std::optional<HeatingConfiguration> &conf) {
    heating_conf = conf;
    plenopt_log().debug("Heating config:\n {}", conf ? json_convert::repr(*conf) : std::string("None"));
    if (conf) {
        house.house_type = without_house_type_prefix(conf->houseType);
        // Without a configuration only the area is reset; the house type keeps the value it had.
        floor_heating_conf.set_area(conf->floorHeatingArea);
    } else {
        floor_heating_conf.set_area(1);
    }
}

void Plenopt::set_charging_conf(const ChargingConfiguration &conf) {
    plenopt_log().debug("Charging config:\n {}", json_convert::repr(conf));
    charging_conf = conf;
}

void Plenopt::set_photovoltaic_confs(const Json &configs) {
    // The check comes before the assignment, so a refused value leaves the held list as it was. An
    // empty list is accepted and means that no PV forecast is needed.
    if (!configs.is_array())
        json_convert::fail("PV configurations", "a list", configs);
    plenopt_log().debug("Photovoltaic configs:\n {}", json_convert::repr(configs));
    photovoltaic_confs.assign(configs.begin(), configs.end());
}

// ----- slots and time stamps -------------------------------------------------------------------------------------

std::vector<DateTime> Plenopt::gen_timestamps(const DateTime &start, int duration, int len_intervals) {
    return SlotClock::timestamps(start, duration, len_intervals);
}

void Plenopt::_require_schedule_start() const {
    if (!schedule_start)
        throw Error("Schedule start time must be set before generating timestamps.");
}

void Plenopt::gen_slots() {
    _require_schedule_start();
    // A copy, because the EMS replaces its own list at each rescheduling. The history list gets
    // the same slots, not those of the day before as in gen_slots_weather.
    slots_forecast_dt = ems_instance.slots();
    slots_history = slots_forecast_dt;
}

void Plenopt::gen_slots_weather() {
    _require_schedule_start();
    // A start of 14:37 gives 14:00. Both lists are built in locals first, so an exception while
    // making either leaves the members unchanged.
    const DateTime hour = round_time(schedule_start, 3600, "down");
    auto forecast = gen_timestamps(hour, 24, 60);
    auto history = gen_timestamps(hour.add_days(-1), 24, 60);
    slots_forecast_weather = std::move(forecast);
    slots_history_weather = std::move(history);
}

std::vector<std::string> Plenopt::slots_forecast() const {
    std::vector<std::string> out;
    out.reserve(slots_forecast_dt.size());
    for (const auto &slot : slots_forecast_dt)
        out.push_back(slot_text(slot));
    return out;
}

std::vector<double> Plenopt::slots_forecast_ts() const {
    std::vector<double> out;
    out.reserve(slots_forecast_dt.size());
    for (const auto &slot : slots_forecast_dt)
        out.push_back(slot_epoch(slot));
    return out;
}

int Plenopt::get_utc_offset() {
    // The offset is that of the present moment, not of schedule_start, so it can differ from the
    // slots' offset when the clocks change in between.
    return static_cast<int>(utc_offset_s(process_clock().now()));
}

// ----- HTTP --------------------------------------------------------------------------------------------------------

HttpClient &Plenopt::_client() {
    // Made at the first request. A copy of this client taken afterwards shares the HTTP client
    // through the pointer; one taken before makes its own.
    if (!_http)
        _http = make_http_client();
    return *_http;
}

bool Plenopt::has_credentials() const {
    return _user && !_user->empty() && _password && !_password->empty();
}

std::optional<BasicAuth> Plenopt::_auth() const {
    // Without a user or without a password there is nothing to authenticate with: no Authorization header.
    if (!has_credentials())
        return std::nullopt;
    return BasicAuth{*_user, *_password};
}

Json Plenopt::_read_answer(const HttpResponse &response, const std::string &url) const {
    return read_json_answer(response.body, redact_url(url));
}

std::optional<Json> Plenopt::POST(std::string_view endpoint, const std::string &data, bool debug,
                                  const AnswerCheck &check) {
    // Taken once, before sending, and also stored with the answer, so an answer's age counts from
    // the request and not from its arrival. The clock is monotonic, so setting the wall clock does
    // not stretch or cut that age.
    const double now_s = process_clock().monotonic();
    for (auto it = _post_cache.begin(); it != _post_cache.end(); ++it) {
        // The body is compared as text, so the same JSON with other spacing or member order is a
        // different request.
        if (it->endpoint != endpoint || it->debug != debug || it->data != data)
            continue;
        // An answer is good for one slot: a later request of the same period asks the service again.
        if (now_s - it->stored_s >= slot_length) {
            // Erasing makes `it` invalid, so the loop must end here. Nothing is missed: answers
            // are stored only after a failed lookup, so there is at most one entry per key.
            _post_cache.erase(it);
            break;
        }
        // Moves the entry to the front without copying it, which keeps the list in order of use
        // for the eviction below. The check is not run again on a remembered answer.
        _post_cache.splice(_post_cache.begin(), _post_cache, it);
        return _post_cache.front().answer;
    }

    const std::string url = base_url + std::string(endpoint);
    // Declared outside the try block so that the handler can still look at the status and body.
    std::optional<HttpResponse> response;
    try {
        if (debug) {
            plenopt_log().debug("HTTP POST URL:  {}", redact_url(url));
            plenopt_log().debug("data:\n{}", data);
        }
        response = _client().send(HttpRequest{.method = "POST",
                                              .url = url,
                                              .body = data,
                                              .timeout_s = _settings.post_timeout_s,
                                              .auth = _auth(),
                                              .stop = _stop});
        // The status is tested before parsing, so an error page is reported by its status and not
        // as bad JSON.
        raise_for_status(*response, url);
        Json answer = _read_answer(*response, url);
        bool usable = true;
        if (check) {
            try {
                check(answer);
            } catch (const std::exception &) {
                // The caller fails on it with its own error; asking again may give a usable answer.
                usable = false;
            }
        }
        if (usable) {
            // Making room first keeps the list at 32 entries at most. The back is the entry unused
            // for longest.
            if (_post_cache.size() >= POST_CACHE_SIZE)
                _post_cache.pop_back();
            _post_cache.push_front(CachedAnswer{std::string(endpoint), data, debug, answer, now_s});
        }
        // Also reached when the check refused the answer, so a returned value is no sign that it
        // passed.
        return answer;
    } catch (const std::exception &e) {
        // For HttpTransferStopped to get past this handler and end the run, it must not derive
        // from std::exception.
        plenopt_log().error("{}: POST request failed.", e.what());
        plenopt_log().debug("Data {}", data);
        // Of an answer that came with success but is not JSON, its size and where it fails: its text may be anything,
        // a password echoed in a form no mask knows included.
        if (const auto *syntax = dynamic_cast<const JsonSyntaxError *>(&e);
            syntax && response && response->status >= 200 && response->status < 300)
            plenopt_log().debug("The answer was {} bytes long; it is not JSON at byte {}.", response->body.size(),
                                syntax->byte);
        return std::nullopt;
    }
}

std::optional<Json> Plenopt::GET(std::string_view endpoint) {
    const std::string url = base_url + std::string(endpoint);
    // No answer at all (no connection, time-out) is the caller's to handle.
    HttpResponse response = _client().send(
        HttpRequest{.method = "GET", .url = url, .timeout_s = _settings.get_timeout_s, .auth = _auth(), .stop = _stop});
    try {
        // From here on a failure becomes none, as in POST; the send above stays outside the try
        // block so that its exceptions reach the caller.
        raise_for_status(response, url);
        return _read_answer(response, url);
    } catch (const std::exception &e) {
        plenopt_log().error("{}: GET request failed.", e.what());
        return std::nullopt;
    }
}

} // namespace quellis::optimizer

// The simulated optimisation and PV forecast services.
#include "sim/cloud_services.hpp"

#include "quellis/optimizer/slot_time.hpp"
#include "quellis/platform/clock.hpp"
#include "quellis/platform/datetime.hpp"
#include "sim/household.hpp"
#include "sim/http_server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <numeric>
#include <stdexcept>

namespace quellis::sim {

namespace {

// Service paths have no leading slash because _handle strips it before they are compared.
constexpr const char *SG_PV_OPTIMIZED = "api/hems-pv/v1/sg-pv-optimized/";
constexpr const char *EXPECTED_PV_PEAK = "api/forecast/v1/pv/expected-peak";
constexpr const char *STANDARD_LOAD_PROFILE = "api/forecast/v1/electric/standard-load-profile";
constexpr const char *ESTIMATE = "estimate/";
// Compared with the target as it arrives, hence the leading slash.
constexpr const char *CONTROL_PREFIX = "/sim/";
// Put where a number goes and written out as a number no real can hold.
constexpr const char *NOT_FINITE_MARK = "__not_finite__";
// Hours per slot, turning power into energy; it has to agree with the 900 s step of the PV
// forecast.
constexpr double SLOT_H = 0.25;
// Bounds the answer to a request with a long range or a tiny step: at 15 minutes a step it is
// reached after about 104 days.
constexpr std::size_t MAX_STEPS = 10000;

HttpServerAnswer json_answer(int status, const Json &body) {
    return HttpServerAnswer{status, body.dump()};
}

HttpServerAnswer error_answer(int status, const std::string &detail) {
    return json_answer(status, Json{{"detail", detail}});
}

// Halves go away from zero: 2.34567 to 3 decimals becomes 2345.67, then 2346, then 2.346.
double round_to(double x, int decimals) {
    const double f = std::pow(10.0, decimals);
    return std::round(x * f) / f;
}

// Collects 6 bits per character and puts out a byte whenever 8 are there. "dTpw" is 29, 19, 41,
// 48: the second character completes "u" with 4 bits left over, the third ":" with 2 left, the
// fourth "p" with none. Any character outside the alphabet, a line break included, makes the
// result none.
std::optional<std::string> base64_decode(const std::string &text) {
    static const std::string ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    std::size_t i = 0;
    for (; i < text.size() && text[i] != '='; ++i) {
        auto pos = ALPHABET.find(text[i]);
        if (pos == std::string::npos)
            return std::nullopt;
        // At most 12 low bits are still wanted at this point, so older ones may fall off the top
        // of the unsigned value.
        buffer = (buffer << 6) | static_cast<unsigned>(pos);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xff));
        }
    }
    // After the first "=" nothing but "=" may follow. The padding's length is not checked, and
    // bits left over from an incomplete byte are dropped.
    for (; i < text.size(); ++i)
        if (text[i] != '=')
            return std::nullopt;
    return out;
}

// The value a content fault puts in place of a series' first number.
Json bad_value(ServiceFault fault) {
    // JSON has no way to write infinity, so a marker text stands in until _handle has the finished
    // body and swaps it for a number.
    return fault == ServiceFault::NotFinite ? Json(NOT_FINITE_MARK) : Json("n/a");
}

// Content faults of an answer that is an object of values (its member values form the series).
void spoil_series_object(Json &answer, ServiceFault fault) {
    // With no entries, begin() and prev(end()) would have nothing to point at.
    if (answer.empty())
        return;
    // A missing member takes the first entry away and a short list the last one, so the two faults
    // leave different gaps; the number faults keep the key and replace its value.
    switch (fault) {
    case ServiceFault::MissingMember:
        answer.erase(answer.begin());
        break;
    case ServiceFault::ShortList:
        answer.erase(std::prev(answer.end()));
        break;
    case ServiceFault::NotANumber:
    case ServiceFault::NotFinite:
        answer.begin().value() = bad_value(fault);
        break;
    default:
        break;
    }
}

// Content faults of a list series.
void spoil_list(Json &list, ServiceFault fault) {
    // Anything but a filled list is left as it is. A missing member is not handled here either,
    // since the caller has to remove the whole list from its parent.
    if (!list.is_array() || list.empty())
        return;
    if (fault == ServiceFault::ShortList)
        list.erase(std::prev(list.end()));
    else if (fault == ServiceFault::NotANumber || fault == ServiceFault::NotFinite)
        list[0] = bad_value(fault);
}

// A member that is absent, null or of another type gives the fallback, so a text such as "11" does
// not count as 11.
double number_or(const Json &object, const char *key, double fallback) {
    auto it = object.find(key);
    return it != object.end() && it->is_number() ? it->get<double>() : fallback;
}

// Rounds to the nearest whole number, halves away from zero; an absent member gives 0.
std::int64_t whole(const Json &object, const char *key) {
    return static_cast<std::int64_t>(std::llround(number_or(object, key, 0.0)));
}

// Epoch seconds of a time text with a zone ("...+00:00", also with a blank before the time); a text without a zone
// is read as UTC.
std::optional<double> utc_epoch(const std::string &text) {
    try {
        DateTime dt = DateTime::fromisoformat(text);
        if (!dt.is_aware())
            dt.utc_offset_s = 0;
        return dt.timestamp();
    } catch (const std::exception &) {
        // A text the parser refuses becomes none, which expected_peak answers with a 400 instead
        // of letting the exception out of the request handler.
        return std::nullopt;
    }
}

// "HH:MM:SS" in seconds; none when it is no positive duration.
std::optional<double> duration_s(const std::string &text) {
    int h = 0, m = 0, s = 0;
    char tail = 0;
    // The extra %c catches trailing characters: "00:15:00" fills three fields and passes,
    // "00:15:00x" fills four and "00:15" two, and both are refused. Minutes and seconds are not
    // limited to 59, so "00:90:00" is 5400 s.
    if (std::sscanf(text.c_str(), "%d:%d:%d%c", &h, &m, &s, &tail) != 3 || h < 0 || m < 0 || s < 0)
        return std::nullopt;
    // Added up as doubles, so a large hour count cannot overflow an int. Zero is refused because a
    // loop stepping by it would never move on.
    const double total = h * 3600.0 + m * 60.0 + s;
    return total > 0 ? std::optional<double>(total) : std::nullopt;
}

std::optional<double> whole_text_number(const std::string &text) {
    // strtod reads nothing from an empty text and leaves `end` at its start, which is also its
    // end, so the check below would let it pass as 0.
    if (text.empty())
        return std::nullopt;
    char *end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // The number must reach to the end of the text, so "48.1x" fails. The finite check refuses
    // "inf" and "nan", which strtod reads, and "1e999", which overflows.
    if (end != text.c_str() + text.size() || !std::isfinite(v))
        return std::nullopt;
    return v;
}

// Writes no zone, unlike utc_slot_text, so the text alone does not tell which offset it was made
// with.
std::string local_key(double t) {
    const DateTime dt = DateTime::from_timestamp(t);
    return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", dt.year, dt.month, dt.day, dt.hour, dt.minute,
                       dt.second);
}

std::string utc_slot_text(double t) {
    // The fixed "+00:00" written below is right only because the time is broken down with offset
    // 0.
    const DateTime dt = DateTime::from_timestamp(t, 0);
    return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}+00:00", dt.year, dt.month, dt.day, dt.hour, dt.minute,
                       dt.second);
}

// The slot texts of a request member, each with its epoch form; none when the member is no list of slot texts.
std::optional<std::vector<std::pair<std::string, double>>> slot_list(const Json &object, const char *key) {
    // One bad entry refuses the whole list, while an empty list is valid and gives an empty result
    // rather than none.
    auto it = object.find(key);
    if (it == object.end() || !it->is_array())
        return std::nullopt;
    std::vector<std::pair<std::string, double>> out;
    for (const auto &e : *it) {
        if (!e.is_string())
            return std::nullopt;
        try {
            const std::string text = e.get<std::string>();
            // Keeps the client's own text beside the epoch, so answers can repeat the time stamp
            // exactly as it was sent.
            out.emplace_back(text, optimizer::slot_epoch(optimizer::parse_slot_text(text)));
        } catch (const std::exception &) {
            return std::nullopt;
        }
    }
    return out;
}

} // namespace

ServiceFault service_fault_from_name(const std::string &name) {
    static const std::pair<const char *, ServiceFault> NAMES[] = {
        {"none", ServiceFault::None},
        {"400", ServiceFault::Status400},
        {"401", ServiceFault::Status401},
        {"429", ServiceFault::Status429},
        {"500", ServiceFault::Status500},
        {"delay", ServiceFault::Delay},
        {"not_json", ServiceFault::NotJson},
        {"missing_member", ServiceFault::MissingMember},
        {"short_list", ServiceFault::ShortList},
        {"not_a_number", ServiceFault::NotANumber},
        {"not_finite", ServiceFault::NotFinite},
        {"raw", ServiceFault::Raw},
    };
    // Names must match exactly, upper and lower case included.
    for (const auto &[text, fault] : NAMES)
        if (name == text)
            return fault;
    // _control turns this into a 400 whose detail is this text.
    throw std::invalid_argument("unknown service fault: " + name);
}

Json load_scenario(const std::string &name_or_path) {
    std::string path = name_or_path;
    // An existing path wins; only otherwise is the argument taken as a scenario's name. A file of
    // that name in the working directory therefore goes first.
    if (!std::filesystem::exists(path))
        path = Household::scenario_path(name_or_path);
    return Household::load_scenario_file(path);
}

// ----- the service frame ------------------------------------------------------------------------------------------

SimulatedService::SimulatedService(const Json &scenario, int port)
    : _scenario(scenario), _household(std::make_unique<Household>(scenario, process_clock().now())),
      _server(std::make_unique<HttpServer>([this](const HttpServerRequest &r) { return _handle(r); }, port)) {}

// The derived destructors have already stopped the server, so this call normally finds none.
SimulatedService::~SimulatedService() {
    _stop();
}

// Kept out of the constructor because _handle calls _authorize and _serve of the derived class,
// which must be fully built before the first request arrives.
void SimulatedService::_start() {
    _server->start();
}

// May be called repeatedly: the reset leaves a null pointer, which the next call skips.
void SimulatedService::_stop() {
    if (_server)
        _server->stop();
    _server.reset();
}

// Like port(), this needs the server, so it must not be called after _stop().
std::string SimulatedService::base_url() const {
    return _server->base_url();
}

int SimulatedService::port() const {
    return _server->port();
}

// A positive `times` counts down with each request that matches, a negative one lasts until the
// fault is changed, and 0 never strikes. The prefix is compared with the path without its leading
// slash; an empty prefix matches every path.
void SimulatedService::set_fault(ServiceFault fault, int times, const std::string &path_prefix) {
    auto lock = _lock();
    _fault = fault;
    _fault_times = fault == ServiceFault::None ? 0 : times;
    _fault_path = path_prefix;
}

// Takes effect only while the Delay fault strikes; setting it alone slows nothing.
void SimulatedService::set_delay_s(double seconds) {
    auto lock = _lock();
    _delay_s = seconds;
}

void SimulatedService::set_raw_answer(int status, std::string body,
                                      std::vector<std::pair<std::string, std::string>> headers) {
    // Stores the answer without switching it on: the Raw fault has to be set as well.
    auto lock = _lock();
    _raw = std::make_unique<HttpServerAnswer>(
        HttpServerAnswer{status, std::move(body), "application/json", 0, std::move(headers)});
}

std::vector<ServiceRequest> SimulatedService::requests() const {
    // The lock covers the copying, so the caller gets a list of its own that later requests do not
    // change.
    auto lock = _lock();
    return _requests;
}

std::size_t SimulatedService::request_count() const {
    auto lock = _lock();
    return _requests.size();
}

void SimulatedService::clear_requests() {
    auto lock = _lock();
    _requests.clear();
}

void SimulatedService::set_sun_offset(double seconds) {
    // The handler reads the household under the same lock, so a request sees the offset either
    // before or after the change.
    auto lock = _lock();
    _household->set_sun_offset(seconds);
}

// Runs under the lock _handle already holds, so it works on the members directly instead of
// calling the public setters.
HttpServerAnswer SimulatedService::_control(const std::string &what, const HttpServerRequest &request) {
    if (what == "requests" && request.method == "GET") {
        Json list = Json::array();
        for (const auto &r : _requests)
            list.push_back(Json{{"time", r.time},
                                {"method", r.method},
                                {"path", r.path},
                                {"body", r.body},
                                {"hasAuthorization", r.has_authorization},
                                {"user", r.user ? Json(*r.user) : Json(nullptr)},
                                {"authorized", r.authorized},
                                {"contentType", r.content_type ? Json(*r.content_type) : Json(nullptr)}});
        return json_answer(200, list);
    }
    if (what == "clear_requests" && request.method == "POST") {
        _requests.clear();
        return json_answer(200, Json::object());
    }
    if (what == "fault" && request.method == "POST") {
        // Parsing with exceptions off gives a discarded value for bad JSON. That is no object, so
        // it takes the same way to a 400 as a list or a number would.
        const Json body = Json::parse(request.body, nullptr, false);
        try {
            if (!body.is_object())
                throw std::invalid_argument("the body must be an object");
            // An unknown name throws before the assignment, so the fault set earlier stays in
            // force.
            _fault = service_fault_from_name(body.value("fault", std::string("none")));
            // Without "times" the fault lasts until it is changed. {"fault":"500","times":2}
            // spoils the next two matching requests and then ends by itself.
            _fault_times = _fault == ServiceFault::None ? 0 : body.value("times", -1);
            _fault_path = body.value("path", std::string());
            // Without this member the delay set earlier is kept.
            if (body.contains("delay_s"))
                _delay_s = body.at("delay_s").get<double>();
            if (_fault == ServiceFault::Raw)
                _raw = std::make_unique<HttpServerAnswer>(
                    HttpServerAnswer{body.value("status", 200), body.value("body", std::string())});
        } catch (const std::exception &e) {
            return error_answer(400, e.what());
        }
        return json_answer(200, Json::object());
    }
    return error_answer(404, "Unknown control");
}

HttpServerAnswer SimulatedService::_handle(const HttpServerRequest &request) {
    // Held for the whole request, so requests are worked on one at a time, and the household and
    // the plan cannot change under _serve.
    auto lock = _lock();
    // Controls for tests that run the service in another process; neither recorded nor spoiled.
    if (request.target.starts_with(CONTROL_PREFIX))
        return _control(request.target.substr(std::string(CONTROL_PREFIX).size()), request);
    ServiceRequest seen;
    // The one time reading serves both the record and the "now" that _serve works with.
    seen.time = process_clock().now();
    seen.method = request.method;
    seen.path = request.target.starts_with("/") ? request.target.substr(1) : request.target;
    seen.body = request.body;
    seen.content_type = request.header("Content-Type");
    std::optional<std::string> password;
    if (auto auth = request.header("Authorization")) {
        // Set for any Authorization header, so a record can show one that was sent but could not
        // be read: it then has no user.
        seen.has_authorization = true;
        const auto decoded = auth->starts_with("Basic ") ? base64_decode(auth->substr(6)) : std::nullopt;
        if (decoded && decoded->find(':') != std::string::npos) {
            // Split at the first colon, since a password may hold more of them: "u:p:q" is user
            // "u" with password "p:q".
            seen.user = decoded->substr(0, decoded->find(':'));
            password = decoded->substr(decoded->find(':') + 1);
        }
    }
    seen.authorized = _authorize(seen.user, password);
    // Recorded before faults and the credentials check, so refused and spoiled requests are listed
    // too. The password is not part of the record.
    _requests.push_back(seen);

    ServiceFault fault = ServiceFault::None;
    // The count goes down as soon as the path matches, even if the request is later refused for
    // its credentials or method.
    if (_fault != ServiceFault::None && _fault_times != 0 && seen.path.starts_with(_fault_path)) {
        fault = _fault;
        if (_fault_times > 0)
            --_fault_times;
    }
    // These faults answer before the credentials are checked, so a simulated 401 also meets a
    // client whose credentials are right.
    switch (fault) {
    case ServiceFault::Status400:
        return error_answer(400, "Bad request (simulated)");
    case ServiceFault::Status401:
        return error_answer(401, "Not authenticated (simulated)");
    case ServiceFault::Status429:
        return error_answer(429, "Too many requests (simulated)");
    case ServiceFault::Status500:
        return error_answer(500, "Internal server error (simulated)");
    case ServiceFault::NotJson:
        // Status 200 with a page instead of JSON, so a client that looks only at the status gets
        // as far as parsing.
        return HttpServerAnswer{200, "<html><body>Service temporarily unavailable</body></html>", "text/html"};
    case ServiceFault::Raw:
        // Copied, so the stored answer can serve again; if none was stored, a default answer goes
        // out.
        return _raw ? *_raw : HttpServerAnswer{};
    default:
        break;
    }
    if (!seen.authorized)
        return HttpServerAnswer{401,
                                Json{{"detail", "Not authenticated"}}.dump(),
                                "application/json",
                                0,
                                {{"WWW-Authenticate", "Basic realm=\"optimizer\""}}};

    // Only these four are passed on to _serve. With Delay it sees no fault and builds a normal
    // answer, and the answer functions rely on not meeting other kinds.
    const bool content_fault = fault == ServiceFault::MissingMember || fault == ServiceFault::ShortList ||
                               fault == ServiceFault::NotANumber || fault == ServiceFault::NotFinite;
    HttpServerAnswer answer =
        _serve(Context{request, seen.path, content_fault ? fault : ServiceFault::None, *_household, seen.time});
    if (fault == ServiceFault::NotFinite) {
        // The quotes belong to the mark, so the text value as a whole becomes a bare number. 1e999
        // is valid JSON but beyond the range of a double.
        const std::string mark = fmt::format("\"{}\"", NOT_FINITE_MARK);
        for (auto pos = answer.body.find(mark); pos != std::string::npos; pos = answer.body.find(mark, pos))
            answer.body.replace(pos, mark.size(), "1e999");
    }
    // Only noted on the answer; no waiting happens here, where the lock is held.
    if (fault == ServiceFault::Delay)
        answer.delay_s = _delay_s;
    return answer;
}

// ----- the optimisation service -----------------------------------------------------------------------------------

OptimizationService::OptimizationService(const Json &scenario, std::optional<ServiceCredentials> credentials, int port)
    : SimulatedService(scenario, port), _credentials(std::move(credentials)) {
    // Comes last, when the credentials are in place and calls from _handle reach this class.
    _start();
}

OptimizationService::~OptimizationService() {
    // Stops the server while this class still exists; left to the base destructor, a late request
    // could call _serve on an object whose derived part is gone.
    _stop();
}

void OptimizationService::set_charge_plan(ChargePlan plan) {
    auto lock = _lock();
    _plan = plan;
}

bool OptimizationService::_authorize(const std::optional<std::string> &user,
                                     const std::optional<std::string> &password) const {
    // Without configured credentials everyone is let in. Otherwise a missing user or password
    // never equals the configured text, so a request without a readable header is refused.
    return !_credentials || (user == _credentials->user && password == _credentials->password);
}

namespace {

// The charge point at full power in the chosen slots before its deadline until the energy needed is planned; the
// heat pump raised (3) in the sunniest quarter of the day's sunny slots when it is on.
HttpServerAnswer sg_pv_optimized(const Json &body, const Household &household, ChargePlan plan, ServiceFault fault) {
    // Presence is checked before the const operator[], which must not be used with a key that is
    // absent.
    if (!body.is_object() || !body.contains("chargepoint") || !body["chargepoint"].is_object())
        return error_answer(400, "chargepoint missing");
    const Json &cp = body["chargepoint"];
    auto slots = slot_list(cp, "timestamps");
    if (!slots)
        return error_answer(400, "chargepoint.timestamps must be a list of slot time stamps");
    const std::size_t n = slots->size();
    const double power_max = number_or(cp, "electric_power_max", 0.0);
    const double power_min = number_or(cp, "electric_power_min", 0.0);
    const double energy_needed = number_or(cp, "energy_needed", 0.0);
    // The far default acts as no deadline.
    const std::string finished_until = cp.value("finished_until", std::string("2100-01-01T00:00:00+00:00"));

    const Json pv_part = body.value("photovoltaic", Json::object());
    const Json pv_forecast = pv_part.value("forecast", Json::array());
    const double p_max = number_or(pv_part, "p_max", 10.0);
    std::vector<double> sun(n), price(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = (*slots)[i].second;
        // The client's forecast counts only if it has exactly one entry per slot; a single entry
        // that is no number is replaced on its own. The substitute is the household's sun factor
        // times p_max: factor 0.5 and p_max 10 give 5.
        sun[i] = pv_forecast.is_array() && pv_forecast.size() == n && pv_forecast[i].is_number()
                     ? pv_forecast[i].get<double>()
                     : household.pv_factor(t) * p_max;
        price[i] = household.price_ct(t);
    }

    std::vector<std::size_t> by_sun(n);
    std::iota(by_sun.begin(), by_sun.end(), std::size_t{0});
    // Sorts slot numbers, not values, so the schedules can be filled by position. The stable sort
    // puts the earlier of two equal slots first, so the same request gives the same plan.
    std::stable_sort(by_sun.begin(), by_sun.end(), [&](std::size_t a, std::size_t b) { return sun[a] > sun[b]; });
    std::vector<std::size_t> order = by_sun;
    // by_sun stays untouched, as the heat pump below needs it whatever the charge plan is.
    if (plan == ChargePlan::Cheapest) {
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return price[a] < price[b]; });
    }
    Json cp_schedule = Json::array();
    for (std::size_t i = 0; i < n; ++i)
        cp_schedule.push_back(0.0);
    double remaining = energy_needed;
    for (std::size_t i : order) {
        // Without the check on power_max, a charge point with no power would still be planned at
        // its minimum.
        if (remaining <= 0 || power_max <= 0)
            break;
        // Slot texts order as their times, so the deadline is a text comparison.
        if (!((*slots)[i].first < finished_until))
            continue;
        // With maximum 11, minimum 4.2 and 6 needed, the first two slots take 11 each (2.75 of
        // energy), leaving 0.5. That would need a power of 2, which is raised to 4.2, so the last
        // slot plans more than needed, `remaining` drops to -0.55 and the loop ends.
        const double power = std::max(std::min(power_max, remaining / SLOT_H), power_min);
        // Rounded only for the answer; `remaining` goes on with the exact power, so rounding
        // errors do not add up.
        cp_schedule[i] = round_to(power, 3);
        remaining -= power * SLOT_H;
    }

    const Json hp = body.value("heatpump", Json::object());
    const bool hp_on = hp.value("is_on", false);
    // Slots with sun come first in by_sun, so the first quarter of this count lies entirely among
    // them. The division cuts off: 40 sunny slots raise 10, and 3 raise none.
    std::size_t sunny = static_cast<std::size_t>(std::count_if(sun.begin(), sun.end(), [](double v) { return v > 0; }));
    Json hp_schedule = Json::array();
    for (std::size_t i = 0; i < n; ++i)
        hp_schedule.push_back(0.0);
    if (hp_on)
        for (std::size_t k = 0; k < sunny / 4; ++k)
            hp_schedule[by_sun[k]] = 3.0;

    // Both schedules use the charge point's slots, so one list serves both parts.
    Json timestamps = Json::array();
    for (const auto &[text, t] : *slots)
        timestamps.push_back(text);
    Json answer = Json::object();
    // Repeats the request's figures as whole numbers, while the schedule was worked out with the
    // unrounded ones: a maximum of 3.68 is reported as 4.
    answer["chargepoint"] = Json{{"uuid", cp.value("uuid", std::string())},
                                 {"priority", whole(cp, "priority")},
                                 {"timestamps", timestamps},
                                 {"schedule", cp_schedule},
                                 {"electric_power_max", static_cast<std::int64_t>(std::llround(power_max))},
                                 {"electric_power_min", static_cast<std::int64_t>(std::llround(power_min))},
                                 {"energy_needed", static_cast<std::int64_t>(std::llround(energy_needed))},
                                 {"finished_until", finished_until}};
    answer["heatpump"] = Json{{"uuid", hp.value("uuid", std::string())},
                              {"priority", whole(hp, "priority")},
                              {"timestamps", timestamps},
                              {"schedule", hp_schedule},
                              {"electric_power_max", whole(hp, "electric_power_max")},
                              {"lower_relative_threshold", 0.2},
                              {"upper_relative_threshold", 0.8}};
    // The two kinds of damage exclude each other: once "schedule" is erased, indexing it again
    // would create a null member. A short list hits both schedules, while the number faults touch
    // the charge point's only.
    if (fault == ServiceFault::MissingMember) {
        answer["chargepoint"].erase("schedule");
    } else {
        spoil_list(answer["chargepoint"]["schedule"], fault);
        if (fault == ServiceFault::ShortList)
            spoil_list(answer["heatpump"]["schedule"], fault);
    }
    return json_answer(200, answer);
}

// Expected PV power per kWp at each step from start (included) to end (excluded), keyed by the UTC time.
HttpServerAnswer expected_peak(const Json &body, const Household &household, ServiceFault fault) {
    if (!body.is_object())
        return error_answer(400, "the body must be an object");
    const auto start = utc_epoch(body.value("start", std::string()));
    const auto end = utc_epoch(body.value("end", std::string()));
    const auto step = duration_s(body.value("freq", std::string()));
    if (!start || !end || !step)
        return error_answer(400, "start, end and freq must be time stamps and a duration");
    Json answer = Json::object();
    std::size_t count = 0;
    // From 10:00 to 11:00 with "00:15:00" this gives four entries, the last at 10:45. An end at or
    // before the start gives an empty object, and a range beyond MAX_STEPS is cut off without an
    // error.
    for (double t = *start; t < *end && count < MAX_STEPS; t += *step, ++count)
        answer[utc_slot_text(t)] = round_to(household.pv_factor(t), 4);
    spoil_series_object(answer, fault);
    return json_answer(200, answer);
}

// Demand per slot in kW: the household's base-load shape scaled to the annual demand.
HttpServerAnswer standard_load_profile(const Json &body, const Household &household, const Json &scenario,
                                       ServiceFault fault) {
    if (!body.is_object())
        return error_answer(400, "the body must be an object");
    auto slots = slot_list(body, "timestamps");
    if (!slots)
        return error_answer(400, "timestamps must be a list of slot time stamps");
    // annual_kwh / 8760 is the mean power over a year's hours, and the load's ratio to its own
    // mean gives the shape. With 5000 kWh, a mean of 400 W and 600 W now, it is 1.5 * 0.5708, so
    // 0.8562 kW.
    const double annual_kwh = number_or(body, "annual_demand", 5000.0);
    const double mean_w = number_or(scenario.value("site", Json::object()), "baseLoadW", 400.0);
    Json answer = Json::object();
    // Keyed by the client's own texts, so a time stamp sent twice appears once. A mean of 0 gives
    // 0.0 for each slot instead of a division by zero.
    for (const auto &[text, t] : *slots)
        answer[text] = mean_w > 0 ? round_to(household.base_load_w(t) / mean_w * annual_kwh / 8760.0, 4) : 0.0;
    spoil_series_object(answer, fault);
    return json_answer(200, answer);
}

} // namespace

HttpServerAnswer OptimizationService::_serve(const Context &c) {
    // Method, then body, then path: a broken body gets its 400 even on an unknown path.
    if (c.request.method != "POST")
        return error_answer(405, "Method not allowed");
    // The body is JSON whatever the request's headers say.
    const Json body = Json::parse(c.request.body, nullptr, false);
    if (body.is_discarded())
        return error_answer(400, "The body is not JSON");
    if (c.path == SG_PV_OPTIMIZED)
        return sg_pv_optimized(body, c.household, _plan, c.fault);
    if (c.path == EXPECTED_PV_PEAK)
        return expected_peak(body, c.household, c.fault);
    if (c.path == STANDARD_LOAD_PROFILE)
        return standard_load_profile(body, c.household, _scenario, c.fault);
    return error_answer(404, "Not found");
}

// ----- the public PV forecast service -----------------------------------------------------------------------------

PvForecastService::PvForecastService(const Json &scenario, int port) : SimulatedService(scenario, port) {
    // As in OptimizationService, started last and stopped first, so that requests find the whole
    // object.
    _start();
}

PvForecastService::~PvForecastService() {
    _stop();
}

HttpServerAnswer PvForecastService::_serve(const Context &c) {
    if (c.request.method != "GET")
        return error_answer(405, "Method not allowed");
    if (!c.path.starts_with(ESTIMATE))
        return error_answer(404, "Not found");
    // The five values, in this order, separated by "/": latitude, longitude, tilt, azimuth, kWp.
    std::vector<double> values;
    const std::string rest = c.path.substr(std::string(ESTIMATE).size());
    std::size_t pos = 0;
    // Cuts the rest at each slash and reads every piece as a number. "48/11/30/0/9.8" gives five
    // values; a trailing slash leaves an empty last piece, which counts as unreadable.
    for (;;) {
        const auto slash = rest.find('/', pos);
        const auto value = whole_text_number(rest.substr(pos, slash == std::string::npos ? slash : slash - pos));
        if (!value) {
            // Emptying the list lets the single size check below refuse unreadable values as well
            // as too few or too many.
            values.clear();
            break;
        }
        values.push_back(*value);
        if (slash == std::string::npos)
            break;
        pos = slash + 1;
    }
    if (values.size() != 5)
        return json_answer(
            400, Json{{"result", nullptr}, {"message", {{"code", 1}, {"type", "error"}, {"text", "Bad request"}}}});
    const double latitude = values[0], longitude = values[1], kwp = values[4];

    const DateTime today = DateTime::from_timestamp(c.now);
    const DateTime midnight = DateTime::local(today.year, today.month, today.day);
    const double start = midnight.timestamp();
    // Today and tomorrow, with the end excluded: 192 slots when both days have 24 hours.
    const double end = midnight.add_days(2).timestamp();
    Json watts = Json::object(), period = Json::object(), cumulative = Json::object(), per_day = Json::object();
    std::string day;
    std::int64_t day_total = 0;
    for (double t = start; t < end; t += 900) {
        const std::string key = local_key(t);
        const std::int64_t w = std::llround(kwp * 1000.0 * c.household.pv_factor(t));
        // Taken from the rounded power, so the two series agree up to whole watt-hours: 9.8 kWp at
        // factor 0.5 gives 4900 W and 1225 Wh.
        const std::int64_t wh = std::llround(static_cast<double>(w) * SLOT_H);
        // The first ten characters are the date. `day` starts empty, so the first slot also begins
        // a day, and the running total restarts with each new date.
        if (key.substr(0, 10) != day) {
            day = key.substr(0, 10);
            day_total = 0;
        }
        day_total += wh;
        watts[key] = w;
        period[key] = wh;
        cumulative[key] = day_total;
        // Overwritten at each slot, so the day's last slot leaves the full total.
        per_day[day] = day_total;
    }
    Json result =
        Json{{"watts", watts}, {"watt_hours_period", period}, {"watt_hours", cumulative}, {"watt_hours_day", per_day}};
    // Only "watts" is damaged and the other three series stay whole. The last branch takes any
    // remaining fault as a number fault, which holds because _handle passes on no other kinds.
    if (c.fault == ServiceFault::MissingMember)
        result.erase("watts");
    else if (!result["watts"].empty() && c.fault == ServiceFault::ShortList)
        result["watts"].erase(std::prev(result["watts"].end()));
    else if (!result["watts"].empty() && c.fault != ServiceFault::None)
        result["watts"].begin().value() = bad_value(c.fault);
    Json message = Json{{"code", 0},
                        {"type", "success"},
                        {"text", ""},
                        {"info", {{"latitude", latitude}, {"longitude", longitude}, {"place", "simulated household"}}}};
    return json_answer(200, Json{{"result", result}, {"message", message}});
}

} // namespace quellis::sim

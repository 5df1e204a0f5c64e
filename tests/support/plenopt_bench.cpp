/*
 * Sets up the optimisation client with a fake clock, an in-memory hub and scripted HTTP, and plays
 * the forecast and optimisation services. The constructor wires the parts together, and
 * take_period() and set_charging() change what the client works on. services() is a plain function
 * that a test installs as the HTTP handler; it picks its answer by the URL and derives it from the
 * request, keeping no state between calls.
 */
#include "support/plenopt_bench.hpp"

#include "quellis/ems/slot_clock.hpp"

#include <fmt/format.h>

namespace quellis::testing {

namespace {

HttpResponse json_response(const Json &body) {
    return HttpResponse{200, body.dump()};
}

// Zero-padded local time, such as "2026-06-21 08:00:00", used as the key of the PV estimate.
std::string watts_key(const DateTime &dt) {
    return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", dt.year, dt.month, dt.day, dt.hour, dt.minute,
                       dt.second);
}

} // namespace

// Members initialise in the order of the header, so the clock exists before clock_guard takes it.
// The configuration handler refers to the hub, so the hub is made first.
PlenoptBench::PlenoptBench(double now, std::string test_forecast_file)
    : clock(std::make_shared<FakeClock>(now)), clock_guard(clock) {
    hub = sim::SimHub::from_scenario("full_household");
    config = std::make_unique<TervalonEnergyConfigHandler>(*hub);
    optimizer::PlenoptSettings settings;
    settings.http = http;
    settings.files_dir = state_dir();
    settings.pv_forecast_base_url = "http://127.0.0.1:2/";
    const bool test_forecast = !test_forecast_file.empty();
    plenopt = std::make_unique<optimizer::Plenopt>("http://127.0.0.1:1/", std::nullopt, std::nullopt, 900, ems,
                                                   test_forecast, std::move(test_forecast_file), settings);
    plenopt->tervalon_config = config.get();
}

// The client holds a plain pointer to the configuration handler, so it goes first. cleanup() then
// runs while the hub is still alive, as `hub` is destroyed after `config`.
PlenoptBench::~PlenoptBench() {
    plenopt.reset();
    config->cleanup();
}

// The slot list is filled before gen_slots(), since the client sees the slots through `ems`. With
// n = 4 and a start of 10:00 the slots 10:00 to 10:45 remain.
void PlenoptBench::take_period(const DateTime &start, int n) {
    ems.slot_list = SlotClock::timestamps(start, 24, 15);
    ems.slot_list.resize(static_cast<std::size_t>(n));
    plenopt->set_forecast_start(start);
    plenopt->gen_slots();
}

// Changes the first charging entry only and writes the whole list back. Without update_all() the
// handler would keep what it read before.
void PlenoptBench::set_charging(const std::string &member, const Json &value) {
    Json charging = hub->get_config("chargingConfigurations");
    charging[0][member] = value;
    hub->set_config("chargingConfigurations", charging);
    config->update_all();
}

HttpResponse PlenoptBench::services(const HttpRequest &request) {
    const std::string &url = request.url;
    // Parsing does not throw: a malformed body becomes a discarded value and a missing one null,
    // and at() throws only in the routes that read the body.
    const Json body = request.body ? Json::parse(*request.body, nullptr, false) : Json();
    if (url.find("/estimate/") != std::string::npos) {
        // The peak power is the last part of the path: a URL ending in "/5" gives 5 kWp, hence
        // 5000 W in the sunny hours. This route is matched by find() because such parameters
        // follow its name.
        const double kwp = std::stod(url.substr(url.rfind('/') + 1));
        const DateTime today = DateTime::now();
        const DateTime midnight = DateTime::local(today.year, today.month, today.day);
        Json watts = Json::object();
        for (int i = 0; i < 3 * 96; ++i) {
            const DateTime at = midnight.add_seconds(900.0 * i);
            watts[watts_key(at)] = at.hour >= 8 && at.hour < 18 ? static_cast<std::int64_t>(kwp * 1000) : 0;
        }
        return json_response(Json{{"result", {{"watts", watts}}}, {"message", Json::object()}});
    }
    if (url.ends_with("api/forecast/v1/pv/expected-peak")) {
        const double start = DateTime::fromisoformat(body.at("start").get<std::string>()).timestamp();
        const double end = DateTime::fromisoformat(body.at("end").get<std::string>()).timestamp();
        Json answer = Json::object();
        // The end is exclusive: a window of one hour gets four entries, and an empty one gets
        // none.
        for (double t = start; t < end; t += 900)
            answer[fmt::format("{}", t)] = 0.5;
        return json_response(answer);
    }
    if (url.ends_with("api/forecast/v1/electric/standard-load-profile")) {
        Json answer = Json::object();
        // The keys repeat the request's own timestamp texts, so the client finds its slots again
        // without any conversion.
        for (const auto &slot : body.at("timestamps"))
            answer[slot.get<std::string>()] = 0.3;
        return json_response(answer);
    }
    if (url.ends_with("api/hems-pv/v1/sg-pv-optimized/")) {
        const Json &slots = body.at("chargepoint").at("timestamps");
        Json cp_schedule = Json::array(), hp_schedule = Json::array();
        for (std::size_t i = 0; i < slots.size(); ++i) {
            // For a period from 10:00, slots 40 to 43 are the hour from 20:00 to 21:00. A request
            // of 40 slots or fewer gets a plan of zeros.
            cp_schedule.push_back(i >= 40 && i < 44 ? 11.04 : 0.0);
            hp_schedule.push_back(0.0);
        }
        return json_response(Json{{"chargepoint", {{"timestamps", slots}, {"schedule", cp_schedule}}},
                                  {"heatpump", {{"timestamps", slots}, {"schedule", hp_schedule}}}});
    }
    return HttpResponse{404, R"({"detail": "Not found"})"};
}

} // namespace quellis::testing

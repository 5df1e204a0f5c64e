/*
 * Turns the request records into the JSON the optimisation service reads and guards the few values
 * that have rules of their own. Each record writes its members one by one in the order the service
 * expects, so the order of the assignments is part of the format. Lists and numbers go through
 * small helpers that keep integers and reals apart. PVOptConf::get_json joins the five parts into
 * one body, read from the records at the moment of the call.
 */
#include "quellis/optimizer/request_records.hpp"

#include "quellis/errors.hpp"
#include "quellis/logging_helpers.hpp"
#include "quellis/optimizer/slot_time.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <ostream>

namespace quellis::optimizer {

namespace {

// Goes through Number::to_json rather than value(), which would turn an integer 5 into 5.0. An
// empty list becomes an empty array.
Json numbers_json(const Numbers &numbers) {
    Json out = Json::array();
    for (const auto &n : numbers)
        out.push_back(n.to_json());
    return out;
}

Json texts_json(const std::vector<std::string> &texts) {
    Json out = Json::array();
    for (const auto &t : texts)
        out.push_back(t);
    return out;
}

// The time texts become member names, so of two entries with the same text the later one stays.
Json temperatures_json(const std::vector<std::pair<std::string, double>> &temperatures) {
    Json out = Json::object();
    for (const auto &[when, value] : temperatures)
        out[when] = value;
    return out;
}

} // namespace

// Integers beyond 2^53 may be rounded here; to_json passes them on unchanged.
double Number::value() const {
    return std::visit([](auto v) { return static_cast<double>(v); }, _value);
}

// The visitor is instantiated for each kind, so Json is built from an integer or from a double,
// whichever is held.
Json Number::to_json() const {
    return std::visit([](auto v) { return Json(v); }, _value);
}

std::ostream &operator<<(std::ostream &out, const Number &number) {
    return out << number.to_json().dump();
}

Numbers to_numbers(const std::vector<double> &values) {
    // Each double goes through the floating-point constructor, so 5.0 stays a real and is not
    // turned into 5.
    return Numbers(values.begin(), values.end());
}

Numbers repeated(Number value, std::size_t n) {
    // The parentheses matter: with braces this would be a list of two numbers, n and value.
    return Numbers(n, value);
}

std::string new_uuid() {
    // One generator per thread: it draws from the operating system's random source.
    thread_local boost::uuids::random_generator generate;
    return boost::uuids::to_string(generate());
}

Json NtpConf::to_json() const {
    Json out = Json::object();
    out["uuid"] = uuid;
    out["priority"] = priority;
    out["timestamps"] = texts_json(timestamps);
    out["electric_power_in"] = numbers_json(electric_power_in);
    out["electric_power_out"] = numbers_json(electric_power_out);
    out["price"] = numbers_json(price);
    return out;
}

Json CpConf::to_json() const {
    Json out = Json::object();
    out["uuid"] = uuid;
    out["priority"] = priority;
    out["timestamps"] = texts_json(timestamps);
    out["electric_power_max"] = electric_power_max.to_json();
    out["electric_power_min"] = electric_power_min.to_json();
    out["energy_needed"] = energy_needed.to_json();
    out["finished_until"] = finished_until;
    return out;
}

// forecast_slots is left out on purpose: it serves the client's own bookkeeping and is not part of
// the request.
Json PVConf::to_json() const {
    Json out = Json::object();
    out["uuid"] = uuid;
    out["priority"] = priority;
    out["p_max"] = p_max.to_json();
    out["timestamps"] = texts_json(timestamps);
    out["forecast"] = numbers_json(forecast);
    return out;
}

std::optional<std::size_t> PVConf::get_sunset_index(std::size_t from) const {
    // Written as i + 1 < size because size - 1 would wrap around for an empty forecast. For 0, 2,
    // 1, 0 the match is at i = 2: the result is 2 counted from 0, and 1 when from is 1. A forecast
    // still above 0 in its last slot gives none.
    for (std::size_t i = from; i + 1 < forecast.size(); ++i)
        if (forecast[i].value() > 0 && forecast[i + 1].value() == 0)
            return i - from;
    return std::nullopt;
}

// One unreadable text fails the whole call; no partial list is returned.
std::vector<DateTime> PVConf::get_timestamps_local() const {
    std::vector<DateTime> out;
    out.reserve(timestamps.size());
    for (const auto &text : timestamps)
        out.push_back(parse_slot_text(text));
    return out;
}

Json PVForecastConf::to_json() const {
    Json out = Json::object();
    out["uuid"] = uuid;
    out["longitude"] = longitude.to_json();
    out["latitude"] = latitude.to_json();
    out["altitude"] = altitude.to_json();
    out["azimuth"] = azimuth.to_json();
    out["tilt"] = tilt.to_json();
    out["start"] = start;
    out["end"] = end;
    out["freq"] = freq;
    return out;
}

Json HeatpumpConf::to_json() const {
    Json out = Json::object();
    out["uuid"] = uuid;
    out["priority"] = priority;
    out["timestamps"] = texts_json(timestamps);
    out["is_on"] = is_on;
    out["electric_power_max"] = electric_power_max.to_json();
    out["soc"] = soc.to_json();
    out["thermal_energy_max"] = thermal_energy_max.to_json();
    out["thermal_demand_forecast"] = numbers_json(thermal_demand_forecast);
    out["cop_forecast"] = numbers_json(cop_forecast);
    return out;
}

// The default goes through the same check as later changes. choices is already filled here, since
// member initialisers run before the constructor body.
HouseConf::HouseConf(const std::string &house_type_) {
    set_type(house_type_);
}

void HouseConf::set_type(const std::string &type) {
    // Checked before the assignment, so a refused type leaves the old one in place.
    if (std::find(choices.begin(), choices.end(), type) == choices.end())
        throw ValueError(fmt::format("'{}' is not a house type", cut_text(type)));
    house_type = type;
}

Json HouseConf::to_json() const {
    Json out = Json::object();
    out["uuid"] = uuid;
    out["choices"] = texts_json(choices);
    out["house_type"] = house_type;
    return out;
}

// Differs from to_json only in leaving out start. A field added to the record has to be added to
// both.
Json ElectricDemandConf::to_dict() const {
    Json out = Json::object();
    out["uuid"] = uuid;
    out["priority"] = priority;
    out["annual_demand"] = annual_demand.to_json();
    out["timestamps"] = texts_json(timestamps);
    out["forecast"] = numbers_json(forecast);
    return out;
}

Json ElectricDemandConf::to_json() const {
    Json out = Json::object();
    out["uuid"] = uuid;
    out["priority"] = priority;
    out["annual_demand"] = annual_demand.to_json();
    out["timestamps"] = texts_json(timestamps);
    // An unset start is sent as an explicit null, so the member is present in either case.
    out["start"] = start ? Json(*start) : Json(nullptr);
    out["forecast"] = numbers_json(forecast);
    return out;
}

void FloorHeatingConf::set_area(Number value) {
    // Compares the value, not the kind, so both 0 and 0.0 are replaced. The substitute is the
    // integer 100. Writing to area directly bypasses this check.
    if (value.value() == 0) {
        get_logger("quellis.optimizer")
            .warning(Code{29}, "Cannot set floor heating area to 0 m². Using a default of 100 m² instead.");
        value = 100;
    }
    area = value;
}

// house_type was copied when the record was made, so a later set_type on the HouseConf does not
// show here.
Json FloorHeatingConf::to_dict() const {
    Json out = Json::object();
    out["house_type"] = house_type;
    out["area"] = area.to_json();
    out["temperature_past"] = temperatures_json(temperature_past);
    out["temperature_forecast"] = temperatures_json(temperature_forecast);
    return out;
}

// The parts are references, so they must still exist at this call and contribute their present
// values. Each brings its own uuid beside that of the whole request.
Json PVOptConf::get_json() const {
    Json out = Json::object();
    out["uuid"] = uuid;
    out["ntp"] = ntp.to_json();
    out["photovoltaic"] = photovoltaic.to_json();
    out["electric_demand"] = electric_demand.to_json();
    out["heatpump"] = heatpump.to_json();
    out["chargepoint"] = chargepoint.to_json();
    return out;
}

} // namespace quellis::optimizer

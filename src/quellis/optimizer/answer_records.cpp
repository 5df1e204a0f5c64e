/*
 * Turns parsed JSON into plain pairs and numbers and throws at the first value that is missing or
 * of the wrong kind. The readers go down through small helpers, handing each a text for the place
 * it reads, so an error names the exact spot. Results grow in a local list, so a caller gets a
 * whole result or an exception.
 */
#include "quellis/optimizer/answer_records.hpp"

#include "quellis/errors.hpp"
#include "quellis/logging_helpers.hpp"
#include "quellis/platform/json_convert.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace quellis::optimizer {

namespace {

// The result refers into `object`, so it is valid only while that JSON lives unchanged. A member
// that is present but null counts as found and fails at the caller's kind check.
const Json &member(const Json &object, std::string_view name, const std::string &where) {
    if (!object.is_object())
        json_convert::fail(where, "an object", object);
    auto it = object.find(std::string(name));
    if (it == object.end())
        throw KeyError(fmt::format("'{}' is missing in {}", name, where));
    return *it;
}

const Json &list_member(const Json &object, std::string_view name, const std::string &where) {
    const Json &list = member(object, name, where);
    if (!list.is_array())
        json_convert::fail(fmt::format("{}.{}", where, name), "a list", list);
    return list;
}

double number(const Json &value, const std::string &where) {
    if (!value.is_number())
        json_convert::fail(where, "a number", value);
    return value.get<double>();
}

} // namespace

std::vector<std::pair<std::string, double>> schedule_pairs(const SgPvOptimizedResponse &answer, std::string_view part) {
    const std::string where(part);
    const Json &section = member(answer, part, "the optimization answer");
    const Json &timestamps = list_member(section, "timestamps", where);
    const Json &schedule = list_member(section, "schedule", where);
    // With 4 time stamps and 3 values this gives 3 pairs without an error; a caller that needs one
    // value per slot must check the length itself.
    const std::size_t n = std::min(timestamps.size(), schedule.size());
    std::vector<std::pair<std::string, double>> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (!timestamps[i].is_string())
            json_convert::fail(fmt::format("{}.timestamps[{}]", where, i), "a string", timestamps[i]);
        out.emplace_back(timestamps[i].get<std::string>(),
                         number(schedule[i], fmt::format("{}.schedule[{}]", where, i)));
    }
    return out;
}

std::vector<std::pair<std::string, double>> pv_forecast_watts(const PvForecast &forecast) {
    const Json &result = member(forecast, "result", "the PV forecast");
    const Json &watts = member(result, "watts", "result");
    if (!watts.is_object())
        json_convert::fail("result.watts", "an object", watts);
    std::vector<std::pair<std::string, double>> out;
    out.reserve(watts.size());
    for (const auto &[when, value] : watts.items())
        out.emplace_back(when, number(value, fmt::format("result.watts['{}']", cut_text(when))));
    return out;
}

namespace {

// Unsigned values count as integers too, hence the second test: 9223372036854775808 read as int64
// would turn negative, so it is left to the double path.
bool fits_int64(const Json &value) {
    return value.is_number_integer() &&
           !(value.is_number_unsigned() &&
             value.get<std::uint64_t>() > std::uint64_t{std::numeric_limits<std::int64_t>::max()});
}

} // namespace

Number pv_config_number(const PhotovoltaicConf &conf, const char *key) {
    const Json &value = member(conf, key, "the PV configuration");
    // The stored kind decides, not the value: 30 comes back as an integer, 30.0 as a double. A
    // text or null falls through to number, which refuses it.
    if (fits_int64(value))
        return value.get<std::int64_t>();
    return number(value, fmt::format("the PV configuration's {}", key));
}

Numbers member_values(const Json &answer) {
    if (!answer.is_object())
        json_convert::fail("the answer", "an object", answer);
    Numbers out;
    out.reserve(answer.size());
    for (const auto &[name, value] : answer.items()) {
        if (fits_int64(value))
            out.emplace_back(value.get<std::int64_t>());
        else
            out.emplace_back(number(value, fmt::format("the answer's member '{}'", cut_text(name))));
    }
    return out;
}

} // namespace quellis::optimizer

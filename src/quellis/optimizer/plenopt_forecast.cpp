// The optimisation client's forecasts: the household's demand (standard-load-profile service or test file) and the
// PV forecast (test file, public PV forecast service with its cache, or the expected-peak fallback), and the
// publication of the PV forecast.
#include "quellis/errors.hpp"
#include "quellis/helpers.hpp"
#include "quellis/hub_plugin_interface/quellis_state.hpp"
#include "quellis/logging_helpers.hpp"
#include "quellis/optimizer/plenopt.hpp"
#include "quellis/optimizer/slot_time.hpp"
#include "quellis/platform/fs.hpp"
#include "quellis/platform/interpolation.hpp"
#include "quellis/plausibility.hpp"
#include "quellis/signals.hpp"

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace quellis::optimizer {

namespace {

Logger &pv_forecast_log() {
    return get_logger("quellis.optimizer");
}

constexpr double HOLD_BEYOND_FORECAST_S = 4 * 3600; // the first and last values hold this long past their ends
constexpr double W_TO_KW = 0.001;
// A day of rows is a few kB; a file beyond this is no test forecast.
constexpr std::size_t MAX_TEST_FORECAST_BYTES = std::size_t{4} * 1024 * 1024;

// The fields of one CSV row: ',' separates, '"' quotes a field ("" inside a quoted field is one '"').
std::vector<std::string> csv_fields(const std::string &line) {
    // An empty line yields no field at all, while "a," yields two, the second empty. The caller's
    // count check tells the two apart.
    std::vector<std::string> fields;
    if (line.empty())
        return fields;
    std::string field;
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            // A doubled quote inside a quoted field stands for one and both characters are
            // consumed, so "a""b" gives a"b. This test must come before the closing-quote test
            // below, which would otherwise end the field at the first of the pair.
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == '"') {
            // A quote opens quoting anywhere in a field, not only at its start: ab"c,d" reads as
            // the single field abc,d.
            quoted = true;
        } else if (c == ',') {
            fields.push_back(std::move(field));
            // A moved-from string is valid but its content is unspecified, so it is emptied before
            // it collects the next field.
            field.clear();
        } else {
            field += c;
        }
    }
    // The rows are split line by line before they get here, so a quoted field cannot run on into
    // the next line.
    if (quoted)
        throw ValueError("unterminated quoted field");
    // The last field has no comma after it and is added here, even when it is empty.
    fields.push_back(std::move(field));
    return fields;
}

// A decimal number of the test file (blanks around it allowed); ValueError for anything else.
double real_number(const std::string &text) {
    const char *begin = text.c_str();
    char *end = nullptr;
    errno = 0;
    const double value = std::strtod(begin, &end);
    // strtod skips leading blanks itself but stops at trailing ones, so these are stepped over
    // before the end is tested: "1.5 " is accepted, "1.5x" is not.
    while (end && *end == ' ')
        ++end;
    // strtod also reads "inf" and "nan" as numbers, so the finite test is needed besides the range
    // error. The range checks on the rows rely on it, as NaN passes both a "below 0" and an "above
    // the limit" comparison.
    if (end == begin || *end != '\0' || errno == ERANGE || !std::isfinite(value))
        throw ValueError(fmt::format("could not convert string to float: '{}'", cut_text(text)));
    return value;
}

// The row's time of day on `today` ("YYYY-MM-DD"); only the part after the row's date counts.
DateTime time_of_day_on(const std::string &today, const std::string &stamp) {
    // The date and its separator take 11 characters. A shorter stamp would make substr throw
    // std::out_of_range, which the row loop does not catch as a ValueError, so the message would
    // lose its row number.
    if (stamp.size() < 11)
        throw ValueError(fmt::format("Invalid time stamp '{}'", cut_text(stamp)));
    const DateTime when = DateTime::fromisoformat(today + "T" + stamp.substr(11));
    // The result is compared with the local time of now, which carries no offset either.
    if (when.is_aware())
        throw ValueError(fmt::format("The time stamp '{}' carries a UTC offset", cut_text(stamp)));
    return when;
}

// A time key of the public service's answer, "%Y-%m-%d %H:%M:%S" local time.
DateTime watts_time(const std::string &text) {
    constexpr std::string_view PATTERN = "dddd-dd-dd dd:dd:dd";
    // The length is compared first, so the loop can index the text by the pattern's positions.
    // Each 'd' stands for one digit and any other character must match exactly.
    bool ok = text.size() == PATTERN.size();
    for (std::size_t i = 0; ok && i < PATTERN.size(); ++i)
        ok = PATTERN[i] == 'd' ? std::isdigit(static_cast<unsigned char>(text[i])) != 0 : text[i] == PATTERN[i];
    if (!ok)
        throw ValueError(fmt::format("time data '{}' does not match format '%Y-%m-%d %H:%M:%S'", cut_text(text)));
    return DateTime::fromisoformat(text);
}

// One decimal place, as the services are asked with: a whole number stays whole.
Number one_decimal(Number value) {
    return value.is_integer() ? value : Number(round_half_even(value.value(), 1));
}

std::string list_text(const std::vector<double> &values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i)
        out += (i ? ", " : "") + float_text(values[i]);
    return out + "]";
}

} // namespace

// ----- demand ------------------------------------------------------------------------------------------------------

void Plenopt::update_electric_demand() {
    // The test file holds both series, so this one call sets the PV forecast along with the
    // demand.
    if (test_forecast) {
        _load_test_forecast_from_file();
        return;
    }
    // Serves twice: POST gets it as the check of an answer, and the accepted answer is then turned
    // into values by the same code, so both uses keep the same rules.
    const auto demand_of = [this](const Json &answer) {
        Numbers values = member_values(answer);
        _require_one_per_slot(values.size(), "The electric demand forecast");
        for (const auto &value : values)
            _require_demand_kw(value.value(), "The electric demand forecast");
        return values;
    };
    const auto answer = POST(PlenoptUrls::STANDARD_ELECTRIC_LOAD_PROFILE, e_demand_conf.to_dict().dump(), true,
                             [&](const Json &a) { demand_of(a); });
    if (!answer)
        throw Error("The electric demand forecast could not be fetched");
    // Any refusal throws before the assignment, so a failed update leaves the former demand in
    // place.
    Numbers demand = demand_of(*answer);
    e_demand = std::move(demand);
    pv_forecast_log().debug("Updated electric demand");
}

// Reads rows of time stamp, PV power in kW and demand in kW, and rotates the day so that it starts
// at the current time. With hourly rows and now at 14:30, the row of 15:00 comes first, then those
// up to 23:00, then 00:00 to 14:00. The rows are taken in file order and not sorted, so the file
// must run through the day in ascending order. The members are set only after every row has
// passed.
void Plenopt::_load_test_forecast_from_file() {
    const DateTime now = DateTime::now();
    const std::string today = fmt::format("{:04d}-{:02d}-{:02d}", now.year, now.month, now.day);
    // Read whole before anything else: a FIFO or a device given as the file must not hold the run up.
    std::istringstream in(read_regular_file(test_forecast_file, "the test forecast file", MAX_TEST_FORECAST_BYTES));
    std::vector<double> pv_ahead, pv_behind, demand_ahead, demand_behind;
    std::size_t row = 0;
    for (std::string line; std::getline(in, line);) {
        ++row;
        // getline strips only the line feed, so a file with CRLF line ends would leave a carriage
        // return on the last number, which real_number refuses.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        try {
            const auto fields = csv_fields(line);
            // Blank lines and heading rows are refused rather than skipped, since the row count
            // has to match the slots.
            if (fields.size() != 3)
                throw ValueError(fmt::format("{} fields instead of 3", fields.size()));
            const DateTime when = time_of_day_on(today, fields[0]);
            const double pv = real_number(fields[1]);
            const double demand = real_number(fields[2]);
            if (pv < 0 || pv * 1000 > MAX_PLAUSIBLE_POWER_W)
                throw ValueError(
                    fmt::format("a PV power of {} kW is beyond what an installation produces", float_text(pv)));
            _require_demand_kw(demand, "the row");
            // The rows from now on lead: the forecast starts with the current time of day.
            const bool ahead = when >= now;
            (ahead ? pv_ahead : pv_behind).push_back(pv);
            (ahead ? demand_ahead : demand_behind).push_back(demand);
        } catch (const ValueError &e) {
            // Rethrown with the row number, counted from 1, so the message points at the line in
            // the file.
            throw ValueError(
                fmt::format("Row {} of the test forecast file {}: {}", row, cut_text(test_forecast_file), e.what()));
        }
    }
    // Values and slots are matched by position alone, so there must be one row per slot. With no
    // slots laid out yet there is nothing to compare, and any number of rows passes.
    if (!slots_forecast_dt.empty() && row != slots_forecast_dt.size())
        throw ValueError(fmt::format("The test forecast file {} has {} rows for {} slots", cut_text(test_forecast_file),
                                     row, slots_forecast_dt.size()));
    // Both series are joined in the same way, so position i of each still comes from the same row.
    pv_ahead.insert(pv_ahead.end(), pv_behind.begin(), pv_behind.end());
    demand_ahead.insert(demand_ahead.end(), demand_behind.begin(), demand_behind.end());
    pv_conf.forecast = to_numbers(pv_ahead);
    pv_conf.forecast_slots = slots_forecast_dt;
    e_demand = to_numbers(demand_ahead);
}

// ----- PV forecast -------------------------------------------------------------------------------------------------

void Plenopt::update_pv_forecast() {
    // Zeros, one per slot, keep the forecast the length the slots call for. This path returns
    // before the publication, so nothing is published.
    if (!_needs_pv_forecast()) {
        pv_conf.forecast = repeated(0.0, slots_forecast_dt.size());
        pv_conf.forecast_slots = slots_forecast_dt;
        return;
    }
    // Set only once a forecast has been obtained, so what is published names the source that
    // delivered it. A test file counts as the public source.
    std::string source;
    try {
        if (test_forecast)
            _load_test_forecast_from_file();
        else
            update_pv_forecast_foresol();
        source = _settings.public_forecast_source;
    } catch (const std::exception &e) {
        // Whatever went wrong above, a bad test file included, ends in the fallback. The fallback
        // has no handler here: if it throws too, the exception goes to the caller and nothing is
        // published.
        pv_forecast_log().warning(Code{34}, "Fetching PV forecast from {} failed: {}", _settings.pv_forecast_name,
                                  e.what());
        pv_forecast_log().warning(Code{35}, "Using Tervalon fallback for PV forecast");
        update_pv_forecast_qelt();
        source = _settings.fallback_forecast_source;
    }
    // A run's copy leaves the publication to the client's own thread (end_run).
    if (_defer_publication)
        _publish_source = source;
    else
        _publish(source);
}

void Plenopt::_publish(const std::string &source) {
    // Publishing is a report of the forecast, not a part of it: a hub that cannot take it keeps the forecast.
    try {
        signals::forecast_changed.send({}, published_forecast(source));
    } catch (const std::exception &e) {
        pv_forecast_log().error("Publishing the PV forecast failed: {}", e.what());
    }
}

Forecast Plenopt::published_forecast(const std::string &source) const {
    Forecast forecast{source, {}};
    const std::vector<double> ts = slots_forecast_ts();
    // The shorter of the two sets the length, so a forecast that does not match the slots cannot
    // be indexed past its end: 24 slots with 20 values give 20 entries.
    const std::size_t n = std::min(ts.size(), pv_conf.forecast.size());
    for (std::size_t i = 0; i < n; ++i)
        forecast.data.emplace_back(ts[i], pv_conf.forecast[i].value());
    return forecast;
}

HttpResponse Plenopt::fetch_foresol(Number lat, Number lon, Number tilt, double azimuth, Number kwp) {
    pv_forecast_log().debug("Fetching new forecast...");
    // The hub counts the orientation from north, the service from south.
    const std::int64_t service_azimuth = truncate_to_int(azimuth) - 180;
    // The service takes its parameters by position in the path: latitude, longitude, tilt,
    // azimuth, peak power. An alignment of 180 becomes azimuth 0, 90 becomes -90, and 202.7 is
    // truncated first and becomes 22.
    const std::string url =
        fmt::format("{}estimate/{}/{}/{}/{}/{}", _settings.pv_forecast_base_url, lat.to_json().dump(),
                    lon.to_json().dump(), tilt.to_json().dump(), service_azimuth, kwp.to_json().dump());
    pv_forecast_log().debug("URL: {}", redact_url(url));
    HttpResponse response = _client().send(
        HttpRequest{.method = "GET", .url = url, .timeout_s = _settings.pv_forecast_timeout_s, .stop = _stop});
    raise_for_status(response, url);
    return response;
}

// Obtains one answer per PV system, from the cache files or from the service, then puts them onto
// the slots and sums them. The cache is used for all systems or for none: one file that is stale
// or unreadable has all of them fetched anew. Errors are passed on to update_pv_forecast, which
// turns to the fallback.
void Plenopt::update_pv_forecast_foresol() {
    const std::string &name = _settings.pv_forecast_name;
    pv_forecast_log().debug("Fetching PV forecast from {}...", name);
    std::vector<PvForecast> answers;
    if (use_cached_pv_forecast) {
        for (std::size_t i = 0; i < photovoltaic_confs.size(); ++i) {
            pv_forecast_log().debug("Loading cached PV forecast...");
            try {
                PvForecast cached = read_json_text(read_state_file(_settings.files_dir, pv_forecast_cache_file(i)),
                                                   fmt::format("The cached PV forecast {}", pv_forecast_cache_file(i)));
                // A file of an older version may hold what is no longer accepted.
                _check_public_pv_forecast(cached, photovoltaic_confs[i]);
                const auto watts = pv_forecast_watts(cached);
                if (slots_forecast_dt.empty())
                    throw ValueError("No slots are laid out");
                // The cached answer must begin strictly before the first slot and end strictly
                // after the last one. For slots from 10:00 to 09:00 the next day, an answer that
                // starts at 10:00 exactly counts as out of date. front() is valid here because the
                // check above refuses an answer without values.
                if (watts_time(watts.front().first) < slots_forecast_dt.front() &&
                    watts_time(watts.back().first) > slots_forecast_dt.back()) {
                    answers.push_back(std::move(cached));
                } else {
                    pv_forecast_log().debug("Forecast out of date.");
                    use_cached_pv_forecast = false;
                }
            } catch (const std::exception &e) {
                // A cache that cannot be used is no failure of the run: the flag sends it to the
                // service below.
                pv_forecast_log().warning(Code{33}, "Failed to load cached PV forecast: {}", e.what());
                use_cached_pv_forecast = false;
                answers.clear();
            }
        }
    }
    // Tested again rather than as an else branch, because the loop above may just have cleared the
    // flag.
    if (!use_cached_pv_forecast) {
        // Systems whose cache was good may already be in the list when a later one turns out
        // stale. Without clearing it they would be counted twice in the sum.
        answers.clear();
        for (std::size_t i = 0; i < photovoltaic_confs.size(); ++i) {
            const PhotovoltaicConf &conf = photovoltaic_confs[i];
            PvForecast answer;
            try {
                const HttpResponse response =
                    fetch_foresol(one_decimal(pv_config_number(conf, "latitude")),
                                  one_decimal(pv_config_number(conf, "longitude")), pv_config_number(conf, "roofPitch"),
                                  pv_config_number(conf, "alignment").value(), pv_config_number(conf, "kwPeak"));
                answer = _read_answer(response, _settings.pv_forecast_base_url);
                pv_forecast_log().debug("Foresol response: {}", cut_text(response.body));
            } catch (const HttpAnswerRefused &e) {
                pv_forecast_log().error("{}", e.what());
                throw;
            }
            // Cached only once it passed its checks: the file never holds what the next run could not use.
            _check_public_pv_forecast(answer, conf);
            // The index ties a file to its system's position in photovoltaic_confs, and the cache
            // loop above reads it back by the same index.
            _write_file(pv_forecast_cache_file(i), answer.dump());
            answers.push_back(std::move(answer));
        }
    }

    try {
        // Reached when no PV system is configured, as both loops then add nothing.
        if (answers.empty())
            throw ValueError("There is no PV forecast to merge");
        const std::vector<double> slot_ts = slots_forecast_ts();
        const std::vector<std::string> slot_texts = slots_forecast();
        // Each system's forecast goes onto the slots first, then the systems are summed, so a time stamp that one
        // answer lacks costs no other system's power.
        std::vector<std::vector<double>> per_system;
        for (const auto &answer : answers) {
            const auto watts = pv_forecast_watts(answer);
            if (watts.empty())
                throw ValueError("A PV forecast holds no values");
            std::vector<double> x, y;
            for (const auto &[when, w] : watts) {
                x.push_back(watts_time(when).timestamp());
                y.push_back(w * W_TO_KW);
            }
            // Copied before the vectors grow: push_back may move their storage, and back() would
            // then name the point just added.
            const double first_x = x.front(), first_y = y.front(), last_x = x.back(), last_y = y.back();
            // The early point is appended behind the later ones, so x is not in ascending order
            // when it reaches the interpolator. For an answer from 06:00 to 20:00 the added points
            // lie at 02:00 and 24:00, and a slot at 03:00 gets the value of 06:00.
            x.push_back(first_x - HOLD_BEYOND_FORECAST_S);
            y.push_back(first_y);
            x.push_back(last_x + HOLD_BEYOND_FORECAST_S);
            y.push_back(last_y);
            const Interpolator1D on_time(std::move(x), std::move(y), InterpolationKind::Linear);
            std::vector<double> values;
            values.reserve(slot_ts.size());
            // Slots between two time stamps get a share of both: with 1 kW at 10:00 and 2 kW at
            // 11:00, a slot at 10:30 gets 1.5 kW.
            for (double t : slot_ts)
                values.push_back(on_time(t));
            per_system.push_back(std::move(values));
        }
        std::string table;
        for (std::size_t k = 0; k < slot_texts.size(); ++k) {
            table += slot_texts[k];
            for (const auto &values : per_system)
                table += " | " + float_text(values[k]);
            table += "\n";
        }
        pv_forecast_log().debug("Merging the following PV forecasts:");
        pv_forecast_log().debug("{}", table);
        // Every series has one value per slot by now, so adding by position adds values of the
        // same time.
        pv_conf.forecast = to_numbers(sum_by_position(per_system));
        pv_conf.forecast_slots = slots_forecast_dt;
        // Set only after a complete merge, so the next run tries the files first. If a fetch or
        // the merge throws after the flag was cleared, it stays false and the next run goes to the
        // service again.
        use_cached_pv_forecast = true;
    } catch (const std::exception &e) {
        pv_forecast_log().error("{}: Failed to fetch pv forecast from {}.", e.what(), name);
        throw;
    }
}

// Applied both to cached and to fresh answers, before their values are used. It throws on the
// first value or time stamp that does not hold and changes nothing.
void Plenopt::_check_public_pv_forecast(const PvForecast &answer, const PhotovoltaicConf &conf) const {
    const auto watts = pv_forecast_watts(answer);
    if (watts.empty())
        throw ValueError("The PV forecast holds no values");
    // Stays empty when the configuration gives no peak power, and the bound is then asked for
    // without one.
    std::optional<double> peak_w;
    if (auto kwp = PvConfigView(conf).peak_power_w())
        peak_w = *kwp;
    const double bound_w = pv_production_bound_w(peak_w);
    for (const auto &[when, w] : watts) {
        // Called only for its exception: a malformed time key is refused here, before the answer
        // is cached, instead of later in the merge.
        watts_time(when);
        // A forecast of production is never below 0.
        if (!std::isfinite(w) || w < 0 || w > bound_w)
            throw ValueError(fmt::format("The PV forecast holds {} W at {}, outside the 0 to {} W the installation "
                                         "can produce",
                                         float_text(w), cut_text(when), float_text(bound_w)));
    }
}

// Asks for the expected output per kWp of each system, scales it by that system's peak power and
// sums the systems. One failing request ends the whole fallback, and pv_conf.forecast keeps its
// former values because it is assigned only after the loop.
void Plenopt::update_pv_forecast_qelt() {
    std::vector<std::vector<double>> series;
    const std::vector<std::string> slots = slots_forecast();
    // slot_length is in seconds: 900 gives 15 minutes.
    const int slot_minutes = slot_length / 60;
    for (const auto &conf : photovoltaic_confs) {
        PVForecastConf request;
        request.latitude = one_decimal(pv_config_number(conf, "latitude"));
        request.longitude = one_decimal(pv_config_number(conf, "longitude"));
        request.tilt = pv_config_number(conf, "roofPitch");
        request.azimuth = 0;
        if (slots.empty())
            throw ValueError("No slots are laid out");
        // The service reads its window in UTC: the slots' wall-clock times less the offset in force now.
        const DateTime first = parse_slot_text(slots.front());
        // With local time two hours ahead of UTC, a first slot at 12:00 is asked for as 10:00.
        request.start = slot_text(first.add_seconds(-get_utc_offset()));
        // The window ends where the last slot ends, not where it starts: a last slot of 23:45 with
        // 15 minutes gives 00:00 of the next day.
        const DateTime last_end = parse_slot_text(slots.back()).add_seconds(60.0 * slot_minutes);
        request.end = slot_text(last_end.add_seconds(-get_utc_offset()));
        request.freq = fmt::format("00:{}:00", slot_minutes);
        // Overwritten for each system, so after the loop it holds the request of the last one.
        pv_forecast_conf = request;
        try {
            const double kw_peak = pv_config_number(conf, "kwPeak").value();
            // Per kWp: a value beyond the margin is more than any installation produces.
            const auto per_kwp = [this](const Json &answer) {
                Numbers values = member_values(answer);
                for (const auto &value : values)
                    if (!std::isfinite(value.value()) || value.value() < 0 || value.value() > PV_PEAK_MARGIN)
                        throw ValueError(fmt::format("The expected-peak forecast holds {} kW per kWp, beyond what an "
                                                     "installation produces",
                                                     float_text(value.value())));
                _require_one_per_slot(values.size(), "The expected-peak forecast");
                return values;
            };
            const auto answer =
                POST(PlenoptUrls::EXPECTED_PV_PEAK, request.to_json().dump(), true, [&](const Json &a) { per_kwp(a); });
            if (!answer)
                throw Error("The expected-peak request failed");
            std::vector<double> kw;
            // The answer is per kWp, so 0.5 becomes 4 kW for a system of 8 kWp.
            for (const auto &value : per_kwp(*answer))
                kw.push_back(value.value() * kw_peak);
            pv_forecast_log().debug("Tervalon response: {}", list_text(kw));
            series.push_back(std::move(kw));
        } catch (const std::exception &) {
            pv_forecast_log().error("Failed to fetch PV forecast from Tervalon.");
            throw;
        }
    }
    pv_conf.forecast = to_numbers(sum_by_position(series));
    pv_conf.forecast_slots = slots_forecast_dt;
    pv_forecast_log().debug("Updated PV forecast");
}

} // namespace quellis::optimizer

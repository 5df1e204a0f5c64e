/*
 * Keeps named series of timed values and answers reads as a step function: a moment gets the value
 * of the latest point at or before it. Adding a series stores its default and points; the step
 * function is built from them either at once or at the first read, and is dropped when the points
 * change without a rebuild. A read the step function cannot answer falls back to the series
 * default with a warning.
 */
#include "quellis/schedule.hpp"

#include "quellis/errors.hpp"
#include "quellis/logging_helpers.hpp"

#include <algorithm>

namespace quellis {

namespace {
Logger &schedule_log() {
    return get_logger("quellis.schedule");
}
// In seconds. covers and _gen_fit must use the same margin, because covers works out the span
// itself while no step function has been built.
constexpr double FIT_MARGIN_S = 3600.0;
} // namespace

double schedule_value_as_double(const ScheduleValue &value) {
    return std::visit([](auto v) { return static_cast<double>(v); }, value);
}

Schedule::Schedule(DateTime start_, DateTime end_, std::optional<Context> context_)
    : start(start_), end(end_), context(std::move(context_)) {}

Schedule::Series &Schedule::_get(const std::string &name) {
    auto it = _series.find(name);
    if (it == _series.end())
        throw KeyError("Schedule has no series " + name);
    return it->second;
}

const Schedule::Series &Schedule::_get(const std::string &name) const {
    auto it = _series.find(name);
    if (it == _series.end())
        throw KeyError("Schedule has no series " + name);
    return it->second;
}

const ScheduleValue &Schedule::series_default(const std::string &name) const {
    return _get(name).default_value;
}

const ScheduledValues &Schedule::series_points(const std::string &name) const {
    // A shared empty list, so that a reference can be returned even when the series has never been
    // given points.
    static const ScheduledValues none;
    const auto &s = _get(name);
    return s.raw ? *s.raw : none;
}

void Schedule::add_default_schedule(const std::string &name, ScheduleValue default_value) {
    auto &s = _series[name];
    s.default_value = default_value;
    // Two equal points at the ends of the window make the value constant, and the margins added by
    // _gen_fit carry it one hour further on each side.
    s.raw = ScheduledValues{{start, default_value}, {end, default_value}};
    s.fit.reset(); // built at the first read
}

bool Schedule::covers(const std::string &name, const DateTime &ts) const {
    auto it = _series.find(name);
    if (it == _series.end() || !it->second.raw || it->second.raw->empty())
        return false;
    const double t = ts.timestamp();
    // As the step function reaches: one hour before the first and after the last point as listed, and every point.
    if (const auto &fit = it->second.fit)
        return t >= fit->min_x() && t <= fit->max_x();
    const auto &raw = *it->second.raw;
    // With the first listed point at 1000 s and the last at 1900 s the span is -2600 to 5500. The
    // loop then widens it for points listed out of time order that lie even further out.
    double from = raw.front().time.timestamp() - FIT_MARGIN_S;
    double until = raw.back().time.timestamp() + FIT_MARGIN_S;
    for (const auto &p : raw) {
        from = std::min(from, p.time.timestamp());
        until = std::max(until, p.time.timestamp());
    }
    return t >= from && t <= until;
}

bool Schedule::add_schedule(const std::string &name, ScheduledValues values, ScheduleValue default_value) {
    auto &s = _series[name];
    s.default_value = default_value;
    if (values.empty())
        throw ValueError("Schedule " + name + " got no points");
    // Both bounds are inclusive: a point exactly at start or end is accepted.
    if (values.front().time >= start && values.back().time <= end) {
        s.raw = std::move(values);
        _gen_fit(name);
        return true;
    }
    schedule_log().error(Code{16}, "Start and end values not within start and end of Schedule instance");
    // Rejected points leave the series default-only, so reads fall back to the default.
    s.raw = ScheduledValues{};
    s.fit.reset();
    return false;
}

void Schedule::_gen_fit(const std::string &name) {
    auto &s = _get(name);
    if (!s.raw)
        throw KeyError("Schedule series " + name + " has no points");
    const auto &raw = *s.raw;
    if (raw.empty())
        throw ValueError("series " + name + " has no points");
    std::vector<double> x, y;
    x.reserve(raw.size() + 2);
    y.reserve(raw.size() + 2);
    for (const auto &p : raw) {
        x.push_back(p.time.timestamp());
        y.push_back(schedule_value_as_double(p.value));
    }
    // The step function reaches one hour before the first and after the last point as listed.
    const double first_x = x.front(), last_x = x.back();
    const double first_y = y.front(), last_y = y.back();
    // The end values were copied first because push_back changes what back() returns. Points 1000
    // -> 16 and 1900 -> 6 give x = 1000, 1900, -2600, 5500 and y = 16, 6, 16, 6, so x is handed
    // over unsorted.
    x.push_back(first_x - FIT_MARGIN_S);
    y.push_back(first_y);
    x.push_back(last_x + FIT_MARGIN_S);
    y.push_back(last_y);
    s.fit.emplace(std::move(x), std::move(y), InterpolationKind::Previous);
}

ScheduleValue Schedule::get_schedule_val(const std::string &name, const DateTime &ts) {
    // Looked up outside the try block, so an unknown name reaches the caller as an error instead
    // of turning into a default.
    auto &s = _get(name);
    try {
        // A default-only series never gets a step function, so each read calls _gen_fit again; its
        // ValueError for the empty list is what leads to the default below.
        if (!s.fit)
            _gen_fit(name);
        return (*s.fit)(ts.timestamp());
    } catch (const ValueError &e) {
        schedule_log().warning(Code{53}, "Failed to interpolate schedule {{'error': '{}'}}. Using default value.",
                               e.what());
        return s.default_value;
    }
}

} // namespace quellis

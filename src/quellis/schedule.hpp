#pragma once
// Planned values handed from rescheduling to the controllers: named series over a time window, each read
// as a step function that reaches one hour beyond its first and last point, with a default for moments it
// cannot answer.
//
//   Schedule s(start, start.add_seconds(86400));
//   s.add_default_schedule("sg_ready", std::int64_t{2});
//   s.add_schedule("max_curr", {{start, 16.0}, {start.add_seconds(900), 6.0}}, 6.0);
//   double amps = schedule_value_as_double(s.get_schedule_val("max_curr", DateTime::now()));
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quellis/platform/datetime.hpp"
#include "quellis/platform/interpolation.hpp"

namespace quellis {

// A number as the producer gave it: whole numbers stay whole where a default is handed back unchanged.
using ScheduleValue = std::variant<std::int64_t, double>;
double schedule_value_as_double(const ScheduleValue &value);

struct ScheduledPoint {
    DateTime time;
    ScheduleValue value;
};
// Points in the order the producer gives them (not necessarily in time order).
using ScheduledValues = std::vector<ScheduledPoint>;

// The charging demand a schedule serves.
struct Context {
    std::string uuid;
    double req_energy = 0.0; // kWh
    std::string target_time;
    // The phases the plan's currents are reckoned over, so the ones to charge on; 0: not said.
    int phases = 0;
};

class Schedule {
public:
    Schedule(DateTime start, DateTime end, std::optional<Context> context = std::nullopt);

    DateTime start;
    DateTime end;
    std::optional<Context> context;

    // The series reads default_value everywhere in the window (plus one hour each side).
    void add_default_schedule(const std::string &name, ScheduleValue default_value);
    // Stores the default, then the points when the first listed point is at or after start and the last
    // listed one at or before end. Otherwise logs error code 16 and keeps the series default-only (no
    // points): reads then give the default with warning code 53. Returns whether the points were taken.
    // An empty list throws ValueError (after the default is stored).
    bool add_schedule(const std::string &name, ScheduledValues values, ScheduleValue default_value);
    // The series' value at ts as a double, or its default as stored (with warning code 53) when ts lies
    // outside the covered span or the series has no points. KeyError for a series never added.
    ScheduleValue get_schedule_val(const std::string &name, const DateTime &ts);

    bool has_series(const std::string &name) const { return _series.count(name) > 0; }
    // Whether the series answers ts from its own points (the hour beyond its first and last point included), not
    // from its default; false for a series never added or left without points.
    bool covers(const std::string &name, const DateTime &ts) const;
    // The stored default and points of a series (KeyError when unknown); the points are empty for a
    // default-only series.
    const ScheduleValue &series_default(const std::string &name) const;
    const ScheduledValues &series_points(const std::string &name) const;

private:
    struct Series {
        ScheduleValue default_value;
        std::optional<ScheduledValues> raw; // none until points were given; empty = default-only
        std::optional<Interpolator1D> fit;
    };
    Series &_get(const std::string &name);
    const Series &_get(const std::string &name) const;
    void _gen_fit(const std::string &name);

    std::map<std::string, Series> _series;
};

} // namespace quellis

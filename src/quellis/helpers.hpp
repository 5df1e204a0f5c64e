#pragma once
// Small shared helpers: rounding of date-times and numbers, the next date-time at an hour, a running mean
// and a stable sort by a list of kinds.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quellis/platform/datetime.hpp"

namespace quellis {

// --- numbers ----------------------------------------------------------------------------------------------
// Rounds half to even (6.5 -> 6, 7.5 -> 8); what the daemon means by "rounded" everywhere.
double round_half_even(double x);
// The same as a whole number, beyond the 64-bit range its end; ValueError for NaN or infinity.
std::int64_t round_to_int(double x);
// Rounds to `ndigits` decimals, half to even on the exact binary value (2.675 -> 2.67, 0.125 -> 0.12).
double round_half_even(double x, int ndigits);
// The whole part, towards zero (-2.7 -> -2), beyond the 64-bit range its end; ValueError for NaN or infinity.
std::int64_t truncate_to_int(double x);
// The shortest text that reads back as the same number, ".0" after whole numbers, exponent form below
// 1e-4 and from 1e16 on ("1.5", "2.0", "1e-05", "1e+16").
std::string float_text(double x);

// --- date-times -------------------------------------------------------------------------------------------
// Rounds to a multiple of round_to seconds counted from the epoch: `to` "down" rounds down, any other
// text rounds up. dt none: the current local time. The result is in dt's zone (local when dt is local).
// A round_to of 0 throws ValueError.
DateTime round_time(std::optional<DateTime> dt = std::nullopt, std::int64_t round_to = 60,
                    std::string_view to = "down");

// Fields to replace besides the hour; next_datetime(now, 16, {.minute = 0}).
struct DateTimeFields {
    std::optional<int> year = {};
    std::optional<int> month = {};
    std::optional<int> day = {};
    std::optional<int> hour = {};
    std::optional<int> minute = {};
    std::optional<int> second = {};
    std::optional<int> microsecond = {};
};
// The earliest date-time after `current` whose hour is `hour` and whose named fields have the given values
// (the others as in current), stepping whole calendar days. TypeError when fields names the hour again,
// ValueError for a field out of range.
DateTime next_datetime(const DateTime &current, int hour, const DateTimeFields &fields = {});
// Epoch seconds of next_datetime with the same arguments.
double next_timestamp(const DateTime &current, int hour, const DateTimeFields &fields = {});

// --- aggregation ------------------------------------------------------------------------------------------
// Running mean; keeps no list of values.
class MeanAggregator {
public:
    void add(double value) {
        total += value;
        ++count;
    }
    // 0 while empty.
    double calculate_mean() const { return count > 0 ? total / static_cast<double>(count) : 0.0; }
    double mean() const { return calculate_mean(); }
    void clear_values() {
        total = 0.0;
        count = 0;
    }
    // "MeanAggregator(total=<mean>, samples=<count>)": the mean, not the sum; "0" while empty.
    std::string to_string() const;

    double total = 0.0;
    std::int64_t count = 0;
};

// --- ordering ---------------------------------------------------------------------------------------------
// A kind test for pointer-like items (raw or smart pointers to a polymorphic base): true when the item
// is a K or derives from K.
template <class K> struct instance_of {
    template <class P> bool operator()(const P &item) const {
        return item != nullptr && dynamic_cast<const K *>(&*item) != nullptr;
    }
};
template <class T> using KindTest = std::function<bool(const T &)>;

// A new list ordered by the position of the first kind in type_order that an item belongs to (items of
// none of them last); a stable sort, so equal positions keep the order of items.
//   sort_by_type_order<std::shared_ptr<Device>>(devices, {instance_of<Battery>{}, instance_of<HeatPump>{}})
template <class T>
std::vector<T> sort_by_type_order(const std::vector<T> &items, const std::vector<KindTest<T>> &type_order) {
    std::vector<std::pair<std::size_t, const T *>> keyed;
    keyed.reserve(items.size());
    for (const auto &item : items) {
        std::size_t key = type_order.size();
        for (std::size_t i = 0; i < type_order.size(); ++i)
            if (type_order[i](item)) {
                key = i;
                break;
            }
        keyed.emplace_back(key, &item);
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    std::vector<T> out;
    out.reserve(items.size());
    for (const auto &[key, item] : keyed)
        out.push_back(*item);
    return out;
}

} // namespace quellis

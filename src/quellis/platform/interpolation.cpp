/*
 * Looks up values between sample points and does small sums over whole series. Interpolator1D
 * checks and sorts its samples once when built, so that each query is a binary search over data
 * that no longer changes. The other functions stand alone: they share no state and return new
 * series, leaving their input as it was.
 */
#include "quellis/platform/interpolation.hpp"

#include "quellis/errors.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>

namespace quellis {

Interpolator1D::Interpolator1D(std::vector<double> x, std::vector<double> y, InterpolationKind kind) : _kind(kind) {
    if (x.size() != y.size())
        throw ValueError(fmt::format("x and y arrays must be equal in length ({} != {})", x.size(), y.size()));
    if (x.empty())
        throw ValueError("no sample points to interpolate over");
    // Has to come before the sort, since NaN breaks the ordering that std::stable_sort relies on.
    if (std::any_of(x.begin(), x.end(), [](double v) { return std::isnan(v); }))
        throw ValueError("sample point x is NaN");
    // Sorts positions instead of values so that x and y are rearranged alike: x {3, 1, 2} gives
    // the order {1, 2, 0}.
    std::vector<std::size_t> order(x.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return x[a] < x[b]; });
    _x.reserve(x.size());
    _y.reserve(y.size());
    for (auto i : order) {
        _x.push_back(x[i]);
        _y.push_back(y[i]);
    }
}

double Interpolator1D::operator()(double q) const {
    if (std::isnan(q))
        throw ValueError("query is NaN");
    if (q < _x.front())
        throw ValueError(
            fmt::format("A value ({}) in x_new is below the interpolation range's minimum value ({}).", q, _x.front()));
    if (q > _x.back())
        throw ValueError(
            fmt::format("A value ({}) in x_new is above the interpolation range's maximum value ({}).", q, _x.back()));
    // Last point at or before q.
    auto it = std::upper_bound(_x.begin(), _x.end(), q);
    // The range checks ensure a point at or before q, so the subtraction cannot go below 0. Of
    // several equal x the last one is taken: for x {0, 10, 10, 20} and q = 10, i is 2.
    std::size_t i = static_cast<std::size_t>(it - _x.begin()) - 1;
    if (_kind == InterpolationKind::Previous || _x[i] == q || i + 1 == _x.size())
        return _y[i];
    double x0 = _x[i], x1 = _x[i + 1];
    // x1 is greater than q and x0 is not, so the divisor is never 0. Between (0, 5) and (10, 15),
    // q = 4 gives 5 + 10 * 4 / 10 = 9.
    return _y[i] + (_y[i + 1] - _y[i]) * (q - x0) / (x1 - x0);
}

std::vector<double> linspace(double start, double stop, std::size_t num) {
    std::vector<double> out;
    if (num == 0)
        return out;
    out.reserve(num);
    if (num == 1) {
        out.push_back(start);
        return out;
    }
    // Divides by the number of gaps, not of values: 0 to 1 in 5 values gives 0.25. The returns
    // above keep the divisor from being 0.
    const double step = (stop - start) / static_cast<double>(num - 1);
    for (std::size_t i = 0; i + 1 < num; ++i)
        out.push_back(start + step * static_cast<double>(i));
    out.push_back(stop); // exactly the end, whatever the rounding of the steps
    return out;
}

std::vector<double> scale(const std::vector<double> &series, double factor) {
    std::vector<double> out;
    out.reserve(series.size());
    for (double v : series)
        out.push_back(v * factor);
    return out;
}

std::vector<double> sum_by_position(const std::vector<std::vector<double>> &series) {
    if (series.empty())
        return {};
    std::size_t n = series.front().size();
    for (const auto &s : series)
        n = std::min(n, s.size());
    std::vector<double> out(n, 0.0);
    for (const auto &s : series)
        for (std::size_t i = 0; i < n; ++i)
            out[i] += s[i];
    return out;
}

// Keys match only when exactly equal. {(0, 1), (60, 2)} plus {(60, 5), (120, 7)} gives {(0, 1),
// (60, 7)}: key 120 is dropped because the first series lacks it. A key repeated in the first
// series gives an entry each time.
KeyedSeries sum_by_key(const std::vector<KeyedSeries> &series) {
    if (series.empty())
        return {};
    KeyedSeries out;
    out.reserve(series.front().size());
    std::vector<std::map<double, double>> lookup;
    for (std::size_t k = 1; k < series.size(); ++k) {
        std::map<double, double> m;
        for (const auto &[t, v] : series[k])
            m.emplace(t, v); // the first value of a repeated key counts
        lookup.push_back(std::move(m));
    }
    for (const auto &[t, v] : series.front()) {
        double sum = v;
        for (const auto &m : lookup) {
            auto it = m.find(t);
            if (it != m.end())
                sum += it->second;
        }
        out.emplace_back(t, sum);
    }
    return out;
}

} // namespace quellis

#pragma once
// One-dimensional interpolation and the little series arithmetic the schedules and forecasts need.
#include <cstddef>
#include <utility>
#include <vector>

namespace quellis {

enum class InterpolationKind {
    Linear,
    // The value of the latest sample point at or before the query (a step function).
    Previous,
};

// Interpolates over sample points given in any order. Queries outside [min x, max x] (and NaN) throw
// ValueError, as does building from no points, from lists of different lengths or from a NaN x.
class Interpolator1D {
public:
    Interpolator1D(std::vector<double> x, std::vector<double> y, InterpolationKind kind);

    double operator()(double q) const;
    double min_x() const { return _x.front(); }
    double max_x() const { return _x.back(); }
    InterpolationKind kind() const { return _kind; }

private:
    std::vector<double> _x; // ascending; equal x keep their given order
    std::vector<double> _y;
    InterpolationKind _kind;
};

// `num` evenly spaced values from start to stop, both ends included (one value: start; none: empty).
std::vector<double> linspace(double start, double stop, std::size_t num);

// Each element multiplied by factor.
std::vector<double> scale(const std::vector<double> &series, double factor);

// Element-wise sum aligned by position; the shortest series sets the length (no series: empty).
std::vector<double> sum_by_position(const std::vector<std::vector<double>> &series);

// A series keyed by time stamp (epoch seconds), in its own order.
using KeyedSeries = std::vector<std::pair<double, double>>;
// Sum aligned by time stamp: the first series sets the keys and their order; a key missing from another
// series counts as 0 there (no series: empty).
KeyedSeries sum_by_key(const std::vector<KeyedSeries> &series);

} // namespace quellis

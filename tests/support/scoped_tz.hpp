#pragma once
// The tests take the simulator's scoped time zone (sim/scoped_tz.hpp) by its testing name.
#include "sim/scoped_tz.hpp"

namespace quellis::testing {

using sim::CET_TZ;
using sim::ScopedTZ;

} // namespace quellis::testing

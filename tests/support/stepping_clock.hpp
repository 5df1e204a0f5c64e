#pragma once
// The tests take the simulator's stepping clock (sim/stepping_clock.hpp) by its testing name.
#include "sim/stepping_clock.hpp"

namespace quellis::testing {

using sim::SteppingClock;

} // namespace quellis::testing

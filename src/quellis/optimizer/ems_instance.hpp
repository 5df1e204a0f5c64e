#pragma once
// What the optimisation client reads of the EMS core that owns it. The EMS implements it; tests hand in a stand-in.
#include "quellis/platform/datetime.hpp"

#include <optional>
#include <vector>

namespace quellis::optimizer {

class EmsInstance {
public:
    virtual ~EmsInstance() = default;
    // The slot starts of the current period, local date-times in order; replaced whole at each rescheduling.
    virtual const std::vector<DateTime> &slots() const = 0;
    // Whether the charging use case is enabled.
    virtual bool use_case_charging() const = 0;
    // The largest phase count the charge point offers (its phaseCount maxValue); none without a charge point.
    virtual std::optional<int> cp_max_phase_count() const { return std::nullopt; }
};

} // namespace quellis::optimizer

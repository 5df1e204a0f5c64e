#pragma once
// The use cases the hub can enable. The hub reports the enabled ones as a list of these texts
// ("availableUseCases"); a use case is enabled when its text is in that list.
#include <string>
#include <string_view>
#include <vector>

namespace quellis {

enum class HemsUseCase {
    BlackoutProtection,
    Heating,
    Charging,
    Pv,
    Battery,
    HeatingRod,
    Switch,
    DynamicEPricing,
    HemsUseCaseWashingMachine,
    AvoidZeroCompensation,
};

// The hub's text of a use case: "HemsUseCaseHeating" for HemsUseCase::Heating.
std::string_view to_text(HemsUseCase use_case);

// Every member, in declaration order.
const std::vector<HemsUseCase> &all_hems_use_cases();

// Whether the use case's text is in the hub's list of enabled use cases.
bool use_case_enabled(const std::vector<std::string> &use_cases, HemsUseCase use_case);

} // namespace quellis

/*
 * Maps use cases to the hub's texts and looks them up in the list of enabled ones. Both directions
 * rest on to_text, so a text is spelled in one place; a new use case needs a line in the switch
 * and one in the list below.
 */
#include "quellis/use_cases.hpp"

#include <algorithm>

namespace quellis {

std::string_view to_text(HemsUseCase use_case) {
    switch (use_case) {
    case HemsUseCase::BlackoutProtection:
        return "HemsUseCaseBlackoutProtection";
    case HemsUseCase::Heating:
        return "HemsUseCaseHeating";
    case HemsUseCase::Charging:
        return "HemsUseCaseCharging";
    case HemsUseCase::Pv:
        return "HemsUseCasePv";
    case HemsUseCase::Battery:
        return "HemsUseCaseBattery";
    case HemsUseCase::HeatingRod:
        return "HemsUseCaseHeatingRod";
    case HemsUseCase::Switch:
        return "HemsUseCaseSwitch";
    case HemsUseCase::DynamicEPricing:
        return "HemsUseCaseDynamicEPricing";
    case HemsUseCase::HemsUseCaseWashingMachine:
        return "HemsUseCaseWashingMachine";
    case HemsUseCase::AvoidZeroCompensation:
        return "HemsUseCaseAvoidZeroCompensation";
    }
    // Reached only by a number cast to the enum that names no member.
    return "";
}

const std::vector<HemsUseCase> &all_hems_use_cases() {
    static const std::vector<HemsUseCase> all{
        HemsUseCase::BlackoutProtection,
        HemsUseCase::Heating,
        HemsUseCase::Charging,
        HemsUseCase::Pv,
        HemsUseCase::Battery,
        HemsUseCase::HeatingRod,
        HemsUseCase::Switch,
        HemsUseCase::DynamicEPricing,
        HemsUseCase::HemsUseCaseWashingMachine,
        HemsUseCase::AvoidZeroCompensation,
    };
    return all;
}

bool use_case_enabled(const std::vector<std::string> &use_cases, HemsUseCase use_case) {
    // The whole text must match, upper and lower case included. An empty list enables nothing, and
    // texts unknown to the enum are passed over.
    auto text = to_text(use_case);
    return std::any_of(use_cases.begin(), use_cases.end(), [&](const std::string &u) { return u == text; });
}

} // namespace quellis

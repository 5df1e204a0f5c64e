#pragma once
// Helpers for the devices' per-state signals ("<state>_changed") in tests.
#include "quellis/platform/json.hpp"
#include "signal_recorder.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace quellis::testing {

// The value a per-state signal carried (bool, std::int64_t, double, std::string or Json) as Json; null when none.
inline Json state_signal_value(const SignalArgs &args) {
    if (auto b = args.data_if<bool>())
        return *b;
    if (auto i = args.data_if<std::int64_t>())
        return *i;
    if (auto d = args.data_if<double>())
        return *d;
    if (auto s = args.data_if<std::string>())
        return *s;
    if (auto j = args.data_if<Json>())
        return *j;
    return nullptr;
}

// Listens to the registry's signals of these names.
inline void listen_all(SignalRecorder &recorder, const std::vector<std::string> &names) {
    for (const auto &name : names)
        recorder.listen(named_signal(name));
}

} // namespace quellis::testing

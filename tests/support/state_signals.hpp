#pragma once
// Helpers for the devices' per-state signals ("<state>_changed") in tests.
#include "quellis/devices/base_device.hpp"
#include "quellis/platform/json.hpp"
#include "signal_recorder.hpp"

#include <string>
#include <variant>
#include <vector>

namespace quellis::testing {

// The value a per-state signal carried as Json; null when none.
inline Json state_signal_value(const RecordedArgs &args) {
    if (!args.has_data())
        return nullptr;
    return std::visit(
        [](const auto &v) -> Json {
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::monostate>)
                return nullptr;
            else
                return v;
        },
        args.data_as<devices::StateData>());
}

// Listens to the registry's per-state signals of these names.
inline void listen_all(SignalRecorder &recorder, const std::vector<std::string> &names) {
    for (const auto &name : names)
        recorder.listen(named_signal<devices::StateData>(name));
}

} // namespace quellis::testing

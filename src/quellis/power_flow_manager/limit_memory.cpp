/*
 * Keeps time stamps and observed draws per device in one map keyed by thing id, and answers
 * questions by comparing them with the time the caller passes in. Noting a new event creates the
 * device's entry, while queries and resets only look one up. Nothing expires by itself: an old
 * stamp stays stored and merely fails the comparison, so all callers must use the same clock.
 */
#include "quellis/power_flow_manager/limit_memory.hpp"

#include "quellis/controllers/commanded_value.hpp"

namespace quellis::pfm {

const LimitMemory::Device *LimitMemory::_find(const std::string &thing_id) const {
    auto it = _devices.find(thing_id);
    return it != _devices.end() ? &it->second : nullptr;
}

void LimitMemory::lowered(const std::string &thing_id, double now_s) {
    _devices[thing_id].lowered_s = now_s;
}

void LimitMemory::stays_lowered(const std::string &thing_id, double now_s) {
    auto &lowered_s = _devices[thing_id].lowered_s;
    // An existing stamp is left alone: renewed every cycle, it would keep following() true without
    // end.
    if (!lowered_s)
        lowered_s = now_s;
}

void LimitMemory::not_lowered(const std::string &thing_id) {
    if (auto it = _devices.find(thing_id); it != _devices.end())
        it->second.lowered_s.reset();
}

bool LimitMemory::told(const std::string &thing_id) const {
    const Device *device = _find(thing_id);
    return device && device->lowered_s;
}

bool LimitMemory::following(const std::string &thing_id, double now_s, bool refused) const {
    const Device *device = _find(thing_id);
    // Once this time has run out, told() still holds while following() does not; only a reset ends
    // both.
    return device && device->lowered_s &&
           now_s - *device->lowered_s < controllers::CommandedValue<int>::time_to_show_s(refused);
}

void LimitMemory::stopped(const std::string &thing_id, double now_s) {
    _devices[thing_id].stopped_s = now_s;
}

bool LimitMemory::waits_after_stop(const std::string &thing_id, double now_s) const {
    const Device *device = _find(thing_id);
    return device && device->stopped_s && now_s - *device->stopped_s < CP_START_AFTER_LIMIT_STOP_S;
}

void LimitMemory::start_let(const std::string &thing_id, double now_s) {
    _devices[thing_id].start_let_s = now_s;
}

std::vector<std::string> LimitMemory::starts_under_way(double now_s) const {
    std::vector<std::string> ids;
    for (const auto &[thing_id, device] : _devices)
        if (device.start_let_s && now_s - *device.start_let_s < CP_SWITCHED_ON_WITHIN_S)
            ids.push_back(thing_id);
    return ids;
}

void LimitMemory::start_over(const std::string &thing_id) {
    if (auto it = _devices.find(thing_id); it != _devices.end())
        it->second.start_let_s.reset();
}

void LimitMemory::seen_at_level(const std::string &thing_id, int level, double w, double now_s) {
    // The newest reading replaces the earlier one, even where it is lower.
    _devices[thing_id].levels[level] = {w, now_s};
}

void LimitMemory::kept_below(const std::string &thing_id, int level, double now_s) {
    auto device = _devices.find(thing_id);
    if (device == _devices.end())
        return;
    // Higher levels are out of reach too, so their readings are renewed as well. One already
    // expired is not revived: a draw seen at 0 s is renewed at 899 s, but no longer at 900 s.
    for (auto &[seen_level, seen] : device->second.levels)
        if (seen_level >= level && now_s - seen.at_s < LEVEL_DRAW_KEPT_S)
            seen.at_s = now_s;
}

std::optional<double> LimitMemory::seen_at_level_w(const std::string &thing_id, int level, double now_s) const {
    const Device *device = _find(thing_id);
    if (!device)
        return std::nullopt;
    auto it = device->levels.find(level);
    if (it == device->levels.end() || now_s - it->second.at_s >= LEVEL_DRAW_KEPT_S)
        return std::nullopt;
    return it->second.w;
}

void LimitMemory::limit_lifted() {
    // The entries themselves stay, since erasing them would lose the levels.
    for (auto &[thing_id, device] : _devices) {
        device.lowered_s.reset();
        device.stopped_s.reset();
        device.start_let_s.reset();
    }
}

} // namespace quellis::pfm

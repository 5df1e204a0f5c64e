#pragma once
// The controllable local systems (CLS) of one step of the limit tier: the devices whose configuration marks them as
// limited by the grid operator, by thing id, in the order in which the device set yields them.
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quellis::devices {
class BaseDevice;
}

namespace quellis::pfm {

class ClsDevices {
public:
    using Entry = std::pair<std::string, std::shared_ptr<devices::BaseDevice>>;
    void add(std::string thing_id, std::shared_ptr<devices::BaseDevice> device) {
        for (auto &entry : _entries)
            if (entry.first == thing_id) {
                entry.second = std::move(device);
                return;
            }
        _entries.emplace_back(std::move(thing_id), std::move(device));
    }
    // The device under that thing id, or null.
    std::shared_ptr<devices::BaseDevice> find(const std::string &thing_id) const {
        for (const auto &entry : _entries)
            if (entry.first == thing_id)
                return entry.second;
        return nullptr;
    }
    bool contains(const std::string &thing_id) const { return find(thing_id) != nullptr; }
    std::vector<std::string> ids() const {
        std::vector<std::string> out;
        for (const auto &entry : _entries)
            out.push_back(entry.first);
        return out;
    }
    std::vector<Entry>::const_iterator begin() const { return _entries.begin(); }
    std::vector<Entry>::const_iterator end() const { return _entries.end(); }

private:
    std::vector<Entry> _entries;
};

} // namespace quellis::pfm

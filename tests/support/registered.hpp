#pragma once
// Registered devices by kind, for tests that look at what the daemon registered:
//
//   auto car = registered<devices::Car>(ems, car_id);     // null when none, or not a Car
//   auto meter = first_registered<devices::EnergyMeter>(*ems.device_manager);
//   EXPECT_EQ(all_registered<devices::Car>(ems).size(), 1u);
#include "quellis/device_manager.hpp"
#include "quellis/devices/base_device.hpp"
#include "quellis/ems/ems.hpp"

#include <memory>
#include <string>
#include <vector>

namespace quellis::testing {

// The device registered under exactly `thing_id` when it is a D; null otherwise.
template <class D> std::shared_ptr<D> registered(const DeviceManager &manager, const std::string &thing_id) {
    return std::dynamic_pointer_cast<D>(manager.get_device_by_id(thing_id));
}
template <class D> std::shared_ptr<D> registered(const EMS &ems, const std::string &thing_id) {
    return registered<D>(*ems.device_manager, thing_id);
}

// Every registered D, in registration order.
template <class D> std::vector<std::shared_ptr<D>> all_registered(const DeviceManager &manager) {
    std::vector<std::shared_ptr<D>> out;
    for (const auto &device : manager.devices())
        if (auto d = std::dynamic_pointer_cast<D>(device))
            out.push_back(std::move(d));
    return out;
}
template <class D> std::vector<std::shared_ptr<D>> all_registered(const EMS &ems) {
    return all_registered<D>(*ems.device_manager);
}

// The first registered D, or null.
template <class D> std::shared_ptr<D> first_registered(const DeviceManager &manager) {
    for (const auto &device : manager.devices())
        if (auto d = std::dynamic_pointer_cast<D>(device))
            return d;
    return nullptr;
}
template <class D> std::shared_ptr<D> first_registered(const EMS &ems) {
    return first_registered<D>(*ems.device_manager);
}

} // namespace quellis::testing

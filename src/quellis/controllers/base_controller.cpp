#include "quellis/controllers/base_controller.hpp"

#include "quellis/devices/base_device.hpp"
#include "quellis/schedule.hpp"

#include <cxxabi.h>

namespace quellis::controllers {

BaseController::BaseController(std::shared_ptr<devices::BaseDevice> device_) : device(std::move(device_)) {
    if (!device)
        throw TypeError("A controller needs a device.");
    device->controller = this;
}

BaseController::~BaseController() {
    if (device && device->controller == this)
        device->controller = nullptr;
}

void BaseController::set_schedule(std::shared_ptr<Schedule> new_schedule) {
    schedule = std::move(new_schedule);
}

std::string BaseController::class_name() const {
    return devices::detail::short_type_name(typeid(*this));
}

bool BaseController::operator==(const BaseController &other) const {
    return class_derives_from(typeid(other), typeid(*this)) && other.device->hub_thing_id == device->hub_thing_id;
}

bool class_derives_from(const std::type_info &derived, const std::type_info &base) {
    if (derived == base)
        return true;
    // Walk the base classes that the C++ run-time type information records (Itanium ABI, as g++ and clang
    // write it on Linux).
    if (auto si = dynamic_cast<const abi::__si_class_type_info *>(&derived))
        return class_derives_from(*si->__base_type, base);
    if (auto vmi = dynamic_cast<const abi::__vmi_class_type_info *>(&derived)) {
        for (unsigned i = 0; i < vmi->__base_count; ++i)
            if (class_derives_from(*vmi->__base_info[i].__base_type, base))
                return true;
    }
    return false;
}

} // namespace quellis::controllers

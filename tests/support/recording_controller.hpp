#pragma once
// A controller double for EMS tests: counts its updates, keeps every schedule it is handed and can be told to
// fail in either step. The real controller kinds come with their own modules.
#include "quellis/controllers/base_controller.hpp"
#include "quellis/errors.hpp"

#include <functional>
#include <memory>
#include <vector>

namespace quellis::testing {

class RecordingController : public controllers::BaseController {
public:
    using BaseController::BaseController;

    // A stand-in takes part in PV-surplus control only when the test says so.
    bool is_pv_optimization_enabled() const override { return pv_optimization; }
    void update() override {
        ++updates;
        if (on_update)
            on_update();
    }
    void set_schedule(std::shared_ptr<Schedule> new_schedule) override {
        if (fail_set_schedule)
            throw Error("set_schedule refused by the test");
        schedules.push_back(new_schedule);
        BaseController::set_schedule(std::move(new_schedule));
    }

    bool pv_optimization = false;
    int updates = 0;
    bool fail_set_schedule = false;
    std::function<void()> on_update;
    std::vector<std::shared_ptr<Schedule>> schedules;
};

} // namespace quellis::testing

#pragma once
// Controller doubles for the PV-surplus distribution, standing in for the appliance controllers: an on/off one, a
// continuously controllable one and a self-controlled battery. Each notes what the priority power flow manager
// offers and asks it, in order, and answers as the test sets it up. The controllable one drives a heating rod's
// set-point, so the simulated household takes the power it was handed.
//
//   auto pool = std::make_shared<ShiftableDouble>(switch_device);
//   pool->answer = [](double mean_w, double) { return mean_w >= 800 ? 800.0 : 0.0; };
//   auto rod = std::make_shared<ControllableDouble>(rod_device);   // min, max: the rod's set-point range
#include "quellis/controllers/base_controller.hpp"
#include "quellis/controllers/capabilities.hpp"
#include "quellis/devices/heating_rod.hpp"
#include "quellis/errors.hpp"
#include "support/recording_controller.hpp"

#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quellis::testing {

// What the doubles were asked, in order, across doubles sharing one list: "offer <id>", "switch off <id>",
// "accumulate <id>", "fault <id>", "soc <id>", "margin <id>".
using CallLog = std::vector<std::string>;

// An on/off appliance: takes part in PV-surplus control, records every offer and answers with `answer` (0.0, no
// switch, without one).
class ShiftableDouble : public RecordingController,
                        public controllers::ShiftableController,
                        public controllers::PvSurplusFaultController {
public:
    explicit ShiftableDouble(std::shared_ptr<devices::BaseDevice> device) : RecordingController(std::move(device)) {
        pv_optimization = true;
    }

    struct Offer {
        double mean_w;
        double now_w;
        bool operator==(const Offer &) const = default;
    };

    double handle_shiftable_power_request_w(double mean_w, double now_w) override {
        offers.push_back({mean_w, now_w});
        _note("offer");
        return answer ? answer(mean_w, now_w) : 0.0;
    }
    bool daily_runtime_exceeded() const override { return runtime_exceeded; }
    void set_device_pv_surplus_fault_state() override {
        ++fault_states;
        _note("fault");
    }
    bool request_switch_off() override {
        _note("switch off");
        ++switch_off_requests;
        if (accept_switch_off)
            on = false;
        return accept_switch_off;
    }
    // The minimum on-time lock of the base unless the test decides.
    bool device_can_be_switched_down() override {
        return can_be_switched_down ? *can_be_switched_down : BaseController::device_can_be_switched_down();
    }
    // The device's measured power unless the test sets it.
    double available_power_for_system() const override {
        return available_w ? *available_w : BaseController::available_power_for_system();
    }

    std::function<double(double mean_w, double now_w)> answer;
    std::vector<Offer> offers;
    // Whether the appliance is on as the double sees it (request_switch_off turns it off when accepted).
    bool on = false;
    bool accept_switch_off = true;
    std::optional<bool> can_be_switched_down;
    std::optional<double> available_w;
    bool runtime_exceeded = false;
    int switch_off_requests = 0;
    int fault_states = 0;
    CallLog *calls = nullptr;

private:
    void _note(const char *what) {
        if (calls)
            calls->push_back(std::string(what) + " " + device->hub_thing_id);
    }
};

// A continuously controllable appliance on the base ramp control. Its measured power and bounds are the fields
// below when set, else its heating rod's (currentPower, the powerSetpointConsumer range); on a heating rod its update
// writes the power target as the rod's set-point (with external control on), on any other device nothing.
class ControllableDouble : public controllers::ControllableBaseController,
                           public controllers::PvSurplusFaultController {
public:
    using ControllableBaseController::ControllableBaseController;

    bool is_pv_optimization_enabled() const override { return pv_optimization; }
    double current_power_w() const override { return current ? *current : _rod().states()->currentPower.value; }
    double min_power_w() const override {
        return min ? *min : static_cast<double>(_rod().states()->powerSetpointConsumer.minValue);
    }
    double max_power_w() const override {
        return max ? *max : static_cast<double>(_rod().states()->powerSetpointConsumer.maxValue);
    }
    double accumulate_power_delta_w(double delta_w, double steal_w) override {
        deltas.push_back({delta_w, steal_w});
        _note("accumulate");
        return ControllableBaseController::accumulate_power_delta_w(delta_w, steal_w);
    }
    void set_device_pv_surplus_fault_state() override {
        ++fault_states;
        _note("fault");
        power_device_surplus = 0.0;
    }
    bool request_switch_off() override {
        _note("switch off");
        if (accept_switch_off)
            power_device_surplus = 0.0;
        return accept_switch_off;
    }
    double available_power_for_system() const override {
        return available_w ? *available_w : BaseController::available_power_for_system();
    }
    void update() override {
        ++updates;
        auto *rod = dynamic_cast<devices::HeatingRod *>(device.get());
        if (!rod)
            return;
        rod->set_external_control(true);
        const long long target = std::llround(power_device_surplus);
        if (target != rod->states()->powerSetpointConsumer.value)
            rod->set_heating_power(target);
    }

    struct Delta {
        double delta_w;
        double steal_w;
        bool operator==(const Delta &) const = default;
    };
    std::vector<Delta> deltas;
    bool pv_optimization = true;
    std::optional<double> current, min, max;
    std::optional<double> available_w;
    bool accept_switch_off = true;
    int updates = 0;
    int fault_states = 0;
    CallLog *calls = nullptr;

protected:
    void _note(const char *what) {
        if (calls)
            calls->push_back(std::string(what) + " " + device->hub_thing_id);
    }

private:
    const devices::HeatingRod &_rod() const {
        auto *rod = dynamic_cast<const devices::HeatingRod *>(device.get());
        if (!rod)
            throw PreconditionError("ControllableDouble: set current, min and max, or give it a heating rod");
        return *rod;
    }
};

// A battery that controls itself: whether it reached its priority state of charge, its rate limit and the margin
// it keeps are the test's.
class BatteryDouble : public ControllableDouble, public controllers::BatteryPrioController {
public:
    explicit BatteryDouble(std::shared_ptr<devices::BaseDevice> device) : ControllableDouble(std::move(device)) {
        current = 0.0;
        min = -5000.0;
        max = 5000.0;
    }

    double current_power_w() const override { return *current; }
    bool prio_soc_reached(int index_soc_threshold) override {
        soc_indexes.push_back(index_soc_threshold);
        _note("soc");
        return soc_reached;
    }
    double preserve_battery_control_margin_w(double delta_w) override {
        margins_asked.push_back(delta_w);
        _note("margin");
        return delta_w - margin_w;
    }
    double battery_power_rate_limit_w() const override { return rate_limit_w; }

    bool soc_reached = false;
    double margin_w = 100.0;
    double rate_limit_w = 50.0;
    std::vector<int> soc_indexes;
    std::vector<double> margins_asked;
};

} // namespace quellis::testing

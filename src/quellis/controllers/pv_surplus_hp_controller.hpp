#pragma once
// The controller of a PV-surplus heat pump: it sets no levels but tells the heat pump, in W, how much PV surplus it
// may use, and the heat pump regulates its own consumption. Every cycle it writes the surplus last offered by the
// priority power flow manager; a heat pump that takes a consumption limit ("limitableconsumer") also gets the
// controllable-local-system flag of its configuration and the grid operator's limit; a limit it does not show is
// written again at the pace of every write control relies on (CommandedValue), not in every cycle. It takes part in
// the distribution whatever the configured mode, and has no daily limit.
#include "quellis/controllers/capabilities.hpp"
#include "quellis/controllers/commanded_value.hpp"
#include "quellis/controllers/hp_controller.hpp"

#include <memory>
#include <optional>

namespace quellis::controllers {

// A consumption limit raised is written to the heat pump when it moves up by at least this much: 10 W, or 1 % of the
// most the heat pump takes where that is more (one lowered below what the heat pump shows goes out at once).
inline constexpr double POWER_LIMIT_MIN_STEP_W = 10.0;
inline constexpr double POWER_LIMIT_STEP_FRACTION = 0.01;
double power_limit_write_step_w(double max_w);

class PVSurplusHPController : public HPController,
                              public ShiftableController,
                              public PvSurplusFaultController,
                              public PowerLimitedController {
public:
    // W written while the grid meter cannot be read: negative, so the heat pump sees that nothing is to spare.
    static constexpr double FAULT_SURPLUS_W = -500.0;

    PVSurplusHPController(std::shared_ptr<devices::BaseDevice> device, HeatingConfiguration heating_config,
                          std::shared_ptr<devices::DynamicElectricityPricing> dyn_pricing = nullptr);

    bool is_optimization_enabled() const override { return true; }
    bool is_pv_optimization_enabled() const override { return true; }

    // Keeps the instantaneous offer for the next update; never a switching event (answers 0).
    double handle_shiftable_power_request_w(double power_mean_for_device_w, double power_now_for_device_w) override;
    bool daily_runtime_exceeded() const override { return false; }
    // FAULT_SURPLUS_W until the next offer (error code 98).
    void set_device_pv_surplus_fault_state() override;
    // The heat pump's currentPower, W; none without the state.
    std::optional<double> current_power() const;

    // Writes the surplus on every call, then the consumption limit when the heat pump takes one.
    void update() override;
    // A limit written above the one the heat pump shows, or the limit switched off while it shows it on, as long as
    // the write has its time to be shown.
    std::optional<double> raised_limit_not_shown_w() const override;

    // W to write at the next update.
    double _pv_surplus = 0.0;

protected:
    // 0 W, so the heat pump does not go on using the last surplus once the daemon has stopped.
    void _reset_device_on_cleanup() override;

private:
    // Writes the grid operator's limit, W, of which the heat pump can show `showable_w` (its state's maximum at most);
    // one written before that it has not shown since only when that is due again.
    // `overtakes`: a raise written before is on its way and this lower limit is to follow it, even where the heat pump
    // shows it already.
    void _write_limit(double limit_w, double showable_w, bool overtakes);
    // The consumption limit control wrote and relies on.
    CommandedValue<double> _limit_commanded;
    // When the limit was first switched off while the heat pump showed it on; kept until the heat pump shows it off or
    // the switch-off's time to show is over, also where the limit was switched on again since.
    std::optional<double> _lift_written_s;
    // The last limit written above the one the heat pump showed, and when.
    struct WrittenLimit {
        double w = 0;
        double written_s = 0;
    };
    std::optional<WrittenLimit> _raise_written;
};

} // namespace quellis::controllers

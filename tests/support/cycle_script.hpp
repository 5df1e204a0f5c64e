#pragma once
// Controller tests as cycle scripts: the daemon's own main loop runs against the simulated household on the
// stepping clock, one cycle per row, and each row says how much time passes before its cycle, what changes on the
// hub before it, and what the cycle writes to the hub.
//
//   CycleScript script(sim);                                  // an EmsSim with its devices and controllers
//   script.step(0)                                            // the first cycle (initialisation)
//       .expect_write("set_quellis_state");
//   script.step(0.5)                                          // the next cycle, half a second later
//       .set_state("heatpump", "assigned", false)
//       .expect_action("switch_1", "power", true)
//       .expect_no_write("set_ems_config");
//   script.step(900).expect_no_action("switch_1");            // a quarter of an hour on
//   script.run();                                             // or run([&] { runner(args, hooks); })
//
// Time: a row's step is the time from the previous row's cycle to its own; it includes the pause at the end of a
// cycle, so a later row steps at least that far (a longer step is a stalled daemon: the pause lasted longer). The
// first row's step passes before the daemon starts. Things are named by their scenario keys ("heatpump").
//
// A write is matched when its parameters contain the expected ones: objects member by member (members not named
// are not looked at), everything else, arrays included, equal (16 and 16.0 differ). Unmet expectations are reported as
// test failures naming the row and listing what the cycle wrote; the script goes on to the next row.
#include "quellis/platform/json.hpp"
#include "sim/sim_hub.hpp"
#include "support/stepping_clock.hpp"

#include <functional>
#include <string>
#include <vector>

namespace quellis::testing {

class EmsSim;

class CycleScript {
public:
    // `cycle_pause_s`: the daemon's pause at the end of a cycle (EMS::update_interval); other pauses (reconnects,
    // clean-up) are not cycle ends.
    CycleScript(SteppingClock &clock, sim::SimHub &hub, double cycle_pause_s = 0.5);
    // Runs sim.ems->run() by default.
    explicit CycleScript(EmsSim &sim);
    CycleScript(const CycleScript &) = delete;
    CycleScript &operator=(const CycleScript &) = delete;

    // Starts a new row: its cycle comes `seconds` after the previous row's cycle.
    CycleScript &step(double seconds);
    // Changes on the hub before the row's cycle.
    CycleScript &set_state(const std::string &thing, const std::string &state, const Json &value);
    CycleScript &on_hub(std::function<void(sim::SimHub &)> change);
    // Writes the row's cycle makes (or does not make).
    CycleScript &expect_action(const std::string &thing, const std::string &state, const Json &value);
    // No action on the thing's state (any state when none is named).
    CycleScript &expect_no_action(const std::string &thing, const std::string &state = "");
    CycleScript &expect_write(const std::string &method, const Json &params = Json::object());
    CycleScript &expect_no_write(const std::string &method);
    // Any other check, after the row's cycle (the writes it made in hand).
    CycleScript &check(std::function<void(const std::vector<sim::HubWrite> &writes)> f);

    // Runs `daemon` (the main loop, or the whole start-up sequence) until every row has had its cycle, then stops
    // it from inside the pause. A daemon that ends before is a test failure; what it throws passes on.
    void run(const std::function<void()> &daemon);
    // Runs the EmsSim's main loop.
    void run();

    // Every write of the run, the first cycle's included.
    const std::vector<sim::HubWrite> &writes() const { return _all; }

    // True when `actual` contains `expected` (see above).
    static bool contains(const Json &actual, const Json &expected);

private:
    struct Expectation {
        bool present = true;
        std::string method; // "execute_action" for actions
        std::string thing;  // key; actions only
        std::string state;  // actions only; empty: any
        Json value;         // action value or contained parameters
    };
    struct Row {
        double step_s = 0;
        std::vector<std::function<void(sim::SimHub &)>> changes;
        std::vector<Expectation> expectations;
        std::vector<std::function<void(const std::vector<sim::HubWrite> &)>> checks;
    };
    // Ends the daemon from inside a pause; not a std::exception, so its catch-alls let it pass.
    struct Done {};

    Row &_current();
    void _begin(std::size_t row);
    void _finish(std::size_t row);
    bool _matches(const Expectation &e, const sim::HubWrite &w) const;
    std::string _describe(const Expectation &e) const;
    std::string _describe(const sim::HubWrite &w) const;

    SteppingClock &_clock;
    sim::SimHub &_hub;
    double _cycle_pause_s;
    EmsSim *_sim = nullptr;
    std::vector<Row> _rows;
    std::vector<sim::HubWrite> _all;
    double _t0 = 0;
};

} // namespace quellis::testing

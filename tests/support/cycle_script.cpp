/*
 * Runs a daemon's loop one scripted row at a time and compares what it wrote to the hub with what
 * the row expects. The builder calls only record, each adding to the newest row, so step() has to
 * come first; nothing changes on the clock or the hub until run(). There the clock's on_sleep hook
 * takes control: a sleep as long as the cycle pause closes the current row, drains the hub's
 * writes and applies the next row's changes. After the last row, Done is thrown from inside the
 * pause and unwinds the daemon.
 */
#include "support/cycle_script.hpp"

#include "quellis/ems/ems.hpp"
#include "sim/household.hpp"
#include "support/ems_sim.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <exception>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace quellis::testing {

namespace {

// Time a run may take beyond the rows' own before it counts as stuck (reconnects, a pass that starts over).
constexpr double SLACK_S = 600;

} // namespace

CycleScript::CycleScript(SteppingClock &clock, sim::SimHub &hub, double cycle_pause_s)
    : _clock(clock), _hub(hub), _cycle_pause_s(cycle_pause_s) {
    // Negated so that NaN is refused along with zero and negative values.
    if (!(cycle_pause_s > 0))
        throw std::invalid_argument("CycleScript: the cycle pause must be positive");
}

// The pause is read here, once: run() recognises the end of a cycle by exact comparison with it,
// so update_interval must not change afterwards. The sim is kept by pointer and has to outlive the
// script.
CycleScript::CycleScript(EmsSim &sim) : CycleScript(*sim.clock, *sim.hub, sim.ems->update_interval) {
    _sim = &sim;
}

CycleScript::Row &CycleScript::_current() {
    if (_rows.empty())
        throw std::logic_error("CycleScript: start a row with step() first");
    return _rows.back();
}

CycleScript &CycleScript::step(double seconds) {
    // The first cycle may come at once; every later one comes after at least the pause that ends a cycle.
    const double least = _rows.empty() ? 0 : _cycle_pause_s;
    // With a pause of 0.5 s, step(0.3) is fine as the first row but throws as a later one, and
    // step(0.5) is the shortest later step. NaN fails the comparison too.
    if (!(seconds >= least))
        throw std::invalid_argument(
            fmt::format("CycleScript: row {} steps {} s, less than {} s", _rows.size(), seconds, least));
    _rows.push_back(Row{seconds, {}, {}, {}});
    return *this;
}

// The key is resolved to an id while the script is being written; the lambda holds copies because
// it runs much later, in _begin.
CycleScript &CycleScript::set_state(const std::string &thing, const std::string &state, const Json &value) {
    const std::string id = _hub.id_of(thing);
    return on_hub([id, state, value](sim::SimHub &hub) { hub.set_state(id, state, value); });
}

CycleScript &CycleScript::on_hub(std::function<void(sim::SimHub &)> change) {
    _current().changes.push_back(std::move(change));
    return *this;
}

CycleScript &CycleScript::expect_action(const std::string &thing, const std::string &state, const Json &value) {
    _current().expectations.push_back({true, "execute_action", _hub.id_of(thing), state, value});
    return *this;
}

CycleScript &CycleScript::expect_no_action(const std::string &thing, const std::string &state) {
    _current().expectations.push_back({false, "execute_action", _hub.id_of(thing), state, nullptr});
    return *this;
}

CycleScript &CycleScript::expect_write(const std::string &method, const Json &params) {
    if (method == "execute_action")
        throw std::invalid_argument("CycleScript: expect actions with expect_action");
    _current().expectations.push_back({true, method, "", "", params});
    return *this;
}

// The empty object is contained in any parameter object, so one write of this method is enough to
// fail the row.
CycleScript &CycleScript::expect_no_write(const std::string &method) {
    _current().expectations.push_back({false, method, "", "", Json::object()});
    return *this;
}

CycleScript &CycleScript::check(std::function<void(const std::vector<sim::HubWrite> &)> f) {
    _current().checks.push_back(std::move(f));
    return *this;
}

// Recurses through objects only: {"a": {"b": 1}} is contained in {"a": {"b": 1, "c": 2}}, but not
// the other way round. An array goes to the final comparison as a whole, so an extra or reordered
// element is a mismatch.
bool CycleScript::contains(const Json &actual, const Json &expected) {
    if (expected.is_object()) {
        if (!actual.is_object())
            return false;
        for (const auto &[key, value] : expected.items())
            if (!actual.contains(key) || !contains(actual.at(key), value))
                return false;
        return true;
    }
    // 16 and 16.0 are different writes to the hub.
    return actual == expected && actual.is_number_float() == expected.is_number_float();
}

bool CycleScript::_matches(const Expectation &e, const sim::HubWrite &w) const {
    if (w.method != e.method)
        return false;
    if (e.method != "execute_action")
        return contains(w.params, e.value);
    if (w.thing_id != e.thing || (!e.state.empty() && w.state_name != e.state))
        return false;
    // A forbidden action matches whatever its value, as expect_no_action stores only null; an
    // expected one must also contain the value.
    return !e.present || contains(w.params.value("value", Json()), e.value);
}

namespace {

// Turns a hub id back into the scenario key for failure messages; an id the household does not
// know is returned unchanged.
std::string key_of(sim::SimHub &hub, const std::string &thing_id) {
    std::string key = thing_id;
    hub.with_household([&](sim::Household &h) {
        if (const sim::Thing *t = h.find_thing(thing_id))
            key = t->key;
    });
    return key;
}

} // namespace

std::string CycleScript::_describe(const Expectation &e) const {
    if (e.method != "execute_action")
        return fmt::format("{}{} {}", e.present ? "" : "no ", e.method, e.present ? e.value.dump() : "");
    const std::string target = key_of(_hub, e.thing) + (e.state.empty() ? "" : "." + e.state);
    return e.present ? fmt::format("{} = {}", target, e.value.dump()) : "no action on " + target;
}

std::string CycleScript::_describe(const sim::HubWrite &w) const {
    if (w.method == "execute_action")
        return fmt::format("{}.{} = {}", key_of(_hub, w.thing_id), w.state_name,
                           w.params.value("value", Json()).dump());
    return fmt::format("{} {}", w.method, w.params.dump());
}

// With a pause of 0.5 s, a row of step(900) advances the clock by 899.5 s, and one of step(0.5)
// not at all. The clock moves before the changes are made, so they happen at the time of the row's
// own cycle.
void CycleScript::_begin(std::size_t row) {
    const Row &r = _rows[row];
    // The pause at the end of the previous cycle has passed already.
    const double extra = row == 0 ? r.step_s : r.step_s - _cycle_pause_s;
    if (extra > 0)
        _clock.advance(extra);
    for (const auto &change : r.changes)
        change(_hub);
}

void CycleScript::_finish(std::size_t row) {
    std::vector<sim::HubWrite> writes = _hub.take_writes();
    const Row &r = _rows[row];
    // The pause that ended this cycle is already on the clock and is taken off again: a cycle 900
    // s into the run is finished at 900.5 s and reported as +900 s.
    const double t = _clock.now() - _cycle_pause_s - _t0;
    auto written = [&] {
        std::ostringstream out;
        for (const auto &w : writes)
            out << "\n  " << _describe(w);
        return writes.empty() ? std::string(" nothing") : out.str();
    };
    for (const auto &e : r.expectations) {
        bool seen = false;
        for (const auto &w : writes)
            seen = seen || _matches(e, w);
        if (seen != e.present)
            ADD_FAILURE() << "row " << row << " (cycle at +" << t << " s): expected " << _describe(e)
                          << "; the cycle wrote:" << written();
    }
    // Only the custom checks need the trace, since the failures above name their row themselves.
    SCOPED_TRACE(fmt::format("row {} (cycle at +{} s)", row, t));
    for (const auto &f : r.checks)
        f(writes);
    // Moves the writes out, so this has to stay behind the expectations and checks that read them.
    _all.insert(_all.end(), std::make_move_iterator(writes.begin()), std::make_move_iterator(writes.end()));
}

void CycleScript::run(const std::function<void()> &daemon) {
    if (_rows.empty())
        throw std::logic_error("CycleScript: nothing to run");
    _all.clear();
    _t0 = _clock.now();
    const double steps =
        std::accumulate(_rows.begin(), _rows.end(), 0.0, [](double sum, const Row &r) { return sum + r.step_s; });
    // Rows of 0 and 900 s with a 0.5 s pause give up 1500.5 s after the start, in the stepping
    // clock's time.
    const double give_up_at = _t0 + steps + _cycle_pause_s + SLACK_S;

    // Leaves the clock and the hub as they were, however the run ends.
    struct Restore {
        CycleScript &s;
        std::function<void(double)> on_sleep;
        // The hook set below refers to local variables of run() and must not stay on the clock
        // after it returns or throws.
        ~Restore() {
            s._clock.on_sleep = std::move(on_sleep);
            s._hub.keep_writes(false);
        }
    } restore{*this, std::move(_clock.on_sleep)};

    _hub.keep_writes(true);
    std::size_t row = 0;
    // A change the hub refuses is the script's fault: it must not reach the daemon's error handling.
    auto begin = [&](std::size_t r) {
        try {
            _begin(r);
        } catch (const std::exception &e) {
            ADD_FAILURE() << "row " << r << ": a change on the hub failed: " << e.what();
            throw Done{};
        }
    };
    begin(0);
    _clock.on_sleep = [&](double seconds) {
        // Tested before the filter on the pause length, so that a daemon which only makes other
        // pauses, such as endless reconnects, is still stopped.
        if (_clock.now() > give_up_at) {
            ADD_FAILURE() << "row " << row << ": no cycle ended within " << SLACK_S << " s past the script";
            throw Done{};
        }
        if (seconds != _cycle_pause_s)
            return;
        // Finishing comes before beginning: the writes are drained first, so whatever happens from
        // the next row's changes onwards counts for that row.
        _finish(row);
        if (++row == _rows.size())
            throw Done{};
        begin(row);
    };
    try {
        daemon();
        ADD_FAILURE() << "the daemon ended before the cycle of row " << row;
    } catch (const Done &) {
    }
}

void CycleScript::run() {
    if (!_sim)
        throw std::logic_error("CycleScript: run() without a daemon needs an EmsSim");
    EMS &ems = *_sim->ems;
    run([&ems] { ems.run(); });
}

} // namespace quellis::testing

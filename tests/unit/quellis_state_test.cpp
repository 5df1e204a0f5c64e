// The published daemon state: document, writes on change, batches and the heartbeat.
#include "quellis/hub_plugin_interface/quellis_state.hpp"

#include "quellis/platform/clock.hpp"
#include "support/log_capture.hpp"
#include "support/recording_hub.hpp"
#include "support/signal_checks.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {
namespace quellis_state_test {

using quellis::FakeClock;
using quellis::Forecast;
using quellis::Json;
using quellis::Level;
using quellis::OperatingState;
using quellis::QuellisStateHandler;
using quellis::ScopedClock;
using quellis::SignalSender;
using quellis::testing::can_send;
using quellis::testing::LogCapture;
using quellis::testing::RecordingHub;
namespace signals = quellis::signals;

namespace {

// A whole number of seconds, so offsets such as 900.5 stay exact in a double and the expected
// texts can spell the sums out: T0 + 900.5 is 1767226500.5.
constexpr double T0 = 1767225600.0;

// Fixture with a handler that writes to a recording hub under a fake clock. The member order
// matters: the clock is in place before the handler is built, and the handler is destroyed before
// the hub it was given and before the clock guard.
class QuellisStateTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(T0);
    ScopedClock guard{clock};
    RecordingHub hub;
    QuellisStateHandler handler{hub};

    // Counts since the start of the test or the last hub.clear_calls(), so the expected numbers
    // below are running totals, not writes per step.
    std::size_t writes() const { return hub.count("set_quellis_state"); }
    // Needs at least one recorded write, because back() on an empty list is undefined; check
    // writes() first.
    Json last_payload() const { return hub.args_of("set_quellis_state").back().at("params").at("quellisState"); }
    // The document travels as JSON text inside the payload's currentState string, so it takes a
    // parse of its own.
    Json last_document() const { return Json::parse(last_payload().at("currentState").get<std::string>()); }
};

} // namespace

// The text is compared as a string, so key order and the spaces after colons and commas are part
// of what is fixed here. A new field in the state changes this expectation.
TEST_F(QuellisStateTest, ConstructionWritesNothingAndTheInitialDocumentIsExact) {
    EXPECT_EQ(writes(), 0u);
    EXPECT_EQ(handler.get_json_state(), R"({"forecast": null, "operating_state": 0, "runtime_exceeded_things": [], )"
                                        R"("switch_down_blocked_things": []})");
}

TEST_F(QuellisStateTest, DocumentHoldsForecastStateAndSortedIds) {
    handler.state.batch_changes([&] {
        handler.state.set_forecast(Forecast{"pvforecast", {{T0, 16.0}, {T0 + 900.5, 0.25}}});
        handler.state.set_operating_state(OperatingState::BUSY);
        // The two hex escapes are the UTF-8 bytes of one accented letter. The second ends only
        // because "t" is no hex digit; a letter from a to f in its place would be read as part of
        // the escape.
        handler.state.set_runtime_exceeded_things({"zeta", "Alpha", "alpha", "b\xc3\xa9ta"});
        handler.state.set_switch_down_blocked_things({"2", "10", "1"});
    });
    EXPECT_EQ(handler.get_json_state(),
              R"({"forecast": {"source": "pvforecast", "data": [[1767225600.0, 16.0], [1767226500.5, 0.25]]}, )"
              R"("operating_state": 2, "runtime_exceeded_things": ["Alpha", "alpha", "b\u00e9ta", "zeta"], )"
              R"("switch_down_blocked_things": ["1", "10", "2"]})");
}

// JSON has no literal for NaN or the infinities. Each becomes null in its place, so the times and
// the finite value beside them are kept.
TEST_F(QuellisStateTest, NonFiniteForecastValuesAreWrittenAsNull) {
    const double inf = std::numeric_limits<double>::infinity();
    handler.state.set_forecast(Forecast{"s", {{T0, std::nan("")}, {T0, inf}, {T0, -inf}, {T0, 1.0}}});
    ASSERT_EQ(writes(), 1u);
    Json doc = last_document(); // parses: the text is valid JSON
    EXPECT_EQ(doc["forecast"]["data"], Json::parse("[[1767225600.0, null], [1767225600.0, null], "
                                                   "[1767225600.0, null], [1767225600.0, 1.0]]"));
}

TEST_F(QuellisStateTest, PayloadCarriesTheDocumentAndAnIntegerMillisecondTimestamp) {
    // The extra 0.1239 s is 123.9 ms and the expected timestamp ends in 123: fractions of a
    // millisecond are cut off, not rounded up to 124.
    clock->set_now(T0 + 0.1239);
    // write() sends the document although nothing in the state has changed.
    handler.write();
    Json payload = last_payload();
    ASSERT_EQ(payload.size(), 2u);
    EXPECT_EQ(payload.begin().key(), "currentState");
    EXPECT_EQ(payload["currentState"], handler.get_json_state());
    EXPECT_TRUE(payload["timestamp"].is_number_integer());
    EXPECT_EQ(payload["timestamp"].get<long long>(), 1767225600123LL);
}

// The steps share one handler, and each interval counts from the last heartbeat that wrote. After
// the one at +5.001 s, a call at +10.0 s is 4.999 s later and writes nothing, while +10.002 s is
// 5.001 s later and writes.
TEST_F(QuellisStateTest, HeartbeatWritesFirstAtOnceThenStrictlyAfterFiveSeconds) {
    struct Step {
        double at; // seconds after T0
        bool change_first;
        std::size_t writes_after;
    };
    const Step steps[] = {
        {0.0, false, 1},   // first call writes at once
        {4.0, false, 1},   // within 5 s: nothing
        {4.0, true, 2},    // a change writes at once but does not move the heartbeat
        {5.0, false, 2},   // exactly 5 s after the last heartbeat: nothing
        {5.001, false, 3}, // strictly later: writes
        {10.0, false, 3},  {10.002, false, 4},
    };
    for (auto &s : steps) {
        clock->set_now(T0 + s.at);
        // Toggles between two members so that the value is sure to differ from the current one;
        // setting an equal state would write nothing.
        if (s.change_first)
            handler.state.set_operating_state(handler.state.get_operating_state() == OperatingState::BUSY
                                                  ? OperatingState::RUNNING
                                                  : OperatingState::BUSY);
        // Called in the changing step too: at +4 s the change accounts for the second write and
        // the heartbeat adds none.
        handler.heartbeat();
        EXPECT_EQ(writes(), s.writes_after) << "at +" << s.at;
    }
}

TEST_F(QuellisStateTest, OperatingStateWritesOncePerChangeAndRejectsNonMembers) {
    // Starts from BUSY so that the next change has a known old value to name in its log message.
    // This write is cleared from the hub's record below.
    handler.state.set_operating_state(OperatingState::BUSY);
    LogCapture logs;
    hub.clear_calls();
    handler.state.set_operating_state(OperatingState::RUNNING);
    handler.state.set_operating_state(OperatingState::RUNNING);
    EXPECT_EQ(writes(), 1u);
    EXPECT_EQ(last_document()["operating_state"], 1);
    // Two calls with RUNNING leave one message, so a repeated state is dropped before it is logged
    // as well as before it is written.
    EXPECT_EQ(std::count_if(logs.records.begin(), logs.records.end(),
                            [](auto &r) {
                                return r.message == "QuellisState: Setting operating state from OperatingState.BUSY to "
                                                    "OperatingState.RUNNING";
                            }),
              1);

    // A value that is no member, directly or through operating_state_changed. A value of another type cannot
    // be sent at all.
    logs.clear();
    handler.state.set_operating_state(static_cast<OperatingState>(5));
    signals::operating_state_changed.send({}, static_cast<OperatingState>(7));
    using OperatingStateSignal = decltype(signals::operating_state_changed);
    // Checked at compile time: if the signal ever accepted an int, a string or no value at all,
    // this test would stop building.
    static_assert(!can_send<OperatingStateSignal, SignalSender, int>);
    static_assert(!can_send<OperatingStateSignal, SignalSender, std::string>);
    static_assert(!can_send<OperatingStateSignal, SignalSender>);
    EXPECT_EQ(writes(), 1u);
    // Both bad values, 5 set directly and 7 sent on the signal, left RUNNING (1) in place and
    // caused no write; each logged one error with code 3.
    EXPECT_EQ(handler.state.operating_state, 1);
    auto errors = logs.with_code(3);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].level, Level::ERROR);
    EXPECT_EQ(errors[0].message, "QuellisState: Invalid operating state");

    // A member sent on the signal sets the state.
    signals::operating_state_changed.send({}, OperatingState::SHUTDOWN);
    EXPECT_EQ(handler.state.get_operating_state(), OperatingState::SHUTDOWN);
    EXPECT_EQ(writes(), 2u);
}

// The ids are compared as sets, so giving "b", "a" after "a", "b" is no change. Only the first two
// calls write.
TEST_F(QuellisStateTest, EqualThingSetsAnnounceNothing) {
    handler.state.set_runtime_exceeded_things({"a", "b"});
    handler.state.set_switch_down_blocked_things({"c"});
    EXPECT_EQ(writes(), 2u);
    handler.state.set_runtime_exceeded_things({"b", "a"});
    handler.state.set_switch_down_blocked_things({"c"});
    EXPECT_EQ(writes(), 2u);
}

// Setters inside batch_changes() store at once but hold the write back until the outermost block
// ends. The write count runs on through all the parts: 1, 1, 2, 3, 4.
TEST_F(QuellisStateTest, BatchesWriteAtMostOnceAtTheirEnd) {
    // Both sets changed: one write, holding both changes.
    handler.state.batch_changes([&] {
        handler.state.set_runtime_exceeded_things({"a"});
        EXPECT_EQ(writes(), 0u);
        handler.state.set_switch_down_blocked_things({"b"});
    });
    EXPECT_EQ(writes(), 1u);
    EXPECT_EQ(last_document()["runtime_exceeded_things"], Json::array({"a"}));
    EXPECT_EQ(last_document()["switch_down_blocked_things"], Json::array({"b"}));

    // Nothing changed: nothing written.
    handler.state.batch_changes([&] { handler.state.set_runtime_exceeded_things({"a"}); });
    EXPECT_EQ(writes(), 1u);

    // A forecast inside a batch is written at its end; an equal forecast is written again.
    Forecast f{"s", {{T0, 1.0}}};
    handler.state.batch_changes([&] {
        handler.state.set_forecast(f);
        handler.state.set_forecast(f);
        // Still the count from the first batch: neither of the two forecasts has been written yet.
        EXPECT_EQ(writes(), 1u);
    });
    EXPECT_EQ(writes(), 2u);
    // Unlike the id sets and the operating state, a forecast is not compared with the stored one,
    // so each call outside a batch writes.
    handler.state.set_forecast(f);
    EXPECT_EQ(writes(), 3u);

    // A batch opened inside another joins it.
    handler.state.batch_changes([&] {
        handler.state.batch_changes([&] { handler.state.set_runtime_exceeded_things({"x"}); });
        // The end of the inner block neither writes nor ends the batch; the change to "x" waits
        // and goes out together with "y".
        EXPECT_EQ(writes(), 3u);
        EXPECT_TRUE(handler.state.batching());
        handler.state.set_switch_down_blocked_things({"y"});
    });
    EXPECT_EQ(writes(), 4u);
    EXPECT_FALSE(handler.state.batching());
}

// The end of a batch also runs when its block throws: the change made before the error is written,
// the batch is closed and only then does the caller get the exception. Without that, the handler
// would stay in batching and hold back later changes.
TEST_F(QuellisStateTest, AThrowingBlockStillWritesItsChangeThenTheErrorContinues) {
    EXPECT_THROW(handler.state.batch_changes([&] {
        handler.state.set_runtime_exceeded_things({"a"});
        throw std::logic_error("block failed");
    }),
                 std::logic_error);
    EXPECT_EQ(writes(), 1u);
    EXPECT_FALSE(handler.state.batching());
    // The pending mark is cleared with the write, so a later batch that changes nothing does not
    // write this change again.
    EXPECT_FALSE(handler.state.pending_change());

    // When the batch's own write fails as well, that error is the one that continues.
    hub.fail("set_quellis_state");
    // Two errors meet here, and the caller sees the HubError from the write instead of the
    // logic_error from the block.
    EXPECT_THROW(handler.state.batch_changes([&] {
        handler.state.set_runtime_exceeded_things({"b"});
        throw std::logic_error("block failed");
    }),
                 hubkit::HubError);
    EXPECT_FALSE(handler.state.batching());
    EXPECT_EQ(handler.state.runtime_exceeded_things(), (std::set<std::string>{"b"})); // stays stored

    // A block that changed nothing only passes its error on.
    hub.clear_failure("set_quellis_state");
    hub.clear_calls();
    EXPECT_THROW(handler.state.batch_changes([] { throw std::logic_error("x"); }), std::logic_error);
    // Also shows that the failed write of "b" is not made up for by the next batch: the value is
    // stored, but no change is left pending.
    EXPECT_EQ(writes(), 0u);
}

// State is stored before it is written, and a failed write does not roll it back. The caller gets
// the HubError while the getter already returns the new value.
TEST_F(QuellisStateTest, FailingWritesReachTheCallerAndKeepWhatWasStored) {
    hub.fail("set_quellis_state");
    EXPECT_THROW(handler.state.set_operating_state(OperatingState::RUNNING), hubkit::HubError);
    EXPECT_EQ(handler.state.get_operating_state(), OperatingState::RUNNING);

    // A failed heartbeat still counts as the heartbeat: the next one is due 5 s later.
    clock->set_now(T0 + 100);
    EXPECT_THROW(handler.heartbeat(), hubkit::HubError);
    // The time is noted before the write is tried, so a hub that is down gets one attempt per
    // interval instead of one on every call.
    EXPECT_DOUBLE_EQ(handler.last_heartbeat, T0 + 100);
    // The hub works again from here on, so the missing write at +104 s comes from the interval
    // alone: only 4 s have passed since the failed heartbeat.
    hub.clear_failure("set_quellis_state");
    hub.clear_calls();
    clock->set_now(T0 + 104);
    handler.heartbeat();
    EXPECT_EQ(writes(), 0u);
}

TEST_F(QuellisStateTest, ForecastsArriveThroughTheSignalWhileTheHandlerLives) {
    signals::forecast_changed.send({}, Forecast{"pvforecast", {{T0, 2.5}}});
    ASSERT_EQ(writes(), 1u);
    EXPECT_EQ(last_document()["forecast"], Json::parse(R"({"source": "pvforecast", "data": [[1767225600.0, 2.5]]})"));

    // Sums the receivers of the three signals, so the checks below compare totals and do not
    // depend on how many connections the fixture's own handler holds.
    auto receivers = [] {
        return signals::forecast_changed.receivers().size() + signals::operating_state_changed.receivers().size() +
               signals::quellisstate_changed.receivers().size();
    };
    std::size_t before = receivers();
    {
        RecordingHub other_hub;
        QuellisStateHandler other(other_hub);
        // The second handler adds three connections over the three signals. They must go with it,
        // or a later signal would call into a destroyed object.
        EXPECT_EQ(receivers(), before + 3);
    }
    EXPECT_EQ(receivers(), before); // the connections went with the handler
}

// The document is remembered between changes; whichever part of the state moves, also a forecast assigned directly or
// a zero that only changed its sign, the next document shows it.
TEST_F(QuellisStateTest, EveryChangeShowsInTheNextDocument) {
    struct Case {
        const char *what;
        std::function<void(quellis::QuellisState &)> change;
        const char *expected_part;
    };
    // The cases run in order on the same state, each starting from what the one before left, so
    // moving one can turn its change into none. The sign case in particular needs the 0.0 set just
    // before it.
    const std::vector<Case> cases = {
        {"forecast value",
         [](auto &s) {
             s.set_forecast(Forecast{"pv", {{T0, 2.5}}});
         },
         "[1767225600.0, 2.5]"},
        {"forecast assigned directly",
         [](auto &s) {
             // Assigning the member bypasses set_forecast(), so no setter announces the change;
             // get_json_state() has to notice it by itself.
             s.forecast = Forecast{"pv", {{T0, 0.0}}};
         },
         "[1767225600.0, 0.0]"},
        {"negative zero",
         [](auto &s) {
             // Only the sign differs from the previous case, and -0.0 == 0.0 is true in C++. A
             // remembered document checked with plain double comparison would be returned
             // unchanged, still showing 0.0.
             s.forecast = Forecast{"pv", {{T0, -0.0}}};
         },
         "[1767225600.0, -0.0]"},
        {"forecast source",
         [](auto &s) {
             s.forecast = Forecast{"other", {{T0, 1.0}}};
         },
         "\"source\": \"other\""},
        {"forecast gone", [](auto &s) { s.forecast.reset(); }, "\"forecast\": null"},
        {"operating state", [](auto &s) { s.operating_state = 10; }, "\"operating_state\": 10"},
        {"runtime exceeded", [](auto &s) { s.set_runtime_exceeded_things({"a"}); },
         "\"runtime_exceeded_things\": [\"a\"]"},
        {"switch down blocked", [](auto &s) { s.set_switch_down_blocked_things({"b"}); },
         "\"switch_down_blocked_things\": [\"b\"]"},
    };
    // Gives the first case a forecast to change from: 1.0 becomes 2.5 with the same source and
    // time.
    handler.state.forecast = Forecast{"pv", {{T0, 1.0}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // This read also makes the handler remember a document for the state before the change;
        // without it, a stale one could go unnoticed.
        const std::string before = handler.get_json_state();
        c.change(handler.state);
        const std::string after = handler.get_json_state();
        EXPECT_NE(after, before);
        EXPECT_NE(after.find(c.expected_part), std::string::npos) << after;
        // Reading again without a change must give the same text, whether it is remembered or
        // built anew.
        EXPECT_EQ(handler.get_json_state(), after);
    }
}

} // namespace quellis_state_test
} // namespace

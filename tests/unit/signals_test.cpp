/*
 * Checks the signal library in two stages: static assertions settle which sends and connections
 * may compile, then the tests run real signals and compare what arrived. Listener objects record
 * the calls they receive, so a test connects one, sends, and reads its calls afterwards. Plain
 * signals come from a registry keyed by name, while StatefulSignal wraps such a signal and keeps
 * the last payload sent through it for replay on connect. Because registry signals outlive a test,
 * the tests work on fresh names, and the few that send on the shared signals clear the stored
 * payloads or count receivers relative to a baseline.
 */
#include "quellis/signals.hpp"

#include "quellis/configurations.hpp"
#include "quellis/hub_plugin_interface/quellis_state.hpp"
#include "support/signal_checks.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace {
namespace signals_test {

using namespace quellis;
using quellis::testing::can_connect;
using quellis::testing::can_connect_member;
using quellis::testing::can_send;

namespace {

using Ids = std::vector<std::string>;

// Records what its handlers receive; P is the payload type of the signals it listens to.
template <class P> struct Listener : SignalReceiver {
    // Holds copies, so the sender and payload can still be inspected after the send has returned
    // and its arguments are gone.
    struct Call {
        SignalSender sender;
        P data;
    };
    std::vector<Call> calls;
    void on_signal(const SignalSender &sender, const P &data) { calls.push_back({sender, data}); }
    void on_other(const SignalSender &sender, const P &data) { calls.push_back({sender, data}); }
    // Records an empty sender, since this handler shape is never told who sent.
    void on_payload(const P &data) { calls.push_back({{}, data}); }
};
// A payload of type void cannot be stored as a member, so this specialization records only the
// sender of each call.
template <> struct Listener<void> : SignalReceiver {
    std::vector<SignalSender> calls;
    void on_signal(const SignalSender &sender) { calls.push_back(sender); }
    // The empty entry lets a test tell this handler's call from that of on_signal when a real
    // sender was passed.
    void on_nothing() { calls.push_back({}); }
};

// Each test gets signal names of its own: the registry lives for the whole process.
std::string unique_name(const std::string &base) {
    // Shared by all callers and incremented before use, so the first call with "send" gives
    // "send_1" and a following call with "dead" gives "dead_2". The numbers depend on which tests
    // ran before, so no test may spell out a generated name.
    static int n = 0;
    return base + "_" + std::to_string(++n);
}

// ---- what does not compile -------------------------------------------------------------------------------------

// A send carries exactly the declared payload: nothing convertible, nothing missing, nothing extra.
static_assert(can_send<Signal<bool>, SignalSender, bool>);
// int converts to bool implicitly in plain C++, so this holds only if send compares the payload
// type exactly instead of relying on conversion.
static_assert(!can_send<Signal<bool>, SignalSender, int>);
static_assert(!can_send<Signal<bool>, SignalSender>);
static_assert(!can_send<Signal<double>, SignalSender, int>);
static_assert(can_send<Signal<void>, SignalSender>);
// With no payload the sender may be left out as well, which is the form bare.send() uses below.
static_assert(can_send<Signal<void>>);
static_assert(!can_send<Signal<void>, SignalSender, int>);
static_assert(!can_send<StatefulSignal<int>, SignalSender, long>);
static_assert(!can_send<StatefulSignal<int>, SignalSender>);
// The shared signals, with payloads of a neighbouring signal.
static_assert(can_send<decltype(signals::ems_initialized), SignalSender, bool>);
static_assert(!can_send<decltype(signals::ems_initialized), SignalSender, int>);
static_assert(can_send<decltype(signals::device_added), SignalSender, Ids>);
// A list of PriolistEntry is what pv_surplus_priolist_updated carries; the signals here carry
// plain id lists, and mixing the two must fail at compile time.
static_assert(!can_send<decltype(signals::device_added), SignalSender, std::vector<PriolistEntry>>);
static_assert(can_send<decltype(signals::limit_priolist_changed), SignalSender, Ids>);
static_assert(!can_send<decltype(signals::limit_priolist_changed), SignalSender, std::vector<PriolistEntry>>);
static_assert(!can_send<decltype(signals::pv_surplus_priolist_changed), SignalSender, std::vector<PriolistEntry>>);
static_assert(!can_send<decltype(signals::battery_config_changed), SignalSender, DevConfigPvSurplus>);
static_assert(!can_send<decltype(signals::forecast_changed), SignalSender>);
static_assert(!can_send<decltype(signals::slot_changed), SignalSender, bool>);

// A member handler takes the payload type itself (with or without the sender before it).
static_assert(can_connect_member<Signal<int>, Listener<int>, decltype(&Listener<int>::on_signal)>);
static_assert(can_connect_member<Signal<int>, Listener<int>, decltype(&Listener<int>::on_payload)>);
// A const int reference could bind to a temporary made from a long, so a mere "is it callable"
// test would accept this. Member handlers are held to the exact type instead.
static_assert(!can_connect_member<Signal<long>, Listener<int>, decltype(&Listener<int>::on_signal)>);
static_assert(!can_connect_member<Signal<void>, Listener<int>, decltype(&Listener<int>::on_payload)>);
// A member without parameters fits only a signal without payload; a handler cannot silently drop
// the data.
static_assert(!can_connect_member<Signal<int>, Listener<void>, decltype(&Listener<void>::on_nothing)>);
static_assert(can_connect_member<decltype(signals::battery_config_changed), Listener<BatteryConfiguration>,
                                 decltype(&Listener<BatteryConfiguration>::on_payload)>);
static_assert(!can_connect_member<decltype(signals::battery_config_changed), Listener<DevConfigPvSurplus>,
                                  decltype(&Listener<DevConfigPvSurplus>::on_payload)>);
// A callable must be callable with the payload.
static_assert(can_connect<Signal<std::string>, void (*)(const std::string &)>);
static_assert(can_connect<Signal<std::string>, void (*)(const SignalSender &, const std::string &)>);
static_assert(!can_connect<Signal<std::string>, void (*)(int)>);
static_assert(!can_connect<Signal<void>, void (*)(int)>);
static_assert(!can_connect<decltype(signals::device_removed), void (*)(const std::vector<PriolistEntry> &)>);

} // namespace

TEST(Signals, RegistryYieldsOneSignalPerName) {
    const auto name = unique_name("registry");
    Signal<int> &a = named_signal<int>(name);
    // Comparing addresses, not contents, shows that the second request returns the same object and
    // did not build an equal one.
    EXPECT_EQ(&a, &named_signal<int>(name));
    EXPECT_EQ(a.name(), name);
    EXPECT_NE(&a, &named_signal<int>(name + "_other"));
    // The shared plain signals are the registry's own.
    EXPECT_EQ(&signals::forecast_changed, &named_signal<Forecast>("forecast_changed"));
    // ems_initialized is a stateful wrapper, so the comparison has to go through signal() to reach
    // the registry object behind it.
    EXPECT_EQ(&signals::ems_initialized.signal(), &named_signal<bool>("ems_initialized"));
}

TEST(Signals, ANameAskedForWithAnotherPayloadIsATypeError) {
    const auto name = unique_name("typed");
    // The first request fixes the payload type of the name; the result is not needed.
    named_signal<int>(name);
    try {
        named_signal<std::string>(name);
        FAIL() << "no error";
    } catch (const TypeError &e) {
        const std::string text = e.what();
        // rfind with start position 0 can match only at the beginning, so this is a prefix test.
        // The text is checked in two pieces because standard libraries may put an inline namespace
        // between "std::" and "basic_string".
        EXPECT_EQ(text.rfind("signal " + name + " carries int, not std::", 0), 0u) << text;
        EXPECT_NE(text.find("basic_string<char"), std::string::npos) << text;
    }
    // The shared names are already bound to their payload types, here bool, without this test
    // having asked for them first.
    EXPECT_THROW(named_signal<void>("ems_initialized"), TypeError);
    EXPECT_THROW(named_signal<std::vector<PriolistEntry>>("limit_priolist_changed"), TypeError);
}

TEST(Signals, AllSignalsHoldsTheSixteenInTheirOrder) {
    const std::vector<std::string> expected{"evcharging_state_changed",
                                            "evpluggedin_state_changed",
                                            "forecast_changed",
                                            "quellisstate_changed",
                                            "operating_state_changed",
                                            "slot_changed",
                                            "pv_surplus_priolist_changed",
                                            "limit_priolist_changed",
                                            "default_pv_surplus_priolist_changed",
                                            "default_limit_priolist_changed",
                                            "pv_surplus_priolist_updated",
                                            "dev_config_pv_surplus_changed",
                                            "battery_config_changed",
                                            "device_added",
                                            "device_removed",
                                            "ems_initialized"};
    // The whole list is compared, so a signal that an earlier test created by name in the same
    // process must not appear in all_signals().
    std::vector<std::string> names;
    for (const auto *s : all_signals())
        names.push_back(s->name());
    EXPECT_EQ(names, expected);
}

TEST(Signals, SendDeliversSenderAndPayloadToEveryHandler) {
    Signal<Ids> &s = named_signal<Ids>(unique_name("send"));
    Listener<Ids> a, b;
    s.connect(&a, &Listener<Ids>::on_signal);
    s.connect(&b, &Listener<Ids>::on_signal);
    // The sender is itself one of the receivers; it still gets its own signal like the others.
    s.send(&a, Ids{"id-1"});
    s.send({}, Ids{});
    for (auto *l : {&a, &b}) {
        ASSERT_EQ(l->calls.size(), 2u);
        // as<T>() yields the pointer only when T is the class the sender was passed as, and null
        // otherwise.
        EXPECT_EQ(l->calls[0].sender.as<Listener<Ids>>(), &a);
        EXPECT_EQ(l->calls[0].data, Ids{"id-1"});
        EXPECT_FALSE(l->calls[1].sender.has_value());
        EXPECT_TRUE(l->calls[1].data.empty());
    }
    // The sender is known only as the class it was sent as.
    EXPECT_EQ(a.calls[0].sender.as<SignalReceiver>(), nullptr);
    EXPECT_EQ(a.calls[0].sender.as<Listener<int>>(), nullptr);
    // Sending through a pointer to const must not change the class the sender is known as: the
    // lookup below still uses the non-const type.
    const Listener<Ids> &as_const = a;
    s.send(&as_const, Ids{"id-2"});
    EXPECT_EQ(a.calls[2].sender.as<Listener<Ids>>(), &a);

    // No payload (slot_changed): handlers with or without the sender.
    Signal<void> &bare = named_signal<void>(unique_name("bare"));
    Listener<void> c;
    bare.connect(&c, &Listener<void>::on_signal);
    bare.connect(&c, &Listener<void>::on_nothing);
    bare.send();
    bare.send(&c);
    // Two handlers times two sends. Handlers run in connection order, so entries 0 and 1 come from
    // the send without a sender, and 2 and 3 from the send with &c.
    ASSERT_EQ(c.calls.size(), 4u);
    EXPECT_FALSE(c.calls[0].has_value());
    EXPECT_EQ(c.calls[2].as<Listener<void>>(), &c);
    EXPECT_FALSE(c.calls[3].has_value()); // the handler without the sender
}

TEST(Signals, ConnectingTwiceIsOneConnection) {
    Signal<int> &s = named_signal<int>(unique_name("dup"));
    Listener<int> l;
    // connect returns true when it adds a handler and false when the same object and member are
    // already connected.
    EXPECT_TRUE(s.connect(&l, &Listener<int>::on_signal));
    EXPECT_FALSE(s.connect(&l, &Listener<int>::on_signal));
    EXPECT_TRUE(s.connect(&l, &Listener<int>::on_other)); // another member is another handler
    EXPECT_EQ(s.receivers().size(), 2u);
    s.send({}, 1);
    EXPECT_EQ(l.calls.size(), 2u);

    // Stateful: each connect with replay replays, but a send calls the handler once.
    StatefulSignal<int> st(unique_name("dup_stateful"));
    // Sent before anything is connected, so the 7 reaches a handler only through replay.
    st.send({}, 7);
    Listener<int> m;
    st.connect(&m, &Listener<int>::on_signal);
    st.connect(&m, &Listener<int>::on_signal);
    // Both calls are replays of 7, one for each connect, although the second connect added no
    // handler. The send of 8 then adds a single call, giving 3.
    EXPECT_EQ(m.calls.size(), 2u);
    st.send({}, 8);
    EXPECT_EQ(m.calls.size(), 3u);
    EXPECT_EQ(st.receivers().size(), 1u);
}

TEST(Signals, HandlerOfADeadOwnerIsNeitherCalledNorCounted) {
    Signal<int> &s = named_signal<int>(unique_name("dead"));
    Listener<int> keep;
    s.connect(&keep, &Listener<int>::on_signal);
    auto gone = std::make_unique<Listener<int>>();
    s.connect(gone.get(), &Listener<int>::on_signal);
    int lambda_calls = 0;
    // The shared pointer serves purely as a lifetime token: the lambda counts as connected for as
    // long as the int it points to exists.
    auto owner = std::make_shared<int>(0);
    s.connect(
        HandlerKey(owner.get(), "lambda"), [&](const int &) { ++lambda_calls; }, owner);
    EXPECT_EQ(s.receivers().size(), 3u);

    gone.reset();
    owner.reset();
    // The count drops from 3 to 1 before any further send, so receivers() itself leaves out
    // handlers whose owner has died.
    EXPECT_EQ(s.receivers().size(), 1u);
    s.send({}, 1);
    EXPECT_EQ(keep.calls.size(), 1u);
    EXPECT_EQ(lambda_calls, 0);
}

TEST(Signals, SameKeyAfterTheOwnerDiedIsANewConnection) {
    // A new object may live at the address of a dead one: the stale entry must not make it a duplicate.
    Signal<void> &s = named_signal<void>(unique_name("reuse"));
    // A fixed, made-up address stands for the reused memory, which makes the collision certain
    // instead of leaving it to the allocator. It only identifies the handler and must never be
    // dereferenced.
    const HandlerKey key(reinterpret_cast<const void *>(0x1000), "handler");
    int first = 0, second = 0;
    auto token1 = std::make_shared<int>(1);
    s.connect(
        key, [&] { ++first; }, token1);
    token1.reset();
    auto token2 = std::make_shared<int>(2);
    // Returns true although key is unchanged: the entry tied to token1 has expired, so it does not
    // count as a duplicate.
    EXPECT_TRUE(s.connect(
        key, [&] { ++second; }, token2));
    s.send();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
}

TEST(Signals, StrongConnectionKeepsAFreeStandingHandler) {
    Signal<bool> &s = named_signal<bool>(unique_name("strong"));
    int calls = 0;
    const HandlerKey key(&calls, "forward");
    {
        // The lambda goes out of scope before the send, so the connection has to hold its own
        // copy. The captured calls is declared outside the block and outlives it.
        auto forward = [&calls](const bool &) { ++calls; };
        EXPECT_TRUE(s.connect_strong(key, forward));
    }
    s.send({}, true);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(s.receivers().size(), 1u);
    // A strong connection has no owner whose death would end it, so it must be removed by key. The
    // lambda refers to a local of this test and may not be called after the test returns.
    EXPECT_TRUE(s.disconnect(key));
    EXPECT_FALSE(s.disconnect(key)); // no longer connected: no error
    s.send({}, true);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(s.receivers().empty());
    // A weak connection without an owner would never be called.
    EXPECT_THROW(s.connect(
                     key, [](const bool &) {}, std::weak_ptr<const void>{}),
                 PreconditionError);
}

TEST(Signals, DisconnectingDuringASend) {
    Signal<void> &s = named_signal<void>(unique_name("during"));
    std::vector<std::string> order;
    auto token = std::make_shared<int>(0);
    // One token owns all four handlers, so the second part of the key is what tells them apart.
    const HandlerKey self_key(token.get(), "self"), victim_key(token.get(), "victim"),
        killer_key(token.get(), "killer"), late_key(token.get(), "late");
    // Disconnects itself: called this time, not the next.
    s.connect(
        self_key, [&] { order.push_back("self"), s.disconnect(self_key); }, token);
    // Disconnects a handler that has not run yet in this send and connects a new one: neither runs now.
    s.connect(
        killer_key,
        [&] {
            order.push_back("killer");
            // The victim is connected after the killer, so at this moment in the first send it is
            // still waiting for its turn. Connecting it earlier would let it run and defeat the
            // test.
            s.disconnect(victim_key);
            s.connect(
                late_key, [&] { order.push_back("late"); }, token);
        },
        token);
    s.connect(
        victim_key, [&] { order.push_back("victim"); }, token);

    s.send();
    // late was connected during this send, yet it is missing: a handler added while a send is
    // under way waits for the next one.
    EXPECT_EQ(order, (std::vector<std::string>{"self", "killer"}));
    order.clear();
    s.send();
    // self removed itself in the first send. The killer runs again, finds no victim to disconnect,
    // and its second connect of late is a duplicate, so late appears once.
    EXPECT_EQ(order, (std::vector<std::string>{"killer", "late"}));
}

TEST(Signals, OwnerDestroyedDuringASendIsSkipped) {
    Signal<std::string> &s = named_signal<std::string>(unique_name("destroyed"));
    Listener<std::string> first;
    auto second = std::make_unique<Listener<std::string>>();
    // Owns the destroying handler separately, so that handler stays alive while it destroys the
    // listener next in line.
    auto token = std::make_shared<int>(0);
    s.connect(
        HandlerKey(token.get(), "destroyer"), [&](const std::string &) { second.reset(); }, token);
    s.connect(second.get(), &Listener<std::string>::on_signal);
    s.connect(&first, &Listener<std::string>::on_signal);
    s.send({}, std::string("x")); // would touch freed memory if the dead handler ran (ASan)
    // The handler after the dead one still runs, so a vanished owner does not end the send.
    EXPECT_EQ(first.calls.size(), 1u);
}

TEST(Signals, ErrorsLeaveTheSend) {
    Signal<void> &s = named_signal<void>(unique_name("error"));
    auto token = std::make_shared<int>(0);
    s.connect(
        HandlerKey(token.get(), "raise"), [] { throw DeviceAddedRemovedError(); }, token);
    // The exception passes through send to the caller unchanged, and the count below shows that
    // throwing does not disconnect the handler.
    EXPECT_THROW(s.send(), DeviceAddedRemovedError);
    EXPECT_EQ(s.receivers().size(), 1u);

    StatefulSignal<int> st(unique_name("error_stateful"));
    // Nothing has been stored yet, so this connect replays nothing and the handler first throws in
    // the send below.
    st.connect(
        HandlerKey(token.get(), "raise"), [](const int &) { throw std::runtime_error("boom"); }, token);
    EXPECT_THROW(st.send({}, 5), std::runtime_error);
    EXPECT_EQ(st.last_value(), std::optional<int>(5)); // stored before delivery

    // A replay error reaches the connecting caller; the handler stays connected.
    StatefulSignal<bool> replay(unique_name("error_replay"));
    // The stored value makes the connect below call its handler at once, which is how an exception
    // can come out of connect. The receiver count then shows that the handler was registered
    // before the replay ran.
    replay.send({}, true);
    EXPECT_THROW(replay.connect(
                     HandlerKey(token.get(), "raise"), [](const bool &) { throw ValueError("bad"); }, token),
                 ValueError);
    EXPECT_EQ(replay.receivers().size(), 1u);
}

namespace {
// A payload that can be none, so that one signal type covers every case.
using Value = std::variant<bool, int, std::vector<int>>;
using MaybeValue = std::optional<Value>;

// One row of the replay table: the sends are made first, then a listener connects with
// replay_last, and what it received is compared with expect.
struct ReplayCase {
    const char *label;
    std::vector<MaybeValue> sends; // nullopt: a send with payload none
    bool replay_last;
    MaybeValue expect; // the replayed payload; nullopt: no replay
};
} // namespace

TEST(StatefulSignal, ReplaysTheStoredPayloadUnlessNone) {
    // false, 0 and the empty list are real payloads that happen to test as empty or false; they
    // must be replayed. Only the last send matters: true followed by none leaves nothing to
    // replay, while none followed by false replays false.
    const std::vector<ReplayCase> cases{
        {"nothing sent", {}, true, std::nullopt},
        {"false", {Value(false)}, true, Value(false)},
        {"zero", {Value(0)}, true, Value(0)},
        {"empty list", {Value(std::vector<int>{})}, true, Value(std::vector<int>{})},
        {"value without replay", {Value(true)}, false, std::nullopt},
        {"none after a value", {Value(true), std::nullopt}, true, std::nullopt},
        {"value after none", {std::nullopt, Value(false)}, true, Value(false)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // A new name for each row keeps the rows from sharing one registry signal and its
        // handlers.
        StatefulSignal<MaybeValue> st(unique_name("replay"));
        for (const auto &d : c.sends)
            st.send({}, d); // stored with no handler connected
        Listener<MaybeValue> l;
        st.connect(&l, &Listener<MaybeValue>::on_signal, c.replay_last);
        // Tests whether the optional is engaged, not the value inside, so a row expecting
        // Value(false) goes on to the checks below.
        if (!c.expect) {
            EXPECT_TRUE(l.calls.empty());
            continue;
        }
        // An assertion that stops the test, because the next line reads element 0.
        ASSERT_EQ(l.calls.size(), 1u);
        EXPECT_EQ(l.calls[0].data, c.expect);
    }
    // A payload that cannot be none is replayed whatever it holds.
    StatefulSignal<bool> flag(unique_name("replay_bool"));
    flag.send({}, false);
    Listener<bool> l;
    flag.connect(&l, &Listener<bool>::on_payload);
    ASSERT_EQ(l.calls.size(), 1u);
    EXPECT_FALSE(l.calls[0].data);
}

TEST(StatefulSignal, ReplayCarriesTheWrapperAsSender) {
    StatefulSignal<std::string> st(unique_name("sender"));
    Listener<std::string> producer, early, late;
    st.connect(&early, &Listener<std::string>::on_signal);
    EXPECT_TRUE(early.calls.empty()); // connected before any send: nothing to replay
    st.send(&producer, std::string("priolist"));
    st.connect(&late, &Listener<std::string>::on_signal);

    // The one call is the regular send; connecting late replays to late alone and does not reach
    // early again.
    ASSERT_EQ(early.calls.size(), 1u);
    EXPECT_EQ(early.calls[0].sender.as<Listener<std::string>>(), &producer); // a regular send: the sending part
    ASSERT_EQ(late.calls.size(), 1u);
    EXPECT_EQ(late.calls[0].sender.as<StatefulSignal<std::string>>(), &st); // a replay: the wrapper itself
    EXPECT_EQ(late.calls[0].sender.as<Listener<std::string>>(), nullptr);
    EXPECT_EQ(late.calls[0].data, "priolist");
}

TEST(StatefulSignal, SharesHandlersWithTheRegistrySignal) {
    const auto name = unique_name("shared");
    StatefulSignal<int> st(name);
    Listener<int> direct, wrapped;
    // Asking the registry for the wrapper's name gives the signal behind the wrapper, so both
    // listeners end up in the same handler list.
    named_signal<int>(name).connect(&direct, &Listener<int>::on_signal);
    st.connect(&wrapped, &Listener<int>::on_signal);
    EXPECT_EQ(st.receivers().size(), 2u);

    st.send({}, 1);
    EXPECT_EQ(direct.calls.size(), 1u);
    EXPECT_EQ(wrapped.calls.size(), 1u);
    // A send on the registry signal reaches the wrapper's handlers but is not remembered.
    named_signal<int>(name).send({}, 2);
    EXPECT_EQ(wrapped.calls.size(), 2u);
    // Still 1, not 2: only sends made through the wrapper update its stored payload.
    EXPECT_EQ(st.last_value(), std::optional<int>(1));
}

TEST(StatefulSignal, ForgetEmptiesTheSharedStatefulSignals) {
    // Used only as a sender and never connected, so its payload type need not match the signals it
    // sends on.
    Listener<bool> producer;
    signals::ems_initialized.send(&producer, false);
    signals::pv_surplus_priolist_updated.send(&producer, std::vector<PriolistEntry>{{"a"}});
    signals::battery_config_changed.send(&producer, BatteryConfiguration{});
    // Clears the payloads of all three signals above, so the connects that follow find nothing to
    // replay.
    forget_stateful_signal_data();
    EXPECT_FALSE(signals::battery_config_changed.last_value());
    Listener<bool> l;
    Listener<std::vector<PriolistEntry>> lists;
    signals::ems_initialized.connect(&l, &Listener<bool>::on_signal);
    signals::pv_surplus_priolist_updated.connect(&lists, &Listener<std::vector<PriolistEntry>>::on_signal);
    EXPECT_TRUE(l.calls.empty());
    EXPECT_TRUE(lists.calls.empty());
    signals::ems_initialized.send(&producer, true);
    // Forgetting does not disable the signal: a later send is delivered as usual.
    EXPECT_EQ(l.calls.size(), 1u);
    forget_stateful_signal_data(); // leave nothing for later tests to replay
}

TEST(StatefulSignal, ReceiverCountsOverAllSignalsDropToZero) {
    // The handlers do nothing because this test looks only at how many are connected.
    struct Part : SignalReceiver {
        void on_initialized(const bool &) {}
        void on_battery_config(const BatteryConfiguration &) {}
        void on_added(const Ids &) {}
    };
    // Other code may already be connected to the shared signals, so the test compares against this
    // baseline and not against zero.
    const std::size_t before = count_all_receivers();
    auto hp = std::make_unique<Part>();
    Part pfm;
    signals::ems_initialized.connect(hp.get(), &Part::on_initialized);
    signals::battery_config_changed.connect(&pfm, &Part::on_battery_config);
    signals::device_added.connect(&pfm, &Part::on_added);
    // One connection belongs to hp and two to pfm, each on a different signal, so the total has to
    // be summed over the signals.
    EXPECT_EQ(count_all_receivers(), before + 3);
    hp.reset(); // destroyed without disconnecting
    signals::battery_config_changed.disconnect(&pfm, &Part::on_battery_config);
    signals::device_added.disconnect(&pfm, &Part::on_added);
    // One connection ended with the destruction of hp and two by explicit disconnect; both ways
    // must lower the count equally.
    EXPECT_EQ(count_all_receivers(), before);
}

} // namespace signals_test
} // namespace

#include "quellis/signals.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace quellis;

namespace {

struct Listener : SignalReceiver {
    std::vector<SignalArgs> calls;
    void on_signal(const SignalArgs &a) { calls.push_back(a); }
    void on_other(const SignalArgs &a) { calls.push_back(a); }
};

// Each test gets signal names of its own: the registry lives for the whole process.
std::string unique_name(const std::string &base) {
    static int n = 0;
    return base + "_" + std::to_string(++n);
}

} // namespace

TEST(Signals, RegistryYieldsOneSignalPerName) {
    const auto name = unique_name("registry");
    Signal &a = named_signal(name);
    EXPECT_EQ(&a, &named_signal(name));
    EXPECT_EQ(a.name(), name);
    EXPECT_NE(&a, &named_signal(name + "_other"));
    // The shared plain signals are the registry's own.
    EXPECT_EQ(&signals::forecast_changed, &named_signal("forecast_changed"));
    EXPECT_EQ(&signals::ems_initialized.signal(), &named_signal("ems_initialized"));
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
    std::vector<std::string> names;
    for (const auto *s : all_signals())
        names.push_back(s->name());
    EXPECT_EQ(names, expected);
}

TEST(Signals, SendDeliversSenderAndDataToEveryHandler) {
    Signal &s = named_signal(unique_name("send"));
    Listener a, b;
    s.connect(&a, &Listener::on_signal);
    s.connect(&b, &Listener::on_signal);
    s.send(&a, std::vector<std::string>{"id-1"});
    s.send(); // no sender, no data (slot_changed)
    for (auto *l : {&a, &b}) {
        ASSERT_EQ(l->calls.size(), 2u);
        EXPECT_EQ(l->calls[0].sender_ptr<Listener>(), &a);
        EXPECT_EQ(l->calls[0].data_as<std::vector<std::string>>(), std::vector<std::string>{"id-1"});
        EXPECT_FALSE(l->calls[1].has_sender());
        EXPECT_FALSE(l->calls[1].has_data());
    }
    EXPECT_THROW(a.calls[0].data_as<int>(), TypeError);
    EXPECT_EQ(a.calls[0].data_if<int>(), nullptr);
}

TEST(Signals, ConnectingTwiceIsOneConnection) {
    Signal &s = named_signal(unique_name("dup"));
    Listener l;
    EXPECT_TRUE(s.connect(&l, &Listener::on_signal));
    EXPECT_FALSE(s.connect(&l, &Listener::on_signal));
    EXPECT_TRUE(s.connect(&l, &Listener::on_other)); // another member is another handler
    EXPECT_EQ(s.receivers().size(), 2u);
    s.send();
    EXPECT_EQ(l.calls.size(), 2u);

    // Stateful: each connect with replay replays, but a send calls the handler once.
    StatefulSignal st(unique_name("dup_stateful"));
    st.send({}, 7);
    Listener m;
    st.connect(&m, &Listener::on_signal);
    st.connect(&m, &Listener::on_signal);
    EXPECT_EQ(m.calls.size(), 2u);
    st.send({}, 8);
    EXPECT_EQ(m.calls.size(), 3u);
    EXPECT_EQ(st.receivers().size(), 1u);
}

TEST(Signals, HandlerOfADeadOwnerIsNeitherCalledNorCounted) {
    Signal &s = named_signal(unique_name("dead"));
    Listener keep;
    s.connect(&keep, &Listener::on_signal);
    auto gone = std::make_unique<Listener>();
    s.connect(gone.get(), &Listener::on_signal);
    int lambda_calls = 0;
    auto owner = std::make_shared<int>(0);
    s.connect(
        HandlerKey(owner.get(), "lambda"), [&](const SignalArgs &) { ++lambda_calls; }, owner);
    EXPECT_EQ(s.receivers().size(), 3u);

    gone.reset();
    owner.reset();
    EXPECT_EQ(s.receivers().size(), 1u);
    s.send();
    EXPECT_EQ(keep.calls.size(), 1u);
    EXPECT_EQ(lambda_calls, 0);
}

TEST(Signals, SameKeyAfterTheOwnerDiedIsANewConnection) {
    // A new object may live at the address of a dead one: the stale entry must not make it a duplicate.
    Signal &s = named_signal(unique_name("reuse"));
    const HandlerKey key(reinterpret_cast<const void *>(0x1000), "handler");
    int first = 0, second = 0;
    auto token1 = std::make_shared<int>(1);
    s.connect(
        key, [&](const SignalArgs &) { ++first; }, token1);
    token1.reset();
    auto token2 = std::make_shared<int>(2);
    EXPECT_TRUE(s.connect(
        key, [&](const SignalArgs &) { ++second; }, token2));
    s.send();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
}

TEST(Signals, StrongConnectionKeepsAFreeStandingHandler) {
    Signal &s = named_signal(unique_name("strong"));
    int calls = 0;
    const HandlerKey key(&calls, "forward");
    {
        auto forward = [&calls](const SignalArgs &) { ++calls; };
        EXPECT_TRUE(s.connect_strong(key, forward));
    }
    s.send();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(s.receivers().size(), 1u);
    EXPECT_TRUE(s.disconnect(key));
    EXPECT_FALSE(s.disconnect(key)); // no longer connected: no error
    s.send();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(s.receivers().empty());
    // A weak connection without an owner would never be called.
    EXPECT_THROW(s.connect(
                     key, [](const SignalArgs &) {}, std::weak_ptr<const void>{}),
                 PreconditionError);
}

TEST(Signals, DisconnectingDuringASend) {
    Signal &s = named_signal(unique_name("during"));
    std::vector<std::string> order;
    auto token = std::make_shared<int>(0);
    const HandlerKey self_key(token.get(), "self"), victim_key(token.get(), "victim"),
        killer_key(token.get(), "killer"), late_key(token.get(), "late");
    // Disconnects itself: called this time, not the next.
    s.connect(
        self_key, [&](const SignalArgs &) { order.push_back("self"), s.disconnect(self_key); }, token);
    // Disconnects a handler that has not run yet in this send and connects a new one: neither runs now.
    s.connect(
        killer_key,
        [&](const SignalArgs &) {
            order.push_back("killer");
            s.disconnect(victim_key);
            s.connect(
                late_key, [&](const SignalArgs &) { order.push_back("late"); }, token);
        },
        token);
    s.connect(
        victim_key, [&](const SignalArgs &) { order.push_back("victim"); }, token);

    s.send();
    EXPECT_EQ(order, (std::vector<std::string>{"self", "killer"}));
    order.clear();
    s.send();
    EXPECT_EQ(order, (std::vector<std::string>{"killer", "late"}));
}

TEST(Signals, OwnerDestroyedDuringASendIsSkipped) {
    Signal &s = named_signal(unique_name("destroyed"));
    Listener first;
    auto second = std::make_unique<Listener>();
    auto token = std::make_shared<int>(0);
    s.connect(
        HandlerKey(token.get(), "destroyer"), [&](const SignalArgs &) { second.reset(); }, token);
    s.connect(second.get(), &Listener::on_signal);
    s.connect(&first, &Listener::on_signal);
    s.send(); // would touch freed memory if the dead handler ran (ASan)
    EXPECT_EQ(first.calls.size(), 1u);
}

TEST(Signals, ErrorsLeaveTheSend) {
    Signal &s = named_signal(unique_name("error"));
    auto token = std::make_shared<int>(0);
    s.connect(
        HandlerKey(token.get(), "raise"), [](const SignalArgs &) { throw DeviceAddedRemovedError(); }, token);
    EXPECT_THROW(s.send(), DeviceAddedRemovedError);
    EXPECT_EQ(s.receivers().size(), 1u);

    StatefulSignal st(unique_name("error_stateful"));
    st.connect(
        HandlerKey(token.get(), "raise"), [](const SignalArgs &) { throw std::runtime_error("boom"); }, token);
    EXPECT_THROW(st.send({}, 5), std::runtime_error);
    EXPECT_EQ(std::any_cast<int>(st.last_value()), 5); // stored before delivery

    // A replay error reaches the connecting caller; the handler stays connected.
    StatefulSignal replay(unique_name("error_replay"));
    replay.send({}, true);
    EXPECT_THROW(replay.connect(
                     HandlerKey(token.get(), "raise"), [](const SignalArgs &) { throw ValueError("bad"); }, token),
                 ValueError);
    EXPECT_EQ(replay.receivers().size(), 1u);
}

namespace {
struct ReplayCase {
    const char *label;
    std::vector<std::optional<std::any>> sends; // nullopt: a send with data none
    bool replay_last;
    std::optional<std::string> expect; // type of the replayed data, nullopt: no replay
};
} // namespace

TEST(StatefulSignal, ReplaysStoredDataUnlessNone) {
    const std::vector<ReplayCase> cases{
        {"nothing sent", {}, true, std::nullopt},
        {"false", {std::any(false)}, true, "bool"},
        {"zero", {std::any(0)}, true, "int"},
        {"empty list", {std::any(std::vector<int>{})}, true, "list"},
        {"value without replay", {std::any(true)}, false, std::nullopt},
        {"none after a value", {std::any(true), std::nullopt}, true, std::nullopt},
        {"value after none", {std::nullopt, std::any(false)}, true, "bool"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        StatefulSignal st(unique_name("replay"));
        for (const auto &d : c.sends)
            st.send({}, d ? *d : std::any{}); // stored with no handler connected
        Listener l;
        st.connect(&l, &Listener::on_signal, c.replay_last);
        if (!c.expect) {
            EXPECT_TRUE(l.calls.empty());
            continue;
        }
        ASSERT_EQ(l.calls.size(), 1u);
        const auto &data = l.calls[0].data;
        if (*c.expect == "bool")
            EXPECT_FALSE(std::any_cast<bool>(data));
        else if (*c.expect == "int")
            EXPECT_EQ(std::any_cast<int>(data), 0);
        else
            EXPECT_TRUE(std::any_cast<std::vector<int>>(data).empty());
    }
}

TEST(StatefulSignal, ReplayCarriesTheWrapperAsSender) {
    StatefulSignal st(unique_name("sender"));
    Listener producer, early, late;
    st.connect(&early, &Listener::on_signal);
    EXPECT_TRUE(early.calls.empty()); // connected before any send: nothing to replay
    st.send(&producer, std::string("priolist"));
    st.connect(&late, &Listener::on_signal);

    ASSERT_EQ(early.calls.size(), 1u);
    EXPECT_EQ(early.calls[0].sender_ptr<Listener>(), &producer); // a regular send: the sending part
    ASSERT_EQ(late.calls.size(), 1u);
    EXPECT_EQ(late.calls[0].sender_ptr<StatefulSignal>(), &st); // a replay: the wrapper itself
    EXPECT_EQ(late.calls[0].sender_ptr<Listener>(), nullptr);
    EXPECT_EQ(late.calls[0].data_as<std::string>(), "priolist");
}

TEST(StatefulSignal, SharesHandlersWithTheRegistrySignal) {
    const auto name = unique_name("shared");
    StatefulSignal st(name);
    Listener direct, wrapped;
    named_signal(name).connect(&direct, &Listener::on_signal);
    st.connect(&wrapped, &Listener::on_signal);
    EXPECT_EQ(st.receivers().size(), 2u);

    st.send({}, 1);
    EXPECT_EQ(direct.calls.size(), 1u);
    EXPECT_EQ(wrapped.calls.size(), 1u);
    // A send on the registry signal reaches the wrapper's handlers but is not remembered.
    named_signal(name).send({}, std::any(2));
    EXPECT_EQ(wrapped.calls.size(), 2u);
    EXPECT_EQ(std::any_cast<int>(st.last_value()), 1);
}

TEST(StatefulSignal, ForgetEmptiesTheSharedStatefulSignals) {
    Listener producer;
    signals::ems_initialized.send(&producer, false);
    signals::pv_surplus_priolist_updated.send(&producer, std::vector<int>{1});
    forget_stateful_signal_data();
    Listener l;
    signals::ems_initialized.connect(&l, &Listener::on_signal);
    signals::pv_surplus_priolist_updated.connect(&l, &Listener::on_signal);
    EXPECT_TRUE(l.calls.empty());
    signals::ems_initialized.send(&producer, true);
    EXPECT_EQ(l.calls.size(), 1u);
    forget_stateful_signal_data(); // leave nothing for later tests to replay
}

TEST(StatefulSignal, ReceiverCountsOverAllSignalsDropToZero) {
    const std::size_t before = count_all_receivers();
    auto hp = std::make_unique<Listener>();
    Listener pfm;
    signals::ems_initialized.connect(hp.get(), &Listener::on_signal);
    signals::battery_config_changed.connect(&pfm, &Listener::on_signal);
    signals::device_added.connect(&pfm, &Listener::on_signal);
    EXPECT_EQ(count_all_receivers(), before + 3);
    hp.reset(); // destroyed without disconnecting
    signals::battery_config_changed.disconnect(&pfm, &Listener::on_signal);
    signals::device_added.disconnect(&pfm, &Listener::on_signal);
    EXPECT_EQ(count_all_receivers(), before);
}

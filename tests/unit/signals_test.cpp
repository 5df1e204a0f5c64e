#include "quellis/signals.hpp"

#include <gtest/gtest.h>

using namespace quellis;

namespace {
struct Listener : SignalReceiver {
    std::vector<SignalArgs> calls;
    void on_signal(const SignalArgs &a) { calls.push_back(a); }
};
} // namespace

TEST(Signals, SmokeConnectSendReplay) {
    Listener l;
    Signal &s = named_signal("test_smoke");
    EXPECT_EQ(&s, &named_signal("test_smoke"));
    s.connect(&l, &Listener::on_signal);
    s.send(&l, std::any(3));
    ASSERT_EQ(l.calls.size(), 1u);
    EXPECT_EQ(l.calls[0].data_as<int>(), 3);
    EXPECT_EQ(l.calls[0].sender_ptr<Listener>(), &l);
    StatefulSignal st("test_smoke_stateful");
    st.send({}, false);
    st.connect(&l, &Listener::on_signal);
    ASSERT_EQ(l.calls.size(), 2u);
    EXPECT_EQ(l.calls[1].sender_ptr<StatefulSignal>(), &st);
    EXPECT_EQ(all_signals().size(), 16u);
    s.disconnect(&l, &Listener::on_signal);
    st.disconnect(&l, &Listener::on_signal);
}

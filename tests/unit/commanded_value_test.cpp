// A value control wrote and relies on: written again only while the device has not shown it, every RETRY_INTERVAL_S
// at most and for RETRY_BOUND_S at most after the decision; once shown, a change on the device is not undone.
#include "quellis/controllers/commanded_value.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
namespace commanded_value_test {

using quellis::controllers::CommandedValue;
using Due = CommandedValue<bool>::Due;

// One moment of a device's life: at `t` the device shows `shows`; `due` is what the value asks for then (a WRITE is
// carried out, a GIVE_UP taken).
struct Moment {
    double t;
    bool shows;
    Due due;
};

struct Case {
    const char *what;
    std::vector<Moment> moments; // after `true` was written at t = 0
};

TEST(CommandedValue, WrittenAgainOnlyWhileNotShownAtABoundedRate) {
    const Case cases[] = {
        {"shown at once, then changed by hand",
         {{0.5, true, Due::NOTHING}, {10, false, Due::NOTHING}, {400, false, Due::NOTHING}}},
        {"refused twice, then shown",
         {{0.5, false, Due::NOTHING},
          {4.5, false, Due::NOTHING},
          {5, false, Due::WRITE},
          {9.5, false, Due::NOTHING},
          {10, false, Due::WRITE},
          {10.5, true, Due::NOTHING},
          {20, false, Due::NOTHING}}},
        {"never shown",
         {{5, false, Due::WRITE},
          {7, false, Due::NOTHING},
          {300, false, Due::WRITE},
          {303, false, Due::NOTHING},
          {305, false, Due::GIVE_UP},
          {310, false, Due::NOTHING}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CommandedValue<bool> value;
        EXPECT_EQ(value.due(100), Due::NOTHING) << "nothing written yet";
        value.written(true, 0);
        for (const auto &m : c.moments) {
            SCOPED_TRACE(m.t);
            value.observe(m.shows);
            EXPECT_EQ(value.due(m.t), m.due);
            if (m.due == Due::WRITE)
                value.rewritten(m.t);
            if (m.due == Due::GIVE_UP)
                value.give_up();
        }
    }
}

// A new decision starts anew: the value, its time and what the device has shown.
TEST(CommandedValue, ANewDecisionStartsAnew) {
    CommandedValue<int> phases;
    phases.written(1, 0);
    phases.observe(1);
    EXPECT_TRUE(phases.shown());
    phases.written(3, 400);
    EXPECT_FALSE(phases.shown());
    EXPECT_EQ(phases.value(), 3);
    phases.observe(1);
    EXPECT_EQ(phases.due(405), CommandedValue<int>::Due::WRITE);
    phases.observe(3);
    EXPECT_EQ(phases.due(410), CommandedValue<int>::Due::NOTHING);
}

} // namespace commanded_value_test
} // namespace

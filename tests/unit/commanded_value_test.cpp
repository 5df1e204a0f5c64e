// A value control wrote and relies on: written again only while the device has not shown it, every RETRY_INTERVAL_S
// at most for RETRY_BOUND_S after the decision, then (said once) every SLOW_RETRY_INTERVAL_S and at each new decision,
// never given up; once shown, a change on the device is not undone.
#include "quellis/controllers/commanded_value.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
namespace commanded_value_test {

using quellis::controllers::CommandedValue;
using Due = CommandedValue<bool>::Due;

// One moment of a device's life: at `t` the device shows `shows` (and control decides the value anew where
// `decided_again`); `due` is what the value asks for then (a WRITE is carried out, a SLOW_DOWN said).
struct Moment {
    double t;
    bool shows;
    Due due;
    bool decided_again = false;
};

struct Case {
    const char *what;
    std::vector<Moment> moments; // after `true` was written at t = 0
};

TEST(CommandedValue, WrittenAgainOnlyWhileNotShownAtABoundedRateAndNeverGivenUp) {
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
        {"not shown for minutes, then shown",
         {{5, false, Due::WRITE},
          {7, false, Due::NOTHING},
          {300, false, Due::WRITE},
          {303, false, Due::NOTHING},
          {305, false, Due::SLOW_DOWN},
          {310, false, Due::NOTHING},
          {419, false, Due::NOTHING},
          {420, false, Due::WRITE},
          {425, false, Due::NOTHING},
          {539, false, Due::NOTHING},
          {540, false, Due::WRITE},
          {541, true, Due::NOTHING},
          {700, false, Due::NOTHING}}},
        {"not shown, decided anew after the burst",
         {{300, false, Due::WRITE},
          {305, false, Due::SLOW_DOWN},
          {350, false, Due::WRITE, true},
          {352, false, Due::NOTHING, true},
          {357, false, Due::WRITE},
          {360, false, Due::NOTHING},
          {476, false, Due::NOTHING},
          {477, false, Due::WRITE},
          {478, true, Due::NOTHING, true}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CommandedValue<bool> value;
        EXPECT_EQ(value.due(100), Due::NOTHING) << "nothing written yet";
        value.written(true, 0);
        for (const auto &m : c.moments) {
            SCOPED_TRACE(m.t);
            value.observe(m.shows);
            if (m.decided_again)
                value.decided_again();
            EXPECT_EQ(value.due(m.t), m.due);
            if (m.due == Due::WRITE)
                value.rewritten(m.t);
            if (m.due == Due::SLOW_DOWN)
                value.slowed_down();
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

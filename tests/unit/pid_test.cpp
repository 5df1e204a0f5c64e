// The PID controller: outputs of known step sequences, clamping and anti-wind-up, reset, set-point changes and
// the calls that yield no output. Time steps come from the fake clock's monotonic time.
#include "quellis/platform/pid.hpp"

#include "quellis/errors.hpp"
#include "quellis/platform/clock.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace {
namespace pid_test {

using namespace quellis;

namespace {

struct PIDTest : ::testing::Test {
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    ScopedClock guard{clock};
};

struct Step {
    double advance_s; // before the call
    double measured;
    std::optional<double> output;
};

void run_steps(FakeClock &clock, PID &pid, const std::vector<Step> &steps) {
    int i = 0;
    for (const auto &step : steps) {
        clock.advance(step.advance_s);
        auto out = pid(step.measured);
        ASSERT_EQ(out.has_value(), step.output.has_value()) << "step " << i;
        if (out) {
            EXPECT_NEAR(*out, *step.output, 1e-9) << "step " << i;
        }
        ++i;
    }
}

} // namespace

TEST_F(PIDTest, StepsWithAllThreeTerms) {
    // Kp 1, Ki 0.5, Kd 0.1, set-point 10: P = error, I += 0.5 * error * dt, D = -0.1 * d measured / dt.
    PID pid(1.0, 0.5, 0.1, 10.0, {-100.0, 100.0});
    run_steps(*clock, pid,
              {
                  {1.0, 0.0, 15.0}, // P 10, I 5, no derivative on the first call
                  {1.0, 4.0, 13.6}, // P 6, I 8, D -0.4
                  {0.5, 8.0, 9.7},  // P 2, I 8.5, D -0.8
                  {2.0, 12.0, 4.3}, // P -2, I 6.5, D -0.2
                  {0.0, 12.0, {}},  // no time has passed: no output
                  {1.0, 12.0, 3.5}, // P -2, I 5.5, D 0 (measured against the last call that gave an output)
                  {0.5, 10.0, 5.9}, // P 0, I 5.5, D 0.4
              });
    EXPECT_NEAR(pid.integral(), 5.5, 1e-9);
}

TEST_F(PIDTest, LimitTierGainsProportionalAndDerivativeOnly) {
    PID pid(0.05, 0.0, 0.005, 4158.0, {-2000.0, 2000.0});
    run_steps(*clock, pid,
              {
                  {0.5, 10000.0, -292.1},   // 0.05 * (4158 - 10000)
                  {0.5, 9000.0, -232.1},    // P -242.1, D -0.005 * -1000 / 0.5 = +10
                  {0.5, 100000.0, -2000.0}, // clamped below
                  {0.5, -100000.0, 2000.0}, // clamped above
              });
}

TEST_F(PIDTest, OutputAndIntegralStayWithinTheLimits) {
    // A pure integrator with limits -5..5: the integral stops at the limit, so it leaves the limit at once
    // when the error changes sign (no wind-up).
    PID pid(0.0, 1.0, 0.0, 10.0, {-5.0, 5.0});
    run_steps(*clock, pid,
              {
                  {1.0, 0.0, 5.0},
                  {1.0, 0.0, 5.0},
                  {1.0, 0.0, 5.0},
                  {1.0, 12.0, 3.0},
                  {1.0, 30.0, -5.0},
              });
    EXPECT_NEAR(pid.integral(), -5.0, 1e-9);

    // Narrower limits take the integral along.
    pid.set_output_limits({-2.0, std::nullopt});
    EXPECT_NEAR(pid.integral(), -2.0, 1e-9);
    clock->advance(1.0);
    EXPECT_NEAR(*pid(-1000.0), 1008.0, 1e-9); // the open upper side does not clamp

    EXPECT_THROW(pid.set_output_limits({5.0, -5.0}), ValueError);
    EXPECT_THROW(PID(1, 0, 0, 0, {1.0, 0.0}), ValueError);
}

TEST_F(PIDTest, ResetClearsIntegralAndDerivativeHistory) {
    PID pid(1.0, 1.0, 1.0, 0.0, {-1000.0, 1000.0});
    clock->advance(1.0);
    EXPECT_NEAR(*pid(10.0), -20.0, 1e-9); // P -10, I -10
    clock->advance(1.0);
    EXPECT_NEAR(*pid(20.0), -60.0, 1e-9); // P -20, I -30, D -10

    pid.reset();
    EXPECT_EQ(pid.integral(), 0.0);
    EXPECT_FALSE(pid.last_output().has_value());
    // The first call after a reset has no derivative history, and its time step counts from the reset.
    clock->advance(2.0);
    EXPECT_NEAR(*pid(20.0), -60.0, 1e-9); // P -20, I -40, no D
    // Right after a reset a call may come without any time passing: it has no derivative to form.
    pid.reset();
    EXPECT_NEAR(*pid(5.0), -5.0, 1e-9);
}

TEST_F(PIDTest, SetpointAndGainsChangeWhileRunning) {
    PID pid(0.5, 0.0, 1.0, 100.0);
    clock->advance(1.0);
    EXPECT_NEAR(*pid(40.0), 30.0, 1e-9);
    // A new set-point moves the proportional term only: the derivative follows the measurement, not the error.
    pid.setpoint = 200.0;
    clock->advance(1.0);
    EXPECT_NEAR(*pid(40.0), 80.0, 1e-9);
    EXPECT_EQ(pid.derivative(), 0.0);
    pid.Kp = 1.0;
    clock->advance(1.0);
    EXPECT_NEAR(*pid(40.0), 160.0, 1e-9);
}

TEST_F(PIDTest, NoOutputWithoutTimeOrWithoutANumber) {
    PID pid(1.0, 0.1, 0.1, 0.0);
    clock->advance(1.0);
    ASSERT_TRUE(pid(1.0).has_value());
    // Same instant: nothing is computed and nothing changes.
    EXPECT_FALSE(pid(2.0).has_value());
    EXPECT_FALSE(pid(std::numeric_limits<double>::quiet_NaN()).has_value());
    clock->advance(1.0);
    EXPECT_FALSE(pid(std::numeric_limits<double>::infinity()).has_value());
    auto out = pid(1.0);
    ASSERT_TRUE(out.has_value());
    EXPECT_NEAR(*out, -1.2, 1e-9); // P -1, I -0.1 - 0.1, D 0: the failed calls left no trace
}

} // namespace pid_test
} // namespace

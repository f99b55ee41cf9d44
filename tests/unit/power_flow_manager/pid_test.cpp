// The PID controller: sign of the error, output limits, derivative on the
// measured value over monotonic time, integral within the limits, no value for
// non-finite input, reset.
#include "solvane/power_flow_manager/pid.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>

#include "support/fake_clock.hpp"

namespace solvane {
namespace {

using testing::FakeClock;

TEST(PidTest, ProportionalOutputFollowsSetpointMinusMeasuredWithinTheLimits) {
  struct Case {
    double setpoint;
    double measured;
    double expected;
  };
  for (const Case& c : {Case{5158.0, 6000.0, -42.1}, Case{5158.0, 4000.0, 57.9}, Case{100.0, 100.0, 0.0},
                        Case{0.0, -50000.0, 2000.0}, Case{0.0, 50000.0, -2000.0}}) {
    SCOPED_TRACE(c.measured);
    FakeClock clock;
    Pid pid(clock, 0.05, 0.0, 0.005, c.setpoint);
    pid.set_output_limits(-2000.0, 2000.0);
    const auto out = pid(c.measured);
    ASSERT_TRUE(out.has_value());
    EXPECT_NEAR(*out, c.expected, 1e-9);
  }
}

TEST(PidTest, DerivativeActsOnTheMeasuredValueOverMonotonicTime) {
  FakeClock clock;
  Pid pid(clock, 0.0, 0.0, 1.0, 0.0);
  EXPECT_EQ(pid(100.0), 0.0);  // a first call has no derivative

  clock.advance(0.5);
  EXPECT_DOUBLE_EQ(*pid(110.0), -20.0);  // rising measurement pushes down: -Kd * 10 / 0.5

  // A new set-point alone is no kick.
  clock.advance(0.5);
  pid.setpoint = 5000.0;
  EXPECT_DOUBLE_EQ(*pid(110.0), 0.0);

  // A jump of the wall clock is no time: without monotonic time in between
  // there is no rate to measure.
  clock.set_wall(clock.now() - 3600.0);
  EXPECT_DOUBLE_EQ(*pid(200.0), 0.0);
  clock.advance(1.0);
  EXPECT_DOUBLE_EQ(*pid(210.0), -10.0);
}

TEST(PidTest, IntegralGrowsWithTimeAndStaysWithinTheOutputLimits) {
  FakeClock clock;
  Pid pid(clock, 0.0, 1.0, 0.0, 10.0);
  pid.set_output_limits(-5.0, 5.0);
  EXPECT_EQ(pid(9.0), 0.0);  // no time yet
  clock.advance(2.0);
  EXPECT_DOUBLE_EQ(*pid(9.0), 2.0);
  for (int i = 0; i < 100; ++i) {
    clock.advance(1.0);
    pid(0.0);
  }
  EXPECT_DOUBLE_EQ(*pid(0.0), 5.0);
  // Not wound up beyond the limit: one step the other way brings it down at once.
  clock.advance(1.0);
  EXPECT_DOUBLE_EQ(*pid(12.0), 3.0);
}

TEST(PidTest, NonFiniteInputGivesNoValueAndLeavesTheMemory) {
  FakeClock clock;
  Pid pid(clock, 1.0, 0.0, 1.0, 0.0);
  pid(10.0);
  clock.advance(1.0);
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(pid(bad), std::nullopt);
  }
  pid.setpoint = std::numeric_limits<double>::infinity();
  EXPECT_EQ(pid(10.0), std::nullopt);
  pid.setpoint = 0.0;
  // The derivative still measures from the last good call, 1 s ago.
  EXPECT_DOUBLE_EQ(*pid(20.0), -20.0 - 10.0);
}

TEST(PidTest, ResetForgetsTheHistoryAndLimitsMustBeOrdered) {
  FakeClock clock;
  Pid pid(clock, 0.0, 1.0, 1.0, 10.0);
  pid(0.0);
  clock.advance(1.0);
  EXPECT_DOUBLE_EQ(*pid(0.0), 10.0);
  pid.reset();
  clock.advance(1.0);
  EXPECT_EQ(pid(50.0), 0.0);  // no integral, no derivative: like a first call

  EXPECT_THROW(pid.set_output_limits(1.0, -1.0), std::invalid_argument);
  pid.set_output_limits(std::nullopt, 1.0);
  EXPECT_EQ(pid.output_limits().first, std::nullopt);
  clock.advance(1.0);
  EXPECT_DOUBLE_EQ(*pid(-100.0), 1.0);
}

}  // namespace
}  // namespace solvane

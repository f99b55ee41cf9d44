/*
 * Checks local time around a clock change in a pinned zone, and that an interrupt cuts sleep short
 * until cleared.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "solvane/foundation/clock.hpp"

namespace solvane {
namespace {

TEST(LocalTime, RoundTripsAcrossDaylightSavingWithPinnedZone) {
  setenv("TZ", "Europe/Berlin", 1);
  reload_timezone();
  // 2024-03-31 01:30 UTC is 03:30 CEST, just after the spring-forward gap.
  const double t = 1711848600.0;
  std::tm tm = to_local_tm(t);
  EXPECT_EQ(tm.tm_hour, 3);
  EXPECT_EQ(utc_offset_at(t), 7200);
  // 00:30 UTC is 01:30 CET, still before the gap.
  EXPECT_EQ(utc_offset_at(t - 3600), 3600);
  EXPECT_DOUBLE_EQ(from_local_tm(tm), t);
}

TEST(SystemClock, InterruptWakesSleeper) {
  SystemClock clock;
  clock.interrupt();
  // An interrupt raised before the sleep still counts.
  EXPECT_FALSE(clock.sleep(5.0));
  clock.clear_interrupt();
  EXPECT_TRUE(clock.sleep(0.001));
}

}  // namespace
}  // namespace solvane

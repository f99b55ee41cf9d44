#include "solvane/foundation/date_time.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "solvane/foundation/errors.hpp"
#include "support/fake_clock.hpp"

namespace solvane {
namespace {


DateTime local(int y, int mo, int d, int h, int mi, int s = 0, int us = 0) { return {y, mo, d, h, mi, s, us, std::nullopt}; }

// Pins the host's zone to Europe/Berlin (CET, CEST from the last Sunday of March).
class BerlinTime : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TZ");
    if (old) saved_ = old;
    setenv("TZ", "Europe/Berlin", 1);
    reload_timezone();
  }
  void TearDown() override {
    if (saved_) setenv("TZ", saved_->c_str(), 1);
    else unsetenv("TZ");
    reload_timezone();
  }

 private:
  std::optional<std::string> saved_;
};

using RoundTime = BerlinTime;

TEST_F(RoundTime, DownAndUpOnTheEpochGrid) {
  struct Case {
    DateTime in;
    long round_to;
    std::string_view to;
    DateTime out;
  };
  const Case cases[] = {
      {local(2024, 1, 15, 10, 0, 0, 0), 60, "down", local(2024, 1, 15, 10, 0)},
      {local(2024, 1, 15, 10, 0, 0, 0), 60, "up", local(2024, 1, 15, 10, 0)},
      {local(2024, 1, 15, 10, 0, 0, 1), 60, "down", local(2024, 1, 15, 10, 0)},
      {local(2024, 1, 15, 10, 0, 0, 1), 60, "up", local(2024, 1, 15, 10, 1)},
      {local(2024, 1, 15, 10, 0, 0, 1), 60, "UP", local(2024, 1, 15, 10, 1)},
      {local(2024, 1, 15, 10, 0, 0, 1), 60, "", local(2024, 1, 15, 10, 1)},
      {local(2024, 1, 15, 10, 7, 30), 900, "down", local(2024, 1, 15, 10, 0)},
      // Days count from midnight UTC, which is 01:00 in Berlin's winter.
      {local(2024, 1, 15, 10, 0), 86400, "down", local(2024, 1, 15, 1, 0)},
      {local(2024, 1, 15, 0, 30), 86400, "down", local(2024, 1, 14, 1, 0)},
      // 01:30 CET rounded up by an hour lands after the spring-forward gap.
      {local(2024, 3, 31, 1, 30), 3600, "up", local(2024, 3, 31, 3, 0)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(round_time(c.in, c.round_to, c.to), c.out) << c.in.isoformat() << " " << c.round_to << " " << c.to;
  }
}

TEST_F(RoundTime, KeepsAFixedOffsetAndReadsTheClockWhenNoTimeIsGiven) {
  DateTime india{2024, 1, 15, 10, 45, 0, 0, 19800};
  DateTime rounded = round_time(india, 3600, "down");
  EXPECT_EQ(rounded, (DateTime{2024, 1, 15, 10, 30, 0, 0, 19800}));
  EXPECT_EQ(rounded.isoformat(), "2024-01-15T10:30:00+05:30");

  testing::FakeClock clock(1705312845.75);  // 2024-01-15 10:00:45.75 UTC
  DateTime now = round_time(clock, 900, "down");
  EXPECT_EQ(now, local(2024, 1, 15, 11, 0));
  EXPECT_FALSE(now.utc_offset.has_value());
  EXPECT_EQ(round_time(clock).microsecond, 0);

  EXPECT_THROW(round_time(india, 0), ZeroDivisionError);
}

using NextDatetime = BerlinTime;

TEST_F(NextDatetime, EarliestLaterTimeShowingTheFields) {
  struct Case {
    DateTime current;
    int hour;
    DateTimeFields fields;
    DateTime expected;
  };
  const Case cases[] = {
      {local(2024, 5, 10, 10, 37, 12, 500000), 14, {}, local(2024, 5, 10, 14, 37, 12, 500000)},
      {local(2024, 5, 10, 10, 37, 12, 500000), 10, {}, local(2024, 5, 11, 10, 37, 12, 500000)},
      {local(2024, 5, 10, 14, 20, 5), 14, {.minute = 20}, local(2024, 5, 11, 14, 20, 5)},
      {local(2024, 5, 10, 14, 20, 5), 14, {.minute = 21}, local(2024, 5, 10, 14, 21, 5)},
      {local(2024, 5, 10, 23, 59, 30), 0, {.minute = 0}, local(2024, 5, 11, 0, 0, 30)},
      {local(2024, 2, 29, 23, 59, 30), 0, {.minute = 0}, local(2024, 3, 1, 0, 0, 30)},
      {local(2024, 12, 31, 23, 0), 22, {.minute = 0, .second = 0}, local(2025, 1, 1, 22, 0)},
      // A date field in the past: days are added until the result is later.
      {local(2024, 4, 15, 10, 0), 9, {.day = 1}, local(2024, 4, 16, 9, 0)},
      {local(2024, 4, 15, 10, 0), 11, {.day = 1}, local(2024, 4, 15, 11, 0)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(next_datetime(c.current, c.hour, c.fields), c.expected) << c.current.isoformat() << " hour " << c.hour;
  }
}

TEST_F(NextDatetime, FieldsOutOfRangeFail) {
  DateTime april = local(2024, 4, 15, 10, 0);
  EXPECT_THROW(next_datetime(april, 24), ValueError);
  EXPECT_THROW(next_datetime(april, -1), ValueError);
  EXPECT_THROW(next_timestamp(april, 3, {.minute = 60}), ValueError);
  EXPECT_THROW(next_datetime(april, 3, {.day = 31}), ValueError);
  EXPECT_THROW(next_datetime(local(9999, 12, 31, 23, 0), 1), ValueError);
}

TEST_F(NextDatetime, KeepsTheClockTimeAcrossDaylightSavingChanges) {
  // Spring forward: 02:30 does not exist on 2024-03-31 and counts as 03:30 CEST.
  EXPECT_DOUBLE_EQ(next_timestamp(local(2024, 3, 31, 1, 0), 2, {.minute = 30}), 1711848600.0);
  EXPECT_DOUBLE_EQ(local(2024, 3, 31, 3, 30).timestamp(), 1711848600.0);
  // Fall back: the day is 25 hours long, the clock time stays.
  double before = local(2024, 10, 26, 14, 20, 5).timestamp();
  double after = next_timestamp(local(2024, 10, 26, 14, 20, 5), 14, {.minute = 20});
  EXPECT_DOUBLE_EQ(before, 1729945205.0);
  EXPECT_DOUBLE_EQ(after - before, 25 * 3600.0);
  // The repeated 02:30 counts as its first occurrence (CEST).
  EXPECT_DOUBLE_EQ(local(2024, 10, 27, 2, 30).timestamp(), 1729989000.0);
}

TEST_F(BerlinTime, DateTimeRoundTripsThroughPosixSeconds) {
  DateTime dt = DateTime::from_timestamp(1711848600.0000005);  // half a microsecond: to even
  EXPECT_EQ(dt, local(2024, 3, 31, 3, 30, 0, 0));
  EXPECT_EQ(DateTime::from_timestamp(1711848600.9999996), local(2024, 3, 31, 3, 30, 1, 0));
  DateTime frac = local(2024, 7, 1, 12, 0, 0, 250000);
  EXPECT_DOUBLE_EQ(DateTime::from_timestamp(frac.timestamp()).timestamp(), frac.timestamp());
  EXPECT_EQ(fmt::format("{}", frac), "2024-07-01 12:00:00.250000");
  // The second 02:30 of the change back keeps its instant through the round trip.
  DateTime second = DateTime::from_timestamp(1729992600.0);
  EXPECT_EQ(second, local(2024, 10, 27, 2, 30));
  EXPECT_EQ(second.fold, 1);
  EXPECT_EQ(DateTime::from_timestamp(1729989000.0).fold, 0);
  EXPECT_DOUBLE_EQ(second.timestamp(), 1729992600.0);
  std::tm tm = frac.to_tm();
  EXPECT_EQ(tm.tm_wday, 1);  // a Monday
  EXPECT_EQ(tm.tm_yday, 182);
}

TEST_F(BerlinTime, TimestampsWithoutADateFail) {
  // A time read from a peer can be anything; it must fail, not wrap around.
  for (double t : {1e19, -1e19, 1e300, std::numeric_limits<double>::infinity(), std::nan(""),
                   253402300800.0 /* 10000-01-01 UTC */, -62135700000.0 /* before year 1 */}) {
    EXPECT_THROW(DateTime::from_timestamp(t), ValueError) << t;
    EXPECT_THROW(DateTime::from_timestamp(t, 0), ValueError) << t;
  }
  EXPECT_EQ(DateTime::from_timestamp(253402300799.0, 0), (DateTime{9999, 12, 31, 23, 59, 59, 0, 0}));
  EXPECT_EQ(DateTime::from_timestamp(-62135596800.0, 0), (DateTime{1, 1, 1, 0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace solvane

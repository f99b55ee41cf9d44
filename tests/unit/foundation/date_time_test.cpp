#include "solvane/foundation/date_time.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

// What each reader of date-time text accepts, as its caller applies it: the
// ISO reader the whole text; the time-of-day reader the text from its eleventh
// character on, on 2030-01-02; the strptime reader the whole text with "T" and
// "+00:00" (optimizer slots) and with " " and nothing (forecast keys). The
// result in isoformat, or null where the reader refuses the text.
TEST(DateTimeText, EachReaderAcceptsItsOwnForms) {
  struct Case {
    const char* text;
    const char* iso;
    const char* time_of_day;
    const char* slot;
    const char* key;
  };
  const DateTime day{2030, 1, 2, 9, 9, 9, 9};
  const std::vector<Case> cases = {
      // A date alone: midnight, for the ISO readers only.
      {"2024-06-01", "2024-06-01T00:00:00", "2030-01-02T00:00:00", nullptr, nullptr},
      // Hours alone only for the time of day; minutes without seconds for both ISO readers.
      {"2024-06-01T12", nullptr, "2030-01-02T12:00:00", nullptr, nullptr},
      {"2024-06-01T12:15", "2024-06-01T12:15:00", "2030-01-02T12:15:00", nullptr, nullptr},
      {"2024-06-01 12:15:30", "2024-06-01T12:15:30", "2030-01-02T12:15:30", nullptr, "2024-06-01T12:15:30"},
      {"2024-06-01t12:15", nullptr, nullptr, nullptr, nullptr},
      // A fraction, past the sixth digit cut off; never for the strptime forms.
      {"2024-06-01T12:15:30,1234567", "2024-06-01T12:15:30.123456", "2030-01-02T12:15:30.123456", nullptr,
       nullptr},
      {"2024-06-01T12:15:30.", nullptr, nullptr, nullptr, nullptr},
      // A zone only for the ISO date-time; the slot form takes "+00:00" as text
      // and keeps no offset.
      {"2024-06-01T12:15:30+00:00", "2024-06-01T12:15:30+00:00", nullptr, "2024-06-01T12:15:30", nullptr},
      {"2024-06-01T12:15:30+02:00", "2024-06-01T12:15:30+02:00", nullptr, nullptr, nullptr},
      {"2024-06-01T12:15:30-0530", "2024-06-01T12:15:30-05:30", nullptr, nullptr, nullptr},
      {"2024-06-01T12:15+02:00", "2024-06-01T12:15:00+02:00", nullptr, nullptr, nullptr},
      {"2024-06-01T12:15:30z", "2024-06-01T12:15:30+00:00", nullptr, nullptr, nullptr},
      {"2024-06-01T12:15:30+24:00", nullptr, nullptr, nullptr, nullptr},
      // Fields of one digit only for the strptime forms.
      {"2024-6-1T9:5:7+00:00", nullptr, nullptr, "2024-06-01T09:05:07", nullptr},
      {"2024-6-1 9:5:7", nullptr, nullptr, nullptr, "2024-06-01T09:05:07"},
      // Out of range, or more after the form.
      {"2024-06-01T24:00:00+00:00", nullptr, nullptr, nullptr, nullptr},
      {"2024-06-01 12:15:30 ", nullptr, nullptr, nullptr, nullptr},
      // The time of day never looks at the first ten characters.
      {"2024-02-30", nullptr, "2030-01-02T00:00:00", nullptr, nullptr},
      {"yesterday", nullptr, "2030-01-02T00:00:00", nullptr, nullptr},
      {"", nullptr, "2030-01-02T00:00:00", nullptr, nullptr},
  };
  const auto shown = [](auto read) -> std::optional<std::string> {
    try {
      return read().isoformat();
    } catch (const ValueError&) {
      return std::nullopt;
    }
  };
  const auto expected = [](const char* iso) { return iso ? std::optional<std::string>(iso) : std::nullopt; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string_view text = c.text;
    const std::string_view time_text = text.size() > 10 ? text.substr(10) : std::string_view();
    EXPECT_EQ(shown([&] { return parse_iso_date_time(text); }), expected(c.iso));
    EXPECT_EQ(shown([&] { return parse_iso_time_of_day(day, time_text); }), expected(c.time_of_day));
    EXPECT_EQ(shown([&] { return parse_ymd_hms(text, "T", "+00:00"); }), expected(c.slot));
    EXPECT_EQ(shown([&] { return parse_ymd_hms(text, " ", ""); }), expected(c.key));
  }
}

TEST(DateTimeText, RefusalsNameTheText) {
  const auto message = [](auto read) -> std::string {
    try {
      read();
    } catch (const ValueError& error) {
      return error.what();
    }
    return "accepted";
  };
  EXPECT_EQ(message([] { return parse_iso_date_time("2024-06-01T12"); }),
            "Invalid isoformat string: '2024-06-01T12'");
  EXPECT_EQ(message([] { return parse_iso_time_of_day(DateTime{2030, 1, 2}, "T24"); }),
            "Invalid isoformat string: '2030-01-02T24'");
  EXPECT_EQ(message([] { return parse_ymd_hms("2024-6-1 9:5:7", "T", "+00:00"); }),
            "time data '2024-6-1 9:5:7' does not match format '%Y-%m-%dT%H:%M:%S+00:00'");
  // The form fits; the field is out of range.
  EXPECT_EQ(message([] { return parse_ymd_hms("2024-13-01 00:00:00", " ", ""); }), "month must be in 1..12");
}

}  // namespace
}  // namespace solvane

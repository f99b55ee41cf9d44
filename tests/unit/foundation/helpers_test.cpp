/*
 * Checks wall-clock rounding, the search for the next time of day, conversion between calendar
 * fields and POSIX seconds, a running mean and a stable sort by type. The expected clock values
 * are literals that hold only in the Europe/Berlin zone, so the time tests run on a fixture that
 * switches the process's TZ before the body and puts it back afterwards. RoundTime and
 * NextDatetime are aliases of that fixture: they give the tests suite names of their own while
 * sharing one setup. Case tables feed loops that print the input when a row fails.
 */
#include "solvane/helpers.hpp"

#include <cstdlib>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "solvane/errors.hpp"
#include "support/fake_clock.hpp"

namespace solvane {
namespace {

using ::testing::ElementsAre;

// With the offset left at nullopt the value is a time in the host's zone, so the instant it stands
// for depends on TZ.
DateTime local(int y, int mo, int d, int h, int mi, int s = 0, int us = 0) { return {y, mo, d, h, mi, s, us, std::nullopt}; }

// Pins the host's zone to Europe/Berlin (CET, CEST from the last Sunday of March).
class BerlinTime : public ::testing::Test {
 protected:
  // The order matters: the old value is copied before setenv, because the pointer from getenv may
  // stop being valid once the environment changes, and the zone is reloaded last so that it picks
  // up the new TZ.
  void SetUp() override {
    const char* old = std::getenv("TZ");
    if (old) saved_ = old;
    setenv("TZ", "Europe/Berlin", 1);
    reload_timezone();
  }
  // A variable that was unset before is removed again, not set to an empty text.
  void TearDown() override {
    if (saved_) setenv("TZ", saved_->c_str(), 1);
    else unsetenv("TZ");
    reload_timezone();
  }

 private:
  // An empty optional means TZ was not set at all, which a plain string could not tell from a TZ
  // set to nothing.
  std::optional<std::string> saved_;
};

using RoundTime = BerlinTime;

// The grid counts from the epoch: 10:07:30 CET is 09:07:30 UTC, which floors in 900-second steps
// to 09:00 UTC, or 10:00 CET. A time already on the grid stays put in both directions, while a
// single microsecond past it is enough to go up a whole minute. "UP" and an empty direction round
// up too.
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

// A fixed offset does not shift the grid: 10:45 at +05:30 is 05:15 UTC, which floors to 05:00 UTC
// and reads 10:30 with the offset kept.
TEST_F(RoundTime, KeepsAFixedOffsetAndReadsTheClockWhenNoTimeIsGiven) {
  DateTime india{2024, 1, 15, 10, 45, 0, 0, 19800};
  DateTime rounded = round_time(india, 3600, "down");
  EXPECT_EQ(rounded, (DateTime{2024, 1, 15, 10, 30, 0, 0, 19800}));
  EXPECT_EQ(rounded.isoformat(), "2024-01-15T10:30:00+05:30");

  testing::FakeClock clock(1705312845.75);  // 2024-01-15 10:00:45.75 UTC
  // The clock stands at 11:00:45.75 Berlin time, so quarter-hour steps floor it to 11:00, given in
  // the host's zone without an offset.
  DateTime now = round_time(clock, 900, "down");
  EXPECT_EQ(now, local(2024, 1, 15, 11, 0));
  EXPECT_FALSE(now.utc_offset.has_value());
  EXPECT_EQ(round_time(clock).microsecond, 0);

  EXPECT_THROW(round_time(india, 0), ZeroDivisionError);
}

using NextDatetime = BerlinTime;

// The hour and the given fields replace those of the current time and the rest is kept, down to
// the microseconds. The result must be strictly later: at 14:20:05, hour 14 with minute 20 gives
// the same moment and moves to the next day, while minute 21 is still ahead today.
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
  // 31 is a day some months have, but April does not, so the check depends on the month.
  EXPECT_THROW(next_datetime(april, 3, {.day = 31}), ValueError);
  // The fields are valid here, but 01:00 has passed by 23:00 and the following day would lie
  // beyond the year 9999.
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
  // 14:20:05 CEST is 12:20:05 UTC and the next day's 14:20:05 CET is 13:20:05 UTC, hence 25 hours.
  EXPECT_DOUBLE_EQ(after - before, 25 * 3600.0);
  // The repeated 02:30 counts as its first occurrence (CEST).
  EXPECT_DOUBLE_EQ(local(2024, 10, 27, 2, 30).timestamp(), 1729989000.0);
}

TEST_F(BerlinTime, DateTimeRoundTripsThroughPosixSeconds) {
  DateTime dt = DateTime::from_timestamp(1711848600.0000005);  // half a microsecond: to even
  EXPECT_EQ(dt, local(2024, 3, 31, 3, 30, 0, 0));
  // Rounding to whole microseconds can carry: .9999996 becomes a full second.
  EXPECT_EQ(DateTime::from_timestamp(1711848600.9999996), local(2024, 3, 31, 3, 30, 1, 0));
  DateTime frac = local(2024, 7, 1, 12, 0, 0, 250000);
  EXPECT_DOUBLE_EQ(DateTime::from_timestamp(frac.timestamp()).timestamp(), frac.timestamp());
  EXPECT_EQ(fmt::format("{}", frac), "2024-07-01 12:00:00.250000");
  // The second 02:30 of the change back keeps its instant through the round trip.
  DateTime second = DateTime::from_timestamp(1729992600.0);
  EXPECT_EQ(second, local(2024, 10, 27, 2, 30));
  // The comparison above does not tell the two occurrences of 02:30 apart; fold does, and
  // timestamp() needs it to return the later instant.
  EXPECT_EQ(second.fold, 1);
  EXPECT_EQ(DateTime::from_timestamp(1729989000.0).fold, 0);
  EXPECT_DOUBLE_EQ(second.timestamp(), 1729992600.0);
  std::tm tm = frac.to_tm();
  EXPECT_EQ(tm.tm_wday, 1);  // a Monday
  // tm_yday counts from zero: 182 days of the leap year 2024 come before 1 July.
  EXPECT_EQ(tm.tm_yday, 182);
}

// The field labelled total in the text shows the mean: 1 and 2 print 1.5, not 3. An empty
// aggregator has mean 0.0 instead of dividing by zero.
TEST(MeanAggregator, MeanAndTextForm) {
  MeanAggregator m;
  EXPECT_EQ(m.mean(), 0.0);
  EXPECT_EQ(m.str(), "MeanAggregator(total=0, samples=0)");
  m.add(1);
  m.add(2);
  EXPECT_EQ(m.mean(), 1.5);
  EXPECT_EQ(fmt::format("{}", m), "MeanAggregator(total=1.5, samples=2)");
  m.clear_values();
  m.add(2);
  EXPECT_EQ(m.str(), "MeanAggregator(total=2.0, samples=1)");
  m.clear_values();
  m.add(0.00001);
  EXPECT_EQ(m.str(), "MeanAggregator(total=1e-05, samples=1)");
  m.clear_values();
  EXPECT_EQ(m.count(), 0);
  EXPECT_EQ(m.total(), 0.0);
}

// The virtual destructor makes the hierarchy polymorphic, so an object's real type can be found
// through a Thing pointer.
struct Thing {
  explicit Thing(std::string n) : name(std::move(n)) {}
  virtual ~Thing() = default;
  std::string name;
};
struct A : Thing { using Thing::Thing; };
struct B : Thing { using Thing::Thing; };
struct D : B { using B::B; };
struct X : Thing { using Thing::Thing; };

// Writes null pointers as "null", so their place in the sorted order can be checked too.
std::vector<std::string> names(const std::vector<std::shared_ptr<Thing>>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i ? i->name : "null");
  return out;
}

TEST(SortByTypeOrder, StableByFirstMatchingKindUnlistedLast) {
  std::vector<std::shared_ptr<Thing>> items = {std::make_shared<B>("b1"), std::make_shared<X>("x"),
                                               std::make_shared<A>("a1"), std::make_shared<D>("d"),
                                               std::make_shared<B>("b2"), nullptr, std::make_shared<A>("a2")};
  const std::vector<KindOf<Thing>> ab = {KindOf<Thing>::of<A>(), KindOf<Thing>::of<B>()};
  EXPECT_THAT(names(sort_by_type_order(items, ab)), ElementsAre("a1", "a2", "b1", "d", "b2", "x", "null"));
  // D derives from B, so B's entry, listed first, claims it.
  const std::vector<KindOf<Thing>> bd = {KindOf<Thing>::of<B>(), KindOf<Thing>::of<D>()};
  EXPECT_THAT(names(sort_by_type_order(items, bd)), ElementsAre("b1", "d", "b2", "x", "a1", "null", "a2"));
  const std::vector<KindOf<Thing>> da = {KindOf<Thing>::of<D>(), KindOf<Thing>::of<A>()};
  EXPECT_THAT(names(sort_by_type_order(items, da)), ElementsAre("d", "a1", "a2", "b1", "x", "b2", "null"));
  // Without listed kinds all items rank alike, so stability leaves the order as it was; the shared
  // pointers compare by address.
  EXPECT_EQ(sort_by_type_order(items, std::vector<KindOf<Thing>>{}), items);
  EXPECT_TRUE(sort_by_type_order(std::vector<std::shared_ptr<Thing>>{}, ab).empty());
  EXPECT_EQ(items[0]->name, "b1");  // input untouched

  A a("a");
  B b("b");
  std::vector<const Thing*> raw = {&b, &a};
  // Raw pointers sort by the same kinds. The extra parentheses keep the macro from splitting its
  // argument at the comma inside the braces.
  EXPECT_EQ(sort_by_type_order(raw, ab), (std::vector<const Thing*>{&a, &b}));
}

}  // namespace
}  // namespace solvane

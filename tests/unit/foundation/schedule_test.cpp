/*
 * Checks how Schedule keeps named series within a period and answers for a time with the value of
 * the step in force, or with the series' default when the time is too far outside. Where the
 * default equals a real value, only the logged warning tells the two apart, so the tests check
 * values and log lines together. The fixture fixes the time zone and collects the log in memory.
 * add_schedule has a fit ready at once, while a constant from add_default_schedule gets its fit at
 * the first query.
 */
#include "solvane/foundation/schedule.hpp"

#include <cmath>
#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "solvane/foundation/errors.hpp"
#include "solvane/foundation/logging_helpers.hpp"

namespace solvane {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ScheduleTest : public ::testing::Test {
 protected:
  // The zone must be reloaded after TZ changes and before a test converts local times. The
  // formatter yields the exact line layout that the tests compare.
  void SetUp() override {
    setenv("TZ", "Europe/Berlin", 1);
    reload_timezone();
    handler_->set_formatter(std::make_unique<logging::SafeFormatter>("%(levelname)s %(codemsg)s %(message)s"));
    logging::get_logger("solvane.schedule").add_handler(handler_);
  }
  // The logger is looked up by name and outlives the fixture, so the handler has to be taken off
  // again.
  void TearDown() override { logging::get_logger("solvane.schedule").remove_handler(handler_); }

  // S + minutes, as a local date-time.
  DateTime at(double minutes) const { return DateTime::from_timestamp(start_.timestamp() + minutes * 60); }
  // Hands over the lines and empties the handler, so each call shows only what was logged since
  // the last one.
  std::vector<std::string> log_lines() {
    auto lines = handler_->lines();
    handler_->clear();
    return lines;
  }

  // Berlin changes no clocks on this day, so end_ lies exactly 1440 minutes after start_.
  const DateTime start_{2024, 5, 10, 0, 0, 0, 0};
  const DateTime end_{2024, 5, 11, 0, 0, 0, 0};
  // Built from start_ and end_, which therefore must be declared before it.
  Schedule schedule_{start_, end_};
  std::shared_ptr<logging::MemoryHandler> handler_ = std::make_shared<logging::MemoryHandler>();
};

constexpr const char* kWarn53 = "WARNING WSOLVANE0053 Failed to interpolate schedule {}. Using default value.";

TEST_F(ScheduleTest, ConstantSeriesHoldsFromAnHourBeforeStartToAnHourAfterEnd) {
  schedule_.add_default_schedule("sg_ready", 2);
  // A constant is stored as two points, one at each end of the period.
  EXPECT_THAT(schedule_.get_raw("sg_ready"), ElementsAre(std::pair{start_, 2.0}, std::pair{end_, 2.0}));
  EXPECT_FALSE(schedule_.has_fit("sg_ready"));
  // The outermost times, -60 and 1500 minutes, are exactly one hour beyond the period and still
  // count as inside.
  for (double minutes : {0.0, 24 * 60.0, -30.0, 25 * 60.0, -60.0}) {
    EXPECT_EQ(schedule_.get_schedule_val("sg_ready", at(minutes)), 2.0) << minutes;
  }
  EXPECT_TRUE(schedule_.has_fit("sg_ready"));
  EXPECT_THAT(log_lines(), IsEmpty());
  // The default is 2 as well, so only the warning shows that this time was out of range.
  EXPECT_EQ(schedule_.get_schedule_val("sg_ready", at(-120)), 2.0);
  EXPECT_THAT(log_lines(), ElementsAre(fmt::format(kWarn53, "sg_ready")));
  EXPECT_EQ(schedule_.sg_ready_default(), 2.0);
}

TEST_F(ScheduleTest, StepFunctionInsideAndJustOutsideItsExtendedRange) {
  ScheduledValues values = {{at(0), 6}, {at(15), 16}, {at(30), 0}};
  schedule_.add_schedule("max_curr", values, 6);
  EXPECT_TRUE(schedule_.has_fit("max_curr"));
  EXPECT_EQ(schedule_.max_curr_raw(), values);  // no extension points
  EXPECT_EQ(schedule_.max_curr_default(), 6.0);

  struct Case {
    double minutes;
    double expected;
    bool warns;
  };
  // The points span 0 to 30 minutes, so answers run from -60 to 90, both included. At 15 the new
  // value 16 already applies; at 90 the last value 0 still holds, and at 91 the default 6 takes
  // over with a warning. One second before -60 also warns.
  const Case cases[] = {
      {10, 6, false}, {15, 16, false}, {20, 16, false}, {30, 0, false},      {90, 0, false},
      {91, 6, true},  {-60, 6, false}, {-60 - 1.0 / 60, 6, true}, {-1, 6, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(schedule_.get_schedule_val("max_curr", at(c.minutes)), c.expected) << c.minutes;
    EXPECT_EQ(log_lines().size(), c.warns ? 1u : 0u) << c.minutes;
  }
  // The clock's POSIX time gives the same answers; a NaN time is out of range.
  EXPECT_EQ(schedule_.get_schedule_val("max_curr", start_.timestamp() + 20 * 60), 16.0);
  EXPECT_EQ(schedule_.get_schedule_val("max_curr", std::nan("")), 6.0);
  // One line for both queries: the POSIX time passed without a warning and only NaN caused one.
  EXPECT_THAT(log_lines(), ElementsAre(fmt::format(kWarn53, "max_curr")));
}

TEST_F(ScheduleTest, SinglePointAnswersForAnHourOnEachSideThenTheDefault) {
  schedule_.add_schedule("max_curr", {{at(600), 10}}, 3);
  EXPECT_EQ(schedule_.get_schedule_val("max_curr", at(540)), 10.0);
  EXPECT_EQ(schedule_.get_schedule_val("max_curr", at(660)), 10.0);
  EXPECT_THAT(log_lines(), IsEmpty());
  EXPECT_EQ(schedule_.get_schedule_val("max_curr", at(660 + 1.0 / 60)), 3.0);
  EXPECT_EQ(log_lines().size(), 1u);
}

TEST_F(ScheduleTest, PointsOutsideThePeriodAreRejectedButTheDefaultStays) {
  // One point of each pair is valid, so a single point outside is enough to reject the whole
  // series.
  const std::pair<DateTime, DateTime> outside[] = {
      {at(-1.0 / 60), at(30)},           // first one second before start
      {at(0), at(24 * 60 + 1.0 / 60)},  // last one second after end
  };
  for (const auto& [first, last] : outside) {
    Schedule s(start_, end_);
    s.add_schedule("max_curr", {{first, 6}, {last, 16}}, 6);
    EXPECT_THAT(log_lines(),
                ElementsAre("ERROR ESOLVANE0016 Start and end values not within start and end of Schedule instance"));
    EXPECT_EQ(s.max_curr_default(), 6.0);
    EXPECT_FALSE(s.has_raw("max_curr"));
    EXPECT_THROW(s.max_curr_raw(), LookupError);
    EXPECT_THROW(s.get_schedule_val("max_curr", at(10)), LookupError);
  }
  // Both bounds are inclusive.
  schedule_.add_schedule("max_curr", {{start_, 8}, {end_, 9}}, 6);
  EXPECT_THAT(log_lines(), IsEmpty());
  EXPECT_EQ(schedule_.get_schedule_val("max_curr", end_), 9.0);
}

TEST_F(ScheduleTest, PeriodStartingInTheRepeatedHourAcceptsSlotsReadBackFromText) {
  // 2024-10-27 in Berlin: 02:00-03:00 comes twice. Rescheduled during the second
  // pass, the period starts at 02:00 (fold 1); slot times parsed from the
  // optimizer's text show the same clock time without the fold.
  const DateTime start = DateTime::from_timestamp(1729990800.0);  // 01:00 UTC
  // The equality holds although the folds differ, so comparing date-times goes by clock fields
  // alone.
  ASSERT_EQ(start, (DateTime{2024, 10, 27, 2, 0, 0, 0}));
  ASSERT_EQ(start.fold, 1);
  const DateTime end = DateTime::from_timestamp(start.timestamp() + 86400);
  Schedule s(start, end);
  s.add_schedule("max_curr", {{DateTime{2024, 10, 27, 2, 0, 0, 0}, 10}, {DateTime{2024, 10, 27, 2, 15, 0, 0}, 16}}, 6);
  EXPECT_THAT(log_lines(), IsEmpty());
  EXPECT_TRUE(s.has_raw("max_curr"));
  // Without the fold, the slots mean the first pass, 00:00 and 00:15 UTC. The start at 01:00 UTC
  // is 45 minutes after the last slot, within the extra hour, so 16 still holds.
  EXPECT_EQ(s.get_schedule_val("max_curr", start), 16.0);
}

TEST_F(ScheduleTest, MissingOrEmptySeriesFailForTheCaller) {
  EXPECT_THROW(schedule_.get_schedule_val("max_curr", at(0)), LookupError);
  EXPECT_THROW(schedule_.max_curr_default(), LookupError);
  // The empty series throws, yet its default has been stored by then, as the next line shows.
  EXPECT_THROW(schedule_.add_schedule("max_curr", {}, 6), LookupError);
  EXPECT_EQ(schedule_.max_curr_default(), 6.0);
  EXPECT_THROW(schedule_.get_schedule_val("max_curr", at(0)), LookupError);
}

TEST_F(ScheduleTest, ContextIsSharedWithItsHolders) {
  auto context = std::make_shared<ScheduleContext>(ScheduleContext{"uuid-1", 12.5, "07:30:00"});
  Schedule s(start_, end_, context);
  s.context->req_energy = 0;
  EXPECT_EQ(context->req_energy, 0.0);
  EXPECT_EQ(schedule_.context, nullptr);
}

TEST_F(ScheduleTest, ReplacingAConstantDropsTheOldStepFunction) {
  schedule_.add_default_schedule("sg_ready", 2);
  // This query builds the fit for 2; if replacing the constant kept it, the last query would still
  // answer 2.
  EXPECT_EQ(schedule_.get_schedule_val("sg_ready", at(60)), 2.0);
  schedule_.add_default_schedule("sg_ready", 3);
  EXPECT_EQ(schedule_.get_schedule_val("sg_ready", at(60)), 3.0);
}

}  // namespace
}  // namespace solvane

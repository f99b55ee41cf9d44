// The period, its slots, the current slot and the announcement of a new one.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "solvane/ems.hpp"
#include "solvane/nymea_integration/nymea_plugin_interface.hpp"
#include "support/ems_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/recording_receiver.hpp"

namespace solvane {
namespace {

using testing::EmsFixture;
using testing::LogCapture;
using testing::RecordingReceiver;

// Fields not named here keep their defaults, so each result lies on a full minute and can be
// compared with a slot directly.
DateTime slot_time(int year, int month, int day, int hour, int minute) {
  return DateTime{.year = year, .month = month, .day = day, .hour = hour, .minute = minute};
}

class EmsSlotsTest : public ::testing::Test {
 protected:
  EmsSlotsTest() {
    // The zone has to be in force before timestamp() converts the local time below, or 10:07 would
    // become a different instant.
    setenv("TZ", "Europe/Berlin", 1);
    reload_timezone();
    // 2024-05-10 10:07:00 local time.
    fx.clock.set_wall(slot_time(2024, 5, 10, 10, 7).timestamp());
    fx.build();
    // No cycle runs in these tests, so the handler is put in place by hand before they call
    // _reschedule() directly.
    fx.ems().solvane_state_handler = std::make_unique<SolvaneStateHandler>(fx.nymea(), fx.clock);
    slot_changes.connect(signals::slot_changed());
  }

  EMS& ems() { return fx.ems(); }

  EmsFixture fx;
  RecordingReceiver slot_changes;
};

TEST_F(EmsSlotsTest, TimestampsStepThroughTheDurationByTheInterval) {
  const DateTime start = slot_time(2024, 5, 10, 10, 0);
  struct Case {
    int duration;
    int len_intervals;
    size_t count;
    DateTime last;
  };
  // The count is the duration times the whole intervals per hour: 24 * (60 / 15) = 96. For 45
  // minutes the integer division gives 1, so 24 stamps reach only 23 * 45 minutes past the start,
  // 03:15. For 90 it gives 0 and the list is empty.
  const Case cases[] = {
      {24, 60, 24, slot_time(2024, 5, 11, 9, 0)},
      {24, 15, 96, slot_time(2024, 5, 11, 9, 45)},
      {24, 45, 24, slot_time(2024, 5, 11, 3, 15)},  // 45 does not divide 60: one per hour, falling short
      {24, 90, 0, {}},
      {2, 30, 4, slot_time(2024, 5, 10, 11, 30)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len_intervals);
    const auto stamps = ems()._gen_timestamps(start, c.duration, c.len_intervals);
    ASSERT_EQ(stamps.size(), c.count);
    // front() and back() must not be called on an empty list.
    if (c.count == 0) continue;
    EXPECT_EQ(stamps.front(), start);
    EXPECT_EQ(stamps.back(), c.last);
  }
  EXPECT_EQ(ems()._gen_timestamps(start).size(), 24u);
  EXPECT_EQ(ems()._gen_slots(start).size(), 96u);
}

TEST_F(EmsSlotsTest, OnADaylightSavingDayTheSlotsStillStepByFifteenWallClockMinutes) {
  const auto slots = ems()._gen_slots(slot_time(2024, 3, 31, 0, 0));
  ASSERT_EQ(slots.size(), 96u);
  // Clocks jump from 02:00 to 03:00 that night, yet slot 8 is still 8 * 15 minutes after midnight.
  // The steps follow the calendar fields, not elapsed time.
  EXPECT_EQ(slots[8], slot_time(2024, 3, 31, 2, 0));
  EXPECT_EQ(slots[95], slot_time(2024, 3, 31, 23, 45));
  ems()._set_new_period(slot_time(2024, 3, 31, 0, 0));
  EXPECT_EQ(ems().current_period_end, slot_time(2024, 4, 1, 0, 0));
}

TEST_F(EmsSlotsTest, ARenewalStartsAtTheCurrentSlotAndIsNotAnnounced) {
  ems().use_cases = {"HemsUseCasePv"};
  ems()._reschedule();
  // 10:07 is rounded down to the start of its quarter hour.
  EXPECT_EQ(ems().current_period_start, slot_time(2024, 5, 10, 10, 0));
  EXPECT_EQ(ems().slots.size(), 96u);
  EXPECT_EQ(ems()._current_slot, slot_time(2024, 5, 10, 10, 0));
  EXPECT_EQ(ems().energy_logs.size(), 96u);
  // The renewal has already stored the current slot, so this comparison finds no change.
  ems()._check_slot_changed();
  EXPECT_EQ(slot_changes.count(), 0u);

  // A sample in the current slot is dropped by a renewal in the same slot.
  ems().energy_logs.at(slot_time(2024, 5, 10, 10, 0)).pv_excess.add(100);
  fx.clock.advance(60);
  ems()._reschedule();
  EXPECT_EQ(ems().energy_logs.at(slot_time(2024, 5, 10, 10, 0)).pv_excess.count(), 0);
  ems()._check_slot_changed();
  EXPECT_EQ(slot_changes.count(), 0u);

  // The next quarter hour is announced once.
  fx.clock.advance(8 * 60);
  // It is now 10:16. The first call stores 10:15 as the current slot, which is why the second
  // stays silent.
  ems()._check_slot_changed();
  ems()._check_slot_changed();
  EXPECT_EQ(slot_changes.count(), 1u);
  EXPECT_EQ(ems()._current_slot, slot_time(2024, 5, 10, 10, 15));

  // A renewal an hour on keeps no record from before its period.
  fx.clock.advance(3600);
  ems()._reschedule();
  // Still 96 records, so the renewal replaced the old period's records instead of adding to them.
  EXPECT_EQ(ems().energy_logs.size(), 96u);
  EXPECT_EQ(ems().energy_logs.begin()->first, slot_time(2024, 5, 10, 11, 15));
}

TEST_F(EmsSlotsTest, WithoutThePvUseCaseNoEnergyLogsAreKept) {
  ems()._reschedule();
  EXPECT_TRUE(ems().energy_logs.empty());
  // Writing must not create a record either when the renewal made none.
  ems()._write_energy_logs();
  EXPECT_TRUE(ems().energy_logs.empty());
}

TEST_F(EmsSlotsTest, OutsideThePeriodTheNearestSlotCountsAndARenewalIsRequested) {
  LogCapture log("solvane.ems");
  ems()._reschedule();
  EXPECT_FALSE(ems()._should_trigger_rescheduling);
  struct Case {
    double seconds_from_now;
    DateTime slot;
    bool outside;
  };
  // Now is 10:07, the period starts at 10:00.
  const Case cases[] = {
      {-20 * 60, slot_time(2024, 5, 10, 10, 0), false},  // 13 min before: index 0 by truncation
      {-30 * 60, slot_time(2024, 5, 10, 10, 0), true},
      {23 * 3600 + 50 * 60, slot_time(2024, 5, 11, 9, 45), false},
      {24 * 3600, slot_time(2024, 5, 11, 9, 45), true},
  };
  // Taken once, so each case is offset from 10:07 and not from the case before.
  const double now = fx.clock.now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds_from_now);
    // Cleared for each case, as a request left by the previous one would hide a missing or wrong
    // result.
    ems()._should_trigger_rescheduling = false;
    fx.clock.set_wall(now + c.seconds_from_now);
    // 09:47 is 13 minutes early, and -13 / 15 truncates to 0, still inside. 09:37 gives -1,
    // outside, and the first slot is used. A day later 10:07 gives index 96, one past the end, so
    // the last slot, 95, is used.
    EXPECT_EQ(ems()._get_current_slot(), c.slot);
    EXPECT_EQ(ems()._should_trigger_rescheduling, c.outside);
  }
  // The request is served by the next cycle's rescheduling.
  fx.clock.set_wall(now + 24 * 3600);
  ems()._get_current_slot();
  ASSERT_TRUE(ems()._is_time_to_reschedule());
  ems()._reschedule();
  EXPECT_EQ(ems()._get_current_slot_idx(), 0);
}

TEST_F(EmsSlotsTest, NeighbouringSlotsEndAtThePeriodsEdges) {
  LogCapture log("solvane.ems");
  ems()._reschedule();
  EXPECT_EQ(ems()._get_previous_slot(), std::nullopt);
  EXPECT_EQ(ems()._get_next_slot(), slot_time(2024, 5, 10, 10, 15));
  // 09:52 the next day, within the last slot, which starts at 09:45.
  fx.clock.advance(23 * 3600 + 45 * 60);
  EXPECT_EQ(ems()._get_previous_slot(), slot_time(2024, 5, 11, 9, 30));
  EXPECT_EQ(ems()._get_next_slot(), std::nullopt);
  EXPECT_EQ(log.count("WARNING WSOLVANE0022 solvane.ems End of period reached"), 1);
}

}  // namespace
}  // namespace solvane

// The switch controller: PV-surplus switching with minimum on-time and daily
// limit, the switch day from 01:00, the manual modes, the fault state.
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "solvane/controllers/switch_controller.hpp"
#include "solvane/controllers/release_ledger.hpp"
#include "solvane/devices/device_kinds.hpp"
#include "solvane/devices/devices.hpp"
#include "solvane/ems.hpp"
#include "solvane/foundation/clock.hpp"
#include "solvane/foundation/date_time.hpp"
#include "support/house.hpp"
#include "support/log_capture.hpp"

namespace solvane {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Action;
using testing::heating_house;
using testing::House;
using testing::LogCapture;
using testing::lines_containing;
using testing::Thing;
using Json = nlohmann::ordered_json;

// Drives a SwitchController through a simulated house whose clock and device values the tests set,
// and checks its decision, its answer in watts and the commands it sends.
// handle_shiftable_power_request takes a mean and a present surplus, keeps the decision in
// surplus_desired_switch and returns the change in load it expects. A later cycle() polls the
// house and runs update(), which is where the command goes out. house->actions() yields the
// commands since it was last asked, so each expectation lists only new ones.
const Action kSwitchOn{"sw", "power", true};
const Action kSwitchOff{"sw", "power", false};

// The DateTime carries no zone and is read as local time, so the result depends on berlin_ being
// in place. For example, 00:59 on June 11 is 22:59 UTC on June 10.
double sw_local(int day, int hour, int minute, int second) {
  return DateTime{2024, 6, day, hour, minute, second, 0, std::nullopt}.timestamp();
}

class SwitchControllerTest : public ::testing::Test {
 protected:
  // Can be called repeatedly within one test, which is how the case tables get a fresh controller
  // per row. The default for `wall` is evaluated at each call, after the fixture has set the time
  // zone.
  void build(Json fields = Json::object(), bool on = false, double wall = sw_local(10, 12, 0, 0)) {
    // The controller is built on the house's device and EMS, so it goes before the house does.
    sw.reset();
    house.reset();
    house = std::make_unique<House>(heating_house(
        std::vector<Thing>{{DeviceKind::Switch, "sw", {{"power", on}, {"currentPower", on ? 880.0 : 0.0}}}},
        [&](House& h) {
          h.clock().set_wall(wall);
          configure(h, "sw", fields);
        }));
    sw = std::make_unique<SwitchController>(house->device<Switch>("sw"), house->ems());
  }
  // Defaults that the numbers in the tests rest on: 900 W, threshold 1000 W, 900 s minimum
  // on-time, 14400 s (4 h) a day. Keys in `fields` replace these, and a null there replaces the
  // value too.
  static Json entry(const std::string& id, const Json& fields) {
    Json entry = {{"switchThingId", id},
                  {"optimizationMode", "OptimizationModePvSurplus"},
                  {"maxElectricalPower", 900.0},
                  {"pvSurplusThreshold", 1000.0},
                  {"durationMinAfterTurnOn", 900},
                  {"durationMaxTotal", 14400}};
    entry.update(fields);
    return entry;
  }
  static void configure(House& h, const std::string& id, const Json& fields) {
    h.configure_list("get_switch_configs", "switchConfigurations", Json::array({entry(id, fields)}));
    // During build() this runs from the set-up callback, with the house not yet built and nothing
    // to re-read. Through reconfigure() the house is running and has to read the changed list.
    if (h.fx.built()) h.read_config();
  }
  void reconfigure(const Json& fields) { configure(*house, "sw", fields); }
  void cycle() {
    // Polling comes first so that update() decides on the values just set by the test.
    house->poll();
    sw->update();
  }
  // Switched on by the distributor, with the minimum on-time starting now.
  void switch_on() {
    // The answer is the configured 900 W, since a switch that is off has no useful measurement.
    // The ASSERTs here end only this helper on failure, not the calling test.
    ASSERT_EQ(sw->handle_shiftable_power_request(2000, 2000), 900.0);
    cycle();
    ASSERT_THAT(house->actions(), ElementsAre(kSwitchOn));
    // A measured power different from the configured 900 W shows which of the two a later
    // switch-off reports: -880 means measured.
    house->set("sw", "currentPower", 880.0);
    house->poll();
  }

  // Local dates are Berlin's; the zone outlives the house.
  testing::ScopedTimeZone berlin_{"Europe/Berlin"};
  std::unique_ptr<House> house;
  // Declared after the house, so it is destroyed before it.
  std::unique_ptr<SwitchController> sw;
};

TEST_F(SwitchControllerTest, SwitchingNeedsBothMeasuresOnTheSameSideOfTheThreshold) {
  struct Case {
    const char* name;
    bool wish;
    double mean;
    double now;
    bool wish_after;
    double result;
  };
  // With a threshold of 1000 W, switching on needs mean and present value both at 1000 or more,
  // and switching off needs both below it. Anything mixed keeps the wish as it was and answers 0,
  // as 1200/999 does while off and 999/1000 while on.
  const Case cases[] = {
      {"exactly the threshold switches on", false, 1000, 1000, true, 900},
      {"present value short", false, 1200, 999, false, 0},
      {"both short", false, 999, 999, false, 0},
      {"both below switch off", true, 999.9, 999.9, false, -880},
      {"one at the threshold keeps it on", true, 999, 1000, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    build(Json::object(), false);
    house->set("sw", "currentPower", 880.0);  // still measured while going off
    house->poll();
    // Writing the wish directly skips a real switch-on, so no minimum on-time stands in the way of
    // the -880 case.
    sw->surplus_desired_switch = c.wish;
    EXPECT_EQ(sw->handle_shiftable_power_request(c.mean, c.now), c.result);
    EXPECT_EQ(sw->surplus_desired_switch, c.wish_after);
  }
}

TEST_F(SwitchControllerTest, TheMinimumOnTimeHoldsARunningSwitch) {
  LogCapture log("solvane.controllers");
  build();
  switch_on();
  // 300 s of the 900 s have passed, so 600 s remain and both ways of switching off are refused,
  // with the wish left on.
  house->clock().advance(300);
  EXPECT_EQ(sw->handle_shiftable_power_request(0, 0), 0.0);
  EXPECT_FALSE(sw->request_switch_off());
  EXPECT_TRUE(sw->surplus_desired_switch);
  sw->_today_on_seconds = 14400;  // also past the daily limit
  EXPECT_EQ(sw->handle_shiftable_power_request(0, 0), 0.0);
  // Three switch-offs have been refused by now but two lines are expected, so not each refusal
  // writes one.
  EXPECT_EQ(lines_containing(log, "Device cannot be switched off yet due to duration limit."), 2);

  // Set_wall moves the wall clock alone, while advance() moves the elapsed time as well. If the
  // on-time were taken from the wall clock, this hour would exceed the 900 s.
  house->clock().set_wall(house->clock().now() + 3600);  // a wall-clock jump does not end it
  EXPECT_FALSE(sw->device_can_be_switched_down());
  house->clock().set_wall(house->clock().now() - 3600);
  // Together with the earlier 300 s this makes exactly 900 s, which is enough to release the
  // switch.
  house->clock().advance(600);
  EXPECT_EQ(sw->handle_shiftable_power_request(0, 0), -880.0);  // the daily limit
  EXPECT_FALSE(sw->surplus_desired_switch);
  cycle();
  EXPECT_THAT(house->actions(), ElementsAre(kSwitchOff));
}

TEST_F(SwitchControllerTest, RequestSwitchOffAfterTheMinimumOnTime) {
  build();
  switch_on();
  // The bound is inclusive: at exactly 900 s the switch may go off.
  house->clock().advance(900);
  EXPECT_TRUE(sw->request_switch_off());
  EXPECT_FALSE(sw->surplus_desired_switch);
  cycle();
  EXPECT_THAT(house->actions(), ElementsAre(kSwitchOff));
}

TEST_F(SwitchControllerTest, TheDailyLimitLeavesRoomForTheMinimumOnTime) {
  struct Case {
    const char* name;
    Json max_total;
    bool wish;
    double today;
    bool reached;
  };
  // While off, the 900 s of a new run are added to today's time: 13500 + 900 = 14400 reaches the
  // limit, 13499 + 900 = 14399 does not. While on, today's time is compared alone. A null limit is
  // not reached even at 100000 s.
  const Case cases[] = {
      {"off, a new run would not fit", 14400, false, 13500, true},
      {"off, it fits", 14400, false, 13499, false},
      {"on, used up", 14400, true, 14400, true},
      {"on, not yet", 14400, true, 14399, false},
      {"no limit", nullptr, true, 100000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    build({{"durationMaxTotal", c.max_total}});
    // No cycle runs here, so the minimum on-time is brought up to date by hand before the limit is
    // computed with it.
    sw->update_duration_min_after_turn_on();
    sw->surplus_desired_switch = c.wish;
    sw->_today_on_seconds = c.today;
    EXPECT_EQ(sw->daily_duration_reached(), c.reached);
  }
  build();
  sw->update_duration_min_after_turn_on();
  sw->_today_on_seconds = 13500;
  // Even 5000 W of surplus, five times the threshold, starts no run that would not fit into the
  // day.
  EXPECT_EQ(sw->handle_shiftable_power_request(5000, 5000), 0.0);
  EXPECT_FALSE(sw->surplus_desired_switch);
}

TEST_F(SwitchControllerTest, TheSwitchDayBeginsAt1AmLocalTime) {
  build(Json::object(), true, sw_local(11, 0, 59, 0));
  // Without control the switch stays on untouched, yet its on-time is still counted.
  reconfigure({{"optimizationMode", "OptimizationModeNoControl"}});
  cycle();
  // The first cycle has no earlier one to measure from, so it adds nothing although the switch is
  // on.
  EXPECT_EQ(sw->_today_on_seconds, 0.0);
  house->clock().advance(59);  // 00:59:59 belongs to the day of June 10
  cycle();
  EXPECT_EQ(sw->_today_on_seconds, 59.0);
  EXPECT_EQ(sw->_last_reset_date, 20240610);
  house->clock().advance(1);  // 01:00:00: a new day; the crossing interval counts to it
  cycle();
  EXPECT_EQ(sw->_today_on_seconds, 1.0);
  EXPECT_EQ(sw->_last_reset_date, 20240611);
  EXPECT_THAT(house->actions(), IsEmpty());
}

TEST_F(SwitchControllerTest, ManualModesSetBackAChangeByHandAndTheirOnTimeCounts) {
  build({{"optimizationMode", "OptimizationModeManualOn"}});
  cycle();
  EXPECT_THAT(house->actions(), ElementsAre(kSwitchOn));
  house->clock().advance(7200);
  cycle();
  EXPECT_EQ(sw->_today_on_seconds, 7200.0);
  house->set("sw", "power", false);  // by hand
  cycle();
  EXPECT_THAT(house->actions(), ElementsAre(kSwitchOn));

  reconfigure({{"optimizationMode", "OptimizationModeManualOff"}});
  cycle();
  house->set("sw", "power", true);
  cycle();
  // Two commands: one for the change of mode, one for undoing the change by hand.
  EXPECT_THAT(house->actions(), ElementsAre(kSwitchOff, kSwitchOff));

  reconfigure({{"optimizationMode", "OptimizationModeNoControl"}});
  house->set("sw", "power", true);
  cycle();
  EXPECT_THAT(house->actions(), IsEmpty());

  // The manual hours count towards the PV-surplus day.
  reconfigure({{"optimizationMode", "OptimizationModePvSurplus"}, {"durationMaxTotal", 7800}});
  // The 7200 manual seconds alone are below 7800, but with the wish off the 900 s of a new run are
  // added, giving 8100.
  sw->update_duration_min_after_turn_on();
  EXPECT_TRUE(sw->daily_duration_reached());
}

TEST_F(SwitchControllerTest, ASwitchOnDecisionWhileOnByHandKeepsTheOnTime) {
  build(Json::object(), true);
  // The decision is answered with the full 900 W although the switch is already on and drawing
  // power. What must not happen is a new switch time, which would restart the minimum on-time.
  EXPECT_EQ(sw->handle_shiftable_power_request(2000, 2000), 900.0);
  const double before = sw->last_switch_time;
  cycle();
  EXPECT_EQ(sw->last_switch_time, before);
  EXPECT_THAT(house->actions(), IsEmpty());
}

TEST_F(SwitchControllerTest, AGridMeterFaultSwitchesOffWhateverTheOnTime) {
  build();
  switch_on();
  LogCapture log("solvane.controllers");
  // No time has passed since the switch-on, so the whole 900 s would still be left to run. The
  // fault overrides them.
  sw->set_device_pv_surplus_fault_state();
  cycle();
  EXPECT_THAT(house->actions(), ElementsAre(kSwitchOff));
  EXPECT_EQ(log.count("ERROR ESOLVANE0101 solvane.controllers.base_controller.SwitchController NTP is not connected. "
                      "Setting switch to off to avoid overloading the grid."),
            1);
}

TEST_F(SwitchControllerTest, ASwitchWithoutPowerIsInvisibleToTheDistributionAndSaysSo) {
  // Capturing starts before build() because the warning is written while the house and controller
  // are set up.
  LogCapture log("solvane.controllers");
  build({{"maxElectricalPower", 0.0}});
  EXPECT_EQ(lines_containing(log, "WARNING - solvane.controllers.base_controller.SwitchController Switch sw has "
                               "maxElectricalPower 0.0 W: its switch-ons are invisible to the PV-surplus distribution."),
            1);
  // The answer is how the distribution learns of a load; with 0 W configured it reads like no
  // change, although the wish did turn on.
  EXPECT_EQ(sw->handle_shiftable_power_request(2000, 2000), 0.0);
  EXPECT_TRUE(sw->surplus_desired_switch);
}

// A new pass (a restart, a reconnection) finds the load an earlier pass
// switched on for PV surplus still on: one that steers it takes it over as
// it stands, its minimum on-time running from the earlier switch-on as the
// house memory kept it; one that does not steer it gives it back.
TEST_F(SwitchControllerTest, ANewPassTakesOverTheEarlierSwitchOnItSteers) {
  struct Case {
    const char* name;
    const char* mode;
    double switched_on_ago;  // s before the new pass; < 0: no note kept
    double off_after;        // s into the new pass when it goes off; 0: at once
  };
  // The time left is 900 s less the age of the earlier switch-on: 300 s ago leaves 600, 1000 s ago
  // leaves none, and without a time the full 900 start with the new pass.
  const Case cases[] = {
      {"PV surplus, on 300 s ago", "OptimizationModePvSurplus", 300, 600},
      {"PV surplus, on 1000 s ago", "OptimizationModePvSurplus", 1000, 0},
      {"PV surplus, a note without its time", "OptimizationModePvSurplus", 0, 900},
      {"no control", "OptimizationModeNoControl", 300, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    build({{"optimizationMode", c.mode}}, true);
    ReleaseNote note{"sw", "power", {{"power", "power-id", false}}};
    note.written = {{"power", true}};
    note.written_at = c.switched_on_ago > 0 ? house->clock().now() - c.switched_on_ago : 0;
    house->ems().release_ledger->note(note);
    // The controller from build() was made before the note existed; this second one begins its
    // pass with the note in the ledger.
    sw = std::make_unique<SwitchController>(house->device<Switch>("sw"), house->ems());
    const auto surplus_cycle = [&] {
      // Zero surplus asks for switching off in each cycle, so only the minimum on-time can keep
      // the load on.
      if (sw->is_pv_optimization_enabled()) sw->handle_shiftable_power_request(0, 0);
      cycle();
    };
    surplus_cycle();
    if (c.off_after > 0) {
      EXPECT_THAT(house->actions(), IsEmpty());
      EXPECT_TRUE(sw->surplus_desired_switch);
      // Checks both sides of the boundary: still on one second before the time is up, off at that
      // second.
      house->clock().advance(c.off_after - 1);
      surplus_cycle();
      EXPECT_THAT(house->actions(), IsEmpty());
      house->clock().advance(1);
      surplus_cycle();
    }
    EXPECT_THAT(house->actions(), ElementsAre(kSwitchOff));
    // Once the load is off there is nothing left to give back, so the note is gone.
    EXPECT_EQ(house->ems().release_ledger->find("sw", "power"), nullptr);
  }
}

// The switch-on for PV surplus is noted with its time, kept as first noted
// while it runs: the minimum on-time asked every cycle, or the wall clock
// set right meanwhile, changes no note.
TEST_F(SwitchControllerTest, ASwitchOnIsNotedWithItsTimeAsFirstNoted) {
  build();
  switch_on();
  const ReleaseNote* note = house->ems().release_ledger->find("sw", "power");
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(note->written_at, house->clock().now());
  const double at = note->written_at;
  // Each round shifts the wall clock by this many seconds before time moves on, so a time
  // recomputed from the clock would differ from `at`.
  for (const double set_right : {0.0, 2.5, -7.25}) {
    house->clock().set_wall(house->clock().now() + set_right);
    house->clock().advance(10);
    EXPECT_EQ(sw->handle_shiftable_power_request(2000, 2000), 0.0);
    cycle();
    // Looked up afresh each round, so a note that had been replaced would show as well.
    EXPECT_EQ(house->ems().release_ledger->find("sw", "power")->written_at, at) << set_right;
  }
}

TEST_F(SwitchControllerTest, WithoutMeasuredPowerASwitchGoingOffReportsItsConfiguredPower) {
  // "sw2" is configured from the start (a configured device added later would
  // restart the EMS) and registered but never polled: it has no states.
  house = std::make_unique<House>(heating_house(std::vector<Thing>{}, [](House& h) {
    h.configure_list("get_switch_configs", "switchConfigurations", Json::array({entry("sw2", Json::object())}));
  }));
  auto fresh = make_device(DeviceKind::Switch, "sw2");
  house->ems().add_device(fresh);
  SwitchController controller(static_cast<Switch&>(*fresh), house->ems());
  LogCapture log("solvane.controllers");
  controller.surplus_desired_switch = true;
  EXPECT_EQ(controller.handle_shiftable_power_request(0, 0), -900.0);
  // The request before cleared the wish, so it is set again to provoke a second switch-off.
  controller.surplus_desired_switch = true;
  EXPECT_EQ(controller.handle_shiftable_power_request(0, 0), -900.0);
  EXPECT_NO_THROW(controller.update());
  // Two switch-offs lacked a measurement, but the missing value is reported once.
  EXPECT_EQ(lines_containing(log, "SwitchController of Switch sw2: the switch reports no currentPower value"), 1);
  EXPECT_THAT(house->actions(), IsEmpty());
}

}  // namespace
}  // namespace solvane

// The charge-point controller cycle by cycle: sessions while energy is
// demanded, the mode handlers, the lifecycle handlers, the pauses and the
// write-through of the current.
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "solvane/controllers/charge_point_controller.hpp"
#include "support/cp_house.hpp"
#include "support/log_capture.hpp"

namespace solvane {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::Action;
using testing::CpHouse;
using testing::CpHouseOptions;
using testing::LogCapture;
using testing::lines_containing;

const Action kOn{"cp", "power", true};
const Action kOff{"cp", "power", false};
Action amps(int value) { return Action{"cp", "maxChargingCurrent", value}; }
Action phases(int value) { return Action{"cp", "desiredPhaseCount", value}; }

ChargingConfiguration mode(int optimization_mode) { return ChargingConfiguration{.optimizationMode = optimization_mode}; }

// Enabled with a running session, as the start handler leaves it.
void start_charging(CpHouse& h) {
  h.controller()._create_charging_session();
  h.session().start();
  h.controller().enable();
  h.controller().was_enabled = false;
  h.actions();
}

TEST(CpCycle, NoOptimizationChargesAtTheHighestCurrent) {
  CpHouse h(mode(0));
  h.schedule->context->req_energy = 0.5;
  h.cycle();
  EXPECT_THAT(h.actions(), ElementsAre(phases(3), kOn, amps(16)));
  EXPECT_TRUE(h.controller().enabled);
  EXPECT_EQ(h.session().state(), ChargingState::RUNNING);
  EXPECT_EQ(h.session().sync_dict()["state"], 2);
  EXPECT_EQ(h.schedule->context->req_energy, 1) << "no energy target: demand marked with 1";
  EXPECT_EQ(h.session().target_battery_level, 100);
  h.set("cp", "charging", true);
  h.cycles(3);
  EXPECT_THAT(h.actions(), IsEmpty());
}

TEST(CpCycle, EachCycleEndsEarlyWithoutCarScheduleOrDemand) {
  CpHouse h(mode(0));
  LogCapture log;
  h.cp().assigned_car = nullptr;
  h.schedule->context->req_energy = 0.5;
  h.cycle();
  EXPECT_EQ(lines_containing(log, "WSOLVANE0100 solvane.controllers.base_controller.CPController Wallbox has no car "
                                  "assigned."),
            1);
  EXPECT_EQ(h.schedule->context->req_energy, 0.5);

  h.cp().assigned_car = h.house.fx.device<Car>("car");
  h.controller().schedule.reset();
  h.cycle();
  EXPECT_EQ(lines_containing(log, "WSOLVANE0043 solvane.controllers.base_controller.CPController Controller has no "
                                  "schedule."),
            1);

  h.build(0);
  h.controller().charging_config.optimizationMode = 2;  // no mode handler marks a demand
  h.controller().evaluate_opti_mode();
  h.cycle();
  EXPECT_EQ(lines_containing(log, "No energy demand scheduled for EV."), 1);
  EXPECT_EQ(h.controller().charging_session, nullptr);
  EXPECT_THAT(h.actions(), ElementsAre(kOff)) << "only the switch-off of the new schedule";
}

TEST(CpCycle, CurrentIsSentClampedAndOnlyForAChangeOfAtLeastPrecision) {
  struct Case {
    int reported;
    double value;
    std::optional<int> sent;
  };
  const Case cases[] = {{6, 6.98, std::nullopt}, {6, 6.99, 7},  {10, 8.5, 8},         {10, 9.5, std::nullopt},
                        {10, 7.5, 8},            {10, 2, 6},    {6, 3, std::nullopt}, {10, 40, 16}};
  for (const auto& c : cases) {
    CpHouse h(mode(0));
    h.set("cp", "maxChargingCurrent", c.reported, 6, 16);
    h.house.poll();
    h.controller().exec_set_curr_action(c.value);
    if (c.sent) {
      EXPECT_THAT(h.actions(), ElementsAre(amps(*c.sent))) << c.reported << " " << c.value;
    } else {
      EXPECT_THAT(h.actions(), IsEmpty()) << c.reported << " " << c.value;
    }
  }

  // Below the minimum and above a limit that falls under it: both warnings, nothing sent.
  CpHouse h(mode(0));
  h.set("cp", "maxChargingCurrent", 10, 6, 16);
  h.house.poll();
  h.cp().lpc_charging_power_limit = 2760.0;  // 4 A at 3 phases
  LogCapture log;
  h.controller().exec_set_curr_action(5);
  h.controller().exec_set_curr_action(7.0);
  EXPECT_THAT(h.actions(), IsEmpty());
  EXPECT_EQ(lines_containing(log, "WSOLVANE0046 solvane.controllers.base_controller.CPController 5 A is too small. "
                                  "Using minimum value 6"),
            1);
  EXPECT_EQ(lines_containing(log, "6 A is too high. Using maximum value 4"), 1);
  // The second call ends the first condition and continues the second, which
  // is not repeated within the minute.
  EXPECT_EQ(lines_containing(log, "Ended after 0 s: 5 A is too small. Using minimum value 6"), 1);
  EXPECT_EQ(lines_containing(log, "7.0 A is too high."), 0);
}

TEST(CpCycle, AFinishedSessionStaysInFixedModesAndIsRenewedInSurplusModes) {
  // NO_OPTIMIZATION: the SUCCESS session ends every cycle, also after replugging.
  CpHouse fixed(mode(0));
  fixed.cycle();
  fixed.controller().disable(false);
  fixed.session().set_state(ChargingState::SUCCESS);
  fixed.set("cp", "pluggedIn", false);
  fixed.cycles(2);
  fixed.set("cp", "pluggedIn", true);
  fixed.actions();
  fixed.cycles(2);
  EXPECT_THAT(fixed.actions(), IsEmpty());
  EXPECT_EQ(fixed.session().state(), ChargingState::SUCCESS);

  // SIMPLE_PV_EXCESS and PV_EXCESS: a new session starts at once when the current allows.
  for (const int surplus_mode : {3000, 2000}) {
    SCOPED_TRACE(surplus_mode);
    CpHouse h(mode(surplus_mode));
    h.schedule->context->req_energy = 3.5;
    start_charging(h);
    const std::weak_ptr<ChargingSessionBase> old = h.controller().charging_session;
    h.controller().disable(false);
    h.session().set_state(ChargingState::SUCCESS);
    h.cp().surplus_desired_phase_count = 3;
    h.controller().power_device_surplus = 4140;
    h.actions();
    h.cycle();
    EXPECT_TRUE(old.expired());
    EXPECT_EQ(h.session().state(), ChargingState::RUNNING);
    EXPECT_TRUE(h.controller().enabled);
    EXPECT_THAT(h.actions(), ElementsAre(phases(3), kOn));
    EXPECT_EQ(h.schedule->context->req_energy, surplus_mode == 3000 ? 1 : 3.5);
  }
}

TEST(CpCycle, StartNeedsACurrentAboveZero) {
  CpHouse h(mode(3100));
  h.controller()._create_charging_session();
  h.controller()._handle_start_of_charging_session(0.0000005);
  EXPECT_EQ(h.session().state(), ChargingState::PENDING);
  EXPECT_FALSE(h.controller().enabled);
  h.controller()._handle_start_of_charging_session(0.0000005);
  EXPECT_EQ(h.session().state(), ChargingState::RUNNING);
  EXPECT_TRUE(h.controller().enabled);
  EXPECT_TRUE(h.session().started());
}

TEST(CpCycle, PhaseCountAskedForAtTheStart) {
  struct Case {
    int mode;
    int desired;
    int surplus_count;
    int asked;
  };
  const Case cases[] = {
      {3100, 0, 0, 1}, {3100, 0, 3, 3}, {3100, 0, 1, 1}, {3100, 3, 1, 3}, {3100, 1, 3, 1},
      {2100, 0, 3, 3}, {2100, 1, 1, 3}, {0, 0, 1, 3},    {1000, 0, 3, 1}, {4100, 0, 1, 1},
  };
  for (const auto& c : cases) {
    CpHouse h(ChargingConfiguration{.optimizationMode = c.mode, .desiredPhaseCount = c.desired});
    h.cp().surplus_desired_phase_count = c.surplus_count;
    h.controller()._create_charging_session();
    h.controller()._handle_start_of_charging_session(6);
    EXPECT_THAT(h.actions(), ElementsAre(phases(c.asked), kOn)) << c.mode << " " << c.desired << " " << c.surplus_count;
  }
}

TEST(CpCycle, AnArmedChargerIsSwitchedOffWhileTheStartWaits) {
  CpHouse h(mode(3100));
  h.set("cp", "power", true);
  h.cycle();
  EXPECT_EQ(h.session().state(), ChargingState::PENDING);
  EXPECT_THAT(h.actions(), ElementsAre(kOff));
  h.cycles(2);
  EXPECT_THAT(h.actions(), IsEmpty()) << "off stays off";
}

TEST(CpCycle, EndOfChargingByModeAndOption) {
  struct Case {
    const char* name;
    int mode;
    bool reached;
    ChargingState state;
    bool finished;
  };
  const Case cases[] = {
      {"surplus mode, option 2 waits", 2200, false, ChargingState::PENDING, false},
      {"surplus mode, option 1 ends", 3100, false, ChargingState::SUCCESS, false},
      {"surplus mode, option 0 ends", 4000, false, ChargingState::SUCCESS, false},
      {"surplus mode, unknown option", 2500, false, ChargingState::RUNNING, false},
      {"scheduled waits", 5000, false, ChargingState::PENDING, false},
      {"other modes are interrupted", 1000, false, ChargingState::INTERRUPTED, true},
      {"target reached", 2200, true, ChargingState::SUCCESS, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CpHouse h(mode(c.mode));
    start_charging(h);
    if (c.reached) h.session().initial_battery_energy = 50;
    LogCapture log;
    h.controller()._handle_end_of_charging_session(0.0);
    EXPECT_FALSE(h.controller().enabled);
    EXPECT_EQ(h.session().state(), c.state);
    EXPECT_EQ(h.session().finished().has_value(), c.finished);
    EXPECT_THAT(h.actions(), ElementsAre(kOff));
    EXPECT_EQ(lines_containing(log, "WSOLVANE0044"), c.reached ? 0 : 1);
  }
}

TEST(CpCycle, ACarThatStopsDrawingIsFullAfterTwoMinutes) {
  CpHouse h(mode(0));
  h.set("cp", "charging", true);
  h.cycle();
  h.actions();
  LogCapture log;
  h.set("cp", "charging", false);
  h.cycles(1);  // the timer starts
  h.house.clock().set_wall(h.house.clock().now() + 3600);  // wall time is no measure
  h.cycles(1, 60);
  EXPECT_EQ(lines_containing(log, "Car is not charging but plugged in. Waiting 60.0 seconds to change to SUCCESS."), 1);
  h.set("cp", "charging", true);
  h.cycles(1);  // drawing again resets the timer
  h.set("cp", "charging", false);
  h.cycles(1);
  h.cycles(1, 119);
  EXPECT_TRUE(h.controller().enabled);
  h.cycles(1, 1);
  EXPECT_FALSE(h.controller().enabled);
  EXPECT_EQ(h.session().state(), ChargingState::SUCCESS);
  EXPECT_EQ(h.session().initial_battery_energy, 50);
  EXPECT_EQ(lines_containing(log, "Car is full before target time. Marking charging session as SUCCESS."), 1);
  EXPECT_THAT(h.actions(), ElementsAre(kOff));
}

TEST(CpCycle, UnpluggingEndsTheSessionAndRearmsTheChargerInTheModesThatRestart) {
  // Target reached: SUCCESS, dropped; the default current comes back in that cycle.
  CpHouse reached(mode(3100));
  start_charging(reached);
  reached.session().initial_battery_energy = 50;
  reached.set("cp", "pluggedIn", false);
  reached.set("cp", "maxChargingCurrent", 10, 6, 16);
  reached.cycle();
  EXPECT_EQ(reached.controller().charging_session, nullptr);
  EXPECT_THAT(reached.actions(), ElementsAre(kOff, amps(16)));

  for (const int unplug_mode : {3100, 0, 2100}) {
    SCOPED_TRACE(unplug_mode);
    CpHouse h(mode(unplug_mode));
    start_charging(h);
    h.set("cp", "power", true);
    h.set("cp", "pluggedIn", false);
    LogCapture log;
    h.cycle();
    EXPECT_EQ(h.session().state(), ChargingState::INTERRUPTED);
    EXPECT_EQ(lines_containing(log, "WSOLVANE0045 solvane.controllers.base_controller.CPController Schedule finished. "
                                    "But target not reached."),
              1);
    h.controller().charging_session.reset();  // as the EMS drops an interrupted session
    h.actions();
    h.cycle();
    if (unplug_mode == 2100) {
      EXPECT_THAT(h.actions(), IsEmpty()) << "PV_EXCESS leaves the charger off";
    } else {
      EXPECT_THAT(h.actions(), ElementsAre(amps(16), kOn));
    }
    h.cycles(2);
    EXPECT_THAT(h.actions(), IsEmpty());
  }

  // A waiting session is not rearmed.
  CpHouse waiting(mode(3100));
  waiting.set("cp", "pluggedIn", false);
  waiting.controller()._create_charging_session();
  waiting.session().set_state(ChargingState::PENDING);
  waiting.cycles(2);
  EXPECT_THAT(waiting.actions(), IsEmpty());
}

TEST(CpCycle, LowCurrentRaisesToTheMinimumOrWaitsForSurplus) {
  // Minimum-current option in SCHEDULED outside the window: the car keeps charging at the minimum.
  CpHouse scheduled(ChargingConfiguration{.optimizationMode = 5, .chargingSchedule = "[]"});
  start_charging(scheduled);
  scheduled.set("cp", "maxChargingCurrent", 10, 6, 16);
  scheduled.cycle();
  EXPECT_THAT(scheduled.actions(), ElementsAre(amps(6)));
  EXPECT_EQ(scheduled.session().state(), ChargingState::PENDING);
  EXPECT_TRUE(scheduled.controller().enabled);

  // Option 2: pause without surplus phases, restart when surplus comes back.
  CpHouse h(ChargingConfiguration{.optimizationMode = 3200, .desiredPhaseCount = 0});
  h.cp().surplus_desired_phase_count = 1;
  h.controller().power_device_surplus = 1380;
  h.set("cp", "phaseCount", 1, 1, 3);
  h.cycle();
  ASSERT_TRUE(h.controller().enabled);
  h.actions();
  h.cp().surplus_desired_phase_count = 0;
  h.cycle();
  EXPECT_FALSE(h.controller().enabled);
  EXPECT_EQ(h.session().state(), ChargingState::PENDING);
  EXPECT_TRUE(h.controller().pending_max_current_lower_min);
  EXPECT_THAT(h.actions(), ElementsAre(kOff, amps(16))) << "the default current after the disable";
  h.cycles(2);
  EXPECT_THAT(h.actions(), IsEmpty());
  h.cp().surplus_desired_phase_count = 1;
  h.controller().power_device_surplus = 1610;
  h.cycles(2);
  EXPECT_THAT(h.actions(), ElementsAre(phases(1), kOn, amps(7)));
  EXPECT_EQ(h.session().state(), ChargingState::RUNNING);
  EXPECT_FALSE(h.controller().pending_max_current_lower_min);

  // Still at one phase from surplus: the minimum keeps the phase count.
  EXPECT_EQ(h.controller()._handle_low_computed_current(2).json(), 6);
  // Option 1: without phases the session ends as SUCCESS, not finished.
  h.controller().charging_config.optimizationMode = 3100;
  h.controller().evaluate_opti_mode();
  h.cp().surplus_desired_phase_count = 0;
  h.cycle();
  EXPECT_EQ(h.session().state(), ChargingState::SUCCESS);
  EXPECT_FALSE(h.session().finished());
}

TEST(CpCycle, TheWindowMovesAScheduledSessionBetweenRunningAndPending) {
  testing::ScopedTimeZone berlin("Europe/Berlin");
  const std::string week =
      R"([{"day": "monday", "startTime": "08:00", "endTime": "12:00"}, {}, {}, {}, {}, {}, {}])";
  CpHouse h(ChargingConfiguration{.optimizationMode = 5000, .chargingSchedule = week});
  h.house.clock().set_wall(DateTime{2024, 6, 10, 9, 0, 0}.timestamp());
  start_charging(h);
  h.session().set_state(ChargingState::PENDING);
  LogCapture log;
  h.cycles(2);
  EXPECT_EQ(h.session().state(), ChargingState::RUNNING);
  EXPECT_EQ(lines_containing(log, "Within schedule window - setting state to RUNNING"), 1);
}

// ---------------------------------------------------------------- pauses

TEST(CpPause, ALimitBelowTheMinimumCurrentPausesAndItsEndResumes) {
  CpHouse h(mode(0));
  h.cycle();
  h.actions();
  h.cp().lpc_charging_power_limit = 1000.0;
  h.cycle();
  EXPECT_THAT(h.actions(), ElementsAre(kOff));
  EXPECT_TRUE(h.controller().enabled);
  EXPECT_EQ(h.session().state(), ChargingState::PENDING);
  h.cycles(300, 1);  // no current, no end, no car-full while paused
  EXPECT_THAT(h.actions(), IsEmpty());
  EXPECT_TRUE(h.controller().enabled);
  EXPECT_FALSE(h.session().finished());

  h.cp().lpc_charging_power_limit = 5000.0;  // 7 A
  h.set("cp", "maxChargingCurrent", 16, 6, 16);
  h.cycle();
  EXPECT_THAT(h.actions(), ElementsAre(kOn, amps(7)));
  EXPECT_EQ(h.session().state(), ChargingState::RUNNING);
}

TEST(CpPause, ADisabledControllerDoesNotStartUnderALimitBelowTheMinimum) {
  CpHouse h(mode(0));
  h.set("cp", "power", true);  // armed
  h.cp().lpc_charging_power_limit = 1000.0;
  h.cycles(3);
  EXPECT_FALSE(h.controller().enabled);
  EXPECT_EQ(h.session().state(), ChargingState::PENDING);
  EXPECT_THAT(h.actions(), ElementsAre(kOff));
  h.cp().lpc_charging_power_limit.reset();
  h.cycle();
  EXPECT_THAT(h.actions(), ElementsAre(phases(3), kOn, amps(16)));
}

TEST(CpPause, AMissingGridMeterPausesOnlyTheModesThatFollowTheSurplus) {
  CpHouse h(mode(3100));
  h.cp().surplus_desired_phase_count = 3;
  h.controller().power_device_surplus = 4140;
  h.cycle();
  ASSERT_TRUE(h.controller().enabled);
  h.actions();
  for (int i = 0; i < 3; ++i) {
    h.controller().set_device_pv_surplus_fault_state();
    h.cycles(1);
  }
  EXPECT_THAT(h.actions(), ElementsAre(kOff));
  EXPECT_TRUE(h.controller().enabled);
  EXPECT_EQ(h.session().state(), ChargingState::PENDING);
  h.controller().power_device_surplus = 4140;
  h.cycles(1);
  EXPECT_THAT(h.actions(), ElementsAre(kOn));
  EXPECT_EQ(h.session().state(), ChargingState::RUNNING);

  CpHouse fixed(mode(0));
  fixed.cycle();
  fixed.actions();
  fixed.controller().set_device_pv_surplus_fault_state();
  fixed.cycle();
  EXPECT_THAT(fixed.actions(), IsEmpty());
  EXPECT_EQ(fixed.session().state(), ChargingState::RUNNING);
}

}  // namespace
}  // namespace solvane

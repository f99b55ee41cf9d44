// The charge-point controller cycle by cycle: sessions while energy is
// demanded, the mode handlers, the lifecycle handlers, the pauses and the
// write-through of the current.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "solvane/controllers/charge_point_controller.hpp"
#include "solvane/devices/car.hpp"
#include "solvane/ems.hpp"
#include "solvane/power_flow_manager/limit_tier_base.hpp"
#include "support/house.hpp"
#include "support/log_capture.hpp"

namespace solvane {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::Action;
using testing::charge_point_house;
using testing::cp_session;
using testing::House;
using testing::ChargePointOptions;
using testing::LogCapture;
using testing::lines_containing;

const Action kOn{"cp", "power", true};
const Action kOff{"cp", "power", false};
Action amps(int value) { return Action{"cp", "maxChargingCurrent", value}; }
Action phases(int value) { return Action{"cp", "desiredPhaseCount", value}; }

ChargingConfiguration mode(int optimization_mode) { return ChargingConfiguration{.optimizationMode = optimization_mode}; }

// Enabled with a running session, as the start handler leaves it.
void start_charging(House& h) {
  h.unit<CPController>()._create_charging_session();
  cp_session(h).start();
  h.unit<CPController>().enable();
  h.unit<CPController>().was_enabled = false;
  h.actions();
}

TEST(CpCycle, NoOptimizationChargesAtTheHighestCurrent) {
  House h(charge_point_house(mode(0)));
  h.unit<CPController>().schedule->context->req_energy = 0.5;
  h.step();
  EXPECT_THAT(h.actions(), ElementsAre(phases(3), kOn, amps(16)));
  EXPECT_TRUE(h.unit<CPController>().enabled);
  EXPECT_EQ(cp_session(h).state(), ChargingState::RUNNING);
  EXPECT_EQ(cp_session(h).sync_dict()["state"], 2);
  EXPECT_EQ(h.unit<CPController>().schedule->context->req_energy, 1) << "no energy target: demand marked with 1";
  EXPECT_EQ(cp_session(h).target_battery_level, 100);
  h.set("cp", "charging", true);
  h.steps(3);
  EXPECT_THAT(h.actions(), IsEmpty());
}

TEST(CpCycle, EachCycleEndsEarlyWithoutCarScheduleOrDemand) {
  House h(charge_point_house(mode(0)));
  LogCapture log;
  h.device<ChargePoint>("cp").assigned_car = nullptr;
  h.unit<CPController>().schedule->context->req_energy = 0.5;
  h.step();
  EXPECT_EQ(lines_containing(log, "WSOLVANE0100 solvane.controllers.base_controller.CPController Wallbox has no car "
                                  "assigned."),
            1);
  EXPECT_EQ(h.unit<CPController>().schedule->context->req_energy, 0.5);

  h.device<ChargePoint>("cp").assigned_car = h.fx.device<Car>("car");
  h.unit<CPController>().schedule.reset();
  h.step();
  EXPECT_EQ(lines_containing(log, "WSOLVANE0043 solvane.controllers.base_controller.CPController Controller has no "
                                  "schedule."),
            1);

  testing::charge_point_controller(h, mode(0), 0);
  h.unit<CPController>().charging_config.optimizationMode = 2;  // no mode handler marks a demand
  h.unit<CPController>().evaluate_opti_mode();
  h.step();
  EXPECT_EQ(lines_containing(log, "No energy demand scheduled for EV."), 1);
  EXPECT_EQ(h.unit<CPController>().charging_session, nullptr);
  EXPECT_THAT(h.actions(), ElementsAre(kOff)) << "only the switch-off of the new schedule";
}

// PV-optimised charging without the optimizer's plan, the car plugged in:
// nothing is switched or written. While the EMS awaits the first plan that
// is said at debug only; once a run failed, warning 43 is a lasting
// condition that ends when a schedule arrives.
TEST(CpCycle, WithoutASchedulePvOptimisedChargingSwitchesAndWritesNothing) {
  House h(charge_point_house(mode(1000)));
  LogCapture log;
  auto& cp = h.unit<CPController>();
  cp.schedule.reset();
  cp.schedule_awaited = true;
  h.actions();
  h.steps(10);
  EXPECT_THAT(h.actions(), IsEmpty());
  EXPECT_EQ(lines_containing(log, "WSOLVANE0043"), 0);
  EXPECT_EQ(lines_containing(log, "DEBUG - solvane.controllers.base_controller.CPController Controller has no schedule "
                                  "yet: the optimizer's plan is on its way."),
            10);

  cp.schedule_awaited = false;  // a run failed
  h.steps(240);
  EXPECT_THAT(h.actions(), IsEmpty());
  EXPECT_FALSE(cp.enabled);
  EXPECT_EQ(cp.charging_session, nullptr);
  // It names the charge point: the logger names only the controller's class.
  EXPECT_EQ(lines_containing(log, "WARNING WSOLVANE0043 solvane.controllers.base_controller.CPController Controller "
                                  "has no schedule. The charge point " +
                                      h.device<ChargePoint>("cp").label() + " does not charge without one."),
            2);

  testing::install_cp_schedule(h, 5);
  h.steps(1);
  EXPECT_EQ(lines_containing(log, "WARNING - solvane.controllers.base_controller.CPController Ended after 120 s: "
                                  "Controller has no schedule."),
            1);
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
    House h(charge_point_house(mode(0)));
    h.set("cp", "maxChargingCurrent", c.reported, 6, 16);
    h.poll();
    h.unit<CPController>().exec_set_curr_action(c.value);
    if (c.sent) {
      EXPECT_THAT(h.actions(), ElementsAre(amps(*c.sent))) << c.reported << " " << c.value;
    } else {
      EXPECT_THAT(h.actions(), IsEmpty()) << c.reported << " " << c.value;
    }
  }

  // Below the minimum and above a limit that falls under it: both warnings, nothing sent.
  House h(charge_point_house(mode(0)));
  h.set("cp", "maxChargingCurrent", 10, 6, 16);
  h.poll();
  h.device<ChargePoint>("cp").lpc_charging_power_limit = 2760.0;  // 4 A at 3 phases
  LogCapture log;
  h.unit<CPController>().exec_set_curr_action(5);
  h.unit<CPController>().exec_set_curr_action(7.0);
  EXPECT_THAT(h.actions(), IsEmpty());
  EXPECT_EQ(lines_containing(log, "WSOLVANE0046 solvane.controllers.base_controller.CPController 5 A is too small. "
                                  "Using minimum value 6"),
            1);
  EXPECT_EQ(lines_containing(log, "WSOLVANE0047 solvane.controllers.base_controller.CPController Charge point 'cp' "
                                  "cp: 6 A is too high. Using maximum value 4: the grid operator's consumption limit "
                                  "leaves it 4 A."),
            1)
      << log.text();
  // The second call ends the first condition and continues the second, which
  // is not repeated within the minute.
  EXPECT_EQ(lines_containing(log, "Ended after 0 s: 5 A is too small. Using minimum value 6"), 1);
  EXPECT_EQ(lines_containing(log, "7.0 A is too high."), 0);
}

// The clamp's line names the charge point, and says where the grid operator's
// limit set the maximum: a limit that leaves no current says it leaves 0 A.
TEST(CpCycle, TheTooHighLineNamesTheChargePointAndTheLimitThatSetTheMaximum) {
  const struct {
    const char* name;
    std::optional<double> limit;
    const char* line;
  } cases[] = {
      {"the charger's own maximum", std::nullopt,
       "WSOLVANE0047 solvane.controllers.base_controller.CPController Charge point 'cp' cp: 32.0 A is too high. Using "
       "maximum value 16"},
      {"a limit that leaves no current", 0.0,
       "WSOLVANE0047 solvane.controllers.base_controller.CPController Charge point 'cp' cp: 32.0 A is too high. Using "
       "maximum value 0: the grid operator's consumption limit leaves it 0 A."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    House h(charge_point_house(mode(0)));
    h.poll();
    h.device<ChargePoint>("cp").lpc_charging_power_limit = c.limit;
    LogCapture log;
    h.unit<CPController>().exec_set_curr_action(32.0);
    EXPECT_EQ(lines_containing(log, c.line), 1) << log.text();
    EXPECT_EQ(lines_containing(log, "too high"), 1) << log.text();
  }
}

// The faults of the mode's current and the clamp of the current written are
// the cycle's own: a cycle that returns before computing or writing a current
// ends them, rather than the next current, which may come days later.
TEST(CpCycle, TheFaultsOfTheCurrentEndInTheFirstCycleWithoutOne) {
  // Both held since the first of three cycles; the end comes one cycle later.
  const std::vector<std::string> charging_faults = {
      "Ended after 2 s: The dynamic pricing thing reports no lowest or highest price. Charging from PV surplus only.",
      "Ended after 2 s: Charge point 'cp' cp: 20.0 A is too high. Using maximum value 16"};
  struct Case {
    const char* name;
    int mode;
    std::function<void(House&)> stop;
    std::vector<std::string> ended;
  };
  const Case cases[] = {
      {"the car is no longer assigned", 4100,
       [](House& h) { h.device<ChargePoint>("cp").assigned_car = nullptr; }, charging_faults},
      {"the charging mode is unset", 4100,
       [](House& h) {
         h.unit<CPController>().charging_config.optimizationMode = 9;
         h.unit<CPController>().evaluate_opti_mode();
       },
       charging_faults},
      // The default current once after the car left, clamped; then none.
      {"the car is unplugged", 0, [](House& h) { h.set("cp", "pluggedIn", false); },
       {"Ended after 0 s: Charge point 'cp' cp: 32.0 A is too high. Using maximum value 16"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    House h(charge_point_house(ChargingConfiguration{.optimizationMode = c.mode, .priceThreshold = -20.0},
                               ChargePointOptions{.price_device = true}));
    h.remove("price", "lowestPrice");
    h.device<ChargePoint>("cp").surplus_desired_phase_count = 3;
    h.unit<CPController>().power_device_surplus = 13800;  // 20 A at 3 phases
    h.unit<CPController>().schedule->context->req_energy = 0.5;
    start_charging(h);
    h.steps(3);
    LogCapture log;
    c.stop(h);
    h.steps(2);
    std::vector<std::string> ended;
    for (const auto& line : log.lines()) {
      if (const auto at = line.find("Ended after "); at != std::string::npos) ended.push_back(line.substr(at));
    }
    EXPECT_THAT(ended, ElementsAreArray(c.ended));
  }
}

TEST(CpCycle, AFinishedSessionStaysInFixedModesAndIsRenewedInSurplusModes) {
  // NO_OPTIMIZATION: the SUCCESS session ends every cycle, also after replugging.
  House fixed(charge_point_house(mode(0)));
  fixed.step();
  fixed.unit<CPController>().disable(false);
  cp_session(fixed).set_state(ChargingState::SUCCESS);
  fixed.set("cp", "pluggedIn", false);
  fixed.steps(2);
  fixed.set("cp", "pluggedIn", true);
  fixed.actions();
  fixed.steps(2);
  EXPECT_THAT(fixed.actions(), IsEmpty());
  EXPECT_EQ(cp_session(fixed).state(), ChargingState::SUCCESS);

  // SIMPLE_PV_EXCESS and PV_EXCESS: a new session starts at once when the current allows.
  for (const int surplus_mode : {3000, 2000}) {
    SCOPED_TRACE(surplus_mode);
    House h(charge_point_house(mode(surplus_mode)));
    h.unit<CPController>().schedule->context->req_energy = 3.5;
    start_charging(h);
    const std::weak_ptr<ChargingSessionBase> old = h.unit<CPController>().charging_session;
    h.unit<CPController>().disable(false);
    cp_session(h).set_state(ChargingState::SUCCESS);
    h.device<ChargePoint>("cp").surplus_desired_phase_count = 3;
    h.unit<CPController>().power_device_surplus = 4140;
    h.actions();
    h.step();
    EXPECT_TRUE(old.expired());
    EXPECT_EQ(cp_session(h).state(), ChargingState::RUNNING);
    EXPECT_TRUE(h.unit<CPController>().enabled);
    EXPECT_THAT(h.actions(), ElementsAre(phases(3), kOn));
    EXPECT_EQ(h.unit<CPController>().schedule->context->req_energy, surplus_mode == 3000 ? 1 : 3.5);
  }
}

TEST(CpCycle, StartNeedsACurrentAboveZero) {
  House h(charge_point_house(mode(3100)));
  h.unit<CPController>()._create_charging_session();
  h.unit<CPController>()._handle_start_of_charging_session(0.0000005);
  EXPECT_EQ(cp_session(h).state(), ChargingState::PENDING);
  EXPECT_FALSE(h.unit<CPController>().enabled);
  h.unit<CPController>()._handle_start_of_charging_session(0.0000005);
  EXPECT_EQ(cp_session(h).state(), ChargingState::RUNNING);
  EXPECT_TRUE(h.unit<CPController>().enabled);
  EXPECT_TRUE(cp_session(h).started());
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
    House h(charge_point_house(ChargingConfiguration{.optimizationMode = c.mode, .desiredPhaseCount = c.desired}));
    h.device<ChargePoint>("cp").surplus_desired_phase_count = c.surplus_count;
    h.unit<CPController>()._create_charging_session();
    h.unit<CPController>()._handle_start_of_charging_session(6);
    EXPECT_THAT(h.actions(), ElementsAre(phases(c.asked), kOn)) << c.mode << " " << c.desired << " " << c.surplus_count;
  }
}

TEST(CpCycle, AnArmedChargerIsSwitchedOffWhileTheStartWaits) {
  House h(charge_point_house(mode(3100)));
  h.set("cp", "power", true);
  h.step();
  EXPECT_EQ(cp_session(h).state(), ChargingState::PENDING);
  EXPECT_THAT(h.actions(), ElementsAre(kOff));
  h.steps(2);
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
    House h(charge_point_house(mode(c.mode)));
    start_charging(h);
    if (c.reached) cp_session(h).initial_battery_energy = 50;
    LogCapture log;
    h.unit<CPController>()._handle_end_of_charging_session(0.0);
    EXPECT_FALSE(h.unit<CPController>().enabled);
    EXPECT_EQ(cp_session(h).state(), c.state);
    EXPECT_EQ(cp_session(h).finished().has_value(), c.finished);
    EXPECT_THAT(h.actions(), ElementsAre(kOff));
    EXPECT_EQ(lines_containing(log, "WSOLVANE0044"), c.reached ? 0 : 1);
  }
}

TEST(CpCycle, ACarThatStopsDrawingIsFullAfterTwoMinutes) {
  House h(charge_point_house(mode(0)));
  h.set("cp", "charging", true);
  h.step();
  h.actions();
  LogCapture log;
  h.set("cp", "charging", false);
  h.steps(1);  // the timer starts
  h.clock().set_wall(h.clock().now() + 3600);  // wall time is no measure
  h.steps(1, 60);
  EXPECT_EQ(lines_containing(log, "Car is not charging but plugged in. Waiting 60.0 seconds to change to SUCCESS."), 1);
  h.set("cp", "charging", true);
  h.steps(1);  // drawing again resets the timer
  h.set("cp", "charging", false);
  h.steps(1);
  h.steps(1, 119);
  EXPECT_TRUE(h.unit<CPController>().enabled);
  h.steps(1, 1);
  EXPECT_FALSE(h.unit<CPController>().enabled);
  EXPECT_EQ(cp_session(h).state(), ChargingState::SUCCESS);
  EXPECT_EQ(cp_session(h).initial_battery_energy, 50);
  EXPECT_EQ(lines_containing(log, "Car is full before target time. Marking charging session as SUCCESS."), 1);
  EXPECT_THAT(h.actions(), ElementsAre(kOff));
}

TEST(CpCycle, UnpluggingEndsTheSessionAndRearmsTheChargerInTheModesThatRestart) {
  // Target reached: SUCCESS, dropped; the default current comes back in that cycle.
  House reached(charge_point_house(mode(3100)));
  start_charging(reached);
  cp_session(reached).initial_battery_energy = 50;
  reached.set("cp", "pluggedIn", false);
  reached.set("cp", "maxChargingCurrent", 10, 6, 16);
  reached.step();
  EXPECT_EQ(reached.unit<CPController>().charging_session, nullptr);
  EXPECT_THAT(reached.actions(), ElementsAre(kOff, amps(16)));

  for (const int unplug_mode : {3100, 0, 2100}) {
    SCOPED_TRACE(unplug_mode);
    House h(charge_point_house(mode(unplug_mode)));
    start_charging(h);
    h.set("cp", "power", true);
    h.set("cp", "pluggedIn", false);
    LogCapture log;
    h.step();
    EXPECT_EQ(cp_session(h).state(), ChargingState::INTERRUPTED);
    EXPECT_EQ(lines_containing(log, "WSOLVANE0045 solvane.controllers.base_controller.CPController Schedule finished. "
                                    "But target not reached."),
              1);
    h.unit<CPController>().charging_session.reset();  // as the EMS drops an interrupted session
    h.actions();
    h.step();
    if (unplug_mode == 2100) {
      EXPECT_THAT(h.actions(), IsEmpty()) << "PV_EXCESS leaves the charger off";
    } else {
      EXPECT_THAT(h.actions(), ElementsAre(amps(16), kOn));
    }
    h.steps(2);
    EXPECT_THAT(h.actions(), IsEmpty());
  }

  // A waiting session is not rearmed.
  House waiting(charge_point_house(mode(3100)));
  waiting.set("cp", "pluggedIn", false);
  waiting.unit<CPController>()._create_charging_session();
  cp_session(waiting).set_state(ChargingState::PENDING);
  waiting.steps(2);
  EXPECT_THAT(waiting.actions(), IsEmpty());
}

TEST(CpCycle, LowCurrentRaisesToTheMinimumOrWaitsForSurplus) {
  // Minimum-current option in SCHEDULED outside the window: the car keeps charging at the minimum.
  House scheduled(charge_point_house(ChargingConfiguration{.optimizationMode = 5, .chargingSchedule = "[]"}));
  start_charging(scheduled);
  scheduled.set("cp", "maxChargingCurrent", 10, 6, 16);
  scheduled.step();
  EXPECT_THAT(scheduled.actions(), ElementsAre(amps(6)));
  EXPECT_EQ(cp_session(scheduled).state(), ChargingState::PENDING);
  EXPECT_TRUE(scheduled.unit<CPController>().enabled);

  // Option 2: pause without surplus phases, restart when surplus comes back.
  House h(charge_point_house(ChargingConfiguration{.optimizationMode = 3200, .desiredPhaseCount = 0}));
  h.device<ChargePoint>("cp").surplus_desired_phase_count = 1;
  h.unit<CPController>().power_device_surplus = 1380;
  h.set("cp", "phaseCount", 1, 1, 3);
  h.step();
  ASSERT_TRUE(h.unit<CPController>().enabled);
  h.actions();
  h.device<ChargePoint>("cp").surplus_desired_phase_count = 0;
  h.step();
  EXPECT_FALSE(h.unit<CPController>().enabled);
  EXPECT_EQ(cp_session(h).state(), ChargingState::PENDING);
  EXPECT_TRUE(h.unit<CPController>().pending_max_current_lower_min);
  EXPECT_THAT(h.actions(), ElementsAre(kOff, amps(16))) << "the default current after the disable";
  h.steps(2);
  EXPECT_THAT(h.actions(), IsEmpty());
  h.device<ChargePoint>("cp").surplus_desired_phase_count = 1;
  h.unit<CPController>().power_device_surplus = 1610;
  h.steps(2);
  EXPECT_THAT(h.actions(), ElementsAre(phases(1), kOn, amps(7)));
  EXPECT_EQ(cp_session(h).state(), ChargingState::RUNNING);
  EXPECT_FALSE(h.unit<CPController>().pending_max_current_lower_min);

  // Still at one phase from surplus: the minimum keeps the phase count.
  EXPECT_EQ(h.unit<CPController>()._handle_low_computed_current(2).json(), 6);
  // Option 1: without phases the session ends as SUCCESS, not finished.
  h.unit<CPController>().charging_config.optimizationMode = 3100;
  h.unit<CPController>().evaluate_opti_mode();
  h.device<ChargePoint>("cp").surplus_desired_phase_count = 0;
  h.step();
  EXPECT_EQ(cp_session(h).state(), ChargingState::SUCCESS);
  EXPECT_FALSE(cp_session(h).finished());
}

TEST(CpCycle, TheWindowMovesAScheduledSessionBetweenRunningAndPending) {
  testing::ScopedTimeZone berlin("Europe/Berlin");
  const std::string week =
      R"([{"day": "monday", "startTime": "08:00", "endTime": "12:00"}, {}, {}, {}, {}, {}, {}])";
  House h(charge_point_house(ChargingConfiguration{.optimizationMode = 5000, .chargingSchedule = week}));
  h.clock().set_wall(DateTime{2024, 6, 10, 9, 0, 0}.timestamp());
  start_charging(h);
  cp_session(h).set_state(ChargingState::PENDING);
  LogCapture log;
  h.steps(2);
  EXPECT_EQ(cp_session(h).state(), ChargingState::RUNNING);
  EXPECT_EQ(lines_containing(log, "Within schedule window - setting state to RUNNING"), 1);
}

// ---------------------------------------------------------------- pauses

TEST(CpPause, ALimitBelowTheMinimumCurrentPausesAndItsEndResumes) {
  House h(charge_point_house(mode(0)));
  h.step();
  h.actions();
  h.device<ChargePoint>("cp").lpc_charging_power_limit = 1000.0;
  h.step();
  EXPECT_THAT(h.actions(), ElementsAre(kOff));
  EXPECT_TRUE(h.unit<CPController>().enabled);
  EXPECT_EQ(cp_session(h).state(), ChargingState::PENDING);
  h.steps(300, 1);  // no current, no end, no car-full while paused
  EXPECT_THAT(h.actions(), IsEmpty());
  EXPECT_TRUE(h.unit<CPController>().enabled);
  EXPECT_FALSE(cp_session(h).finished());

  // The cut first: switched on at the 16 A it holds, the charger would
  // draw them until the cut lands.
  h.device<ChargePoint>("cp").lpc_charging_power_limit = 5000.0;  // 7 A
  h.set("cp", "maxChargingCurrent", 16, 6, 16);
  h.step();
  EXPECT_THAT(h.actions(), ElementsAre(amps(7), kOn));
  EXPECT_EQ(cp_session(h).state(), ChargingState::RUNNING);
}

// What the grid-limit tier is told the charger will draw in this cycle under
// a consumption limit, before the cycle: nothing while its controller keeps
// it off; while its session wants power (charging, or paused by the limit)
// the whole amperes the limit leaves, none below its minimum; what it draws
// while the car takes less.
TEST(CpPause, WhatItDrawsUnderALimitIsWhatItsControllerDecides) {
  {
    // A surplus mode at night: its session waits, the charger off.
    House h(charge_point_house(mode(3100)));
    h.step();
    EXPECT_EQ(cp_session(h).state(), ChargingState::PENDING);
    EXPECT_EQ(h.unit<CPController>().draw_under(11040.0), 0.0);
  }
  House h(charge_point_house(mode(0)));
  CPController& unit = h.unit<CPController>();
  h.step();
  h.set("cp", "charging", true);
  h.set("cp", "currentPower", 11040);
  h.step();
  EXPECT_EQ(unit.draw_under(20000.0), 11040.0);
  EXPECT_EQ(unit.draw_under(4200.0), 4140.0);
  EXPECT_EQ(unit.draw_under(4000.0), 0.0) << "below 6 A on three phases";
  h.set("cp", "currentPower", 2760);  // the car takes 4 A
  h.step();
  EXPECT_EQ(unit.draw_under(20000.0), 2760.0);
  h.device<ChargePoint>("cp").lpc_charging_power_limit = 1000.0;
  h.step();
  EXPECT_THAT(h.actions(), Contains(kOff));
  h.set("cp", "currentPower", 0);
  h.step();
  EXPECT_EQ(unit.draw_under(5000.0), 7 * 690.0) << "paused by the limit";
  EXPECT_EQ(unit.draw_under(1000.0), 0.0);
  // Raised, it stays paused while nymea refuses the cut of its current.
  h.fx.nymea().refuse_actions("cp", "ThingErrorHardwareNotAvailable");
  h.device<ChargePoint>("cp").lpc_charging_power_limit = 5000.0;
  h.step();
  EXPECT_EQ(unit.draw_under(5000.0), 0.0);
  h.fx.nymea().refuse_actions("cp", std::nullopt);
  h.set("cp", "pluggedIn", false);
  h.poll();
  EXPECT_EQ(unit.draw_under(5000.0), 0.0) << "no car";
}

// A consumption limit standing, as the control box tells it; the tier's
// limits are the test's own.
class StandingConsumptionLimit final : public LimitTierBase {
 public:
  void update_limits() override {}
  bool limit_of_kind_stands(bool production) const override { return !production; }
};

// Under a standing limit what it tells the tier before the cycle is what its
// cycle then lets the car draw, in the states a limit brings it to: paused
// by the limit and raised, with a car that took power when last on (back at
// the amperes the limit leaves, but not within a minute of its last
// switch-on: no relay on, off and on again) or one that took nothing (a full
// car takes nothing, whatever it is switched to); and just switched on, before
// the car draws.
TEST(CpPause, UnderAStandingLimitWhatItTellsIsWhatItsCycleDraws) {
  const struct {
    const char* name;
    bool car_takes;     // the car draws what the charger lets it
    double wait;        // s after the pause
    double told;        // W, under 5000 W (7 A on three phases)
  } cases[] = {
      {"a car that takes power, a minute on", true, 60.0, 4830.0},
      {"a car that takes power, within the minute", true, 20.0, 0.0},
      {"a full car", false, 60.0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    House h(charge_point_house(mode(0)));
    h.ems().limit_tier = std::make_unique<StandingConsumptionLimit>();
    CPController& unit = h.unit<CPController>();
    ChargePoint& cp = h.device<ChargePoint>("cp");
    h.step();
    ASSERT_THAT(h.actions(), Contains(kOn));
    // Charging, or a car that took nothing for as long as a car takes to start.
    h.set("cp", "currentPower", c.car_takes ? 11040 : 0);
    h.set("cp", "charging", c.car_takes);
    h.steps(24, 0.5);
    cp.lpc_charging_power_limit = 1000.0;
    h.step();
    ASSERT_THAT(h.actions(), Contains(kOff));
    h.set("cp", "currentPower", 0);
    h.steps(static_cast<int>(c.wait / 0.5), 0.5);
    h.actions();
    const auto told = unit.draw_under(5000.0);
    cp.lpc_charging_power_limit = 5000.0;
    h.step();
    const bool on = cp.known_as<bool>("power").value_or(false);
    const double lets = on && c.car_takes ? cp.known_as<StateInt>("maxChargingCurrent").value_or(0) * 690.0 : 0.0;
    EXPECT_EQ(told, c.told);
    EXPECT_EQ(told, lets) << ::testing::PrintToString(h.actions());
  }
  // Just switched on, the car not drawing yet: it takes what it was switched on for.
  House h(charge_point_house(mode(0)));
  h.ems().limit_tier = std::make_unique<StandingConsumptionLimit>();
  h.step();
  EXPECT_EQ(h.unit<CPController>().draw_under(5000.0), 4830.0);
}

// A switch-on nymea refuses is tried again on its back-off while the session
// wants power (1, 2, 4, 8, then every 10 s), the wait said once; meanwhile it
// counts as drawing nothing, for its retry may be refused again.
TEST(CpPause, ARefusedSwitchOnIsTriedAgainWhileTheSessionWantsPower) {
  House h(charge_point_house(mode(0)));
  LogCapture log;
  h.fx.nymea().refuse_actions("cp", "ThingErrorHardwareNotAvailable");
  std::vector<double> tries;  // s
  for (int cycle = 0; cycle < 60; ++cycle) {
    if (cycle == 50) h.fx.nymea().refuse_actions("cp", std::nullopt);  // at 25 s
    h.step();
    for (const Action& action : h.actions()) {
      if (action == kOn) tries.push_back(cycle * 0.5);
    }
    if (cycle < 49) {
      EXPECT_EQ(h.unit<CPController>().draw_under(11040.0), 0.0) << cycle;
      EXPECT_FALSE(h.unit<CPController>().enabled) << cycle;
    }
    h.advance(0.5);
  }
  EXPECT_THAT(tries, ElementsAre(0.0, 1.0, 3.0, 7.0, 15.0, 25.0));
  EXPECT_TRUE(h.unit<CPController>().enabled);
  EXPECT_EQ(cp_session(h).state(), ChargingState::RUNNING);
  EXPECT_EQ(lines_containing(log, "INFO - solvane.controllers.base_controller.CPController Charge point 'cp' cp: "
                                  "charging waits, nymea refused to switch the charger on."),
            1)
      << log.text();
}

// A write that carries the consumption limit and that nymea refuses, the
// pause or the cut of the current, steered or left out: tried in every cycle,
// one warning naming the charger when the refusal starts and one when it
// ends, the pause told once; it lands in the first cycle after nymea takes
// writes again, and then is not sent again.
TEST(CpPause, ALimitsWriteNymeaRefusesIsTriedEveryCycleUntilItLands) {
  const struct {
    const char* name;
    double limit;  // W
    Action write;
    long pause_lines;
  } cases[] = {{"the pause", 1000.0, kOff, 1}, {"the cut to 7 A", 5000.0, amps(7), 0}};
  for (const auto& c : cases) {
    for (const bool steered : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (steered ? ", steered" : ", left out"));
      House h(charge_point_house(mode(0)));
      h.step();
      ASSERT_THAT(h.actions(), Contains(amps(16)));
      LogCapture log;
      h.fx.nymea().refuse_actions("cp", "ThingErrorHardwareNotAvailable");
      h.device<ChargePoint>("cp").lpc_charging_power_limit = c.limit;
      std::vector<double> tries;  // s after the limit came
      for (int cycle = 0; cycle < 60; ++cycle) {
        if (cycle == 41) h.fx.nymea().refuse_actions("cp", std::nullopt);  // at 20.5 s
        if (steered) {
          h.step();
        } else {
          h.poll();
          h.unit<CPController>().apply_grid_limit();
        }
        for (const Action& action : h.actions()) {
          if (action == c.write) tries.push_back(cycle * 0.5);
        }
        h.advance(0.5);
      }
      ASSERT_EQ(tries.size(), 42u) << ::testing::PrintToString(tries);
      EXPECT_EQ(tries.back(), 20.5);
      EXPECT_EQ(lines_containing(log, "WARNING - solvane.devices.base_device.ChargePoint nymea refused to write " +
                                          c.write.state + " of 'cp' cp"),
                1)
          << log.text();
      EXPECT_EQ(lines_containing(log, "WARNING - solvane.devices.base_device.ChargePoint Ended after 20 s: nymea "
                                      "refused to write " + c.write.state + " of 'cp' cp"),
                1)
          << log.text();
      // Its retries repeat it at debug only.
      EXPECT_EQ(lines_containing(log, "INFO - solvane.controllers.base_controller.CPController Pausing charging"),
                c.pause_lines)
          << log.text();
    }
  }
}

// A steered charge point says what the consumption limit does to it: one line
// when its share cuts the charger's highest current (or pauses it), none while
// the cut changes, one when it ends; a share above the highest current is no cut.
TEST(CpPause, ACutByTheConsumptionLimitIsToldWhenItStartsAndWhenItEnds) {
  const std::string cut = "INFO - solvane.controllers.base_controller.CPController Charge point 'cp' cp limited to ";
  const std::string ended =
      "INFO - solvane.controllers.base_controller.CPController Charge point 'cp' cp no longer limited "
      "(consumption limit).";
  const struct {
    const char* name;
    std::vector<std::optional<double>> limits;  // W, one per cycle
    std::vector<std::string> lines;
  } cases[] = {
      {"a share above the highest current, then a cut and its end",
       {5000.0, 1840.0, 1840.0, std::nullopt, std::nullopt},
       {cut + "8 A on 1 phase (its share of the consumption limit, 1840 W).", ended}},
      {"a changing cut", {1840.0, 2999.9, 1500.5, std::nullopt},
       {cut + "8 A on 1 phase (its share of the consumption limit, 1840 W).", ended}},
      {"a pause for the limit",
       {1360.9, 1840.0, std::nullopt},
       {"INFO - solvane.controllers.base_controller.CPController Pausing charging at the charge point 'cp' cp: its "
        "share of the consumption limit, 1360 W, leaves 5 A on 1 phase, below its minimum current of 6 A.",
        ended}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    House h(charge_point_house(mode(0),
                               ChargePointOptions{.phaseswitching = false, .cp_states = {{"phaseCount", 1, 1, 3}}}));
    h.step();
    LogCapture log("solvane.controllers.base_controller.CPController");
    for (const auto& limit : c.limits) {
      h.device<ChargePoint>("cp").lpc_charging_power_limit = limit;
      h.step();
    }
    std::vector<std::string> told;
    for (const auto& line : log.lines()) {
      if (line.find("consumption limit") != std::string::npos) told.push_back(line);
    }
    EXPECT_THAT(told, ElementsAreArray(c.lines));
  }
}

// Its pending session is made anew each cycle it waits; that is told once.
TEST(CpPause, ADisabledControllerDoesNotStartUnderALimitBelowTheMinimum) {
  House h(charge_point_house(mode(0)));
  h.set("cp", "power", true);  // armed
  h.device<ChargePoint>("cp").lpc_charging_power_limit = 1000.0;
  LogCapture log("solvane.controllers.base_controller.CPController");
  h.steps(3);
  EXPECT_EQ(lines_containing(log, "INFO - solvane.controllers.base_controller.CPController Creating charging session"), 1);
  EXPECT_FALSE(h.unit<CPController>().enabled);
  EXPECT_EQ(cp_session(h).state(), ChargingState::PENDING);
  EXPECT_THAT(h.actions(), ElementsAre(kOff));
  h.device<ChargePoint>("cp").lpc_charging_power_limit.reset();
  h.step();
  EXPECT_THAT(h.actions(), ElementsAre(phases(3), kOn, amps(16)));
}

// Under a consumption limit the charger is switched on only once the cut of
// its current landed: while nymea refuses the cut, a resume and a session's
// start wait (nothing says the charger is on, the session is not running)
// and the cut is tried in every cycle; once nymea takes it, the charger is
// switched on.
TEST(CpPause, UnderALimitTheChargerIsSwitchedOnOnlyOnceTheCutOfItsCurrentLanded) {
  for (const bool resume : {true, false}) {
    SCOPED_TRACE(resume ? "a resume" : "a session's start");
    House h(charge_point_house(mode(0)));
    if (resume) {
      h.step();
      h.device<ChargePoint>("cp").lpc_charging_power_limit = 1000.0;
      h.step();
      ASSERT_THAT(h.actions(), Contains(kOff));
      h.set("cp", "power", false);
    }
    LogCapture log("solvane.controllers.base_controller.CPController");
    h.fx.nymea().refuse_actions("cp", "ThingErrorHardwareNotAvailable");
    h.device<ChargePoint>("cp").lpc_charging_power_limit = 5000.0;  // 7 A
    h.set("cp", "maxChargingCurrent", 16, 6, 16);
    h.steps(3);
    EXPECT_THAT(h.actions(), ElementsAre(amps(7), amps(7), amps(7)));
    EXPECT_NE(cp_session(h).state(), ChargingState::RUNNING);
    EXPECT_EQ(h.unit<CPController>().enabled, resume);
    EXPECT_EQ(lines_containing(log, "Resuming charging"), 0) << log.text();
    EXPECT_EQ(lines_containing(log, "Charging started"), 0) << log.text();

    h.fx.nymea().refuse_actions("cp", std::nullopt);
    h.step();
    const std::vector<Action> switched = h.actions();
    ASSERT_FALSE(switched.empty());
    EXPECT_EQ(switched.front(), amps(7));
    EXPECT_THAT(switched, Contains(kOn));
    EXPECT_EQ(cp_session(h).state(), ChargingState::RUNNING);
    EXPECT_TRUE(h.unit<CPController>().enabled);
  }
}

// A decision taken again in every cycle to try again a switch-off nymea
// refuses says its line when it starts and at most once a minute, "(again)"
// at debug in between: the pending start of a disabled controller whose
// charger was left on, and a pause for the limit.
TEST(CpPause, ADecisionRetriedForARefusedSwitchOffIsToldOnceAMinute) {
  const struct {
    const char* name;
    bool enabled;
    const char* line;
  } cases[] = {
      {"pending start", false, "Charging start pending: switching the charger off."},
      {"pause", true, "Pausing charging at the charge point 'cp' cp: its share of the consumption limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    House h(charge_point_house(mode(0)));
    if (c.enabled) {
      h.step();
    } else {
      h.set("cp", "power", true);  // armed
    }
    h.actions();
    LogCapture log("solvane.controllers.base_controller.CPController");
    h.fx.nymea().refuse_actions("cp", "ThingErrorHardwareNotAvailable");
    h.device<ChargePoint>("cp").lpc_charging_power_limit = 1000.0;
    h.steps(300);  // 150 s, the switch-off tried in each cycle
    EXPECT_EQ(h.unit<CPController>().enabled, c.enabled);
    std::size_t tries = 0;
    for (const Action& action : h.actions()) tries += action == kOff ? 1 : 0;
    EXPECT_EQ(tries, 300u);
    EXPECT_EQ(lines_containing(log, std::string("INFO - solvane.controllers.base_controller.CPController ") + c.line),
              3)
        << log.text();
    EXPECT_EQ(lines_containing(log, " (again)"), 297) << log.text();
  }
}

TEST(CpPause, AMissingGridMeterPausesOnlyTheModesThatFollowTheSurplus) {
  House h(charge_point_house(mode(3100)));
  h.device<ChargePoint>("cp").surplus_desired_phase_count = 3;
  h.unit<CPController>().power_device_surplus = 4140;
  h.step();
  ASSERT_TRUE(h.unit<CPController>().enabled);
  h.actions();
  for (int i = 0; i < 3; ++i) {
    h.unit<CPController>().set_device_pv_surplus_fault_state();
    h.steps(1);
  }
  EXPECT_THAT(h.actions(), ElementsAre(kOff));
  EXPECT_TRUE(h.unit<CPController>().enabled);
  EXPECT_EQ(cp_session(h).state(), ChargingState::PENDING);
  h.unit<CPController>().power_device_surplus = 4140;
  h.steps(1);
  EXPECT_THAT(h.actions(), ElementsAre(kOn));
  EXPECT_EQ(cp_session(h).state(), ChargingState::RUNNING);

  House fixed(charge_point_house(mode(0)));
  fixed.step();
  fixed.actions();
  fixed.unit<CPController>().set_device_pv_surplus_fault_state();
  fixed.step();
  EXPECT_THAT(fixed.actions(), IsEmpty());
  EXPECT_EQ(cp_session(fixed).state(), ChargingState::RUNNING);
}

}  // namespace
}  // namespace solvane

// The control step: construction, measurements, fault state, dead time and
// the PID step.
#include "solvane/power_flow_manager/prio_power_flow_manager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "solvane/controllers/battery_controller.hpp"
#include "solvane/foundation/errors.hpp"
#include "solvane/foundation/signals.hpp"
#include "support/log_capture.hpp"
#include "support/house.hpp"

namespace solvane {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::House;
using testing::manager_house;
using testing::prio_entry;
using testing::prio_ids;
using testing::prio_log_line;
using testing::Thing;

// grid_power is in W, positive importing, so -1000 is an export of 1000 W. The consumers have no
// controller until a test adds one with fake().
std::vector<Thing> step_house(double grid_power) {
  return {{DeviceKind::EnergyMeter, "ntp", {{"currentPower", grid_power}, {"connected", true}}},
          {DeviceKind::HeatPump, "hp"},
          {DeviceKind::ChargePoint, "cp"},
          {DeviceKind::HeatingRod, "rod"}};
}

// The first block looks at a manager that was sent nothing, the second at one first asked for
// after the settings went out: they must reach it all the same.
TEST(PrioPowerFlowManagerState, ConstructorDefaultsAndSettingsSentBeforeIt) {
  {
    House house(manager_house(step_house(0)));
    auto& m = house.manager();
    for (const Pid* pid : {&m.pid_surplus, &m.pid_surplus_net_only}) {
      EXPECT_EQ(pid->Kp, 0.05);
      EXPECT_EQ(pid->Ki, 0.0);
      EXPECT_EQ(pid->Kd, 0.0);
      EXPECT_EQ(pid->setpoint, 0.0);
      EXPECT_EQ(pid->output_limits(), std::make_pair(std::optional(-1000.0), std::optional(1000.0)));
    }
    EXPECT_EQ(m.alpha, 0.005);
    EXPECT_EQ(m._switching_dead_time, 60.0);
    EXPECT_FALSE(m.fully_managed_battery);
    EXPECT_THAT(m._priolist, IsEmpty());
  }
  {
    House house(manager_house(step_house(0)));
    // The two lists hold the same ids in opposite order, so the check below tells which of them is
    // taken: the second.
    send_priolists(house, {prio_entry("rod"), prio_entry("hp")}, {prio_entry("hp"), prio_entry("rod")});
    DevConfigPvSurplus settings;
    settings.pidKp = 0.2;
    settings.pidKi = 0.01;
    settings.pidKd = 0.3;
    settings.pidSetpoint = 50;
    settings.filterTimeConstant = 30;
    settings.postSwitchTimeout = 120;
    send_pv_surplus_settings(house, settings);
    BatteryConfiguration battery;
    battery.fullymanagableBattery = true;
    send_battery_settings(house, battery);

    auto& m = house.manager();
    EXPECT_THAT(prio_ids(m._priolist), ElementsAre("hp", "rod"));
    for (const Pid* pid : {&m.pid_surplus, &m.pid_surplus_net_only}) {
      EXPECT_EQ(pid->Kp, 0.2);
      EXPECT_EQ(pid->Ki, 0.01);
      EXPECT_EQ(pid->Kd, 0.3);
      EXPECT_EQ(pid->setpoint, 50.0);
      // The settings sent above carry no output limits, so these must survive the change of gains.
      EXPECT_EQ(pid->output_limits(), std::make_pair(std::optional(-1000.0), std::optional(1000.0)));
    }
    // This equals 1 - exp(-1.5 / 30), with the 30 from filterTimeConstant, so the weight of a new
    // sample shrinks as the time constant grows.
    EXPECT_NEAR(m.alpha, 0.0487706, 1e-7);
    EXPECT_EQ(m._switching_dead_time, 120.0);
    EXPECT_TRUE(m.fully_managed_battery);
  }
}

// The signals are shared through free functions, so a receiver left connected would still be
// called after cleanup. A second cleanup must change nothing, and a list sent afterwards must not
// arrive.
TEST(PrioPowerFlowManagerState, CleanupDisconnectsTheReceiversOnce) {
  House house(manager_house(step_house(0)));
  auto& m = house.manager();
  auto& lists = signals::pv_surplus_priolist_changed();
  auto& settings = signals::dev_config_pv_surplus_changed();
  auto& battery = signals::battery_config_changed();
  EXPECT_EQ(lists.receiver_count() + settings.receiver_count() + battery.receiver_count(), 3u);

  m.cleanup();
  m.cleanup();
  EXPECT_EQ(lists.receiver_count() + settings.receiver_count() + battery.receiver_count(), 0u);
  send_priolists(house, {"hp"});
  EXPECT_THAT(m._priolist, IsEmpty());
}

// A mean moves as mean * (1 - alpha) + alpha * value. With the default alpha of 0.005, hp goes
// from 0 to 10 and then to 10 * 0.995 + 10 = 19.95, and the net export of 1000 W starts with 5.
// The rod shows how the two maps differ: its 400 W enter the mean as 2, while surplus_now has 0.
TEST(PrioPowerFlowManagerMeasure, MeansStartAtZeroAndMoveByAlphaPerCycle) {
  House house(manager_house(step_house(-1000)));
  auto& hp = house.fake("hp");
  hp.available_power = 2000;
  auto& rod = house.fake("rod");
  rod.available_power = 400;
  rod.can_switch_down = false;
  send_priolists(house, {"hp", "rod"});
  auto& m = house.manager();

  house.step();
  EXPECT_DOUBLE_EQ(m.surplus_mean.at("hp"), 10.0);
  EXPECT_DOUBLE_EQ(m.surplus_mean.at("rod"), 2.0);
  EXPECT_DOUBLE_EQ(m.surplus_mean.at(NET_ID), 5.0);
  EXPECT_EQ(m.surplus_now.at("hp"), 2000.0);
  EXPECT_EQ(m.surplus_now.at("rod"), 0.0);  // cannot be switched down now
  EXPECT_EQ(m.surplus_now.at(NET_ID), 1000.0);

  house.advance(0.5);
  house.step();
  EXPECT_DOUBLE_EQ(m.surplus_mean.at("hp"), 10.0 * 0.995 + 10.0);
}

// Under a force that is not the manager's own, the offer is the lower of the battery's power and
// 0: 800 gives 0, and -300 stays -300.
TEST(PrioPowerFlowManagerMeasure, ABatteryHeldAtAForcedPowerOffersNoneOfItsCharge) {
  struct Case {
    const char* name;
    bool fully_managed;
    bool forced;
    double power;
    double offered;
  };
  const Case cases[] = {
      {"runs on its own: its charge", false, false, 800, 800},
      {"held at a forced power: none of its charge", false, true, 800, 0},
      {"held at a forced discharge: the discharge still counts", false, true, -300, -300},
      {"fully managed: the PV-surplus step's own force, its charge", true, true, 800, 800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto battery = testing::prio_battery("bat", 90, c.power);
    battery.states.emplace_back("enableForcePower", c.forced);
    auto things = step_house(-1000);
    things.push_back(battery);
    House house(manager_house(things, nlohmann::ordered_json{{"batteryThingId", "bat"}}));
    house.add<BatteryController>("bat", battery_controller_class());
    house.fake("hp");
    send_priolists(house, {"hp", "bat"});
    BatteryConfiguration config;
    config.fullymanagableBattery = c.fully_managed;
    send_battery_settings(house, config);
    auto& m = house.manager();
    // With alpha at 1 the mean equals the latest value, so the offered power can be read straight
    // from it.
    m.alpha = 1.0;
    // update_mean runs here without a full step, so the active list and the poll have to be done
    // by hand first.
    m.update_active_priolist();
    house.poll();
    m.update_mean();
    EXPECT_EQ(m.surplus_mean.at("bat"), c.offered);
  }
}

// With alpha 0.5 the first entry moves the mean from 0 to 1000 and the second to 1500. The sums
// count both entries too: the first shiftable call gets 2 * 1500 and 2 * 2000, the second only its
// own 1500 and 2000.
TEST(PrioPowerFlowManagerMeasure, RepeatedIdIsMeasuredAndOfferedTwice) {
  House house(manager_house(step_house(0)));
  house.fake("hp").available_power = 2000;
  send_priolists(house, {prio_entry("hp")}, {prio_entry("hp"), prio_entry("hp")});
  auto& m = house.manager();
  m.alpha = 0.5;

  house.step();
  EXPECT_THAT(m._active_priolist, ElementsAre("hp", "hp"));
  EXPECT_EQ(m.surplus_mean.at("hp"), 1500.0);  // two smoothing steps
  EXPECT_THAT(house.calls, ElementsAre("hp shiftable(3000, 4000)", "hp shiftable(1500, 2000)"));
}

// The steps run at 0, 0.5 and 60.5 s. The first and the last log each code, the middle one falls
// within the minute, hence the count of 2.
TEST(PrioPowerFlowManagerMeasure, ActiveIdOfAnotherKindLogsItsCodesAtOnceAndThenOnceAMinute) {
  auto things = step_house(-1000);
  things.push_back({DeviceKind::PV, "pv"});
  House house(manager_house(things));
  house.fake("pv");
  send_priolists(house, {"pv"});
  auto& m = house.manager();
  LogCapture log(testing::kPrioLogger);

  house.step();
  house.advance(0.5);
  house.step();
  house.advance(60);
  house.step();
  for (const auto& [code, text] : {std::pair{"0091", "Device with ID pv not found in device manager."},
                                   std::pair{"0090", "Device with ID pv not found in device manager."},
                                   std::pair{"0087", "Device with ID pv not found in device manager. Or not a "
                                                     "consumer device"}}) {
    EXPECT_EQ(log.count(prio_log_line(std::string("ERROR ESOLVANE") + code, text)), 2) << code;
  }
  EXPECT_FALSE(m.surplus_mean.contains("pv"));
  EXPECT_THAT(house.calls, IsEmpty());
}

// A lost meter does not stop the step. The 3000 W import read while disconnected is ignored: hp is
// offered the last connected export of 1000 plus its own 100, and the net mean stays at 1000.
TEST(PrioPowerFlowManagerFault, DisconnectedMeterFaultsEveryListedController) {
  House house(manager_house(step_house(-1000)));
  auto& hp = house.fake("hp");
  hp.available_power = 100;
  house.fake("rod").takes_part = false;  // listed, not active: faulted all the same
  send_priolists(house, {"hp", "rod", "cp"});  // cp has no controller
  auto& m = house.manager();
  m.alpha = 1.0;
  house.step();
  house.calls.clear();
  LogCapture log(testing::kPrioLogger);
  const std::string code95 =
      prio_log_line("ERROR ESOLVANE0095", "PrioPowerFlowManager: NTP is not connected. Cannot calculate solar excess.");

  house.set("ntp", "connected", false);
  house.set("ntp", "currentPower", 3000.0);
  house.advance(0.5);
  house.step();
  // Measured, faulted, the pass on the last connected net export, faulted again.
  EXPECT_THAT(house.calls,
              ElementsAre("hp fault()", "rod fault()", "hp shiftable(1100, 1100)", "hp fault()", "rod fault()"));
  // Logged when the fault starts, not for each time it is seen.
  EXPECT_EQ(log.count(code95), 1);
  EXPECT_EQ(m.surplus_mean.at(NET_ID), 1000.0);

  // In the dead time only the measurement's fault state remains.
  hp.shiftable_answers = {-1500};
  // This step takes the answer of -1500, which starts the dead time; the step after it is the one
  // checked.
  house.advance(0.5);
  house.step();
  house.calls.clear();
  log.clear();
  house.advance(0.5);
  house.step();
  EXPECT_THAT(house.calls, ElementsAre("hp fault()", "rod fault()"));
  EXPECT_EQ(log.count(code95), 0);
}

// The step catches the error and logs it once over two rounds, without a code, whereas a direct
// call of get_solar_excess still throws it.
TEST(PrioPowerFlowManagerFault, NoGridMeterIsLoggedOnceAndSkipsTheStep) {
  House house(manager_house({{DeviceKind::HeatPump, "hp"}, {DeviceKind::Battery, "bat"}}));
  house.fake("hp");
  send_priolists(house, {"hp"});
  auto& m = house.manager();
  LogCapture log(testing::kPrioLogger);

  house.step();
  house.advance(0.5);
  house.step();
  EXPECT_THAT(log.lines(), ElementsAre(prio_log_line("ERROR -", "No NTP defined")));
  EXPECT_THAT(house.calls, IsEmpty());
  EXPECT_THAT(m.surplus_mean, IsEmpty());
  EXPECT_THROW(m.get_solar_excess(), SolvaneError);
}

// hp is offered the 1000 W export plus the 500 W of the rod below it. Its negative answer reports
// a switch-off, and the step ends there, so the PID step does not act before the measurements have
// settled.
TEST(PrioPowerFlowManagerDeadTime, SwitchOffReportStartsTheDeadTimeWithoutAWalk) {
  House house(manager_house(step_house(-1000)));
  auto& hp = house.fake("hp");
  hp.shiftable_answers = {-1500};
  house.fake("rod").available_power = 500;
  send_priolists(house, {"hp", "rod"});
  auto& m = house.manager();
  m.alpha = 1.0;
  LogCapture log(testing::kPrioLogger);

  house.step();
  EXPECT_THAT(house.calls, ElementsAre("hp shiftable(1500, 1500)"));  // no switch-off asked of rod
  EXPECT_EQ(m._last_switching_time, house.fx.clock.monotonic());
  EXPECT_EQ(log.count(prio_log_line(
                "INFO -", "while handling shiftable loads, a load has switched, wait for next update to continue.")),
            1);

  // Only the measurements run; a line at 0, 10, ... seconds into it.
  const auto dead_line = [](const char* left) {
    return prio_log_line("DEBUG -", std::string("In switching dead time (1.0 min), skipping update for ") + left +
                                       " sec more to stabilize the system.");
  };
  house.calls.clear();
  log.clear();
  // The leaps land 0.5, 5, 10.5 and 15.5 s into the dead time. Only the first and the third write
  // a line, with 59.5 and 49.5 s left, since the others come less than 10 s after the line before.
  // The meter changes each time, so the mean of 1005 shows that the last measurement was taken.
  for (double leap : {0.5, 4.5, 5.5, 5.0}) {
    house.advance(leap);
    house.set("ntp", "currentPower", -1000.0 - leap);
    house.step();
  }
  EXPECT_THAT(log.lines(), ElementsAre(dead_line("59.5"), dead_line("49.5")));
  EXPECT_THAT(house.calls, IsEmpty());
  EXPECT_EQ(m.surplus_mean.at(NET_ID), 1005.0);

  // Elapsed time equal to the dead time: the step goes on.
  house.advance(44.5);
  // 15.5 + 44.5 makes 60 s. The prepared answer is used up, so hp no longer ends the step and the
  // rod gets 0.05 * 1005 = 50.25.
  house.step();
  EXPECT_THAT(house.calls, ElementsAre("hp shiftable(1505, 1505)", "rod accumulate(50.25, 0)"));
}

// A positive answer starts a dead time as well. By the wall clock the elapsed time would be -3570
// s at the first check and 3659.5 s at the second, where the step would go on too early; by
// monotonic time it is 30 s and 59.5 s.
TEST(PrioPowerFlowManagerDeadTime, WallClockStepsDoNotMoveIt) {
  House house(manager_house(step_house(-1000)));
  house.fake("hp").shiftable_answers = {2000};
  send_priolists(house, {"hp"});
  house.manager().alpha = 1.0;
  house.step();
  house.calls.clear();

  house.fx.clock.set_wall(house.fx.clock.now() - 3600);  // end of daylight saving time
  house.advance(30);
  house.step();
  house.fx.clock.set_wall(house.fx.clock.now() + 7200);
  house.advance(29.5);
  house.step();
  EXPECT_THAT(house.calls, IsEmpty());
  house.advance(0.5);
  house.step();
  EXPECT_THAT(house.calls, ElementsAre("hp shiftable(1000, 1000)"));
}

// The step is 0.05 times the excess, and its sign picks the direction: an import of 400 W gives
// -20 and asks the lowest priority first. Exporting 300 W with 800 W charging gives 0.05 * 1100 =
// 55, or 15 when the export counts alone. A forced discharge of 200 W leaves 0.05 * (300 - 200) =
// 5.
TEST(PrioPowerFlowManagerPid, StepGoesDownTheListOrUpItOrNowhere) {
  struct Case {
    const char* name;
    double grid;
    double battery;
    bool fully_managed;
    std::vector<std::string> calls;
    const char* held = "";  // a thing whose figures may not be decided on
    bool forced = false;    // the battery's enableForcePower reads true
  };
  const Case cases[] = {
      // Kp 0.05 on the first call; neither rod takes anything.
      {"export: from the top", -1000, 0, false, {"rod1 accumulate(50, 0)", "rod2 accumulate(50, 0)"}},
      {"import: from the bottom", 400, 0, false, {"rod2 accumulate(-20, 0)", "rod1 accumulate(-20, 0)"}},
      {"balanced: nothing to place", 0, 0, false, {}},
      {"charging counts unless fully managed", -300, 800, false,
       {"rod1 accumulate(55, 0)", "rod2 accumulate(55, 0)"}},
      {"fully managed: the export alone", -300, 800, true, {"rod1 accumulate(15, 0)", "rod2 accumulate(15, 0)"}},
      {"meter held: every target stays", -1000, 0, false, {}, "ntp"},
      {"battery held: the export alone", -300, 800, false, {"rod1 accumulate(15, 0)", "rod2 accumulate(15, 0)"},
       "bat"},
      {"a rod held: it takes no part", -1000, 0, false, {"rod2 accumulate(50, 0)"}, "rod1"},
      // It keeps to its forced power whatever the rods take: heating them from
      // its charge would draw that from the grid.
      {"charging at a forced power: the export alone", -300, 800, false,
       {"rod1 accumulate(15, 0)", "rod2 accumulate(15, 0)"}, "", true},
      {"discharging at a forced power: counts against the export", -300, -200, false,
       {"rod1 accumulate(5, 0)", "rod2 accumulate(5, 0)"}, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    House house(manager_house({{DeviceKind::EnergyMeter, "ntp", {{"currentPower", c.grid}}},
                               {DeviceKind::Battery, "bat", {{"currentPower", c.battery}, {"enableForcePower", c.forced}}},
                               {DeviceKind::HeatingRod, "rod1"},
                               {DeviceKind::HeatingRod, "rod2"}}));
    // Both rods hand the step back untouched, so the walk gets past the first one and the calls
    // show its order.
    for (const char* rod : {"rod1", "rod2"}) house.fake(rod).accumulate = [](double step, double) { return step; };
    send_priolists(house, {"rod1", "rod2"});
    BatteryConfiguration battery;
    battery.fullymanagableBattery = c.fully_managed;
    send_battery_settings(house, battery);
    // Only a case that names a thing makes its figures unusable, and it does so before the step
    // that has to notice.
    if (*c.held != '\0') house.device<BaseDevice>(c.held).set_figures_usable(false);
    house.step();
    EXPECT_EQ(house.calls, c.calls);
  }
}

// An infinite set-point makes the Pid return no value. The step must log that and leave the rod
// alone, rather than pass something non-finite on to it.
TEST(PrioPowerFlowManagerPid, NoOutputIsLoggedAndNothingIsPlaced) {
  House house(manager_house(step_house(-1000)));
  house.fake("rod");
  send_priolists(house, {"rod"});
  DevConfigPvSurplus settings;
  settings.pidSetpoint = std::numeric_limits<double>::infinity();
  send_pv_surplus_settings(house, settings);
  LogCapture log(testing::kPrioLogger);
  house.step();
  EXPECT_EQ(log.count(prio_log_line("ERROR ESOLVANE0086", "PrioPowerFlowManager: control_power is None!")), 1);
  EXPECT_THAT(house.calls, IsEmpty());
}

}  // namespace
}  // namespace solvane

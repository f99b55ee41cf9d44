// The PID step's walk over the continuously controlled consumers and the
// battery ordering.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "solvane/controllers/battery_controller.hpp"
#include "solvane/power_flow_manager/prio_power_flow_manager.hpp"
#include "support/log_capture.hpp"
#include "support/house.hpp"

namespace solvane {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::House;
using testing::manager_house;
using testing::prio_log_line;
using testing::Thing;

// The second argument of accumulate is the present draw of the entries further down that may be
// stolen from. For r1 that is cp 200 + bat 300 + r2 800 = 1300, for cp it is 300 + 800 = 1100, and
// r2 at the end gets 0. The 100 of hp and the 400 of sw are left out.
TEST(PrioControllablePass, OnlyChargePointsAndHeatingRodsTakeTheStepAndStealFromBelow) {
  House house(manager_house({{DeviceKind::HeatingRod, "r1"},
                             {DeviceKind::HeatPump, "hp"},
                             {DeviceKind::ChargePoint, "cp"},
                             {DeviceKind::Battery, "bat"},
                             {DeviceKind::Switch, "sw"},
                             {DeviceKind::HeatingRod, "r2"}}));
  for (const char* id : {"r1", "hp", "cp", "bat", "sw", "r2"}) {
    // The return value is what is left of the step, so handing it back unchanged passes the full
    // 100 W on to the next entry.
    house.fake(id).accumulate = [](double step, double) { return step; };
  }
  auto& m = house.manager();
  house.poll();
  m.surplus_now = {{"r1", 50}, {"hp", 100}, {"cp", 200}, {"bat", 300}, {"sw", 400}, {"r2", 800}};

  const double left = m._prio_distribute_controllable_power({"r1", "hp", "cp", "bat", "sw", "r2"}, 100, 0);
  // What charge points, heating rods and batteries below draw now; heat pumps
  // and switches neither take the step nor count.
  EXPECT_THAT(house.calls,
              ElementsAre("r1 accumulate(100, 1300)", "cp accumulate(100, 1100)", "r2 accumulate(100, 0)"));
  EXPECT_EQ(left, 100.0);
  house.calls.clear();
  // With nobody to take it, the whole step comes back.
  EXPECT_EQ(m._prio_distribute_controllable_power({}, 100, 0), 100.0);
  EXPECT_THAT(house.calls, IsEmpty());
}

// The stop test is lopsided at zero. A positive step ends the walk once nothing is left, whereas a
// negative one ends it only when the remainder rises above 0, so a remainder of exactly 0 still
// reaches r2.
TEST(PrioControllablePass, WalkEndsWhenTheStepChangesSign) {
  struct Case {
    const char* name;
    double step;
    double first_leaves;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"positive step used up", 300, 0, {"r1 accumulate(300, 0)"}},
      {"positive step left", 300, 120, {"r1 accumulate(300, 0)", "r2 accumulate(120, 0)"}},
      {"negative step used up exactly: goes on with 0", -300, 0, {"r1 accumulate(-300, 0)", "r2 accumulate(0, 0)"}},
      {"negative step overshot", -300, 50, {"r1 accumulate(-300, 0)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    House house(manager_house({{DeviceKind::HeatingRod, "r1"}, {DeviceKind::HeatingRod, "r2"}}));
    house.fake("r1").accumulate = [&c](double, double) { return c.first_leaves; };
    house.fake("r2").accumulate = [](double step, double) { return step; };
    house.poll();
    house.manager()._prio_distribute_controllable_power({"r1", "r2"}, c.step, 0);
    EXPECT_EQ(house.calls, c.calls);
  }
}

// Three ways to be unusable: ghost is not a device of the house, bare has no controller, and pv
// has one but is no consumer. None of them uses up any of the step, so r1 still gets the full 300.
TEST(PrioControllablePass, UnusableEntriesAreSkippedWithCode87) {
  House house(
      manager_house({{DeviceKind::HeatingRod, "r1"}, {DeviceKind::HeatingRod, "bare"}, {DeviceKind::PV, "pv"}}));
  house.fake("r1");
  house.fake("pv");
  house.poll();
  LogCapture log(testing::kPrioLogger);
  house.manager()._prio_distribute_controllable_power({"ghost", "bare", "pv", "r1"}, 300, 0);
  EXPECT_THAT(house.calls, ElementsAre("r1 accumulate(300, 0)"));
  for (const char* id : {"ghost", "bare", "pv"}) {
    EXPECT_EQ(log.count(prio_log_line("ERROR ESOLVANE0087", std::string("Device with ID ") + id +
                                                                " not found in device manager. Or not a consumer device")),
              1)
        << id;
  }
}

// Batteries of 3 kW with batteryPowerRateLimit 50 W and batteryPowerMargin
// 100 W: a battery at 0 W keeps 100 W of the step in reserve.
nlohmann::ordered_json prio_battery_config(const std::vector<int>& thresholds) {
  // Only bat1 is named here, though some cases add a bat2. The thresholds are handed out along the
  // walk, as the cases with two batteries show.
  return {{"batteryThingId", "bat1"},
          {"targetSocPvSurplus", thresholds},
          {"batteryPowerRateLimit", 50.0},
          {"batteryPowerMargin", 100.0}};
}

// step is what the walk starts with, net_step what it falls back to when a battery holds back its
// reserve. An empty calls list means that the walk ended before the rod.
struct SelfManagedCase {
  const char* name;
  std::vector<int> thresholds;
  std::vector<int> levels;  // bat1, bat2, ... first in the walk
  double step;
  double net_step;
  std::vector<std::string> calls;
  bool forced = false;  // bat1's enableForcePower reads true
};

// A battery below its threshold replaces the running step by net_step less its 100 W reserve: 400
// becomes 150 - 100 = 50. One at its threshold or above leaves the 400 alone. With thresholds 80
// and 95, bat1 at 90 passes the first, then bat2 at 85 is held against 95 and counts as below.
// With the single threshold 80 both pass, and the rod is offered 400.
TEST(PrioControllablePass, SelfManagedBatteriesBelowTheirSocLeaveTheNetStepLessTheirReserve) {
  const SelfManagedCase cases[] = {
      {"below: the rest starts from the net step less the reserve", {80}, {50}, 400, 150,
       {"rod accumulate(50, 0)"}},
      {"below, and the net step turns negative: the stop test after the heat pump ends it", {80}, {50}, 400, -200,
       {}},
      {"at its SoC: step unchanged, the next battery asked the next threshold", {80, 95}, {90, 85}, 400, 150,
       {"rod accumulate(50, 0)"}},
      {"two batteries on one threshold: both at it", {80}, {90, 85}, 400, 150,
       {"rod accumulate(400, 0)"}},
      {"negative step: batteries get nothing", {80}, {50}, -300, -300, {"rod accumulate(-300, 0)"}},
      {"at its SoC but held at a forced power: as below it", {80}, {90}, 400, 150, {"rod accumulate(50, 0)"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Thing> things{{DeviceKind::HeatPump, "hp"}, {DeviceKind::HeatingRod, "rod"}};
    std::vector<std::string> walk;
    for (std::size_t i = 0; i < c.levels.size(); ++i) {
      const std::string id = "bat" + std::to_string(i + 1);
      things.push_back(testing::prio_battery(id, c.levels[i]));
      // The state has to be on the thing before manager_house takes the list below.
      if (c.forced && i == 0) things.back().states.emplace_back("enableForcePower", true);
      walk.push_back(id);
    }
    walk.push_back("hp");
    walk.push_back("rod");
    House house(manager_house(things, prio_battery_config(c.thresholds)));
    // The batteries get real controllers, because the outcome depends on their SoC, power and
    // configured reserve; the heat pump and the rod need only record calls.
    for (std::size_t i = 0; i < c.levels.size(); ++i)
      house.add<BatteryController>("bat" + std::to_string(i + 1), battery_controller_class());
    house.fake("hp");
    house.fake("rod").accumulate = [](double step, double) { return step; };
    house.poll();
    house.manager()._prio_distribute_controllable_power(walk, c.step, c.net_step);
    EXPECT_EQ(house.calls, c.calls);
  }
}

// The step is added to the battery's target, power_device_surplus: first 300, then 300 - 200 =
// 100. The first walk ends at the battery because nothing is left, so the rod is not called, and
// the rod's 70 W does not raise the target. In the second walk the rod hands the -200 on and the
// battery takes all of it.
TEST(PrioControllablePass, FullyManagedBatteryTakesTheStepBothWays) {
  House house(
      manager_house({testing::prio_battery("bat1", 50), {DeviceKind::HeatingRod, "rod"}}, prio_battery_config({80})));
  auto& battery = house.add<BatteryController>("bat1", battery_controller_class());
  house.fake("rod").accumulate = [](double step, double) { return step; };
  house.poll();
  auto& m = house.manager();
  m.fully_managed_battery = true;
  m.surplus_now = {{"rod", 70}};

  EXPECT_EQ(m._prio_distribute_controllable_power({"bat1", "rod"}, 300, 0), 0.0);
  EXPECT_EQ(battery.power_device_surplus, 300.0);
  EXPECT_EQ(m._prio_distribute_controllable_power({"rod", "bat1"}, -200, 0), 0.0);
  EXPECT_EQ(battery.power_device_surplus, 100.0);
  EXPECT_THAT(house.calls, ElementsAre("rod accumulate(-200, 0)"));
}

struct OrderCase {
  const char* name;
  bool fully_managed;
  // W, positive exporting, the reverse of the meter's sign; 0 does not count as exporting.
  double net_power;
  std::vector<testing::Thing> batteries;
  std::vector<int> thresholds;
  std::vector<std::string> walk;  // r1, then the batteries, then r2
  std::vector<std::string> expected;
};

// A charge of exactly 50 W is not yet beyond the rate limit of 50 W, while 800 W is. In the last
// case bat1 stays in the middle, so bat2 at 85 is tested against 80 again and goes to the end;
// against 95 it would count as below its SoC.
TEST(PrioControllablePass, FullyManagedBatteriesMoveToTheFrontOrTheEnd) {
  using testing::prio_battery;
  const OrderCase cases[] = {
      {"not fully managed: the list as it is", false, 0, {prio_battery("bat1", 90, 50)}, {80},
       {"r1", "bat1", "r2"}, {"r1", "bat1", "r2"}},
      {"importing, power at the rate limit: front", true, 0, {prio_battery("bat1", 50, 50)}, {80},
       {"r1", "bat1", "r2"}, {"bat1", "r1", "r2"}},
      {"charging beyond the rate limit at its SoC: end", true, 0, {prio_battery("bat1", 90, 800)}, {80},
       {"r1", "bat1", "r2"}, {"r1", "r2", "bat1"}},
      {"exporting, idle at its SoC: end", true, 500, {prio_battery("bat1", 90, 0)}, {80}, {"r1", "bat1", "r2"},
       {"r1", "r2", "bat1"}},
      {"exporting, discharging at its SoC: middle", true, 500, {prio_battery("bat1", 90, -300)}, {80},
       {"r1", "bat1", "r2"}, {"r1", "bat1", "r2"}},
      {"a battery left in the middle does not advance the threshold", true, 500,
       {prio_battery("bat1", 90, -300), prio_battery("bat2", 85, 0)}, {80, 95}, {"r1", "bat1", "bat2", "r2"},
       {"r1", "bat1", "r2", "bat2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<testing::Thing> things{{DeviceKind::HeatingRod, "r1"}, {DeviceKind::HeatingRod, "r2"}};
    things.insert(things.end(), c.batteries.begin(), c.batteries.end());
    House house(manager_house(things, prio_battery_config(c.thresholds)));
    for (const auto& battery : c.batteries) house.add<BatteryController>(battery.id, battery_controller_class());
    house.fake("r1");
    house.fake("r2");
    send_priolists(house, c.walk);
    auto& m = house.manager();
    m.fully_managed_battery = c.fully_managed;
    house.poll();
    // The method under test is given only the net power, so the list it orders must already be in
    // the manager. This call builds it from the lists sent above.
    m.update_active_priolist();
    EXPECT_EQ(m._get_battery_checked_priolist(c.net_power), c.expected);
  }
}

}  // namespace
}  // namespace solvane

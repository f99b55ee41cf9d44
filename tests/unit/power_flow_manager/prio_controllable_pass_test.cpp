// The PID step's walk over the continuously controlled consumers and the
// battery ordering.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "solvane/power_flow_manager/prio_power_flow_manager.hpp"
#include "support/log_capture.hpp"
#include "support/prio_house.hpp"

namespace solvane {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::PrioHouse;
using testing::prio_log_line;

TEST(PrioControllablePass, OnlyChargePointsAndHeatingRodsTakeTheStepAndStealFromBelow) {
  PrioHouse house({{DeviceKind::HeatingRod, "r1"},
                   {DeviceKind::HeatPump, "hp"},
                   {DeviceKind::ChargePoint, "cp"},
                   {DeviceKind::Battery, "bat"},
                   {DeviceKind::Switch, "sw"},
                   {DeviceKind::HeatingRod, "r2"}});
  for (const char* id : {"r1", "hp", "cp", "bat", "sw", "r2"}) {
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
  EXPECT_EQ(m._prio_distribute_controllable_power({}, 100, 0), 100.0);
  EXPECT_THAT(house.calls, IsEmpty());
}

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
    PrioHouse house({{DeviceKind::HeatingRod, "r1"}, {DeviceKind::HeatingRod, "r2"}});
    house.fake("r1").accumulate = [&c](double, double) { return c.first_leaves; };
    house.fake("r2").accumulate = [](double step, double) { return step; };
    house.poll();
    house.manager()._prio_distribute_controllable_power({"r1", "r2"}, c.step, 0);
    EXPECT_EQ(house.calls, c.calls);
  }
}

TEST(PrioControllablePass, UnusableEntriesAreSkippedWithCode87) {
  PrioHouse house({{DeviceKind::HeatingRod, "r1"}, {DeviceKind::HeatingRod, "bare"}, {DeviceKind::PV, "pv"}});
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

}  // namespace
}  // namespace solvane

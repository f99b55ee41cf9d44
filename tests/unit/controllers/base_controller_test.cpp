// The controller contract: the PV-surplus step, the minimum on-time, the
// defaults the kinds replace, identity and the device's back link.
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "solvane/controllers/base_controller.hpp"
#include "solvane/devices/devices.hpp"
#include "support/ems_fixture.hpp"
#include "support/log_capture.hpp"

namespace solvane {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::EmsFixture;
using testing::FakeController;
using testing::LogCapture;

// The smallest class that can be built on BaseController. It overrides just the two methods below,
// so what the tests see through it otherwise is the behaviour of the base itself.
class ContractBase : public BaseController {
 public:
  using BaseController::BaseController;
  ControllerReach reach() const override { return {{&device()}, {}}; }
  void apply_grid_limit() override {}
};

class BaseControllerTest : public ::testing::Test {
 protected:
  // Only the rod has a measured power. The tests of available_power_for_system() rely on its 250 W
  // and on the heat pump having none.
  BaseControllerTest()
      : fx({{DeviceKind::HeatingRod, "rod", {{"currentPower", 250.0}}},
            {DeviceKind::Switch, "sw", {}},
            {DeviceKind::HeatPump, "hp", {}}}) {
    fx.build();
    fx.register_things();
    // The states of the things reach the devices with this poll; the rod's 250 W are read from
    // there.
    fx.ems().device_manager->update_devices();
  }

  // Building a controller also points the device's link at it, so a second one for the same thing
  // takes the link from the first. The caller owns the result, which must not outlive the
  // fixture's EMS.
  std::unique_ptr<FakeController> controller_for(const std::string& thing_id) {
    return std::make_unique<FakeController>(*fx.ems().device_manager->get_device_by_id(thing_id), fx.ems(), fx.parts);
  }

  EmsFixture fx;
};

// The fields from target to steal go in. new_target is power_device_surplus after the call, and
// result is the part of the request that was not used; it is negative when the controller took
// more than was offered.
struct DeltaCase {
  const char* name;
  double target;
  double measured;
  double min_power;
  double max_power;
  double delta;
  double steal;
  double new_target;
  double result;
};

TEST_F(BaseControllerTest, AccumulatePowerDeltaMovesTheTargetWithinBoundsAndGap) {
  // In the plain case 500 + 100 gives 600 with nothing left over. When 150 W may be stolen, a
  // request of 10 W moves 500 to 660 and returns -150. A decrease of 1000 W from 800 W stops at 0
  // and returns the -200 W that did not fit. A target of 1600 W at a measured 500 W is first cut
  // to 1500 W, and that cut is not added to the 300 W returned.
  const DeltaCase cases[] = {
      {"plain increase", 500, 400, 0, 3000, 100, 0, 600, 0},
      {"target too far ahead is pulled back", 1600, 500, 0, 3000, 300, 0, 1500, 300},
      {"at the maximum", 3000, 3000, 0, 3000, 50, 0, 3000, 50},
      {"above a fallen maximum", 3200, 3200, 0, 3000, 50, 0, 3000, 50},
      {"near the set-point takes what it may steal", 500, 500, 0, 3000, 10, 150, 660, -150},
      {"steal capped at 200", 500, 500, 0, 3000, 10, 500, 710, -200},
      {"nothing to steal", 500, 500, 0, 3000, 10, -100, 510, 0},
      {"20 W is not near the set-point", 500, 500, 0, 3000, 20, 150, 520, 0},
      {"zero request steals", 500, 500, 0, 3000, 0, 150, 650, -150},
      {"steal stops at the maximum", 2950, 2950, 0, 3000, 10, 150, 3000, -40},
      {"target far below what it draws stays", 200, 1500, 0, 3000, -300, 0, 200, -300},
      {"decrease down to the minimum", 800, 900, 0, 3000, -1000, 0, 0, -200},
      {"below the minimum is raised to it", -100, 0, 0, 3000, -50, 0, 0, -150},
      {"minimum above maximum keeps the maximum", 300, 300, 500, 300, -50, 0, 300, -50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new controller for each case keeps the target of one case out of the next.
    auto controller = controller_for("rod");
    controller->power_device_surplus = c.target;
    controller->current_power_w = c.measured;
    controller->min_power_w = c.min_power;
    controller->max_power_w = c.max_power;
    EXPECT_DOUBLE_EQ(controller->accumulate_power_delta(c.delta, c.steal), c.result);
    EXPECT_DOUBLE_EQ(controller->power_device_surplus, c.new_target);
  }
}

TEST_F(BaseControllerTest, ADisabledControllerAppliesNothing) {
  auto controller = controller_for("rod");
  controller->power_device_surplus = 700;
  controller->disable();
  // The whole request comes back unused, so the caller still has all 500 W to give to others.
  EXPECT_EQ(controller->accumulate_power_delta(500, 0), 500);
  EXPECT_EQ(controller->power_device_surplus, 700);
}

TEST_F(BaseControllerTest, TheBaseLeavesPowersAndHooksToTheKinds) {
  ContractBase base(*fx.ems().device_manager->get_device_by_id("rod"), fx.ems());
  EXPECT_THROW(base.max_power(), NotImplementedError);
  EXPECT_THROW(base.min_power(), NotImplementedError);
  EXPECT_THROW(base.current_power(), NotImplementedError);
  EXPECT_THROW(base.is_pv_optimization_enabled(), NotImplementedError);
  EXPECT_THROW(base.handle_shiftable_power_request(1, 1), NotImplementedError);
  EXPECT_THROW(base.set_device_pv_surplus_fault_state(), NotImplementedError);
  // Fails before it writes anything.
  EXPECT_THROW(base.accumulate_power_delta(100, 0), NotImplementedError);
  // The missing power methods make the call throw, and the target must not be half changed by
  // then.
  EXPECT_EQ(base.power_device_surplus, 0);
  EXPECT_FALSE(base.is_optimization_enabled());
  EXPECT_TRUE(base.request_switch_off());
  EXPECT_EQ(base.lpc_power_limit(), std::nullopt);
  // This is the power measured by the device. The controller's own current_power() is not
  // involved, as it throws for this class.
  EXPECT_EQ(base.available_power_for_system(), 250.0);
  EXPECT_EQ(base.get_logger().name(), "solvane.controllers.base_controller.ContractBase");
}

TEST_F(BaseControllerTest, AvailablePowerNeedsAMeasuredPower) {
  // This heat pump reports no currentPower.
  ContractBase base(*fx.ems().device_manager->get_device_by_id("hp"), fx.ems());
  // A missing measurement is an error and is not taken as 0 W.
  EXPECT_THROW(base.available_power_for_system(), LookupError);
}

TEST_F(BaseControllerTest, SwitchingDownWaitsForTheMinimumOnTime) {
  LogCapture log("solvane.controllers.base_controller");
  auto controller = controller_for("rod");
  const std::string passed = "INFO - solvane.controllers.base_controller.FakeController "
                             "Device can be switched down (minimum on duration passed)";
  EXPECT_TRUE(controller->device_can_be_switched_down());
  // Asking again gives the same answer but no second line: the message marks the change to being
  // allowed, not each query.
  EXPECT_TRUE(controller->device_can_be_switched_down());
  EXPECT_THAT(log.lines(), ElementsAre(passed));

  log.clear();
  // Switched 5 s ago with a minimum of 60 s, so 55 s are left. The advances below leave 50.3 s and
  // then 0.3 s, and the last second takes the time past the minimum.
  controller->last_switch_time = fx.clock.now() - 5;
  controller->duration_min_after_turn_on = 60;
  EXPECT_FALSE(controller->device_can_be_switched_down());  // 55 s left: quiet
  EXPECT_THAT(log.lines(), IsEmpty());
  fx.clock.advance(4.7);  // 50.3 s left
  EXPECT_FALSE(controller->device_can_be_switched_down());
  fx.clock.advance(50);  // 0.3 s left
  EXPECT_FALSE(controller->device_can_be_switched_down());
  fx.clock.advance(1);
  EXPECT_TRUE(controller->device_can_be_switched_down());
  EXPECT_TRUE(controller->device_can_be_switched_down());
  const std::string blocked = "DEBUG - solvane.controllers.base_controller.FakeController "
                              "Switchoff blocked by minimum on duration. Time left: ";
  // Of the three refusals only those at 50.3 s and 0.3 s leave a line, and the two permissions
  // that follow share one.
  EXPECT_THAT(log.lines(), ElementsAre(blocked + "50.3 seconds", blocked + "0.3 seconds", passed));
}

TEST_F(BaseControllerTest, EnableAndDisableSetTheirEdgeFlagsEveryTime) {
  LogCapture log("solvane.controllers.base_controller");
  auto controller = controller_for("rod");
  controller->disable();
  // The repeated call is deliberate: it logs again and sets was_disabled again although the
  // controller is disabled already.
  controller->disable();
  EXPECT_FALSE(controller->enabled);
  EXPECT_TRUE(controller->was_disabled);
  controller->enable();
  EXPECT_TRUE(controller->enabled);
  EXPECT_TRUE(controller->was_enabled);
  const std::string prefix = "DEBUG - solvane.controllers.base_controller.FakeController ";
  EXPECT_THAT(log.lines(), ElementsAre(prefix + "Disabling FakeController", prefix + "Disabling FakeController",
                                       prefix + "Enabling FakeController"));
}

TEST_F(BaseControllerTest, IdentityIsTheClassAndTheThingIdAndTheDeviceLinkFollowsTheController) {
  auto rod = fx.ems().device_manager->get_device_by_id("rod");
  // A separate device object with the same thing id, not known to the device manager. Equality
  // therefore has to come from the id and not from the address of the device, and the controllers
  // built on the twin leave the rod's link alone.
  auto twin = make_device(DeviceKind::HeatingRod, "rod");
  auto first = controller_for("rod");
  FakeController same(*twin, fx.ems(), fx.parts);
  ContractBase other_class(*twin, fx.ems());
  EXPECT_TRUE(*first == same);
  EXPECT_EQ(first->hash(), same.hash());
  EXPECT_FALSE(*first == other_class);

  EXPECT_EQ(rod->controller, first.get());
  {
    // The inner block ends the life of this controller before the link is checked again.
    FakeController later(*rod, fx.ems(), fx.parts);
    EXPECT_EQ(rod->controller, &later);
  }
  // The later one took the link over and cleared it when it went.
  EXPECT_EQ(rod->controller, nullptr);
  // The link is put back by hand, because the first controller lost it to the later one and its
  // destructor must be seen to clear a link that points to itself.
  rod->controller = first.get();
  first.reset();
  EXPECT_EQ(rod->controller, nullptr);
}

TEST_F(BaseControllerTest, AControllerClassRefusesADeviceOfAnotherKind) {
  const auto cls = controller_class<ContractBase, HeatingRod>("ContractBase");
  auto sw = fx.ems().device_manager->get_device_by_id("sw");
  // The error is caught by hand because its text is compared as well as its type; FAIL() reports
  // the case in which nothing is thrown.
  try {
    cls.make(*sw, fx.ems());
    FAIL() << "no error";
  } catch (const TypeError& error) {
    EXPECT_STREQ(error.what(), "Device is not of class HeatingRod.");
  }
  // The same class object accepts a device of the right kind, which shows that the refusal above
  // came from the kind of the device.
  auto built = cls.make(*fx.ems().device_manager->get_device_by_id("rod"), fx.ems());
  EXPECT_EQ(built->class_name(), "ContractBase");
}

}  // namespace
}  // namespace solvane

// The battery controller's bounds, predicates, hooks of the PV-surplus
// distribution, and what enabling, disabling and cleanup write.
#include "solvane/controllers/battery_controller.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "solvane/devices/devices.hpp"
#include "solvane/foundation/errors.hpp"
#include "support/house.hpp"
#include "support/log_capture.hpp"

namespace solvane::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Json = nlohmann::ordered_json;

const char* const kBatteryLogger = "solvane.controllers.base_controller.BatteryController";

TEST(BatteryControllerTest, BoundsTaperNearMaxSocAndMinSocOnlyForAFullyManagedBattery) {
  struct Case {
    const char* what;
    std::vector<std::string> interfaces;
    bool flag;
    int taper;
    // State of charge in %, then the charging bound and the discharging bound in W; discharging is
    // negative.
    std::vector<std::tuple<int, double, double>> soc_max_min;
  };
  // The limits are 95 % and 5 %, the taper 10 points wide. At 90 % half of it is left: (95 - 90) /
  // 10 * 5000 = 2500 W; at 10 % discharging halves likewise to -2500 W. Beyond a limit the bound
  // stays 0 and does not change sign, as at 97 % and 3 %. A taper of 0 must not lead to a
  // division: 94 % still allows 5000 W, 95 % none.
  const std::vector<Case> cases = {
      {"fully managed",
       {"fullymanagedbattery"},
       true,
       10,
       {{85, 5000, -5000}, {90, 2500, -5000}, {95, 0, -5000}, {97, 0, -5000},
        {15, 5000, -5000}, {10, 5000, -2500}, {5, 5000, 0}, {3, 5000, 0}}},
      {"interface without flag", {"fullymanagedbattery"}, false, 10, {{90, 5000, -5000}, {3, 5000, -5000}}},
      {"flag without interface", {}, true, 10, {{90, 5000, -5000}, {97, 5000, -5000}}},
      {"no taper", {"fullymanagedbattery"}, true, 0, {{94, 5000, -5000}, {95, 0, -5000}, {5, 5000, 0}, {6, 5000, -5000}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    House h(battery_house(c.interfaces, {{"fullymanagableBattery", c.flag}, {"taperSoC", c.taper}}));
    battery_build(h, {});
    for (const auto& [soc, max, min] : c.soc_max_min) {
      SCOPED_TRACE(soc);
      h.set("bat", "batteryLevel", soc, 0, 100);
      // States reach the controller through this poll; without it the bounds would be those of the
      // previous level.
      h.fx.ems().device_manager->update_devices();
      EXPECT_DOUBLE_EQ(h.unit<BatteryController>().max_power(), max);
      EXPECT_DOUBLE_EQ(h.unit<BatteryController>().min_power(), min);
    }
  }
}

TEST(BatteryControllerTest, PrioSocReachedLogsOnceAtEachRise) {
  House h(battery_house({}));
  battery_build(h, {});
  LogCapture log(kBatteryLogger);
  std::vector<bool> answers;
  // Two rises with a fall between them. 81 follows 80 without leaving the reached state, so it
  // must log nothing; 79 rearms the message for the second 80.
  for (int soc : {79, 80, 81, 79, 80}) {
    h.set("bat", "batteryLevel", soc, 0, 100);
    h.fx.ems().device_manager->update_devices();
    answers.push_back(h.unit<BatteryController>().prio_soc_reached(0));
  }
  EXPECT_THAT(answers, ElementsAre(false, true, true, false, true));
  const std::string reached = "INFO - " + std::string(kBatteryLogger) +
                              " Battery has reached the priority SoC threshold of 80%. Current SoC: 80%";
  EXPECT_THAT(log.lines(), ElementsAre(reached, reached));
}

TEST(BatteryControllerTest, PrioSocReachedTakesEightyForAnEmptyListAndTheLastEntryBeyondIt) {
  struct Case {
    Json targets;
    int index;
    int soc;
    bool reached;
  };
  // With {60, 90}, index 5 falls back to the last entry, so 85 % is not enough and 90 % is, while
  // index 0 takes 60. An empty list has no last entry to fall back to and stands for 80. Reaching
  // the value exactly counts.
  const std::vector<Case> cases = {
      {Json::array(), 0, 79, false}, {Json::array(), 0, 80, true},      {Json::array({60, 90}), 1, 85, false},
      {Json::array({60, 90}), 5, 85, false}, {Json::array({60, 90}), 5, 90, true}, {Json::array({60, 90}), 0, 60, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.targets.dump() + " #" + std::to_string(c.index) + " at " + std::to_string(c.soc));
    House h(battery_house({}, {{"targetSocPvSurplus", c.targets}}));
    battery_build(h, {});
    h.set("bat", "batteryLevel", c.soc, 0, 100);
    h.fx.ems().device_manager->update_devices();
    EXPECT_EQ(h.unit<BatteryController>().prio_soc_reached(c.index), c.reached);
  }
}

TEST(BatteryControllerTest, PreserveBatteryControlMarginKeepsBackTheHeadroomUpToTheMargin) {
  House h(battery_house({}));
  battery_build(h, {});
  // The 1000 W offered shrinks by 100 W at 3000 W of charging, by 50 W at 4900 W and by nothing at
  // the 5000 W bound, where no room is left to keep free.
  for (const auto& [charging, expected] : std::vector<std::pair<double, double>>{{3000, 900}, {4900, 950}, {5000, 1000}}) {
    SCOPED_TRACE(charging);
    h.set("bat", "currentPower", charging);
    h.fx.ems().device_manager->update_devices();
    EXPECT_DOUBLE_EQ(h.unit<BatteryController>().preserve_battery_control_margin(1000), expected);
  }
}

TEST(BatteryControllerTest, OptimizationIsOnByDynamicChargingAvoidZeroFeedInOrTheFullyManagedFlag) {
  struct Case {
    const char* what;
    std::vector<std::string> interfaces;
    Json config;
    std::vector<std::string> use_cases;
    bool enabled;
  };
  // Dynamic charging needs the controllable interface, the configuration switch and the use case
  // together; three rows each leave out one of them. The other two ways count on their
  // configuration flag alone, so an enabled answer does not mean that the battery can be
  // controlled.
  const std::vector<Case> cases = {
      {"flag alone, not controllable", {}, {{"fullymanagableBattery", true}}, {}, true},
      {"nothing", {"controllablebattery"}, Json::object(), {"HemsUseCaseDynamicEPricing"}, false},
      {"dynamic charging",
       {"controllablebattery"},
       {{"optimizationEnabled", true}},
       {"HemsUseCaseDynamicEPricing"},
       true},
      {"dynamic charging without the use case", {"controllablebattery"}, {{"optimizationEnabled", true}}, {}, false},
      {"dynamic charging, not controllable", {}, {{"optimizationEnabled", true}}, {"HemsUseCaseDynamicEPricing"}, false},
      {"avoid zero feed-in", {}, {{"avoidZeroFeedInEnabled", true}}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    House h(battery_house(c.interfaces, c.config));
    battery_build(h, c.use_cases);
    EXPECT_EQ(h.unit<BatteryController>().is_optimization_enabled(), c.enabled);
  }
}

TEST(BatteryControllerTest, DisableResetsTheActiveFlagOnlyWhenTheConfigurationHoldsAnotherValue) {
  for (const bool active : {false, true}) {
    SCOPED_TRACE(active);
    House h(battery_house({}, {{"avoidZeroFeedInActive", active}}));
    battery_build(h, {});
    h.unit<BatteryController>().disable();
    h.unit<BatteryController>().disable();  // the cache still shows the old value
    if (active) {
      // One write for two calls: disable has to remember that it has reset the flag, since the
      // configuration it compares with is not refreshed in between.
      ASSERT_EQ(h.battery_config_writes().size(), 1u);
      EXPECT_EQ(h.battery_config_writes()[0]["avoidZeroFeedInActive"], false);
    } else {
      EXPECT_THAT(h.battery_config_writes(), IsEmpty());
    }
    EXPECT_FALSE(h.unit<BatteryController>().enabled);
    EXPECT_TRUE(h.unit<BatteryController>().was_disabled);
  }
}

TEST(BatteryControllerTest, CleanupReleasesTheBatteryKeepsTheUsersSwitchAndIsDoneOnce) {
  House h(battery_house({"controllablebattery", "limitableconsumer"},
                        {{"avoidZeroFeedInEnabled", true}, {"avoidZeroFeedInActive", true}}));
  battery_build(h, {});
  h.set("bat", "enableForcePower", true);
  // The last two numbers are the range of the state; its maximum is what cleanup raises the limit
  // to.
  h.set("bat", "powerLimitConsumer", 1200.0, 0.0, 5000.0);
  h.set("bat", "activateLpc", true);
  h.fx.ems().device_manager->update_devices();
  // Actions and configuration writes are counted from here, so the setup does not show up below.
  h.mark();

  h.unit<BatteryController>().cleanup();
  // Force power goes first, and the limit is opened to 5000 W before it is switched off;
  // ElementsAre pins this order.
  EXPECT_THAT(h.actions(), ElementsAre(Action{"bat", "enableForcePower", false}, Action{"bat", "powerLimitConsumer", 5000.0},
                                       Action{"bat", "activateLpc", false}));
  ASSERT_EQ(h.battery_config_writes().size(), 1u);
  EXPECT_EQ(h.battery_config()["avoidZeroFeedInActive"], false);
  // The user's switch has to survive, or avoiding zero feed-in would stay off after the next
  // start.
  EXPECT_EQ(h.battery_config()["avoidZeroFeedInEnabled"], true);

  h.mark();
  // The test runs no poll between the two calls, so the silence comes from the cleanup being
  // remembered and not from fresh device states.
  h.unit<BatteryController>().cleanup();
  EXPECT_THAT(h.actions(), IsEmpty());
  EXPECT_THAT(h.battery_config_writes(), IsEmpty());
}

// Cleanup compares with the poll that began the last cycle: force power that
// cycle switched on must still go off.
TEST(BatteryControllerTest, CleanupSwitchesOffAForcePowerSwitchedOnInTheLastCycle) {
  struct Case {
    const char* what;
    std::vector<std::string> interfaces;
    Json config;
    std::vector<std::string> use_cases;
  };
  // Both ways lead to force power in one cycle: the first by full management, the second because
  // the price lies below the threshold of 99.
  const std::vector<Case> cases = {
      {"fully managed", {"fullymanagedbattery"}, {{"fullymanagableBattery", true}}, {}},
      {"dynamic pricing",
       {"controllablebattery"},
       {{"optimizationEnabled", true}, {"priceThreshold", 99}},
       {"HemsUseCaseDynamicEPricing"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    House h(battery_house(c.interfaces, c.config));
    battery_build(h, c.use_cases);
    h.step();
    ASSERT_THAT(h.actions(), ::testing::Contains(Action{"bat", "enableForcePower", true}));
    h.mark();
    h.unit<BatteryController>().cleanup();
    // The states polled at the start of the cycle still show force power off. A cleanup that went
    // by them alone would skip this write and leave the battery forced.
    EXPECT_THAT(h.actions(), ElementsAre(Action{"bat", "enableForcePower", false}));
  }
}

TEST(BatteryControllerTest, TheFaultStateZeroesTheSurplusTarget) {
  House h(battery_house({"fullymanagedbattery"}, {{"fullymanagableBattery", true}}));
  battery_build(h, {});
  LogCapture log(kBatteryLogger);
  h.unit<BatteryController>().power_device_surplus = 1800;
  h.unit<BatteryController>().set_device_pv_surplus_fault_state();
  EXPECT_EQ(h.unit<BatteryController>().power_device_surplus, 0);
  EXPECT_EQ(log.count("ERROR ESOLVANE0096 " + std::string(kBatteryLogger) +
                      " NTP is not connected. Setting battery pv power to 0 W to avoid overloading the grid."),
            1);
  // The zero target keeps the battery under force power instead of releasing it, so the switch is
  // still written.
  h.step();
  EXPECT_THAT(h.actions(), ElementsAre(Action{"bat", "enableForcePower", true}));  // 0 W stands already
}

TEST(BatteryControllerTest, WithoutADayAheadPriceSourceTheControllerIsBuiltWithAWarning) {
  House house({battery_thing({})});
  house.set_battery_config(Json{{"batteryThingId", "bat"}});
  house.build({});
  // Has to be in place before add, since the warning comes from building the controller and not
  // from a later cycle.
  LogCapture log(kBatteryLogger);
  auto& unit = house.add<BatteryController>("bat", battery_controller_class());
  EXPECT_EQ(unit.epexdatasource, nullptr);
  EXPECT_EQ(log.count("WARNING - " + std::string(kBatteryLogger) +
                      " No EPEX datasource found. Avoid zero feed-in will not work."),
            1);
}

TEST(BatteryControllerTest, OnlyABatteryGetsOne) {
  House house({{DeviceKind::PV, "pv"}});
  house.build({});
  // Taken before the attempt, so the comparison at the end shows that the device kind is checked
  // before anything is asked of the server.
  const auto calls = house.fx.nymea().calls().size();
  try {
    house.ems().add_controller(house.ems().device_manager->get_device_by_id("pv"), battery_controller_class());
    FAIL() << "no TypeError";
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "Device is not of class Battery.");
  }
  EXPECT_EQ(house.fx.nymea().calls().size(), calls);
}

}  // namespace
}  // namespace solvane::testing

// The grid-limit tiers while a reading is broken: the control box's limits
// from what its reading holds whole and its last whole one, a device without
// whole figures of its own limited on the safe side, and the safe side
// without the grid meter's figures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "solvane/devices/battery.hpp"
#include "solvane/devices/energy_meter.hpp"
#include "solvane/devices/grid_support.hpp"
#include "solvane/devices/heating_rod.hpp"
#include "solvane/devices/pv.hpp"
#include "support/limit_tier_fixture.hpp"
#include "support/log_capture.hpp"

namespace solvane {
namespace {

using Json = nlohmann::ordered_json;
using testing::LimitTierFixture;
using testing::LogCapture;
using OptW = std::optional<double>;

// A CLS heating rod drawing 3 kW of its 8 kW, a CLS battery charging 3 kW of
// 5 kW, and a CLS inverter of 6 kWp that limits its production.
class LimitTierBrokenTest : public ::testing::Test {
 protected:
  LimitTierBrokenTest()
      : fx({{DeviceKind::HeatingRod, "rod", {{"currentPower", 3000.0}}},
            {DeviceKind::Battery,
             "bat",
             {{"currentPower", 3000.0}, {"powerLimitConsumer", 5000.0, 0.0, 5000.0}},
             {"controllablebattery"}},
            {DeviceKind::PV, "pv", {{"currentPower", -500.0}, {"powerLimitProducer", 0.0, 0.0, 6000.0}}}},
           500.0) {
    fx.configure(
        "get_heating_rod_configs", "heatingRodConfigurations",
        Json::array({{{"heatingRodThingId", "rod"}, {"maxElectricalPower", 8}, {"controllableLocalSystem", true}}}));
    fx.configure("get_battery_configs", "batteryConfigurations",
                 Json::array({{{"batteryThingId", "bat"}, {"controllableLocalSystem", true}}}));
    fx.configure("get_pv_configs", "pvConfigurations",
                 Json::array({{{"pvThingId", "pv"}, {"kwPeak", 6}, {"controllableLocalSystem", true}}}));
  }
  OptW& rod_limit() { return fx.device<HeatingRod>("rod").lpc_heating_power_limit; }
  OptW& battery_limit() { return fx.device<Battery>("bat").lpc_battery_power_limit; }
  OptW& pv_limit() { return fx.device<PV>("pv").lpp_pv_limit; }

  LimitTierFixture fx;
  LogCapture logs{testing::kLimitTierLogger};
};

TEST_F(LimitTierBrokenTest, TheBoxsLimitsComeFromWhatItsBrokenReadingHoldsWholeElseFromItsLastWholeOne) {
  using Limit = LimitTier::BoxLimit;
  struct Case {
    const char* name;
    std::function<void(LimitTierFixture&)> break_box;
    std::optional<Limit> lpc;
    std::optional<Limit> lpp;
  };
  const Case cases[] = {
      {"value broken: the last value", [](LimitTierFixture& f) { f.set("grid", "lpcValue", nullptr); },
       Limit{true, 4200.0}, Limit{false, 0.0}},
      {"a new value with another state broken", [](LimitTierFixture& f) {
         f.set("grid", "lpcValue", 3000.0);
         f.set("grid", "isLppActive", "yes");
       },
       Limit{true, 3000.0}, Limit{false, 0.0}},
      {"ended while the value reads broken", [](LimitTierFixture& f) {
         f.set("grid", "isLpcActive", false);
         f.set("grid", "lpcValue", nullptr);
       },
       Limit{false, 4200.0}, Limit{false, 0.0}},
      {"started with its value broken: the last value known", [](LimitTierFixture& f) {
         f.set("grid", "isLppActive", true);
         f.set("grid", "lppValue", "n/a");
       },
       Limit{true, 4200.0}, Limit{true, 0.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LimitTierFixture& house = fx;
    house.lpc(true, 4200.0);
    house.lpp(false, 0.0);
    house.step();
    c.break_box(house);
    house.poll();
    house.tier().update_limits();
    ASSERT_TRUE(house.device<GridSupport>("grid").reading_broken());
    ASSERT_TRUE(house.tier().lpc_limit && house.tier().lpp_limit);
    EXPECT_EQ(house.tier().lpc_limit->active, c.lpc->active);
    EXPECT_EQ(house.tier().lpc_limit->value, c.lpc->value);
    EXPECT_EQ(house.tier().lpp_limit->active, c.lpp->active);
    EXPECT_EQ(house.tier().lpp_limit->value, c.lpp->value);
  }
}

TEST_F(LimitTierBrokenTest, ABoxNeverReadWholeLeavesEveryLimitAsItIs) {
  fx.set("grid", "isLpcActive", nullptr);
  fx.set("grid", "isLppActive", nullptr);
  rod_limit() = 1000.0;
  pv_limit() = 2000.0;
  fx.poll();
  fx.tier().update_limits();
  EXPECT_EQ(rod_limit(), 1000.0);
  EXPECT_EQ(pv_limit(), 2000.0);
  EXPECT_EQ(logs.count(testing::limit_tier_log_line(
                "ERROR -", "The grid operator's control box 'grid' grid has given no whole reading of its limits: that limit "
                           "is not known, and the limits stay as they are until it is.")),
            1);
}

// A device without whole figures of its own (broken, or left out of
// steering) is limited all the same: capped at once within the room the
// others leave it and counted at that cap (not at what it drew last), so that
// a raise is counted in full; an inverter gets its share of the allowed
// export at once. With whole figures the battery starts at what it draws and
// the inverter is walked by the controller.
TEST_F(LimitTierBrokenTest, ADeviceWithoutWholeFiguresIsLimitedOnTheSafeSide) {
  for (const bool broken : {false, true}) {
    SCOPED_TRACE(broken ? "battery and inverter without figures" : "all whole");
    LimitTierFixture& house = fx;
    battery_limit().reset();
    rod_limit().reset();
    pv_limit().reset();
    house.lpc(true, 1000.0);
    house.lpp(true, 1000.0);
    house.poll();
    house.device<Battery>("bat").set_figures_usable(!broken);
    house.device<PV>("pv").set_figures_usable(!broken);
    house.tier().update_limits();
    ASSERT_TRUE(battery_limit().has_value());
    // The rod's 3 kW leave no room under 990 W: the battery, the lowest
    // priority, is cut at once to nothing, whether it was counted at its limit
    // (without figures) or picked up at the 3 kW it draws; never walked down.
    EXPECT_EQ(*battery_limit(), 0.0);
    if (broken) {
      EXPECT_EQ(pv_limit(), 990.0);
    } else {
      EXPECT_NE(pv_limit(), 990.0);
    }
    for (int i = 0; i < 40; ++i) house.tier().update_limits();
    EXPECT_LT(*battery_limit(), 1000.0);
    // Room for everything: the limits are lifted, with figures or without
    // (counted at its limit as it is raised); the rod's, that took it under
    // control, no sooner than a minute after it was taken.
    rod_limit() = 1000.0;
    house.lpc(true, 20000.0);
    house.poll();
    house.device<HeatingRod>("rod").set_figures_usable(!broken);
    for (int i = 0; i < 40; ++i) house.tier().update_limits();
    EXPECT_EQ(rod_limit(), 8000.0) << "held at its most";
    house.advance(60.0);
    for (int i = 0; i < 2; ++i) house.tier().update_limits();
    EXPECT_EQ(battery_limit(), std::nullopt);
    EXPECT_EQ(rod_limit(), std::nullopt);
  }
}

// A device never read whole is limited as one whose reading broke later:
// counted at its limit and cut at once in priority order, written by what
// its reading lists.
TEST_F(LimitTierBrokenTest, ADeviceNeverReadWholeIsLimitedAsOneBrokenLater) {
  fx.set("bat", "currentPower", nullptr);
  fx.set("pv", "currentPower", nullptr);
  fx.lpc(true, 1000.0);
  fx.lpp(true, 1000.0);
  fx.poll();
  fx.tier().update_limits();
  ASSERT_TRUE(battery_limit().has_value());
  EXPECT_EQ(*battery_limit(), 0.0) << "the rod's 3 kW leave no room under 990 W";
  EXPECT_EQ(pv_limit(), 990.0);
}

// An inverter without figures of its own follows its share as the limit
// moves, up as well as down, and a share it cannot reach lifts its limit;
// while the grid meter's figures are broken too, it is only lowered.
TEST_F(LimitTierBrokenTest, AnInverterWithoutFiguresFollowsItsShareOfAMovingLimit) {
  fx.lpp(true, 1000.0);
  fx.poll();
  fx.device<PV>("pv").set_figures_usable(false);
  fx.tier().update_limits();
  EXPECT_EQ(pv_limit(), 990.0);
  struct Step {
    double lpp;
    bool meter;
    OptW after;
  };
  for (const Step& step : {Step{2000.0, true, 1980.0}, Step{500.0, true, 495.0}, Step{3000.0, false, 495.0},
                           Step{10000.0, true, std::nullopt}}) {
    SCOPED_TRACE(step.lpp);
    fx.lpp(true, step.lpp);
    fx.poll();
    fx.device<EnergyMeter>("ntp").set_figures_usable(step.meter);
    fx.tier().update_limits();
    EXPECT_EQ(pv_limit(), step.after);
  }
}

// Without the grid meter's figures the consumption limits are not relaxed,
// and a production limit holds each inverter to its share of the allowed
// export, which no export beyond it can come from.
TEST_F(LimitTierBrokenTest, WithoutTheMetersFiguresLimitsAreTightenedButNotRelaxed) {
  fx.lpc(true, 20000.0);  // room for everything: the limits would be raised
  fx.lpp(true, 1000.0);
  fx.poll();
  rod_limit() = 1000.0;
  fx.device<EnergyMeter>("ntp").set_figures_usable(false);
  fx.tier().update_limits();
  EXPECT_EQ(rod_limit(), 1000.0);
  EXPECT_EQ(pv_limit(), 990.0);
  // A lower cap is kept, a higher one lowered.
  pv_limit() = 500.0;
  fx.tier().update_limits();
  EXPECT_EQ(pv_limit(), 500.0);
  // Lifted by the box, whatever the meter.
  fx.lpc(false, 0.0);
  fx.lpp(false, 0.0);
  fx.poll();
  fx.tier().update_limits();
  EXPECT_EQ(rod_limit(), std::nullopt);
  EXPECT_EQ(pv_limit(), std::nullopt);
}

}  // namespace
}  // namespace solvane

// The grid-limit tiers' model: the LPC priority list, the CLS flags, the
// consumption of the CLS devices and the reset of the LPC limits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "solvane/devices/battery.hpp"
#include "solvane/devices/charge_point.hpp"
#include "solvane/devices/heat_pump.hpp"
#include "solvane/devices/heating_rod.hpp"
#include "solvane/devices/pv.hpp"
#include "solvane/foundation/errors.hpp"
#include "support/limit_tier_fixture.hpp"
#include "support/log_capture.hpp"

namespace solvane {
namespace {

using Json = nlohmann::ordered_json;

using ::testing::ElementsAre;
using testing::LimitTierFixture;
using testing::LogCapture;

// The devices are registered with their kinds mixed, so the expected order can only come from a
// ranking: batteries, heating rod, heat pump, charge point. bat1 stays before bat2 because it was
// registered first, and the switch gets no place in the list at all.
TEST(LimitTierModelTest, PriorityListRanksByKindAndKeepsRegistrationOrderWithinAKind) {
  // The capture must exist before the fixture: the list is read without any poll or step, so it is
  // built and logged while the fixture is set up.
  LogCapture logs(testing::kLimitTierLogger);
  LimitTierFixture fx({{DeviceKind::ChargePoint, "cp"},
                       {DeviceKind::Battery, "bat1"},
                       {DeviceKind::Switch, "sw"},
                       {DeviceKind::HeatPump, "hp"},
                       {DeviceKind::Battery, "bat2"},
                       {DeviceKind::HeatingRod, "rod"}});
  EXPECT_THAT(fx.tier().prio_list, ElementsAre("bat1", "bat2", "rod", "hp", "cp"));
  EXPECT_EQ(logs.count(std::string("DEBUG - ") + testing::kLimitTierLogger +
                       " Priority list for LPC limits: ['bat1', 'bat2', 'rod', 'hp', 'cp']"),
            1);
}

// The result has three states. A missing key is a plain no with a warning, while a key holding
// null or anything other than a JSON boolean gives no value and no warning. The string "true" and
// the number 1 are therefore not taken as yes.
TEST(LimitTierModelTest, ClsFlagOfARawConfigurationIsYesNoOrNoValue) {
  LimitTierFixture fx({{DeviceKind::PV, "pv"}});
  LogCapture logs(testing::kLimitTierLogger);
  const auto& pv = fx.device<PV>("pv");
  struct Case {
    const char* config;
    std::optional<bool> expected;
    long warnings;
  };
  for (const Case& c :
       {Case{R"({"controllableLocalSystem": true})", true, 0}, Case{R"({"controllableLocalSystem": false})", false, 0},
        Case{R"({"pvThingId": "pv"})", false, 1}, Case{R"({"controllableLocalSystem": null})", std::nullopt, 0},
        Case{R"({"controllableLocalSystem": "true"})", std::nullopt, 0},
        Case{R"({"controllableLocalSystem": 1})", std::nullopt, 0}}) {
    SCOPED_TRACE(c.config);
    // One capture serves all cases. Without clearing it, the warning from the missing-key case
    // would still be counted in the cases after it, which expect none.
    logs.clear();
    EXPECT_EQ(fx.tier()._get_device_cls_status(pv, Json::parse(c.config)), c.expected);
    EXPECT_EQ(logs.count(std::string("WARNING WSOLVANE0002 ") + testing::kLimitTierLogger +
                         " Device PV pv does not have controllableLocalSystem configured."),
              c.warnings);
  }
}

// A house with one device of each LPC kind, all limited.
class LimitTierClsTest : public ::testing::Test {
 protected:
  LimitTierClsTest()
      : fx({{DeviceKind::Battery, "bat", {{"currentPower", 800.0}}},
            {DeviceKind::HeatingRod, "rod", {{"currentPower", 1000.0}}},
            {DeviceKind::HeatPump, "hp", {{"currentPower", 2000.0}}, {"smartmeterconsumer"}},
            {DeviceKind::ChargePoint, "cp", {{"currentPower", 4000}}},
            {DeviceKind::Switch, "sw", {{"currentPower", 300.0}}, {"smartmeterconsumer"}}},
           1000.0) {}

  // Each call replaces all four configurations, with one record per kind. The switch has no record
  // here, so it never appears among the expected CLS devices even though it reports 300 W.
  void set_cls(bool battery, bool rod, bool hp, bool cp) {
    fx.configure("get_battery_configs", "batteryConfigurations",
                 Json::array({{{"batteryThingId", "bat"}, {"controllableLocalSystem", battery}}}));
    fx.configure("get_heating_rod_configs", "heatingRodConfigurations",
                 Json::array({{{"heatingRodThingId", "rod"}, {"controllableLocalSystem", rod}}}));
    fx.configure("get_heating_configs", "heatingConfigurations",
                 Json::array({{{"heatPumpThingId", "hp"}, {"controllableLocalSystem", hp}}}));
    fx.configure("get_charging_optimization_configs", "chargingOptimizationConfigurations",
                 Json::array({{{"evChargerThingId", "cp"}, {"controllableLocalSystem", cp}}}));
  }
  // Writes the limits straight into the devices, without a controller run. The values differ from
  // device to device, so a check that reads 2.0 or 4.0 cannot be satisfied by another device's
  // limit. The heat pump gets both of its limits, power and SG-Ready.
  void limit_all() {
    fx.device<Battery>("bat").lpc_battery_power_limit = 1.0;
    fx.device<HeatingRod>("rod").lpc_heating_power_limit = 2.0;
    fx.device<HeatPump>("hp").lpc_heating_power_limit = 3.0;
    fx.device<HeatPump>("hp").lpc_sg_ready_limit = 1;
    fx.device<ChargePoint>("cp").lpc_charging_power_limit = 4.0;
  }

  LimitTierFixture fx;
};

// Looking up the CLS devices also changes state: a device whose flag is off loses its LPC limits
// during the lookup, while flagged devices keep theirs. Callers cannot treat the lookup as a pure
// read.
TEST_F(LimitTierClsTest, ClsDevicesAreCountedAndTheOthersLoseTheirLpcLimits) {
  set_cls(true, true, true, true);
  fx.poll();
  limit_all();
  EXPECT_EQ(fx.tier()._get_cls_devices().keys(), (std::vector<std::string>{"bat", "rod", "hp", "cp"}));
  // Every flagged device here has its own reading, so the sum is 800 + 1000 + 2000 + 4000 = 7800
  // W. The charge point's reading is an integer and counts like the others.
  EXPECT_DOUBLE_EQ(fx.tier()._calculate_cls_consumption(), 800.0 + 1000.0 + 2000.0 + 4000.0);
  EXPECT_EQ(fx.device<Battery>("bat").lpc_battery_power_limit, 1.0);

  // A flag switched off clears that kind's limits on the next look.
  set_cls(false, true, false, true);
  // No poll runs between the new flags and this call, so a changed configuration takes effect at
  // the next lookup.
  EXPECT_EQ(fx.tier()._get_cls_devices().keys(), (std::vector<std::string>{"rod", "cp"}));
  EXPECT_EQ(fx.device<Battery>("bat").lpc_battery_power_limit, std::nullopt);
  EXPECT_EQ(fx.device<HeatPump>("hp").lpc_heating_power_limit, std::nullopt);
  // Losing the CLS flag clears both limits of the pump, unlike the reset, which clears just one of
  // them.
  EXPECT_EQ(fx.device<HeatPump>("hp").lpc_sg_ready_limit, std::nullopt);
  EXPECT_EQ(fx.device<HeatingRod>("rod").lpc_heating_power_limit, 2.0);

  set_cls(false, false, false, false);
  // The previous lookup already cleared some limits, so all are set again. After this only the
  // consumption sum is called, which shows that the sum clears the limits of unflagged devices
  // too.
  limit_all();
  EXPECT_EQ(fx.tier()._calculate_cls_consumption(), 0.0);
  EXPECT_EQ(fx.device<HeatingRod>("rod").lpc_heating_power_limit, std::nullopt);
  EXPECT_EQ(fx.device<ChargePoint>("cp").lpc_charging_power_limit, std::nullopt);
}

TEST_F(LimitTierClsTest, NoConfigurationMeansNoClsAndAHeatPumpWithoutOneIsAnErrorOnce) {
  fx.poll();
  fx.device<HeatPump>("hp").lpc_heating_power_limit = 3.0;
  // The configuration is present but its only record names another pump, so hp is looked up and
  // not found. That is the case reported as an error, and the limit set above must still be
  // dropped.
  fx.configure("get_heating_configs", "heatingConfigurations", Json::array({{{"heatPumpThingId", "other"}}}));
  {
    // A missing record must not stop the limits every cycle: the pump is left unlimited.
    LogCapture logs(testing::kLimitTierLogger);
    EXPECT_TRUE(fx.tier()._get_cls_devices().empty());
    // The second lookup is there for the log check below: the same missing record must not be
    // reported again.
    EXPECT_TRUE(fx.tier()._get_cls_devices().empty());
    EXPECT_EQ(logs.count(std::string("ERROR ESOLVANE0002 ") + testing::kLimitTierLogger +
                         " HeatPump hp has no heating configuration: it is not limited under LPC."),
              1);
    EXPECT_EQ(fx.device<HeatPump>("hp").lpc_heating_power_limit, std::nullopt);
  }
  // Now the record exists but has no flag, which counts as not CLS.
  fx.configure("get_heating_configs", "heatingConfigurations", Json::array({{{"heatPumpThingId", "hp"}}}));
  EXPECT_TRUE(fx.tier()._get_cls_devices().empty());
}

// The reset clears one limit per heat pump, chosen by the pump's capability: the SG-Ready limit
// for a smartgridheatpump, the power limit for the metered pump. The other limit is left as it
// stands in both cases, so sghp keeps 1500 W and hp keeps its SG-Ready limit of 1.
TEST_F(LimitTierClsTest, ResetClearsEveryLpcLimitButTheSgReadyPumpKeepsItsPowerLimit) {
  LimitTierFixture sg({{DeviceKind::HeatPump, "sghp", {}, {"smartgridheatpump"}}});
  sg.poll();
  auto& hp = sg.device<HeatPump>("sghp");
  hp.lpc_heating_power_limit = 1500.0;
  hp.lpc_sg_ready_limit = 2;
  sg.tier()._reset_limits();
  EXPECT_EQ(hp.lpc_sg_ready_limit, std::nullopt);
  EXPECT_EQ(hp.lpc_heating_power_limit, 1500.0);

  fx.poll();
  limit_all();
  fx.tier()._reset_limits();
  EXPECT_EQ(fx.device<Battery>("bat").lpc_battery_power_limit, std::nullopt);
  EXPECT_EQ(fx.device<HeatingRod>("rod").lpc_heating_power_limit, std::nullopt);
  EXPECT_EQ(fx.device<HeatPump>("hp").lpc_heating_power_limit, std::nullopt);
  EXPECT_EQ(fx.device<HeatPump>("hp").lpc_sg_ready_limit, 1);
  EXPECT_EQ(fx.device<ChargePoint>("cp").lpc_charging_power_limit, std::nullopt);
}

// Heat pumps without their own meter are estimated from the grid meter.
class LimitTierConsumptionTest : public ::testing::Test {
 protected:
  // The metered devices cancel out: -5000 + 4000 + 1000 = 0 W. The estimate for the pump, grid
  // power minus that sum, therefore equals the grid reading in these tests.
  LimitTierConsumptionTest()
      : fx({{DeviceKind::HeatPump, "sghp", {{"sgReadyMode", "Off"}}, {"smartgridheatpump"}},
            {DeviceKind::PV, "pv", {{"currentPower", -5000.0}}, {"smartmeterproducer"}},
            {DeviceKind::ChargePoint, "cp", {{"currentPower", 4000}}, {"smartmeterconsumer"}},
            {DeviceKind::HeatingRod, "rod", {{"currentPower", 1000.0}}, {"smartmeterconsumer"}}},
           3000.0) {
    fx.configure("get_heating_configs", "heatingConfigurations",
                 Json::array({{{"heatPumpThingId", "sghp"}, {"controllableLocalSystem", true}}}));
  }
  LimitTierFixture fx;
};

TEST_F(LimitTierConsumptionTest, UnmeteredSgReadyPumpCountsFixedWhenOffAndTheEstimateWhenOn) {
  struct Case {
    const char* mode;
    double ntp;
    double expected;
  };
  // In mode Off the pump counts 4200 W whatever the grid shows. In the other modes the estimate is
  // used with its sign: at -1000 W on the grid the result is -1000 W, not cut off at zero.
  for (const Case& c : {Case{"Off", -3000.0, 4200.0}, Case{"Off", 3000.0, 4200.0},
                        Case{"Low", 3000.0, 3000.0 - (-5000.0 + 4000.0 + 1000.0)}, Case{"High", -1000.0, -1000.0}}) {
    SCOPED_TRACE(c.mode);
    fx.set("sghp", "sgReadyMode", c.mode);
    fx.set("ntp", "currentPower", c.ntp);
    fx.poll();
    EXPECT_DOUBLE_EQ(fx.tier()._calculate_cls_consumption(), c.expected);
  }
  // An unknown mode counts as running, reported once.
  LogCapture logs(testing::kLimitTierLogger);
  fx.set("sghp", "sgReadyMode", "Boost");
  fx.set("ntp", "currentPower", 3000.0);
  fx.poll();
  EXPECT_DOUBLE_EQ(fx.tier()._calculate_cls_consumption(), 3000.0);
  EXPECT_DOUBLE_EQ(fx.tier()._calculate_cls_consumption(), 3000.0);
  EXPECT_EQ(logs.count(std::string("ERROR ESOLVANE0075 ") + testing::kLimitTierLogger +
                       " HeatPump sghp reports the unknown SG-Ready mode 'Boost'"),
            1);
}

// hp1 and hp2 do have a currentPower of 2500 W, but without the smartmeterconsumer capability that
// reading is not used: each counts the estimate of 2000 W instead.
TEST(LimitTierModelTest, MeteredSumsLeaveOutUnassignedPumpsAndClsDevicesWithoutPowerAreErrors) {
  LimitTierFixture fx(
      {{DeviceKind::HeatPump, "hp1", {{"currentPower", 2500.0}, {"sgReadyMode", "Low"}}, {"smartgridheatpump"}},
       {DeviceKind::HeatPump, "hp2", {{"currentPower", 2500.0}, {"sgReadyMode", "Low"}}, {"smartgridheatpump"}},
       {DeviceKind::HeatPump,
        "metered",
        {{"currentPower", 900.0}, {"assigned", false}},
        {"smartmeterconsumer", "smartmeterconsumerassignable"}},
       {DeviceKind::ChargePoint, "cp"}},
      2000.0);
  fx.configure("get_heating_configs", "heatingConfigurations",
               Json::parse(R"([{"heatPumpThingId": "hp1", "controllableLocalSystem": true},
                               {"heatPumpThingId": "hp2", "controllableLocalSystem": true},
                               {"heatPumpThingId": "metered", "controllableLocalSystem": true}])"));
  fx.configure("get_charging_optimization_configs", "chargingOptimizationConfigurations",
               Json::array({{{"evChargerThingId", "cp"}, {"controllableLocalSystem", true}}}));
  fx.poll();
  LogCapture logs(testing::kLimitTierLogger);
  EXPECT_EQ(fx.tier()._sum_all_hems_devices(), 0.0);  // the unassigned pump is not counted
  // Both unmetered pumps count the whole estimate; the unassigned one and the
  // charge point without a power reading count nothing.
  EXPECT_DOUBLE_EQ(fx.tier()._calculate_cls_consumption(), 2000.0 + 2000.0);
  EXPECT_EQ(logs.count(std::string("ERROR ESOLVANE0075 ") + testing::kLimitTierLogger +
                       " Device cp has no currentPower state."),
            1);
  EXPECT_EQ(logs.count(std::string("DEBUG - ") + testing::kLimitTierLogger + " Device hp1 current power: 2000.0"), 1);

  // Both flags are set together, so this does not show that either one alone would be enough.
  fx.set("metered", "assigned", true);
  fx.set("metered", "synchronized", true);
  fx.poll();
  EXPECT_EQ(fx.tier()._sum_all_hems_devices(), 900.0);
  // Once its 900 W are in the metered sum, the estimate falls to 2000 - 900 = 1100 W for each
  // unmetered pump, and the metered pump adds its own 900 W, which makes 3100 W.
  EXPECT_DOUBLE_EQ(fx.tier()._calculate_cls_consumption(), 1100.0 + 1100.0 + 900.0);

  // A metered device without a reading is left out of the sum, reported once.
  fx.remove("metered", "currentPower");
  fx.poll();
  // The pump is still assigned, so the missing reading alone takes it out of the sum. The repeated
  // call checks that the error is not logged a second time.
  EXPECT_EQ(fx.tier()._sum_all_hems_devices(), 0.0);
  EXPECT_EQ(fx.tier()._sum_all_hems_devices(), 0.0);
  EXPECT_EQ(logs.count(std::string("ERROR ESOLVANE0075 ") + testing::kLimitTierLogger +
                       " Device metered has no currentPower state."),
            1);
}

}  // namespace
}  // namespace solvane

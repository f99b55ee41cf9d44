// Charging and holding a controllable battery by the dynamic price, and the
// one-shot charge request.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "solvane/controllers/battery_controller.hpp"
#include "support/house.hpp"
#include "support/log_capture.hpp"

namespace solvane::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Json = nlohmann::ordered_json;

const char* const kPricingLogger = "solvane.controllers.base_controller.BatteryController";
const std::vector<std::string> kDynamicPricing = {"HemsUseCaseDynamicEPricing"};

Json dynamic_config(Json more = Json::object()) {
  Json config = {{"optimizationEnabled", true}};
  config.update(more);
  return config;
}

TEST(BatteryDynamicPricingTest, AbsoluteThresholdsGiveChargeHoldOrNoTarget) {
  struct Case {
    double price;
    double meter;
    double battery;
    // Empty means no target, and the battery is left to itself; 0 is a target too and keeps it
    // from discharging.
    std::optional<double> net;
  };
  // Charging needs a price strictly below 20. From 20 up to and including 30 the battery is held,
  // but only while the house would draw at least 50 W without it: 49.9 W at the meter is too
  // little, yet with the battery giving 100 W the draw is 49.9 + 100 = 149.9 W. Without that
  // correction a discharging battery would hide the demand it covers.
  const std::vector<Case> cases = {
      {19.9, 500, 0, 5000}, {20, 500, 0, 0},          {25, 50, 0, 0},   {25, 49.9, 0, std::nullopt},
      {25, 49.9, -100, 0},  {30, 500, 0, 0},          {30.1, 500, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.price) + " ct/kWh, meter " + std::to_string(c.meter) + " W, battery " +
                 std::to_string(c.battery) + " W");
    House h(battery_house({"controllablebattery"},
                          dynamic_config({{"priceThreshold", 20}, {"dischargePriceThreshold", 30}})));
    battery_build(h, kDynamicPricing);
    h.set("price", "currentTotalCost", c.price);
    h.set("ntp", "currentPower", c.meter);
    h.set("bat", "currentPower", c.battery);
    h.step();
    EXPECT_EQ(h.unit<BatteryController>().power_device_net, c.net);
  }
}

TEST(BatteryDynamicPricingTest, TheHoldAndTheChargeReachTheBattery) {
  House h(battery_house({"controllablebattery"},
                        dynamic_config({{"priceThreshold", 20}, {"dischargePriceThreshold", 30}})));
  battery_build(h, kDynamicPricing);
  // A leftover discharge value, so that the hold has to write 0 W before force power goes on; in
  // the other order the battery would be forced to -800 W for a moment.
  h.set("bat", "forcePower", -800.0, -5000.0, 5000.0);
  h.step();  // 25 ct/kWh, importing: hold
  EXPECT_THAT(h.actions(), ElementsAre(Action{"bat", "forcePower", 0.0}, Action{"bat", "enableForcePower", true}));
  h.set("price", "currentTotalCost", 19.9);
  h.step();
  EXPECT_THAT(h.actions(), ElementsAre(Action{"bat", "forcePower", 5000.0}));
  h.set("price", "currentTotalCost", 31.0);
  h.step();
  // Letting go writes only the switch; no action touches forcePower.
  EXPECT_THAT(h.actions(), ElementsAre(Action{"bat", "enableForcePower", false}));
}

TEST(BatteryDynamicPricingTest, RelativeThresholdsCompareTheDeviation) {
  struct Case {
    Json threshold;
    int deviation;
    bool charges;
  };
  // The comparison is strict: a deviation of -10 does not charge against -10, while -11 does. A
  // missing threshold is replaced by -80, so -80 does not charge and -81 does.
  const std::vector<Case> cases = {{-10, -10, false}, {-10, -11, true}, {nullptr, -80, false}, {nullptr, -81, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.threshold.dump() + " / " + std::to_string(c.deviation));
    House h(battery_house({"controllablebattery"},
                          dynamic_config({{"relativePriceEnabled", true}, {"priceThreshold", c.threshold}})));
    battery_build(h, kDynamicPricing);
    LogCapture log(kPricingLogger);
    h.set("price", "averageDeviation", c.deviation);
    // An absolute price of 99 lies far above all these thresholds, so charging here can come only
    // from the deviation.
    h.set("price", "currentTotalCost", 99.0);
    h.step();
    EXPECT_EQ(h.unit<BatteryController>().power_device_net,
              c.charges ? std::optional<double>(5000) : std::optional<double>(0));
    const auto warnings = log.count("WARNING WSOLVANE0049 " + std::string(kPricingLogger) +
                                    " Price threshold not found in battery config. Using default value of -80");
    EXPECT_EQ(warnings, c.threshold.is_null() ? 2 : 0);  // force power and hold each evaluate it
  }
}

TEST(BatteryDynamicPricingTest, WithoutADischargeThresholdAnyPriceNotBelowTheChargeThresholdHolds) {
  House h(battery_house({"controllablebattery"},
                        dynamic_config({{"priceThreshold", 20}, {"dischargePriceThreshold", nullptr}})));
  battery_build(h, kDynamicPricing);
  // With a discharge threshold of 30 this price would give no target. A null removes that upper
  // end, so the hold goes on however dear it gets.
  h.set("price", "currentTotalCost", 500.0);
  h.step();
  EXPECT_EQ(h.unit<BatteryController>().power_device_net, 0.0);
}

TEST(BatteryDynamicPricingTest, ChargeOnceChargesWhateverThePriceUntilTheBatteryIsFull) {
  struct Case {
    const char* what;
    std::vector<std::string> interfaces;
    int soc;
    bool full;
  };
  // Two measures of full: a plain battery counts as full from 98 %, a fully managed one as soon as
  // its charging bound reaches 0, here at 95 %.
  const std::vector<Case> cases = {
      {"97 %", {"controllablebattery"}, 97, false},
      {"98 %", {"controllablebattery"}, 98, true},
      // A fully managed battery is full at its maxSoC: no charging power left.
      {"fully managed at maxSoC", {"controllablebattery", "fullymanagedbattery"}, 95, true},
      {"fully managed below", {"controllablebattery", "fullymanagedbattery"}, 94, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The fully managed flag is set in all rows but takes effect only together with its interface,
    // so the first two rows still go by 98 %.
    House h(battery_house(
        c.interfaces, dynamic_config({{"chargeOnce", true}, {"priceThreshold", 20}, {"fullymanagableBattery", true}})));
    battery_build(h, kDynamicPricing);
    h.set("bat", "batteryLevel", c.soc, 0, 100);
    h.set("price", "currentTotalCost", 80.0);
    h.step();
    if (c.full) {
      EXPECT_EQ(h.unit<BatteryController>().power_device_net,
                std::nullopt);  // 80 ct/kWh is above the discharge threshold: no hold
      // A full battery uses up the request: chargeOnce is written back as false, so charging does
      // not start again when the level drops.
      ASSERT_EQ(h.battery_config_writes().size(), 1u);
      EXPECT_EQ(h.battery_config()["chargeOnce"], false);
    } else {
      EXPECT_EQ(h.unit<BatteryController>().power_device_net, 5000.0);
      EXPECT_THAT(h.battery_config_writes(), IsEmpty());
    }
  }
}

TEST(BatteryDynamicPricingTest, AFullBatteryStaysForcedAtTheLowPriceSoItKeepsItsChargeForTheDearHours) {
  struct Case {
    const char* what;
    std::vector<std::string> interfaces;
    int soc;
  };
  const std::vector<Case> cases = {
      {"97 %", {"controllablebattery"}, 97},
      {"98 %", {"controllablebattery"}, 98},
      {"100 %", {"controllablebattery"}, 100},
      {"fully managed at maxSoC", {"controllablebattery", "fullymanagedbattery"}, 95},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    House h(battery_house(c.interfaces, dynamic_config({{"priceThreshold", 20}, {"fullymanagableBattery", true}})));
    battery_build(h, kDynamicPricing);
    h.set("bat", "batteryLevel", c.soc, 0, 100);
    h.set("price", "currentTotalCost", 15.0);
    h.step();  // the house imports 500 W
    // Being full ends the one-shot request but not charging by price. The target stays 5000 W even
    // where a fully managed battery may take nothing more; without a target the battery would be
    // free to cover the house's 500 W now and be emptier when prices rise.
    EXPECT_EQ(h.unit<BatteryController>().power_device_net, 5000.0);
  }
}

TEST(BatteryDynamicPricingTest, AFullBatteryIsNeverLetGoAcrossTheLowPriceWindow) {
  House h(battery_house({"controllablebattery"},
                        dynamic_config({{"priceThreshold", 20}, {"dischargePriceThreshold", 30}})));
  battery_build(h, kDynamicPricing);
  h.set("price", "currentTotalCost", 15.0);
  h.set("bat", "batteryLevel", 97, 0, 100);
  h.step();
  EXPECT_THAT(h.actions(), ElementsAre(Action{"bat", "forcePower", 5000.0}, Action{"bat", "enableForcePower", true}));
  // Full, and the house still imports: the force stays, nothing is written.
  for (const int soc : {98, 100, 99}) {
    h.set("bat", "batteryLevel", soc, 0, 100);
    h.step();
    EXPECT_EQ(h.unit<BatteryController>().power_device_net, 5000.0) << soc;
    // The writes are checked as well as the target: a release followed by a new force within the
    // window would show up here as actions.
    EXPECT_THAT(h.actions(), IsEmpty()) << soc;
  }
  h.set("price", "currentTotalCost", 25.0);
  h.step();
  EXPECT_EQ(h.unit<BatteryController>().power_device_net, 0.0);  // held
  h.set("price", "currentTotalCost", 31.0);
  h.step();
  EXPECT_EQ(h.unit<BatteryController>().power_device_net, std::nullopt);  // may discharge
}

TEST(BatteryDynamicPricingTest, UnknownScheduleNamesGiveZero) {
  House h(battery_house({"controllablebattery"}, dynamic_config({{"priceThreshold", 99}})));
  battery_build(h, kDynamicPricing);
  h.step();
  EXPECT_EQ(h.unit<BatteryController>().get_curr_schedule_vals("force_power"), 5000);
  // A name it does not know yields 0 and no exception, even at a price that charges.
  EXPECT_EQ(h.unit<BatteryController>().get_curr_schedule_vals("max_curr"), 0);
}

TEST(BatteryDynamicPricingTest, SwitchingDynamicChargingOffClearsTheTargetOnce) {
  // Avoid zero feed-in stays enabled, which keeps optimization as a whole on after dynamic
  // charging goes off; the target is therefore cleared by the running cycle and not by disabling
  // the controller.
  House h(battery_house({"controllablebattery"},
                        dynamic_config({{"priceThreshold", 99}, {"avoidZeroFeedInEnabled", true}})));
  battery_build(h, kDynamicPricing);
  h.step();
  ASSERT_EQ(h.unit<BatteryController>().power_device_net, 5000.0);
  LogCapture log(kPricingLogger);
  h.update_battery_config({{"optimizationEnabled", false}});
  h.step();
  EXPECT_EQ(h.unit<BatteryController>().power_device_net, std::nullopt);
  // Go by the value, not the name: false is what stands here after the switch-off has been carried
  // out.
  EXPECT_FALSE(h.unit<BatteryController>().dyn_was_disabled);
  h.mark();
  h.step();
  // Two cycles with the switch off, one message: the clearing is not repeated.
  EXPECT_EQ(log.count("DEBUG - " + std::string(kPricingLogger) + " Dynamic charging was not disabled. Disabling it now."),
            1);
  EXPECT_THAT(h.actions(), IsEmpty());  // force power went off in the first cycle
}

TEST(BatteryDynamicPricingTest, WithoutAPriceThingDynamicChargingIsSkippedAndLookedUpAgainEachCycle) {
  House h(battery_house({"controllablebattery"}, dynamic_config({{"chargeOnce", true}, {"priceThreshold", 99}})));
  // Set before the build, so the controller does not find a price thing on construction either.
  h.fx.set_reply("get_dynamic_e_pricing_configs", Json{{"dynamicElectricPricingConfigurations", Json::array()}});
  battery_build(h, kDynamicPricing);
  LogCapture log(kPricingLogger);
  // A target left from before; it has to be cleared, or the battery would stay forced with no
  // price to go by.
  h.unit<BatteryController>().power_device_net = 5000;
  h.step();
  h.step();
  EXPECT_EQ(h.unit<BatteryController>().power_device_net, std::nullopt);
  EXPECT_THAT(h.actions(), IsEmpty());  // force power stays off; the cycle went on
  EXPECT_EQ(log.count("WARNING WSOLVANE0050 " + std::string(kPricingLogger) +
                      " Dynamic price mode selected for battery but no dynamic pricing thing available."),
            1);
  h.fx.set_reply("get_dynamic_e_pricing_configs",
                 Json{{"dynamicElectricPricingConfigurations", Json::array({Json{{"dynamicElectricPricingThingId", "price"}}})}});
  h.step();
  // The same controller picks up the price thing in its next cycle, without being rebuilt.
  EXPECT_EQ(h.unit<BatteryController>().power_device_net, 5000.0);
}

}  // namespace
}  // namespace solvane::testing

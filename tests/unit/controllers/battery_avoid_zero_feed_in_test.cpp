// Avoid zero feed-in: price slot keys, the surplus integrals, the charge
// limits and when the computation runs.
#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "solvane/controllers/battery_controller.hpp"
#include "solvane/foundation/date_time.hpp"
#include "solvane/foundation/errors.hpp"
#include "support/battery_house.hpp"
#include "support/log_capture.hpp"

namespace solvane::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Json = nlohmann::ordered_json;

const std::string kAzfiLogger = "solvane.controllers.base_controller.BatteryController";

void use_zone(const char* zone) {
  setenv("TZ", zone, 1);
  reload_timezone();
}

class AzfiTest : public ::testing::Test {
 protected:
  void SetUp() override { use_zone("Europe/Berlin"); }
  void TearDown() override { use_zone("Europe/Berlin"); }
};

TEST_F(AzfiTest, ASlotKeyIsTheUtcTimeOfTheTextAtItsOwnOffset) {
  struct Case {
    const char* text;
    const char* key;
  };
  const std::vector<Case> with_offset = {
      {"2024-06-01T12:15:00+02:00", "2024-06-01T10:15:00Z"},
      {"2024-06-01T10:15:00Z", "2024-06-01T10:15:00Z"},
      {"2024-06-01T00:15:00-0530", "2024-06-01T05:45:00Z"},
      {"2024-06-01T12:15:00.250+02:00", "2024-06-01T10:15:00.250000Z"},
  };
  for (const char* zone : {"Europe/Berlin", "UTC", "America/New_York"}) {
    use_zone(zone);
    for (const auto& c : with_offset) {
      SCOPED_TRACE(std::string(zone) + " " + c.text);
      EXPECT_EQ(price_slot_key(c.text), c.key);
    }
  }
  // Without an offset the text is local time.
  use_zone("Europe/Berlin");
  EXPECT_EQ(price_slot_key("2024-06-01T12:15:00"), "2024-06-01T10:15:00Z");
  EXPECT_EQ(price_slot_key("2024-01-15 12:15"), "2024-01-15T11:15:00Z");
  for (const char* bad : {"", "2024-06-01T12", "2024-13-01T00:00:00", "2024-06-01T12:15:00+2", "yesterday",
                          "2024-06-01T12:15:00Zulu"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(price_slot_key(bad), ValueError);
  }
}

TEST_F(AzfiTest, SurplusIntegralsCapThePvBeforeTheDemandAndPairSlotBySlot) {
  BatteryHouse h({"limitableconsumer"});
  h.build({});
  BatteryController& unit = h.unit();
  // 8 slots of 1000 W surplus: 2000 Wh.
  EXPECT_DOUBLE_EQ(unit._get_pv_surplus_of_the_day_in_wh(std::vector<double>(8, 1500), std::vector<double>(8, 500)),
                   2000);
  // 6000 W PV under a 5000 W charging bound and 1000 W demand count 4000 W; equal adds nothing.
  EXPECT_DOUBLE_EQ(unit._get_pv_surplus_of_the_day_in_wh({6000, 700, 900}, {1000, 700}), 1000);
  // Only slots priced at or below zero count; 0 counts.
  EXPECT_DOUBLE_EQ(unit._get_pv_surplus_in_neg_time_zone_in_wh({4000, 4000, 4000, 4000}, {5.0, 0.0, -1.0},
                                                               {1000, 2000, 1000, 0}),
                   (2000 + 3000) / 4.0);
  h.remove("bat", "powerLimitConsumer");
  h.ems().device_manager->update_devices();
  EXPECT_THROW(unit._get_pv_surplus_of_the_day_in_wh({1000}, {0}), LookupError);
}

TEST_F(AzfiTest, TheChargeLimitFillsTheRemainingCapacityOverTheHoursLeft) {
  BatteryHouse h({"limitableconsumer"});
  h.build({});
  h.fx.clock.set_wall(DateTime{2024, 6, 1, 14, 37}.timestamp());
  BatteryController& unit = h.unit();
  // 10 kWh at 50 %, 2000 Wh in 8 zero-price slots, cut 40 at 14:37: 3000 Wh over 7.883 h.
  EXPECT_EQ(unit._get_max_battery_limits_w_and_soc(5000, 2000, 40, 8, 10000), (std::pair<double, int>{400, 80}));
  // At minute 0: 1100 W rounds to 1200 W, 500 W to 400 W (half to even); 7300 W is capped at 5000 W.
  h.fx.clock.set_wall(DateTime{2024, 6, 1, 14, 30}.timestamp());
  EXPECT_EQ(unit._get_max_battery_limits_w_and_soc(5000, 2250, 18, 8, 10000).first, 1200);
  EXPECT_EQ(unit._get_max_battery_limits_w_and_soc(5000, 4000, 16, 8, 10000).first, 400);
  EXPECT_EQ(unit._get_max_battery_limits_w_and_soc(5000, 1350, 10, 8, 10000).first, 5000);
  // The cut at the zero-price slots at minute 0 of a quarter: no time left.
  try {
    unit._get_max_battery_limits_w_and_soc(5000, 2000, 8, 8, 10000);
    FAIL() << "no ValueError";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "No available hours for charging.");
  }
}

TEST_F(AzfiTest, TheComputationRunsWhenSwitchedOnAndThenEveryIntervalOfTheMonotonicClock) {
  BatteryHouse h({"limitableconsumer"}, {{"avoidZeroFeedInEnabled", true}});
  h.build({});  // the use case is off
  BatteryController& unit = h.unit();
  EXPECT_FALSE(unit._should_update_avoid_zero_feedin());
  EXPECT_TRUE(unit.avoid_zero_feedin_control_previously_enabled);
  h.ems().use_cases = {"HemsUseCaseAvoidZeroCompensation"};
  EXPECT_FALSE(unit._should_update_avoid_zero_feedin());  // waits for the interval since construction
  h.fx.clock.set_wall(h.fx.clock.now() - 3600);           // wall time jumps back: no effect
  h.advance(300);
  EXPECT_TRUE(unit._should_update_avoid_zero_feedin());
  // Switched off while limits are in force: cleared in that same decision.
  unit.avoid_zero_feedin_power_limit = 400;
  unit.avoid_zero_feedin_soc_limit = 80;
  h.configure({{"avoidZeroFeedInEnabled", false}});
  h.ems().tarvell_config->update_all();
  EXPECT_FALSE(unit._should_update_avoid_zero_feedin());
  EXPECT_EQ(unit.avoid_zero_feedin_power_limit, std::nullopt);
  EXPECT_EQ(unit.avoid_zero_feedin_soc_limit, std::nullopt);
}

TEST_F(AzfiTest, AFailedRunIsLoggedKeepsTheLimitsAndWaitsForTheNextInterval) {
  struct Case {
    const char* what;
    double capacity;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"no capacity", 0.0, "Battery capacity must be above 0 kWh, not 0.0."},
      {"negative capacity", -5.0, "Battery capacity must be above 0 kWh, not -5.0."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BatteryHouse h({"limitableconsumer"}, {{"avoidZeroFeedInEnabled", true}});
    h.build({"HemsUseCaseAvoidZeroCompensation"});
    h.unit().avoid_zero_feedin_power_limit = 600;
    h.unit().avoid_zero_feedin_soc_limit = 70;
    h.set("bat", "capacity", c.capacity);
    LogCapture log(kAzfiLogger);
    h.step();
    EXPECT_EQ(log.count("ERROR ESOLVANE0015 " + kAzfiLogger + " AZFI: Error in avoid_zero_feedin_control: " + c.error),
              1);
    EXPECT_EQ(h.unit().avoid_zero_feedin_power_limit, 600);
    EXPECT_EQ(h.unit().avoid_zero_feedin_soc_limit, 70);
    // The limit still reaches the battery.
    EXPECT_THAT(h.actions(), ElementsAre(Action{"bat", "activateLpc", true}, Action{"bat", "powerLimitConsumer", 600.0}));
    h.step();
    EXPECT_EQ(log.count("ERROR ESOLVANE0015 " + kAzfiLogger + " AZFI: Error in avoid_zero_feedin_control: " + c.error),
              1);
  }
}

}  // namespace
}  // namespace solvane::testing

// Avoid zero feed-in: price slot keys, the surplus integrals, the charge
// limits and when the computation runs.
#include <cmath>
#include <cstdlib>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "solvane/controllers/battery_controller.hpp"
#include "solvane/foundation/date_time.hpp"
#include "solvane/foundation/errors.hpp"
#include "solvane/optimizer/quorex_base.hpp"
#include "support/house.hpp"
#include "support/log_capture.hpp"

namespace solvane::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Json = nlohmann::ordered_json;

const std::string kAzfiLogger = "solvane.controllers.base_controller.BatteryController";

// TZ belongs to the whole process, so a zone set here also applies to later tests until it is set
// again. The reload follows setenv so that it sees the new value.
void use_zone(const char* zone) {
  setenv("TZ", zone, 1);
  reload_timezone();
}

// A June day at 14:37 in Berlin. The forecast axis starts `offset` slots
// before the current slot (14:30); PV lasts until 48 slots after it (the cut
// lies at 40); the zero-price hours are 20:00 and 21:00, the 8 slots from
// slot 22 on; demand is 0.5 kW throughout.
struct AzfiDay {
  // Index of the current slot in the forecast. With 9 the axis starts at 12:15, and code that took
  // entry 0 for the present would go wrong.
  int offset = 0;
  bool quarter_hour_prices = false;
  double pv_kw = 4.0;
  double zero_price_pv_kw = 1.5;  // 1000 W surplus a slot: 2000 Wh
  bool zeros = true;
  bool current_price_zero = false;
};

constexpr double kSlot = 900;

// The UTC text ends in "+00:00", six characters that give way to "Z": 2024-06-01T12:00:00+00:00
// becomes 2024-06-01T12:00:00Z, the spelling price_slot_key yields for the same instant.
std::string utc_key(double ts) {
  std::string text = DateTime::from_timestamp(ts, 0).isoformat();
  return text.substr(0, text.size() - 6) + "Z";
}

// Works on a house that is already built. The zone has to be Berlin at this point: the 14:30 below
// is local time, while the slot texts carry a fixed +02:00.
void set_azfi_day(House& h, const AzfiDay& day) {
  const double current_slot = DateTime{2024, 6, 1, 14, 30}.timestamp();
  h.fx.clock.set_wall(current_slot + 7 * 60);
  QuorexBase& quorex = *h.ems().quorex;
  quorex.slots_forecast_dt.clear();
  quorex.pv_conf.forecast.clear();
  quorex.e_demand_conf.forecast.clear();
  for (int i = 0; i < 96; ++i) {
    const int from_now = i - day.offset;
    quorex.slots_forecast_dt.push_back(DateTime::from_timestamp(current_slot + from_now * kSlot));
    const bool zero_price_slot = from_now >= 22 && from_now < 30;
    // Slot 49, at 02:45, is the first without PV; the search for the sunset needs such a zero.
    quorex.pv_conf.forecast.push_back(from_now > 48 ? 0.0 : zero_price_slot ? day.zero_price_pv_kw : day.pv_kw);
    quorex.e_demand_conf.forecast.push_back(0.5);
  }
  // Prices from 14:00 local (12:00 UTC) for a day.
  const double first_hour = current_slot - 30 * 60;
  const double step = day.quarter_hour_prices ? kSlot : 3600;
  Json series = Json::object();
  for (double t = first_hour; t < first_hour + 86400; t += step) {
    // Rounded down to whole hours, so the four quarters of an hour share one price. Hour 6 is
    // 20:00, which is slot 22: 14:30 plus 22 quarters.
    const double hours_in = std::floor((t - first_hour) / 3600);
    const bool zero = (day.zeros && (hours_in == 6 || hours_in == 7)) || (day.current_price_zero && hours_in == 0);
    series[utc_key(t)] = zero ? 0.0 : 12.5;
  }
  h.set("epex", "priceSeries", series);
  // Has to name a slot of the series: hourly prices have a key for 14:00 but none for 14:30. The
  // text matches only after conversion, 14:00+02:00 to 12:00Z.
  h.set("epex", "currentSlotISO", day.quarter_hour_prices ? "2024-06-01T14:30:00+02:00" : "2024-06-01T14:00:00+02:00");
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
  // An explicit offset decides alone, so the process zone must not change the key. 00:15 at -05:30
  // gives 05:45Z in each of the three zones.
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
  // Winter time is one hour ahead of UTC, where the June text lost two. A blank instead of the T
  // and missing seconds are accepted.
  EXPECT_EQ(price_slot_key("2024-01-15 12:15"), "2024-01-15T11:15:00Z");
  // Text that cannot be read in full throws instead of yielding a key that would merely miss in
  // the series.
  for (const char* bad : {"", "2024-06-01T12", "2024-13-01T00:00:00", "2024-06-01T12:15:00+2", "yesterday",
                          "2024-06-01T12:15:00Zulu"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(price_slot_key(bad), ValueError);
  }
}

TEST_F(AzfiTest, TheComputationChoosesOneOfFiveOutcomes) {
  struct Case {
    const char* what;
    AzfiDay day;
    std::optional<double> power_limit;
    std::optional<int> soc_limit;
  };
  // The battery lacks 5000 Wh. PV of 0.6 kW leaves 100 W, which is 1000 Wh in 40 slots. At 3.5 kW
  // the zero-price slots alone bring 3000 W * 8 / 4 = 6000 Wh, so charging is held at 0 W and 50
  // %. By default they bring 2000 Wh; the other 3000 Wh over 7.883 h are 381 W, rounded to 400 W,
  // and raise the level by 30 points to 80 %.
  const std::vector<Case> cases = {
      {"the day's surplus does not fill the battery", {.pv_kw = 0.6, .zero_price_pv_kw = 0.6}, std::nullopt,
       std::nullopt},
      {"no zero price", {.zeros = false}, std::nullopt, std::nullopt},
      {"the current price is zero", {.current_price_zero = true}, std::nullopt, std::nullopt},
      {"the zero-price slots fill it", {.zero_price_pv_kw = 3.5}, 0.0, 50},
      {"charge limited before the zero prices", {}, 400.0, 80},
      {"the same on a quarter-hour price series", {.quarter_hour_prices = true}, 400.0, 80},
      {"the same with the forecast starting earlier", {.offset = 9}, 400.0, 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    House h(battery_house({"limitableconsumer"}, {{"avoidZeroFeedInEnabled", true}}));
    battery_build(h, {"HemsUseCaseAvoidZeroCompensation"});
    set_azfi_day(h, c.day);
    // Neither value occurs among the expected results, so an empty limit shows that the run
    // cleared it and not that nothing happened.
    h.unit<BatteryController>().avoid_zero_feedin_power_limit = 1000;
    h.unit<BatteryController>().avoid_zero_feedin_soc_limit = 90;
    LogCapture log(kAzfiLogger);
    h.step();
    for (const auto& line : log.lines()) EXPECT_THAT(line, ::testing::Not(::testing::StartsWith("ERROR")));
    EXPECT_EQ(h.unit<BatteryController>().avoid_zero_feedin_power_limit, c.power_limit);
    EXPECT_EQ(h.unit<BatteryController>().avoid_zero_feedin_soc_limit, c.soc_limit);
  }
}

TEST_F(AzfiTest, TheLimitReachesTheBatteryAndMarksAvoidZeroFeedInActive) {
  House h(battery_house({"limitableconsumer"}, {{"avoidZeroFeedInEnabled", true}}));
  battery_build(h, {"HemsUseCaseAvoidZeroCompensation"});
  set_azfi_day(h, {});
  h.step();
  EXPECT_THAT(h.actions(), ElementsAre(Action{"bat", "activateLpc", true}, Action{"bat", "powerLimitConsumer", 400.0}));
  EXPECT_EQ(h.battery_config()["avoidZeroFeedInActive"], true);
  EXPECT_EQ(h.battery_config()["avoidZeroFeedInEnabled"], true);
}

TEST_F(AzfiTest, ForecastDataFailuresAreReportedAndKeepTheLimits) {
  struct Case {
    const char* what;
    std::function<void(House&)> spoil;
    const char* error;
  };
  // Each entry breaks one input of a day that would otherwise give 400 W. In the last one the
  // clock shows 14:37 a day later, while the 96 slots end at 14:30.
  const std::vector<Case> cases = {
      {"no sunset",
       [](House& h) { h.ems().quorex->pv_conf.forecast.assign(96, 1.0); },
       "No sunset index found in forecast data. Data maybe currupted -> no zero values found during nighttime"},
      {"no prices", [](House& h) { h.set("epex", "priceSeries", Json::object()); },
       "No dynamic pricing data available."},
      {"keys not in UTC form",
       [](House& h) {
         // The same instants in another spelling: the lookup compares text, so +00:00 does not
         // match Z.
         h.set("epex", "priceSeries", Json{{"2024-06-01T12:00:00+00:00", 12.5}, {"2024-06-01T13:00:00+00:00", 0.0}});
       },
       "'2024-06-01T12:00:00Z' is not in list"},
      {"slot text", [](House& h) { h.set("epex", "currentSlotISO", "now"); }, "Invalid isoformat string: 'now'"},
      {"no day-ahead price source",
       [](House& h) {
         h.unit<BatteryController>().epexdatasource = nullptr;  // as when the EMS found none
         // The id and the reply have to go as well, or a renewed lookup could find the source
         // again.
         h.ems()._epex_datasource_thing_id.reset();
         h.fx.set_reply("get_datasource_plugins", Json::object());
       },
       "No EPEX datasource found."},
      {"forecast of another day",
       [](House& h) { h.advance(86400); },
       "The forecast does not cover the current time."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    House h(battery_house({"limitableconsumer"}, {{"avoidZeroFeedInEnabled", true}}));
    battery_build(h, {"HemsUseCaseAvoidZeroCompensation"});
    set_azfi_day(h, {});
    c.spoil(h);
    h.unit<BatteryController>().avoid_zero_feedin_power_limit = 1000;
    h.unit<BatteryController>().avoid_zero_feedin_soc_limit = 90;
    LogCapture log(kAzfiLogger);
    h.step();
    EXPECT_EQ(log.count("ERROR ESOLVANE0015 " + kAzfiLogger + " AZFI: Error in avoid_zero_feedin_control: " + c.error), 1);
    EXPECT_EQ(h.unit<BatteryController>().avoid_zero_feedin_power_limit, 1000);
    EXPECT_EQ(h.unit<BatteryController>().avoid_zero_feedin_soc_limit, 90);
  }
}

// Inputs are W per quarter-hour slot, so a sum divided by 4 is Wh. Capping the difference instead
// of the PV would count 5000 W, not 4000 W. Entries without a partner are dropped: the 900 W has
// no demand, and the last 4000 W in the price example has no price.
TEST_F(AzfiTest, SurplusIntegralsCapThePvBeforeTheDemandAndPairSlotBySlot) {
  House h(battery_house({"limitableconsumer"}));
  battery_build(h, {});
  BatteryController& unit = h.unit<BatteryController>();
  // 8 slots of 1000 W surplus: 2000 Wh.
  EXPECT_DOUBLE_EQ(unit._get_pv_surplus_of_the_day_in_wh(std::vector<double>(8, 1500), std::vector<double>(8, 500)),
                   2000);
  // 6000 W PV under a 5000 W charging bound and 1000 W demand count 4000 W; equal adds nothing.
  EXPECT_DOUBLE_EQ(unit._get_pv_surplus_of_the_day_in_wh({6000, 700, 900}, {1000, 700}), 1000);
  // Only slots priced at or below zero count; 0 counts.
  EXPECT_DOUBLE_EQ(unit._get_pv_surplus_in_neg_time_zone_in_wh({4000, 4000, 4000, 4000}, {5.0, 0.0, -1.0},
                                                               {1000, 2000, 1000, 0}),
                   (2000 + 3000) / 4.0);
  // The charging bound comes from this state. Without it the integral throws rather than going on
  // uncapped; the unit sees the removal only after update_devices.
  h.remove("bat", "powerLimitConsumer");
  h.ems().device_manager->update_devices();
  EXPECT_THROW(unit._get_pv_surplus_of_the_day_in_wh({1000}, {0}), LookupError);
}

// The energy to charge is the missing 5000 Wh less what the zero-price slots bring. The time is
// the slots up to the cut without the zero-price ones, less the minutes gone in the current
// quarter: (40 - 8) / 4 h - 7 min = 7.883 h.
TEST_F(AzfiTest, TheChargeLimitFillsTheRemainingCapacityOverTheHoursLeft) {
  House h(battery_house({"limitableconsumer"}));
  battery_build(h, {});
  h.fx.clock.set_wall(DateTime{2024, 6, 1, 14, 37}.timestamp());
  BatteryController& unit = h.unit<BatteryController>();
  // 10 kWh at 50 %, 2000 Wh in 8 zero-price slots, cut 40 at 14:37: 3000 Wh over 7.883 h.
  EXPECT_EQ(unit._get_max_battery_limits_w_and_soc(5000, 2000, 40, 8, 10000), (std::pair<double, int>{400, 80}));
  // At minute 0: 1100 W rounds to 1200 W, 500 W to 400 W (half to even); 7300 W is capped at 5000 W.
  h.fx.clock.set_wall(DateTime{2024, 6, 1, 14, 30}.timestamp());
  // 2750 Wh in (18 - 8) / 4 = 2.5 h are 1100 W, that is 5.5 steps of 200 W; the even 6 wins.
  EXPECT_EQ(unit._get_max_battery_limits_w_and_soc(5000, 2250, 18, 8, 10000).first, 1200);
  // 1000 Wh in 2 h are 500 W, 2.5 steps; here the even neighbour is 2, below the value.
  EXPECT_EQ(unit._get_max_battery_limits_w_and_soc(5000, 4000, 16, 8, 10000).first, 400);
  EXPECT_EQ(unit._get_max_battery_limits_w_and_soc(5000, 1350, 10, 8, 10000).first, 5000);
  // The cut at the zero-price slots at minute 0 of a quarter: no time left.
  try {
    // (8 - 8) / 4 h less 0 minutes is zero, which has to be caught before the division.
    unit._get_max_battery_limits_w_and_soc(5000, 2000, 8, 8, 10000);
    FAIL() << "no ValueError";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "No available hours for charging.");
  }
}

TEST_F(AzfiTest, TheComputationRunsWhenSwitchedOnAndThenEveryIntervalOfTheMonotonicClock) {
  House h(battery_house({"limitableconsumer"}, {{"avoidZeroFeedInEnabled", true}}));
  battery_build(h, {});  // the use case is off
  BatteryController& unit = h.unit<BatteryController>();
  EXPECT_FALSE(unit._should_update_avoid_zero_feedin());
  // Already true although the use case is off: it follows the user's switch. Turning the use case
  // on next is therefore no fresh switch-on.
  EXPECT_TRUE(unit.avoid_zero_feedin_control_previously_enabled);
  h.ems().use_cases = {"HemsUseCaseAvoidZeroCompensation"};
  EXPECT_FALSE(unit._should_update_avoid_zero_feedin());  // waits for the interval since construction
  h.fx.clock.set_wall(h.fx.clock.now() - 3600);           // wall time jumps back: no effect
  h.advance(300);
  EXPECT_TRUE(unit._should_update_avoid_zero_feedin());
  // Stands in for a run just completed, from which the interval counts anew.
  unit.last_zero_feedin_update = h.fx.clock.monotonic();
  EXPECT_FALSE(unit._should_update_avoid_zero_feedin());
  // The last run is only a moment old, so only this flag can turn the answer.
  h.ems().quorex->test_forecast = true;  // every cycle on test forecasts
  EXPECT_TRUE(unit._should_update_avoid_zero_feedin());
  // Switched off while limits are in force: cleared in that same decision.
  unit.avoid_zero_feedin_power_limit = 400;
  unit.avoid_zero_feedin_soc_limit = 80;
  h.update_battery_config({{"avoidZeroFeedInEnabled", false}});
  h.ems().tarvell_config->update_all();
  // More than a query: when the call finds the switch off it also empties both limits, which would
  // otherwise outlive it.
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
    House h(battery_house({"limitableconsumer"}, {{"avoidZeroFeedInEnabled", true}}));
    battery_build(h, {"HemsUseCaseAvoidZeroCompensation"});
    h.unit<BatteryController>().avoid_zero_feedin_power_limit = 600;
    h.unit<BatteryController>().avoid_zero_feedin_soc_limit = 70;
    h.set("bat", "capacity", c.capacity);
    LogCapture log(kAzfiLogger);
    h.step();
    EXPECT_EQ(log.count("ERROR ESOLVANE0015 " + kAzfiLogger + " AZFI: Error in avoid_zero_feedin_control: " + c.error),
              1);
    EXPECT_EQ(h.unit<BatteryController>().avoid_zero_feedin_power_limit, 600);
    EXPECT_EQ(h.unit<BatteryController>().avoid_zero_feedin_soc_limit, 70);
    // The limit still reaches the battery.
    EXPECT_THAT(h.actions(), ElementsAre(Action{"bat", "activateLpc", true}, Action{"bat", "powerLimitConsumer", 600.0}));
    // Follows within the interval. The count stays at 1 because a failed run starts the interval
    // too; otherwise a lasting fault would log in every cycle.
    h.step();
    EXPECT_EQ(log.count("ERROR ESOLVANE0015 " + kAzfiLogger + " AZFI: Error in avoid_zero_feedin_control: " + c.error),
              1);
  }
}

}  // namespace
}  // namespace solvane::testing

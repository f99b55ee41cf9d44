// solvaned in the foreground against the house simulator while the grid
// operator limits the export (LPP) or the consumption (LPC): what the
// inverters and the battery are told, and what the grid meter then shows.
// Waits poll the simulator with a deadline; nothing sleeps a fixed time.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "integration/solvaned_harness.hpp"
#include "solvane/foundation/clock.hpp"
#include "solvane/subsystems.hpp"
#include "support/scoped_time_zone.hpp"

namespace solvane {
namespace {

using integration::DaemonProcess;
using integration::eventually;
using integration::Json;
using Steady = std::chrono::steady_clock;

const char* const kExportInverter = "PV roof south";  // "limitgridexport"
const char* const kProducerInverter = "PV garage";    // production limit
const char* const kGridBox = "Grid operator control box";
const char* const kMeter = "Grid meter";
const char* const kLimitedBattery = "Home battery";
// Sanitized builds on a loaded machine are slow; only failures wait this long.
constexpr std::size_t kConvergeCycles = 240;

// The example house with the grid operator's limits, on Berlin time.
class GridLimitsTest : public integration::SolvanedTest {
 protected:
  void SetUp() override {
    const Subsystems parts = default_subsystems();
    if (!parts.battery.make || !parts.pv.make) {
      GTEST_SKIP() << "the battery and PV controllers are not in default_subsystems() yet";
    }
    berlin_.emplace("Europe/Berlin");
  }

  void TearDown() override {
    daemon_.reset();
    berlin_.reset();
  }

  // solvaned -n -v (or with these arguments) from this local time of 21 June
  // 2024 on, the simulator running in real time.
  void start_at(int hour, std::vector<std::string> args = {"-v"}) {
    set_summer_hour(hour);
    daemon_ = start(std::move(args));
  }

  // A price far below the average: the battery charges from the grid, at
  // most 2010 W so that the controller has little way to go (it closes 5 % of
  // the gap per cycle), against a consumption limit of 2000 W.
  void limit_the_battery_charging_by_price() {
    sim->set_state("Dynamic tariff", "currentTotalCost", 2.0);
    sim->set_state("Dynamic tariff", "averageDeviation", -90);
    sim->set_state(kLimitedBattery, "batteryLevel", 20);
    sim->set_state(kLimitedBattery, "maxChargingRate", 2010.0);
    // The other controllable consumers stay idle.
    sim->set_state("Heat pump", "sgReadyMode", "Off");
    sim->set_state(kGridBox, "lpcValue", 2000.0);
    sim->set_state(kGridBox, "isLpcActive", true);
  }

  double number(const std::string& thing, const std::string& state) { return sim->state(thing, state).get<double>(); }

  // Whether `condition` held at every look over `hold` cycles in a row,
  // within `within` cycles.
  bool holds_for(const std::function<bool()>& condition, std::size_t hold, std::size_t within = kConvergeCycles) {
    const std::size_t until = cycles() + within;
    std::optional<std::size_t> since;
    bool held = false;
    while_cycling([&] {
      if (!condition()) {
        since.reset();
      } else {
        if (!since) since = cycles();
        held = cycles() >= *since + hold;
      }
      return held || cycles() >= until;
    });
    return held;
  }

  // The values written to a state, in order.
  std::vector<Json> sent(const std::string& thing, const std::string& state) {
    std::vector<Json> values;
    for (const auto& action : sim->actions()) {
      if (action.thing_name == thing && action.state_name == state) values.push_back(action.value);
    }
    return values;
  }

  std::string log() { return daemon_ ? daemon_->log_text() : std::string(); }

  void limit_the_export_of_a_house_that_draws_power(bool standing);

  std::unique_ptr<DaemonProcess> daemon_;
  std::optional<testing::ScopedTimeZone> berlin_;
};

// A house that takes nothing: the whole surplus meets the limit. The roof's
// export limit bounds the feed-in at the meter by itself; the garage's
// production limit starts at most at its output and is never raised while
// the limit stands.
TEST_F(GridLimitsTest, ExportLimitHoldsTheMeterNearTheAllowedExportAndEndsWithTheInvertersOwnSettings) {
  // A full battery takes nothing.
  sim->set_state(kLimitedBattery, "batteryLevel", 100);
  // A 3 kW inverter on the 4 kWp garage roof, whose limit starts below its
  // noon production of 2880 W, and the heat pump held at 1100 W.
  sim->set_state_bounds(kProducerInverter, "powerLimitProducer", 0.0, 3000.0);
  sim->set_state(kProducerInverter, "powerLimitProducer", 3000.0, false);
  sim->set_state("Heat pump", "currentPower", 1100.0);
  // Without an optimizer the charger would follow the default schedule.
  sim->set_state("Charge point", "pluggedIn", false);
  const Json own_export_switch = sim->state(kExportInverter, "enableExportLimit");
  const Json own_export_limit = sim->state(kExportInverter, "exportLimit");
  const Json own_producer_switch = sim->state(kProducerInverter, "activateLpp");
  const Json own_producer_limit = sim->state(kProducerInverter, "powerLimitProducer");
  sim->set_state(kGridBox, "lppValue", 2000.0);
  sim->set_state(kGridBox, "isLppActive", true);
  start_at(12);

  // Allowed export: 99 % of 2000 W, both inverters being controllable.
  const auto near_allowed = [&] { return std::abs(-number(kMeter, "currentPower") - 1980.0) <= 250.0; };
  ASSERT_TRUE(holds_for(near_allowed, 6)) << log();
  EXPECT_EQ(sim->state(kExportInverter, "enableExportLimit"), true);
  const auto export_limits = sent(kExportInverter, "exportLimit");
  ASSERT_FALSE(export_limits.empty());
  EXPECT_EQ(export_limits.back(), 1980.0);
  EXPECT_EQ(sim->state(kProducerInverter, "activateLpp"), true);
  const auto producer_limits = sent(kProducerInverter, "powerLimitProducer");
  ASSERT_FALSE(producer_limits.empty()) << log();
  EXPECT_LE(producer_limits.front().get<double>(), 2880.0);
  for (std::size_t i = 1; i < producer_limits.size(); ++i) {
    EXPECT_LE(producer_limits[i].get<double>(), producer_limits[i - 1].get<double>()) << i;
  }

  sim->set_state(kGridBox, "isLppActive", false);
  const auto own_settings = [&] {
    return sim->state(kExportInverter, "enableExportLimit") == own_export_switch &&
           sim->state(kExportInverter, "exportLimit") == own_export_limit &&
           sim->state(kProducerInverter, "activateLpp") == own_producer_switch &&
           sim->state(kProducerInverter, "powerLimitProducer") == own_producer_limit;
  };
  EXPECT_TRUE(holds_for(own_settings, 2, 60)) << log();
  EXPECT_EQ(daemon_->stop(), 0) << log();
}

// The example house at noon as it is: the battery charging at 5000 W by the
// price, the heat pump and the pool pump on the PV surplus. A production
// limit of 2000 W, standing at the start or starting while the daemon runs,
// bounds the export and leaves the house buying nothing to speak of, for as
// long as it stands (an inverter that capped its production at the export
// limit left the battery charging from the grid: 2.6 to 4.7 kW of import).
void GridLimitsTest::limit_the_export_of_a_house_that_draws_power(bool standing) {
  sim->set_state(kGridBox, "lppValue", 2000.0);
  sim->set_state(kGridBox, "isLppActive", standing);
  start_at(12);
  ASSERT_TRUE(running()) << log();
  if (!standing) {
    ASSERT_TRUE(wait_cycles(30)) << log();  // 15 s of steering without a limit
    EXPECT_EQ(sim->state(kExportInverter, "enableExportLimit"), false);
    sim->set_state(kGridBox, "isLppActive", true);
  }
  ASSERT_TRUE(eventually([&] { return sim->state(kExportInverter, "enableExportLimit") == true; })) << log();
  double most_export = 0.0, most_import = 0.0;
  const std::size_t until = cycles() + 40;
  ASSERT_TRUE(while_cycling([&] {
    const double meter = number(kMeter, "currentPower");
    most_export = std::max(most_export, -meter);
    most_import = std::max(most_import, meter);
    return cycles() >= until;
  })) << log();
  EXPECT_GT(number(kLimitedBattery, "currentPower"), 4000.0) << log();  // still charging by the price
  EXPECT_LE(most_export, 1980.0 + 250.0) << log();
  EXPECT_LT(most_import, 500.0) << log();
  EXPECT_EQ(daemon_->stop(), 0) << log();
}

TEST_F(GridLimitsTest, ExportLimitStandingAtTheStartLeavesAHouseThatDrawsPowerBuyingNothing) {
  limit_the_export_of_a_house_that_draws_power(true);
}

TEST_F(GridLimitsTest, ExportLimitStartingWhileRunningLeavesAHouseThatDrawsPowerBuyingNothing) {
  limit_the_export_of_a_house_that_draws_power(false);
}

// A limit that starts while the daemon runs: the battery charges beyond it
// before, and is walked down below it.
TEST_F(GridLimitsTest, ConsumptionLimitLowersTheBatteryChargingByPriceUntilTheLimitHolds) {
  limit_the_battery_charging_by_price();
  sim->set_state(kGridBox, "isLpcActive", false);
  start_at(23);

  const auto cls_consumption = [&] {
    return number(kLimitedBattery, "currentPower") + number("Heat pump", "currentPower") +
           number("Heating rod", "currentPower") + number("Charge point", "currentPower");
  };
  const auto charges_beyond_the_limit = [&] {
    for (const auto& value : sent(kLimitedBattery, "forcePower")) {
      if (value.get<double>() > 2000.0) return true;
    }
    return false;
  };
  ASSERT_TRUE(holds_for(charges_beyond_the_limit, 0)) << log();
  sim->set_state(kGridBox, "isLpcActive", true);
  ASSERT_TRUE(holds_for([&] { return cls_consumption() < 2000.0; }, 6)) << log();
  const auto force_powers = sent(kLimitedBattery, "forcePower");
  ASSERT_GE(force_powers.size(), 3u) << log();
  EXPECT_LT(force_powers.back().get<double>(), 2000.0);
  EXPECT_LE(force_powers.back().get<double>(), force_powers[force_powers.size() / 2].get<double>());
  EXPECT_EQ(daemon_->stop(), 0) << log();
}

// A consumption limit of 1000 W in force when a pass starts: at a start,
// after nymea dropped the connection, after a crash and a new start. At
// 22:00, with the battery empty and the car to be charged now, the charger is
// never switched on at 16 A to be walked down again (11 kW for a quarter of a
// minute): each device starts where it stands.
TEST_F(GridLimitsTest, APassStartingUnderAStandingLimitRaisesNothingPastIt) {
  enum class Pass { Start, Reconnection, Restart };
  sim->set_state(kLimitedBattery, "batteryLevel", 0);
  Json charging = sim->record("chargingConfigurations");
  charging[0]["optimizationMode"] = 0;  // charge now
  sim->set_record("chargingConfigurations", charging);
  sim->set_state(kGridBox, "lpcValue", 1000.0);
  sim->set_state(kGridBox, "isLpcActive", true);
  start_at(22);
  for (const Pass pass : {Pass::Start, Pass::Reconnection, Pass::Restart}) {
    SCOPED_TRACE(pass == Pass::Start ? "start" : pass == Pass::Reconnection ? "reconnection" : "restart");
    if (pass == Pass::Reconnection) {
      house_sim::Fault drop;
      drop.kind = house_sim::FaultKind::Drop;
      sim->inject_fault(drop);
    } else if (pass == Pass::Restart) {
      daemon_->signal(SIGKILL);
      daemon_->wait_exit();
      daemon_ = start({"-v"});
    }
    const std::size_t from = cycles();
    double most = 0.0;
    ASSERT_TRUE(eventually([&] {
      most = std::max(most, number(kMeter, "currentPower"));
      return cycles() > from + 16;
    })) << log();
    const std::vector<Json> switched = sent("Charge point", "power");
    EXPECT_TRUE(std::none_of(switched.begin(), switched.end(), [](const Json& on) { return on == true; })) << log();
    EXPECT_LT(most, 1100.0) << log();
    sim->clear_actions();
  }
  EXPECT_EQ(daemon_->stop(), 0) << log();
}

// A consumption limit held for a simulated minute: the limit, the limited
// battery and what it was told are logged once, not every half-second cycle
// (that was 24 lines a second at -v). Counted over 30 cycles, from the
// grid-limit tier's and the controllers' loggers.
TEST_F(GridLimitsTest, AConsumptionLimitHeldForAMinuteLogsItsDecisionsOnceNotEveryCycle) {
  limit_the_battery_charging_by_price();
  const auto decision_lines = [](const std::vector<std::string>& lines, std::size_t from) {
    std::vector<std::string> found;
    for (std::size_t i = from; i < lines.size(); ++i) {
      if (lines[i].find("solvane.power_flow_manager") != std::string::npos ||
          lines[i].find("solvane.controllers") != std::string::npos) {
        found.push_back(lines[i]);
      }
    }
    return found;
  };
  struct Level {
    std::vector<std::string> args;
    std::size_t most;
  };
  // Every cycle's line would be 30 or more; startup lines may still fall in.
  for (const Level& level : {Level{{}, 6}, Level{{"-v"}, 15}}) {
    SCOPED_TRACE(level.args.empty() ? "default level" : "-v");
    const std::size_t before_start = cycles();
    start_at(23, level.args);
    // The start-up lines and the first decisions come before the counted
    // window: on a busy machine the battery may sit below the limit before
    // the daemon's first cycle.
    ASSERT_TRUE(eventually([&] { return cycles() >= before_start + 6; })) << log();
    // The limit holds the battery from its first cycles on.
    ASSERT_TRUE(holds_for([&] { return number(kLimitedBattery, "currentPower") < 2000.0; }, 2)) << log();
    const std::size_t from = daemon_->log().size();
    // 30 cycles, a simulated minute at 4x.
    sim->set_speed(4);
    ASSERT_TRUE(wait_cycles(30)) << log();
    const auto lines = decision_lines(daemon_->log(), from);
    std::string shown;
    std::map<std::string, int> repeats;  // by text, the time stamp left out
    for (const auto& line : lines) {
      shown += line + "\n";
      ++repeats[line.substr(line.find("solvane."))];
    }
    EXPECT_LE(lines.size(), level.most) << shown;
    for (const auto& [text, times] : repeats) EXPECT_LE(times, 2) << text;
    if (!level.args.empty()) {
      EXPECT_EQ(daemon_->count("Consumption limit of 2000 W active"), 1) << log();
      EXPECT_GE(daemon_->count("limited to"), 1) << log();
    }
    EXPECT_EQ(daemon_->stop(), 0) << log();
    daemon_.reset();
    sim->set_speed(1);
  }
}

}  // namespace
}  // namespace solvane

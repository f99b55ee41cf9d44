// solvaned -n against the house simulator drives the home battery by the
// dynamic price: hold and charge go to the battery, and a stop releases it
// without touching the user's avoid-zero-feed-in switch.
#include <signal.h>

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "integration/solvaned_harness.hpp"

namespace solvane {
namespace {

using integration::eventually;
using integration::Json;

const std::string kPricedBattery = "Home battery";

// Index of the first battery action from `from` on that wrote `state` with
// `value`; -1 when there is none.
long find_action(const house_sim::Simulator& sim, const std::string& state, const Json& value, long from = 0) {
  const auto actions = sim.actions();
  for (auto i = static_cast<std::size_t>(from); i < actions.size(); ++i) {
    const auto& action = actions[i];
    if (action.thing_name == kPricedBattery && action.state_name == state && action.value == value &&
        action.thing_error == "ThingErrorNoError") {
      return static_cast<long>(i);
    }
  }
  return -1;
}

using BatteryControlTest = integration::SolvanedTest;

TEST_F(BatteryControlTest, PricesGiveHoldAndChargeAndAStopReleasesTheBatteryKeepingTheUsersSwitch) {
  Json batteries = sim->record("batteryConfigurations");
  Json& config = batteries[0];
  config["optimizationEnabled"] = true;
  config["relativePriceEnabled"] = false;
  config["priceThreshold"] = 20.0;
  config["dischargePriceThreshold"] = 30.0;
  config["avoidZeroFeedInEnabled"] = true;
  config["blockBatteryOnGridConsumption"] = 0;
  sim->set_record("batteryConfigurations", batteries);
  // The house imports, so a price between the thresholds holds the battery.
  sim->set_state("Grid meter", "currentPower", 800.0);
  sim->set_state("Dynamic tariff", "currentTotalCost", 25.0);
  // A set-point left from earlier, so that the hold's 0 W has to be written.
  sim->set_state(kPricedBattery, "forcePower", -1500.0, false);

  auto daemon = start({"-v"});

  long hold = -1;
  ASSERT_TRUE(eventually([&] {
    const long power = find_action(*sim, "forcePower", 0.0);
    hold = power < 0 ? -1 : find_action(*sim, "enableForcePower", true, power);
    return hold >= 0;
  })) << daemon->log_text();

  sim->set_state("Dynamic tariff", "currentTotalCost", 19.9);
  long charge = -1;
  ASSERT_TRUE(eventually([&] { return (charge = find_action(*sim, "forcePower", 5000.0, hold)) >= 0; }))
      << daemon->log_text();

  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait_exit(), 0) << daemon->log_text();
  EXPECT_GE(find_action(*sim, "enableForcePower", false, charge), 0) << daemon->log_text();
  const Json kept = sim->record("batteryConfigurations")[0];
  EXPECT_EQ(kept["avoidZeroFeedInEnabled"], true);
  EXPECT_EQ(kept["avoidZeroFeedInActive"], false);
  EXPECT_EQ(daemon->count("BatteryController ERROR"), 0) << daemon->log_text();
}

}  // namespace
}  // namespace solvane

// solvaned -n against the house simulator with the battery forced by price and
// the heating rod under external control: every way of stopping releases both,
// and after a crash the next start releases what it no longer manages.
#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/solvaned_harness.hpp"

namespace solvane {
namespace {

using integration::eventually;
using integration::Json;

const char* const kForcedBattery = "Home battery";
const char* const kRod = "Heating rod";

class StopReleaseTest : public integration::SolvanedTest {
 protected:
  StopReleaseTest() {
    // A price below the threshold charges the battery by force.
    Json batteries = sim->record("batteryConfigurations");
    batteries[0]["optimizationEnabled"] = true;
    batteries[0]["relativePriceEnabled"] = false;
    batteries[0]["priceThreshold"] = 20.0;
    batteries[0]["dischargePriceThreshold"] = 30.0;
    batteries[0]["blockBatteryOnGridConsumption"] = 0;
    sim->set_record("batteryConfigurations", batteries);
    sim->set_state("Dynamic tariff", "currentTotalCost", 19.9);
  }

  bool battery_forced() { return sim->state(kForcedBattery, "enableForcePower") == true; }
  bool rod_controlled() { return sim->state(kRod, "activateControlConsumer") == true; }
  bool forced() { return battery_forced() && rod_controlled(); }
};

TEST_F(StopReleaseTest, EveryWayOfStoppingReleasesTheDevices) {
  struct Case {
    const char* name;
    int signal;
    bool close_log = false;
  };
  const std::vector<Case> cases = {
      {"SIGINT", SIGINT},
      {"SIGTERM", SIGTERM},
      {"SIGHUP", SIGHUP},
      // solvaned -n | head: the reader goes, the daemon goes on; Ctrl-C then stops it.
      {"closed log pipe", SIGINT, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto daemon = start({"-d"});
    ASSERT_TRUE(eventually([&] { return forced(); })) << daemon->log_text();
    if (c.close_log) {
      daemon->close_output();
      // Still controlling: cycles go on while every log line fails.
      const auto cycles = sim->calls("Hems.SetSolvaneState");
      ASSERT_TRUE(eventually([&] { return sim->calls("Hems.SetSolvaneState") >= cycles + 3; }));
    }
    daemon->signal(c.signal);
    EXPECT_EQ(daemon->wait_exit(), 0) << daemon->log_text();
    EXPECT_FALSE(battery_forced());
    EXPECT_FALSE(rod_controlled());
    if (!c.close_log) {
      EXPECT_EQ(daemon->count("Interrupted by user. Exiting gracefully..."), 1) << daemon->log_text();
    }
  }
}

TEST_F(StopReleaseTest, AfterACrashTheNextStartReleasesWhatItNoLongerManages) {
  auto crashed = start({"-d"});
  ASSERT_TRUE(eventually([&] { return forced(); })) << crashed->log_text();
  crashed->signal(SIGKILL);
  ASSERT_EQ(crashed->wait_exit(), 128 + SIGKILL);
  ASSERT_TRUE(forced());

  // Meanwhile the user turned battery and heating-rod control off.
  Json use_cases = sim->record("availableUseCases");
  use_cases.erase(std::remove_if(use_cases.begin(), use_cases.end(),
                                 [](const Json& use_case) {
                                   return use_case == "HemsUseCaseBattery" || use_case == "HemsUseCaseHeatingRod";
                                 }),
                  use_cases.end());
  sim->set_record("availableUseCases", use_cases);

  auto restarted = start({"-d"});
  ASSERT_TRUE(restarted->wait_for_text("Last loop took", 2)) << restarted->log_text();
  EXPECT_FALSE(battery_forced()) << restarted->log_text();
  EXPECT_FALSE(rod_controlled()) << restarted->log_text();
  EXPECT_EQ(restarted->count("left forced by an earlier run that no longer manages it"), 2) << restarted->log_text();
  EXPECT_EQ(restarted->stop(), 0) << restarted->log_text();
  EXPECT_EQ(restarted->count("stay noted"), 0) << restarted->log_text();
}

}  // namespace
}  // namespace solvane

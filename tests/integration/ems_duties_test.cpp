// The EMS's per-cycle duties seen from outside: solvaned -n against the house
// simulator, read through its log and the records it writes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "integration/solvaned_harness.hpp"

namespace solvane {
namespace {

using integration::eventually;
using integration::Json;
using integration::SolvanedTest;

// Runs the daemon against the simulated house and judges it by its log lines and the state records
// it writes back. One test changes a record while the daemon runs and follows the resulting
// rebuild; the other prepares the house before the start and reads the health report. Both wait
// for log text, because the daemon works at its own pace.
class EmsDutiesTest : public SolvanedTest {
 protected:
  // The operating states of the solvaneState records written so far.
  std::vector<int> operating_states() {
    std::vector<int> states;
    for (const auto& write : sim->record_writes()) {
      if (write.method != "Hems.SetSolvaneState") continue;
      const auto& record = write.params.at("solvaneState");
      // currentState is a string holding JSON of its own, hence the second parse.
      states.push_back(Json::parse(record.at("currentState").get<std::string>()).at("operating_state").get<int>());
    }
    return states;
  }
  // Whether BUSY (2) was written and RUNNING (1) after it.
  bool busy_then_running() {
    const auto states = operating_states();
    const auto busy = std::find(states.begin(), states.end(), 2);
    // The search for 1 starts at the first 2, so an earlier RUNNING does not count: 1, 2 gives
    // false, 1, 2, 1 gives true.
    return busy != states.end() && std::find(busy, states.end(), 1) != states.end();
  }
};

TEST_F(EmsDutiesTest, AChangedHeatingConfigurationRebuildsTheSchedulesInTheNextCycle) {
  auto daemon = start({"-v"});
  ASSERT_TRUE(running()) << daemon->log_text();
  ASSERT_TRUE(daemon->wait_for_text("solvane.ems INFO - Rescheduling")) << daemon->log_text();
  // Drops the records written up to here, so they cannot pass for the BUSY and RUNNING of the
  // rebuild.
  sim->clear_record_writes();

  auto heating = sim->record("heatingConfigurations");
  heating[0]["floorHeatingArea"] = 160.0;
  sim->set_record("heatingConfigurations", heating);

  ASSERT_TRUE(daemon->wait_for_text("solvane.ems INFO - Heating config changed.")) << daemon->log_text();
  // The second occurrence, as the startup has already logged the first.
  ASSERT_TRUE(daemon->wait_for_text("solvane.ems INFO - Rescheduling", 2)) << daemon->log_text();
  const auto log = daemon->log();
  const auto changed = std::find_if(log.begin(), log.end(), [](const std::string& line) {
    return line.find("Heating config changed.") != std::string::npos;
  });
  // Searched from the change onwards, so the startup's line cannot match; if the change is not
  // found, this ends at log.end() too.
  const auto rebuilt = std::find_if(changed, log.end(), [](const std::string& line) {
    return line.find("solvane.ems INFO - Rescheduling") != std::string::npos;
  });
  EXPECT_NE(rebuilt, log.end()) << "the rebuild follows the change";
  EXPECT_TRUE(eventually([&] { return busy_then_running(); }))
      << ::testing::PrintToString(operating_states()) << daemon->log_text();
  // The rebuild must come from the configuration alone, not from a changed device list.
  EXPECT_EQ(daemon->count("Devices added or removed"), 0) << daemon->log_text();
}

TEST_F(EmsDutiesTest, TheFirstHealthReportFindsTheBatteryDischargingIntoTheGrid) {
  auto use_cases = sim->record("availableUseCases");
  use_cases.erase(std::remove(use_cases.begin(), use_cases.end(), Json("HemsUseCaseCharging")), use_cases.end());
  sim->set_record("availableUseCases", use_cases);
  // Held from now on; setting the clock back rewrites the power logs with them.
  sim->set_state("Home battery", "currentPower", -500.0);
  // Negative means out of the battery and into the grid; both figures return in the expected
  // message.
  sim->set_state("Grid meter", "currentPower", -400.0);
  // Must follow both set_state calls, so that the two-minute means come out at exactly -500 W and
  // -400 W.
  sim->set_time(sim->now() - 1, false);

  auto daemon = start({"-v"});
  ASSERT_TRUE(daemon->wait_for_text("solvane.ems INFO - Mean Loop Duration: ")) << daemon->log_text();
  EXPECT_TRUE(daemon->wait_for_text(
      "solvane.ems ERROR ESOLVANE0017 Battery is discharging into the grid! Battery production in last 2 minutes: "
      "-500 W, NTP surplus: -400 W"))
      << daemon->log_text();
  EXPECT_EQ(daemon->count("No CP controller found."), 0) << daemon->log_text();
}

}  // namespace
}  // namespace solvane

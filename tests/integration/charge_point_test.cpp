// solvaned -n against the house simulator drives the charge point: full current
// without optimisation, the pause around a switch from one to three phases when
// the PV surplus rises, and the pause while the grid meter is disconnected.
#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "integration/solvaned_harness.hpp"
#include "solvane/subsystems.hpp"

namespace solvane {
namespace {

using integration::eventually;
using integration::Json;
using integration::SolvanedTest;

const std::string kChargePoint = "Charge point";

class ChargePointDaemonTest : public SolvanedTest {
 protected:
  // Changes the one charging configuration the house holds.
  void configure_charging(const Json& changes) {
    auto configs = sim->record("chargingConfigurations");
    for (const auto& [key, value] : changes.items()) configs[0][key] = value;
    sim->call("Sim.SetRecord", {{"key", "chargingConfigurations"}, {"value", configs}});
  }

  // The charge point's successful writes as "state=value", in order.
  std::vector<std::string> charger_writes() const {
    std::vector<std::string> writes;
    for (const auto& action : sim->actions()) {
      if (action.thing_name == kChargePoint && action.thing_error == "ThingErrorNoError") {
        writes.push_back(action.state_name + "=" + action.value.dump());
      }
    }
    return writes;
  }

  // Index of `write` in charger_writes() from `from` on; -1 when absent.
  long find_write(const std::string& write, long from = 0) const {
    const auto writes = charger_writes();
    for (auto i = static_cast<std::size_t>(from); i < writes.size(); ++i) {
      if (writes[i] == write) return static_cast<long>(i);
    }
    return -1;
  }

  Json session_state() const {
    const auto sessions = sim->record("chargingSessionConfigurations");
    return sessions.empty() ? Json() : sessions[0].value("state", Json());
  }
};

TEST_F(ChargePointDaemonTest, NoOptimizationChargesThePluggedInCarAtTheHighestCurrent) {
  // Set before the start: the first schedule is then already the constant one.
  configure_charging({{"optimizationMode", 0}});
  auto daemon = start({});

  long power_on = -1;
  ASSERT_TRUE(eventually([&] {
    power_on = find_write("power=true");
    return power_on >= 0 && find_write("maxChargingCurrent=16", power_on) >= 0;
  })) << ::testing::PrintToString(charger_writes()) << daemon->log_text();
  EXPECT_TRUE(eventually([&] { return session_state() == 2; })) << session_state().dump() << daemon->log_text();
  EXPECT_EQ(find_write("power=false", power_on), -1) << ::testing::PrintToString(charger_writes());
}

// Runs once the PV-surplus distributor, which drives the surplus modes, is in
// default_subsystems().
TEST_F(ChargePointDaemonTest, RisingSurplusSwitchesToThreePhasesAndADisconnectedMeterPauses) {
  if (!default_subsystems().make_prio_power_flow_manager) {
    GTEST_SKIP() << "the PV-surplus distributor is not in default_subsystems() yet";
  }
  // The charge point first on the surplus list, a mean that follows at once and
  // no dead time after a switch.
  auto ems_config = sim->record("emsConfigurations");
  const std::string cp_id = sim->thing_id(kChargePoint);
  Json priolist = Json::array({{{"thingId", cp_id}, {"locked", false}}});
  for (const auto& entry : ems_config[0]["pvSurplusPriolist"]) {
    if (entry["thingId"] != cp_id) priolist.push_back(entry);
  }
  ems_config[0]["pvSurplusPriolist"] = priolist;
  sim->set_record("emsConfigurations", ems_config);
  auto dev_config = sim->record("devConfigPvSurplus");
  dev_config["filterTimeConstant"] = 1;
  dev_config["postSwitchTimeout"] = 0;
  sim->set_record("devConfigPvSurplus", dev_config);
  // Without the battery's price control: its hold follows the export cycle by
  // cycle and would move the surplus the charge point sees.
  auto use_cases = sim->record("availableUseCases");
  use_cases.erase(std::remove(use_cases.begin(), use_cases.end(), "HemsUseCaseBattery"), use_cases.end());
  sim->set_record("availableUseCases", use_cases);
  // One phase and a surplus that three phases at the minimum current exceed.
  sim->set_state(kChargePoint, "desiredPhaseCount", 1, false);
  sim->set_state("Grid meter", "currentPower", -2000.0);
  configure_charging({{"optimizationMode", 3},
                      {"desiredPhaseCount", 0},
                      {"switchDelayPhase", 2},
                      {"durationMinAfterTurnOn", 0}});

  auto daemon = start({"-v"});
  ASSERT_TRUE(eventually([&] { return find_write("power=true") >= 0; }))
      << ::testing::PrintToString(charger_writes()) << daemon->log_text();
  ASSERT_EQ(sim->state(kChargePoint, "phaseCount"), 1) << daemon->log_text();
  const long charging = static_cast<long>(charger_writes().size());

  sim->set_state("Grid meter", "currentPower", -7000.0);
  long off = -1, command = -1, on = -1;
  ASSERT_TRUE(eventually([&] {
    off = find_write("power=false", charging);
    command = off < 0 ? -1 : find_write("desiredPhaseCount=3", off);
    on = command < 0 ? -1 : find_write("power=true", command);
    return on >= 0;
  })) << ::testing::PrintToString(charger_writes()) << daemon->log_text();
  EXPECT_EQ(sim->state(kChargePoint, "phaseCount"), 3);
  EXPECT_EQ(find_write("desiredPhaseCount=3", charging), command) << "not commanded before the pause";
  // The switch pauses the session; it does not end it.
  EXPECT_TRUE(eventually([&] { return session_state() == 2; })) << session_state().dump();

  const long resumed = static_cast<long>(charger_writes().size());
  sim->set_state("Grid meter", "connected", false);
  ASSERT_TRUE(daemon->wait_for_text("ESOLVANE0097")) << daemon->log_text();
  long paused = -1;
  ASSERT_TRUE(eventually([&] { return (paused = find_write("power=false", resumed)) >= 0; }))
      << ::testing::PrintToString(charger_writes()) << daemon->log_text();
  // Counted once the cycle that paused has ended, over two more cycles.
  ASSERT_TRUE(wait_cycles(1)) << daemon->log_text();
  const long writes_paused = static_cast<long>(charger_writes().size());
  EXPECT_TRUE(wait_cycles(2)) << daemon->log_text();
  EXPECT_EQ(static_cast<long>(charger_writes().size()), writes_paused)
      << "nothing is written while the pause holds: " << ::testing::PrintToString(charger_writes());

  sim->set_state("Grid meter", "connected", true);
  EXPECT_TRUE(eventually([&] { return find_write("power=true", paused) >= 0; }))
      << ::testing::PrintToString(charger_writes()) << daemon->log_text();
}

}  // namespace
}  // namespace solvane

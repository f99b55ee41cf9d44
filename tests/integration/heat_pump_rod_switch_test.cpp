// solvaned -n against the house simulator: the heat pumps, the heating rod and
// the switch of the example house, plus a PV-surplus heat pump that cannot take
// the surplus figure.
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "integration/solvaned_harness.hpp"

namespace solvane {
namespace {

using integration::eventually;
using integration::Json;

const char* const kPvHeatPumpId = "{4f1d2c3b-6a5e-4d7c-8b9a-0e1f2a3b4c5d}";

// A heat pump class with the PV-surplus interface but without the state that
// would take the surplus.
Json pv_heat_pump_class() {
  auto state = [](const char* name, const char* type, Json default_value, bool writable) {
    return Json{{"name", name}, {"type", type}, {"defaultValue", default_value}, {"writable", writable}};
  };
  return Json{{"id", "{9c8b7a6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d}"},
              {"name", "pvSurplusHeatPumpWithoutSurplusState"},
              {"displayName", "PV-surplus heat pump"},
              {"interfaces", {"heatpump", "pvsurplusheatpump", "smartmeterconsumer"}},
              {"stateTypes",
               {state("totalEnergyConsumed", "Double", 0.0, false), state("currentPower", "Double", 0.0, false),
                state("activateLpc", "Bool", false, true), state("powerLimitConsumer", "Double", 0.0, true)}}};
}

std::vector<house_sim::ActionRecord> actions_on(const house_sim::Simulator& sim, const std::string& thing_name,
                                                const std::string& state) {
  std::vector<house_sim::ActionRecord> found;
  for (const auto& action : sim.actions()) {
    if (action.thing_name == thing_name && action.state_name == state) found.push_back(action);
  }
  return found;
}

class HeatPumpRodSwitchDaemonTest : public integration::SolvanedTest {
 protected:
  HeatPumpRodSwitchDaemonTest() {
    sim->add_thing(Json{{"id", kPvHeatPumpId},
                        {"thingClassId", "pvSurplusHeatPumpWithoutSurplusState"},
                        {"name", "PV heat pump"},
                        {"bounds", {{"powerLimitConsumer", {0.0, 6000.0}}}}},
                   pv_heat_pump_class());
    auto heating = sim->record("heatingConfigurations");
    auto entry = heating[0];
    entry["heatPumpThingId"] = kPvHeatPumpId;
    heating.push_back(entry);
    sim->set_record("heatingConfigurations", heating);
  }
};

TEST_F(HeatPumpRodSwitchDaemonTest, PriceModeWithoutRestartWholeWattsAndReleaseOnStop) {
  auto daemon = start({"-d"});
  ASSERT_TRUE(running()) << daemon->log_text();

  // The SG-Ready heat pump goes to dynamic pricing with a threshold above any simulated price.
  auto heating = sim->record("heatingConfigurations");
  heating[0]["optimizationMode"] = "OptimizationModeDynamicPricing";
  heating[0]["relativePriceEnabled"] = false;
  heating[0]["priceThreshold"] = 1000.0;
  sim->call("Sim.SetRecord", {{"key", "heatingConfigurations"}, {"value", heating}});
  EXPECT_TRUE(eventually([&] {
    const auto writes = actions_on(*sim, "Heat pump", "sgReadyMode");
    return !writes.empty() && writes.back().value == "Standard";
  })) << daemon->log_text();

  ASSERT_TRUE(eventually([&] { return !actions_on(*sim, "Heating rod", "powerSetpointConsumer").empty(); }))
      << daemon->log_text();
  const auto setpoints = actions_on(*sim, "Heating rod", "powerSetpointConsumer");
  for (const auto& action : setpoints) EXPECT_TRUE(action.value.is_number_integer()) << action.value.dump();

  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait_exit(), 0) << daemon->log_text();
  EXPECT_EQ(sim->state("Heat pump", "sgReadyMode"), "Low") << daemon->log_text();
  EXPECT_EQ(sim->state("Heating rod", "activateControlConsumer"), false);
  // One pass: neither the mode change nor the incomplete heat pump restarted the EMS.
  EXPECT_EQ(daemon->count("solvane INFO - Use cases: "), 1) << daemon->log_text();
  EXPECT_EQ(daemon->count("the heat pump reports no actualPvSurplus value"), 1) << daemon->log_text();
  EXPECT_EQ(daemon->count("Restarting"), 0) << daemon->log_text();
}

}  // namespace
}  // namespace solvane

// The house-file loader: a house is loaded or refused with a message; a
// loaded one answers the reads the daemon makes and runs its model for a
// while. Anything but the simulator's own error escaping is a finding.
//
// Input: a house file.
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_input.hpp"
#include "simulator.hpp"

namespace {

void exercise(house_sim::Simulator& sim) {
  for (const char* method : {"Integrations.GetThingClasses", "Integrations.GetThings", "Energy.GetRootMeter",
                             "Hems.GetEmsConfigurations", "Hems.GetBatteryConfigurations", "Sim.GetActionLog"}) {
    sim.call(method, house_sim::Json::object());
  }
  const auto things = sim.call("Integrations.GetThings", house_sim::Json::object())["things"];
  for (const auto& thing : things) sim.call("Integrations.GetStateValues", {{"thingId", thing["id"]}});
  try {
    sim.advance(3 * 3600);
  } catch (const house_sim::RpcError&) {
    // A house at the end of the year 9999.
  }
  sim.call("Energy.GetThingPowerLogs", {{"sampleRate", "SampleRate15Mins"}});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::unique_ptr<house_sim::Simulator> sim;
  try {
    sim = house_sim::Simulator::load_text(std::string(solvane::fuzzing::as_text(data, size)), "fuzz.json",
                                          [] { return 1718971200.0; });
  } catch (const house_sim::RpcError&) {
    return 0;  // refused with a message
  }
  exercise(*sim);
  return 0;
}

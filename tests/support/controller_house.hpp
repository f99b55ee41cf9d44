#pragma once
// An EMS on a fake nymea and a fake clock for testing the heat-pump,
// heating-rod and switch controllers one at a time with real device objects:
//
//   ControllerHouse house({{DeviceKind::HeatPump, "hp", {{"sgReadyMode", "Low"}}, {"smartgridheatpump"}}});
//   house.configure_list("get_heating_configs", "heatingConfigurations",
//                        {{{"heatPumpThingId", "hp"}, {"optimizationMode", "OptimizationModePVSurplus"}}});
//   SGReadyHPController hp(house.device<HeatPump>("hp"), house.ems());
//   house.set("hp", "sgReadyMode", "Standard");
//   house.clock().advance(60);
//   house.poll();              // the cycle's configuration read and device poll
//   hp.update();
//   EXPECT_THAT(house.actions(), ElementsAre(Action{"hp", "sgReadyMode", "Low"}));
//
// The heating, heating-rod, switch and dynamic-pricing use cases are enabled.
// The configuration is read once when the EMS is built and again at every poll.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/cycle_fixture.hpp"
#include "support/ems_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_time_zone.hpp"

namespace solvane::testing {

// How many captured lines contain `part`.
long lines_containing(const LogCapture& log, const std::string& part);

class ControllerHouse {
 public:
  using Json = nlohmann::ordered_json;

  // Builds the EMS, registers a device for every thing and polls them once.
  // `before_build` runs on the fixture first (configuration replies).
  explicit ControllerHouse(std::vector<Thing> things, const std::function<void(ControllerHouse&)>& before_build = {});

  // One configuration list reply, e.g. ("get_heating_configs",
  // "heatingConfigurations", [entry, ...]); read again at once when built.
  void configure_list(const std::string& operation, const char* key, Json entries);
  // The dynamic-pricing configuration naming that price device.
  void configure_price_device(const std::string& thing_id);

  void set(const std::string& thing_id, const std::string& state, Json value);
  void set(const std::string& thing_id, const std::string& state, Json value, Json min_value, Json max_value);
  void remove(const std::string& thing_id, const std::string& state);
  // The configuration read and the device poll of one cycle.
  void poll();
  // Marks the EMS initialised, as its first cycle does.
  void initialize() { ems().initialized = true; }

  // The actions sent since the last call.
  std::vector<Action> actions();

  EMS& ems() { return fx.ems(); }
  FakeClock& clock() { return fx.clock; }
  template <typename D>
  D& device(const std::string& thing_id) {
    auto device = fx.device<D>(thing_id);
    if (!device) throw std::logic_error("ControllerHouse: no device of that kind for " + thing_id);
    return *device;
  }

  EmsFixture fx;

 private:
  std::size_t seen_ = 0;
};

}  // namespace solvane::testing

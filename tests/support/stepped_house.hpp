#pragma once
// An EMS on a fake nymea with a house of things, for testing one controller
// cycle by cycle through the EMS it really asks:
//
//   SteppedHouse house({{DeviceKind::Battery, "bat", {...}, {"controllablebattery"}}});
//   house.set_battery_config({{"batteryThingId", "bat"}, {"optimizationEnabled", true}});
//   house.build({"HemsUseCaseDynamicEPricing"});
//   auto& unit = house.add<BatteryController>("bat", battery_controller_class());
//   house.step();                        // configuration, devices, then unit.update()
//   EXPECT_THAT(house.actions(), ElementsAre(Action{"bat", "forcePower", 5000.0}));
//
// A thing named "epex" is the day-ahead price source the EMS finds by itself;
// "ntp", "price" and "cp" are named as root meter, price thing and charge
// point in the configuration when the house has them.
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "solvane/controllers/base_controller.hpp"
#include "solvane/ems.hpp"
#include "solvane/nymea_integration/device_manager.hpp"
#include "solvane/nymea_integration/nymea_plugin_interface.hpp"
#include "support/ems_fixture.hpp"

namespace solvane::testing {

class SteppedHouse {
 public:
  explicit SteppedHouse(std::vector<Thing> things);

  // ---- before build ----
  // The one battery configuration nymea holds (none: no configuration).
  void set_battery_config(nlohmann::ordered_json record);
  void set_charging_config(nlohmann::ordered_json record);

  // Connects the EMS, registers every thing, polls once and takes the use cases.
  EMS& build(const std::vector<std::string>& use_cases);
  EMS& ems() { return fx.ems(); }

  // Builds a controller of `cls` for the thing; it runs in every step.
  template <typename C>
  C& add(const std::string& thing_id, const ControllerClass& cls) {
    auto* controller = dynamic_cast<C*>(ems().add_controller(ems().device_manager->get_device_by_id(thing_id), cls));
    if (controller == nullptr) throw std::logic_error("SteppedHouse: no controller for " + thing_id);
    units_.push_back(controller);
    return *controller;
  }

  // ---- input ----
  void set(const std::string& thing_id, const std::string& state, StateJson value);
  void set(const std::string& thing_id, const std::string& state, StateJson value, StateJson min_value,
           StateJson max_value);
  void remove(const std::string& thing_id, const std::string& state);
  void advance(double seconds) { fx.clock.advance(seconds); }

  // One cycle: configuration and devices are read, then each added controller's update().
  void step();
  // The battery configuration record nymea now holds (after the daemon's writes).
  nlohmann::ordered_json battery_config() const;

  // ---- output since the last step began (or since `mark()`) ----
  std::vector<Action> actions() const;
  // The battery configuration records written.
  std::vector<nlohmann::ordered_json> battery_config_writes() const;
  // Forgets what was sent so far.
  void mark();

  EmsFixture fx;

 private:
  std::size_t from_ = 0;
  std::vector<BaseController*> units_;
};

}  // namespace solvane::testing

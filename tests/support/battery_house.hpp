#pragma once
// A house for the battery controller: grid meter "ntp" (importing 500 W), battery "bat"
// (50 % of 10 kWh, force power and charge-power limit ±5000 W), price thing
// "price", day-ahead price source "epex" and charge point "cp".
//
//   BatteryHouse h({"controllablebattery"}, {{"optimizationEnabled", true}});
//   h.build({"HemsUseCaseDynamicEPricing"});
//   h.set("price", "currentTotalCost", 19.9);
//   h.step();
//   EXPECT_THAT(h.actions(), ElementsAre(Action{"bat", "forcePower", 5000.0}, ...));
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "solvane/controllers/battery_controller.hpp"
#include "support/stepped_house.hpp"

namespace solvane::testing {

// The battery thing with these interfaces besides its kind's mark.
Thing battery_thing(std::vector<std::string> interfaces);

class BatteryHouse : public SteppedHouse {
 public:
  // `config`: members of the battery configuration besides "batteryThingId".
  BatteryHouse(std::vector<std::string> interfaces, nlohmann::ordered_json config = nlohmann::ordered_json::object(),
               std::vector<Thing> more_things = {});

  // Builds the EMS and the battery controller.
  BatteryController& build(const std::vector<std::string>& use_cases);
  BatteryController& unit() { return *unit_; }
  Battery& battery();
  // Replaces members of the battery configuration nymea holds.
  void configure(const nlohmann::ordered_json& members);

 private:
  BatteryController* unit_ = nullptr;
};

}  // namespace solvane::testing

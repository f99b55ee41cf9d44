#pragma once
// An EMS over a house with everything the per-cycle duties look at: grid meter
// "ntp", grid support "grid", battery "bat", SG-Ready heat pump "hp", charge
// point "cp" (3 phases, 6-16 A) and its car "car" (30 % of 60 kWh). The
// charging configuration asks for PV-optimised charging (mode 1000) to 80 %.
// The optimizer answers 16 A for the period's first slot and 10 A after it
// (fx.parts.on_event; a test that sets its own hook calls the house's too or
// sets the answer itself).
//
//   ChargingHouse house;
//   house.charging["optimizationMode"] = 2000;   // before start()
//   EMS& ems = house.start();                     // built, devices and controllers added, first cycle run
//   house.set_charging({{"targetPercentage", 90}});  // nymea's record changes, the handler re-reads
//   ems._eval_charging_config();
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/ems_fixture.hpp"

namespace solvane::testing {

class ChargingHouse {
 public:
  using Json = nlohmann::ordered_json;

  ChargingHouse();

  // ---- before start() ----
  std::vector<std::string> use_cases = {"HemsUseCaseCharging", "HemsUseCaseHeating", "HemsUseCaseBattery"};
  // nymea's records, as they will be read.
  Json charging = {{"evChargerThingId", "cp"}, {"carThingId", "car"},         {"optimizationMode", 1000},
                   {"targetPercentage", 80},   {"optimizationEnabled", true}, {"uniqueIdentifier", "session-1"},
                   {"endTime", "07:30:00"}};
  Json battery = {{"batteryThingId", "bat"}};
  // Whether start() adds a charge-point controller; its mode then.
  bool with_cp_controller = true;
  EvChargingMode cp_mode = EvChargingMode::PV_OPTIMIZED;
  // Runs between the build and the first cycle.
  std::function<void()> before_first_cycle;
  EmsSettings settings = EmsFixture::default_settings();

  // Builds the EMS with the records above, registers every thing, adds the
  // battery's, the heat pump's and the charge point's controllers (in that
  // order) and runs the first cycle.
  EMS& start();

  // ---- after start() ----
  // Merges `changes` into nymea's charging (battery) record and has the
  // handler re-read the configuration, which stamps the change.
  void set_charging(const Json& changes);
  void set_battery(const Json& changes);
  // The charge point's controller; null without one.
  FakeCPController* cp_controller() const { return cp_controller_; }

  EmsFixture fx;

 private:
  void write_records();

  FakeCPController* cp_controller_ = nullptr;
};

}  // namespace solvane::testing

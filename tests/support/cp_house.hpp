#pragma once
// A charge point with its car on an EMS with a fake nymea and a fake clock, for
// driving the charge-point controller cycle by cycle:
//
//   CpHouse h(ChargingConfiguration{.optimizationMode = 0});
//   h.cycle();                                   // poll, then the controller's update
//   EXPECT_THAT(h.actions(), ElementsAre(Action{"cp", "power", true}, ...));
//
// The charger ("cp") starts plugged in, off, at 6 A of 6..16 A and 3 of 1..3
// phases, metering 100 kWh, with the "phaseswitching" interface unless told
// otherwise; the car ("car") holds 40 % of 50 kWh and charges from 6 A. The
// controller is built with the charging configuration, gets the car and a
// schedule whose context asks for 1 kWh and whose "max_curr" default is 32 A.
// The local time zone is Berlin's while the house lives.
#include <memory>
#include <string>
#include <vector>

#include "solvane/controllers/charge_point_controller.hpp"
#include "solvane/devices/car.hpp"
#include "solvane/devices/charge_point.hpp"
#include "solvane/foundation/schedule.hpp"
#include "support/controller_house.hpp"

namespace solvane::testing {

struct CpHouseOptions {
  bool phaseswitching = true;
  // A dynamic-pricing thing "price" configured as the house's tariff.
  bool price_device = false;
  // States of the charger in place of the defaults, set before the first poll.
  std::vector<ThingState> cp_states = {};
  // Build the controller right away.
  bool build_controller = true;
};

class CpHouse {
 public:
  explicit CpHouse(ChargingConfiguration config = {}, CpHouseOptions options = {});

  // Builds the controller (again) with `config`, the car assigned and a schedule
  // asking for `req_energy` kWh.
  CPController& build(double req_energy = 1);
  // A new schedule asking for `req_energy` kWh, handed over with set_schedule.
  void install_schedule(double req_energy);

  void set(const std::string& thing, const std::string& state, nlohmann::ordered_json value);
  void set(const std::string& thing, const std::string& state, nlohmann::ordered_json value,
           nlohmann::ordered_json min_value, nlohmann::ordered_json max_value);
  // The poll of one cycle, then the controller's update.
  void cycle();
  // `n` cycles, each after `seconds` have passed.
  void cycles(int n, double seconds = 0.5);
  void advance(double seconds) { house.clock().advance(seconds); }
  // The actions sent since the last call.
  std::vector<Action> actions() { return house.actions(); }

  CPController& controller() { return *controller_; }
  ChargePoint& cp() { return house.device<ChargePoint>("cp"); }
  Car& car() { return house.device<Car>("car"); }
  // The controller's session; AssertionFailure when it holds none.
  ChargingSession& session();
  EMS& ems() { return house.ems(); }

  ScopedTimeZone zone{"Europe/Berlin"};
  ChargingConfiguration config;
  ControllerHouse house;
  std::shared_ptr<Schedule> schedule;

 private:
  std::unique_ptr<CPController> controller_;
};

}  // namespace solvane::testing

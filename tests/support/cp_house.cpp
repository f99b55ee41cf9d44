/*
 * Drives one CPController through cycles on top of a ControllerHouse. The options shape the things
 * first; build() then makes the controller, assigns the car and installs a schedule, and cycle()
 * polls before it updates. controller_ stays null until build() runs, so with build_controller off
 * a test calls build() before cycle(), session() or install_schedule().
 */
#include "support/cp_house.hpp"

#include <algorithm>

#include "solvane/ems.hpp"
#include "solvane/foundation/errors.hpp"

namespace solvane::testing {

namespace {

std::vector<Thing> cp_house_things(const CpHouseOptions& options) {
  std::vector<ThingState> cp_states = {{"pluggedIn", true},        {"power", false},
                                       {"charging", false},        {"maxChargingCurrent", 6, 6, 16},
                                       {"phaseCount", 3, 1, 3},    {"currentPower", 0},
                                       {"totalEnergyConsumed", 100.0}, {"desiredPhaseCount", 3, 1, 3}};
  for (const auto& extra : options.cp_states) {
    // An override replaces the whole state, range included: {"maxChargingCurrent", 10} would leave
    // that state without its 6 to 16 range. A name not among the defaults is added.
    auto same = std::find_if(cp_states.begin(), cp_states.end(),
                             [&](const ThingState& state) { return state.name == extra.name; });
    if (same != cp_states.end()) {
      *same = extra;
    } else {
      cp_states.push_back(extra);
    }
  }
  std::vector<std::string> interfaces;
  if (options.phaseswitching) interfaces.emplace_back("phaseswitching");
  std::vector<Thing> things = {
      {DeviceKind::ChargePoint, "cp", cp_states, interfaces},
      {DeviceKind::Car, "car", {{"capacity", 50}, {"batteryLevel", 40, 0, 100}, {"minChargingCurrent", 6, 6, 32}}},
  };
  if (options.price_device) {
    things.push_back({DeviceKind::DynamicElectricityPricing,
                      "price",
                      {{"currentTotalCost", 30.0},
                       {"averageTotalCost", 30.0},
                       {"lowestPrice", 20.0},
                       {"highestPrice", 50.0}}});
  }
  return things;
}

}  // namespace

CpHouse::CpHouse(ChargingConfiguration config_, CpHouseOptions options)
    : config(std::move(config_)), house(cp_house_things(options), [&](ControllerHouse& h) {
        // Runs inside the house's constructor, before the EMS is built, so the tariff is already
        // there at the first configuration read.
        if (options.price_device) h.configure_price_device("price");
      }) {
  house.actions();
  if (options.build_controller) build();
}

CPController& CpHouse::build(double req_energy) {
  // Destroys the old controller before the new one is constructed; the assignment alone would have
  // both alive on the same charge point for a moment.
  controller_.reset();
  controller_ = std::make_unique<CPController>(cp(), ems(), config);
  cp().assigned_car = house.fx.device<Car>("car");
  install_schedule(req_energy);
  return *controller_;
}

void CpHouse::install_schedule(double req_energy) {
  // The schedule covers 86400 s from the fake clock's present; a test that advances past that
  // leaves its period and can install a new one.
  const double start = house.clock().now();
  schedule = std::make_shared<Schedule>(DateTime::from_timestamp(start), DateTime::from_timestamp(start + 86400),
                                        std::make_shared<ScheduleContext>(ScheduleContext{"uuid-7", req_energy, "07:00:00"}));
  schedule->add_default_schedule("max_curr", 32);
  controller_->set_schedule(schedule);
}

void CpHouse::set(const std::string& thing, const std::string& state, nlohmann::ordered_json value) {
  house.set(thing, state, std::move(value));
}

void CpHouse::set(const std::string& thing, const std::string& state, nlohmann::ordered_json value,
                  nlohmann::ordered_json min_value, nlohmann::ordered_json max_value) {
  house.set(thing, state, std::move(value), std::move(min_value), std::move(max_value));
}

void CpHouse::cycle() {
  house.poll();
  controller_->update();
}

void CpHouse::cycles(int n, double seconds) {
  for (int i = 0; i < n; ++i) {
    // Time moves before the poll: cycles(3) with the default 0.5 s updates at 0.5, 1.0 and 1.5 s
    // after the starting time.
    advance(seconds);
    cycle();
  }
}

ChargingSession& CpHouse::session() {
  auto* held = controller_->session();
  check(held != nullptr, "no charging session");
  return *held;
}

}  // namespace solvane::testing

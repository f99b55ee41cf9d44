/*
 * Builds a simulated house around one battery and puts a battery controller on it. The constructor
 * hands the things to SteppedHouse and stores the first battery record; build() must then run
 * before unit() is used, since unit_ is null until it does. Later changes go through configure(),
 * which edits the stored record.
 */
#include "support/battery_house.hpp"

#include "solvane/devices/devices.hpp"

namespace solvane::testing {

namespace {
using Json = nlohmann::ordered_json;

std::vector<Thing> house_things(std::vector<std::string> interfaces, std::vector<Thing> more) {
  std::vector<Thing> things = {
      {DeviceKind::EnergyMeter, "ntp", {{"currentPower", 500.0}}},
      battery_thing(std::move(interfaces)),
      {DeviceKind::DynamicElectricityPricing, "price", {{"currentTotalCost", 25.0}, {"averageDeviation", 0}}},
      {DeviceKind::EPEXDataSource, "epex"},
      {DeviceKind::ChargePoint, "cp", {{"pluggedIn", false}}},
  };
  things.insert(things.end(), more.begin(), more.end());
  return things;
}
}  // namespace

// Four entries are name, value, minimum and maximum, so forcePower starts at 0 within -5000 to
// 5000; two entries give a state without a range.
Thing battery_thing(std::vector<std::string> interfaces) {
  return Thing{DeviceKind::Battery,
               "bat",
               {{"currentPower", 0.0},
                {"capacity", 10.0},
                {"batteryLevel", 50, 0, 100},
                {"enableForcePower", false},
                {"forcePower", 0.0, -5000.0, 5000.0},
                {"activateLpc", false},
                {"powerLimitConsumer", 5000.0, 0.0, 5000.0},
                {"activateMaxSoC", false},
                {"setMaxSoC", 100}},
               std::move(interfaces)};
}

BatteryHouse::BatteryHouse(std::vector<std::string> interfaces, Json config, std::vector<Thing> more_things)
    : SteppedHouse(house_things(std::move(interfaces), std::move(more_things))) {
  Json record = Json{{"batteryThingId", "bat"}};
  // Members of config win over the default, so a batteryThingId given there replaces "bat".
  record.update(config);
  set_battery_config(record);
}

BatteryController& BatteryHouse::build(const std::vector<std::string>& use_cases) {
  SteppedHouse::build(use_cases);
  unit_ = &add<BatteryController>("bat", battery_controller_class());
  mark();
  return *unit_;
}

Battery& BatteryHouse::battery() { return *fx.device<Battery>("bat"); }

void BatteryHouse::configure(const Json& members) {
  Json record = battery_config();
  // Merges at the top level only: a member that is itself an object is replaced whole, and members
  // not named keep their value.
  record.update(members);
  set_battery_config(record);
}

}  // namespace solvane::testing

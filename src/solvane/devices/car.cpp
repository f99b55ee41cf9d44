#include "solvane/devices/car.hpp"

#include "solvane/foundation/errors.hpp"
#include "solvane/foundation/pyfmt.hpp"

namespace solvane {

namespace {
logging::Logger& module_log = logging::get_logger("solvane.devices.car");
}  // namespace

const StatesSchema& CarStates::states_schema() {
  static const StatesSchema schema = StatesSchema::of<CarStates>(
      "CarStates", {
                       SOLVANE_STATE(CarStates, capacity),
                       SOLVANE_STATE(CarStates, minChargingCurrent),
                       SOLVANE_STATE(CarStates, phaseCount),
                       SOLVANE_STATE(CarStates, batteryCritical),
                       SOLVANE_STATE(CarStates, batteryLevel),
                       SOLVANE_STATE(CarStates, pluggedIn),
                   });
  return schema;
}

Car::Car(std::string nymea_thing_id) : Device(std::move(nymea_thing_id), "Car") {}

void Car::set_battery_level(Integer value) {
  const StateInt level = value.value();
  module_log.debug("Setting battery level to {}.", pyfmt::py_repr(level));
  if (level < 0 || level > 100) throw ValueError("Percentage value must be between 0 and 100.");
  _require_registered("batteryLevel");
  _write("batteryLevel", states().batteryLevel, level);
}

}  // namespace solvane

/*
 * Describes a car's states, writes its battery level and decides whether a configured id names a
 * car at all. The id test is a free function, so it can be asked before any Car exists.
 */
#include "solvane/devices/car.hpp"

#include <string_view>

#include "solvane/foundation/errors.hpp"
#include "solvane/foundation/pyfmt.hpp"

namespace solvane {

namespace {
logging::Logger& car_log = logging::get_logger("solvane.devices.car");

constexpr std::string_view kWhitespace = " \t\n\r\f\v";
constexpr std::string_view kNoCarId = "00000000-0000-0000-0000-000000000000";

// Returns a view into the given text, so that text must outlive the result. Text made up only of
// the given characters yields an empty view.
std::string_view strip(std::string_view text, std::string_view chars) {
  const auto first = text.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(chars) - first + 1);
}
}  // namespace

bool car_configured(const std::optional<std::string>& car_thing_id) {
  if (!car_thing_id || car_thing_id->empty()) return false;
  // Braces come off first, then the blanks they enclosed: "{ abc }" becomes " abc " and then
  // "abc". An id of "{}" ends up empty and so names no car.
  const auto bare = strip(strip(*car_thing_id, "{}"), kWhitespace);
  return !bare.empty() && bare != kNoCarId;
}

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
  car_log.debug("Setting battery level to {}.", pyfmt::py_repr(level));
  // Both ends are allowed. The range is checked before the registration, so 101 raises ValueError
  // whether or not the car is registered.
  if (level < 0 || level > 100) throw ValueError("Percentage value must be between 0 and 100.");
  _require_registered("batteryLevel");
  _write("batteryLevel", level);
}

}  // namespace solvane

#pragma once
// The electric vehicle of the charging configuration.
#include <optional>
#include <string>

#include "solvane/devices/base_device.hpp"

namespace solvane {

struct CarStates final : States<CarStates> {
  IntStateVal capacity;  // kWh
  IntRangeStateVal minChargingCurrent;  // A
  IntRangeStateVal phaseCount;
  BoolStateVal batteryCritical;
  IntRangeStateVal batteryLevel;  // %
  std::optional<BoolStateVal> pluggedIn;

  static const StatesSchema& states_schema();
};

class Car final : public Device<CarStates> {
 public:
  explicit Car(std::string nymea_thing_id);

  // Share of the energy metered at the charger that reaches the car's battery.
  static constexpr double charging_efficiency = 0.9;

  // Writes the battery level (0..100 %, else ValueError); sent on every call.
  void set_battery_level(Integer value);
};

// Whether a charging configuration's `carThingId` names a car: the id without
// the braces and blanks around it is neither empty nor the all-zero id.
bool car_configured(const std::optional<std::string>& car_thing_id);

}  // namespace solvane

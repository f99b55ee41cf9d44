#pragma once
// A consumer that is either on or off.
#include <concepts>
#include <string>

#include "solvane/devices/base_device.hpp"

namespace solvane {

struct SwitchStates final : States<SwitchStates> {
  FloatStateVal totalEnergyConsumed;
  FloatStateVal currentPower;  // W
  BoolStateVal power;          // on

  static const StatesSchema& states_schema();
};

class Switch final : public Device<SwitchStates> {
 public:
  explicit Switch(std::string nymea_thing_id);

  // Sends only when the switch is not already in that state.
  void set_power(bool value);
  // Only a boolean switches: 0 and 1 are refused at compile time.
  template <typename T>
    requires(!std::same_as<T, bool>)
  void set_power(T value) = delete;
};

}  // namespace solvane

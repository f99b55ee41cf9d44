#pragma once
// An electric heating rod whose power follows the PV surplus, and the switch
// that hands its control to the daemon.
#include <optional>
#include <string>
#include <string_view>

#include "solvane/devices/base_device.hpp"

namespace solvane {

struct HeatingRodStates final : States<HeatingRodStates> {
  FloatStateVal totalEnergyConsumed;
  FloatStateVal currentPower;  // W
  BoolStateVal activateControlConsumer;  // the rod follows the daemon's set-point
  IntRangeStateVal powerSetpointConsumer;  // W

  static const StatesSchema& states_schema();
};

class HeatingRod final : public Device<HeatingRodStates> {
 public:
  explicit HeatingRod(std::string nymea_thing_id);

  // W; written by the grid-limit tiers, no value = no limit.
  std::optional<double> lpc_heating_power_limit;
  bool under_grid_limit() const override { return lpc_heating_power_limit.has_value(); }
  // External control switched on, or off from a set-point above its limit;
  // a set-point below the known one.
  bool write_lowers(std::string_view state_name, const StateJson& value) const override;

  // Both only warn (93, 94) before a reading listed the state. The power is sent
  // on every call, as given and unclamped; external control only when it
  // differs from the state.
  void set_heating_power(Integer value);
  void set_external_control(bool value);
};

}  // namespace solvane

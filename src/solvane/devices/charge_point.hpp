#pragma once
// The electric-vehicle charger: maximum current, charging on or off, and the
// number of phases.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "solvane/devices/base_device.hpp"

namespace solvane {

class Car;

struct ChargePointStates final : States<ChargePointStates> {
  BoolStateVal power;  // charging switched on
  IntRangeStateVal maxChargingCurrent;  // A
  BoolStateVal pluggedIn;
  BoolStateVal charging;
  IntRangeStateVal phaseCount;
  std::optional<FloatStateVal> totalEnergyConsumed;  // kWh
  std::optional<IntStateVal> currentPower;  // W; an integer here, unlike the other kinds
  std::optional<IntRangeStateVal> desiredPhaseCount;  // only on chargers that switch phases

  static const StatesSchema& states_schema();
};

class ChargePoint final : public Device<ChargePointStates> {
 public:
  explicit ChargePoint(std::string nymea_thing_id);

  // The charging configuration's car, set by the EMS; a registered device of its own.
  std::shared_ptr<Car> assigned_car;
  // W; written by the grid-limit tiers, no value = no limit.
  std::optional<double> lpc_charging_power_limit;
  bool under_grid_limit() const override { return lpc_charging_power_limit.has_value(); }
  // Switched off, or a current below the known one.
  bool write_lowers(std::string_view state_name, const StateJson& value) const override;
  // The phase count (1 or 3) chosen from PV surplus; 0 = no such choice stands.
  int surplus_desired_phase_count = 0;

  // The phases a consumption limit is shared over: those in use as known,
  // else all it has (phaseCount's maxValue, else 3) while that is not known
  // or none are in use.
  StateInt limit_phases() const;

  // Each sends on every call, the value as given.
  void set_max_curr(Integer value);
  void set_power(bool value);
  // Logs error 81 (no phase switching) or 82 (not 1 or 3) and sends nothing.
  void set_desired_phase_count(Integer value);
};

}  // namespace solvane

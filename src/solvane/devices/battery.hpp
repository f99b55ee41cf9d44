#pragma once
// The home battery: its power bounds for the battery controller and the
// setters for forced power, the charging power limit and the maximum state of
// charge.
#include <optional>
#include <string>
#include <string_view>

#include "solvane/devices/base_device.hpp"

namespace solvane {

struct BatteryStates final : States<BatteryStates> {
  FloatStateVal currentPower;  // W, positive while charging
  FloatStateVal capacity;      // kWh
  BoolStateVal batteryCritical;
  IntRangeStateVal batteryLevel;  // %
  std::optional<BoolStateVal> enableForcePower;
  std::optional<FloatRangeStateVal> forcePower;  // W, positive charges
  std::optional<FloatStateVal> maxChargingRate;     // W
  std::optional<FloatStateVal> maxDischargingRate;  // W, positive
  std::optional<BoolStateVal> activateMaxSoC;
  std::optional<IntStateVal> setMaxSoC;  // %
  std::optional<BoolStateVal> activateLpc;
  std::optional<FloatRangeStateVal> powerLimitConsumer;  // W
  std::optional<BoolStateVal> controllableLocalSystem;

  static const StatesSchema& states_schema();
};

class Battery final : public Device<BatteryStates> {
 public:
  explicit Battery(std::string nymea_thing_id);

  // Upper bound in W from the grid operator's consumption limit; written by the
  // grid-limit tiers, applied by the battery controller.
  std::optional<double> lpc_battery_power_limit;
  bool under_grid_limit() const override { return lpc_battery_power_limit.has_value(); }
  // Its charge limit switched on or below the known one, a forced power
  // below the known one.
  bool write_lowers(std::string_view state_name, const StateJson& value) const override;
  // The battery configuration's maxElectricalPower, written by the battery controller.
  std::optional<double> max_electrical_power_from_config;

  // Highest charging power in W; always a value (5000 with warning 97 when
  // nothing tells).
  std::optional<double> max_power() const override;
  // Lowest power in W, negative for discharging (-5000 with warning 107 when
  // nothing tells).
  double min_power() const;
  // Held at a forced power, as far as is known: it keeps to that power, so
  // what it charges is no surplus another consumer may take from it.
  bool held_at_forced_power() const { return known_as<bool>("enableForcePower").value_or(false); }

  // Every setter sends one action per call, also when the state already holds
  // the value.
  void set_force_power(const Number& value);  // clamped to forcePower's range
  // `value` as set_force_power sends it: within the range forcePower lists,
  // whatever its value reads.
  double force_power_in_range(double value) const;
  void enable_force_power(bool value);
  void enable_power_limit_consumer(bool value);
  void set_max_charging_power(const Number& value);  // capped at powerLimitConsumer's maxValue
  void enable_max_soc(bool value);
  void set_max_soc(Integer value);

 private:
  // The battery's own refusal of an unregistered device.
  void require_device_manager() const;
  // The written optional state must be listed, then the registry.
  void send_if_ready(std::string_view state_name, const StateJson& value);
};

}  // namespace solvane

#pragma once
// The meter at the grid connection point (the NTP), mirrored read-only.
#include <optional>
#include <string>

#include "solvane/devices/base_device.hpp"

namespace solvane {

// Phase A is required for current and voltage so a single-phase meter fits.
struct EnergyMeterStates final : States<EnergyMeterStates> {
  std::optional<BoolStateVal> connected;  // no value counts as connected
  FloatStateVal totalEnergyConsumed;      // kWh
  FloatStateVal totalEnergyProduced;      // kWh
  FloatStateVal currentPower;             // W, positive while importing
  std::optional<FloatStateVal> energyConsumedPhaseA;
  std::optional<FloatStateVal> energyConsumedPhaseB;
  std::optional<FloatStateVal> energyConsumedPhaseC;
  std::optional<FloatStateVal> energyProducedPhaseA;
  std::optional<FloatStateVal> energyProducedPhaseB;
  std::optional<FloatStateVal> energyProducedPhaseC;
  std::optional<FloatStateVal> currentPowerPhaseA;
  std::optional<FloatStateVal> currentPowerPhaseB;
  std::optional<FloatStateVal> currentPowerPhaseC;
  FloatStateVal currentPhaseA;  // A
  std::optional<FloatStateVal> currentPhaseB;
  std::optional<FloatStateVal> currentPhaseC;
  FloatStateVal voltagePhaseA;  // V
  std::optional<FloatStateVal> voltagePhaseB;
  std::optional<FloatStateVal> voltagePhaseC;

  static const StatesSchema& states_schema();
};

class EnergyMeter final : public Device<EnergyMeterStates> {
 public:
  explicit EnergyMeter(std::string nymea_thing_id);
};

}  // namespace solvane

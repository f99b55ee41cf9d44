/*
 * Ties the grid meter's state struct to the schema that lists its states, and hands the class name
 * to the base device. The device adds no writes of its own, so its readings only flow inwards.
 */
#include "solvane/devices/energy_meter.hpp"

namespace solvane {

namespace {
[[maybe_unused]] logging::Logger& energy_meter_log = logging::get_logger("solvane.devices.energy_meter");
}  // namespace

const StatesSchema& EnergyMeterStates::states_schema() {
  using S = EnergyMeterStates;
  // A function-local static: built on the first call, then the same object for later ones, so the
  // returned reference stays good. The entries do not say which states are optional; the member
  // types do. currentPhaseA is plain while currentPhaseB is optional, which is how a meter with
  // one phase fits the same list.
  static const StatesSchema schema = StatesSchema::of<S>(
      "EnergyMeterStates", {
                               SOLVANE_STATE(S, connected),
                               SOLVANE_STATE(S, totalEnergyConsumed),
                               SOLVANE_STATE(S, totalEnergyProduced),
                               SOLVANE_STATE(S, currentPower),
                               SOLVANE_STATE(S, energyConsumedPhaseA),
                               SOLVANE_STATE(S, energyConsumedPhaseB),
                               SOLVANE_STATE(S, energyConsumedPhaseC),
                               SOLVANE_STATE(S, energyProducedPhaseA),
                               SOLVANE_STATE(S, energyProducedPhaseB),
                               SOLVANE_STATE(S, energyProducedPhaseC),
                               SOLVANE_STATE(S, currentPowerPhaseA),
                               SOLVANE_STATE(S, currentPowerPhaseB),
                               SOLVANE_STATE(S, currentPowerPhaseC),
                               SOLVANE_STATE(S, currentPhaseA),
                               SOLVANE_STATE(S, currentPhaseB),
                               SOLVANE_STATE(S, currentPhaseC),
                               SOLVANE_STATE(S, voltagePhaseA),
                               SOLVANE_STATE(S, voltagePhaseB),
                               SOLVANE_STATE(S, voltagePhaseC),
                           });
  return schema;
}

EnergyMeter::EnergyMeter(std::string nymea_thing_id) : Device(std::move(nymea_thing_id), "EnergyMeter") {}

}  // namespace solvane

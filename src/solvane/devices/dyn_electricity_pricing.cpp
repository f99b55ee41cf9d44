/*
 * Ties the tariff's state struct to a schema that lists its eight states, and hands the class name
 * to the base device. The device adds no setters of its own: it is there to be read.
 */
#include "solvane/devices/dyn_electricity_pricing.hpp"

namespace solvane {

namespace {
[[maybe_unused]] logging::Logger& dyn_electricity_pricing_log = logging::get_logger("solvane.devices.dyn_electricity_pricing");
}  // namespace

const StatesSchema& DynamicElectricityPricingStates::states_schema() {
  using S = DynamicElectricityPricingStates;
  // Built on the first call and shared by later ones. lowestPrice and highestPrice are listed like
  // the rest; that they may be absent comes from their std::optional type in the struct.
  static const StatesSchema schema = StatesSchema::of<S>(
      "DynamicElectricityPricingStates", {
                                             SOLVANE_STATE(S, priceSeries),
                                             SOLVANE_STATE(S, currentSlot),
                                             SOLVANE_STATE(S, currentSlotISO),
                                             SOLVANE_STATE(S, currentTotalCost),
                                             SOLVANE_STATE(S, averageDeviation),
                                             SOLVANE_STATE(S, averageTotalCost),
                                             SOLVANE_STATE(S, lowestPrice),
                                             SOLVANE_STATE(S, highestPrice),
                                         });
  return schema;
}

DynamicElectricityPricing::DynamicElectricityPricing(std::string nymea_thing_id)
    : Device(std::move(nymea_thing_id), "DynamicElectricityPricing") {}

}  // namespace solvane

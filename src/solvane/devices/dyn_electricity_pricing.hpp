#pragma once
// The household's dynamic electricity tariff, mirrored read-only.
#include <optional>
#include <string>

#include "solvane/devices/base_device.hpp"

namespace solvane {

struct DynamicElectricityPricingStates final : States<DynamicElectricityPricingStates> {
  DictStateVal priceSeries;
  IntStateVal currentSlot;  // its change signal marks a new price slot
  StrStateVal currentSlotISO;
  FloatStateVal currentTotalCost;  // ct/kWh
  IntStateVal averageDeviation;    // % from the average price
  FloatStateVal averageTotalCost;  // ct/kWh
  std::optional<FloatStateVal> lowestPrice;   // ct/kWh
  std::optional<FloatStateVal> highestPrice;  // ct/kWh

  static const StatesSchema& states_schema();
};

class DynamicElectricityPricing final : public Device<DynamicElectricityPricingStates> {
 public:
  explicit DynamicElectricityPricing(std::string nymea_thing_id);
};

}  // namespace solvane

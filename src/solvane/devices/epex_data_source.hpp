#pragma once
// nymea's "epexdatasource" plugin thing: a day-ahead price series by slot,
// mirrored read-only.
#include <string>

#include "solvane/devices/base_device.hpp"

namespace solvane {

struct EpexDataSourceStates final : States<EpexDataSourceStates> {
  // Slot start (UTC, ISO 8601 with "Z") -> price, in nymea's order.
  DictStateVal priceSeries;
  // Start of the current slot, local wall-clock time, ISO 8601.
  StrStateVal currentSlotISO;

  static const StatesSchema& states_schema();
};

class EPEXDataSource final : public Device<EpexDataSourceStates> {
 public:
  explicit EPEXDataSource(std::string nymea_thing_id);
};

}  // namespace solvane

#pragma once
// The grid operator's control device: whether a limit of consumption (LPC) or
// production (LPP) is in force, and its value. Mirrored read-only.
#include <string>

#include "solvane/devices/base_device.hpp"

namespace solvane {

struct GridSupportStates final : States<GridSupportStates> {
  BoolStateVal isLpcActive;
  FloatStateVal lpcValue;  // W
  BoolStateVal isLppActive;
  FloatStateVal lppValue;  // W

  static const StatesSchema& states_schema();
};

class GridSupport final : public Device<GridSupportStates> {
 public:
  explicit GridSupport(std::string nymea_thing_id);
};

}  // namespace solvane

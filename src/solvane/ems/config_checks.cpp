// Controller application and configuration-change checks. Minimal for now:
// every controller's update; the full duties replace this file.
#include "solvane/ems.hpp"

namespace solvane {

void EMS::_apply_controllers() {
  for (auto& controller : controllers) controller->update();
}

void EMS::_check_configs_changed() {}

}  // namespace solvane

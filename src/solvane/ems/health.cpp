// Health report. Empty for now; the full duties replace this file.
#include "solvane/ems.hpp"

namespace solvane {

void EMS::_health_report() {}

void EMS::check_battery_grid_discharge() {}

}  // namespace solvane

// Charging evaluation and session upkeep. Empty for now; the full duties
// replace this file.
#include "solvane/ems.hpp"

namespace solvane {

void EMS::_eval_charging_config() {}

void EMS::_set_req_energy(double /*value*/) {}

void EMS::_update_charging_session() {}

}  // namespace solvane

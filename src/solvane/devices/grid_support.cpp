/*
 * Lists the grid operator's two limits in a schema built on first use, each as an active flag and
 * a value in W, and hands the class name to the base device; a reader needs the flag to know
 * whether the value applies.
 */
#include "solvane/devices/grid_support.hpp"

namespace solvane {

namespace {
[[maybe_unused]] logging::Logger& grid_support_log = logging::get_logger("solvane.devices.grid_support");
}  // namespace

const StatesSchema& GridSupportStates::states_schema() {
  static const StatesSchema schema = StatesSchema::of<GridSupportStates>(
      "GridSupportStates", {
                               SOLVANE_STATE(GridSupportStates, isLpcActive),
                               SOLVANE_STATE(GridSupportStates, lpcValue),
                               SOLVANE_STATE(GridSupportStates, isLppActive),
                               SOLVANE_STATE(GridSupportStates, lppValue),
                           });
  return schema;
}

GridSupport::GridSupport(std::string nymea_thing_id) : Device(std::move(nymea_thing_id), "GridSupport") {}

}  // namespace solvane

#include "solvane/devices/pv.hpp"

#include "solvane/foundation/errors.hpp"
#include "solvane/foundation/pyfmt.hpp"

namespace solvane {

namespace {
logging::Logger& module_log = logging::get_logger("solvane.devices.pv");
}  // namespace

const StatesSchema& PVStates::states_schema() {
  static const StatesSchema schema = StatesSchema::of<PVStates>(
      "PVStates", {
                      SOLVANE_STATE(PVStates, totalEnergyProduced),
                      SOLVANE_STATE(PVStates, currentPower),
                      SOLVANE_STATE(PVStates, exportLimit),
                      SOLVANE_STATE(PVStates, enableExportLimit),
                      SOLVANE_STATE(PVStates, activateLpp),
                      SOLVANE_STATE(PVStates, powerLimitProducer),
                  });
  return schema;
}

PV::PV(std::string nymea_thing_id) : Device(std::move(nymea_thing_id), "PV") {}

void PV::set_enable_pv_limit(bool value) {
  module_log.debug("Setting enablePVLimit to {}.", pyfmt::py_repr(value));
  check(device_manager != nullptr, "");
  const auto& enable = states().enableExportLimit;
  check(enable.has_value(), "");
  _execute_action("enableExportLimit", enable->stateTypeId, value);
}

void PV::set_export_limit(double value) {
  module_log.debug("Setting exportLimit to {}.", pyfmt::py_repr(value));
  check(device_manager != nullptr, "");
  const auto& enable = states().enableExportLimit;
  check(enable.has_value(), "");
  const auto& limit = states().exportLimit;
  check(limit.has_value(), "");
  if (!enable->value && value >= 0) set_enable_pv_limit(true);
  _execute_action("exportLimit", limit->stateTypeId, value);
}

void PV::enable_power_limit_producer(bool value) {
  module_log.debug("Setting activateLpp to {}.", pyfmt::py_repr(value));
  check(device_manager != nullptr, "");
  const auto& activate = states().activateLpp;
  check(activate.has_value(), "");
  _execute_action("activateLpp", activate->stateTypeId, value);
}

void PV::set_max_production_power(const Number& value) {
  module_log.debug("Setting maxProductionPower to {}.", value.str());
  check(device_manager != nullptr, "");
  const auto& limit = states().powerLimitProducer;
  check(limit.has_value(), "");
  const auto& activate = states().activateLpp;
  check(activate.has_value(), "");
  if (!activate->value && value >= 0) enable_power_limit_producer(true);
  _execute_action("powerLimitProducer", limit->stateTypeId, value.json());
}

}  // namespace solvane

/*
 * Sends the inverter its export and production limits, each a pair of an enabling switch and a
 * value, and judges which writes count as lowering. Both value setters take the same path: check
 * the registration, look up both states, switch the limit on if needed, then write the value. The
 * pairs do not touch each other.
 */
#include "solvane/devices/pv.hpp"

#include "solvane/foundation/errors.hpp"
#include "solvane/foundation/pyfmt.hpp"

namespace solvane {

namespace {
logging::Logger& pv_log = logging::get_logger("solvane.devices.pv");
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

bool PV::write_lowers(std::string_view state_name, const StateJson& value) const {
  if (state_name == "enableExportLimit" || state_name == "activateLpp") return value == true;
  // A value is weighed together with its own switch, so each limit must name the switch of its
  // pair.
  if (state_name == "exportLimit") return below_known(state_name, value, "enableExportLimit");
  if (state_name == "powerLimitProducer") return below_known(state_name, value, "activateLpp");
  return false;
}

void PV::set_enable_pv_limit(bool value) {
  pv_log.debug("Setting enablePVLimit to {}.", pyfmt::py_repr(value));
  _require_registered("enableExportLimit");
  _write("enableExportLimit", value);
}

void PV::set_export_limit(double value) {
  pv_log.debug("Setting exportLimit to {}.", pyfmt::py_repr(value));
  _require_registered("exportLimit");
  // The switch is needed even when it stays as it is.
  _target("enableExportLimit");
  // Both lookups stand before the first write, so if one throws, neither the switch nor the value
  // has gone out.
  _target("exportLimit");
  // As last polled: a switch-on the poll does not show yet goes again with each value.
  if (!shows("enableExportLimit", true) && value >= 0) set_enable_pv_limit(true);
  _write("exportLimit", value);
}

void PV::enable_power_limit_producer(bool value) {
  pv_log.debug("Setting activateLpp to {}.", pyfmt::py_repr(value));
  _require_registered("activateLpp");
  _write("activateLpp", value);
}

void PV::set_max_production_power(const Number& value) {
  pv_log.debug("Setting maxProductionPower to {}.", value.str());
  _require_registered("powerLimitProducer");
  _target("powerLimitProducer");
  _target("activateLpp");
  // A negative value skips the switch but is still written below: -1 leaves activateLpp as it is,
  // while 0 is a real limit and switches it on.
  if (!shows("activateLpp", true) && value >= 0) enable_power_limit_producer(true);
  _write("powerLimitProducer", value.json());
}

}  // namespace solvane

/*
 * Switches a plain on/off thing and lists its states in a schema built on first use. A request
 * passes through set_power, which drops it when the wanted state is already known and otherwise
 * writes it.
 */
#include "solvane/devices/switch.hpp"

#include "solvane/foundation/errors.hpp"
#include "solvane/foundation/pyfmt.hpp"

namespace solvane {

namespace {
logging::Logger& switch_log = logging::get_logger("solvane.devices.switch");
}  // namespace

const StatesSchema& SwitchStates::states_schema() {
  static const StatesSchema schema = StatesSchema::of<SwitchStates>(
      "SwitchStates", {
                          SOLVANE_STATE(SwitchStates, totalEnergyConsumed),
                          SOLVANE_STATE(SwitchStates, currentPower),
                          SOLVANE_STATE(SwitchStates, power),
                      });
  return schema;
}

Switch::Switch(std::string nymea_thing_id) : Device(std::move(nymea_thing_id), "Switch") {}

void Switch::set_power(bool value) {
  switch_log.debug("Setting power to {}.", pyfmt::py_repr(value));
  // Without a known value matching the request the write goes out.
  if (known_at("power", value)) {
    switch_log.debug("Power is already in the desired state. No action taken.");
    return;
  }
  _write("power", value);
}

}  // namespace solvane

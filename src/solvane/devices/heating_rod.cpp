/*
 * Sends the heating rod its power set-point and the switch for external control, and judges which
 * of these writes count as lowering. Both setters first ask whether the state is writable and
 * otherwise warn and return without throwing. They are independent: setting a power does not
 * switch external control on, so a caller who wants the rod to follow needs both.
 */
#include "solvane/devices/heating_rod.hpp"

#include "solvane/foundation/errors.hpp"
#include "solvane/foundation/pyfmt.hpp"

namespace solvane {

namespace {
logging::Logger& heating_rod_log = logging::get_logger("solvane.devices.heating_rod");
}  // namespace

const StatesSchema& HeatingRodStates::states_schema() {
  static const StatesSchema schema = StatesSchema::of<HeatingRodStates>(
      "HeatingRodStates", {
                              SOLVANE_STATE(HeatingRodStates, totalEnergyConsumed),
                              SOLVANE_STATE(HeatingRodStates, currentPower),
                              SOLVANE_STATE(HeatingRodStates, activateControlConsumer),
                              SOLVANE_STATE(HeatingRodStates, powerSetpointConsumer),
                          });
  return schema;
}

HeatingRod::HeatingRod(std::string nymea_thing_id) : Device(std::move(nymea_thing_id), "HeatingRod") {}

bool HeatingRod::write_lowers(std::string_view state_name, const StateJson& value) const {
  if (state_name == "activateControlConsumer") {
    if (value == true) return true;
    // Released from a set-point above its limit: the limit's own way off it
    // when the limit lies below the smallest set-point.
    const auto setpoint = known_as<StateInt>("powerSetpointConsumer");
    // Switching off counts only when the switch is known to be on and both limit and set-point are
    // known. With a limit of 300 W, a set-point of 500 W counts and one of 300 W does not. An
    // unknown switch is taken as off, which gives false.
    return value == false && known_as<bool>(state_name).value_or(false) && lpc_heating_power_limit && setpoint &&
           static_cast<double>(*setpoint) > *lpc_heating_power_limit;
  }
  if (state_name == "powerSetpointConsumer") return below_known(state_name, value, "activateControlConsumer");
  return false;
}

void HeatingRod::set_heating_power(Integer value) {
  // Nothing read yet to write it by.
  if (writable("powerSetpointConsumer") == nullptr) {
    heating_rod_log.warning(logging::Code{93}, "Trying to set heating power before device is initialized. Ignoring.");
    return;
  }
  heating_rod_log.debug("Setting heating power to {} W.", pyfmt::py_repr(value.value()));
  _write("powerSetpointConsumer", value.value());
}

void HeatingRod::set_external_control(bool value) {
  if (writable("activateControlConsumer") == nullptr) {
    heating_rod_log.warning(logging::Code{94}, "Trying to set external control before device is initialized. Ignoring.");
    return;
  }
  heating_rod_log.debug("Setting external control to {}.", pyfmt::py_repr(value));
  // Checked after the writable test, so a missing state gives the warning and not this quiet
  // return.
  if (known_at("activateControlConsumer", value)) {
    log.debug("External control already in desired state, not sending nymea action.");
    return;
  }
  _write("activateControlConsumer", value);
}

}  // namespace solvane

#include "solvane/devices/charge_point.hpp"

#include "solvane/devices/car.hpp"
#include "solvane/foundation/errors.hpp"
#include "solvane/foundation/pyfmt.hpp"

namespace solvane {

namespace {
[[maybe_unused]] logging::Logger& module_log = logging::get_logger("solvane.devices.charge_point");
}  // namespace

const StatesSchema& ChargePointStates::states_schema() {
  static const StatesSchema schema = StatesSchema::of<ChargePointStates>(
      "ChargePointStates", {
                               SOLVANE_STATE(ChargePointStates, power),
                               SOLVANE_STATE(ChargePointStates, maxChargingCurrent),
                               SOLVANE_STATE(ChargePointStates, pluggedIn),
                               SOLVANE_STATE(ChargePointStates, charging),
                               SOLVANE_STATE(ChargePointStates, phaseCount),
                               SOLVANE_STATE(ChargePointStates, totalEnergyConsumed),
                               SOLVANE_STATE(ChargePointStates, currentPower),
                               SOLVANE_STATE(ChargePointStates, desiredPhaseCount),
                           });
  return schema;
}

ChargePoint::ChargePoint(std::string nymea_thing_id) : Device(std::move(nymea_thing_id), "ChargePoint") {}

void ChargePoint::set_max_curr(StateInt value) {
  log.debug("Setting max. current to {}.", pyfmt::py_repr(static_cast<long long>(value)));
  check(device_manager != nullptr, "");
  _execute_action("maxChargingCurrent", states().maxChargingCurrent.stateTypeId, value);
}

void ChargePoint::set_power(bool value) {
  log.debug("Setting power to {}.", pyfmt::py_repr(value));
  check(device_manager != nullptr, "");
  _execute_action("power", states().power.stateTypeId, value);
}

void ChargePoint::set_desired_phase_count(StateInt value) {
  log.debug("Setting desired phase count to {}.", pyfmt::py_repr(static_cast<long long>(value)));
  check(device_manager != nullptr, "");
  const auto& desired = states().desiredPhaseCount;
  if (!desired) {
    log.error(logging::Code{81}, "Device does not support phase switching.");
    return;
  }
  if (value != 1 && value != 3) {
    log.error(logging::Code{82}, "Invalid phase count. Must be 1 or 3.");
    return;
  }
  _execute_action("desiredPhaseCount", desired->stateTypeId, value);
}

}  // namespace solvane

/*
 * Writes a charger's current, on/off switch and phase count, and tells which writes lower its
 * consumption and how many phases a limit is spread over. Each setter requires the device to be
 * registered before it writes. The phase setter alone may then still decline, by logging an error
 * and returning.
 */
#include "solvane/devices/charge_point.hpp"

#include "solvane/devices/car.hpp"
#include "solvane/foundation/errors.hpp"
#include "solvane/foundation/pyfmt.hpp"

namespace solvane {

namespace {
[[maybe_unused]] logging::Logger& charge_point_log = logging::get_logger("solvane.devices.charge_point");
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

// A write to desiredPhaseCount is not counted as lowering, even when it goes from 3 phases to 1.
bool ChargePoint::write_lowers(std::string_view state_name, const StateJson& value) const {
  if (state_name == "power") return value == false;
  if (state_name == "maxChargingCurrent") return below_known(state_name, value);
  return false;
}

StateInt ChargePoint::limit_phases() const {
  const auto known = known_as<StateInt>("phaseCount");
  // A known 0 means no phase is in use; it is skipped so that callers get the charger's full count
  // instead. A known 1 is returned as 1, while a known 0 with a maxValue of 3 gives 3.
  if (known && *known > 0) return *known;
  return static_cast<StateInt>(bound("phaseCount", &StateTarget::maxValue).value_or(3));
}

void ChargePoint::set_max_curr(Integer value) {
  log.debug("Setting max. current to {}.", pyfmt::py_repr(value.value()));
  _require_registered("maxChargingCurrent");
  _write("maxChargingCurrent", value.value());
}

void ChargePoint::set_power(bool value) {
  log.debug("Setting power to {}.", pyfmt::py_repr(value));
  _require_registered("power");
  _write("power", value);
}

void ChargePoint::set_desired_phase_count(Integer value) {
  const StateInt count = value.value();
  log.debug("Setting desired phase count to {}.", pyfmt::py_repr(count));
  _require_registered("desiredPhaseCount");
  // Support is tested before the value, so a charger without phase switching logs error 81 even
  // for a count of 2. Neither error throws, so the caller does not learn from this call that
  // nothing was sent.
  if (writable("desiredPhaseCount") == nullptr) {
    log.error(logging::Code{81}, "Device does not support phase switching.");
    return;
  }
  if (count != 1 && count != 3) {
    log.error(logging::Code{82}, "Invalid phase count. Must be 1 or 3.");
    return;
  }
  _write("desiredPhaseCount", count);
}

}  // namespace solvane

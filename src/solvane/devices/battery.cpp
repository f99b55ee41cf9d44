/*
 * Works out a home battery's power bounds and sends its settings as state writes. The bounds come
 * from the first source that tells, in a fixed order, with 5 kW either way as the last resort.
 * Each setter logs the request, checks that the state can be written and that a device manager is
 * present, and only then calls _write. The switches and the maximum state of charge share
 * send_if_ready, while the two power setters also limit the value they pass on.
 */
#include "solvane/devices/battery.hpp"

#include <limits>

#include "solvane/foundation/errors.hpp"
#include "solvane/foundation/pyfmt.hpp"

namespace solvane {

namespace {
logging::Logger& battery_log = logging::get_logger("solvane.devices.battery");
}  // namespace

const StatesSchema& BatteryStates::states_schema() {
  // Built once, on the first call, and shared by all later callers. A state added to BatteryStates
  // needs its line here as well.
  static const StatesSchema schema = StatesSchema::of<BatteryStates>(
      "BatteryStates", {
                           SOLVANE_STATE(BatteryStates, currentPower),
                           SOLVANE_STATE(BatteryStates, capacity),
                           SOLVANE_STATE(BatteryStates, batteryCritical),
                           SOLVANE_STATE(BatteryStates, batteryLevel),
                           SOLVANE_STATE(BatteryStates, enableForcePower),
                           SOLVANE_STATE(BatteryStates, forcePower),
                           SOLVANE_STATE(BatteryStates, maxChargingRate),
                           SOLVANE_STATE(BatteryStates, maxDischargingRate),
                           SOLVANE_STATE(BatteryStates, activateMaxSoC),
                           SOLVANE_STATE(BatteryStates, setMaxSoC),
                           SOLVANE_STATE(BatteryStates, activateLpc),
                           SOLVANE_STATE(BatteryStates, powerLimitConsumer),
                           SOLVANE_STATE(BatteryStates, controllableLocalSystem),
                       });
  return schema;
}

Battery::Battery(std::string nymea_thing_id) : Device(std::move(nymea_thing_id), "Battery") {}

// Switching activateLpc off does not count as lowering, and neither does any write to a state not
// named here, such as enableForcePower.
bool Battery::write_lowers(std::string_view state_name, const StateJson& value) const {
  if (state_name == "activateLpc") return value == true;
  if (state_name == "powerLimitConsumer") return below_known(state_name, value, "activateLpc");
  if (state_name == "forcePower") return below_known(state_name, value);
  return false;
}

std::optional<double> Battery::max_power() const {
  const BatteryStates& s = states();
  // A charging rate reported by the battery wins over every listed range and over the
  // configuration.
  if (s.maxChargingRate) return s.maxChargingRate->value;
  // Listed is enough: a range read with a null value still holds.
  if (const auto most = bound("forcePower", &StateTarget::maxValue)) return *most;
  if (s.powerLimitConsumer) return s.powerLimitConsumer->maxValue;
  // A configured 0 counts as not set, so it falls through to the 5000 W assumption instead of
  // barring all charging.
  if (max_electrical_power_from_config && *max_electrical_power_from_config != 0) {
    return *max_electrical_power_from_config;
  }
  log.warning(logging::Code{97}, "Max power information is not available for battery. Assuming 5 kW.");
  return 5000.0;
}

double Battery::min_power() const {
  const BatteryStates& s = states();
  // The rate is reported as a positive number, so it is negated: 3000 W of discharging gives
  // -3000. The remaining sources are signed already and are returned as they are. Unlike
  // max_power, the configuration is not asked here.
  if (s.maxDischargingRate) return -s.maxDischargingRate->value;
  if (const auto least = bound("forcePower", &StateTarget::minValue)) return *least;
  if (s.powerLimitConsumer) return s.powerLimitConsumer->minValue;
  log.warning(logging::Code{107}, "Min power information is not available for battery. Assuming -5 kW.");
  return -5000.0;
}

// Every setter in this class passes through this check before _write, either directly or by way of
// send_if_ready.
void Battery::require_device_manager() const {
  if (device_manager() == nullptr) throw SolvaneError("DeviceManager is not initialized.");
}

void Battery::set_force_power(const Number& value) {
  battery_log.debug("Setting force power to {}.", value.str());
  require_device_manager();
  const StateTarget* force_power = writable("forcePower");
  if (force_power == nullptr) throw SolvaneError("ForcePower state is not initialized.");
  // Keeps the caller's Number as it came; it is replaced only when the clamp moved the value, so a
  // request within range is not turned into a double on the way.
  Number sent = value;
  const double in_range = force_power_in_range(value.as_double());
  // True only when the clamp changed something. With a range of -3000 to 5000, a request of 6000
  // logs warning 89 and sends 5000, while 4000 goes out unchanged and without a warning.
  if (in_range < value.as_double() || in_range > value.as_double()) {
    battery_log.warning(logging::Code{89},
                        "Requested force power {} against minValue {} or maxValue {}. Capping to limits.",
                        value.str(),
                        pyfmt::py_repr(force_power->minValue.value_or(-std::numeric_limits<double>::infinity())),
                        pyfmt::py_repr(force_power->maxValue.value_or(std::numeric_limits<double>::infinity())));
    sent = in_range;
  }
  _write("forcePower", sent.json());
}

// Each bound applies on its own, so a range that lists only a maximum still caps. When forcePower
// is not writable the value comes back unchanged; set_force_power rules that case out first by
// throwing.
double Battery::force_power_in_range(double value) const {
  const StateTarget* force_power = writable("forcePower");
  if (force_power == nullptr) return value;
  if (force_power->minValue && value < *force_power->minValue) return *force_power->minValue;
  if (force_power->maxValue && value > *force_power->maxValue) return *force_power->maxValue;
  return value;
}

void Battery::enable_force_power(bool value) {
  battery_log.debug("Setting force power to {}.", pyfmt::py_repr(value));
  send_if_ready("enableForcePower", value);
}

void Battery::enable_power_limit_consumer(bool value) {
  battery_log.debug("Setting enableMaxChargingCurrent to {}.", pyfmt::py_repr(value));
  send_if_ready("activateLpc", value);
}

void Battery::set_max_charging_power(const Number& value) {
  battery_log.debug("Setting max charge power to {}.", value.str());
  const StateTarget& state = _target("powerLimitConsumer");
  Number sent = value;
  // Only the upper bound is applied. With a maxValue of 4000, a request of 5000 is sent as 4000;
  // without a maxValue the request goes out as given.
  if (state.maxValue && value > *state.maxValue) {
    battery_log.warning(logging::Code{7}, "Requested power limit {} exceeds maxValue {}. Capping to maxValue.",
                       value.str(), pyfmt::py_repr(*state.maxValue));
    sent = *state.maxValue;
  }
  // Comes after the cap, so warning 7 may be logged even when this check then throws.
  require_device_manager();
  _write("powerLimitConsumer", sent.json());
}

void Battery::enable_max_soc(bool value) {
  battery_log.debug("Setting enableMaxSoC to {}.", pyfmt::py_repr(value));
  send_if_ready("activateMaxSoC", value);
}

void Battery::set_max_soc(Integer value) {
  battery_log.debug("Setting max SoC to {}.", pyfmt::py_repr(value.value()));
  send_if_ready("setMaxSoC", value.value());
}

void Battery::send_if_ready(std::string_view state_name, const StateJson& value) {
  // Called for its check alone; the target it returns is not needed here.
  _target(state_name);
  require_device_manager();
  _write(state_name, value);
}

}  // namespace solvane

/*
 * Translates between SG-Ready levels and nymea's texts, judges which writes count as lowering, and
 * sends the heat pump's writes. Text becomes a level through sg_ready_level_of alone, so the top
 * level, the last read level and write_lowers agree on what an unlisted text means: no level. The
 * setters fall into two groups: SG-Ready mode and PV surplus must be registered and go out on
 * every call, while the power limit, the LPC switch and the local-system flag do nothing when the
 * state is not writable or already known at the value.
 */
#include "solvane/devices/heat_pump.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "solvane/foundation/errors.hpp"
#include "solvane/foundation/pyfmt.hpp"

namespace solvane {

namespace {
logging::Logger& heat_pump_log = logging::get_logger("solvane.devices.heat_pump");

// The texts set_sg_ready_state accepts, in nymea's naming. Their order is not that of the levels:
// "Standard" stands second but is level 3, and "Low" stands third but is level 2.
constexpr std::string_view kSgReadyTexts[] = {"Off", "Standard", "Low", "High"};
}  // namespace

const std::map<int, std::string> HeatPump::sg_ready2nymeaval = {
    {SGReady::Off, "Off"},
    {SGReady::Standard, "Low"},
    {SGReady::Increased, "Standard"},
    {SGReady::High, "High"},
};

// The inverse of sg_ready2nymeaval, so a change to one table needs the same change in the other.
// std::less<> lets find take a string_view without building a std::string first.
const std::map<std::string, SGReady::Level, std::less<>> HeatPump::nymeaval2sg_ready = {
    {"Off", SGReady::Off},
    {"Low", SGReady::Standard},
    {"Standard", SGReady::Increased},
    {"High", SGReady::High},
};

std::optional<SGReady::Level> HeatPump::sg_ready_level_of(std::string_view text) {
  const auto level = nymeaval2sg_ready.find(text);
  return level == nymeaval2sg_ready.end() ? std::nullopt : std::optional(level->second);
}

int HeatPump::top_level_of(std::string_view version) { return version == "1.0" ? SGReady::High : SGReady::Increased; }

int HeatPump::top_sg_ready_level() const {
  // 0 lies below every level and so marks that nothing was found. Possible values "Off", "Low" and
  // "Standard" give 1, 2 and 3, hence 3; a list with no known text leaves 0, which the return
  // turns into High.
  int top = 0;
  if (const StateJson* possible = possible_values("sgReadyMode")) {
    for (const StateJson& value : *possible) {
      const auto level = value.is_string() ? sg_ready_level_of(value.get_ref<const std::string&>()) : std::nullopt;
      if (level) top = std::max(top, static_cast<int>(*level));
    }
  }
  return top != 0 ? top : SGReady::High;
}

std::optional<SGReady::Level> HeatPump::sg_ready_level() const {
  const auto mode = last_read_as<std::string>("sgReadyMode");
  return mode ? sg_ready_level_of(*mode) : std::nullopt;
}

bool HeatPump::counted_without_own_meter() const {
  if (!has_interface("smartmeterconsumer")) return true;
  return listed_without_value("currentPower");
}

const StatesSchema& HeatPumpStates::states_schema() {
  static const StatesSchema schema = StatesSchema::of<HeatPumpStates>(
      "HeatPumpStates", {
                            SOLVANE_STATE(HeatPumpStates, totalEnergyConsumed),
                            SOLVANE_STATE(HeatPumpStates, currentPower),
                            SOLVANE_STATE(HeatPumpStates, sgReadyMode),
                            SOLVANE_STATE(HeatPumpStates, sgReadyStandard),
                            SOLVANE_STATE(HeatPumpStates, actualPvSurplus),
                            SOLVANE_STATE(HeatPumpStates, activateLpc),
                            SOLVANE_STATE(HeatPumpStates, powerLimitConsumer),
                            SOLVANE_STATE(HeatPumpStates, controllableLocalSystem),
                            SOLVANE_STATE(HeatPumpStates, assigned),
                            SOLVANE_STATE(HeatPumpStates, synchronized),
                        });
  return schema;
}

HeatPump::HeatPump(std::string nymea_thing_id) : Device(std::move(nymea_thing_id), "HeatPump") {}

bool HeatPump::write_lowers(std::string_view state_name, const StateJson& value) const {
  if (state_name == "activateLpc") return value == true;
  if (state_name == "powerLimitConsumer") return below_known(state_name, value, "activateLpc");
  // The string check must come before get_ref, which needs the value to hold a string; any other
  // type counts as no lowering.
  if (state_name != "sgReadyMode" || !value.is_string()) return false;
  const auto level = sg_ready_level_of(value.get_ref<const std::string&>());
  const auto known = known_as<std::string>("sgReadyMode");
  const auto known_level = known ? sg_ready_level_of(*known) : std::nullopt;
  // Strictly below, so repeating the known level lowers nothing. With "Standard" known (3), "Low"
  // (2) lowers and "High" (4) does not. With no known level the mark is 4, so "Standard" then
  // counts as lowering. A text without a level never does.
  return level && *level < known_level.value_or(SGReady::High);
}

void HeatPump::set_sg_ready_state(std::string_view value) {
  heat_pump_log.debug("Setting SG ready state to {}.", value);
  // An exact match, case included, made before anything is sent: a wrong text throws and leaves
  // the heat pump as it was.
  if (std::find(std::begin(kSgReadyTexts), std::end(kSgReadyTexts), value) == std::end(kSgReadyTexts)) {
    throw ValueError(fmt::format("Value must be one of {}", fmt::join(kSgReadyTexts, ", ")));
  }
  _require_registered("sgReadyMode");
  _write("sgReadyMode", std::string(value));
}

void HeatPump::set_actual_pv_surplus(double value) {
  _require_registered("actualPvSurplus");
  _write("actualPvSurplus", value);
  heat_pump_log.debug("Actual PV surplus set successfully to {}.", pyfmt::py_repr(value));
}

void HeatPump::set_power_limit_consumer(double value) {
  const StateTarget* limit = writable("powerLimitConsumer");
  if (limit == nullptr) {
    heat_pump_log.debug("this heatpump ({}) has no powerLimitConsumer state (optional)", nymea_thing_id);
    return;
  }
  // Capping comes before the comparison with the known value. With a maxValue of 5000 and 5000
  // already known, a request for 7000 becomes 5000 and nothing is sent. Without a maxValue the
  // request passes as given.
  if (limit->maxValue && value > *limit->maxValue) {
    heat_pump_log.warning(logging::Code{6}, "Requested power limit {} exceeds maxValue {}. Capping to maxValue.",
                       pyfmt::py_repr(value), pyfmt::py_repr(*limit->maxValue));
    value = *limit->maxValue;
  }
  if (known_at("powerLimitConsumer", value)) return;
  heat_pump_log.debug("Setting power limit consumer to {}.", pyfmt::py_repr(value));
  _write("powerLimitConsumer", value);
}

void HeatPump::set_activate_lpc(bool value) {
  if (writable("activateLpc") == nullptr || known_at("activateLpc", value)) return;
  heat_pump_log.debug("Setting activateLPC to {}.", pyfmt::py_repr(value));
  _write("activateLpc", value);
}

void HeatPump::set_controllable_local_system(bool value) {
  heat_pump_log.debug("Setting controllableLocalSystem to {}.", pyfmt::py_repr(value));
  if (writable("controllableLocalSystem") == nullptr) {
    heat_pump_log.debug("this heatpump ({}) has no cotrollableLocalSystem state (optional)", nymea_thing_id);
    return;
  }
  _require_registered("controllableLocalSystem");
  if (known_at("controllableLocalSystem", value)) return;
  _write("controllableLocalSystem", value);
}

bool HeatPump::is_assignable_consumer_active() const {
  if (!has_interface("smartmeterconsumerassignable")) return true;
  const auto& s = states();
  // Both states are optional, so they are tested before they are dereferenced; an assignable heat
  // pump lacking either one counts as inactive.
  if (!s.assigned || !s.synchronized) return false;
  if (s.assigned->value && s.synchronized->value) return true;
  heat_pump_log.debug("Device {} is not assigned or not synchronized. Assigned: {}, Synchronized: {}", nymea_thing_id,
                   pyfmt::py_repr(s.assigned->value), pyfmt::py_repr(s.synchronized->value));
  return false;
}

bool HeatPump::is_actual_power_value_available() const {
  if (has_interface("pvsurplusheatpump")) return true;
  // The order matters: states() is consulted only once the device is initialised, and until then
  // the answer is false.
  if (has_interface("smartgridheatpump") && has_interface("smartmeterconsumerassignable") && is_initialized()) {
    const auto& assigned = states().assigned;
    return assigned && assigned->value;
  }
  return false;
}

}  // namespace solvane

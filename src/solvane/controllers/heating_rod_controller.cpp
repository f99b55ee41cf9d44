#include "solvane/controllers/heating_rod_controller.hpp"

#include <algorithm>
#include <cmath>

#include "solvane/controllers/controller_context.hpp"
#include "solvane/controllers/controller_helpers.hpp"
#include "solvane/controllers/release_ledger.hpp"
#include "solvane/foundation/pyfmt.hpp"
#include "solvane/nymea_integration/nymea_plugin_interface.hpp"

namespace solvane {

namespace {
constexpr double kDiaryOnWatts = 50;
}  // namespace

HeatingRodController::HeatingRodController(HeatingRod& device, ControllerContext& context)
    : ControllerFor<HeatingRod>(device, context) {}

HeatingRodConfiguration HeatingRodController::_heating_rod_config() const {
  return context.energy_config().heating_rod_config();
}

void HeatingRodController::cleanup() {
  BaseController::cleanup();
  disable();
}

double HeatingRodController::current_power() const { return device().states().currentPower.value; }

double HeatingRodController::min_power() const {
  return static_cast<double>(device().states().powerSetpointConsumer.minValue);
}

double HeatingRodController::max_power() const { return _heating_rod_config().maxElectricalPower * 1000; }

std::optional<double> HeatingRodController::lpc_power_limit() const { return device().lpc_heating_power_limit; }

void HeatingRodController::set_device_pv_surplus_fault_state() {
  power_device_surplus = 0;
  pv_surplus_fault_log_.holds(
      log(), controller_helpers::monotonic_now(*this), {.code = 100},
      "NTP is not connected. Setting heating rod pv surplus power to 0 W to avoid overloading the grid.");
}

void HeatingRodController::disable() {
  BaseController::disable();
  exec_set_external_control_action(false);
}

void HeatingRodController::enable() {
  BaseController::enable();
  // The distribution goes on from what the rod draws.
  power_device_surplus = current_power();
  exec_set_external_control_action(true);
}

bool HeatingRodController::is_optimization_enabled() const { return _heating_rod_config().optimizationEnabled; }

bool HeatingRodController::is_pv_optimization_enabled() const { return is_optimization_enabled(); }

bool HeatingRodController::request_switch_off() {
  power_device_surplus = 0;
  return true;
}

void HeatingRodController::exec_set_external_control_action(bool value) {
  const StateTarget* control = device().writable("activateControlConsumer");
  if (control == nullptr) {
    device().set_external_control(value);  // refused by the device, with its warning
    return;
  }
  const ReleaseNote own_control =
      release_note("activateControlConsumer", {{"activateControlConsumer", control->stateTypeId, false}});
  // The release goes by what is known: a control just taken that no
  // reading shows yet is given back too.
  if (value) {
    note_forced(own_control);
    device().set_external_control(true);
  } else {
    release(own_control);
  }
}

void HeatingRodController::_write_power(double value) {
  // The rod takes whole watts; py_int refuses NaN and infinities.
  device().set_heating_power(pyfmt::py_int(value));
}

std::pair<StateInt, StateInt> HeatingRodController::setpoint_range() const {
  // Bounds the thing has not given leave the set-point as it is.
  const auto bound = [this](std::optional<double> StateTarget::*which, StateInt fallback) {
    const auto watts = device().bound("powerSetpointConsumer", which);
    return watts ? static_cast<StateInt>(*watts) : fallback;
  };
  return {bound(&StateTarget::minValue, 0), bound(&StateTarget::maxValue, std::numeric_limits<StateInt>::max())};
}

StateInt HeatingRodController::within_setpoint_range(double watts) const {
  const auto [low, high] = setpoint_range();
  const StateInt whole = pyfmt::py_int(watts);
  const StateInt sent = std::max(std::min(whole, high), low);
  if (sent != whole) {
    log().debug("Set-point {} W lies outside the rod's range [{}, {}] W; sending {} W.", whole, low, high, sent);
  }
  return sent;
}

void HeatingRodController::_apply_power() {
  if (!enabled) return;
  double target = power_device_surplus;
  const char* reason = "PV surplus";
  if (const auto limit = lpc_power_limit()) {
    if (*limit < target) reason = "PV surplus, grid limit";
    target = std::min(target, *limit);
    power_device_surplus = target;
  }
  // Not stored back: the distributor keeps moving its own target.
  target = std::min(target, max_power());
  // Below 50 W the rod counts as off in the diary: no line for every small swing.
  if (target < std::max(min_power(), kDiaryOnWatts)) {
    log_decision("idle", "Heating rod {}: off (no PV surplus for it).", device().label());
  }
  if (target < min_power()) {
    power_device_surplus = 0;
    // A rod that draws nothing gets no action (a hand-back nymea refused,
    // the ledger tries again).
    if (current_power() > 0) {
      exec_set_external_control_action(false);
      _write_power(0);
    }
    return;
  }
  exec_set_external_control_action(true);
  const StateInt sent = within_setpoint_range(target);
  if (sent >= kDiaryOnWatts) {
    log_decision(reason, "Heating rod {}: heats with {} W, following the {}.", device().label(), sent, reason);
  }
  device().set_heating_power(sent);
}

void HeatingRodController::limit_to(double limit, double drawn, double ceiling, bool on_change) {
  log().debug("PLim is limited to {} W.", pyfmt::py_repr(limit));
  log().debug("currentPower: {} W", pyfmt::py_int(drawn));
  log_decision("grid limit", "Heating rod {}: at most {:.0f} W (grid limit).", device().label(), limit);
  const auto setpoint_now = setpoint_under_control();
  if (drawn <= limit) {
    // Under control for the limit alone, it follows the limit back up to
    // what it drew on its own.
    if (!own_draw_ || !setpoint_now || is_optimization_enabled()) return;
    const StateInt raised = within_setpoint_range(std::floor(std::min(limit, *own_draw_)));
    if (raised > *setpoint_now) device().set_heating_power(raised);
    return;
  }
  log().debug("PLim active. Reducing heating power to {} W.", pyfmt::py_repr(limit));
  const StateInt least = setpoint_range().first;
  // Whole watts on the safe side of the limit, and never more than it is
  // known to draw: taking it under control must not raise its draw.
  const StateInt allowed = pyfmt::py_int(std::floor(std::min(limit, ceiling)));
  if (allowed < least) {
    // The rod's smallest set-point would exceed the limit, or switch on a rod
    // known to draw less: it is handed back to its own control.
    if (limit < static_cast<double>(least) && device().known_as<bool>("activateControlConsumer").value_or(true)) {
      log_retried({"activateControlConsumer"},
                  "The consumption limit of {} W lies below the heating rod's smallest set-point of {} W: the rod "
                  "is released from external control.",
                  pyfmt::py_repr(limit), least);
    }
    exec_set_external_control_action(false);
  } else {
    // Taken under control at the limit also when it heats on its own.
    if (!setpoint_now && !is_optimization_enabled()) own_draw_ = ceiling;
    exec_set_external_control_action(true);
    const StateInt setpoint = within_setpoint_range(static_cast<double>(allowed));
    if (!on_change || !device().known_at("powerSetpointConsumer", setpoint)) device().set_heating_power(setpoint);
  }
}

std::optional<double> HeatingRodController::setpoint_under_control() const {
  const HeatingRod& rod = device();
  if (!rod.known_as<bool>("activateControlConsumer").value_or(false)) return std::nullopt;
  const auto setpoint = rod.known_as<StateInt>("powerSetpointConsumer");
  return setpoint ? std::optional(static_cast<double>(*setpoint)) : std::nullopt;
}

double HeatingRodController::drawn_without_reading() const {
  // Under external control it follows its set-point; on its own thermostat
  // it may heat at full power.
  if (const auto setpoint = setpoint_under_control()) return *setpoint;
  return std::max(device().bound("powerSetpointConsumer", &StateTarget::maxValue).value_or(0.0), max_power());
}

double HeatingRodController::known_draw() const {
  if (const auto setpoint = setpoint_under_control()) return *setpoint;
  // The last whole figure: the current one, else the one of the last whole
  // record. Never read whole, its draw is unknown: taking it under control at
  // its least never raises it (at the limit's share it would switch on an
  // idle rod).
  if (const auto read = device().last_read_as<double>("currentPower")) return *read;
  return device().is_initialized() ? current_power() : static_cast<double>(setpoint_range().first);
}

void HeatingRodController::give_back_limit_control() {
  own_draw_.reset();
  // With its optimization off it is under control only for a grid limit: that
  // control goes back once no limit holds. Its configuration says so, not
  // whether steering has disabled it yet (a limit from its first cycle on
  // leaves it enabled while held or left out).
  if (!is_optimization_enabled() &&
      context.ledger().find(device().nymea_thing_id, "activateControlConsumer") != nullptr) {
    exec_set_external_control_action(false);
  }
}

void HeatingRodController::apply_grid_limit() {
  if (!device().reading_came()) return;
  const auto limit = device().lpc_heating_power_limit;
  if (!limit) {
    // Also while held: the limit's control goes back when it ends.
    give_back_limit_control();
    return;
  }
  // Held or left out, it is limited as when steered: from its own reading
  // where that is whole, else on the safe side.
  const bool whole = device().figures_usable();
  limit_to(*limit, whole ? current_power() : drawn_without_reading(), whole ? current_power() : known_draw(), true);
}

void HeatingRodController::update() {
  if (const auto limit = device().lpc_heating_power_limit) {
    limit_to(*limit, current_power(), current_power(), false);
    // While the limit holds nothing else runs.
    return;
  }
  if (!is_optimization_enabled() && enabled) {
    log().debug("HeatingRod controller optimization disabled by user. Disabling controller.");
    disable();
  }
  if (!is_optimization_enabled()) {
    log_decision("off", "Heating rod {}: released (optimization off).", device().label());
    give_back_limit_control();
  }
  if (is_optimization_enabled() && !enabled) {
    log().debug("HeatingRod controller optimization enabled by user. Enabling controller.");
    enable();
  }
  if (enabled) _apply_power();
  BaseController::update();
}

}  // namespace solvane

// The charge-point controller's construction, current limits in A and the
// powers in W derived from them, what it draws under a consumption limit,
// the PV-surplus fault state and the two optimisation queries.
#include <algorithm>

#include "solvane/controllers/charge_point_controller.hpp"
#include "solvane/controllers/charge_point_internal.hpp"
#include "solvane/controllers/controller_context.hpp"
#include "solvane/devices/car.hpp"
#include "solvane/devices/charge_point.hpp"
#include "solvane/foundation/clock.hpp"
#include "solvane/foundation/pyfmt.hpp"

namespace solvane {

using cp_detail::kVolts;

std::unique_ptr<CPControllerBase> make_cp_controller(BaseDevice& device, ControllerContext& context,
                                                     const ChargingConfiguration& charging_config) {
  auto* charge_point = dynamic_cast<ChargePoint*>(&device);
  if (charge_point == nullptr) throw TypeError("Charge point device is not of class ChargePoint.");
  return std::make_unique<CPController>(*charge_point, context, charging_config);
}

CPController::CPController(ChargePoint& device, ControllerContext& context, ChargingConfiguration charging_config_)
    : CPControllerBase(device, context, std::move(charging_config_)) {
  for (auto [log, name] : {std::pair{&no_car_log_, "no_car"}, {&no_car_limits_log_, "no_car_limits"},
                           {&no_schedule_log_, "no_schedule"}, {&no_context_log_, "no_context"},
                           {&too_small_log_, "too_small"}, {&too_high_log_, "too_high"},
                           {&config_faults_, "config_faults"}, {&left_out_log_, "left_out"}}) {
    keep_across_passes(*log, name);
  }
  enabled = false;
  evaluate_opti_mode();
}

ChargingSession* CPController::session() const { return dynamic_cast<ChargingSession*>(charging_session.get()); }

ChargingSession& CPController::_held_session() const {
  auto* held = session();
  check(held != nullptr, "The charge-point controller holds no charging session");
  return *held;
}

double CPController::_monotonic() const { return context.clock().monotonic(); }

bool CPController::_left_out() const { return context.left_out(*this); }

long long CPController::min_cp_curr() const {
  const ChargePoint& cp = device();
  const auto cp_min = static_cast<long long>(cp.bound("maxChargingCurrent", &StateTarget::minValue).value_or(0));
  if (cp.assigned_car) {
    no_car_limits_log_.ends(log(), _monotonic());
    // A car never read: the charger's own minimum.
    return std::max<long long>(cp.assigned_car->last_read_as<StateInt>("minChargingCurrent").value_or(cp_min), cp_min);
  }
  no_car_limits_log_.holds(log(), _monotonic(), "Wallbox has no car assigned.");
  return cp_min;
}

long long CPController::max_cp_curr() const {
  const ChargePoint& cp = device();
  auto result = static_cast<long long>(cp.bound("maxChargingCurrent", &StateTarget::maxValue).value_or(0));
  if (cp.lpc_charging_power_limit) {
    const long long phases = device().limit_phases();
    // No phase at all: no current fits under the limit.
    const long long cap = phases > 0 ? pyfmt::py_int(*cp.lpc_charging_power_limit / kVolts / static_cast<double>(phases)) : 0;
    result = std::min(cap, result);
    log().debug("Limiting max charge point current to {} A due to local power limit.", result);
  }
  return result;
}

double CPController::current_power() const {
  const auto& power = device().states().currentPower;
  return power ? static_cast<double>(power->value) : 0.0;
}

double CPController::max_power() const {
  return static_cast<double>(max_cp_curr()) * kVolts * static_cast<double>(device().states().phaseCount.value);
}

double CPController::min_power() const {
  return static_cast<double>(min_cp_curr()) * kVolts * static_cast<double>(device().states().phaseCount.value);
}

double CPController::min_cp_power() const {
  return static_cast<double>(device().states().phaseCount.value) * static_cast<double>(min_cp_curr()) * kVolts;
}

std::optional<double> CPController::draw_under(double limit) const {
  const ChargePoint& cp = device();
  const bool on = cp.known_as<bool>("power").value_or(true);
  // Not steered, a limit only lowers it: off it stays off.
  if (!cp.steered() || !cp.figures_usable() || !cp.assigned_car) {
    if (paused_ || !on) return 0.0;
    return std::nullopt;
  }
  if (!cp.states().pluggedIn.value) return 0.0;
  if (wanted_stale_) return std::nullopt;
  const long long phases = cp.limit_phases();
  if (phases <= 0) return 0.0;
  const double step = static_cast<double>(phases) * kVolts;
  long long amperes = pyfmt::py_int(std::max(limit, 0.0) / step);
  amperes = std::min(amperes, static_cast<long long>(cp.bound("maxChargingCurrent", &StateTarget::maxValue).value_or(0)));
  const long long least = min_cp_curr();
  // What the mode asked for, within the limit: the minimum current at least,
  // none below it.
  const auto charges_at = [&](long long wanted) {
    if (wanted <= 0) return 0.0;
    const long long at = std::min(std::max(wanted, least), amperes);
    return at < least ? 0.0 : static_cast<double>(at) * step;
  };
  if (!enabled) {
    // On without a session of its own: its owner's.
    if (on) return std::nullopt;
    const bool waits = charging_session && (charging_session->state() == ChargingState::PENDING ||
                                            charging_session->state() == ChargingState::INITIALIZED);
    return waits && wanted_current_ && _switch_on_certain() ? charges_at(*wanted_current_) : 0.0;
  }
  // Paused, it is switched on again only once the cut of its current landed,
  // and a car that took nothing when it was last on takes nothing.
  if (paused_) {
    return paused_by_limit_ && wanted_current_ && !write_refused("maxChargingCurrent") && !took_nothing_ &&
                   _switch_on_certain()
               ? charges_at(*wanted_current_)
               : 0.0;
  }
  if (!wanted_current_) return std::nullopt;
  const double present = current_power();
  // Just switched on, the car has not started yet: it takes what it was
  // switched on for.
  if (present <= cp_detail::kTakesPower && switched_on_at_ &&
      _monotonic() - *switched_on_at_ < cp_detail::kCarStartWait) {
    return charges_at(*wanted_current_);
  }
  // A car that takes less than its limit lets it (a full one, or one that
  // charges slower) takes nothing more.
  if (present + step <= static_cast<double>(std::min(max_cp_curr(), *wanted_current_)) * step) return present;
  return charges_at(*wanted_current_);
}

bool CPController::_switch_on_certain() const { return !switch_on_refused_ && _may_switch_on(); }

bool CPController::_may_switch_on() const {
  if (switch_on_refused_ && !device().retry_due("power")) return false;
  if (!switched_on_at_ || !context.consumption_limit_stands()) return true;
  return _monotonic() - *switched_on_at_ >= cp_detail::kSwitchOnInterval;
}

void CPController::set_device_pv_surplus_fault_state() {
  power_device_surplus = 0;
  // Left out, it is not paused for the fault: nothing is said.
  if (_left_out()) return;
  pv_surplus_fault_ = true;
  pv_surplus_fault_log_.holds(
      log(), _monotonic(), {.code = 97},
      "NTP is not connected. Setting charge point pv surplus power to 0 W to avoid overloading the grid.");
}

bool CPController::is_optimization_enabled() const {
  const auto mode = get_opti_mode();
  return mode == EvChargingMode::PV_OPTIMIZED || cp_detail::is_pv_surplus_mode(mode);
}

bool CPController::is_pv_optimization_enabled() const { return _follows_pv_surplus(); }

bool CPController::_follows_pv_surplus() const { return cp_detail::is_pv_surplus_mode(get_opti_mode()); }

void CPController::_update_config() { duration_min_after_turn_on = charging_config.durationMinAfterTurnOn; }

}  // namespace solvane

// The charge-point controller's charging mode and option digits, the schedule
// it takes from the EMS, switching it off and the reset to the schedule's
// default current after a switch-off.
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "solvane/controllers/charge_point_controller.hpp"
#include "solvane/controllers/controller_context.hpp"
#include "solvane/devices/car.hpp"
#include "solvane/devices/dyn_electricity_pricing.hpp"
#include "solvane/devices/energy_meter.hpp"
#include "solvane/devices/charge_point.hpp"
#include "solvane/foundation/errors.hpp"
#include "solvane/foundation/pyfmt.hpp"
#include "solvane/foundation/schedule.hpp"

namespace solvane {

namespace {

// The mode digit of a configured optimizationMode, or none when the value is
// no mode: none at all, negative, two or three digits, or a first digit that
// names no charging mode.
std::optional<int> mode_digit_of(const std::optional<int>& configured, const std::string& text) {
  if (!configured || *configured < 0 || text.size() == 2 || text.size() == 3) return std::nullopt;
  const int digit = text.front() - '0';
  try {
    ev_charging_mode_from_value(digit);
  } catch (const ValueError&) {
    return std::nullopt;
  }
  return digit;
}

}  // namespace

void CPController::evaluate_opti_mode() {
  const auto& configured = charging_config.optimizationMode;
  const std::string text = configured ? std::to_string(*configured) : "None";
  log().debug("Optimization mode string: {}", text);
  auto digit = mode_digit_of(configured, text);
  const bool is_mode = digit.has_value();
  if (!is_mode) {
    // Charging without a mode could draw anything from the grid: keep it off.
    log().error("Charging mode {} is no charging mode. The charge point stays switched off.", text);
    digit = value(EvChargingMode::UNSET);
  }
  if (*digit != opti_mode) {
    // What the last cycle asked for was the other mode's.
    wanted_stale_ = true;
    if (charging_session && charging_session->state() == ChargingState::SUCCESS) {
      log().info("Charge mode changed. Resetting completed charging session.");
      charging_session.reset();
    }
    if (*digit == value(EvChargingMode::UNSET)) {
      log().info("Charge mode changed to UNSET. Disabling charge point controller and clearing charging session.");
      disable();
      charging_session.reset();
    }
  }
  opti_mode = *digit;
  log().debug("Optimization mode: {}", to_string(get_opti_mode()));
  if (is_mode && *configured > 9) {
    for (std::size_t i = 0; i < opti_options.size(); ++i) opti_options[i] = text[i + 1] - '0';
    log().debug("Options: [{}, {}, {}]", opti_options[0], opti_options[1], opti_options[2]);
  }
}

EvChargingMode CPController::get_opti_mode() const { return ev_charging_mode_from_value(opti_mode); }

void CPController::set_schedule(std::shared_ptr<Schedule> new_schedule) {
  BaseController::set_schedule(std::move(new_schedule));
  check(schedule != nullptr && schedule->context != nullptr, "The charge point's schedule has no context");
  // Switched off once: the configuration's first reading disables the
  // controller in the same cycle as the first schedule.
  if (schedule->context->req_energy == 0) _disable(true, true);
  evaluate_opti_mode();
}

void CPController::disable(bool finish_session) { _disable(finish_session, false); }

void CPController::_disable(bool finish_session, bool once_in_cycle) {
  BaseController::disable();
  paused_ = false;
  switch_on_refused_ = false;
  if (charging_session && finish_session) _held_session().finish();
  const StateJson* written = device().last_written("power");
  if (once_in_cycle && off_written_in_cycle_ && written != nullptr && *written == false) return;
  try {
    device().set_power(false);
    off_written_in_cycle_ = true;
  } catch (const AssertionFailure&) {
    log().warning(logging::Code{110}, "Failed to set charge point power to False while disabling controller");
  }
}

ControllerReach CPController::reach() const {
  ControllerReach reach{{&device()}, {}};
  if (device().assigned_car) reach.reads.push_back(device().assigned_car.get());
  if (const auto pricing = context.get_dyn_e_pricing()) reach.reads.push_back(pricing.get());
  return reach;
}

void CPController::apply_grid_limit() {
  _take_over_stop_note();
  off_written_in_cycle_ = false;
  _tell_why_off();
  ChargePoint& cp = device();
  const auto min_curr = static_cast<long long>(cp.bound("maxChargingCurrent", &StateTarget::minValue).value_or(0));
  // As known, not from a broken reading's stale record.
  const auto known = cp.known_as<StateInt>("maxChargingCurrent");
  if (!cp.lpc_charging_power_limit) {
    // What a refused write was for has ended with the limit.
    forget_refusal("power");
    forget_refusal("maxChargingCurrent");
    if (paused_ && paused_by_limit_) {
      log().info("Resuming charging at the charge point {}: the consumption limit ended.", cp.label());
      cp.set_power(true);
      paused_ = false;
    }
    paused_by_limit_ = false;
    const auto before = std::exchange(current_before_limit_, std::nullopt);
    if (before && (!known || *known < *before)) {
      log_decision("held:limit ended", "Charge point {}: back to {} A (held, the consumption limit ended).", cp.label(),
                   *before);
      cp.set_max_curr(*before);
    }
    return;
  }
  // Switched off (or paused already): it draws nothing.
  if (paused_ || !cp.known_as<bool>("power").value_or(true)) return;
  const long long max_curr = max_cp_curr();
  if (max_curr < min_curr) {
    _pause(limit_pause_line(min_curr), true);
  } else if (!known || *known > max_curr) {
    // A current not known counts as the highest; only a known one is given back.
    log_decision("held:grid limit", "Charge point {}: charges at up to {} A (held, grid limit).", cp.label(), max_curr);
    if (!current_before_limit_ && known) current_before_limit_ = *known;
    if (!cp.known_at("maxChargingCurrent", max_curr)) {
      write_retried("maxChargingCurrent", [&] { cp.set_max_curr(max_curr); });
    }
  }
}

void CPController::_pause(const std::string& line, bool by_limit) {
  // A pause nymea refuses is tried again, each try with its refusal.
  log_retried({"power"}, "{}", line);
  switch_on_refused_ = false;
  if (!write_retried("power", [this] { device().set_power(false); })) return;
  paused_ = true;
  paused_by_limit_ = by_limit;
}

void CPController::_tell_why_off() {
  const ChargePoint& cp = device();
  const auto& car = cp.assigned_car;
  // Its car whole and plugged in, the charger off: what still holds it out.
  std::vector<std::string> others;
  if (context.left_out(*this) && car && car->figures_usable() && cp.figures_usable() &&
      cp.known_as<bool>("pluggedIn").value_or(false) && !cp.known_as<bool>("power").value_or(true)) {
    for (const BaseDevice* read : reach().reads) {
      if (read != &cp && read != car.get() && !read->figures_usable()) others.push_back(read->label());
    }
    const auto ntp = context.get_ntp();
    if (ntp && !ntp->figures_usable() && _follows_pv_surplus()) others.push_back(ntp->label());
  }
  if (others.empty()) {
    left_out_log_.ends(log(), _monotonic());
    return;
  }
  left_out_log_.holds(log(), _monotonic(),
                      "Charge point {} stays switched off though its car {} is plugged in and reads whole: it is left "
                      "out of steering while the readings of {} are broken.",
                      cp.label(), car->label(), fmt::join(others, ", "));
}

std::string CPController::limit_pause_line(long long min_curr) const {
  const ChargePoint& cp = device();
  const long long phases = device().limit_phases();
  return fmt::format(
      "Pausing charging at the charge point {}: its share of the consumption limit, {:.0f} W, leaves {} A on {} "
      "phase{}, below its minimum current of {} A.",
      cp.label(), std::floor(cp.lpc_charging_power_limit.value_or(0.0)), std::max(max_cp_curr(), 0LL), phases,
      phases == 1 ? "" : "s", min_curr);
}

void CPController::cleanup() {
  // A second cleanup finds the charger already off and the session finished.
  if (cleaned_up_) return;
  cleaned_up_ = true;
  BaseController::cleanup();
  const bool was_on = device().known_at("power", true);
  // Noted before the switch-off: one that nymea refuses, or a stop cut short,
  // leaves it to the next start, which switches the charger off unless its
  // controller takes it over.
  const StateTarget* power = device().writable("power");
  const bool owed = was_on && power != nullptr;
  if (owed) note_forced(release_note("power", {{"power", power->stateTypeId, false}}));
  disable();
  if (!owed) return;
  if (device().known_at("power", false)) {
    note_released("power");
    context.ledger().gave_back(device().nymea_thing_id, "power");
  } else if (device().write_refused("power")) {
    context.ledger().refused_at_stop(device().nymea_thing_id, "power");
  }
}

void CPController::_take_over_stop_note() {
  if (std::exchange(stop_note_taken_over_, true)) return;
  // A switch-off an earlier stop could not make: this controller decides.
  if (context.ledger().find(device().nymea_thing_id, "power") != nullptr) note_released("power");
}

void CPController::_reset_odefault() {
  check(schedule != nullptr, "The charge-point controller has no schedule");
  exec_set_curr_action(Number(schedule->max_curr_default()));
  if (charging_session) charging_session->report();
  was_disabled = false;
}

}  // namespace solvane

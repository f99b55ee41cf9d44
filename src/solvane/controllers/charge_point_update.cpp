// The charge-point controller's cycle: the mode handlers, the session while
// energy is demanded, the current of the cycle, the pauses, the lifecycle
// handlers and the write-through of the current.
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "solvane/controllers/charge_point_controller.hpp"
#include "solvane/controllers/charge_point_internal.hpp"
#include "solvane/controllers/controller_context.hpp"
#include "solvane/devices/car.hpp"
#include "solvane/devices/charge_point.hpp"
#include "solvane/foundation/pyfmt.hpp"
#include "solvane/foundation/schedule.hpp"

namespace solvane {

namespace {
constexpr const char* kLimitPause = "the power limit allows less than the minimum current";
}  // namespace

void CPController::update() {
  _take_over_stop_note();
  current_computed_ = current_written_ = off_written_in_cycle_ = false;
  left_out_log_.ends(log(), _monotonic());
  // Steered: the mode's current is the one to give back to.
  current_before_limit_.reset();
  _watch_what_the_car_takes();
  _cycle();
  renewing_pending_ = false;
  _tell_limit_cut();
  // The mode's faults and the clamps are those of the current this cycle
  // computed and wrote: a cycle that returned before (no car, a finished
  // session, no mode) has none, and they end now rather than when a current
  // comes again, which may be days later.
  const double mono = _monotonic();
  if (!current_computed_) {
    config_faults_.checked("mode");
    config_faults_.sweep(log(), mono);
  }
  if (!current_written_) {
    too_small_log_.ends(log(), mono);
    too_high_log_.ends(log(), mono);
  }
}

void CPController::_cycle() {
  log().debug("ChargePoint Update");
  _update_config();
  wanted_current_.reset();
  wanted_stale_ = false;
  // The distributor sets the fault state before this cycle's update, anew each cycle.
  const bool pv_surplus_fault = std::exchange(pv_surplus_fault_, false);
  const double mono = _monotonic();
  if (!device().assigned_car) {
    no_car_log_.holds(log(), mono, "Wallbox has no car assigned.");
    return;
  }
  no_car_log_.ends(log(), mono);
  // Without a schedule nothing is switched or written.
  if (!schedule) {
    if (schedule_awaited) {
      log().debug("Controller has no schedule yet: the optimizer's plan is on its way.");
    } else {
      no_schedule_log_.holds(log(), mono, "Controller has no schedule. The charge point {} does not charge without one.",
                             device().label());
    }
    return;
  }
  no_schedule_log_.ends(log(), mono);
  _handle_optimization_modes();
  // Without a charging mode nothing is charged: no session, no current.
  if (get_opti_mode() == EvChargingMode::UNSET) return;
  if (!schedule->context) {
    no_context_log_.holds(log(), mono, "Schedule context is None.");
    return;
  }
  no_context_log_.ends(log(), mono);
  if (schedule->context->req_energy > 0) {
    _create_charging_session();
  } else {
    _handle_no_scheduled_energy_demand();
    return;
  }
  if (!charging_session) {
    log().error(logging::Code{93}, "Charging session is None after handling scheduled energy demand.");
    return;
  }
  if (charging_session->state() == ChargingState::SUCCESS) return;

  _handle_car_unplugged();
  Number curr_val = get_curr_schedule_vals();
  curr_val = _handle_low_computed_current(curr_val);
  curr_val = _handle_phase_switching(curr_val);
  // All the limit leaves counts as all the charger can take.
  const long long most = max_cp_curr();
  wanted_current_ = asks_all_ || (curr_val > 0.0 && curr_val >= static_cast<double>(most))
                        ? static_cast<long long>(device().bound("maxChargingCurrent", &StateTarget::maxValue).value_or(0))
                        : static_cast<long long>(std::ceil(curr_val.as_double()));
  if (const char* cause = _pause_cause(pv_surplus_fault)) {
    _hold_paused(cause);
    return;
  }
  // Still paused while the cut a resume needs is refused: no current either.
  if (!_resume_if_paused()) return;
  _handle_start_of_charging_session(curr_val);
  _handle_end_of_charging_session(curr_val);
  _handle_car_full();
  _handle_controller_enabled(curr_val);
}

void CPController::_tell_limit_cut() {
  const ChargePoint& cp = device();
  const long long max_curr = max_cp_curr();
  const bool cut = cp.lpc_charging_power_limit && max_curr < cp.states().maxChargingCurrent.maxValue;
  if (cut == limit_cut_told_) return;
  limit_cut_told_ = cut;
  if (!cut) {
    log().info("Charge point {} no longer limited (consumption limit).", cp.label());
  } else if (!paused_by_limit_) {  // else its pause line told it
    const long long phases = device().limit_phases();
    log().info("Charge point {} limited to {} A on {} phase{} (its share of the consumption limit, {:.0f} W).",
               cp.label(), std::max(max_curr, 0LL), phases, phases == 1 ? "" : "s",
               std::floor(*cp.lpc_charging_power_limit));
  }
}

const char* CPController::_pause_cause(bool pv_surplus_fault) const {
  if (phase_wait_) return "the charger switches its phases";
  if (max_cp_curr() < min_cp_curr()) return kLimitPause;
  if (pv_surplus_fault && _follows_pv_surplus()) return "the grid meter is not connected";
  return nullptr;
}

void CPController::_hold_paused(const char* cause) {
  if (!enabled) {
    if (cause == kLimitPause && charging_session && device().states().pluggedIn.value && wanted_current_ &&
        *wanted_current_ > 0) {
      const long long phases = device().limit_phases();
      const long long least = min_cp_curr();
      const double share = std::max(device().lpc_charging_power_limit.value_or(0.0), 0.0);
      log_decision("wait:limit",
                   "Charge point {}: charging waits for room under the consumption limit: its share, {:.0f} W, is "
                   "{:.0f} W short of its minimum of {} A on {} phase{}.",
                   device().label(), std::floor(share),
                   std::ceil(static_cast<double>(least * phases) * cp_detail::kVolts - share), least, phases,
                   phases == 1 ? "" : "s");
    }
    // Not started while the cause holds: the session waits as at 0 A.
    _handle_start_of_charging_session(Number(0.0));
    _handle_controller_enabled(Number(0.0));
    return;
  }
  _start_time_stop_charging.reset();
  ChargingSession& session_held = _held_session();
  session_held.update();
  session_held.set_state(ChargingState::PENDING);
  if (!paused_) {
    _pause(cause == kLimitPause ? limit_pause_line(min_cp_curr()) : fmt::format("Pausing charging: {}.", cause),
           cause == kLimitPause);
  }
}

bool CPController::_resume_if_paused() {
  // A pause nymea refused is no longer wanted; a refused switch-on still is.
  if (!switch_on_refused_) forget_refusal("power");
  if (!paused_) return true;
  if (!enabled) {
    paused_ = paused_by_limit_ = false;
    return true;
  }
  if (!_cut_for_switch_on()) return false;
  if (!_may_switch_on()) {
    log().debug("Charge point {}: stays paused, switched on again no sooner than {:.0f} s after it was last switched "
                "on while the consumption limit stands.",
                device().label(), cp_detail::kSwitchOnInterval);
    return false;
  }
  log_retried({"power"}, "Resuming charging.");
  if (!_switch_on()) return false;
  paused_ = paused_by_limit_ = false;
  _held_session().set_state(ChargingState::RUNNING);
  return true;
}

bool CPController::_switch_on() {
  if (!write_retried("power", [this] { device().set_power(true); })) {
    switch_on_refused_ = true;
    return false;
  }
  switch_on_refused_ = false;
  switched_on_at_ = _monotonic();
  return true;
}

void CPController::_watch_what_the_car_takes() {
  const ChargePoint& cp = device();
  if (!cp.figures_usable()) return;
  // Another car, or the same one anew.
  if (!cp.states().pluggedIn.value) {
    took_nothing_ = false;
    return;
  }
  // Off, it keeps what it took when it was last on.
  if (paused_ || !cp.known_as<bool>("power").value_or(false)) return;
  if (current_power() > cp_detail::kTakesPower) {
    took_nothing_ = false;
  } else if (!switched_on_at_ || _monotonic() - *switched_on_at_ >= cp_detail::kCarStartWait) {
    took_nothing_ = true;
  }
}

bool CPController::_cut_for_switch_on() {
  ChargePoint& cp = device();
  if (!cp.lpc_charging_power_limit) return true;
  // The devices cut to make its room: not while nymea refuses a cut.
  if (!cp.raise_cuts_landed()) {
    log().debug("Charge point {}: not switched on while nymea refuses a cut that makes its room.", cp.label());
    return false;
  }
  const long long most = max_cp_curr();
  const auto known = cp.known_as<StateInt>("maxChargingCurrent");
  if (most < min_cp_curr() || (known && *known <= most)) return true;
  if (write_retried("maxChargingCurrent", [&] { cp.set_max_curr(most); })) return true;
  log().debug("Charge point {}: not switched on while nymea refuses the cut of its current to {} A.", cp.label(), most);
  return false;
}

void CPController::_handle_optimization_modes() {
  const auto mode = get_opti_mode();
  _log_mode(mode);
  switch (mode) {
    case EvChargingMode::SIMPLE_PV_EXCESS:
      log().debug("Detected simple pv excess mode...");
      _handle_simple_pv_excess_mode();
      break;
    case EvChargingMode::NO_OPTIMIZATION:
      log().debug("Detected no optimization mode");
      _handle_no_optimization_mode();
      break;
    case EvChargingMode::DYN_PRICING:
      log().debug("Detected dynamic pricing mode...");
      _handle_dyn_pricing_mode();
      break;
    case EvChargingMode::SCHEDULED:
      log().debug("Detected scheduled charging mode...");
      _handle_scheduled_mode();
      break;
    case EvChargingMode::PV_EXCESS:
      _handle_pv_excess_mode();
      break;
    case EvChargingMode::PV_OPTIMIZED:
    case EvChargingMode::UNSET:
      break;
  }
}

void CPController::_log_mode(EvChargingMode chargingmode) {
  if (enabled) {
    log().debug("Controller enabled in {} mode...", to_string(chargingmode));
  } else {
    log().debug("Controller disabled in {} mode...", to_string(chargingmode));
  }
}

void CPController::_renew_on_plug_in(const char* line, bool keep_success, bool mark_demand, bool drop_pending) {
  if (enabled) return;
  if (keep_success && charging_session && charging_session->state() == ChargingState::SUCCESS) return;
  if (!device().states().pluggedIn.value) return;
  log().debug("{}", line);
  // The modes without an energy target mark the plugged-in car's demand with 1.
  if (mark_demand && schedule->context) schedule->context->req_energy = 1;
  if (charging_session && (drop_pending || charging_session->state() != ChargingState::PENDING)) {
    renewing_pending_ = charging_session->state() == ChargingState::PENDING;
    charging_session.reset();
  }
}

void CPController::_handle_simple_pv_excess_mode() { _renew_on_plug_in("Car plugged in", false, true, false); }

// As the simple mode, except that the energy demand stays the EMS's: after a
// finished charge a new session begins once the car is plugged in.
void CPController::_handle_pv_excess_mode() { _renew_on_plug_in("Car plugged in", false, false, false); }

void CPController::_handle_no_optimization_mode() { _renew_on_plug_in("Car plugged in", true, true, true); }

void CPController::_handle_scheduled_mode() {
  _renew_on_plug_in("Scheduled mode: Car plugged in", true, true, false);
}

void CPController::_create_charging_session() {
  if (charging_session) return;
  ChargePoint& cp = device();
  if (!cp.assigned_car->is_initialized()) {
    log().error("The car {} has no states yet: no charging session.", cp.assigned_car->nymea_thing_id);
    return;
  }
  if (std::exchange(renewing_pending_, false)) {
    log().debug("Creating charging session...");
  } else {
    log().info("Creating charging session...");
  }
  const ScheduleContext& planned = *schedule->context;
  const double energy =
      get_opti_mode() == EvChargingMode::PV_OPTIMIZED ? planned.req_energy : std::numeric_limits<double>::infinity();
  charging_session = std::make_shared<ChargingSession>(cp.assigned_car, cp, planned.uuid, energy, planned.target_time,
                                                       context.clock());
}

void CPController::_handle_no_scheduled_energy_demand() {
  log().debug("No energy demand scheduled for EV.");
  ChargePoint& cp = device();
  if (reenable_cp && !cp.states().pluggedIn.value && !cp.states().power.value) {
    log().debug("Enabling Charger for manual charging.");
    cp.set_power(true);
    cp.set_max_curr(max_cp_curr());
  }
}

void CPController::exec_set_curr_action(const Number& value) {
  current_written_ = true;
  const long long min_curr = min_cp_curr();
  const long long max_curr = max_cp_curr();
  Number clamped = value;
  const double mono = _monotonic();
  if (value < static_cast<double>(min_curr)) {
    too_small_log_.holds(log(), mono, "{} A is too small. Using minimum value {}", value.str(), min_curr);
    clamped = min_curr;
  } else {
    too_small_log_.ends(log(), mono);
  }
  if (clamped > static_cast<double>(max_curr)) {
    // Named, and where the grid operator's limit set the maximum, said so: a
    // limit that leaves no current reads as the charger's own maximum of 0.
    const auto own_max = device().bound("maxChargingCurrent", &StateTarget::maxValue).value_or(0);
    const bool by_limit = device().lpc_charging_power_limit && static_cast<double>(max_curr) < own_max;
    too_high_log_.holds(
        log(), mono, "Charge point {}: {} A is too high. Using maximum value {}{}", device().label(), clamped.str(),
        max_curr, by_limit ? fmt::format(": the grid operator's consumption limit leaves it {} A.", max_curr) : "");
    clamped = max_curr;
  } else {
    too_high_log_.ends(log(), mono);
  }
  // No current fits: sending either bound would leave the allowed range.
  if (max_curr < min_curr) return;
  const bool grid_limited = device().lpc_charging_power_limit && value > static_cast<double>(max_curr);
  const std::string_view mode = name(get_opti_mode());
  log_decision(fmt::format("{}:{}", mode, grid_limited), "Charge point {}: charges at up to {} A ({} mode{}).",
               device().label(), pyfmt::py_round(clamped.as_double()), mode,
               grid_limited ? ", grid limit" : "");
  const auto present = device().states().maxChargingCurrent.value;
  // A raise whose room a refused cut was to make waits.
  if (device().lpc_charging_power_limit && !device().raise_cuts_landed()) {
    if (const auto known = device().known_as<StateInt>("maxChargingCurrent");
        known && clamped > static_cast<double>(*known)) {
      log().debug("Charge point {}: stays at {} A while nymea refuses a cut that makes room for more.",
                  device().label(), *known);
      clamped = *known;
    }
  }
  // A write nymea took since the last reading counts as there (the cut that
  // came before a switch-on).
  if (std::abs(static_cast<double>(present) - clamped.as_double()) >= current_precision &&
      !device().known_at("maxChargingCurrent", pyfmt::py_round(clamped.as_double()))) {
    log().debug("Current value of charging current: {} A.", present);
    log().debug("New value of charging current: {} A.", clamped.str());
    const auto write = [&] { device().set_max_curr(pyfmt::py_round(clamped.as_double())); };
    // Under a limit it carries the limit: tried again with back-off while
    // nymea refuses it.
    if (device().lpc_charging_power_limit) {
      write_retried("maxChargingCurrent", write);
    } else {
      forget_refusal("maxChargingCurrent");
      write();
    }
  }
}

}  // namespace solvane

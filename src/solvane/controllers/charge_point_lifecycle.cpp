// The session-lifecycle handlers the cycle runs: unplugged, low current,
// start, end, car full and the enabled controller's write of the current.
#include <cmath>
#include <string>

#include "solvane/controllers/charge_point_controller.hpp"
#include "solvane/controllers/charge_point_internal.hpp"
#include "solvane/devices/car.hpp"
#include "solvane/devices/charge_point.hpp"
#include "solvane/foundation/configurations.hpp"
#include "solvane/foundation/pyfmt.hpp"
#include "solvane/foundation/schedule.hpp"

namespace solvane {

namespace {

// s a plugged-in car may draw nothing before it counts as full.
constexpr double kCarFullWait = 120;
// A: a current this close to 0 does not start charging.
constexpr double kZeroCurrent = 1e-06;

// PV_EXCESS is not in this list, so in that mode the charger is armed again only when reenable_cp
// is set.
bool rearms_after_unplugging(EvChargingMode mode) {
  return mode == EvChargingMode::SIMPLE_PV_EXCESS || mode == EvChargingMode::DYN_PRICING ||
         mode == EvChargingMode::NO_OPTIMIZATION || mode == EvChargingMode::SCHEDULED;
}

}  // namespace

// Runs in three steps whose order matters: an enabled controller is disabled, a session in SUCCESS
// is dropped, and only then is the charger armed for the next car. Does nothing while a car is
// plugged in.
void CPController::_handle_car_unplugged() {
  ChargePoint& cp = device();
  if (cp.states().pluggedIn.value) return;
  log().debug("Car is unplugged...");
  if (enabled) {
    // Unplugging ends the session either way; the target level only decides which line is logged.
    if (_held_session().target_level_reached()) {
      log().info("Schedule finished. Disabling controller");
    } else {
      log().warning(logging::Code{45}, "Schedule finished. But target not reached.");
    }
    // Besides finishing the session and writing power off, this clears an earlier switch-on
    // refusal, so that refusal no longer holds back the arming below.
    disable();
  }
  // The arming below needs a session, so dropping a successful one here also keeps the charger
  // from being armed for it.
  if (charging_session && charging_session->state() == ChargingState::SUCCESS) charging_session.reset();
  // Armed again, the charger starts as soon as a car is plugged in; not while a
  // consumption limit stands, for a car plugged in would draw the current it
  // was armed with: its session then starts it within the room.
  if ((reenable_cp || rearms_after_unplugging(get_opti_mode())) && charging_session && !cp.states().power.value &&
      charging_session->state() != ChargingState::PENDING && !context.consumption_limit_stands() &&
      max_cp_curr() >= min_cp_curr() && _may_switch_on()) {
    log_retried({"power", "maxChargingCurrent"}, "Car was unplugged and controller was disabled.");
    log_retried({"power", "maxChargingCurrent"},
                "Re-enabling charger to allow automatic start of charging when car is plugged in again");
    // The current is written before the power, so the charger is not switched on with an older
    // current still set.
    cp.set_max_curr(max_cp_curr());
    _switch_on();
  }
}

// Decides what becomes of a current below the minimum. With a minimum of 6 A and 4 A computed,
// option 0 gives 6 A; any other option gives 0 A at a surplus phase count of 0, and 6 A at a count
// of 1 or 3. A disabled controller gets its current back unchanged.
Number CPController::_handle_low_computed_current(const Number& curr_val) {
  if (!enabled) return curr_val;
  if (!charging_session) {
    log().error(logging::Code{42}, "Charging session is None while handling low computed current.");
    return curr_val;
  }
  const long long min_curr = min_cp_curr();
  if (curr_val >= static_cast<double>(min_curr)) {
    // The flag marks a session set to PENDING below for lack of current. Without it, a session
    // pending for another reason, such as a phase change, would be resumed here.
    if (pending_max_current_lower_min) {
      log().info("Computed current is back above minimum current. Resuming charging.");
      _held_session().set_state(ChargingState::RUNNING);
      pending_max_current_lower_min = false;
    }
    return curr_val;
  }
  const std::string mode_name(name(get_opti_mode()));
  if (get_opti_mode_opts() == 0) {
    log().debug(
        "Wallbox mode {} would go in pending not enough Power available, but min current option enabled. Returning "
        "minimum charge point current.",
        mode_name);
    return min_curr;
  }
  // The count comes from the PV-surplus phase selection, which has its own hysteresis. While it is
  // above 0 a short dip does not stop charging; the selection has to drop to 0 first.
  const int surplus_count = device().surplus_desired_phase_count;
  if (surplus_count == 0) {
    log().debug("Wallbox mode {} would go in pending not enough Power available. Returning 0 to enter pending mode.",
                mode_name);
    _held_session().set_state(ChargingState::PENDING);
    pending_max_current_lower_min = true;
    // Zero is the value on which _handle_end_of_charging_session acts, so it must not be replaced
    // by a small current.
    return 0.0;
  }
  log().debug(
      "Wallbox mode {} would go in pending not enough Power available, but currently at {} phases. Returning "
      "minimum charge point current to stay at current phase count.",
      mode_name, surplus_count);
  return min_curr;
}

int CPController::_start_phase_count() const {
  const ChargePoint& cp = device();
  const int desired = charging_config.desiredPhaseCount;
  const bool automatic = desired == value(DesiredPhaseCount::AUTO);
  const int surplus_count = cp.surplus_desired_phase_count;
  // The surplus has chosen the count already: start on it rather than switch at once.
  if (automatic && _follows_pv_surplus() && (surplus_count == 1 || surplus_count == 3)) return surplus_count;
  if (opti_mode == value(EvChargingMode::PV_OPTIMIZED) || opti_mode == value(EvChargingMode::SIMPLE_PV_EXCESS)) {
    // AUTO is no phase count to ask the charger for, so these modes begin on one phase.
    return automatic ? 1 : desired;
  }
  return static_cast<int>(cp.states().phaseCount.maxValue);
}

// Starts a waiting session once there is current for it. It needs a disabled controller, a
// plugged-in car, energy still required and a session in PENDING or INITIALIZED; a session in
// SUCCESS is therefore not started again.
void CPController::_handle_start_of_charging_session(const Number& curr_val) {
  if (enabled) return;
  ChargePoint& cp = device();
  if (!cp.states().pluggedIn.value) return;
  if (!(schedule->context->req_energy > 0)) return;
  auto* session_held = session();
  if (session_held == nullptr) return;
  const auto state = session_held->state();
  if (state != ChargingState::PENDING && state != ChargingState::INITIALIZED) return;

  const double current = curr_val.as_double();
  if (std::abs(current) <= kZeroCurrent && state == ChargingState::INITIALIZED) {
    // The check at the end reads the state anew, so a session made PENDING here gets an armed
    // charger switched off in the same pass.
    session_held->set_state(ChargingState::PENDING);
  } else if (current > 0 && _cut_for_switch_on() && _may_switch_on()) {
    if (cp.has_interface("phaseswitching")) {
      const int phases = _start_phase_count();
      // Asked for with the switch-on, not again with each retry of it.
      if (!switch_on_refused_ || !cp.known_at("desiredPhaseCount", phases)) cp.set_desired_phase_count(phases);
      log().debug("Set desired phase count to {}.", phases);
    }
    // A session that wants power still wants its switch-on: tried again
    // until nymea takes it.
    if (!_switch_on()) {
      log_retried({"power"}, "Charge point {}: charging waits, nymea refused to switch the charger on.", cp.label());
      // Leaving before any state changes keeps the controller disabled and the session waiting,
      // which the guards above require for another try.
      return;
    }
    if (state == ChargingState::PENDING) session_held->set_state(ChargingState::RUNNING);
    log().info("Charging started. Enabling controller");
    session_held->start();
    enable();
    return;
  }
  // A charger left armed (by the re-enable rule) would charge the newly
  // plugged car while the mode gives no current (or its cut is refused).
  if (session_held->state() == ChargingState::PENDING && cp.states().power.value) {
    log_retried({"power"}, "Charging start pending: switching the charger off.");
    cp.set_power(false);
  }
}

// Acts on a current of exactly 0 while enabled. With the target missed, the mode decides whether
// the session is finished or kept for a later restart.
void CPController::_handle_end_of_charging_session(const Number& curr_val) {
  if (curr_val.as_double() != 0 || !enabled) return;
  ChargingSession& session_held = _held_session();
  if (session_held.target_level_reached()) {
    log().info("Schedule finished. Disabling controller");
    disable();
    return;
  }
  log().warning(logging::Code{44}, "Schedule finished. But target not reached.");
  const auto mode = get_opti_mode();
  if (cp_detail::is_pv_surplus_mode(mode)) {
    // Passing false keeps the session from being finished, so that its state can be chosen below.
    disable(false);
    const int option = get_opti_mode_opts();
    if (option == 2) {
      // PENDING lets _handle_start_of_charging_session start the same session again once there is
      // current.
      session_held.set_state(ChargingState::PENDING);
    } else if (option == 0 || option == 1) {
      // SUCCESS bars a restart until the car is unplugged or the charging mode changes, as both
      // drop the session.
      session_held.set_state(ChargingState::SUCCESS);
    }
  } else if (mode == EvChargingMode::SCHEDULED) {
    disable(false);
    session_held.set_state(ChargingState::PENDING);
  } else {
    disable();
  }
}

// Takes a car that stays plugged in but does not charge as full. The conditions must hold without
// a break: one pass on which they fail clears the timer, and the wait begins anew.
void CPController::_handle_car_full() {
  const ChargePoint& cp = device();
  const auto mode = get_opti_mode();
  const bool holds = enabled &&
                     (mode == EvChargingMode::SCHEDULED || mode == EvChargingMode::NO_OPTIMIZATION ||
                      mode == EvChargingMode::DYN_PRICING) &&
                     !cp.states().charging.value && cp.states().pluggedIn.value && charging_session &&
                     charging_session->state() == ChargingState::RUNNING;
  if (!holds) {
    _start_time_stop_charging.reset();
    return;
  }
  const double now_mono = _monotonic();
  if (!_start_time_stop_charging) {
    _start_time_stop_charging = now_mono;
    return;
  }
  // Noted at 1000 s on the monotonic clock, the wait still has 1 s to go at 1119 s and ends at
  // 1120 s.
  if (*_start_time_stop_charging + kCarFullWait <= now_mono) {
    log().info("Car is full before target time. Marking charging session as SUCCESS.");
    if (!cp.assigned_car) {
      log().error(logging::Code{83}, "Cannot set initial battery energy: no car assigned to device.");
      // The timer keeps its start, so a car assigned later is marked full without a second wait.
      return;
    }
    // This is 100 percent of the capacity, so a capacity of 50 gives 50. It is set before
    // disable(), which finishes the session.
    _held_session().initial_battery_energy =
        100 * static_cast<double>(cp.assigned_car->states().capacity.value) * 0.01;
    disable();
    _start_time_stop_charging.reset();
    return;
  }
  log().debug("Car is not charging but plugged in. Waiting {} seconds to change to SUCCESS.",
              pyfmt::py_repr(*_start_time_stop_charging + kCarFullWait - now_mono));
}

void CPController::_handle_controller_enabled(const Number& curr_val) {
  if (!enabled) {
    // The schedule's default current is written once after a switch-off, as _reset_odefault()
    // clears the flag.
    if (was_disabled) _reset_odefault();
    return;
  }
  ChargingSession& session_held = _held_session();
  session_held.update();
  const auto mode = get_opti_mode();
  if (mode == EvChargingMode::PV_OPTIMIZED && session_held.target_level_reached()) {
    log().info("Schedule finished. Disabling controller");
    disable();
  }
  if (mode == EvChargingMode::SCHEDULED) {
    // The state follows the window on each enabled pass. PENDING outside it also keeps
    // _handle_car_full, which needs RUNNING, from taking the idle car for a full one.
    const bool in_window = _is_in_schedule_window();
    if (in_window && session_held.state() != ChargingState::RUNNING) {
      log().debug("Within schedule window - setting state to RUNNING");
      session_held.set_state(ChargingState::RUNNING);
    } else if (!in_window && session_held.state() != ChargingState::PENDING) {
      log().debug("Outside schedule window - setting state to PENDING");
      session_held.set_state(ChargingState::PENDING);
    }
  }
  // Clearing the flag limits this report to one for each time it is set.
  if (was_enabled) {
    session_held.report();
    was_enabled = false;
  }
  exec_set_curr_action(curr_val);
}

}  // namespace solvane

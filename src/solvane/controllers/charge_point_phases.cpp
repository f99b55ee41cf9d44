// PV-surplus phase selection: the surplus phase count (0, 1 or 3) chosen with
// hysteresis, the hooks the PV-surplus distributor calls, and the pause while
// the charger changes its phase count.
#include <algorithm>
#include <cmath>
#include <utility>

#include "solvane/controllers/charge_point_controller.hpp"
#include "solvane/controllers/charge_point_internal.hpp"
#include "solvane/devices/charge_point.hpp"
#include "solvane/foundation/configurations.hpp"
#include "solvane/foundation/pyfmt.hpp"

namespace solvane {

using cp_detail::kVolts;

namespace {

// W: the phase-switch threshold of n phases at the minimum current, widened up
// or down by the buffer factor.
double threshold_high(long long min_curr, int phases) {
  return static_cast<double>(min_curr) * kVolts * phases * (1 + POWER_BUFFER_FACTOR);
}
double threshold_low(long long min_curr, int phases) {
  return static_cast<double>(min_curr) * kVolts * phases * (1 - POWER_BUFFER_FACTOR);
}

bool both_above(double mean, double now, double threshold) { return mean > threshold && now > threshold; }
bool both_below(double mean, double now, double threshold) { return mean < threshold && now < threshold; }

}  // namespace

double CPController::available_power_for_system() const {
  // Left out of steering, it gives nothing back.
  if (_left_out()) return 0;
  const double power = current_power();
  if (get_opti_mode_opts() != 0) return power;
  // In the minimum-current option the minimum power stays drawn: it is not offered.
  const double min_power_drawn =
      static_cast<double>(min_cp_curr()) * kVolts * static_cast<double>(device().states().phaseCount.value);
  return power < min_power_drawn ? 0 : power - min_power_drawn;
}

double CPController::_switch_phase(int new_phase, const Number& surplus_mean) {
  const bool fewer = new_phase < device().surplus_desired_phase_count;
  device().surplus_desired_phase_count = new_phase;
  last_switch_time = now();
  last_switch_mono_ = _monotonic();
  const double new_min_power = new_phase * kVolts * static_cast<double>(min_cp_curr());
  double impact = new_min_power - current_power();
  // Fewer phases never take more power: a car that draws less than the new
  // minimum (a full one draws nothing) does not switch lower priorities off.
  if (fewer) impact = std::min(impact, 0.0);
  power_device_surplus = new_min_power;
  log().info("Switched to {} phases due to surplus power of {:.0f} W.", new_phase, surplus_mean.as_double());
  return impact;
}

bool CPController::device_can_be_switched_down() {
  if (_left_out()) return false;
  // The minimum on-time runs on the monotonic clock: the base compares with the
  // wall clock, so the last switch is placed there as far back as it lies.
  if (last_switch_mono_) last_switch_time = now() - (_monotonic() - *last_switch_mono_);
  return BaseController::device_can_be_switched_down();
}

bool CPController::request_switch_off() {
  if (_left_out() || !device_can_be_switched_down()) return false;
  _switch_phase(0, 0);
  return true;
}

double CPController::_evaluate_fixed_phase_switch(double power_mean_for_device, double power_now_for_device,
                                                  int desired_phase_count) {
  const int count = device().surplus_desired_phase_count;
  if (get_opti_mode_opts() == 0) {
    if (count != desired_phase_count) return _switch_phase(desired_phase_count, power_mean_for_device);
    log().debug("Stayed at {} phases (fixed, minimum-current mode).", desired_phase_count);
    return 0.0;
  }
  const long long min_curr = min_cp_curr();
  const double power_limit_high = threshold_high(min_curr, desired_phase_count);
  const double power_limit_low = threshold_low(min_curr, desired_phase_count);
  if (count == 0 && both_above(power_mean_for_device, power_now_for_device, power_limit_high)) {
    return _switch_phase(desired_phase_count, power_mean_for_device);
  }
  if (count != 0 && both_below(power_mean_for_device, power_now_for_device, power_limit_low)) {
    return _switch_phase(0, power_mean_for_device);
  }
  log().debug("Stayed at {} phases (fixed mode) due to surplus power of {} W.", count,
              pyfmt::py_repr(power_mean_for_device));
  return 0.0;
}

double CPController::_evaluate_auto_phase_switch(double power_mean_for_device, double power_now_for_device) {
  const bool min_cur_option = get_opti_mode_opts() == 0;
  const long long min_curr = min_cp_curr();
  const double th_1_high = threshold_high(min_curr, 1);
  const double th_1_low = threshold_low(min_curr, 1);
  const double th_3_high = threshold_high(min_curr, 3);
  const double th_3_low = threshold_low(min_curr, 3);
  const double mean = power_mean_for_device;
  const double now_power = power_now_for_device;
  const int count = device().surplus_desired_phase_count;

  std::optional<int> new_phase;
  if (count == 0) {
    if (both_above(mean, now_power, th_3_high)) {
      new_phase = 3;
    } else if (both_above(mean, now_power, th_1_high) || min_cur_option) {
      new_phase = 1;
    }
  } else if (count == 1) {
    if (both_above(mean, now_power, th_3_high)) {
      new_phase = 3;
    } else if (!min_cur_option && both_below(mean, now_power, th_1_low)) {
      new_phase = 0;
    }
  } else if (count == 3 && both_below(mean, now_power, th_3_low)) {
    new_phase = 1;
  }
  if (new_phase) return _switch_phase(*new_phase, mean);
  if (static_cast<long long>(now()) % 10 == 0) {
    log().debug("Stayed at {} phases due to surplus power of {} W.", count, pyfmt::py_repr(mean));
  }
  return 0.0;
}

double CPController::handle_shiftable_power_request(double power_mean_for_device, double power_now_for_device) {
  // Left out of steering, it chooses no phases it would not switch to.
  if (_left_out()) return 0.0;
  // The offer counts the charger's own draw only while it may be switched down.
  offered_beyond_own_ = power_now_for_device - (_can_be_switched_down ? available_power_for_system() : 0.0);
  ChargePoint& cp = device();
  if (!cp.states().pluggedIn.value) {
    power_device_surplus = 0.0;
    cp.surplus_desired_phase_count = 0;
    return 0.0;
  }
  if (cp.surplus_desired_phase_count != 0 && !device_can_be_switched_down()) return 0.0;
  if (charging_config.desiredPhaseCount != value(DesiredPhaseCount::AUTO)) {
    return _evaluate_fixed_phase_switch(power_mean_for_device, power_now_for_device,
                                        charging_config.desiredPhaseCount);
  }
  return _evaluate_auto_phase_switch(power_mean_for_device, power_now_for_device);
}

double CPController::accumulate_power_delta(double control_output_power_delta, double power_now_to_steal) {
  if (_left_out()) return control_output_power_delta;
  const int count = device().surplus_desired_phase_count;
  if (count == 0) {
    power_device_surplus = 0;
    return control_output_power_delta;
  }
  if (power_device_surplus == 0) {
    power_device_surplus = static_cast<double>(min_cp_curr()) * kVolts * count;
    return 0;
  }
  const double old_target = power_device_surplus;
  const double rest = BaseController::accumulate_power_delta(control_output_power_delta, power_now_to_steal);
  const auto offered = std::exchange(offered_beyond_own_, std::nullopt);
  if (!offered || !enabled) return rest;
  // The charger draws whole amperes, on three phases 690 W a step: it goes no
  // higher than the offer covers whole, and what is left goes on to those
  // after it, rather than a step up drawing the rest from the grid.
  const double step = kVolts * static_cast<double>(_surplus_phases());
  const double covered = step * std::floor((current_power() + *offered) / step + 1e-9);
  const double ceiling = std::max(covered, min_power());
  if (power_device_surplus <= ceiling) return rest;
  power_device_surplus = ceiling;
  const double unapplied = control_output_power_delta - (power_device_surplus - old_target);
  return control_output_power_delta >= 0 ? std::min(control_output_power_delta, unapplied)
                                         : std::clamp(unapplied, control_output_power_delta, 0.0);
}

Number CPController::_handle_phase_switching(const Number& curr_val) {
  phase_wait_ = false;
  // Only the modes that follow the PV surplus switch the charger's phases.
  if (!enabled || !_follows_pv_surplus()) {
    started_phase_switching_hysteresis = false;
    return curr_val;
  }
  ChargePoint& cp = device();
  const int surplus_count = cp.surplus_desired_phase_count;
  if (surplus_count == 0) {
    log().debug("No surplus-based phase switching: surplus_desired_phase_count is 0.");
    started_phase_switching_hysteresis = false;
    return curr_val;
  }
  if (!cp.has_interface("phaseswitching")) return curr_val;
  if (charging_config.desiredPhaseCount != value(PhaseMode::AutomaticPhaseSwitching)) return curr_val;

  const long long phases = cp.states().phaseCount.value;
  const double delay = charging_config.switchDelayPhase;
  // The charger is told the new count once it has stopped charging, at three
  // quarters of the delay at the latest (at once for no delay), and again
  // until it reports it.
  const auto command_when_due = [&](double elapsed) {
    if (surplus_count == phases) return;
    if (!cp.states().charging.value || elapsed >= delay * 0.75) cp.set_desired_phase_count(surplus_count);
  };
  if (surplus_count != phases && !started_phase_switching_hysteresis && charging_session) {
    log().info("Adjusting phase count from {} to {} based on surplus power.", phases, surplus_count);
    started_phase_switching_hysteresis = true;
    phase_switching_hysteresis_start = _monotonic();
    _held_session().set_state(ChargingState::PENDING);
    command_when_due(0);
    phase_wait_ = true;
    return 0.0;
  }
  // The pause lasts while the charger changes its count: it ends once the
  // charger reports the new one, and after the delay for one that does not.
  const double elapsed = _monotonic() - phase_switching_hysteresis_start;
  if (started_phase_switching_hysteresis && surplus_count != phases && elapsed <= delay) {
    log().debug(
        "Adjusting phase count from {} to {} based on surplus power. Time to switch phases: {} s.", phases,
        surplus_count, pyfmt::py_repr(delay - elapsed));
    command_when_due(elapsed);
    phase_wait_ = true;
    return 0.0;
  }
  started_phase_switching_hysteresis = false;
  return curr_val;
}

}  // namespace solvane

// The SG-Ready heat pump as a shiftable load of the PV-surplus distribution:
// one level step per offer, and what it frees when sent back to level 2.
#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "solvane/controllers/heat_pump_controller.hpp"

namespace solvane {

double SGReadyHPController::_pv_surplus_threshold_high() const {
  const auto& config = _heating_config();
  return std::min(config.pvSurplusThreshold * 1.5, config.maxElectricalPower * 1000);
}

int SGReadyHPController::_compute_target_level(double power_mean, double power_now) const {
  const auto& config = _heating_config();
  if (_today_high_seconds >= config.durationMaxTotal) return SGReady::Standard;
  const int reported = has_sg_ready_mode() ? reported_level() : SGReady::Standard;
  // A new activation must fit its minimum run time into the daily maximum.
  if (reported < SGReady::Increased && _today_high_seconds + config.durationMinAfterTurnOn >= config.durationMaxTotal) {
    return SGReady::Standard;
  }
  power_mean = _with_default_draw(power_mean);
  power_now = _with_default_draw(power_now);
  const double threshold = config.pvSurplusThreshold;
  const double high = _pv_surplus_threshold_high();
  if (_max_sg_ready_level() >= SGReady::High && power_mean >= high && power_now >= high) return SGReady::High;
  if (power_mean >= threshold && power_now >= threshold) return SGReady::Increased;
  if (power_mean < threshold && power_now < threshold) return SGReady::Standard;
  return _desired_pv_sg_ready_level;
}

double SGReadyHPController::_with_default_draw(double surplus) const {
  // The threshold is compared with what the heat pump could draw in total,
  // its default-level consumption included.
  return surplus + _heating_config().meanSgr2.value_or(0.0);
}

double SGReadyHPController::handle_shiftable_power_request(double power_mean_for_device, double power_now_for_device) {
  if (acting_mode() == HPOptimizationMode::OptimizationModeDynamicPricing) return 0.0;
  // Left out, no level it steps to would be written: it decides nothing, and
  // the distributor is told of no change.
  if (context.left_out(*this)) return 0.0;
  const double now = mono();
  const int target =
      std::min(_compute_target_level(power_mean_for_device, power_now_for_device), _max_sg_ready_level());
  const int prev = _desired_pv_sg_ready_level;
  const auto& config = _heating_config();
  // The lines show the figures the target was decided on.
  const double compared_mean = _with_default_draw(power_mean_for_device);
  if (target > prev) {
    // A level the heat pump will not take now (its dwell refuses the move,
    // or the grid operator's cap) gets no surplus: nothing is switched off
    // for it, and the others keep what they use.
    if (_level_taken_now(prev + 1) <= prev) {
      log().debug("Surplus {:.0f} W, but the heat pump does not take SG-Ready {} now.", compared_mean, prev + 1);
      return 0.0;
    }
    ++_desired_pv_sg_ready_level;
    _sg_ready_level_since = now;
    log().debug("Surplus {:.0f} W → stepping up to SG-Ready {}.", compared_mean, _desired_pv_sg_ready_level);
  } else if (target < prev) {
    if (_sg_ready_level_since && now - *_sg_ready_level_since < config.durationMinAfterTurnOn) return 0.0;
    --_desired_pv_sg_ready_level;
    if (_desired_pv_sg_ready_level > SGReady::Standard) {
      _sg_ready_level_since = now;
    } else {
      _sg_ready_level_since.reset();
    }
    log().debug("Surplus {:.0f} W → stepping down to SG-Ready {}.", compared_mean, _desired_pv_sg_ready_level);
  }
  const int level = _desired_pv_sg_ready_level;
  // Only crossing the border between 2 and 3 changes what the distributor counts.
  if (prev < SGReady::Increased && level >= SGReady::Increased) {
    _turn_high_time = now;
    // A target of 4 was decided on the higher threshold.
    const double threshold = target >= SGReady::High ? _pv_surplus_threshold_high() : config.pvSurplusThreshold;
    log().info("Surplus {:.0f} W ≥ threshold {:.0f} W → heat pump high (SG-Ready {}).", compared_mean, threshold,
               level);
    const auto power = measured_power();
    if (!power || !config.meanSgr3) return 0.0;
    return std::max(*config.meanSgr3 - *power, 0.0);
  }
  if (prev >= SGReady::Increased && level < SGReady::Increased) {
    std::string reason;
    if (_today_high_seconds >= config.durationMaxTotal) {
      reason = "Max daily runtime reached";
    } else if (compared_mean < config.pvSurplusThreshold) {
      reason = fmt::format("Surplus {:.0f} W below threshold, min runtime elapsed", compared_mean);
    } else {
      // The surplus would do, but a new activation could not run its minimum on-time today.
      reason = "Runtime left today below the minimum on-time";
    }
    log().info("{} → heat pump to default (SG-Ready 2).", reason);
    const auto power = measured_power();
    if (!config.meanSgr2 || !power) return 0.0;
    return std::min(*config.meanSgr2 - *power, 0.0);
  }
  return 0.0;
}

double SGReadyHPController::available_power_for_system() const {
  // Left out, it is not sent back to 2: it frees nothing.
  if (context.left_out(*this)) return 0.0;
  if (!has_sg_ready_mode() || reported_level() <= SGReady::Standard) return 0.0;
  const auto power = measured_power();
  const auto& base = _heating_config().meanSgr2;
  if (!power || !base) return 0.0;
  return std::max(*power - *base, 0.0);
}

bool SGReadyHPController::device_can_be_switched_down() {
  if (context.left_out(*this)) return false;
  if (!has_sg_ready_mode() || reported_level() <= SGReady::Standard || !_turn_high_time) return false;
  return mono() - *_turn_high_time >= _heating_config().durationMinAfterTurnOn;
}

bool SGReadyHPController::request_switch_off() {
  if (!device_can_be_switched_down()) return false;
  log().info("Turning heat pump to default (SG Ready 2 – switching to default).");
  // The update cycle clears the on-time stamps once the level is below 3.
  _desired_pv_sg_ready_level = SGReady::Standard;
  return true;
}

}  // namespace solvane

#include "solvane/controllers/switch_controller.hpp"

#include <algorithm>

#include "solvane/controllers/controller_context.hpp"
#include "solvane/controllers/controller_helpers.hpp"
#include "solvane/controllers/release_ledger.hpp"
#include "solvane/foundation/pyfmt.hpp"
#include "solvane/nymea_integration/nymea_plugin_interface.hpp"

namespace solvane {

SwitchController::SwitchController(Switch& device, ControllerContext& context)
    : ControllerFor<Switch>(device, context) {
  _last_update_ts = mono();
  const auto* config = context.energy_config().switch_configs().find(device.nymea_thing_id);
  if (config != nullptr && config->maxElectricalPower <= 0) {
    log().warning("Switch {} has maxElectricalPower {} W: its switch-ons are invisible to the PV-surplus distribution.",
                  device.nymea_thing_id, pyfmt::py_repr(config->maxElectricalPower));
  }
}

double SwitchController::mono() const { return controller_helpers::monotonic_now(*this); }

const SwitchConfiguration& SwitchController::_switch_config() const {
  return context.energy_config().switch_configs().at(device().nymea_thing_id);
}

bool SwitchController::power_on() const {
  const auto states = device()._states();
  return states && states->power.value;
}

std::optional<double> SwitchController::drawn_power() {
  const auto states = device()._states();
  if (states) return states->currentPower.value;
  controller_helpers::warn_missing_state_once(*this, warned_missing_, "the switch", "currentPower",
                                              "its configured maxElectricalPower is reported when it switches off");
  return std::nullopt;
}

void SwitchController::set_device_pv_surplus_fault_state() {
  surplus_desired_switch = false;
  surplus_reason_ = "no grid meter reading";
  pv_surplus_fault_log_.holds(log(), controller_helpers::monotonic_now(*this), {.code = 101},
                              "NTP is not connected. Setting switch to off to avoid overloading the grid.");
}

void SwitchController::update_duration_min_after_turn_on() {
  duration_min_after_turn_on = _switch_config().durationMinAfterTurnOn;
}

bool SwitchController::daily_duration_reached() const {
  const auto& max_total = _switch_config().durationMaxTotal;
  if (!max_total) return false;
  // Off: a new switch-on would have to run its minimum on-time.
  if (!surplus_desired_switch) return _today_on_seconds + duration_min_after_turn_on >= *max_total;
  return _today_on_seconds >= *max_total;
}

bool SwitchController::is_pv_optimization_enabled() const {
  return _switch_config().optimizationMode == OptimizationMode::PV_SURPLUS;
}

bool SwitchController::request_switch_off() {
  if (!device_can_be_switched_down()) return false;
  surplus_desired_switch = false;
  surplus_reason_ = "power taken for a higher priority";
  return true;
}

bool SwitchController::device_can_be_switched_down() {
  // The base measures the minimum on-time on the wall clock: hand it the
  // switch-on time that lies as far back as the monotonic clock says.
  if (switched_on_mono_) last_switch_time = now() - (mono() - *switched_on_mono_);
  return BaseController::device_can_be_switched_down();
}

void SwitchController::take_over_earlier_switch_on() {
  if (!device().is_initialized()) return;
  pass_started_ = true;
  const ReleaseNote* note = context.ledger().find(device().nymea_thing_id, "power");
  if (note == nullptr) return;
  // What an earlier pass switched on for PV surplus is this pass's to steer,
  // as it stands: no switching off and on again at every reconnection. The
  // minimum on-time runs from that switch-on, where the house memory kept it.
  if (is_pv_optimization_enabled() && power_on()) {
    // The PV-surplus hooks ask before this pass's first update.
    update_duration_min_after_turn_on();
    surplus_desired_switch = true;
    surplus_reason_ = "switched on for PV surplus before this pass";
    const double since = note->written_at > 0 ? std::min(note->written_at, now()) : now();
    last_switch_time = since;
    switched_on_mono_ = mono() - (now() - since);
    switched_on_at_ = since;
    return;
  }
  // Not steered by this pass (or off already): given back.
  if (_switch_config().optimizationMode == OptimizationMode::NO_CONTROL) switch_off();
}

double SwitchController::handle_shiftable_power_request(double power_mean_for_device, double power_now_for_device) {
  if (!pass_started_) take_over_earlier_switch_on();
  // What an off switch gives back; without a measured power, what it is configured to draw.
  const auto given_back = [this] {
    const auto drawn = drawn_power();
    return drawn ? -*drawn : -_switch_config().maxElectricalPower;
  };
  if (power_on() && !device_can_be_switched_down()) {
    log().debug("Device cannot be switched off yet due to duration limit.");
    return 0.0;
  }
  if (daily_duration_reached()) {
    log().debug("Device has reached its daily duration limit, cannot switch on anymore today.");
    if (!surplus_desired_switch) return 0.0;
    surplus_desired_switch = false;
    surplus_reason_ = "daily maximum duration reached";
    log().debug("Device has reached its daily duration limit, switching off now.");
    return given_back();
  }
  const double threshold = _switch_config().pvSurplusThreshold;
  if (surplus_desired_switch) {
    if (power_mean_for_device < threshold && power_now_for_device < threshold) {
      surplus_desired_switch = false;
      surplus_reason_ = "PV surplus below threshold";
      log().debug("PV surplus is below threshold, switching off to give back power to the system.");
      return given_back();
    }
    return 0.0;
  }
  if (power_mean_for_device >= threshold && power_now_for_device >= threshold) {
    log().debug("PV surplus is above threshold, switching on to consume surplus power.");
    surplus_desired_switch = true;
    surplus_reason_ = "PV surplus above threshold";
    return _switch_config().maxElectricalPower;
  }
  return 0.0;
}

void SwitchController::_reset_today_on_seconds_if_needed() {
  const int switch_day = controller_helpers::local_date_key_from_one_am(now());
  if (_last_reset_date != switch_day) {
    _today_on_seconds = 0.0;
    _last_reset_date = switch_day;
  }
}

void SwitchController::update() {
  update_duration_min_after_turn_on();
  const OptimizationMode mode = _switch_config().optimizationMode;
  _reset_today_on_seconds_if_needed();
  const double now_mono = mono();
  const double elapsed = now_mono - _last_update_ts;
  _last_update_ts = now_mono;
  const bool on = power_on();
  if (on) _today_on_seconds += elapsed;
  if (!pass_started_) take_over_earlier_switch_on();
  // Nothing can be sent before the switch has reported its states.
  if (!device().is_initialized()) {
    if (mode != OptimizationMode::NO_CONTROL) {
      controller_helpers::warn_missing_state_once(*this, warned_missing_, "the switch", "power", "it is not switched");
    }
    return;
  }
  switch (mode) {
    case OptimizationMode::PV_SURPLUS:
      if (surplus_desired_switch && !on) {
        // The minimum on-time starts now. The house memory keeps the time of
        // the switch-on it holds: a write that does not show yet changes no note.
        switched_on_mono_ = now_mono;
        last_switch_time = now();
        if (!switched_on_at_ || !noted()) switched_on_at_ = last_switch_time;
      }
      if (surplus_desired_switch) {
        switch_on_for_surplus();
      } else {
        switch_off();
      }
      log_decision(fmt::format("{}:{}", surplus_desired_switch, surplus_reason_), "Switch {}: {} ({}).",
                   device().label(), surplus_desired_switch ? "on" : "off", surplus_reason_);
      break;
    case OptimizationMode::MANUAL_ON:
      // On by its owner's setting, not for PV surplus: the stop leaves it on.
      if (noted()) note_released("power");
      device().set_power(true);
      log_decision("manual-on", "Switch {}: on (set to manual on).", device().label());
      break;
    case OptimizationMode::MANUAL_OFF:
      switch_off();
      log_decision("manual-off", "Switch {}: off (set to manual off).", device().label());
      break;
    case OptimizationMode::NO_CONTROL:
      log_decision("no-control", "Switch {}: left alone (no control).", device().label());
      break;
  }
}

std::optional<ReleaseNote> SwitchController::off_note() const {
  const StateTarget* power = device().writable("power");
  if (power == nullptr) return std::nullopt;
  return release_note("power", {{"power", power->stateTypeId, false}});
}

bool SwitchController::noted() const { return context.ledger().find(device().nymea_thing_id, "power") != nullptr; }

void SwitchController::switch_on_for_surplus() {
  if (auto off = off_note()) {
    // With its switch-on time as first noted (last_switch_time is derived
    // again every cycle): the next pass keeps the minimum on-time.
    off->written = {{"power", true}};
    off->written_at = switched_on_at_.value_or(last_switch_time);
    note_forced(std::move(*off));
  }
  device().set_power(true);
}

void SwitchController::switch_off() {
  if (const auto off = off_note(); off && noted()) {
    release(*off);
  } else {
    device().set_power(false);
  }
}

void SwitchController::cleanup() {
  BaseController::cleanup();
  if (const auto off = off_note(); off && noted()) release(*off);
}

}  // namespace solvane

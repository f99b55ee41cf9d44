// The SG-Ready heat-pump controller: construction, the per-cycle update,
// enabling by mode, the daily runtime, the version and grid-limit caps, the
// write with the minimum dwell, the grid-meter fault and the cleanup.
#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "solvane/controllers/controller_context.hpp"
#include "solvane/controllers/controller_helpers.hpp"
#include "solvane/controllers/heat_pump_controller.hpp"
#include "solvane/devices/dyn_electricity_pricing.hpp"
#include "solvane/foundation/errors.hpp"
#include "solvane/foundation/pyfmt.hpp"
#include "solvane/nymea_integration/nymea_plugin_interface.hpp"

namespace solvane {

SGReadyHPController::SGReadyHPController(HeatPump& device, ControllerContext& context) : HPController(device, context) {
  keep_across_passes(clamped_log_, "clamped");
  _last_update_ts = mono();
  const std::string version = _sg_ready_version();
  log().info("Heat pump SG-Ready standard version: {} (max level: {}).", version, HeatPump::top_level_of(version));
  if (has_sg_ready_mode() && reported_level() >= SGReady::Increased) {
    _turn_high_time = mono();
    log().info("Heat pump was already active at startup (SG-Ready {}). Resuming on-time tracking.",
               device.last_read_as<std::string>("sgReadyMode").value_or(""));
  }
  _connect_signals();
}

SGReadyHPController::~SGReadyHPController() = default;

double SGReadyHPController::mono() const { return controller_helpers::monotonic_now(*this); }

bool SGReadyHPController::has_sg_ready_mode() const { return device().writable("sgReadyMode") != nullptr; }

int SGReadyHPController::reported_level() const {
  return device().sg_ready_level().value_or(SGReady::Standard);
}

HPOptimizationMode SGReadyHPController::get_opti_mode() const {
  return hp_optimization_mode_from(_heating_config().optimizationMode);
}

HPOptimizationMode SGReadyHPController::acting_mode() const {
  const auto& text = _heating_config().optimizationMode;
  if (auto mode = find_hp_optimization_mode(text)) {
    reported_bad_mode_.reset();
    return *mode;
  }
  if (reported_bad_mode_ != text) {
    log().error("Heat pump {}: optimizationMode {} names no optimization mode; acting as OptimizationModeOff until it "
                "is changed.",
                device().nymea_thing_id, pyfmt::py_repr(*text));
    reported_bad_mode_ = text;
  }
  return HPOptimizationMode::OptimizationModeOff;
}

void SGReadyHPController::handle_enabling() {
  if (acting_mode() == HPOptimizationMode::OptimizationModeOff) {
    log().debug("Optimization mode is off, disabling controller after setting default value.");
    if (enabled) disable();
  } else if (!enabled) {
    enable();
  }
}

bool SGReadyHPController::is_pv_optimization_enabled() const {
  return acting_mode() == HPOptimizationMode::OptimizationModePVSurplus;
}

bool SGReadyHPController::is_optimization_enabled() const {
  return acting_mode() != HPOptimizationMode::OptimizationModeOff;
}

void SGReadyHPController::update() {
  handle_enabling();
  const double now = mono();
  _accumulate_runtime(now);
  const char* reason = "optimization off";
  switch (acting_mode()) {
    case HPOptimizationMode::OptimizationModeDynamicPricing:
      reason = "electricity price";
      take_owed_price_decision();
      if (_dyn_sg_ready_reset_at && now >= *_dyn_sg_ready_reset_at) {
        _desired_dyn_sg_ready_level = SGReady::Standard;
        _dyn_sg_ready_reset_at.reset();
      }
      break;
    case HPOptimizationMode::OptimizationModePVSurplus:
      reason = "PV surplus";
      _price_decision_due = true;
      if (_desired_pv_sg_ready_level < SGReady::Increased) {
        _turn_high_time.reset();
        _sg_ready_level_since.reset();
      }
      break;
    case HPOptimizationMode::OptimizationModeOff:
      _price_decision_due = true;
      break;
  }
  // A price decision still owed (its values missing): the last one stands.
  const int wanted = _wanted_level(now).value_or(_desired_dyn_sg_ready_level);
  const int allowed = _sgr_within_max_value(wanted);
  level_reason_ = allowed < wanted ? "grid limit" : reason;
  _apply_level_with_min_dwell(allowed);
}

// ------------------------------------------------------------ daily runtime

void SGReadyHPController::_reset_daily_runtime_if_new_day() {
  const int today = controller_helpers::local_date_key(now());
  if (_last_runtime_date != today) {
    _today_high_seconds = 0.0;
    _last_runtime_date = today;
  }
}

void SGReadyHPController::_accumulate_runtime(double now_mono) {
  _reset_daily_runtime_if_new_day();
  const double elapsed = now_mono - _last_update_ts;
  _last_update_ts = now_mono;
  if (!has_sg_ready_mode()) return;
  // The whole interval counts at the level reported now.
  if (reported_level() >= SGReady::Increased) _today_high_seconds += elapsed;
}

// ------------------------------------------------------------ version and caps

std::string SGReadyHPController::_sg_ready_version() const {
  const auto states = device()._states();
  if (!states || !states->sgReadyStandard) return "1.1";
  const std::string& version = states->sgReadyStandard->value;
  if (version == "1.0" || version == "1.1") {
    reported_bad_version_.reset();
    return version;
  }
  // Read every cycle: one warning per text, not one per cycle.
  if (reported_bad_version_ != version) {
    log().warning(logging::Code{27}, "Unknown SG-Ready standard version '{}'. Assuming 1.1.", version);
    reported_bad_version_ = version;
  }
  return "1.1";
}

int SGReadyHPController::_max_sg_ready_level() const { return HeatPump::top_level_of(_sg_ready_version()); }

std::optional<int> SGReadyHPController::grid_cap() const {
  // 0 is no limit, like no value.
  const auto& limit = device().lpc_sg_ready_limit;
  if (!limit || *limit == 0) return std::nullopt;
  return *limit;
}

int SGReadyHPController::_sgr_within_max_value(int value) const {
  const std::string version = _sg_ready_version();
  const int highest = HeatPump::top_level_of(version);
  if (value > highest) {
    log().debug("SG-Ready value {} exceeds version {} maximum {}. Clamping.", value, version, highest);
    value = highest;
  }
  if (const auto limit = grid_cap(); limit && value > *limit) {
    clamped_log_.holds(log(), mono(), "Value {} exceeds maximum allowed value {}. Clamping to maximum.", value, *limit);
    value = *limit;
  } else {
    clamped_log_.ends(log(), mono());
  }
  return value;
}

// ------------------------------------------------------------ writing a level

void SGReadyHPController::exec_sg_ready_action(int value) {
  if (value < SGReady::Off || value > SGReady::High) {
    throw TypeError(fmt::format("SG Ready value needs to be one of 1,2,3,4. Provided value: {}", value));
  }
  const std::string& text = HeatPump::sg_ready2nymeaval.at(value);
  if (!has_sg_ready_mode()) {
    log().warning(logging::Code{38}, "SG Ready mode not available for this heat pump.");
    return;
  }
  // As far as it is known: a level written since the last reading counts, so
  // a release right after a write (a stop) is not skipped.
  if (!device().known_at("sgReadyMode", text)) {
    // Standard is the heat pump's own operation: writing it is the release.
    const ReleaseNote standard = level_release();
    if (value == SGReady::Standard) {
      const auto left = device().known_as<std::string>("sgReadyMode");
      // Kept with the level left and its time, forcing nothing: the next
      // pass keeps its dwell. Only a write of the daemon's own counts.
      if (release(standard) == ReleaseLedger::Settled::Released && device().known_at("sgReadyMode", text)) {
        ReleaseNote moved = release_note("sgReadyMode", {});
        moved.forced = false;
        if (left) moved.written.emplace_back("sgReadyMode", *left);
        moved.written.emplace_back("sgReadyMode", text);
        moved.written_at = now();
        note_forced(std::move(moved));
      }
    } else {
      // With the level and its time: the next pass keeps its dwell.
      ReleaseNote raised = standard;
      raised.written = {{"sgReadyMode", text}};
      raised.written_at = now();
      note_forced(std::move(raised));
      device().set_sg_ready_state(text);
    }
  } else if (value == SGReady::Standard) {
    // Released by whatever hand; the note of its own move there stays.
    const ReleaseNote* held = context.ledger().find(device().nymea_thing_id, "sgReadyMode");
    if (held != nullptr && held->forced) note_released("sgReadyMode");
  }
}

ReleaseNote SGReadyHPController::level_release() const {
  return release_note("sgReadyMode", {{"sgReadyMode", device().writable("sgReadyMode")->stateTypeId,
                                       HeatPump::sg_ready2nymeaval.at(SGReady::Standard)}});
}

void SGReadyHPController::_apply_level_with_min_dwell(int desired) {
  const double now = mono();
  if (!has_sg_ready_mode()) {
    // Asked every cycle: one warning until the state comes.
    if (!no_sg_ready_mode_reported_) {
      log().warning(logging::Code{39},
                    "SG Ready mode not available for this heat pump. Cannot enforce minimum dwell time.");
      no_sg_ready_mode_reported_ = true;
    }
    return;
  }
  no_sg_ready_mode_reported_ = false;
  const int current = reported_level();
  if (!dwell_taken_over_) take_dwell_over();
  // A cut given back because what it was made for never drew holds nothing.
  if (std::exchange(device().lpc_forget_cut_dwell, false)) _sg_ready_entered_at.reset();
  forget_dwell_run();
  if (_sg_ready_entered_level == current) _sg_ready_entered_seen = true;
  if (desired == SGReady::Standard && release_refused("sgReadyMode") &&
      !device().grid_limit_needs("sgReadyMode", HeatPump::sg_ready2nymeaval.at(SGReady::Standard))) {
    // nymea refused the way back and the ledger tries it again: the heat
    // pump has not left its level, so its dwell at Standard has not begun.
    // A way back a grid limit needs is asked for in every cycle.
    _sg_ready_entered_at = now;
    return;
  }
  if (desired == current) {
    // Kept at the level it was raised to: a way back that nymea refused is
    // not tried again.
    if (desired != SGReady::Standard && release_refused("sgReadyMode")) {
      const ReleaseNote* held = context.ledger().find(device().nymea_thing_id, "sgReadyMode");
      note_forced(held != nullptr ? *held : level_release());
    }
    return;
  }
  // A rise whose room a refused cut was to make waits.
  if (desired > current && !device().raise_cuts_landed()) {
    log().debug("Heat pump {}: stays at SG-Ready {} while nymea refuses a cut that makes room for {}.",
                device().label(), current, desired);
    return;
  }
  const int min_dwell = _heating_config().durationMinDwell;
  const char* reason = level_reason_;
  if (_dwell_refuses(current, desired, now)) {
    const double since = now - *_sg_ready_entered_at;
    const auto cap = grid_cap();
    if (cap && *cap < current) {
      // The grid operator's block is taken at any time: the dwell never keeps
      // the heat pump above the cap, it only holds what is wanted below it.
      log().debug("Moving to the grid operator's SG-Ready {} within the minimum dwell time ({} s since the last "
                  "change).",
                  *cap, pyfmt::py_repr(since));
      desired = *cap;
      reason = "grid limit";
    } else {
      if (current == SGReady::Standard) {
        log().debug("can't leave SGR≥2 before minimum dwell time {} has elapsed. .", pyfmt::py_repr(since));
      } else {
        log().debug("can't leave SGR {} before minimum dwell time {} has elapsed. .", current, pyfmt::py_repr(since));
      }
      log_held_for_dwell(current, desired, min_dwell);
      return;
    }
  }
  log_decision(fmt::format("sg:{}:{}", desired, reason), "Heat pump {}: SG-Ready {} ({}).", device().label(), desired,
               reason);
  _entered(desired, now);
  _level_before_current = current <= SGReady::Increased ? current : SGReady::Increased;
  exec_sg_ready_action(desired);
}

void SGReadyHPController::_entered(int level, double now_mono) const {
  _sg_ready_entered_at = now_mono;
  _sg_ready_entered_level = level;
  _sg_ready_entered_seen = false;
}

bool SGReadyHPController::_dwell_refuses(int current, int desired, double now_mono) const {
  if (!_sg_ready_entered_at || now_mono - *_sg_ready_entered_at >= _heating_config().durationMinDwell) return false;
  if (device().lpc_forget_cut_dwell) return false;
  // Once a reading showed its own change, a level out of the run that change
  // began (1, 2, or 3 and 4) was set by another hand: under no dwell.
  const auto run = [](int level) { return std::min(level, static_cast<int>(SGReady::Increased)); };
  if (_sg_ready_entered_seen && run(current) != run(*_sg_ready_entered_level)) return false;
  // Back to the level just left from 2 is refused, and leaving 1 or the
  // boost; moves between 3 and 4 are free.
  return current == SGReady::Standard ? desired == _level_before_current
                                      : !(current >= SGReady::Increased && desired >= SGReady::Increased);
}

int SGReadyHPController::_level_taken_now(int wanted, std::optional<int> cap) const {
  if (!has_sg_ready_mode()) return SGReady::Standard;
  if (!dwell_taken_over_) take_dwell_over();
  const int current = reported_level();
  // 0 (or none) caps nothing; read as a plain int, which GCC's release
  // build also sees initialised.
  const int cap_level = cap.value_or(0);
  const int capped = cap_level != 0 ? std::min(wanted, cap_level) : wanted;
  if (capped == current) return current;
  // Refused, a heat pump above the cap still goes down to it.
  if (_dwell_refuses(current, capped, mono())) return cap_level != 0 && cap_level < current ? cap_level : current;
  return capped;
}

std::optional<int> SGReadyHPController::_wanted_level(double now_mono) const {
  int wanted = SGReady::Standard;
  switch (acting_mode()) {
    case HPOptimizationMode::OptimizationModeDynamicPricing:
      // Owed: update() takes it first, as it is taken here.
      if (_price_decision_due && context.is_initialized() && context.get_dyn_e_pricing()) return _owed_price_level();
      if (!_dyn_sg_ready_reset_at || now_mono < *_dyn_sg_ready_reset_at) wanted = _desired_dyn_sg_ready_level;
      break;
    case HPOptimizationMode::OptimizationModePVSurplus:
      wanted = _desired_pv_sg_ready_level;
      break;
    case HPOptimizationMode::OptimizationModeOff:
      break;
  }
  return wanted;
}

std::optional<int> SGReadyHPController::level_under(std::optional<int> cap) const {
  if (!has_sg_ready_mode()) return std::nullopt;
  if (!device().steered() || !device().figures_usable()) {
    // Not steered: the level stays unless the cap is lower.
    const auto text = device().known_as<std::string>("sgReadyMode");
    const auto level = text ? HeatPump::sg_ready_level_of(*text) : std::nullopt;
    if (!level) return std::nullopt;
    return cap && *cap != 0 ? std::min(static_cast<int>(*level), *cap) : static_cast<int>(*level);
  }
  const auto wanted = _wanted_level(mono());
  if (!wanted) return std::nullopt;
  return _level_taken_now(std::min(*wanted, _max_sg_ready_level()), cap);
}

void SGReadyHPController::take_dwell_over() const {
  // The level as read, or as written since: not known yet, asked again.
  const auto text = device().known_as<std::string>("sgReadyMode");
  if (!text) return;
  dwell_taken_over_ = true;
  if (_sg_ready_entered_at) return;
  // A level this daemon wrote before this pass (a restart, a reconnection)
  // keeps its dwell from when it was written, as the house memory holds it;
  // a level it did not write is under none.
  const ReleaseNote* note = context.ledger().find(device().nymea_thing_id, "sgReadyMode");
  if (note == nullptr || note->written_at <= 0 || note->written.empty() || note->written.back().second != *text) {
    return;
  }
  _sg_ready_entered_at = mono() - std::max(0.0, now() - note->written_at);
  // The reading shows it.
  _sg_ready_entered_level = HeatPump::sg_ready_level_of(*text);
  _sg_ready_entered_seen = _sg_ready_entered_level.has_value();
  // At Standard (the note of that move forces nothing and keeps the level
  // left before it), the way back to that level is what the dwell holds.
  if (!note->forced && note->written.size() == 2) {
    const auto& left = note->written.front().second;
    if (const auto level = left.is_string() ? HeatPump::sg_ready_level_of(left.get<std::string>()) : std::nullopt) {
      _level_before_current = std::min(static_cast<int>(*level), static_cast<int>(SGReady::Increased));
    }
  }
}

void SGReadyHPController::forget_dwell_run() {
  const ReleaseNote* note = context.ledger().find(device().nymea_thing_id, "sgReadyMode");
  if (note == nullptr || note->forced) return;
  // Without its configuration the dwell is not known: kept.
  const HeatingConfiguration* config = context.energy_config().heating_configs().find(device().nymea_thing_id);
  if (config == nullptr) return;
  const double dwell = config->durationMinDwell;
  // By the wall clock, as a restart reads the note.
  if (now() - note->written_at < dwell) return;
  house_memory_log().debug("Forgot sgReadyMode of {}: its minimum dwell of {:.0f} s has run.", device().label(), dwell);
  note_released("sgReadyMode");
}

void SGReadyHPController::log_held_for_dwell(int current, int desired, int min_dwell) {
  log_decision(fmt::format("dwell:{}:{}", current, desired),
               "Heat pump {}: stays at SG-Ready {} instead of {} (minimum dwell time {} s).", device().label(),
               current, desired, min_dwell);
}

// ------------------------------------------------------------ fault, cleanup

void SGReadyHPController::set_device_pv_surplus_fault_state() {
  _desired_pv_sg_ready_level = SGReady::Standard;
  pv_surplus_fault_log_.holds(
      log(), mono(), {.code = 99},
      "NTP is not connected. Setting heat pump SG-Ready levels to default to avoid overloading the grid.");
}

ControllerReach SGReadyHPController::reach() const {
  ControllerReach reach{{&device()}, {}};
  if (const auto pricing = context.get_dyn_e_pricing()) reach.reads.push_back(pricing.get());
  if (const auto cap = grid_cap(); cap && *cap < SGReady::Standard) reach.grid_limit_states.push_back("sgReadyMode");
  return reach;
}

void SGReadyHPController::apply_grid_limit() {
  const auto limit = grid_cap();
  if (!limit || !has_sg_ready_mode()) return;
  // The level as last read, or as last written while it reads broken; one
  // not known counts as the highest.
  if (const auto text = device().known_as<std::string>("sgReadyMode")) {
    if (HeatPump::sg_ready_level_of(*text).value_or(SGReady::Standard) <= *limit) return;
  }
  exec_sg_ready_action(*limit);
  _entered(*limit, mono());
}

void SGReadyHPController::cleanup() {
  HPController::cleanup();
  let_go();
  exec_sg_ready_action(SGReady::Standard);
  // A note whose dwell has run goes; one of a move made now stays for the
  // next start's dwell.
  forget_dwell_run();
}

bool SGReadyHPController::cleanup_lowers_draw() const {
  const auto text = device().known_as<std::string>("sgReadyMode");
  return text && HeatPump::sg_ready_level_of(*text).value_or(SGReady::Standard) > SGReady::Standard;
}

void SGReadyHPController::let_go() { _disconnect_signals(); }

}  // namespace solvane

// The battery controller's cycle and its device actions: force power, the
// EV-session block and the charge-power or SoC limit.
#include <algorithm>
#include <exception>
#include <string>

#include "solvane/charging/charging_types.hpp"
#include "solvane/controllers/battery_controller.hpp"
#include "solvane/controllers/charge_point_controller_base.hpp"
#include "solvane/controllers/controller_context.hpp"
#include "solvane/controllers/missing_state.hpp"
#include "solvane/devices/energy_meter.hpp"
#include "solvane/foundation/clock.hpp"
#include "solvane/foundation/errors.hpp"
#include "solvane/foundation/logging_helpers.hpp"
#include "solvane/foundation/pyfmt.hpp"
#include "solvane/nymea_integration/nymea_plugin_interface.hpp"

namespace solvane {

namespace {

// The charging mode digit: the first decimal digit of optimizationMode; none
// without a mode.
std::optional<int> charging_mode_digit(std::optional<int> optimization_mode) {
  // Only the leading digit matters, so 3021 gives 3 and 0 gives 0. A negative number starts with
  // its sign and gives none, which the caller treats as a mode that does not block.
  if (!optimization_mode) return std::nullopt;
  const std::string text = std::to_string(*optimization_mode);
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  return text[0] - '0';
}

bool mode_may_block(int digit) {
  return digit == value(EvChargingMode::NO_OPTIMIZATION) || digit == value(EvChargingMode::DYN_PRICING) ||
         digit == value(EvChargingMode::SCHEDULED);
}

}  // namespace

void BatteryController::update() {
  ++pass_;
  // Steered: the left-out battery's cap is not tried again.
  forget_refusal("powerLimitConsumer");
  forget_refusal("activateLpc");
  // Copied anew each cycle, so a changed setting reaches the device before this cycle's bounds and
  // actions are worked out.
  device().max_electrical_power_from_config = _battery_config().maxElectricalPower;

  // The user's switch is compared with the running state before the branches below read enabled,
  // so a change takes effect in the same cycle.
  if (!is_optimization_enabled() && enabled) {
    log().debug("Battery controller optimization disabled by user. Disabling controller.");
    disable();
  }
  if (is_optimization_enabled() && !enabled) {
    log().debug("Battery controller optimization enabled by user. Enabling controller.");
    enable();
  }

  if (enabled) {
    if (was_enabled) was_enabled = false;

    // Remembers a failed lookup instead of leaving the cycle: avoid zero feed-in and
    // _battery_actions() must still run without a price device.
    bool price_thing = true;
    if (context.use_case_dyn_pricing()) {
      try {
        _update_dyn_e_pricing();
      } catch (const ValueError&) {
        price_thing = false;  // warned once; looked up again next cycle
      }
    }

    const bool avoid_zero_feed_in = is_avoid_zero_feed_in_enabled();
    if (_should_update_avoid_zero_feedin()) {
      log().debug("AZFI: is enabled - lets check the battery!");
      try {
        avoid_zero_feedin_control();
      } catch (const NymeaConnectionLost&) {
        throw;  // the EMS logs it once, as the connection's condition
      } catch (const std::exception& e) {
        // Any other failure stays inside this step. The cycle goes on with whatever limits the run
        // left behind, and the battery still gets its power below.
        log().error(logging::Code{15}, "AZFI: Error in avoid_zero_feedin_control: {}", e.what());
      }
      // Stamped after a failed run as well, so that an error also counts as the last computation.
      // A lost connection leaves through the rethrow and is not stamped.
      last_zero_feedin_update = context.clock().monotonic();
    } else if (!avoid_zero_feed_in) {
      log().debug("AZFI: not enabled or not needed.");
    } else {
      log().debug("AZFI: enabled but not time yet.");
    }

    if (_should_update_dynamic_charging()) {
      if (price_thing) {
        const double force_power = get_curr_schedule_vals("force_power");
        const double hold = get_curr_schedule_vals("hold");
        // Three outcomes are told apart here. With a maximum of 3000 W, a low price gives
        // force_power 3000 and the target 3000; a hold gives 0 and 1 and the target 0 W; neither
        // gives 0 and 0 and an empty target. Empty and 0 W differ: an empty target lets a
        // controllable battery run on its own, 0 W pins it.
        if (force_power == 0 && hold == 0) {
          power_device_net.reset();
        } else {
          power_device_net = force_power;
        }
      } else {
        power_device_net.reset();
      }
    } else if (dyn_was_disabled) {
      // Runs once after dynamic charging was switched off. Without it the last price target would
      // stay in force, since nothing else in this branch touches it.
      power_device_net.reset();
      dyn_was_disabled = false;
    }
  } else if (was_disabled) {
    // First cycle after disabling: the targets and limits are dropped once, so that
    // _battery_actions() below finds nothing left to force by price or to limit and restores the
    // charge limit.
    power_device_net.reset();
    avoid_zero_feedin_power_limit.reset();
    avoid_zero_feedin_soc_limit.reset();
    was_disabled = false;
    avoid_zero_feedin_control_previously_enabled = false;
  }

  // Runs for a disabled controller too, because this call is what carries the cleared targets to
  // the battery.
  _battery_actions();
}

void BatteryController::_battery_actions() {
  // Asked once, ahead of the branches, because both kinds of battery use the answer, though with
  // different rank: it overrides everything for a fully managed battery, but yields to a price
  // target for a controllable one.
  const bool battery_block = _check_blocking_for_charging_session();
  if (is_fully_managed()) {
    double power = power_device_surplus;
    // The higher of the two wins, so a price target never lowers surplus charging, and a hold of 0
    // W stops a discharge: surplus -800 W and net 0 W give 0 W.
    if (power_device_net) power = std::max(power_device_surplus, *power_device_net);
    if (avoid_zero_feedin_power_limit) power = std::min(power, *avoid_zero_feedin_power_limit);
    if (battery_block) power = 0;
    // The battery's bounds come last and so have the final word over every wish above. With
    // surplus 1500 W, net 3000 W, a feed-in limit of 2000 W and a maximum of 5000 W, the steps
    // give 3000, then 2000, and the clamp leaves 2000. At a maximum of 0 W the same input ends at
    // 0.
    power = std::max(min_power(), std::min(power, max_power()));
    const char* reason = "PV surplus";
    if (battery_block) {
      // The reason is found by comparing for exact equality. That works on doubles here because
      // min and max hand back one of their operands unchanged. When several match, the block is
      // named first, then the feed-in limit, then the price schedule.
      reason = "EV charging session";
    } else if (avoid_zero_feedin_power_limit && power == *avoid_zero_feedin_power_limit) {
      reason = "avoid zero feed-in";
    } else if (power_device_net && power == *power_device_net) {
      reason = "price schedule";
    }
    log_power_decision(power, reason);
    exec_force_power_action(power);
    log().debug(
        "Fully managed battery - setting power to {} W (surplus: {} W, net: {} W, AZFI limit: {} W, battery block: "
        "{}).",
        pyfmt::py_repr(power), pyfmt::py_repr(power_device_surplus), pyfmt::py_repr(power_device_net),
        pyfmt::py_repr(avoid_zero_feedin_power_limit), pyfmt::py_repr(battery_block));
  } else if (device().has_interface("controllablebattery")) {
    // The surplus target plays no part here: this kind of battery is forced only by price or by
    // the EV block, and a block forces 0 W, which is a hold. With neither, force power is switched
    // off.
    std::optional<double> power = power_device_net;
    if (!power && battery_block) power = 0.0;
    if (power && *power >= 0) {
      log_power_decision(*power, power_device_net ? "price schedule" : "EV charging session");
      exec_force_power_action(*power);
    } else {
      log_decision("released", "Battery {}: runs on its own (no forced power).", device().label());
      exec_disable_force_power_action();
    }
    log().debug("Controllable battery - setting power to {} W (net: {} W, battery block: {}).",
                pyfmt::py_repr(power), pyfmt::py_repr(power_device_net), pyfmt::py_repr(battery_block));
  } else if (force_power_driven_ || context.ledger().find(device().nymea_thing_id, "enableForcePower") != nullptr) {
    // No longer fully managed and not controllable: nothing else would release
    // what this run or an earlier one forced (a release nymea refuses, the
    // ledger tries again).
    exec_disable_force_power_action();
  }
  // Comes after the force-power step for each kind of battery. Empty limits matter as much as set
  // ones, since they cause an earlier limit to be lifted.
  _configure_battery_charge_limit(avoid_zero_feedin_power_limit, avoid_zero_feedin_soc_limit);
}

// A chain of vetoes: the battery is blocked only if the setting asks for it, a charge point
// controller exists, there is no solar excess, the car is plugged in, the charging mode is one
// that may block and a session is running. The first condition that fails returns false.
bool BatteryController::_check_blocking_for_charging_session() {
  const BatteryConfiguration config = _battery_config();
  if (config.blockBatteryOnGridConsumption == BlockBatteryOnGridConsumption::NoBlocking) {
    log().debug("Battery blocking during charging session is disabled");
    return false;
  }
  CPControllerBase* cp_controller = context.get_cp_controller();
  if (cp_controller == nullptr) {
    log().debug("No charge point controller found. Cannot check for active charging session.");
    return false;
  }
  // Stays 0 without a grid meter, so a missing meter does not veto the block; the remaining
  // conditions decide.
  double solar_excess = 0;
  if (context.get_ntp()) {
    solar_excess = context.get_solar_excess();
  } else if (!no_grid_meter_warned_) {
    no_grid_meter_warned_ = true;
    log().warning("No grid meter defined. The battery blocking during charging sessions counts the PV surplus as 0 W.");
  }
  if (solar_excess > 0) {
    log().debug("Solar excess detected. Not blocking battery actions during charging session.");
    return false;
  }
  if (!cp_controller->device().states().pluggedIn.value) {
    log().debug("EV is not plugged in - not blocking battery actions during charging session.");
    return false;
  }
  const auto mode = charging_mode_digit(context.energy_config().charging_config().optimizationMode);
  // The setting is a set of bits, so having passed the NoBlocking test is not enough: a value
  // without the EVCharger bit asks for some other blocking and does not count here.
  if ((config.blockBatteryOnGridConsumption & BlockBatteryOnGridConsumption::EVCharger) == 0) return false;
  if (!mode || !mode_may_block(*mode)) return false;
  const auto& session = cp_controller->charging_session;
  // The charge point may have no session at all, so the pointer is tested before its state is
  // read.
  if (!session || session->state() != ChargingState::RUNNING) return false;
  log().debug("Charging session active - disabling force power action for battery.");
  return true;
}

void BatteryController::log_power_decision(double power, const char* reason) {
  const auto& cap = device().lpc_battery_power_limit;
  // Repeats the cap arithmetic of exec_force_power_action(), since the power given here is still
  // uncapped. With a cap of 2500 W, a wish of 4000 W is logged as 2500 W with the reason "grid
  // limit". Change both places together, or the log will no longer match what is sent.
  if (cap && power > *cap) reason = "grid limit";
  // Within 50 W of zero the battery holds: no line for every small swing.
  const char* what = power >= 50 ? "charges" : power <= -50 ? "discharges" : "holds";
  // The key holds direction and reason but not the watts, so a decision keeps its key while only
  // the power moves.
  log_decision(fmt::format("{}:{}", what, reason), "Battery {}: {} at {:.0f} W ({}).", device().label(), what,
               cap && power > *cap ? std::max(*cap, 0.0) : power, reason);
}

// ------------------------------------------------------------ charge limits

void BatteryController::_configure_battery_charge_limit(std::optional<double> power_limit,
                                                       std::optional<int> soc_limit) {
  Battery& battery = device();
  // Both states must be listed before the note is used, as its release writes the limit as well as
  // the switch.
  const bool power_limit_states =
      battery.writable("powerLimitConsumer") != nullptr && battery.writable("activateLpc") != nullptr;
  const ReleaseNote* capped = context.ledger().find(battery.nymea_thing_id, "activateLpc");
  if (!battery.has_interface("limitableconsumer") && power_limit_states && capped != nullptr) {
    // Capped for a grid limit while it was left out of steering: steered (or
    // cleaned up), the charge limit is not used here and goes back as it was.
    release(owner_changes(*capped));
  }
  if (battery.has_interface("limitableconsumer")) {
    // Passes the name of the first state that is missing, or null when both are there. Leaving
    // early is necessary: power_limit_release() below checks for these states and fails without
    // them.
    if (!has_limit_states(battery.writable("powerLimitConsumer") == nullptr ? "powerLimitConsumer"
                          : battery.writable("activateLpc") == nullptr  ? "activateLpc"
                                                                        : nullptr)) {
      return;
    }
    // No limit wanted is an action of its own: whatever limit stands is lifted, in every cycle and
    // not only at the change.
    if (!power_limit) {
      restore_power_limit();
      return;
    }
    // The way back is noted before the first write, so it is already on record if a write fails
    // halfway.
    note_forced(power_limit_release());
    // The switch is written only while it is not known to be on, whereas the limit is handed over
    // in every cycle because a new computation may have changed it.
    if (!battery.known_at("activateLpc", true)) battery.enable_power_limit_consumer(true);
    _set_avoid_zero_feed_in_active(true);
    battery.set_max_charging_power(*power_limit);
    log().debug("Setting battery max current to {} W.", pyfmt::py_repr(*power_limit));
  } else if (battery.has_interface("limitablesoc")) {
    // Reached only by a battery without the "limitableconsumer" interface: one that has both is
    // limited by charge power, and its SoC limit is not used.
    if (!has_limit_states(battery.writable("setMaxSoC") == nullptr        ? "setMaxSoC"
                          : battery.writable("activateMaxSoC") == nullptr ? "activateMaxSoC"
                                                                          : nullptr)) {
      return;
    }
    if (!soc_limit) {
      restore_soc_limit();
      return;
    }
    // Same order as for the power limit: note the release, switch the limit on, set the flag, then
    // hand over the value.
    note_forced(soc_limit_release());
    if (!battery.known_at("activateMaxSoC", true)) battery.enable_max_soc(true);
    _set_avoid_zero_feed_in_active(true);
    battery.set_max_soc(*soc_limit);
    log().debug("Setting battery max SoC to {} %.", *soc_limit);
  } else {
    log().debug("Battery is not limitable.");
  }
}

// The limit back at its maximum, then switched off; the switch-off is sent
// every cycle while no limit holds.
const std::string& BatteryController::type_id(std::string_view state) const {
  const StateTarget* target = device().writable(state);
  // Callers have to make sure that the state is listed, through has_limit_states() or writable().
  // The check turns a broken precondition into an error instead of a null dereference.
  check(target != nullptr, "The battery lists no state to release");
  return target->stateTypeId;
}

ReleaseNote BatteryController::power_limit_release() const {
  const StateTarget* limit = device().writable("powerLimitConsumer");
  // The maximum is needed as well as the state, because lifting the limit means writing that
  // maximum.
  check(limit != nullptr && limit->maxValue.has_value(), "The battery lists no charge limit with its maximum");
  // The note is filed under activateLpc, the same key _configure_battery_charge_limit() looks up
  // in the ledger.
  return release_note("activateLpc", {{"powerLimitConsumer", limit->stateTypeId, *limit->maxValue},
                                      {"activateLpc", type_id("activateLpc"), false, true}});
}

ReleaseNote BatteryController::soc_limit_release() const {
  // Unlike the power limit, whose top value the battery lists, the SoC limit always goes back to
  // 100 %.
  return release_note("activateMaxSoC",
                      {{"setMaxSoC", type_id("setMaxSoC"), 100}, {"activateMaxSoC", type_id("activateMaxSoC"), false, true}});
}

ReleaseNote BatteryController::force_power_release() const {
  // Only the switch is given back. The forcePower value stays as last written, so whoever switches
  // force power on again has to set the power first.
  return release_note("enableForcePower", {{"enableForcePower", type_id("enableForcePower"), false}});
}

void BatteryController::restore_power_limit() {
  const auto value = device().known_as<double>("powerLimitConsumer");
  const auto most = device().bound("powerLimitConsumer", &StateTarget::maxValue);
  // Serves the log line only; the release below is made whether or not the limit was lower or its
  // value is known.
  if (value && most && *value < *most) {
    log().debug("Battery max power({} W) is lower than the maximum value({} W). Setting it to the maximum value.",
                pyfmt::py_repr(*value), pyfmt::py_repr(*most));
  }
  release(power_limit_release());
  // Cleared only after the release, so an exception from the release leaves the flag still showing
  // an active limit.
  _set_avoid_zero_feed_in_active(false);
}

void BatteryController::restore_soc_limit() {
  if (const auto soc = device().known_as<StateInt>("setMaxSoC"); soc && *soc < 100) {
    log().debug("Battery max SoC({} %) is lower than the maximum value(100 %). Setting it to the maximum value.",
                *soc);
  }
  // As with the power limit, the test above decides only about logging and the release always
  // follows.
  release(soc_limit_release());
  _set_avoid_zero_feed_in_active(false);
}

bool BatteryController::has_limit_states(const char* missing) {
  // Null means that nothing is missing. On false the caller must not build a release note, whose
  // checks would fail.
  if (missing == nullptr) return true;
  report_missing_state(log(), missing_limit_state_reported_, "Battery " + device().nymea_thing_id, missing,
                       "its charge limit is left alone");
  return false;
}

// -------------------------------------------------------------- force power

void BatteryController::exec_force_power_action(double value) {
  const auto& cap = device().lpc_battery_power_limit;
  // The cap lowers a charging power only: a hold or a discharge stays as it is.
  if (cap && value > 0) value = std::min(value, std::max(*cap, 0.0));
  try {
    Battery& battery = device();
    // Listed is enough: a state read null is still written.
    if (battery.writable("enableForcePower") == nullptr || battery.writable("forcePower") == nullptr) {
      no_force_power_log_.holds(log(), context.clock().monotonic(), "Battery does not support force power action.");
      return;
    }
    no_force_power_log_.ends(log(), context.clock().monotonic());
    // Set before the writes, so that a switch-on which fails or is not visible yet is still
    // switched off later.
    force_power_driven_ = true;
    note_forced(force_power_release());
    // The battery takes only its range: compare with what it will show.
    const double shown = battery.force_power_in_range(value);
    // If the range ends at 5000 W and 6000 W is asked for, the battery shows 5000 W. Comparing
    // with the raw 6000 W would never match and would send the same write in every cycle. The
    // power goes out before the switch, so that force power does not start with an old value.
    if (!battery.known_at("forcePower", shown)) battery.set_force_power(value);
    if (!battery.known_at("enableForcePower", true)) battery.enable_force_power(true);
  } catch (const NymeaConnectionLost&) {
    throw;
  } catch (const std::exception& e) {
    // Other errors end here, so the caller can still go on to the charge limit. A lost connection
    // is passed up, as no further write could succeed.
    log().error(logging::Code{12}, "Error setting force power: {}", e.what());
  }
}

void BatteryController::exec_disable_force_power_action() {
  try {
    // Needs only the switch, not forcePower, so a battery that cannot be forced to a power can
    // still be released.
    if (device().writable("enableForcePower") == nullptr) {
      no_release_force_power_log_.holds(log(), context.clock().monotonic(),
                                        "Battery does not support force power action.");
      return;
    }
    no_release_force_power_log_.ends(log(), context.clock().monotonic());
    // Switched off only when on, or when our switch-on may not show yet; not
    // once the house memory released it (a battery let go).
    const bool noted = context.ledger().find(device().nymea_thing_id, "enableForcePower") != nullptr;
    release(force_power_release(), force_power_driven_ && noted);
    // Reached only when the release did not throw. After an error the flag stays set, and the next
    // call again counts the switch-on as its own.
    force_power_driven_ = false;
  } catch (const NymeaConnectionLost&) {
    throw;
  } catch (const std::exception& e) {
    log().error(logging::Code{13}, "Error disabling force power: {}", e.what());
  }
}

void BatteryController::exec_enable_force_power_action() {
  try {
    force_power_driven_ = true;
    // The note is made only for a listed state, because force_power_release() fails its check
    // otherwise. Unlike exec_force_power_action(), this switches on without setting a power and
    // without comparing with the known state.
    if (device().writable("enableForcePower") != nullptr) note_forced(force_power_release());
    device().enable_force_power(true);
  } catch (const NymeaConnectionLost&) {
    throw;
  } catch (const std::exception& e) {
    log().error(logging::Code{14}, "Error enabling force power: {}", e.what());
  }
}

}  // namespace solvane

// Charging and holding by the dynamic electricity price, and the user's
// one-shot charge request.
#include <string>

#include "solvane/controllers/battery_controller.hpp"
#include "solvane/controllers/controller_context.hpp"
#include "solvane/devices/dyn_electricity_pricing.hpp"
#include "solvane/devices/energy_meter.hpp"
#include "solvane/foundation/errors.hpp"
#include "solvane/foundation/logging_helpers.hpp"
#include "solvane/foundation/pyfmt.hpp"
#include "solvane/nymea_integration/nymea_plugin_interface.hpp"

namespace solvane {

namespace {

// Import (W) below which the grid meter counts as showing PV surplus.
constexpr double kSurplusImportBelow = 50;

const char* price_unit(bool relative) { return relative ? "%" : "ct/kWh"; }

// Full at 98 %, or at maxSoC for a fully managed battery (no power left).
bool is_full(const BatteryController& battery) {
  return battery.device().states().batteryLevel.value >= battery.soc_full_threshold || battery.max_power() <= 0;
}

void log_current_price(logging::Logger& log, double deviation, double current_price) {
  log.debug("Current deviation: {:f} %", deviation);
  log.debug("Current price: {:f} ct/kWh", current_price);
}

}  // namespace

// Edge detector as well as query: a change from on to off sets dyn_was_disabled, which update()
// uses once to drop the last price-driven target. Since dyn_previously_enabled starts out true, a
// first cycle with dynamic charging off counts as such a change too. The use-case test comes last
// so that the bookkeeping follows the setting even while the use case is off.
bool BatteryController::_should_update_dynamic_charging() {
  const bool enabled_now = _is_dynamic_charging_enabled();
  if (enabled_now && !dyn_previously_enabled) {
    log().debug("Dynamic charging was not enabled. Enabling it now.");
    dyn_previously_enabled = true;
  } else if (!enabled_now && dyn_previously_enabled) {
    log().debug("Dynamic charging was not disabled. Disabling it now.");
    dyn_previously_enabled = false;
    dyn_was_disabled = true;
  }
  if (!context.use_case_dyn_pricing()) return false;
  return enabled_now;
}

void BatteryController::_update_dyn_e_pricing() {
  if (dyn_pricing) return;
  dyn_pricing = context.get_dyn_e_pricing();
  if (dyn_pricing) {
    no_price_thing_warned_ = false;
    return;
  }
  if (!no_price_thing_warned_) {
    log().warning(logging::Code{50}, "Dynamic price mode selected for battery but no dynamic pricing thing available.");
    no_price_thing_warned_ = true;
  }
  // Thrown in each cycle without a price device, even when the warning is silent. update() catches
  // it and clears power_device_net, so no target outlives the prices it was based on.
  throw ValueError("No dynamic pricing thing available.");
}

double BatteryController::get_curr_schedule_vals(std::string_view name) {
  if (name == "force_power") return _handle_forcepower_vals();
  if (name == "hold") return _handle_hold_vals();
  return 0;
}

// The one-shot request goes ahead of the price: while chargeOnce is set, the price condition is
// not looked at here. A result of 0 means that nothing asks for charging; whether the battery then
// holds or runs freely is decided by the "hold" value.
double BatteryController::_handle_forcepower_vals() {
  const bool charge_once_mode = _battery_config().chargeOnce;
  log().debug("Checking for charge once mode.{}", pyfmt::py_repr(charge_once_mode));
  if (!charge_once_mode) {
    if (!dyn_pricing) return 0;
    const auto& prices = dyn_pricing->states();
    return dynamic_pricing2force_power(static_cast<double>(prices.averageDeviation.value),
                                       prices.currentTotalCost.value);
  }
  log().debug("Charge once mode enabled.");
  if (is_full(*this)) {
    log().debug("Battery is full. Disabling charge once mode.");
    // Ends the request by writing the setting back, otherwise a battery that later drops below
    // full would start charging again without being asked.
    writeable_battery_config->set_charge_once(false);
    return 0;
  }
  // An unknown maximum gives 0 W, which update() treats like no charging request.
  return device().max_power().value_or(0.0);
}

int BatteryController::_handle_hold_vals() {
  if (!dyn_pricing) return 0;
  const auto& prices = dyn_pricing->states();
  if (hold_condition(static_cast<double>(prices.averageDeviation.value), prices.currentTotalCost.value)) {
    log().debug("Hold condition met. Setting force power to 0 W.");
    return 1;
  }
  return 0;
}

double BatteryController::dynamic_pricing2force_power(double deviation, double current_price) {
  // A full battery stays forced at the low price too: it cannot charge, but
  // neither does it give its charge away before the dear hours.
  if (charging_condition(deviation, current_price)) {
    log().debug("Charging condition met. Setting force power of battery.");
    // This is the device's maximum, not the controller's tapered bound. For a fully managed
    // battery _battery_actions() still clamps it to max_power(), so near maxSoC less is sent.
    return device().max_power().value_or(0.0);
  }
  log().debug("Charging condition not met.");
  return 0;
}

bool BatteryController::charging_condition(double deviation, double current_price) {
  const bool met = is_under_dyn_pricing_threshold(deviation, current_price);
  if (!met) log().debug("Price condition not met.");
  return met;
}

bool BatteryController::hold_condition(double deviation, double current_price) {
  // Holding is the band between the two thresholds. With a charge threshold of 10 and a discharge
  // threshold of 25 ct/kWh, a price of 18 holds, 8 charges and 30 leaves the battery free. Both
  // comparisons are strict, so exactly 10 or 25 holds as well. PV surplus at the grid meter lifts
  // the hold, so that the battery can take it up.
  const bool below_discharge_threshold = !is_over_discharge_price_threshold(deviation, current_price);
  const bool above_charge_threshold = !is_under_dyn_pricing_threshold(deviation, current_price);
  const bool no_surplus_on_ntp = !is_surplus_on_ntp();
  return below_discharge_threshold && above_charge_threshold && no_surplus_on_ntp;
}

bool BatteryController::is_under_dyn_pricing_threshold(double deviation, double current_price) {
  log_current_price(log(), deviation, current_price);
  const BatteryConfiguration config = _battery_config();
  const bool relative = config.relativePriceEnabled;
  log().debug("Price threshold: {} {}", pyfmt::repr(config.priceThreshold), price_unit(relative));
  double threshold = 0;
  if (config.priceThreshold) {
    threshold = *config.priceThreshold;
  } else {
    threshold = default_price_threshold;
    log().warning(logging::Code{49}, "Price threshold not found in battery config. Using default value of {}",
                  default_price_threshold);
  }
  // One threshold number serves both modes: it is compared with the deviation in % or with the
  // price in ct/kWh. A threshold of -20 is met by a deviation of -25 % in relative mode, but not
  // by a price of 5 ct/kWh in absolute mode.
  return relative ? deviation < threshold : current_price < threshold;
}

bool BatteryController::is_over_discharge_price_threshold(double deviation, double current_price) {
  log_current_price(log(), deviation, current_price);
  const BatteryConfiguration config = _battery_config();
  const bool relative = config.relativePriceEnabled;
  log().debug("Discharge price threshold: {} {}", pyfmt::repr(config.dischargePriceThreshold),
              price_unit(relative));
  if (!config.dischargePriceThreshold) {
    log().debug("No discharge price threshold set.");
    // Without this threshold no price counts as dear, so hold_condition() holds at every price
    // that is not low enough to charge, unless there is surplus.
    return false;
  }
  const double threshold = *config.dischargePriceThreshold;
  return relative ? deviation > threshold : current_price > threshold;
}

bool BatteryController::is_surplus_on_ntp() {
  const auto ntp = context.get_ntp();
  if (!ntp) return false;
  // The battery's own power is checked because a discharging battery can pull the import down by
  // itself: 20 W of import with the battery at -500 W is no surplus, with the battery at 0 W it
  // is. Export reads below 50 W too and so counts.
  return ntp->states().currentPower.value < kSurplusImportBelow && device().states().currentPower.value >= 0;
}

}  // namespace solvane

// The SG-Ready level from the dynamic price: one decision per price slot,
// held for a fixed time.
#include <fmt/format.h>

#include "solvane/controllers/controller_context.hpp"
#include "solvane/controllers/controller_helpers.hpp"
#include "solvane/controllers/heat_pump_controller.hpp"
#include "solvane/devices/dyn_electricity_pricing.hpp"
#include "solvane/foundation/errors.hpp"
#include "solvane/foundation/pyfmt.hpp"

namespace solvane {

namespace {

// Seconds added to mono() to set _dyn_sg_ready_reset_at. The first update() pass in dynamic
// pricing at or after that time puts the wanted level back to Standard.
constexpr double kBelowThresholdHold = 1200;  // s at level 3
// Level 2 is Standard already, so when this hold runs out only the deadline is cleared and the
// wanted level stays as it is.
constexpr double kAboveThresholdHold = 900;   // s at level 2

using SlotHandler = void (SGReadyHPController::*)(const SignalArgs&);
// The declared pointer type picks the overload taking SignalArgs. Connecting and disconnecting
// both use this constant, so they name the same handler.
constexpr SlotHandler kSlotHandler = &SGReadyHPController::_on_price_slot_changed;

}  // namespace

// Connected in every mode, so that switching to dynamic pricing in the app
// works without a restart; the handler tests the mode itself.
void SGReadyHPController::_connect_signals() {
  const auto pricing = context.get_dyn_e_pricing();
  if (!pricing) {
    if (acting_mode() == HPOptimizationMode::OptimizationModeDynamicPricing) report_no_price_device();
    return;
  }
  // Kept as a member so that disconnecting reaches the same signal without asking for the price
  // device again.
  price_signal_ = &pricing->get_signal("currentSlot_changed", true);
  price_signal_->connect(Receiver(this, kSlotHandler, life_));
  // Decides for the slot already running instead of waiting for the next change.
  _on_price_slot_changed();
}

void SGReadyHPController::_disconnect_signals() {
  get_dyn_pricing_thing();
  // Null when no price device was there at connect time or after an earlier disconnect, so a
  // repeated call ends here.
  if (price_signal_ == nullptr) return;
  price_signal_->disconnect(Receiver(this, kSlotHandler, life_));
  price_signal_ = nullptr;
}

void SGReadyHPController::_on_price_slot_changed(const SignalArgs& /*args*/) { _on_price_slot_changed(); }

void SGReadyHPController::_on_price_slot_changed() {
  if (!context.is_initialized()) {
    log().debug("EMS not initialized yet, skipping controller update.");
    return;
  }
  // Nothing is lost in the other modes: update() marks a decision as due there, and the first pass
  // in dynamic pricing takes it.
  if (acting_mode() != HPOptimizationMode::OptimizationModeDynamicPricing) return;
  if (context.left_out(*this)) {
    // Nothing it decides now would be written: the decision is owed until it
    // is steered again.
    _price_decision_due = true;
    return;
  }
  _apply_dyn_pricing_level();
}

std::shared_ptr<DynamicElectricityPricing> SGReadyHPController::get_dyn_pricing_thing() const {
  auto pricing = context.get_dyn_e_pricing();
  if (!pricing) log().warning(logging::Code{61}, "No dynamic electricity pricing thing available.");
  return pricing;
}

void SGReadyHPController::report_no_price_device() {
  if (no_price_device_reported_) return;
  no_price_device_reported_ = true;
  log().warning(logging::Code{61}, "No dynamic electricity pricing thing available.");
  log().error("Dynamic pricing device required for OptimizationModeDynamicPricing");
}

// update() calls this before it tests the deadline, so a fresh decision brings its own deadline
// and an old one cannot end it.
void SGReadyHPController::take_owed_price_decision() {
  if (!context.get_dyn_e_pricing()) {
    report_no_price_device();
    return;
  }
  if (_price_decision_due && context.is_initialized()) _apply_dyn_pricing_level();
}

bool SGReadyHPController::price_state_missing(const DynamicElectricityPricing& pricing) const {
  if (pricing.is_initialized()) return false;
  const std::string name = "the price device " + pricing.nymea_thing_id;
  for (const char* state : {"averageDeviation", "currentTotalCost"}) {
    controller_helpers::warn_missing_state_once(*this, warned_missing_, name, state, "no price decision is taken");
  }
  return true;
}

// Works out what a due decision would give without storing the level, the deadline or the due
// flag, so level_under() can ask ahead of update(). With no value, update() falls back to the last
// decided level.
std::optional<int> SGReadyHPController::_owed_price_level() const {
  const auto pricing = context.get_dyn_e_pricing();
  if (!pricing || !pricing->is_initialized()) return std::nullopt;
  // Without a threshold the decision is the default level.
  if (!_heating_config().priceThreshold) return SGReady::Standard;
  return is_under_dyn_pricing_threshold() ? SGReady::Increased : SGReady::Standard;
}

// Throws LookupError without a price device and ValueError without a threshold. Both callers test
// for the device first.
bool SGReadyHPController::is_under_dyn_pricing_threshold() const {
  const auto pricing = get_dyn_pricing_thing();
  if (!pricing) throw LookupError("");
  const auto& states = pricing->states();
  const StateInt deviation = states.averageDeviation.value;
  const double price = states.currentTotalCost.value;
  log().debug("Current deviation: {:f} %", static_cast<double>(deviation));
  log().debug("Current price: {:f} ct/kWh", price);

  const auto& config = _heating_config();
  const auto& threshold = config.priceThreshold;
  const bool relative = config.relativePriceEnabled;
  const char* unit = relative ? "%" : "ct/kWh";
  log().debug("Price threshold: {} {}", pyfmt::py_repr(threshold), unit);
  if (!threshold) {
    log().error(logging::Code{59}, "Price threshold not found in heating config.");
    throw ValueError("No price threshold found in heating config.");
  }
  // Equality is not below.
  if (relative) {
    // With a threshold of -9.5 a deviation of -10 is under, while -9 is not.
    const bool under = static_cast<double>(deviation) < *threshold;
    log().debug("Current deviation {} % is {} threshold {} %.", deviation, under ? "below" : "above",
                pyfmt::py_repr(*threshold));
    return under;
  }
  // A price of 25.0 against a threshold of 25.0 gives false, is logged as "above" and leads to
  // level 2.
  const bool under = price < *threshold;
  log().debug("Current price {} ct/kWh is {} threshold {} ct/kWh.", pyfmt::py_repr(price), under ? "below" : "above",
              pyfmt::py_repr(*threshold));
  return under;
}

void SGReadyHPController::_apply_dyn_pricing_level() {
  log().debug("Updating heatpump SG-Ready level based on dynamic pricing...");
  const auto pricing = get_dyn_pricing_thing();
  if (!pricing) {
    log().warning(logging::Code{66}, "No dynamic pricing available, skipping update.");
    return;
  }
  // Owed until the values are there.
  if (price_state_missing(*pricing)) return;
  // Cleared before the threshold is tested, so a missing threshold also settles the decision and
  // its error is not logged again in each pass.
  _price_decision_due = false;
  bool under = false;
  try {
    under = is_under_dyn_pricing_threshold();
  } catch (const ValueError&) {
    // No threshold (error 59 is logged): the default level, and the poll
    // that sent the slot goes on.
    _desired_dyn_sg_ready_level = SGReady::Standard;
    // Without a deadline Standard stands until the next decision.
    _dyn_sg_ready_reset_at.reset();
    return;
  }
  if (under) {
    log().info("Price below threshold: setting SG Ready 3 for 20 minutes.");
    // Only the wish is stored here. update() applies the version and grid caps and the minimum
    // dwell before anything is written.
    _desired_dyn_sg_ready_level = SGReady::Increased;
    // A new decision overwrites the deadline: taken at 5000 it is 6200, and another one under the
    // threshold at 5900 moves it to 7100, with no drop to level 2 in between.
    _dyn_sg_ready_reset_at = mono() + kBelowThresholdHold;
  } else {
    log().info("Price above threshold: keeping SG Ready 2 (default) for 15 minutes.");
    _desired_dyn_sg_ready_level = SGReady::Standard;
    _dyn_sg_ready_reset_at = mono() + kAboveThresholdHold;
  }
}

}  // namespace solvane

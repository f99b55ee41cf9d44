// The heat-pump controllers' base, the mode conversion, the choice of the
// controller kind, and the PV-surplus heat-pump controller.
#include "solvane/controllers/heat_pump_controller.hpp"

#include <fmt/format.h>

#include "solvane/controllers/controller_context.hpp"
#include "solvane/controllers/controller_helpers.hpp"
#include "solvane/controllers/release_ledger.hpp"
#include "solvane/foundation/errors.hpp"
#include "solvane/foundation/pyfmt.hpp"
#include "solvane/nymea_integration/nymea_plugin_interface.hpp"

namespace solvane {

namespace {

// Turns a configured mode text into an optimization mode, picks the controller kind for a heat
// pump from the interfaces it offers, and runs the kind that is fed a PV-surplus figure. That
// controller splits deciding from sending: the surplus distribution or the meter fault only stores
// a figure in `_pv_surplus`, and the next update() forwards it. The consumption limit takes its
// own path through send_limit(), shared by update() and apply_grid_limit(), so a new limit need
// not wait for a cycle. The ledger remembers that the limit's switch was forced on, and both the
// end of the limit and cleanup() go by that note to give it back.
constexpr HPOptimizationMode kModes[] = {HPOptimizationMode::OptimizationModePVSurplus,
                                         HPOptimizationMode::OptimizationModeDynamicPricing,
                                         HPOptimizationMode::OptimizationModeOff};

// What a heat pump is told while the grid meter cannot measure the surplus:
// negative, so it takes nothing.
constexpr double kFaultSurplus = -500.0;

}  // namespace

std::string_view value(HPOptimizationMode mode) {
  switch (mode) {
    case HPOptimizationMode::OptimizationModePVSurplus:
      return "OptimizationModePVSurplus";
    case HPOptimizationMode::OptimizationModeDynamicPricing:
      return "OptimizationModeDynamicPricing";
    case HPOptimizationMode::OptimizationModeOff:
      // Leaves the switch for the return below, so a value outside the enumerators also yields a
      // text.
      break;
  }
  return "OptimizationModeOff";
}

// The texts come from value() by way of `kModes`, so a mode missing from that array would never be
// found. An empty string is a text like any other and matches none; only an absent one means PV
// surplus.
std::optional<HPOptimizationMode> find_hp_optimization_mode(const std::optional<std::string>& text) {
  if (!text) return HPOptimizationMode::OptimizationModePVSurplus;
  for (HPOptimizationMode mode : kModes) {
    if (value(mode) == *text) return mode;
  }
  return std::nullopt;
}

HPOptimizationMode hp_optimization_mode_from(const std::optional<std::string>& text) {
  if (auto mode = find_hp_optimization_mode(text)) return *mode;
  // `text` holds a value here: an absent one has already given a mode above.
  throw ValueError(fmt::format("{} is not a valid HPOptimizationMode", pyfmt::py_repr(*text)));
}

// ---------------------------------------------------------------- HPController

HPController::HPController(HeatPump& device, ControllerContext& context) : ControllerFor<HeatPump>(device, context) {}

const HeatingConfiguration& HPController::_heating_config() const {
  return context.energy_config().heating_configs().at(device().nymea_thing_id);
}

void HPController::cleanup() { BaseController::cleanup(); }

std::optional<double> HPController::measured_power() const {
  const auto states = device()._states();
  if (!states || !states->currentPower) return std::nullopt;
  return states->currentPower->value;
}

ControllerKind HPController::hp_controller_class_factory(BaseDevice& device) {
  auto* heat_pump = dynamic_cast<HeatPump*>(&device);
  // The pointer cast gives null for another device kind, and this call must throw, since the
  // pointer is dereferenced next.
  if (heat_pump == nullptr) wrong_device_class(typeid(HeatPump));
  if (heat_pump->has_interface("smartgridheatpump")) {
    return controller_class<SGReadyHPController, HeatPump>("SGReadyHPController");
  }
  if (heat_pump->has_interface("pvsurplusheatpump")) {
    return controller_class<PVSurplusHPController, HeatPump>("PVSurplusHPController");
  }
  throw ValueError("Heat pump does not support 'smartgridheatpump' or 'pvsurplusheatpump' interface.");
}

// ------------------------------------------------------- PVSurplusHPController

PVSurplusHPController::PVSurplusHPController(HeatPump& device, ControllerContext& context)
    : HPController(device, context) {}

void PVSurplusHPController::set_device_pv_surplus_fault_state() {
  _pv_surplus = kFaultSurplus;
  pv_surplus_fault_log_.holds(
      log(), controller_helpers::monotonic_now(*this), {.code = 98},
      "NTP is not connected. Setting heat pump pv surplus to {} W to avoid overloading the grid.",
      pyfmt::py_repr(kFaultSurplus));
}

double PVSurplusHPController::handle_shiftable_power_request(double /*power_mean_for_device*/,
                                                             double power_now_for_device) {
  // The momentary figure is kept and the mean ignored; it also replaces a fault figure stored
  // earlier.
  _pv_surplus = power_now_for_device;
  return 0.0;
}

void PVSurplusHPController::update() {
  HeatPump& hp = device();
  log().debug("PV Surplus heatpump controller for {} {} updating...", hp.class_name(), hp.nymea_thing_id);
  const auto states = hp._states();
  if (!states) {
    // Nothing can be read or written before the first poll.
    controller_helpers::warn_missing_state_once(*this, warned_missing_, "the heat pump", "actualPvSurplus",
                                                "nothing is sent to it");
    return;
  }
  // Without the state the heat pump cannot take the figure; the limit below
  // still matters.
  if (states->actualPvSurplus) {
    // Sent on every update, changed or not; until a first figure is stored it is 0 W.
    hp.set_actual_pv_surplus(_pv_surplus);
  } else {
    controller_helpers::warn_missing_state_once(*this, warned_missing_, "the heat pump", "actualPvSurplus",
                                                "the PV surplus is not forwarded");
  }
  if (hp.has_interface("limitableconsumer")) hp.set_controllable_local_system(_heating_config().controllableLocalSystem);
  send_limit();
}

void PVSurplusHPController::apply_grid_limit() { send_limit(); }

// Three cases: a limit holds and is sent, a limit has ended and its noted switch is released, or
// no limit was noted and the switch is simply written off.
void PVSurplusHPController::send_limit() {
  HeatPump& hp = device();
  if (hp.lpc_heating_power_limit) {
    double limit = *hp.lpc_heating_power_limit;
    // A value below the heat pump's smallest limit would be refused and leave
    // the older, higher one; it has no state that draws nothing, so it gets
    // its smallest and the shortfall is said once.
    const auto least = hp.bound("powerLimitConsumer", &StateTarget::minValue);
    // With a smallest limit of 1500 W, a limit of 1000 W is sent as 1500 W, while 2000 W goes out
    // unchanged. If the heat pump gives no smallest limit, the figure is sent as it is.
    if (least && limit < *least) {
      if (!below_min_limit_reported_) {
        log().warning("The consumption limit of {} W lies below the smallest power limit of heat pump {} ({} W); it "
                      "cannot draw less than that.",
                      pyfmt::py_repr(limit), hp.label(), pyfmt::py_repr(*least));
        below_min_limit_reported_ = true;
      }
      limit = *least;
    } else {
      // Rearms the warning, so a later limit below the smallest is reported again. The end of a
      // limit does not pass here and leaves the flag as it is.
      below_min_limit_reported_ = false;
    }
    log().debug("Setting powerlimit to max allowed value {} due to LPC.", pyfmt::py_repr(limit));
    // Noted before the write, so the ledger already knows of the switch when it is forced. The
    // check comes first because limit_release() dereferences the same lookup.
    if (hp.writable("activateLpc") != nullptr) note_forced(limit_release());
    hp.set_activate_lpc(true);
    hp.set_power_limit_consumer(limit);
  } else if (context.ledger().find(hp.nymea_thing_id, "activateLpc") != nullptr) {
    release(limit_release());
  } else {
    hp.set_activate_lpc(false);
  }
}

// Describes the undo, `activateLpc` back to false. The same note serves to record the forcing and
// to release it, so both use one key.
ReleaseNote PVSurplusHPController::limit_release() const {
  return release_note("activateLpc", {{"activateLpc", device().writable("activateLpc")->stateTypeId, false}});
}

void PVSurplusHPController::cleanup() {
  HPController::cleanup();
  // Goes by the ledger and not by the current limit: a switch forced on is given back even when
  // the limit still holds at the stop, and nothing is released when none was noted.
  if (context.ledger().find(device().nymea_thing_id, "activateLpc") != nullptr) release(limit_release());
}

}  // namespace solvane

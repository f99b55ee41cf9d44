#include "solvane/controllers/pv_controller.hpp"

#include <algorithm>
#include <functional>

#include "solvane/controllers/missing_state.hpp"
#include "solvane/controllers/release_ledger.hpp"
#include "solvane/foundation/pyfmt.hpp"

namespace solvane {

namespace {

constexpr const char* kExport = "limitgridexport";
constexpr const char* kProducer = "limitableproducer";

// A note of the inverter's own limit with its switch written first; an
// earlier version noted the value first.
ReleaseNote switch_first(ReleaseNote note) {
  std::stable_partition(note.release.begin(), note.release.end(),
                        [&](const ReleaseWrite& write) { return write.state == note.state; });
  return note;
}

}  // namespace

PVController::PVController(PV& device, ControllerContext& context) : ControllerFor<PV>(device, context) {}

// One of the inverter's two limits as it is known (see known_as; else as the
// last whole reading had it, for the note of its own limit), and its setters.
// Setting the value switches the limit on first when it is off and the value
// is 0 or more.
struct PVController::Limit {
  bool enabled;
  double value;
  std::function<void(double)> set_value;
  std::function<void(bool)> set_enabled;
  const char* enabled_state;
  const char* value_state;
  std::string enabled_type_id;
  std::string value_type_id;
};

void PVController::update() {
  PV& pv = device();
  const std::optional<double>& lpp = pv.lpp_pv_limit;
  std::optional<Limit> limit;
  const char* missing = nullptr;
  // A limit of two states the thing lists, as far as they are known.
  const auto limit_of = [&pv, &missing](const char* enabled_state, const char* value_state) -> std::optional<Limit> {
    const StateTarget* enabled = pv.writable(enabled_state);
    const StateTarget* value = pv.writable(value_state);
    missing = enabled == nullptr ? enabled_state : value == nullptr ? value_state : nullptr;
    if (missing) return std::nullopt;
    return Limit{pv.known_as<bool>(enabled_state).value_or(false), pv.known_as<double>(value_state).value_or(0.0),
                 nullptr, nullptr, enabled_state, value_state, enabled->stateTypeId, value->stateTypeId};
  };
  if (pv.has_interface(kExport)) {
    limit = limit_of("enableExportLimit", "exportLimit");
    if (limit) {
      limit->set_value = [&pv](double value) { pv.set_export_limit(value); };
      limit->set_enabled = [&pv](bool on) { pv.set_enable_pv_limit(on); };
      if (lpp) log().debug("PV is limited to {} W.", pyfmt::py_repr(*lpp));
    }
  } else if (pv.has_interface(kProducer)) {
    limit = limit_of("activateLpp", "powerLimitProducer");
    if (limit) {
      limit->set_value = [&pv](double value) { pv.set_max_production_power(value); };
      limit->set_enabled = [&pv](bool on) { pv.enable_power_limit_producer(on); };
      if (lpp) log().debug("PV {} is limited to {} W.", pv.nymea_thing_id, pyfmt::py_repr(*lpp));
    }
  }
  if (missing) {
    report_missing_state(log(), missing_state_reported_, "PV " + pv.nymea_thing_id, missing,
                         "its production limit cannot be applied");
    return;
  }
  if (!limit) return;
  if (lpp) {
    log_decision("limited", "PV {}: production limited, now to {:.0f} W (grid export limit).", pv.label(), *lpp);
    apply(*limit, *lpp);
  } else if (const ReleaseNote* own = context.ledger().find(pv.nymea_thing_id, limit->enabled_state)) {
    log_decision("own", "PV {}: back to its own limit (no grid export limit).", pv.label());
    // A copy: settling the note removes it. A refused restore keeps it, and
    // the ledger tries it again.
    release(switch_first(*own));
  }
}

void PVController::apply(const Limit& limit, double value) {
  if (const ReleaseNote* own = context.ledger().find(device().nymea_thing_id, limit.enabled_state)) {
    note_forced(switch_first(*own));  // kept as it is; a restore still refused ends here
  } else {
    // The inverter's own limit: the switch as it was first, then the value,
    // so that a value given back to a limit that was off never acts while the
    // switch is still on (an own limit off at 0 W would stop the inverter).
    note_forced(release_note(limit.enabled_state, {{limit.enabled_state, limit.enabled_type_id, limit.enabled},
                                                   {limit.value_state, limit.value_type_id, limit.value}}));
    log().info("Noted in the house memory the own limit of PV {} before limiting it: {} {} W", device().label(),
               limit.enabled ? "on" : "off", pyfmt::py_repr(limit.value));
  }
  // By what is known: a value or a switch whose reading is broken and that
  // the daemon has not written is written (setting the value switches the
  // limit on first where needed).
  if (!device().known_at(limit.value_state, value)) {
    limit.set_value(value);
  } else if (!device().known_at(limit.enabled_state, true)) {
    limit.set_enabled(true);
  }
}

ControllerKind pv_controller_class() { return controller_class<PVController, PV>("PVController"); }

}  // namespace solvane

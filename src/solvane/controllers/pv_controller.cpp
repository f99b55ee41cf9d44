#include "solvane/controllers/pv_controller.hpp"

#include <fmt/ranges.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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

// A production limit walks a little every cycle: its writes are not kept in
// the house memory, which is written only when something lasting changes.
PVController::PVController(PV& device, ControllerContext& context)
    : ControllerFor<PV>(device, context), owner_changes_({"powerLimitProducer"}) {}

// One of the inverter's two limits: its switch and its value, the type ids
// they are written by, and its setters. Setting the value switches the limit
// on first when it is off and the value is 0 or more.
struct PVController::Limit {
  const char* enabled_state;
  const char* value_state;
  std::string enabled_type_id;
  std::string value_type_id;
  std::function<void(double)> set_value;
  std::function<void(bool)> set_enabled;
};

namespace {

// The type id a state the inverter lists is written by; none when it lacks
// the state. The thing class's, whatever value came.
std::optional<std::string> type_id(const PV& pv, const char* state) {
  const StateTarget* target = pv.writable(state);
  return target != nullptr ? std::optional(target->stateTypeId) : std::nullopt;
}

}  // namespace

std::optional<PVController::Limit> PVController::limit_of_interfaces() {
  PV& pv = device();
  std::optional<Limit> limit;
  const char* missing = nullptr;
  const auto limit_of = [&](const char* enabled_state, const char* value_state, std::function<void(double)> set_value,
                            std::function<void(bool)> set_enabled) {
    const auto enabled_type_id = type_id(pv, enabled_state);
    const auto value_type_id = type_id(pv, value_state);
    missing = !enabled_type_id ? enabled_state : !value_type_id ? value_state : nullptr;
    if (!missing) {
      limit = Limit{enabled_state,         value_state, *enabled_type_id, *value_type_id, std::move(set_value),
                    std::move(set_enabled)};
    }
  };
  if (pv.has_interface(kExport)) {
    limit_of("enableExportLimit", "exportLimit", [&pv](double value) { pv.set_export_limit(value); },
             [&pv](bool on) { pv.set_enable_pv_limit(on); });
  } else if (pv.has_interface(kProducer)) {
    limit_of("activateLpp", "powerLimitProducer", [&pv](double value) { pv.set_max_production_power(value); },
             [&pv](bool on) { pv.enable_power_limit_producer(on); });
  }
  if (missing) {
    report_missing_state(log(), missing_state_reported_, "PV " + pv.nymea_thing_id, missing,
                         "its production limit cannot be applied");
  }
  return limit;
}

void PVController::update() {
  PV& pv = device();
  const std::optional<double>& lpp = pv.lpp_pv_limit;
  // No reading at all yet: nothing to write its limit by.
  if (!pv.reading_came()) return;
  const std::optional<Limit> limit = limit_of_interfaces();
  if (!limit) return;
  const ReleaseNote* own = context.ledger().find(pv.nymea_thing_id, limit->enabled_state);
  if (own == nullptr) {
    // Its own limit while no production limit holds it.
    if (const auto on = pv.last_read_as<bool>(limit->enabled_state)) read_on_ = on;
    if (const auto value = pv.last_read_as<double>(limit->value_state)) read_value_ = value;
  }
  if (lpp) {
    if (pv.has_interface(kExport)) {
      log().debug("PV is limited to {} W.", pyfmt::py_repr(*lpp));
    } else {
      log().debug("PV {} is limited to {} W.", pv.nymea_thing_id, pyfmt::py_repr(*lpp));
    }
    // An export limit bounds what the house feeds in, not what the inverter makes.
    log_decision("limited", "PV {}: {} limited, now to {:.0f} W (grid export limit).", pv.label(),
                 pv.has_interface(kExport) ? "feed-in" : "production", *lpp);
    apply(*limit, *lpp);
  } else if (own != nullptr) {
    log_decision("own", "PV {}: back to its own limit (no grid export limit).", pv.label());
    // A copy: settling the note removes it. A refused restore keeps it, and
    // the ledger tries it again.
    const ReleaseNote back = own_limit(*limit, *own);
    if (!kept_told_) tell_kept(*limit, back);
    release(back);
  }
}

void PVController::note_owner_changes() {
  if (!device().reading_came()) return;
  const std::optional<Limit> limit = limit_of_interfaces();
  if (!limit) return;
  if (const ReleaseNote* own = context.ledger().find(device().nymea_thing_id, limit->enabled_state)) {
    own_limit(*limit, *own);
  }
}

namespace {

// "on 3000.0 W", "off", "enableExportLimit never read"; what a note of the own
// limit holds of it.
std::string own_limit_text(const char* enabled_state, std::optional<bool> on, std::optional<double> value) {
  if (!on) return fmt::format("{} never read", enabled_state);
  if (!value) return *on ? "on" : "off";
  return fmt::format("{} {} W", *on ? "on" : "off", pyfmt::py_repr(*value));
}

}  // namespace

ReleaseNote PVController::own_limit(const Limit& limit, const ReleaseNote& noted) {
  ReleaseNote own = switch_first(noted);
  const auto has_switch = [&] {
    return std::any_of(own.release.begin(), own.release.end(),
                       [&](const ReleaseWrite& w) { return w.state == limit.enabled_state; });
  };
  // A value without its switch (an earlier version noted one) would mix the
  // limit's switch with the owner's value.
  if (!has_switch()) own.release.clear();
  const bool changed = owner_changes_.take(own, device(), context.clock().monotonic());
  if (changed && !device().last_read(limit.enabled_state)) {
    // The owner's value, but its switch reads no value: the switch noted
    // may not be the owner's, and on with the owner's value (0 W, say) is a
    // limit nobody set. Nothing of it is given back.
    own.release.clear();
    log().info("PV {}: its owner changed its own limit while the production limit holds, but {} reads no value; "
               "noted in the house memory as unknown, so none of it is given back when the limit ends.",
               device().label(), limit.enabled_state);
  } else if (changed) {
    std::optional<bool> on;
    std::optional<double> value;
    for (const ReleaseWrite& write : own.release) {
      if (write.state == limit.enabled_state && write.value.is_boolean()) on = write.value.get<bool>();
      if (write.state == limit.value_state && write.value.is_number()) value = write.value.get<double>();
    }
    log().info("PV {}: its owner changed its own limit while the production limit holds; noted in the house memory "
               "as {}, which it gets back when the limit ends.",
               device().label(), own_limit_text(limit.enabled_state, on, value));
  }
  // Noted before it is given back: a refused give-back is tried again as it is now.
  if (own != noted) note_forced(own);
  return own;
}

void PVController::apply(const Limit& limit, double value) {
  PV& pv = device();
  kept_told_ = false;
  ReleaseNote note;
  if (const ReleaseNote* own = context.ledger().find(pv.nymea_thing_id, limit.enabled_state)) {
    // Kept, with what its owner changed; a restore still refused ends here.
    note = own_limit(limit, *own);
  } else {
    // The inverter's own limit as it was last read (or written), the switch
    // first, then the value, so that a value given back to a limit that was
    // off never acts while the switch is still on (an own limit off at 0 W
    // would stop the inverter). What never came is not noted: nothing is
    // given back for it, nor for a value whose switch never came.
    std::optional<bool> on = pv.known_as<bool>(limit.enabled_state);
    std::optional<double> own_value = pv.known_as<double>(limit.value_state);
    if (!on) on = read_on_;
    if (!own_value) own_value = read_value_;
    std::vector<ReleaseWrite> release;
    if (on) {
      release.push_back({limit.enabled_state, limit.enabled_type_id, *on});
      if (own_value) release.push_back({limit.value_state, limit.value_type_id, *own_value});
    }
    owner_changes_.forget_reads();
    note = release_note(limit.enabled_state, std::move(release));
    log().info("Noted in the house memory the own limit of PV {} before limiting it: {}{}", pv.label(),
               own_limit_text(limit.enabled_state, on, own_value),
               !on ? ", so none of it is given back"
               : own_value ? ""
                           : fmt::format(", {} never read", limit.value_state));
  }
  // What the limit holds the inverter at, written now or shown already: a
  // reading of it is no owner's change, in this run or the next.
  const double now = context.clock().monotonic();
  owner_changes_.wrote(note, limit.value_state, value, now);
  owner_changes_.wrote(note, limit.enabled_state, 1, now);
  note_forced(std::move(note));
  // By what is known: a value or a switch whose reading is broken and that
  // the daemon has not written is written (setting the value switches the
  // limit on first where needed).
  if (!pv.known_at(limit.value_state, value)) {
    limit.set_value(value);
  } else if (!pv.known_at(limit.enabled_state, true)) {
    limit.set_enabled(true);
  }
}

void PVController::tell_kept(const Limit& limit, const ReleaseNote& own) {
  kept_told_ = true;
  const auto noted = [&](const char* state) {
    return std::any_of(own.release.begin(), own.release.end(), [&](const ReleaseWrite& w) { return w.state == state; });
  };
  // What the production limit left that no own value replaces.
  std::vector<std::string> kept;
  if (!noted(limit.enabled_state)) {
    const auto on = device().known_as<bool>(limit.enabled_state);
    kept.push_back(on ? fmt::format("{} {}", limit.enabled_state, *on ? "on" : "off") : limit.enabled_state);
  }
  if (!noted(limit.value_state)) {
    const auto value = device().known_as<double>(limit.value_state);
    kept.push_back(value ? fmt::format("{} {} W", limit.value_state, pyfmt::py_repr(*value)) : limit.value_state);
  }
  if (kept.empty()) return;
  log().warning("PV {} keeps {} as the production limit left it: its own {} was never read, so there is nothing to "
                "give back.",
                device().label(), fmt::join(kept, " and "), noted(limit.enabled_state) ? "value" : limit.enabled_state);
}

ControllerKind pv_controller_class() { return controller_class<PVController, PV>("PVController"); }

}  // namespace solvane

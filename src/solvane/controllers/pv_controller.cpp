#include "solvane/controllers/pv_controller.hpp"

#include <functional>
#include <map>

#include <nlohmann/json.hpp>

#include "solvane/controllers/missing_state.hpp"
#include "solvane/foundation/errors.hpp"
#include "solvane/foundation/pyfmt.hpp"
#include "solvane/foundation/safe_file.hpp"
#include "solvane/nymea/ws_nymea_client.hpp"

namespace solvane {

namespace {

constexpr const char* kExport = "limitgridexport";
constexpr const char* kProducer = "limitableproducer";

using Notes = std::map<std::string, PvOwnLimit>;

Notes load_notes(const std::string& path) {
  Notes notes;
  const auto content = read_trusted_file(path);
  if (!content) return notes;
  const auto json = nlohmann::json::parse(*content, nullptr, false);
  if (!json.is_object()) throw SolvaneError(path + " is not a JSON object");
  for (const auto& [thing_id, entry] : json.items()) {
    if (!entry.is_object() || !entry.value("interface", nlohmann::json()).is_string() ||
        !entry.value("enabled", nlohmann::json()).is_boolean() || !entry.value("value", nlohmann::json()).is_number()) {
      throw SolvaneError(path + ": the note of " + thing_id + " is malformed");
    }
    notes[thing_id] = PvOwnLimit{entry["interface"].get<std::string>(), entry["enabled"].get<bool>(),
                               entry["value"].get<double>()};
  }
  return notes;
}

void save_notes(const std::string& path, const Notes& notes) {
  nlohmann::json json = nlohmann::json::object();
  for (const auto& [thing_id, own] : notes) {
    json[thing_id] = {{"interface", own.interface}, {"enabled", own.enabled}, {"value", own.value}};
  }
  const auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) ensure_private_dir(path.substr(0, slash));
  write_file_atomic(path, json.dump(2) + "\n");
}

// The notes to change: a file that cannot be read is replaced.
Notes notes_to_change(const std::string& path) {
  try {
    return load_notes(path);
  } catch (const SolvaneError&) {
    return {};
  }
}

}  // namespace

PvOwnLimitStore::PvOwnLimitStore(std::string path) : path_(std::move(path)) {}

std::optional<PvOwnLimit> PvOwnLimitStore::get(const std::string& thing_id) const {
  const Notes notes = load_notes(path_);
  const auto found = notes.find(thing_id);
  if (found == notes.end()) return std::nullopt;
  return found->second;
}

void PvOwnLimitStore::put(const std::string& thing_id, const PvOwnLimit& own) {
  Notes notes = notes_to_change(path_);
  notes[thing_id] = own;
  save_notes(path_, notes);
}

void PvOwnLimitStore::erase(const std::string& thing_id) {
  Notes notes = notes_to_change(path_);
  if (notes.erase(thing_id) == 0) return;
  save_notes(path_, notes);
}

std::string PvOwnLimitStore::path_in(const std::string& state_dir) { return state_dir + "/pv-own-limits.json"; }

std::string PvOwnLimitStore::default_state_dir() {
  const std::string pins = WsNymeaClient::default_pin_file();
  return pins.substr(0, pins.rfind('/'));
}

PVController::PVController(PV& device, ControllerContext& context, std::string state_dir)
    : ControllerFor<PV>(device, context),
      store_(PvOwnLimitStore::path_in(state_dir.empty() ? PvOwnLimitStore::default_state_dir() : state_dir)) {
  try {
    own_limit_ = store_.get(device.nymea_thing_id);
  } catch (const SolvaneError& e) {
    log().error("Cannot read the noted own limit of PV {}: {}", device.nymea_thing_id, e.what());
  }
}

// One of the inverter's two limits as the last poll shows it, and its setters.
// Setting the value switches the limit on first when it is off and the value
// is 0 or more.
struct PVController::Limit {
  const char* interface;
  bool enabled;
  double value;
  std::function<void(double)> set_value;
  std::function<void(bool)> set_enabled;
  const char* enabled_state;
  std::string value_type_id;
  std::string enabled_type_id;
};

void PVController::update() {
  PV& pv = device();
  const std::optional<double>& lpp = pv.lpp_pv_limit;
  const PVStates& s = pv.states();
  std::optional<Limit> limit;
  const char* missing = nullptr;
  if (pv.has_interface(kExport)) {
    missing = !s.enableExportLimit ? "enableExportLimit" : !s.exportLimit ? "exportLimit" : nullptr;
    if (!missing) {
      limit = Limit{kExport, s.enableExportLimit->value, s.exportLimit->value,
                    [&pv](double value) { pv.set_export_limit(value); },
                    [&pv](bool on) { pv.set_enable_pv_limit(on); },
                    "enableExportLimit", s.exportLimit->stateTypeId, s.enableExportLimit->stateTypeId};
      if (lpp) log().debug("PV is limited to {} W.", pyfmt::py_repr(*lpp));
    }
  } else if (pv.has_interface(kProducer)) {
    missing = !s.activateLpp ? "activateLpp" : !s.powerLimitProducer ? "powerLimitProducer" : nullptr;
    if (!missing) {
      limit = Limit{kProducer, s.activateLpp->value, s.powerLimitProducer->value,
                    [&pv](double value) { pv.set_max_production_power(value); },
                    [&pv](bool on) { pv.enable_power_limit_producer(on); },
                    "activateLpp", s.powerLimitProducer->stateTypeId, s.activateLpp->stateTypeId};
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
  } else if (own_limit_ && own_limit_->interface == limit->interface) {
    log_decision("own", "PV {}: back to its own limit (no grid export limit).", pv.label());
    restore(*limit, *own_limit_);
  }
}

void PVController::apply(const Limit& limit, double value) {
  if (!own_limit_) note_own_limit(limit);
  note_forced(limit.enabled_state,
              {{limit.value_type_id, own_limit_->value}, {limit.enabled_type_id, own_limit_->enabled}});
  if (limit.value != value) {
    limit.set_value(value);
  } else if (!limit.enabled) {
    limit.set_enabled(true);
  }
}

void PVController::restore(const Limit& limit, const PvOwnLimit& own) {
  // A refused restore keeps the own limit: the next cycle restores it again.
  const bool restored = release_noted(limit.enabled_state, [&] {
    bool enabled = limit.enabled;
    if (limit.value != own.value) {
      limit.set_value(own.value);
      enabled = enabled || own.value >= 0;
    }
    if (enabled != own.enabled) limit.set_enabled(own.enabled);
  });
  if (restored) forget_own_limit();
}

void PVController::note_own_limit(const Limit& limit) {
  own_limit_ = PvOwnLimit{limit.interface, limit.enabled, limit.value};
  log().info("Noted the own limit of PV {} before limiting it: {} {} W", device().nymea_thing_id,
             limit.enabled ? "on" : "off", pyfmt::py_repr(limit.value));
  try {
    store_.put(device().nymea_thing_id, *own_limit_);
  } catch (const SolvaneError& e) {
    log().error("Cannot keep the own limit of PV {} in {}: {}", device().nymea_thing_id, store_.path(), e.what());
  }
}

void PVController::forget_own_limit() {
  own_limit_.reset();
  try {
    store_.erase(device().nymea_thing_id);
  } catch (const SolvaneError& e) {
    log().error("Cannot remove the own limit of PV {} from {}: {}", device().nymea_thing_id, store_.path(),
                e.what());
  }
}

ControllerKind pv_controller_class(std::string state_dir) {
  return controller_class<PVController, PV>("PVController", std::move(state_dir));
}

}  // namespace solvane

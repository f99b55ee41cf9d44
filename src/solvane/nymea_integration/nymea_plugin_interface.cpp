// The configuration handler's construction, its update pass, the readers of
// use cases, root meter, phase limit and grid support, and the typed readers
// of heat-pump and switch configurations.
#include "solvane/nymea_integration/nymea_plugin_interface.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "solvane/foundation/clock.hpp"
#include "solvane/foundation/hems_use_case.hpp"
#include "solvane/nymea/nymea_client.hpp"
#include "solvane/nymea_integration/nymea_plugin_interface_internal.hpp"
#include "solvane/foundation/pyfmt.hpp"

namespace solvane {

namespace plugin_internal {

logging::Logger& log() { return logging::get_logger("solvane.nymea_plugin_interface"); }
// Created at load time, so that --list-log-filters names it.
[[maybe_unused]] logging::Logger& nymea_plugin_interface_log = log();

// The result refers into `reply`, so the caller must keep the reply alive while using it. A key
// that is present with a JSON null counts as found and is returned as null.
const nlohmann::ordered_json& member(const nlohmann::ordered_json& reply, const char* key, const char* operation) {
  if (reply.is_object()) {
    auto it = reply.find(key);
    if (it != reply.end()) return *it;
  }
  throw LookupError(std::string("nymea's reply to ") + operation + " has no '" + key + "'");
}

// Going through member() first keeps two failures apart: an absent key is a LookupError, while a
// null or any other non-array value under the key is a TypeError.
const nlohmann::ordered_json& list_member(const nlohmann::ordered_json& reply, const char* key,
                                          const char* operation) {
  const auto& list = member(reply, key, operation);
  if (!list.is_array()) {
    throw TypeError(std::string("nymea's reply to ") + operation + ": '" + key + "' is not a list");
  }
  return list;
}

}  // namespace plugin_internal

using plugin_internal::list_member;
using plugin_internal::log;
using plugin_internal::member;

std::string quote_thing_id(const std::string& thing_id) { return pyfmt::py_repr(thing_id); }

// The kind is compared as well as the content, so equal JSON reported under two kinds counts as
// two entries.
bool ReportedEntries::holds(const std::vector<Seen>& seen, std::string_view kind,
                            const nlohmann::ordered_json& entry) {
  return std::any_of(seen.begin(), seen.end(),
                     [&](const Seen& s) { return s.kind == kind && json_deep_equal(s.entry, entry); });
}

// The entry is remembered even when the previous pass already held it. A faulty entry seen in
// passes 1, 2 and 3 gives true, false, false; were it not stored again in pass 2, pass 3 would
// report it anew. A duplicate within one pass stops at the first check.
bool ReportedEntries::first_report(std::string_view kind, const nlohmann::ordered_json& entry) {
  if (holds(current_, kind, entry)) return false;
  current_.push_back({std::string(kind), entry});
  return !holds(previous_, kind, entry);
}

void ReportedEntries::end_pass() {
  previous_ = std::move(current_);
  current_.clear();
}

bool compare_config_elements(const nlohmann::ordered_json& old_config, const nlohmann::ordered_json& new_config) {
  // The parameter is taken by value, so the erase works on a copy and leaves the caller's object
  // whole.
  auto without_stamp = [](nlohmann::ordered_json config) {
    if (config.is_object()) config.erase("lastChanged");
    return config;
  };
  return json_deep_equal(without_stamp(old_config), without_stamp(new_config));
}

TarvellEnergyConfigHandler::TarvellEnergyConfigHandler(NymeaClient& nycli, const Clock& clock)
    : nycli_(&nycli), clock_(&clock) {
  signals::pv_surplus_priolist_updated().connect(priolist_updated_receiver(), /*replay_last=*/false);
  update_all();
}

// The constructor connects and cleanup() disconnects with a receiver built here from the same
// object, method and life token; both must keep naming the same one.
Receiver TarvellEnergyConfigHandler::priolist_updated_receiver() {
  return Receiver(this, &TarvellEnergyConfigHandler::_on_pv_surplus_priolist_updated, life_);
}

// The use cases come first because they decide which of the readers below run. An exception leaves
// the areas already read updated and the later ones as they were. It also skips end_pass(), so
// entries logged in the broken-off pass stay remembered and are not logged again by the next one.
void TarvellEnergyConfigHandler::update_all() {
  update_use_cases();
  update_root_meter();
  // For a use case that is not enabled, the pass skips the reader altogether: its cached
  // configurations stay and no removal is announced.
  if (is_enabled(HemsUseCase::Charging, use_cases_)) {
    update_charging_config();
    update_charging_optimization_config();
  }
  if (is_enabled(HemsUseCase::Heating, use_cases_)) update_heating_configs();
  if (is_enabled(HemsUseCase::Switch, use_cases_)) update_switch_configs();
  if (is_enabled(HemsUseCase::HeatingRod, use_cases_)) update_heating_rod_config();
  if (is_enabled(HemsUseCase::DynamicEPricing, use_cases_)) update_dyn_e_pricing_config();
  update_pv_config();
  update_battery_config();
  update_phase_limit();
  update_grid_support();
  update_ems_config();
  update_dev_config_pv_surplus();
  first_update_done_ = true;
  reported_.end_pass();
}

// The list is built aside, so a value that is not a text throws before the cached list or its
// stamp is touched.
void TarvellEnergyConfigHandler::update_use_cases() {
  const auto reply = nycli_->get_hems_use_cases();
  const auto& list = list_member(reply, "availableUseCases", "get_hems_use_cases");
  std::vector<std::string> use_cases;
  for (const auto& use_case : list) {
    if (!use_case.is_string()) throw TypeError("nymea's use-case list holds a value that is not a text");
    use_cases.push_back(use_case.get<std::string>());
  }
  // Vector comparison respects order, so the same use cases in another order count as a change and
  // set the stamp.
  if (use_cases != use_cases_) {
    use_cases_ = std::move(use_cases);
    use_cases_last_changed = clock_->now();
  }
}

// A reply that is no object, lacks the key or holds null clears the stored id. Only a value of
// another type throws, and then the old id stays.
void TarvellEnergyConfigHandler::update_root_meter() {
  const auto reply = nycli_->get_root_meter();
  std::optional<std::string> root_meter;
  if (reply.is_object()) {
    auto it = reply.find("rootMeterThingId");
    if (it != reply.end() && !it->is_null()) {
      if (!it->is_string()) throw TypeError("nymea's 'rootMeterThingId' is not a text");
      root_meter = it->get<std::string>();
    }
  }
  root_meter_id_ = std::move(root_meter);
}

void TarvellEnergyConfigHandler::update_phase_limit() {
  const auto reply = nycli_->get_phase_limit();
  // An absent key and a reply that is no object both end up as JSON null.
  phase_limit_ = reply.is_object() ? reply.value("housholdPhaseLimit", nlohmann::ordered_json()) : nullptr;
}

void TarvellEnergyConfigHandler::update_grid_support() { grid_support_thing_id_ = nycli_->get_grid_support_thing_id(); }

void TarvellEnergyConfigHandler::report(std::string_view kind, const std::optional<std::string>& thing_id,
                                        const nlohmann::ordered_json& entry, const std::vector<MemberIssue>& issues) {
  // The empty check must come first: first_report() stores what it is asked about, and entries
  // without issues need not be remembered. One call decides for all issues of the entry, so they
  // are logged together or not at all.
  if (issues.empty() || !reported_.first_report(kind, entry)) return;
  const std::string where = thing_id ? fmt::format("{} for thing {}", kind, quote_thing_id(*thing_id)) : std::string(kind);
  for (const auto& issue : issues) {
    if (issue.outcome == MemberIssue::Outcome::Ignored) {
      log().debug("{}: {}", where, describe(issue));
    } else {
      log().warning("{}: {}", where, describe(issue));
    }
  }
}

std::optional<std::string> TarvellEnergyConfigHandler::entry_thing_id(std::string_view kind,
                                                                      const nlohmann::ordered_json& entry,
                                                                      const char* id_key) {
  if (auto issue = thing_id_issue(entry, id_key)) {
    report(kind, std::nullopt, entry, {*issue});
    return std::nullopt;
  }
  // Indexing a const JSON object with an absent key is undefined in nlohmann, so this line relies
  // on the check above having returned early.
  return entry[id_key].get<std::string>();
}

// Each result points into `list`, which must therefore outlive the returned vector. Two entries
// with the same thing id both appear; merging them is left to the caller.
template <typename R>
std::vector<TarvellEnergyConfigHandler::Readable<R>> TarvellEnergyConfigHandler::readable_entries(
    const nlohmann::ordered_json& list, const char* id_key, const char* missing_id_note) {
  const std::string_view kind = record_type_name<R>();
  std::vector<Readable<R>> readable;
  for (const auto& entry : list) {
    auto thing_id = entry_thing_id(kind, entry, id_key);
    if (!thing_id) {
      if (missing_id_note) log().debug("{}", missing_id_note);
      continue;
    }
    auto read = read_record<R>(entry);
    // Issues are reported whether or not a record came out, and before the next line moves the
    // thing id away.
    report(kind, thing_id, entry, read.issues);
    if (read.record) readable.push_back({std::move(*thing_id), &entry, std::move(*read.record)});
  }
  return readable;
}

// The template's body is in this .cpp, so a kind used from another source file needs its
// instantiation here or linking fails. The heating and switch kinds are instantiated through
// update_typed_configs() below.
template std::vector<TarvellEnergyConfigHandler::Readable<HeatingRodConfiguration>>
TarvellEnergyConfigHandler::readable_entries<HeatingRodConfiguration>(const nlohmann::ordered_json&, const char*, const char*);
template std::vector<TarvellEnergyConfigHandler::Readable<ChargingConfiguration>>
TarvellEnergyConfigHandler::readable_entries<ChargingConfiguration>(const nlohmann::ordered_json&, const char*, const char*);
template std::vector<TarvellEnergyConfigHandler::Readable<ChargingOptimizationConfiguration>>
TarvellEnergyConfigHandler::readable_entries<ChargingOptimizationConfiguration>(const nlohmann::ordered_json&, const char*, const char*);
template std::vector<TarvellEnergyConfigHandler::Readable<BatteryConfiguration>>
TarvellEnergyConfigHandler::readable_entries<BatteryConfiguration>(const nlohmann::ordered_json&, const char*, const char*);

template <typename R>
void TarvellEnergyConfigHandler::update_typed_configs(const TypedKind<R>& kind) {
  const auto reply = (nycli_->*kind.read)();
  const auto& list = list_member(reply, kind.list_key, kind.operation);
  ThingMap<R> configs;
  log().debug("Found number of {} configs: {}", kind.label, list.size());
  // If an id occurs twice, the later record wins but keeps the first one's position.
  for (auto& entry : readable_entries<R>(list, kind.id_key)) configs.put(entry.thing_id, std::move(entry.record));
  ThingMap<R>& stored = this->*kind.map;
  // Map equality ignores order, so a mere reordering by nymea leaves the stored order and the
  // stamp alone.
  if (configs == stored) return;
  // Receivers run before the new map is stored, so they still read the old one from this handler.
  // If one throws, map and stamp stay unchanged and the next pass finds the same difference again.
  // An entry that no longer gives a record counts as removed: with A and B stored and B now
  // refused, `device_removed` carries B.
  _check_for_changed_devices(stored, configs);
  stored = std::move(configs);
  this->*kind.stamp = clock_->now();
}

void TarvellEnergyConfigHandler::update_heating_configs() {
  static const TypedKind<HeatingConfiguration> kind{
      &NymeaClient::get_heating_configs, "get_heating_configs", "heatingConfigurations", "heatPumpThingId",
      "heating", &TarvellEnergyConfigHandler::heating_configs_, &TarvellEnergyConfigHandler::heating_last_changed};
  update_typed_configs(kind);
}

void TarvellEnergyConfigHandler::update_switch_configs() {
  // Reading the record turns the "optimizationMode" text into its member; an
  // unknown text leaves the switch uncontrolled (the default).
  static const TypedKind<SwitchConfiguration> kind{
      &NymeaClient::get_switch_configs, "get_switch_configs", "switchConfigurations", "switchThingId", "switch",
      &TarvellEnergyConfigHandler::switch_configs_, &TarvellEnergyConfigHandler::switch_last_changed};
  update_typed_configs(kind);
}

// When only fields of known devices changed, both lists are empty and nothing is sent. A receiver
// that throws on the removals keeps the additions from being sent in this call.
void TarvellEnergyConfigHandler::send_device_changes(const std::vector<std::string>& removed,
                                                     const std::vector<std::string>& added) {
  if (!removed.empty()) signals::device_removed().send(this, removed);
  if (!added.empty()) signals::device_added().send(this, added);
}

// The cached configurations are left in place and stay readable through the getters.
void TarvellEnergyConfigHandler::cleanup() {
  system_initialized_ = false;
  signals::pv_surplus_priolist_updated().disconnect(priolist_updated_receiver());
}

}  // namespace solvane

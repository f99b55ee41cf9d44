/*
 * Answers nymea operations from in-memory tables, so code under test runs without a server. A call
 * first passes enter(), which logs it, runs the test's hook and throws an injected failure if one
 * is due; only then is a reply looked up or a write applied. A reply in replies_ takes precedence
 * over the tables, and configuration writes are stored there under the matching get's name, which
 * is how a later get sees them. States are found by name through the thing's class, so the class's
 * state types and the thing must be added before set_state(), remove_state() or state() is used.
 */
#include "fake_nymea_client.hpp"

#include <algorithm>
#include <stdexcept>

#include "solvane/foundation/errors.hpp"

namespace solvane::testing {

namespace {

using Json = NymeaClient::Json;

Json hello_params() {
  return Json{{"server", "nymea"},
              {"name", "fake nymea"},
              {"version", "1.10.0"},
              {"uuid", "{00000000-0000-0000-0000-000000000001}"},
              {"protocol version", "9.0"},
              {"initialSetupRequired", false},
              {"authenticationRequired", false},
              {"pushButtonAuthAvailable", false}};
}

// Starts from an explicit array so that an empty id list gives [] and not the null of a default
// Json.
Json id_list(const std::vector<std::string>& ids) {
  Json list = Json::array();
  for (const auto& id : ids) list.push_back(id);
  return list;
}

}  // namespace

FakeNymeaClient::FakeNymeaClient() = default;

// ---- tables ----

void FakeNymeaClient::add_thing_class(const std::string& class_id, const std::vector<std::string>& interfaces,
                                      Json state_types) {
  // The record copies state_types, so the move into state_types_ has to come after it. The two
  // copies then live apart: set_state_types() changes what read_state_types() and the lookup by
  // name see, not the stateTypes in this record.
  thing_classes_[class_id] = Json{{"id", class_id},
                                  {"name", class_id},
                                  {"displayName", class_id},
                                  {"interfaces", id_list(interfaces)},
                                  {"stateTypes", state_types},
                                  {"actionTypes", Json::array()}};
  state_types_[class_id] = std::move(state_types);
}

// The table is keyed by id, so the list [{"id": "c1"}] becomes {"c1": {"id": "c1"}}. A list record
// without "id" makes at() throw, and of two records with one id the later stays. state_types_ is
// left as it was.
void FakeNymeaClient::set_thing_classes(Json classes) {
  thing_classes_ = Json::object();
  if (classes.is_array()) {
    for (auto& record : classes) thing_classes_[record.at("id").get<std::string>()] = record;
  } else {
    thing_classes_ = std::move(classes);
  }
}

void FakeNymeaClient::set_state_types(const std::string& class_id, Json state_types) {
  state_types_[class_id] = std::move(state_types);
}

void FakeNymeaClient::add_thing(const std::string& thing_id, const std::string& class_id,
                                const std::string& name) {
  remove_thing(thing_id);
  things_.push_back(Json{{"id", thing_id},
                         {"thingClassId", class_id},
                         {"name", name.empty() ? thing_id : name},
                         {"params", Json::array()},
                         {"states", Json::array()},
                         {"setupStatus", "ThingSetupStatusComplete"}});
  // try_emplace keeps values the id already has, so adding a thing again moves it to the end of
  // the list without losing its states. For a new id, the empty list lets read_state_vals() answer
  // instead of reporting an unknown thing.
  state_values_.try_emplace(thing_id, Json::array());
}

// Takes out the first match in things_ only; the thing's entry in state_values_ stays, and
// read_state_vals() still hands it.
void FakeNymeaClient::remove_thing(const std::string& thing_id) {
  auto& list = things_;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if ((*it).value("id", "") == thing_id) {
      list.erase(it);
      break;
    }
  }
}

void FakeNymeaClient::set_things(Json things) { things_ = std::move(things); }

void FakeNymeaClient::set_state_values(const std::string& thing_id, Json values) {
  state_values_[thing_id] = std::move(values);
}

void FakeNymeaClient::set_state_value(const std::string& thing_id, const std::string& state_type_id,
                                      Json value) {
  auto& values = state_values_[thing_id];
  if (!values.is_array()) values = Json::array();
  for (auto& entry : values) {
    if (entry.value("stateTypeId", "") == state_type_id) {
      // Only "value" changes, so the bounds stored by the longer set_state() survive later writes,
      // including those of actions.
      entry["value"] = std::move(value);
      return;
    }
  }
  values.push_back(Json{{"stateTypeId", state_type_id}, {"value", std::move(value)}, {"filter", "StateValueFilterNone"}});
}

void FakeNymeaClient::set_state(const std::string& thing_id, const std::string& state_name, Json value) {
  set_state_value(thing_id, state_type_id_by_name(thing_id, state_name), std::move(value));
}

void FakeNymeaClient::set_state(const std::string& thing_id, const std::string& state_name, Json value,
                                Json min_value, Json max_value) {
  const auto id = state_type_id_by_name(thing_id, state_name);
  // Comes first because it appends the entry when missing, and the loop needs one to put the
  // bounds on. Value 200 with bounds 0 and 500 ends as value 200, minValue 0, maxValue 500.
  set_state_value(thing_id, id, std::move(value));
  for (auto& entry : state_values_[thing_id]) {
    if (entry.value("stateTypeId", "") != id) continue;
    entry["minValue"] = std::move(min_value);
    entry["maxValue"] = std::move(max_value);
  }
}

void FakeNymeaClient::remove_state(const std::string& thing_id, const std::string& state_name) {
  const auto id = state_type_id_by_name(thing_id, state_name);
  auto& values = state_values_[thing_id];
  Json kept = Json::array();
  for (const auto& entry : values) {
    if (entry.value("stateTypeId", "") != id) kept.push_back(entry);
  }
  values = std::move(kept);
}

// A state without an entry gives null, but a name the thing's class doesn't define throws, so a
// misspelt name isn't mistaken for an unset state.
Json FakeNymeaClient::state(const std::string& thing_id, const std::string& state_name) const {
  const auto id = state_type_id_by_name(thing_id, state_name);
  const auto found = state_values_.find(thing_id);
  if (found == state_values_.end()) return nullptr;
  for (const auto& entry : found->second) {
    if (entry.value("stateTypeId", "") == id) return entry.value("value", Json());
  }
  return nullptr;
}

// The reply isn't tied to arguments: one set for "read_state_vals" is handed for any thing id.
void FakeNymeaClient::set_reply(const std::string& operation, Json reply) {
  replies_[operation] = std::move(reply);
}

void FakeNymeaClient::set_use_cases(const std::vector<std::string>& use_cases) {
  set_reply("get_hems_use_cases", Json{{"availableUseCases", id_list(use_cases)}});
}

// Goes from the thing to its thingClassId, on to that class's list in state_types_, and returns
// the id of the first type with the name. An unknown thing, a class without state types and an
// unknown name all end at the throw.
std::string FakeNymeaClient::state_type_id_by_name(const std::string& thing_id,
                                                   const std::string& name) const {
  for (const auto& thing : things_) {
    if (thing.value("id", "") != thing_id) continue;
    const auto types = state_types_.find(thing.value("thingClassId", ""));
    if (types == state_types_.end()) break;
    for (const auto& type : types->second) {
      if (type.value("name", "") == name) return type.value("id", "");
    }
    break;
  }
  // A fixture mistake, not a nymea failure.
  throw std::logic_error("FakeNymeaClient: thing " + thing_id + " has no state type named " + name);
}

// ---- errors and records ----

void FakeNymeaClient::add_failure(std::string operation, std::size_t at_call, int remaining,
                                  std::exception_ptr error) {
  // Appended, so enter() tries failures in the order they were injected: two fail_next() for one
  // operation fail its next two calls, one each.
  failures_.push_back(Failure{std::move(operation), at_call, remaining, std::move(error)});
}

void FakeNymeaClient::enter(std::string method, Json args) {
  // Recorded before anything can throw, so calls_.size() is already this call's 1-based number
  // when the failures are checked.
  calls_.push_back(NymeaCall{std::move(method), std::move(args)});
  const NymeaCall& call = calls_.back();
  if (hook_) hook_(call);
  for (auto it = failures_.begin(); it != failures_.end(); ++it) {
    if (!it->operation.empty() && it->operation != call.method) continue;
    // With 3 calls recorded, fail_on_call(2) stores at_call 5: the fourth call is skipped here and
    // the fifth matches.
    if (it->at_call != 0 && it->at_call != calls_.size()) continue;
    // Copied out because the next line may erase the entry that holds it.
    const auto error = it->error;
    // A count of 1 drops to 0 and removes the entry; -1 fails the first test, so it is not
    // decremented and the failure stays.
    if (it->remaining > 0 && --it->remaining == 0) failures_.erase(it);
    std::rethrow_exception(error);
  }
}

std::vector<NymeaCall> FakeNymeaClient::calls_named(const std::string& operation) const {
  std::vector<NymeaCall> named;
  std::copy_if(calls_.begin(), calls_.end(), std::back_inserter(named),
               [&](const NymeaCall& call) { return call.method == operation; });
  return named;
}

std::vector<std::string> FakeNymeaClient::call_names() const {
  std::vector<std::string> names;
  for (const auto& call : calls_) names.push_back(call.method);
  return names;
}

// Tests for the key, not the value, so a reply set to null is handed as null and not replaced by
// the fallback.
Json FakeNymeaClient::reply_or(const std::string& operation, const Json& fallback) const {
  const auto found = replies_.find(operation);
  return found == replies_.end() ? fallback : found->second;
}

Json FakeNymeaClient::list_or(const std::string& operation, const Json& fallback) const {
  auto list = reply_or(operation, fallback);
  // The client hands the records of a list or raises: anything else is a fixture mistake.
  if (!list.is_array()) throw std::logic_error("FakeNymeaClient: the reply set for " + operation + " is not a list");
  return list;
}

// The default has the same shape that store_record() builds, so a reader finds the list under its
// key before and after the first write.
Json FakeNymeaClient::config_list(const std::string& operation, const char* key) {
  enter(operation);
  return reply_or(operation, Json{{key, Json::array()}});
}

// Edits the reply that reply_or() later finds, and leaves its other keys alone. A match replaces
// the whole record without merging fields: with "b1" stored, another "b1" takes its place and "b2"
// is appended.
void FakeNymeaClient::store_record(const std::string& get_operation, const char* list_key,
                                   const Json& record, const char* id_key) {
  auto& params = replies_[get_operation];
  if (!params.is_object()) params = Json::object();
  auto& list = params[list_key];
  if (!list.is_array()) list = Json::array();
  for (auto& entry : list) {
    // A null id_key means a configuration with a single record, so the first entry is replaced
    // whatever it holds. Otherwise both sides need the key; a record without it is appended.
    if (id_key == nullptr || (entry.contains(id_key) && record.contains(id_key) && entry[id_key] == record[id_key])) {
      entry = record;
      return;
    }
  }
  list.push_back(record);
}

// ---- NymeaClient ----

Json FakeNymeaClient::handshake() {
  enter("handshake");
  // hello_ is assigned only after enter() lets the call through, so an injected failure leaves its
  // former value.
  return hello_ = reply_or("handshake", hello_params());
}

Json FakeNymeaClient::get_thing_classes() {
  enter("get_thing_classes");
  return reply_or("get_thing_classes", thing_classes_);
}

void FakeNymeaClient::read_things(const RecordsTaker& take) {
  enter("read_things");
  const auto things = list_or("read_things", things_);
  take(JsonRecords(things).entries());
}

StateTypeIndex FakeNymeaClient::read_state_types(const std::string& thing_class_id) {
  enter("read_state_types", Json{{"thing_class_id", thing_class_id}});
  const auto found = state_types_.find(thing_class_id);
  return StateTypeIndex::of(list_or("read_state_types", found == state_types_.end() ? Json::array() : found->second));
}

void FakeNymeaClient::read_state_vals(const std::string& thing_id, const RecordsTaker& take) {
  enter("read_state_vals", Json{{"thing_id", thing_id}});
  const auto found = state_values_.find(thing_id);
  // A thing with an empty list is known and answers []. Only an id without an entry fails, and
  // only while no reply is set.
  if (found == state_values_.end() && !replies_.count("read_state_vals")) {
    // As the WebSocket client reports nymea's thingError.
    throw NymeaError("Integrations.GetStateValues of thing " + thing_id + " failed: ThingErrorThingNotFound");
  }
  // A copy: what `take` sets off may change the table.
  const auto values = list_or("read_state_vals", found == state_values_.end() ? Json::array() : found->second);
  take(JsonRecords(values).entries());
}

void FakeNymeaClient::execute_action(const std::string& thing_id, const std::string& state_type_id,
                                     const Json& value) {
  try_execute_action(thing_id, state_type_id, value);
}

std::optional<std::string> FakeNymeaClient::try_execute_action(const std::string& thing_id,
                                                               const std::string& state_type_id, const Json& value) {
  enter("execute_action", Json{{"thing_id", thing_id}, {"state_type_id", state_type_id}, {"value", value}});
  // The thing's own refusal is looked up before the one under "", so it wins when both are set.
  // Returning here skips the write below.
  for (const auto& key : {thing_id, std::string()}) {
    if (const auto refused = refused_actions_.find(key); refused != refused_actions_.end()) return refused->second;
  }
  // Without the count() check, set_state_value() would create an entry, and an action on an
  // unknown thing would make read_state_vals() start answering for it.
  if (apply_actions_ && state_values_.count(thing_id)) set_state_value(thing_id, state_type_id, value);
  return std::nullopt;
}

void FakeNymeaClient::refuse_actions(const std::string& thing_id, std::optional<std::string> thing_error) {
  if (thing_error) {
    refused_actions_[thing_id] = *thing_error;
  } else {
    // Lifts the refusal of this key only; one set under "" still applies to the thing.
    refused_actions_.erase(thing_id);
  }
}

Json FakeNymeaClient::get_thing_power_logs(const std::vector<std::string>& thing_ids, double from_,
                                           std::optional<double> to, const std::string& sample_rate) {
  enter("get_thing_power_logs", Json{{"thing_ids", id_list(thing_ids)},
                                     {"from_", from_},
                                     {"to", to ? Json(*to) : Json()},
                                     {"sample_rate", sample_rate}});
  return reply_or("get_thing_power_logs", Json::object());
}

Json FakeNymeaClient::get_root_meter() {
  enter("get_root_meter");
  return reply_or("get_root_meter", Json::object());
}

Json FakeNymeaClient::get_datasource_plugins() {
  enter("get_datasource_plugins");
  return reply_or("get_datasource_plugins", Json::object());
}

Json FakeNymeaClient::get_hems_use_cases() {
  enter("get_hems_use_cases");
  return reply_or("get_hems_use_cases", Json{{"availableUseCases", Json::array()}});
}

Json FakeNymeaClient::get_phase_limit() {
  enter("get_phase_limit");
  return reply_or("get_phase_limit", Json::object());
}

std::optional<std::string> FakeNymeaClient::get_grid_support_thing_id() {
  enter("get_grid_support_thing_id");
  const auto reply = reply_or("get_grid_support_thing_id", nullptr);
  if (reply.is_null()) return std::nullopt;
  return reply.get<std::string>();
}

Json FakeNymeaClient::get_dev_config_pv_surplus() {
  enter("get_dev_config_pv_surplus");
  return reply_or("get_dev_config_pv_surplus", Json{{"devConfigPvSurplus", Json::object()}});
}

Json FakeNymeaClient::get_ems_config() { return config_list("get_ems_config", "emsConfigurations"); }

Json FakeNymeaClient::get_charging_sessions() {
  enter("get_charging_sessions");
  // Unlike the config_list() gets, the default holds no list; the first set_charging_session()
  // adds "chargingSessionConfigurations".
  return reply_or("get_charging_sessions", Json::object());
}

Json FakeNymeaClient::get_heating_configs() { return config_list("get_heating_configs", "heatingConfigurations"); }
Json FakeNymeaClient::get_switch_configs() { return config_list("get_switch_configs", "switchConfigurations"); }
Json FakeNymeaClient::get_heating_rod_configs() {
  return config_list("get_heating_rod_configs", "heatingRodConfigurations");
}
Json FakeNymeaClient::get_charging_configs() { return config_list("get_charging_configs", "chargingConfigurations"); }
Json FakeNymeaClient::get_charging_optimization_configs() {
  return config_list("get_charging_optimization_configs", "chargingOptimizationConfigurations");
}
Json FakeNymeaClient::get_pv_configs() { return config_list("get_pv_configs", "pvConfigurations"); }
Json FakeNymeaClient::get_battery_configs() { return config_list("get_battery_configs", "batteryConfigurations"); }
Json FakeNymeaClient::get_dynamic_e_pricing_configs() {
  return config_list("get_dynamic_e_pricing_configs", "dynamicElectricPricingConfigurations");
}

namespace {
// nymea refuses a write whose params lack the record's key.
const Json& written_record(const Json& params, const char* key, const char* method) {
  // The key must be known to exist before the return, since indexing a const Json with a missing
  // key is undefined. The result refers into params and is valid only as long as that object.
  if (!params.is_object() || !params.contains(key) || !params[key].is_object()) {
    throw NymeaError(std::string(method) + " failed: the params need the object \"" + key + "\"");
  }
  return params[key];
}
}  // namespace

void FakeNymeaClient::set_ems_config(const Json& params) {
  // Runs before the params are checked, so a malformed write is recorded too, and an injected
  // failure wins over the params error. Either way the stored record stays as it was.
  enter("set_ems_config", Json{{"params", params}});
  const auto& record = written_record(params, "emsConfiguration", "Hems.SetEmsConfiguration");
  store_record("get_ems_config", "emsConfigurations", record, nullptr);
}

void FakeNymeaClient::set_charging_session(const Json& params) {
  enter("set_charging_session", Json{{"params", params}});
  const auto& record =
      written_record(params, "chargingSessionConfiguration", "Hems.SetChargingSessionConfiguration");
  store_record("get_charging_sessions", "chargingSessionConfigurations", record, "evChargerThingId");
}

void FakeNymeaClient::set_battery_config(const Json& params) {
  enter("set_battery_config", Json{{"params", params}});
  const auto& record = written_record(params, "batteryConfiguration", "Hems.SetBatteryConfiguration");
  store_record("get_battery_configs", "batteryConfigurations", record, "batteryThingId");
}

void FakeNymeaClient::set_solvane_state(const Json& params) {
  enter("set_solvane_state", Json{{"params", params}});
  // Only the shape is checked and nothing is stored, so tests see this write through the recorded
  // calls alone.
  written_record(params, "solvaneState", "Hems.SetSolvaneState");
}

}  // namespace solvane::testing
